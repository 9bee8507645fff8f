#!/usr/bin/env python3
"""The evaluation table of the joint filter: per C and L the channel-by-
channel filter, the temporal yardstick (its best grid point), the joint
filter at its start (the single-channel row of C L looks, from the tuning
log) and at its tuned setting, as markdown.

  tools/stack_table.py bench/joint > bench/joint/table.md
reads DIR/eval_C<C>_L<L>.json (tools/stack_eval.py --json with the tuned
options) and DIR/tune_C<C>_L<L>.json (tools/stack_tune.py).
"""

import glob
import json
import os
import sys

KEYS = ["psnr", "changed", "field", "peak", "leak", "steady"]


def cells(s):
    return " | ".join(f"{s[k]:.2f}" if k in s else "-" for k in KEYS)


def main(argv):
    folder = argv[0]
    cases = []
    for path in glob.glob(os.path.join(folder, "eval_C*_L*.json")):
        e = json.load(open(path))
        tune_path = path.replace("eval_", "tune_")
        t = json.load(open(tune_path)) if os.path.exists(tune_path) else None
        cases.append((e["looks"], e["dates"], e, t))
    cases.sort(key=lambda c: (c[0], c[1]))
    print("| C | L | filter | PSNR | changed | field | peak dB | leak dB | steady dB |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- | --- |")
    gains = []
    for looks, dates, e, t in cases:
        s = e["summary"]
        head = f"| {dates} | {looks:g} |"
        print(f"{head} channel | {cells(s['channel'])} |")
        print(f"{head} temporal ({s['temporal']['setting']}) | {cells(s['temporal'])} |")
        if t is not None:
            print(f"{head} joint, start row | {cells(t['evaluations'][0]['scores'])} |")
        print(f"{head} joint, tuned | {cells(s['joint'])} |")
        gains.append((dates, looks, s["joint"]["psnr"] - s["channel"]["psnr"],
                      s["joint"]["psnr"] - s["temporal"]["psnr"],
                      s["joint"]["changed"] - s["channel"]["changed"],
                      s["joint"]["field"] - s["channel"]["field"], e["joint"],
                      len(t["evaluations"]) if t else 0))
    print()
    print("| C | L | joint - channel | joint - temporal | changed vs channel | "
          "field vs channel | evaluations | joint-run options |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- |")
    for c, l, a, b, d, f, o, n in gains:
        print(f"| {c} | {l:g} | {a:+.2f} | {b:+.2f} | {d:+.2f} | {f:+.2f} | {n} | `{o}` |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
