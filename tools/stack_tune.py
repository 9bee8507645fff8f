#!/usr/bin/env python3
"""Coordinate search of the joint filter's setting on the stacks of
tools/stack_eval.py, for one number of dates C and of looks L.

Starts from the single-channel row of min(C L, 16) looks (its setting, its
scatterer class at C L looks on the guide, its aggregation) and tries, one
number at a time, a step up and a step down: ENL x/÷ 1.25, T +- 0.05,
h x/÷ 1.25, KerR x/÷ 1.25, window +- 2, patch +- 2, K among 1, 5, 9,
aggregation on/off, the scatterer rate among 1e-8, 1e-6, 1e-4, the class
off, the mask of the guide or the union of the channels' masks (or a class
held fixed with --scatterers, from a setting given with --start). A step is
kept when it raises the mean PSNR over the scenes; the changed areas may
lose at most 0.3 dB against channel-by-channel filtering (a setting below
that is scored by its PSNR less twice the excess). Rounds go on until a
round changes nothing or the time is up; every evaluation is logged.

  tools/stack_tune.py --joint-run build/tools/joint-run --make-scene
      build/tools/make-scene --dates 8 --looks 1 [--similarity guide]
      [--minutes 25] [--jobs 1] --out bench/joint/tune_C8_L1.json
"""

import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import stack_eval  # noqa: E402

ROWS = {1: "0.5 0.45 0.7875 0.75 15 9 5", 2: "1 0.5 0.7875 0.5 11 9 5",
        3: "3.75 0.45 0.525 0.9375 13 5 5", 4: "2.5 0.55 0.5469 0.75 13 9 5",
        6: "5 0.55 0.6153 0.5625 13 9 5", 8: "6.5625 0.5 0.6328 0.374 9 3 1",
        12: "8.75 0.55 0.6327 0.374 7 3 1", 16: "11.25 0.5 0.4375 0.4988 5 3 1"}


def start(dates, looks, similarity):
    lc = min(16, dates * looks) if similarity == "guide" else looks
    row = max(k for k in ROWS if k <= lc)
    e, t, h, r, w, p, k = ROWS[row].split()
    return {"enl": float(e), "threshold": float(t), "h": float(h), "kerr": float(r),
            "window": int(w), "patch": int(p), "min-region": int(k), "aggregate": 1,
            "false-alarm": 1e-8, "scatterers": "guide", "similarity": similarity}


def options(s, dates, looks):
    out = []
    for k in ["enl", "threshold", "h", "kerr", "window", "patch", "min-region", "aggregate"]:
        out += [f"--{k}", f"{s[k]:g}" if isinstance(s[k], float) else str(s[k])]
    if s["false-alarm"] > 0:
        out += ["--false-alarm", f"{s['false-alarm']:g}", "--scatterer-looks",
                f"{dates * looks:g}", "--scatterers", s["scatterers"], "--channel-looks",
                f"{looks:g}"]
    else:
        out += ["--scatterer-looks", "0"]
    out += ["--similarity", s["similarity"]]
    return out


def moves(s):
    out = []
    for f in (1.25, 0.8):
        out.append(dict(s, enl=round(s["enl"] * f, 4)))
    for d in (0.05, -0.05):
        out.append(dict(s, threshold=round(s["threshold"] + d, 4)))
    for f in (1.25, 0.8):
        out.append(dict(s, h=round(s["h"] * f, 4)))
    for f in (1.25, 0.8):
        out.append(dict(s, kerr=round(s["kerr"] * f, 4)))
    for d in (2, -2):
        if s["window"] + d >= 3:
            out.append(dict(s, window=s["window"] + d))
    for d in (2, -2):
        if 1 <= s["patch"] + d <= s["window"]:
            out.append(dict(s, patch=s["patch"] + d))
    for k in (1, 5, 9):
        if k != s["min-region"]:
            out.append(dict(s, **{"min-region": k}))
    out.append(dict(s, aggregate=1 - s["aggregate"]))
    for f in (1e-8, 1e-6, 1e-4, 0.0):
        if f != s["false-alarm"]:
            out.append(dict(s, **{"false-alarm": f}))
    if s["false-alarm"] > 0 and s["scatterers"] != "channel":
        out.append(dict(s, scatterers="union" if s["scatterers"] == "guide" else "guide"))
    return out


