#!/usr/bin/env python3
"""Other speckle filters over wide grids on the natural scenes: the yardstick.

Peers (run as separate programs or library calls, never part of the tool):
  lee, gammamap, kuan  otbcli_Despeckle on intensity, radius 1 .. 13, nblooks = L
  frost                otbcli_Despeckle on intensity, radius 1 .. 13 x deramp
                       0.05 .. 10 (10 values, log-spaced)
  nlmeans              scikit-image denoise_nl_means (fast_mode) on the log
                       amplitude, patch_size 3 .. 11 (odd) x patch_distance
                       3, 4, 6, 9, 13, 20 x h = 0.3 .. 1.2 sigma_L, with sigma =
                       sigma_L (scikit-image's noise level, which it takes off
                       the patch distances), where sigma_L = sqrt(psi'(L)) / 2
                       is the standard deviation of the log of
                       sqrt(Gamma(L, 1/L)); the result is exp(mean - bias),
                       bias = (psi(L) - ln L) / 2 the mean of that log, so that
                       the log domain's bias is not left in the amplitudes
                       (zeros of an 8-bit scene are taken as 0.25).
OTB's results are intensities; their square roots are scored. Every peer is
then taken at its best setting per image (by PSNR), the way a user who tunes
by eye would; "best" is the best of all peers per image.

Outputs (in --out, default bench/sweep/natural):
  peers.tsv       one line per run: set, scene, L, peer, parameters, PSNR,
                  SSIM, ratio mean and ENL, spikes per 10,000, seconds (wall
                  time of the call, for OTB including its start)
  peers_best.tsv  per set, scene and L: each peer's best run, and "best"
Runs already in peers.tsv are not run again, so an interrupted run resumes.
OTB runs one thread per call (ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=1) and the
calls run in --jobs processes.

--oversampling F > 1 (with --weighting a, default 0.54) speckles the tuning
set with correlated speckle (tools/correlated_speckle.py) instead of white;
its runs are recorded under the set "tuning_F<F>_a<a>" so that they sit
beside the white ones in one file. --reduced takes the smaller grid of the
correlated measurements: Frost radius 1 .. 7 x 5 deramp values, non-local
means patch 5 .. 11 x distance 6, 10, 20 x h 0.6 .. 1.2.

Example:
  tools/peers.py --looks 1 2 4 8           # the tuning set
  tools/peers.py --looks 1 4 --oversampling 1.25 --weighting 0.75 --reduced \
      --peers frost nlmeans --out bench/sweep/natural/correlated
  tools/peers.py --heldout --looks 1 4     # the guard test's crops
"""

import argparse
import concurrent.futures
import csv
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import natural_scenes as ns  # noqa: E402

RADII = list(range(1, 14))
DERAMPS = [float("%.4g" % v) for v in np.geomspace(0.05, 10.0, 10)]
NLM_PATCHES = [3, 5, 7, 9, 11]
# Distances 3 and 4 join the usual 6 .. 20 because a distance of 6 was best
# for many textured scenes (coins, text, rocket) at L >= 2.
NLM_DISTANCES = [3, 4, 6, 9, 13, 20]
# scikit-image suggests h = 0.8 sigma in fast mode; the smoothest scenes
# (retina, rocket) are best beyond it, so the grid goes on to 1.2 sigma.
NLM_H = [0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 1.0, 1.2]
# The reduced grid of the correlated-speckle runs.
REDUCED_RADII = list(range(1, 8))
REDUCED_DERAMPS = [0.05, 0.2, 0.8, 2.5, 10.0]
REDUCED_NLM_PATCHES = [5, 7, 9, 11]
REDUCED_NLM_DISTANCES = [6, 10, 20]
REDUCED_NLM_H = [0.6, 0.8, 1.0, 1.2]
PEERS = ["lee", "frost", "gammamap", "kuan", "nlmeans"]

COLUMNS = ["set", "scene", "L", "peer", "params", "psnr", "ssim", "ratio_mean", "ratio_enl",
           "spikes", "seconds"]


def grid(peer, looks, reduced=False):
    """The parameter strings of a peer's grid, as "key=value,key=value"."""
    if reduced and peer == "frost":
        return [f"rad={r},deramp={d:g}" for r in REDUCED_RADII for d in REDUCED_DERAMPS]
    if reduced and peer == "nlmeans":
        return [f"patch={p},distance={d},h={h:g}" for p in REDUCED_NLM_PATCHES
                for d in REDUCED_NLM_DISTANCES for h in REDUCED_NLM_H]
    if reduced:
        return [f"rad={r},nblooks={looks:g}" for r in REDUCED_RADII]
    if peer in ("lee", "gammamap", "kuan"):
        return [f"rad={r},nblooks={looks:g}" for r in RADII]
    if peer == "frost":
        return [f"rad={r},deramp={d:g}" for r in RADII for d in DERAMPS]
    if peer == "nlmeans":
        return [f"patch={p},distance={d},h={h:g}"
                for p in NLM_PATCHES for d in NLM_DISTANCES for h in NLM_H]
    raise ValueError(peer)


