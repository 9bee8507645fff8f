#!/usr/bin/env python3
"""The recommended settings on the natural scenes at three speckle correlations.

For L = 1 and 4 and white speckle and correlated speckle at an oversampling
of 1.25 with the weightings 0.75 and 0.54 (lag-1 intensity correlation 0.25
and 0.55; tools/correlated_speckle.py, the seeds of tools/tune_natural.py
and tools/peers.py), the mean PSNR over the ten scenes of
tools/natural_scenes.py of:

  white   the white preset of L (despeckle.filter(looks=L))
  auto    the rule with both estimated (looks="auto", as --looks auto)
  true    the rule given the true L and correlation (looks=L,
          speckle_correlation=rho, as --looks L --speckle-correlation rho)
  tuned   the best setting of tools/tune_natural.py's log at that L and
          weighting (--tuned DIR, files tune_L<L>_a<a>.tsv), the white preset
          for white speckle
  tuned per image  the mean over the scenes of each scene's best PSNR in
          that tuning log: the tool with its setting chosen per image, on the
          footing of the best peer per image
  peer    the best peer per image of tools/peers.py --reduced
          (--peers DIR/peers_best.tsv)
  peer1   the best peer with one setting for all scenes: the peer run
          (peer and parameters) of DIR/peers.tsv with the best mean PSNR
          over the scenes, the same footing as the tool's one rule

Writes DIR/correlated.tsv (one line per scene and condition) and prints the
table of means as Markdown.
"""

import argparse
import csv
import json
import os
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import correlated_speckle as cs  # noqa: E402
import natural_scenes as ns  # noqa: E402

OVERSAMPLING = 1.25
# None: white speckle.
WEIGHTINGS = [None, 0.75, 0.54]


def scenes(looks, weighting):
    out = []
    for index, (sid, clean, speckled) in enumerate(ns.natural_set(looks)):
        if weighting is not None:
            speckled = cs.speckled(clean, looks, OVERSAMPLING, weighting,
                                   seed=ns.SEED * 1000 + index)
        out.append((sid, clean, speckled))
    return out


def tuning_log(directory, looks, weighting):
    """The lines of the tuning log of that L and weighting, split at tabs
    (six numbers from column 1, extra keywords in 7, the mean PSNR in 8, the
    scenes' PSNR from 9), or None without a log."""
    path = os.path.join(directory, f"tune_L{looks:g}_a{weighting:g}.tsv")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def tuned_setting(lines):
    """(six numbers, extra keywords) of the best line of a tuning log."""
    best = max(lines, key=lambda p: float(p[8]))
    return [float(x) for x in best[1:7]], json.loads(best[7])


def tuned_per_image(lines):
    """The mean over the scenes of each scene's best PSNR in a tuning log."""
    scores = np.array([[float(x) for x in p[9:]] for p in lines])
    return float(scores.max(axis=0).mean())


def peer_set(weighting):
    """The set name tools/peers.py gives the speckle of a weighting."""
    return "tuning" if weighting is None else f"tuning_F{OVERSAMPLING:g}_a{weighting:g}"


def peer_psnr(path, looks, weighting):
    out = {}
    with open(path, newline="") as f:
        for r in csv.DictReader(f, delimiter="\t"):
            if r["set"] == peer_set(weighting) and float(r["L"]) == looks and r["peer"] == "best":
                out[r["scene"]] = (float(r["psnr"]), r["best_peer"], r["params"])
    return out