def setting_of(text, similarity):
    """A setting from joint-run options (a tuned row, as
    bench/joint/mask_swap.txt lists them)."""
    words = text.split()
    given = dict(zip(words[0::2], words[1::2]))
    s = {"enl": float(given["--enl"]), "threshold": float(given["--threshold"]),
         "h": float(given["--h"]), "kerr": float(given["--kerr"]),
         "window": int(given["--window"]), "patch": int(given["--patch"]),
         "min-region": int(given["--min-region"]), "aggregate": int(given["--aggregate"]),
         "false-alarm": float(given.get("--false-alarm", 0.0)),
         "scatterers": given.get("--scatterers", "guide"), "similarity": similarity}
    if float(given.get("--scatterer-looks", 1)) == 0:
        s["false-alarm"] = 0.0
    return s


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--joint-run", required=True)
    ap.add_argument("--make-scene", default="")
    ap.add_argument("--dates", type=int, required=True)
    ap.add_argument("--looks", type=float, required=True)
    ap.add_argument("--similarity", default="guide")
    ap.add_argument("--size", type=int, default=96)
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--scenes", type=int, default=0)
    ap.add_argument("--minutes", type=float, default=25.0)
    ap.add_argument("--out", required=True)
    ap.add_argument("--start", default="",
                    help="joint-run options of the setting to start from (default: the "
                         "single-channel row of min(C L, 16) looks)")
    ap.add_argument("--scatterers", default="",
                    help="fix the scatterer class (guide, union or channel) instead of "
                         "searching between the guide's and the union")
    ap.add_argument("--resume", action="store_true",
                    help="go on from the log in --out: its baseline, its evaluations, its best")
    args = ap.parse_args(argv)
    deadline = time.time() + 60.0 * args.minutes
    looks = int(args.looks) if args.looks == int(args.looks) else args.looks

    if args.resume:
        log = json.load(open(args.out))
        log.pop("best", None)
        base = log["baseline"]
    else:
        base = stack_eval.summary(stack_eval.evaluate(args, [], ["channel", "temporal"]))
        log = {"dates": args.dates, "looks": args.looks, "baseline": base, "evaluations": []}
    floor = base["channel"]["changed"] - 0.3
    seen = {json.dumps(e["setting"], sort_keys=True): e["objective"] for e in log["evaluations"]}

    def objective(s):
        key = json.dumps(s, sort_keys=True)
        if key not in seen:
            result = stack_eval.summary(
                stack_eval.evaluate(args, options(s, args.dates, looks), ["joint"]))["joint"]
            score = result["psnr"] - 2.0 * max(0.0, floor - result["changed"])
            seen[key] = score
            log["evaluations"].append({"setting": s, "scores": result, "objective": score})
            with open(args.out, "w") as f:
                json.dump(log, f, indent=1)
        return seen[key]

    best = (setting_of(args.start, args.similarity) if args.start
            else start(args.dates, looks, args.similarity))
    if args.scatterers:
        best["scatterers"] = args.scatterers
    if log["evaluations"]:
        top = max(log["evaluations"], key=lambda e: e["objective"])
        best = top["setting"]
    best_score = objective(best)
    changed = True
    while changed and time.time() < deadline:
        # First improvement: the moves of the new best at once.
        changed = False
        for m in moves(best):
            if time.time() >= deadline:
                break
            if objective(m) > best_score + 1e-3:
                best, best_score, changed = m, seen[json.dumps(m, sort_keys=True)], True
                break
    log["best"] = {"setting": best, "objective": best_score,
                   "options": options(best, args.dates, looks)}
    with open(args.out, "w") as f:
        json.dump(log, f, indent=1)
    print(json.dumps(log["best"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