def parse_params(text):
    out = {}
    for item in text.split(","):
        key, value = item.split("=")
        out[key] = float(value)
    return out


def log_speckle_moments(looks):
    """Mean and standard deviation of log sqrt(n), n ~ Gamma(L, 1/L)."""
    from scipy.special import polygamma, psi

    return 0.5 * (psi(looks) - math.log(looks)), 0.5 * math.sqrt(polygamma(1, looks))


def run_otb(peer, params, intensity_path, work):
    p = parse_params(params)
    out = os.path.join(work, "out.tif")
    cmd = ["otbcli_Despeckle", "-in", intensity_path, "-out", out, "float", "-filter", peer,
           f"-filter.{peer}.rad", str(int(p["rad"]))]
    if peer == "frost":
        cmd += ["-filter.frost.deramp", f"{p['deramp']:g}"]
    else:
        cmd += [f"-filter.{peer}.nblooks", f"{p['nblooks']:g}"]
    env = dict(os.environ, ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS="1")
    done = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True)
    if done.returncode != 0 or not os.path.exists(out):
        raise RuntimeError(f"{' '.join(cmd)} failed:\n{done.stdout[-2000:]}")
    result = np.sqrt(np.maximum(ns.read_tif(out), 0.0))
    os.remove(out)
    return result


def run_nlmeans(params, speckled, looks):
    from skimage.restoration import denoise_nl_means

    p = parse_params(params)
    bias, sigma = log_speckle_moments(looks)
    # An 8-bit scene (make-scene's BMP) holds zeros, amplitudes rounded down
    # from below 0.5: their logarithm is taken at 0.25.
    smoothed = denoise_nl_means(np.log(np.maximum(speckled, 0.25)), patch_size=int(p["patch"]),
                                patch_distance=int(p["distance"]), h=p["h"] * sigma, sigma=sigma,
                                fast_mode=True, preserve_range=True)
    return np.exp(smoothed - bias)


# Per worker process: the scenes it has loaded, by (set, scene, L).
_CACHE = {}


def _job(job):
    set_name, sid, looks, peer, params, files = job
    key = (set_name, sid, looks)
    if key not in _CACHE:
        _CACHE[key] = (ns.read_tif(files["clean"]), ns.read_tif(files["speckled"]))
    clean, speckled = _CACHE[key]
    start = time.perf_counter()
    if peer == "nlmeans":
        result = run_nlmeans(params, speckled, looks)
    else:
        with tempfile.TemporaryDirectory(prefix="peers-") as work:
            result = run_otb(peer, params, files["intensity"], work)
    seconds = time.perf_counter() - start
    s = ns.scores(clean, speckled, result)
    return [set_name, sid, f"{looks:g}", peer, params, f"{s['psnr']:.4f}", f"{s['ssim']:.5f}",
            f"{s['ratio_mean']:.5f}", f"{s['ratio_enl']:.4f}", f"{s['spikes']:.3f}",
            f"{seconds:.3f}"]


def correlated_set_name(oversampling, weighting):
    return f"tuning_F{oversampling:g}_a{weighting:g}"


def prepare(set_name, looks, work, make_scene, oversampling=1.0, weighting=0.54):
    """Writes the scenes of `set_name` at `looks` into `work` as float32
    TIFFs (clean and speckled amplitude, speckled intensity for OTB)."""
    if set_name == "tuning":
        scenes = ns.natural_set(looks)
    elif set_name.startswith("tuning_F"):
        import correlated_speckle as cs

        # The seeds of tools/tune_natural.py, so that peers and tool see
        # the same speckle.
        scenes = [(sid, clean, cs.speckled(clean, looks, oversampling, weighting,
                                           seed=ns.SEED * 1000 + index))
                  for index, (sid, clean, _) in enumerate(ns.natural_set(looks))]
    else:
        scenes = ns.heldout_set(looks, make_scene)
    out = []
    for sid, clean, speckled in scenes:
        base = os.path.join(work, f"{set_name}_{sid}_L{looks:g}")
        files = {"clean": base + "_clean.tif", "speckled": base + "_speckled.tif",
                 "intensity": base + "_intensity.tif"}
        ns.write_tif(files["clean"], clean)
        ns.write_tif(files["speckled"], speckled)
        ns.write_tif(files["intensity"], speckled * speckled)
        # Scored from the float32 files, as OTB reads them.
        out.append((sid, files))
    return out


