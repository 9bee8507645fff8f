#!/usr/bin/env python3
"""Scores despeckle settings on the natural scenes and the synthetic ones.

A setting is the six parameters (enl threshold bandwidth kernel_radius window
patch) and any further keyword arguments of despeckle.filter (for example
min_region=4 passes=2), which are handed on as they are. Each setting is run
with the Python module in this process on every scene of tools/natural_scenes
(the tuning crops) and on tools/sweep.py's synthetic scenes (make-scene, the
clean scene as reference, as tools/sweep.py scores them), per L.

Settings come from
  --setting "1 0.35 0.875 1.25 9 7 min_region=4"   (repeatable; every L)
  --settings FILE.tsv   columns: label, L (empty: every L), the six
                        parameters, and any further columns, whose non-empty
                        cells become keyword arguments
  --presets             the library's default and faster setting of each L
                        (despeckle.recommended), labelled preset and faster

Outputs (in --out, default bench/sweep/natural):
  tool.tsv     one line per run (cached: a run already there is not repeated)
  ranking.md   per L, the settings ranked by their mean PSNR gain over the
               natural set, with the worst scene's deficit to the best peer
               (bench/sweep/natural/peers_best.tsv, made by tools/peers.py),
               the largest spike rate, the synthetic scenes' mean gain, and
               leave-one-out: for each natural scene, the setting chosen on
               the others and how it does on the one left out
  summary.md   with --presets: per L the mean PSNR of the noisy input, the
               preset, the faster setting and the best peer per image, and
               the figures of every scene
  --guard FILE the held-out crops' figures of the presets at L = 1 and 4 and
               their best peers, the fixture of the quality guard test

Example:
  tools/sweep_natural.py --presets
  tools/sweep_natural.py --looks 1 --setting "1 0.35 0.875 1.25 9 7 min_region=3"
"""

import argparse
import csv
import json
import math
import os
import statistics
import sys
import time

import numpy as np

TOOLS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TOOLS)
sys.path.insert(0, TOOLS)
import natural_scenes as ns  # noqa: E402
import sweep  # noqa: E402  (its synthetic scenes)

# A scene more than this many dB behind its best peer counts as lost to it.
BEHIND_DB = 0.5

PARAMETERS = ["enl", "threshold", "bandwidth", "kernel_radius", "window", "patch"]
COLUMNS = ["label", "L", "set", "scene", "setting", "extra", "psnr_in", "psnr", "gain", "ssim",
           "ratio_mean", "ratio_enl", "spikes", "seconds", "pixels", "threads"]


def value_of(text):
    """A keyword argument's value: int, float, or the text itself."""
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


def parse_setting(text):
    """"e t h r w p key=value ..." -> (six numbers, {extra})."""
    words = text.split()
    numbers = [w for w in words if "=" not in w]
    if len(numbers) != 6:
        raise ValueError(f"setting {text!r}: needs six numbers (enl threshold bandwidth "
                         "kernel_radius window patch), then key=value words")
    six = dict(zip(PARAMETERS, (float(v) for v in numbers)))
    six["window"], six["patch"] = int(six["window"]), int(six["patch"])
    extra = {}
    for w in words:
        if "=" in w:
            key, value = w.split("=", 1)
            extra[key] = value_of(value)
    return six, extra


def setting_text(six):
    return " ".join(sweep.fmt(six[p]) for p in PARAMETERS)


def extra_text(extra):
    return " ".join(f"{k}={extra[k]}" for k in sorted(extra))


def read_settings_file(path):
    """[(label, L or None, six, extra)] from a TSV."""
    out = []
    with open(path, newline="") as f:
        for n, row in enumerate(csv.DictReader(f, delimiter="\t"), 2):
            missing = [p for p in PARAMETERS if not row.get(p)]
            if missing:
                raise ValueError(f"{path} line {n}: no {', '.join(missing)}")
            six, _ = parse_setting(" ".join(row[p] for p in PARAMETERS))
            extra = {k: value_of(v) for k, v in row.items()
                     if k not in PARAMETERS + ["label", "L"] and v not in (None, "")}
            L = float(row["L"]) if row.get("L") else None
            out.append((row.get("label") or f"line{n}", L, six, extra))
    return out


def load_despeckle(build):
    sys.path.insert(0, os.path.join(build, "python"))
    import despeckle

    return despeckle


