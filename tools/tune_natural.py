#!/usr/bin/env python3
"""Coordinate search for a setting of L looks on the natural scenes.

Starting from a given setting, every round tries, one parameter at a time,
a few steps of each of the six numbers (ENL, h and KerR by factors, T by
differences, the window and the patch by even steps) and keeps a step when it
raises the mean PSNR over the ten scenes of tools/natural_scenes.py by more
than 0.005 dB; the search ends when a round keeps nothing. Extra keyword
arguments of despeckle.filter (min_region=9, passes=2, ...) stay fixed.
--max-window and --max-patch bound the search (the faster settings were
searched with 9 and 3). --oversampling > 1 simulates correlated speckle
(tools/correlated_speckle.py) instead of white, with the weighting
--weighting (0.54 gives a lag-1 intensity correlation of 0.55 at an
oversampling of 1.25, 0.75 one of 0.25).

Every setting tried is appended to --log (TSV: L, the six numbers, the extra
arguments as JSON, the mean PSNR, then one PSNR per scene), so that
leave-one-out figures can be computed afterwards (--leave-one-out LOG).

Example (the L = 1 row of filter/presets.cpp):
  tools/tune_natural.py --looks 1 --start "0.5 0.4 1.125 1 15 9" min_region=9
"""

import argparse
import json
import os
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import natural_scenes as ns  # noqa: E402
from sweep_natural import value_of  # noqa: E402

# Steps per parameter: factors for ENL, h and KerR, differences for T, even
# steps for the window and the patch.
FACTORS = {0: [0.5, 0.75, 1.25, 1.5, 2.0], 2: [0.75, 0.875, 1.125, 1.25, 1.5],
           3: [0.5, 0.75, 1.5]}
T_STEPS = [-0.1, -0.05, 0.05, 0.1]
W_STEPS = [-6, -4, -2, 2, 4, 6]
P_STEPS = [-2, 2, 4]

_SCENES = None
_MODULE = None


def _init(build, looks, oversampling, weighting, seed):
    global _SCENES, _MODULE
    sys.path.insert(0, os.path.join(build, "python"))
    import despeckle

    _MODULE = despeckle
    _SCENES = []
    for index, (sid, clean, speckled) in enumerate(ns.natural_set(looks, seed)):
        if oversampling > 1.0:
            import correlated_speckle as cs

            speckled = cs.speckled(clean, looks, oversampling, weighting,
                                    seed=seed * 1000 + index)
        _SCENES.append((sid, clean, speckled))


def _score(job):
    six, extra, threads = job
    enl, t, h, kr, w, p = six
    out = []
    for _, clean, speckled in _SCENES:
        f = _MODULE.filter(speckled, enl=enl, threshold=t, bandwidth=h, kernel_radius=kr,
                           window=int(w), patch=int(p), threads=threads, **extra)
        out.append(ns.psnr(f, clean))
    return out


def neighbours(six, max_window, max_patch):
    out = []
    for k, factors in FACTORS.items():
        for f in factors:
            c = list(six)
            c[k] = round(c[k] * f, 4)
            if k == 3 and c[3] * 6 + 0.5 < 1:
                continue
            out.append(c)
    for d in T_STEPS:
        c = list(six)
        c[1] = round(c[1] + d, 4)
        if c[1] > 0:
            out.append(c)
    for d in W_STEPS:
        c = list(six)
        c[4] = int(c[4] + d)
        if 3 <= c[4] <= max_window:
            out.append(c)
    for d in P_STEPS:
        c = list(six)
        c[5] = int(c[5] + d)
        if 1 <= c[5] <= max_patch:
            out.append(c)
    return out


def leave_one_out(path):
    rows = {}
    for line in open(path):
        p = line.rstrip("\n").split("\t")
        rows.setdefault((p[0], p[7]), {})[tuple(p[1:7])] = [float(x) for x in p[9:]]
    for (looks, extra), table in sorted(rows.items()):
        keys = list(table)
        m = np.array([table[k] for k in keys])
        best = int(m.mean(axis=1).argmax())
        loo = [m[np.delete(m, s, axis=1).mean(axis=1).argmax(), s] for s in range(m.shape[1])]
        print(f"L {looks} {extra}: {len(keys)} settings; best {' '.join(keys[best])} "
              f"{m[best].mean():.3f} dB; leave-one-out {np.mean(loo):.3f} dB")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--looks", type=float)
    ap.add_argument("--start", help='"ENL T h KerR Windowsize Patchsize"')
    ap.add_argument("extra", nargs="*", help="key=value, handed to despeckle.filter")
    ap.add_argument("--max-window", type=int, default=99)
    ap.add_argument("--max-patch", type=int, default=99)
    ap.add_argument("--oversampling", type=float, default=1.0)
    ap.add_argument("--weighting", type=float, default=0.54)
    ap.add_argument("--seed", type=int, default=ns.SEED)
    ap.add_argument("--processes", type=int, default=3)
    ap.add_argument("--threads", type=int, default=2, help="per process")
    ap.add_argument("--log", default="tune_natural.tsv")
    ap.add_argument("--leave-one-out", metavar="LOG")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = ap.parse_args(argv)
    if args.leave_one_out:
        leave_one_out(args.leave_one_out)
        return
    if args.looks is None or args.start is None:
        ap.error("--looks and --start are needed")
    best = [value_of(x) for x in args.start.split()]
    extra = dict((k, value_of(v)) for k, v in (e.split("=", 1) for e in args.extra))
    cache = {}
    with ProcessPoolExecutor(args.processes, initializer=_init,
                             initargs=(args.build, args.looks, args.oversampling,
                                       args.weighting, args.seed)) as pool, open(args.log, "a") as log:

        def evaluate(settings):
            todo = [s for s in settings if tuple(s) not in cache]
            jobs = [(s, extra, args.threads) for s in todo]
            for s, r in zip(todo, pool.map(_score, jobs)):
                cache[tuple(s)] = r
                print("\t".join([f"{args.looks:g}", *map(str, s), json.dumps(extra),
                                 f"{np.mean(r):.4f}", *[f"{x:.3f}" for x in r]]), file=log,
                      flush=True)

        evaluate([best])
        kept = True
        while kept:
            kept = False
            candidates = [best] + neighbours(best, args.max_window, args.max_patch)
            evaluate(candidates)
            top = max(candidates, key=lambda s: np.mean(cache[tuple(s)]))
            if np.mean(cache[tuple(top)]) > np.mean(cache[tuple(best)]) + 0.005:
                best, kept = top, True
            print(f"L {args.looks:g}: {' '.join(map(str, best))} {json.dumps(extra)} "
                  f"{np.mean(cache[tuple(best)]):.3f} dB", flush=True)


if __name__ == "__main__":
    main()
