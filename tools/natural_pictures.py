#!/usr/bin/env python3
"""Pictures of the natural-scene evaluation for doc/evaluation.md.

For one textured scene (grass) and one smooth scene (retina) at one look:
the clean image, the speckled image, the tool's recommended setting and the
best peer of that scene (the row of bench/sweep/natural/peers_best.tsv),
each a 128 x 128 crop shown at twice its size, as 8-bit grey PNGs in doc/
(grey values clipped to 0..255 after taking 1 off, the set's + 1).

Usage: tools/natural_pictures.py [--build build] [--out doc]
"""

import argparse
import csv
import os
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import natural_scenes as ns  # noqa: E402
import peers  # noqa: E402

# (scene id, the crop of the 256 x 256 scene shown: r0, c0, side)
SCENES = [("grass_0_0", (64, 64, 128)), ("retina_577_577", (64, 64, 128))]
LOOKS = 1


def best_peer(scene, looks, path):
    with open(path, newline="") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            if (row["set"] == "tuning" and row["scene"] == scene and float(row["L"]) == looks
                    and row["peer"] == "best"):
                return row["best_peer"], row["params"]
    raise SystemExit(f"natural_pictures: no best peer of {scene} at L = {looks:g} in {path}")


def peer_result(peer, params, speckled, looks):
    if peer == "nlmeans":
        return peers.run_nlmeans(params, speckled, looks)
    import tempfile

    with tempfile.TemporaryDirectory(prefix="pictures-") as work:
        intensity = os.path.join(work, "intensity.tif")
        ns.write_tif(intensity, speckled * speckled)
        return peers.run_otb(peer, params, intensity, work)


def save(path, image, crop):
    from PIL import Image

    r0, c0, side = crop
    part = np.clip(image[r0:r0 + side, c0:c0 + side] - 1.0, 0.0, 255.0)
    grey = np.round(part).astype(np.uint8)
    Image.fromarray(grey).resize((2 * side, 2 * side), Image.NEAREST).save(path)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--out", default=os.path.join(ROOT, "doc"))
    args = ap.parse_args(argv)
    sys.path.insert(0, os.path.join(args.build, "python"))
    import despeckle

    best_path = os.path.join(ROOT, "bench", "sweep", "natural", "peers_best.tsv")
    scenes = {sid: (c, y) for sid, c, y in ns.natural_set(LOOKS)}
    for sid, crop in SCENES:
        clean, speckled = scenes[sid]
        tool = despeckle.filter(speckled, looks=LOOKS)
        peer, params = best_peer(sid, LOOKS, best_path)
        other = peer_result(peer, params, speckled, LOOKS)
        name = sid.split("_")[0]
        for label, image in (("clean", clean), ("speckled", speckled), ("despeckle", tool),
                             ("peer", other)):
            save(os.path.join(args.out, f"natural_{name}_{label}.png"), image, crop)
        print(f"{sid}: despeckle {ns.psnr(tool, clean):.2f} dB, {peer} `{params}` "
              f"{ns.psnr(other, clean):.2f} dB, speckled {ns.psnr(speckled, clean):.2f} dB")


if __name__ == "__main__":
    main()