def scene_sets(looks, make_scene):
    """{"natural": [...], "synthetic": [...]}: (scene id, clean, speckled)."""
    synthetic = []
    for rows, cols, seed in sweep.SCENES:
        clean, noisy = ns.synthetic(rows, cols, seed, looks, make_scene)
        synthetic.append((ns.scene_id("synthetic", (rows, cols, seed)), clean, noisy))
    return {"natural": ns.natural_set(looks), "synthetic": synthetic}


def run_setting(despeckle, image, six, extra, threads):
    start = time.perf_counter()
    result = despeckle.filter(image, threads=threads, **six, **extra)
    return result, time.perf_counter() - start


def score_row(label, looks, set_name, sid, six, extra, clean, speckled, result, seconds,
              threads):
    s = ns.scores(clean, speckled, result)
    psnr_in = ns.psnr(speckled, clean)
    return [label, f"{looks:g}", set_name, sid, setting_text(six), extra_text(extra),
            f"{psnr_in:.4f}", f"{s['psnr']:.4f}", f"{s['psnr'] - psnr_in:.4f}",
            f"{s['ssim']:.5f}", f"{s['ratio_mean']:.5f}", f"{s['ratio_enl']:.4f}",
            f"{s['spikes']:.3f}", f"{seconds:.4f}", str(clean.size), str(threads)]


def read_tsv(path):
    if not os.path.exists(path):
        return []
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def best_peers(path, set_name="tuning"):
    """{(L, scene): row of the best peer} and {(L, scene, peer): row}."""
    best, per_peer = {}, {}
    for r in read_tsv(path):
        if r["set"] != set_name:
            continue
        if r["peer"] == "best":
            best[(r["L"], r["scene"])] = r
        else:
            per_peer[(r["L"], r["scene"], r["peer"])] = r
    return best, per_peer


def run_all(args, candidates, despeckle):
    """Runs every (candidate, L, scene) not yet in tool.tsv; returns all rows."""
    tsv = os.path.join(args.out, "tool.tsv")
    rows = read_tsv(tsv)
    done = {(r["L"], r["scene"], r["setting"], r["extra"]) for r in rows}
    new_file = not os.path.exists(tsv)
    make_scene = os.path.join(args.build, "tools", "make-scene")
    with open(tsv, "a", newline="") as f:
        w = csv.writer(f, delimiter="\t", lineterminator="\n")
        if new_file:
            w.writerow(COLUMNS)
        for L in args.looks:
            todo = [(label, six, extra) for label, cl, six, extra in candidates
                    if cl is None or cl == L]
            if not todo:
                continue
            sets = scene_sets(L, make_scene)
            for label, six, extra in todo:
                for set_name, scenes in sets.items():
                    for sid, clean, speckled in scenes:
                        key = (f"{L:g}", sid, setting_text(six), extra_text(extra))
                        if key in done:
                            continue
                        result, seconds = run_setting(despeckle, speckled, six, extra,
                                                      args.threads)
                        row = score_row(label, L, set_name, sid, six, extra, clean, speckled,
                                        result, seconds, args.threads)
                        w.writerow(row)
                        rows.append(dict(zip(COLUMNS, row)))
                        done.add(key)
                f.flush()
                print(f"L {L:g}: {label} {setting_text(six)} {extra_text(extra)} scored",
                      flush=True)
    return rows


def group(rows, looks):
    """{(setting, extra): {"natural": {scene: row}, "synthetic": {...}}} at L."""
    out = {}
    for r in rows:
        if r["L"] != f"{looks:g}":
            continue
        g = out.setdefault((r["setting"], r["extra"]), {"natural": {}, "synthetic": {},
                                                         "label": r["label"]})
        g[r["set"]][r["scene"]] = r
    return out


def mean(values):
    values = list(values)
    return statistics.fmean(values) if values else math.nan