def read_rows(path):
    if not os.path.exists(path):
        return []
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def best_rows(rows):
    """Per set, scene and L: each peer's best run by PSNR, and the best of all."""
    best = {}
    for r in rows:
        for peer in (r["peer"], "best"):
            key = (r["set"], r["scene"], r["L"], peer)
            if key not in best or float(r["psnr"]) > float(best[key]["psnr"]):
                best[key] = dict(r, best_of=peer)
    order = {p: i for i, p in enumerate(PEERS + ["best"])}
    keys = sorted(best, key=lambda k: (k[0], float(k[2]), k[1], order.get(k[3], 99)))
    return [best[k] for k in keys]


def write_best(rows, path):
    with open(path + ".part", "w", newline="") as f:
        w = csv.writer(f, delimiter="\t", lineterminator="\n")
        w.writerow(["set", "scene", "L", "peer", "best_peer", "params", "psnr", "ssim",
                    "ratio_mean", "ratio_enl", "spikes", "seconds"])
        for r in best_rows(rows):
            w.writerow([r["set"], r["scene"], r["L"], r["best_of"], r["peer"], r["params"],
                        r["psnr"], r["ssim"], r["ratio_mean"], r["ratio_enl"], r["spikes"],
                        r["seconds"]])
    os.replace(path + ".part", path)


def main(argv=None):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--looks", type=float, nargs="+", default=ns.LOOKS)
    ap.add_argument("--heldout", action="store_true",
                    help="the held-out crops of the quality guard instead of the tuning set")
    ap.add_argument("--peers", nargs="+", default=PEERS, choices=PEERS)
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--oversampling", type=float, default=1.0,
                    help="> 1: correlated speckle on the tuning set")
    ap.add_argument("--weighting", type=float, default=0.54,
                    help="the weighting of the correlated speckle")
    ap.add_argument("--reduced", action="store_true", help="the reduced grid (see above)")
    ap.add_argument("--out", default=os.path.join(root, "bench", "sweep", "natural"))
    ap.add_argument("--build", default=os.path.join(root, "build"),
                    help="build tree with tools/make-scene (for the synthetic held-out scene)")
    args = ap.parse_args(argv)
    set_name = "heldout" if args.heldout else "tuning"
    if args.oversampling > 1.0:
        if args.heldout:
            ap.error("--oversampling is for the tuning set")
        set_name = correlated_set_name(args.oversampling, args.weighting)
    make_scene = os.path.join(args.build, "tools", "make-scene")
    if args.heldout and not os.access(make_scene, os.X_OK):
        ap.error(f"--build: {make_scene} is not built")
    os.makedirs(args.out, exist_ok=True)
    tsv = os.path.join(args.out, "peers.tsv")
    rows = read_rows(tsv)
    done = {(r["set"], r["scene"], r["L"], r["peer"], r["params"]) for r in rows}

    with tempfile.TemporaryDirectory(prefix="peers-scenes-") as work:
        jobs = []
        for L in args.looks:
            for sid, files in prepare(set_name, L, work, make_scene, args.oversampling,
                                      args.weighting):
                for peer in args.peers:
                    for params in grid(peer, L, args.reduced):
                        if (set_name, sid, f"{L:g}", peer, params) not in done:
                            jobs.append((set_name, sid, L, peer, params, files))
        # The slow non-local means runs first, so that the pool ends evenly.
        jobs.sort(key=lambda j: j[3] != "nlmeans")
        print(f"{len(jobs)} runs to do ({len(done)} in {tsv})", flush=True)
        new_file = not os.path.exists(tsv)
        with open(tsv, "a", newline="") as f:
            w = csv.writer(f, delimiter="\t", lineterminator="\n")
            if new_file:
                w.writerow(COLUMNS)
            start = time.time()
            with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
                for k, row in enumerate(pool.map(_job, jobs, chunksize=4), 1):
                    w.writerow(row)
                    rows.append(dict(zip(COLUMNS, row)))
                    if k % 200 == 0 or k == len(jobs):
                        f.flush()
                        print(f"{k}/{len(jobs)} runs, {time.time() - start:.0f} s", flush=True)
    write_best(rows, os.path.join(args.out, "peers_best.tsv"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