def peer_one_setting(path, looks, weighting):
    """(mean PSNR, peer, parameters) of the peer run with the best mean over
    the scenes, of the runs that cover them all."""
    runs = {}
    with open(path, newline="") as f:
        for r in csv.DictReader(f, delimiter="\t"):
            if r["set"] == peer_set(weighting) and float(r["L"]) == looks:
                runs.setdefault((r["peer"], r["params"]), {})[r["scene"]] = float(r["psnr"])
    scenes_seen = set().union(*runs.values()) if runs else set()
    means = [(float(np.mean(list(by_scene.values()))), peer, params)
             for (peer, params), by_scene in sorted(runs.items()) if set(by_scene) == scenes_seen]
    return max(means, key=lambda m: m[0]) if means else (float("nan"), "", "")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--looks", type=float, nargs="+", default=[1, 4])
    ap.add_argument("--dir", default=os.path.join(ROOT, "bench", "sweep", "natural", "correlated"))
    ap.add_argument("--threads", type=int, default=6)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = ap.parse_args(argv)
    sys.path.insert(0, os.path.join(args.build, "python"))
    import despeckle

    peers_path = os.path.join(args.dir, "peers_best.tsv")
    runs_path = os.path.join(args.dir, "peers.tsv")
    rows = []
    table = []
    for looks in args.looks:
        for weighting in WEIGHTINGS:
            rho = 0.0 if weighting is None else cs.expected_correlation(OVERSAMPLING, weighting)
            log = tuning_log(args.dir, looks, weighting) if weighting is not None else None
            tuned = tuned_setting(log) if log else None
            peers = peer_psnr(peers_path, looks, weighting) if os.path.exists(peers_path) else {}
            sums = {k: [] for k in ("white", "auto", "true", "tuned", "peer")}
            one = (peer_one_setting(runs_path, looks, weighting) if os.path.exists(runs_path)
                   else (float("nan"), "", ""))
            for sid, clean, speckled in scenes(looks, weighting):
                estimate = despeckle.estimate_speckle(speckled)
                r = {"white": despeckle.filter(speckled, looks, threads=args.threads),
                     "auto": despeckle.filter(speckled, "auto", threads=args.threads),
                     "true": despeckle.filter(speckled, looks, speckle_correlation=rho,
                                              threads=args.threads)}
                if tuned is not None:
                    (enl, t, h, kr, w, p), extra = tuned
                    r["tuned"] = despeckle.filter(speckled, enl=enl, threshold=t, bandwidth=h,
                                                  kernel_radius=kr, window=int(w), patch=int(p),
                                                  threads=args.threads, **extra)
                else:
                    r["tuned"] = r["white"]
                scores = {k: ns.psnr(v, clean) for k, v in r.items()}
                scores["peer"] = peers.get(sid, (float("nan"),))[0]
                for k, v in scores.items():
                    sums[k].append(v)
                rows.append([f"{looks:g}", f"{rho:.2f}", sid, f"{estimate['looks']:.3f}",
                             f"{0.5 * (estimate['row_lag1'] + estimate['col_lag1']):.3f}",
                             *[f"{scores[k]:.4f}" for k in sums]])
            means = {k: float(np.mean(v)) for k, v in sums.items()}
            means["peer1"] = one[0]
            means["tuned1"] = tuned_per_image(log) if log else float("nan")
            table.append((looks, rho, means, tuned, one))
    with open(os.path.join(args.dir, "correlated.tsv"), "w", newline="") as f:
        w = csv.writer(f, delimiter="\t", lineterminator="\n")
        w.writerow(["L", "rho", "scene", "estimated_looks", "estimated_rho", "white", "auto",
                    "true", "tuned", "best_peer"])
        w.writerows(rows)
    print("| L | lag-1 correlation | white preset | rule, --looks auto | rule, true L and "
          "correlation | tuned | best peer, one setting | tuned per image | best peer per image |")
    print("|---|---|---|---|---|---|---|---|---|")
    for looks, rho, m, _, _ in table:
        print(f"| {looks:g} | {rho:.2f} | {m['white']:.2f} | {m['auto']:.2f} | {m['true']:.2f} "
              f"| {m['tuned']:.2f} | {m['peer1']:.2f} | {m['tuned1']:.2f} | {m['peer']:.2f} |")
    for looks, rho, _, _, one in table:
        if one[1]:
            print(f"best peer, one setting, L {looks:g} rho {rho:.2f}: {one[1]} {one[2]}")
    for looks, rho, _, tuned, _ in table:
        if tuned is not None:
            print(f"tuned L {looks:g} rho {rho:.2f}: {' '.join(f'{x:g}' for x in tuned[0])} "
                  f"{json.dumps(tuned[1])}")


if __name__ == "__main__":
    main()