def ranking(rows, looks, peers, natural_ids):
    """Settings at L that ran on the whole natural set, best first."""
    ranked = []
    for key, g in group(rows, looks).items():
        if set(g["natural"]) != set(natural_ids):
            continue
        nat = g["natural"]
        deficits = {s: float(peers[(f"{looks:g}", s)]["psnr"]) - float(nat[s]["psnr"])
                    for s in natural_ids if (f"{looks:g}", s) in peers}
        worst = max(deficits.items(), key=lambda kv: kv[1]) if deficits else ("-", math.nan)
        ranked.append({
            "key": key, "label": g["label"],
            "gain": mean(float(nat[s]["gain"]) for s in natural_ids),
            "psnr": mean(float(nat[s]["psnr"]) for s in natural_ids),
            "synthetic_gain": mean(float(r["gain"]) for r in g["synthetic"].values()),
            "worst_scene": worst[0], "worst_deficit": worst[1],
            "deficits": deficits,
            "behind": sum(1 for d in deficits.values() if d > BEHIND_DB),
            "spikes": max(float(nat[s]["spikes"]) for s in natural_ids),
            "us_per_px": mean(float(nat[s]["seconds"]) * 1e6 / float(nat[s]["pixels"])
                              for s in natural_ids),
        })
    ranked.sort(key=lambda r: -r["gain"])
    return ranked


def leave_one_out(rows, looks, natural_ids):
    """For each natural scene: the setting with the best mean gain over the
    others, and its gain on the one left out beside the best setting's there."""
    groups = [g for g in group(rows, looks).values() if set(g["natural"]) == set(natural_ids)]
    out = []
    for left in natural_ids:
        others = [s for s in natural_ids if s != left]
        chosen = max(groups, key=lambda g: mean(float(g["natural"][s]["gain"]) for s in others))
        best_there = max(groups, key=lambda g: float(g["natural"][left]["gain"]))
        out.append((left, chosen, float(chosen["natural"][left]["gain"]),
                    float(best_there["natural"][left]["gain"])))
    return out


def name_of(key):
    setting, extra = key
    return setting + (" " + extra if extra else "")


def write_ranking(path, rows, looks_list, peers, natural_ids, top):
    lines = ["# Settings on the natural scenes", "",
             "Mean PSNR gain over the natural set (dB), the mean PSNR, the worst scene's "
             "deficit to the best peer tuned per image (positive: behind it), the scenes more "
             f"than {BEHIND_DB:g} dB behind their best peer, the largest "
             "spike rate (per 10,000 pixels) on a natural scene, the mean gain on the "
             "synthetic scenes and the wall time per pixel of one call (with the threads "
             "of tool.tsv's column of that name; 0: one per core).", ""]
    for L in looks_list:
        ranked = ranking(rows, L, peers, natural_ids)
        if not ranked:
            continue
        lines += [f"## L = {L:g}", "",
                  "| setting | label | natural gain | natural PSNR | worst deficit (scene) | "
                  f"scenes > {BEHIND_DB:g} dB behind | spikes max | synthetic gain | us/px |",
                  "|---|---|---|---|---|---|---|---|---|"]
        for r in ranked[:top]:
            lines.append(f"| `{name_of(r['key'])}` | {r['label']} | {r['gain']:.3f} | "
                         f"{r['psnr']:.3f} | {r['worst_deficit']:.2f} ({r['worst_scene']}) | "
                         f"{r['behind']} | {r['spikes']:.2f} | {r['synthetic_gain']:.3f} | "
                         f"{r['us_per_px']:.2f} |")
        if len(ranked) > 1:
            lines += ["", "Leave-one-out (chosen on the other natural scenes):", "",
                      "| left out | chosen setting | its gain there | best gain there |",
                      "|---|---|---|---|"]
            loo = leave_one_out(rows, L, natural_ids)
            for left, chosen, gain, best in loo:
                key = next(iter(chosen["natural"].values()))
                lines.append(f"| {left} | `{name_of((key['setting'], key['extra']))}` | "
                             f"{gain:.3f} | {best:.3f} |")
            lines += ["", f"Mean gain on the scene left out: {mean(x[2] for x in loo):.3f} dB "
                      f"(the setting chosen on all scenes: {ranked[0]['gain']:.3f} dB)."]
        lines.append("")
    text = "\n".join(lines)
    with open(path, "w") as f:
        f.write(text)
    return text


def preset_candidates(despeckle, looks_list):
    out = []
    for L in looks_list:
        for label, fast in (("preset", False), ("faster", True)):
            out.append((label, L, despeckle.recommended(L, fast=fast), {}))
    return out


