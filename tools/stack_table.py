#!/usr/bin/env python3
"""The evaluation table of the joint filter from the logs of
tools/stack_tune.py: per C and L the channel-by-channel filter, the
temporal yardstick (its best grid point), the joint filter's start (the
single-channel row of C L looks) and its tuned setting, as markdown.

  tools/stack_table.py bench/joint/tune_C*_L*.json > bench/joint/table.md
"""

import json
import sys


def row(name, s):
    return (f"| {name} | {s['psnr']:.2f} | {s['changed']:.2f} | {s['peak']:.1f} | "
            f"{s['leak']:.1f} | {s['steady']:.1f} |")


def main(paths):
    logs = sorted((json.load(open(p)) for p in paths), key=lambda g: (g["looks"], g["dates"]))
    print("| C, L: filter | PSNR | changed | peak dB | leak dB | steady dB |")
    print("| --- | --- | --- | --- | --- | --- |")
    gains = []
    for g in logs:
        head = f"C {g['dates']}, L {g['looks']:g}"
        base = g["baseline"]
        best = max(g["evaluations"], key=lambda e: e["objective"])
        first = g["evaluations"][0]
        print(row(f"{head}: channel", base["channel"]))
        print(row(f"{head}: temporal {base['temporal']['setting']}", base["temporal"]))
        print(row(f"{head}: joint, start", first["scores"]))
        print(row(f"{head}: joint, tuned", best["scores"]))
        gains.append((g["dates"], g["looks"], best["scores"]["psnr"] - base["channel"]["psnr"],
                      best["scores"]["psnr"] - base["temporal"]["psnr"],
                      best["scores"]["changed"] - base["channel"]["changed"],
                      len(g["evaluations"]), best["setting"]))
    print()
    print("| C | L | gain over channel dB | over temporal dB | changed vs channel dB | "
          "evaluations | tuned setting |")
    print("| --- | --- | --- | --- | --- | --- | --- |")
    for c, l, a, b, d, n, s in gains:
        text = (f"ENL {s['enl']:g} T {s['threshold']:g} h {s['h']:g} KerR {s['kerr']:g} "
                f"W {s['window']} P {s['patch']} K {s['min-region']} agg {s['aggregate']} "
                f"pfa {s['false-alarm']:g} mask {s['scatterers']} sim {s['similarity']}")
        print(f"| {c} | {l:g} | {a:+.2f} | {b:+.2f} | {d:+.2f} | {n} | {text} |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