def grid_edges(peers, looks_list, natural_ids):
    """The best peers whose setting lies on an edge of the peer's grid (the
    optimum may lie beyond it), as "L scene peer params"."""
    import peers as peer_grids

    # Radius 1 is the smallest there is, so only the largest counts.
    edge_values = {"rad": {max(peer_grids.RADII)},
                   "deramp": {min(peer_grids.DERAMPS), max(peer_grids.DERAMPS)},
                   "patch": {min(peer_grids.NLM_PATCHES), max(peer_grids.NLM_PATCHES)},
                   "distance": {min(peer_grids.NLM_DISTANCES), max(peer_grids.NLM_DISTANCES)},
                   "h": {min(peer_grids.NLM_H), max(peer_grids.NLM_H)}}
    out = []
    for L in looks_list:
        for s in natural_ids:
            b = peers.get((f"{L:g}", s))
            if b is None:
                continue
            params = peer_grids.parse_params(b["params"])
            if any(params[k] in edge_values[k] for k in params if k in edge_values):
                out.append(f"{L:g} {s} {b['best_peer']} `{b['params']}`")
    return out


def write_summary(path, rows, looks_list, peers, per_peer, natural_ids, despeckle):
    lines = ["# Natural scenes: today's presets and the peers", "",
             "Ten 256 x 256 crops (or the whole image where smaller) of scikit-image's "
             "photographs (tools/natural_scenes.py), amplitude speckle of L looks, PSNR in dB "
             "(peak 255) against the clean image. preset / faster: the library's settings of "
             "that L (despeckle.recommended). Peers: OTB Lee, Frost, Gamma-MAP, Kuan and "
             "scikit-image non-local means, each at its best grid setting per image; best "
             "peer: the best of them per image (tools/peers.py). Spikes: isolated spikes per "
             "10,000 pixels.", "",
             "| L | noisy | preset | faster | best peer | lee | frost | gammamap | kuan | "
             "nlmeans | preset spikes (max) |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    per_scene = []
    for L in looks_list:
        Ls = f"{L:g}"
        g = group(rows, L)
        chosen = {}
        for label, fast in (("preset", False), ("faster", True)):
            six = despeckle.recommended(L, fast=fast)
            chosen[label] = g.get((setting_text(six), ""), {}).get("natural", {})
        if not all(set(chosen[k]) == set(natural_ids) for k in chosen):
            continue
        noisy = mean(float(chosen["preset"][s]["psnr_in"]) for s in natural_ids)
        cells = [mean(float(chosen[k][s]["psnr"]) for s in natural_ids)
                 for k in ("preset", "faster")]
        best = mean(float(peers[(Ls, s)]["psnr"]) for s in natural_ids)
        peer_means = [mean(float(per_peer[(Ls, s, p)]["psnr"]) for s in natural_ids)
                      for p in ("lee", "frost", "gammamap", "kuan", "nlmeans")]
        spikes = max(float(chosen["preset"][s]["spikes"]) for s in natural_ids)
        lines.append(f"| {Ls} | {noisy:.2f} | {cells[0]:.2f} | {cells[1]:.2f} | {best:.2f} | "
                     + " | ".join(f"{v:.2f}" for v in peer_means) + f" | {spikes:.2f} |")
        for s in natural_ids:
            p, f_ = chosen["preset"][s], chosen["faster"][s]
            b = peers[(Ls, s)]
            per_scene.append(f"| {Ls} | {s} | {float(p['psnr_in']):.2f} | {float(p['psnr']):.2f} "
                             f"| {float(f_['psnr']):.2f} | {float(b['psnr']):.2f} | "
                             f"{b['best_peer']} `{b['params']}` | "
                             f"{float(b['psnr']) - float(p['psnr']):+.2f} | "
                             f"{float(p['spikes']):.2f} | {float(b['spikes']):.2f} |")
    edges = grid_edges(peers, looks_list, natural_ids)
    lines += ["", f"Best peers on an edge of their grid: {len(edges)} of "
              f"{len(looks_list) * len(natural_ids)}"
              + (": " + "; ".join(edges) if edges else "") + "."]
    lines += ["", "## Per scene", "",
              "| L | scene | noisy | preset | faster | best peer | which | peer - preset | "
              "preset spikes | peer spikes |",
              "|---|---|---|---|---|---|---|---|---|---|"] + per_scene + [""]
    with open(path, "w") as f:
        f.write("\n".join(lines))
    return "\n".join(lines)


def write_guard(path, despeckle, make_scene, peers_tsv):
    """The fixture of python/tests/test_quality_guard.py."""
    best, _ = best_peers(peers_tsv, "heldout")
    cases = []
    for L in (1, 4):
        six = despeckle.recommended(L)
        for sid, clean, speckled in ns.heldout_set(L, make_scene):
            result = despeckle.filter(speckled, **six)
            s = ns.scores(clean, speckled, result)
            peer = best.get((f"{L:g}", sid))
            cases.append({
                "scene": sid, "looks": L, "setting": setting_text(six),
                "psnr": round(s["psnr"], 4), "spikes": round(s["spikes"], 3),
                "best_peer": peer["best_peer"] if peer else None,
                "best_peer_params": peer["params"] if peer else None,
                "best_peer_psnr": float(peer["psnr"]) if peer else None,
            })
    with open(path, "w") as f:
        json.dump({"about": "Held-out crops (tools/natural_scenes.py HELDOUT): the preset's "
                            "PSNR and spikes per 10,000 pixels when recorded, and the best "
                            "peer's PSNR (tools/peers.py --heldout). Made by "
                            "tools/sweep_natural.py --guard.",
                   "cases": cases}, f, indent=1)
        f.write("\n")
    return cases


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--looks", type=float, nargs="+", default=ns.LOOKS)
    ap.add_argument("--setting", action="append", default=[],
                    help='"enl threshold bandwidth kernel_radius window patch [key=value ...]"')
    ap.add_argument("--settings", help="TSV of settings (see above)")
    ap.add_argument("--presets", action="store_true", help="the library's presets, and summary.md")
    ap.add_argument("--guard", metavar="FILE", help="write the quality guard's fixture")
    ap.add_argument("--threads", type=int, default=6)
    ap.add_argument("--top", type=int, default=20, help="settings shown per L in ranking.md")
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "sweep", "natural"))
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = ap.parse_args(argv)
    if any(not (L > 0 and math.isfinite(L)) for L in args.looks):
        ap.error("--looks: every value must be a positive number")
    make_scene = os.path.join(args.build, "tools", "make-scene")
    if not os.access(make_scene, os.X_OK):
        ap.error(f"--build: {make_scene} is not built")
    try:
        despeckle = load_despeckle(args.build)
    except ImportError as error:
        ap.error(f"--build: the Python module is not importable from "
                 f"{os.path.join(args.build, 'python')} ({error})")
    try:
        candidates = [("given", None, *parse_setting(t)) for t in args.setting]
        if args.settings:
            candidates += read_settings_file(args.settings)
    except (OSError, ValueError) as error:
        ap.error(str(error))
    if args.presets:
        candidates += preset_candidates(despeckle, args.looks)
    os.makedirs(args.out, exist_ok=True)
    peers_tsv = os.path.join(args.out, "peers_best.tsv")
    if args.guard:
        for case in write_guard(args.guard, despeckle, make_scene, peers_tsv):
            print(case)
    if not candidates:
        if not args.guard:
            ap.error("give --setting, --settings, --presets or --guard")
        return 0
    try:
        rows = run_all(args, candidates, despeckle)
    except TypeError as error:
        print(f"Error: despeckle.filter refused a keyword argument ({error})", file=sys.stderr)
        return 1
    if not os.path.exists(peers_tsv):
        # The runs are in tool.tsv; the ranking and the summary compare them
        # with the best peer per image, which tools/peers.py measures.
        print(f"{peers_tsv} is missing: ranking.md and summary.md need the peers' results "
              f"(tools/peers.py --out {args.out}); the runs are in "
              f"{os.path.join(args.out, 'tool.tsv')}", file=sys.stderr)
        return 0
    peers, per_peer = best_peers(peers_tsv)
    natural_ids = [ns.scene_id(n, c) for n, c in ns.TUNING]
    print(write_ranking(os.path.join(args.out, "ranking.md"), rows, args.looks, peers,
                        natural_ids, args.top))
    if args.presets:
        print(write_summary(os.path.join(args.out, "summary.md"), rows, args.looks, peers,
                            per_peer, natural_ids, despeckle))
    return 0


if __name__ == "__main__":
    sys.exit(main())
