#!/usr/bin/env python3
"""Parameter sweep of despeckle on synthetic speckled scenes.

For every number of looks L the sweep makes a few scenes with make-scene (the
clean scene is the reference), filters each one with every setting of a grid,
scores the result with despeckle-eval and ranks the settings by their PSNR gain
averaged over the scenes. A search then moves the best settings of each L one
parameter at a time, also beyond the grid (finer steps, KerR, larger windows
and patches), round after round until they stay, so that an optimum between
grid points or beyond the grid's edge is found. Finally the chosen settings
are scored on held-out scenes that took no part in the choice.

Outputs, in --out (default bench/sweep):
  results.tsv  one line per run: the scene, the setting, its scores and times
  summary.md   the ranking per L, the recommended and the faster setting
The summary is also printed.

Only the standard library is used. Every run gets a directory of its own,
because despeckle writes its result into a directory beside its input.
Run times are the CPU time of the despeckle process (user + system), which
stays meaningful while other runs share the machine; the wall time is kept
too.

Example:
  tools/sweep.py                                 # the full sweep
  tools/sweep.py --looks 1 --scenes 1 --quick    # a first look in seconds
"""

import argparse
import concurrent.futures
import datetime
import itertools
import json
import math
import os
import platform
import re
import resource
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

# Scenes per L: (rows, cols, seed). Different shapes put the edges at other
# angles and the fields at other sizes; the pixel counts are alike, so that
# run times compare. The seeds differ from the sample scene's.
SCENES = [(192, 192, 101), (160, 224, 102), (224, 160, 103)]

# Scenes that take no part in the choice: the chosen settings are scored on
# them afterwards, so that the figures show how well the choice carries over.
HOLDOUT_SCENES = [(256, 256, 201), (200, 288, 202)]

# The setting the README gave before this sweep, scored on the held-out
# scenes of every L for comparison.
FORMER_EXAMPLE = {"ENL": 1.0, "T": 0.45, "h": 1.5, "KerR": 1.0, "W": 11, "P": 5}

# The grid, run in full. ENL is given as factors of the scene's true number
# of looks L. The filter uses ENL only through the integer exponent
# p = trunc(2 ENL), so factors that give the same p for some L are run once,
# with the first ENL.
FULL_GRID = {
    "ENL": [0.25, 0.5, 1.0],
    "T": [0.35, 0.4, 0.45, 0.5, 0.6, 0.8],
    "h": [0.5, 0.75, 1.0],
    "KerR": [1.0],
    "W": [7, 11, 15, 21],
    "P": [3, 5],
}
QUICK_GRID = {
    "ENL": [0.5, 1.0],
    "T": [0.35, 0.45, 0.6],
    "h": [0.75, 1.5],
    "KerR": [1.0],
    "W": [7, 11],
    "P": [3, 5],
}

# The search after the grid: from the best settings, each parameter is moved
# up to SEARCH_REACH places along its list below, one parameter at a time;
# the rounds go on until the best settings stay where they are. The lists
# reach beyond the grid. ENL is searched over 0.25 and the halves, every one
# a different exponent, up to 1.5 L.
SEARCH_VALUES = {
    "T": [0.25, 0.275, 0.3, 0.325, 0.35, 0.375, 0.4, 0.425, 0.45, 0.475, 0.5, 0.525, 0.55,
          0.575, 0.6, 0.65, 0.7],
    "h": [0.25, 0.375, 0.5, 0.625, 0.75, 0.875, 1.0, 1.25, 1.5, 2.0, 3.0],
    "KerR": [0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 2.0],
    "W": [5, 7, 9, 11, 13, 15, 17, 19, 21, 25, 31],
    "P": [3, 5, 7],
}
SEARCH_REACH = 2
SEARCH_ROUNDS = 5
SEARCH_TOP = 1  # best settings per L that the search starts from, besides the chosen ones

# Settings whose mean gain lies within this many dB of the best count as
# equally good (the gain of one setting varies more than this from scene to
# scene); of them the one with the smallest search window and patch is
# recommended, W^2 P^2 bounding what a run costs per pixel.
NEAR_BEST_DB = 0.1

# A setting is admitted to the ranking only when, on every scene, the ratio
# image's mean lies within this distance of 1 (a larger offset means a biased
# filter) and the SSIM does not fall below the input's.
RATIO_MEAN_TOLERANCE = 0.1

# The faster alternative: the best admitted setting that costs at most this
# fraction of the recommended one's time; offered when the recommended one
# costs more than SLOW_US_PER_PIXEL.
FAST_FRACTION = 1.0 / 3.0
SLOW_US_PER_PIXEL = 20.0

PARAMS = ["ENL", "T", "h", "KerR", "W", "P"]

TSV_COLUMNS = [
    "stage", "L", "rows", "cols", "seed", "ENL", "T", "h", "KerR", "W", "P",
    "cpu_s", "wall_s", "us_per_px",
    "psnr_in", "psnr", "psnr_gain", "ssim_in", "ssim", "edge_in", "edge",
    "box_enl_in", "box_enl", "ratio_mean", "ratio_enl", "label",
]


def fmt(x):
    """Short exact text of a grid value (0.25, 1.5, 21)."""
    if isinstance(x, int):
        return str(x)
    return ("%.6f" % x).rstrip("0").rstrip(".")


def setting_key(s):
    return tuple(s[p] for p in PARAMS)


def exponent(enl):
    """The filter's similarity exponent: 2 ENL in single precision, truncated."""
    single = struct.unpack("f", struct.pack("f", enl))[0]
    return int(2.0 * single)  # doubling a float is exact


def distinct_enls(values):
    """`values` in order, without those whose exponent came before."""
    seen, out = set(), []
    for v in values:
        if v > 0 and exponent(v) not in seen:
            seen.add(exponent(v))
            out.append(v)
    return out


def settings_of(grid, looks):
    lists = dict(grid)
    lists["ENL"] = distinct_enls([looks * f for f in grid["ENL"]])
    for values in itertools.product(*(lists[p] for p in PARAMS)):
        yield dict(zip(PARAMS, values))


def run_checked(command, **kwargs):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          **kwargs)
    if done.returncode != 0:
        raise RuntimeError("%s failed with status %d: %s" %
                           (" ".join(command), done.returncode, done.stderr.strip()))
    return done.stdout


def make_scene(tools, work, looks, rows, cols, seed):
    """Writes the noisy and the clean scene; returns their paths and the
    largest flat box, on which the ENL is measured."""
    name = "L%s_%dx%d_s%d" % (fmt(looks), rows, cols, seed)
    noisy = os.path.join(work, "scenes", name + ".bmp")
    clean = os.path.join(work, "scenes", name + "_clean.bmp")
    out = run_checked([tools["make-scene"], "--rows", str(rows), "--cols", str(cols),
                       "--looks", fmt(looks), "--seed", str(seed), "--threads", "1",
                       "--out", noisy, "--clean", clean, "--boxes"])
    boxes = []
    for line in out.splitlines():
        m = re.fullmatch(r"(\S+) (\d+),(\d+),(\d+),(\d+)", line.strip())
        if m:
            r0, c0, r1, c1 = (int(g) for g in m.groups()[1:])
            boxes.append(((r1 - r0) * (c1 - c0), m.group(1), "%d,%d,%d,%d" % (r0, c0, r1, c1)))
    if not boxes:
        raise RuntimeError("make-scene printed no flat box for " + name)
    _, box_name, box = max(boxes)
    return {"L": looks, "rows": rows, "cols": cols, "seed": seed, "noisy": noisy,
            "clean": clean, "box": box, "box_name": box_name}


def number(v):
    if v is None:
        return math.nan
    if v == "inf":
        return math.inf
    if v == "-inf":
        return -math.inf
    return float(v)


def one_run(job):
    """Filters one scene with one setting and scores it (runs in a worker)."""
    tools, scene, setting, stage, run_dir = job
    os.makedirs(run_dir)
    try:
        image = os.path.join(run_dir, "in.bmp")
        shutil.copyfile(scene["noisy"], image)
        s = setting
        command = [tools["despeckle"]] + tools["options"] + [
            image, fmt(s["ENL"]), fmt(s["T"]), fmt(s["h"]), fmt(s["KerR"]), str(s["W"]),
            str(s["P"]), "1"]
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        run_checked(command)
        wall = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        result = os.path.join(run_dir, "in.bmp_TANOVEX", "in.bmp_T1.bmp")
        report = json.loads(run_checked(
            [tools["despeckle-eval"], "--input", scene["noisy"], "--filtered", result,
             "--reference", scene["clean"], "--box", scene["box"], "--json"]))
    finally:
        shutil.rmtree(run_dir, ignore_errors=True)
    pixels = scene["rows"] * scene["cols"]
    row = {
        "stage": stage, "L": scene["L"], "rows": scene["rows"], "cols": scene["cols"],
        "seed": scene["seed"], "label": s.get("label", ""), **{p: s[p] for p in PARAMS},
        "cpu_s": cpu, "wall_s": wall, "us_per_px": cpu / pixels * 1e6,
        "psnr_in": number(report["input"]["psnr_db"]),
        "psnr": number(report["filtered"]["psnr_db"]),
        "psnr_gain": number(report["psnr_gain_db"]),
        "ssim_in": number(report["input"]["ssim"]), "ssim": number(report["filtered"]["ssim"]),
        "edge_in": number(report["input"]["edge_index"]),
        "edge": number(report["filtered"]["edge_index"]),
        "box_enl_in": number(report["input"]["box_enl"]),
        "box_enl": number(report["filtered"]["box_enl"]),
        "ratio_mean": number(report["ratio"]["mean"]), "ratio_enl": number(report["ratio"]["enl"]),
    }
    return row


def run_all(pool, tools, work, jobs, label):
    """Runs (scene, setting, stage) jobs in the pool; returns their rows."""
    futures = []
    for scene, setting, stage in jobs:
        run_dir = os.path.join(work, "runs", "%s_%06d" % (label, len(futures)))
        futures.append(pool.submit(one_run, (tools, scene, setting, stage, run_dir)))
    rows = []
    started = time.perf_counter()
    for i, f in enumerate(concurrent.futures.as_completed(futures), 1):
        rows.append(f.result())
        if i % 100 == 0 or i == len(futures):
            print("  %s: %d/%d runs, %.0f s" % (label, i, len(futures),
                                                time.perf_counter() - started),
                  file=sys.stderr, flush=True)
    return rows


def aggregate(rows):
    """Groups the runs of one L by setting; returns one record per setting
    with the means over the scenes and the worst gain."""
    groups = {}
    for r in rows:
        groups.setdefault(setting_key(r), []).append(r)
    records = []
    for key, runs in groups.items():
        mean = lambda k: statistics.fmean(r[k] for r in runs)
        rec = dict(zip(PARAMS, key))
        rec.update({
            "scenes": len(runs),
            "gain": mean("psnr_gain"), "gain_min": min(r["psnr_gain"] for r in runs),
            "gain_sd": statistics.pstdev(r["psnr_gain"] for r in runs),
            "psnr_in": mean("psnr_in"), "psnr": mean("psnr"),
            "ssim_in": mean("ssim_in"), "ssim": mean("ssim"),
            "edge_in": mean("edge_in"), "edge": mean("edge"),
            "box_enl_in": mean("box_enl_in"), "box_enl": mean("box_enl"),
            "ratio_mean": mean("ratio_mean"), "ratio_enl": mean("ratio_enl"),
            "us_per_px": mean("us_per_px"), "cpu_s": mean("cpu_s"),
            "admitted": all(abs(r["ratio_mean"] - 1.0) <= RATIO_MEAN_TOLERANCE and
                            r["ssim"] >= r["ssim_in"] for r in runs),
        })
        records.append(rec)
    records.sort(key=lambda r: (-r["gain"], r["us_per_px"]))
    return records


def choose(records):
    """The recommended setting (of the admitted settings within NEAR_BEST_DB
    of the best mean gain, the best one of the smallest W^2 P^2) and the
    faster alternative, or None where the recommended one is fast enough."""
    admitted = [r for r in records if r["admitted"]]
    if not admitted:
        return None, None
    near = [r for r in admitted if r["gain"] >= admitted[0]["gain"] - NEAR_BEST_DB]
    best = min(near, key=lambda r: (r["W"] * r["P"], -r["gain"]))
    if best["us_per_px"] <= SLOW_US_PER_PIXEL:
        return best, None
    cheap = [r for r in admitted if r["us_per_px"] <= FAST_FRACTION * best["us_per_px"]]
    return best, (cheap[0] if cheap else None)


def arguments_of(rec):
    """ENL T h KerR Windowsize Patchsize as given on the command line."""
    return "%s %s %s %s %d %d" % (fmt(rec["ENL"]), fmt(rec["T"]), fmt(rec["h"]), fmt(rec["KerR"]),
                                  rec["W"], rec["P"])


def command_of(rec, name="scene.bmp"):
    return "despeckle %s %s %s %s %s %d %d 1" % (name, fmt(rec["ENL"]), fmt(rec["T"]),
                                                  fmt(rec["h"]), fmt(rec["KerR"]), rec["W"],
                                                  rec["P"])


RANK_HEADER = ("| ENL | T | h | KerR | W | P | gain dB (min) | PSNR dB | SSIM | edge | box ENL "
               "| ratio mean | ratio ENL | µs/px |")
RANK_RULE = "|" + "---|" * 14


def rank_line(r):
    return ("| %s | %s | %s | %s | %d | %d | %.2f (%.2f) | %.2f | %.3f | %.3f | %.1f | %.3f "
            "| %.2f | %.1f |%s" % (
                fmt(r["ENL"]), fmt(r["T"]), fmt(r["h"]), fmt(r["KerR"]), r["W"], r["P"],
                r["gain"], r["gain_min"], r["psnr"], r["ssim"], r["edge"], r["box_enl"],
                r["ratio_mean"], r["ratio_enl"], r["us_per_px"],
                "" if r["admitted"] else " not admitted"))


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def search_values(p, looks):
    if p == "ENL":
        return distinct_enls([0.25] + [k / 2.0 for k in range(1, int(3 * looks) + 1)])
    return SEARCH_VALUES[p]


def neighbours(base, looks, params):
    """Settings that differ from `base` in one of `params` by up to
    SEARCH_REACH places along its search list."""
    out = []
    for p in params:
        values = sorted(set(search_values(p, looks)) | {base[p]})
        i = values.index(base[p])
        for j in range(max(0, i - SEARCH_REACH), min(len(values), i + SEARCH_REACH + 1)):
            if j != i:
                s = {q: base[q] for q in PARAMS}
                s[p] = values[j]
                out.append(s)
    return out


def search_bases(records):
    """(setting, parameters to move) for the next search round: the best
    admitted settings and the recommended one move in every parameter; the
    faster alternative only in those that leave its cost alone."""
    bases = [(r, PARAMS) for r in [r for r in records if r["admitted"]][:SEARCH_TOP]]
    best, fast = choose(records)
    if best is not None:
        bases.append((best, PARAMS))
    if fast is not None:
        bases.append((fast, ["ENL", "T", "h", "KerR"]))
    return bases


def new_search_settings(records, looks):
    seen = {setting_key(r) for r in records}
    new = []
    for base, params in search_bases(records):
        for s in neighbours(base, looks, params):
            if setting_key(s) not in seen:
                seen.add(setting_key(s))
                new.append(s)
    return new


def scene_list(scenes):
    return ", ".join("%dx%d seed %d" % (s["rows"], s["cols"], s["seed"]) for s in scenes)


def summary_text(args, scenes, holdout, rows, elapsed, history):
    out = []
    w = out.append
    w("# despeckle parameter sweep")
    w("")
    w("Made by `tools/sweep.py%s` on %s, %d cores, %d workers, %s; %d runs in %.0f s." % (
        "".join(" " + a for a in args.argv), cpu_model(), os.cpu_count() or 0, args.workers,
        datetime.date.today().isoformat(), len(rows), elapsed))
    w("")
    w("Scenes from make-scene, amplitude speckle of L looks, the clean scene as the reference; "
      "the ENL is measured over the largest flat box (`--boxes`). Settings are chosen on "
      "%s and then scored on the held-out scenes %s." % (
          scene_list(scenes[:len(scenes) // len(args.looks)]),
          scene_list(holdout[:len(holdout) // len(args.looks)])))
    w("")
    w("Measures, means over the scenes: gain = PSNR(filtered) - PSNR(input) in dB against "
      "the clean scene, with its minimum over the scenes; SSIM and the edge index "
      "(correlation of Laplacians) against the clean scene; box ENL of the filtered image; "
      "ratio mean and ratio ENL of input / filtered intensity; µs/px the CPU time of "
      "despeckle (single-threaded) per pixel, measured with %d runs sharing the machine." %
      args.workers)
    w("")
    w("Choice: a setting is admitted when on every scene the ratio mean lies within %g of 1 "
      "and the SSIM is above the input's. Recommended: of the admitted settings whose mean "
      "gain lies within %g dB of the best, the best one with the smallest Windowsize x "
      "Patchsize. Faster: the best admitted setting that costs at most %.2g of the "
      "recommended one, given where that costs over %g µs/px. Search: from the grid's best, "
      "one parameter at a time, up to %d steps along its list, until the best settings stay "
      "or after %d rounds." % (RATIO_MEAN_TOLERANCE, NEAR_BEST_DB, FAST_FRACTION,
                               SLOW_US_PER_PIXEL, SEARCH_REACH, args.rounds))
    w("")

    w("## Recommended settings")
    w("")
    w("Held-out scenes (means over %d scenes per L):" % (len(holdout) // len(args.looks)))
    w("")
    w("| L | setting | ENL T h KerR W P | PSNR in → out dB | gain dB (min) | SSIM in → out "
      "| box ENL in → out | ratio mean | ratio ENL | edge | µs/px |")
    w("|" + "---|" * 11)
    for L in args.looks:
        for label in ("recommended", "faster", "former example"):
            for r in aggregate([r for r in rows if r["L"] == L and r["stage"] == "holdout" and
                                r["label"] == label]):
                w("| %s | %s | `%s` | %.2f → %.2f | %.2f (%.2f) | %.3f → %.3f | %.2f → %.1f "
                      "| %.3f | %.2f | %.3f | %.1f |" % (
                          fmt(L), label, arguments_of(r), r["psnr_in"], r["psnr"], r["gain"],
                          r["gain_min"], r["ssim_in"], r["ssim"], r["box_enl_in"],
                          r["box_enl"], r["ratio_mean"], r["ratio_enl"], r["edge"],
                          r["us_per_px"]))
    w("")

    for L in args.looks:
        sub = [r for r in rows if r["L"] == L and r["stage"] != "holdout"]
        records = aggregate(sub)
        grid = [r for r in sub if r["stage"] == "grid"]
        w("## L = %s" % fmt(L))
        w("")
        w("Input: PSNR %.2f dB, SSIM %.3f, box ENL %.2f; %d settings, %d runs." % (
            statistics.fmean(r["psnr_in"] for r in grid),
            statistics.fmean(r["ssim_in"] for r in grid),
            statistics.fmean(r["box_enl_in"] for r in grid), len(records), len(sub)))
        w("")
        best, fast = choose(records)
        for label, r in (("Recommended", best), ("Faster", fast)):
            if r is not None:
                w("%s: `%s`: gain %.2f dB (min %.2f), SSIM %.3f, box ENL %.1f, ratio mean %.3f, "
                  "%.1f µs/px." % (label, command_of(r), r["gain"], r["gain_min"], r["ssim"],
                                   r["box_enl"], r["ratio_mean"], r["us_per_px"]))
                w("")
        w("Best %d settings by mean gain:" % args.top)
        w("")
        w(RANK_HEADER)
        w(RANK_RULE)
        for r in records[:args.top]:
            w(rank_line(r))
        w("")
        # The effect of each parameter over the full grid: the best mean gain
        # of the admitted settings with the parameter held at each value.
        grid_records = aggregate(grid)
        w("Grid: best mean gain (dB) of the admitted settings with one parameter held, "
          "all others free:")
        w("")
        for p in PARAMS:
            cells = []
            for v in sorted({r[p] for r in grid_records}):
                held = [r for r in grid_records if r[p] == v and r["admitted"]]
                cells.append("%s: %s" % (fmt(v), "%.2f" % held[0]["gain"] if held else "-"))
            w("- %s: %s" % (p, ", ".join(cells)))
        w("")
        w("Search: the best setting after each stage:")
        w("")
        for stage, count, r in history.get(L, []):
            w("- %s (%d new settings): `%s`, gain %.2f dB" % (stage, count, arguments_of(r),
                                                            r["gain"]))
        w("")
    return "\n".join(out) + "\n"


def write_tsv(path, rows):
    stages = []
    for r in rows:
        if r["stage"] not in stages:
            stages.append(r["stage"])
    rows = sorted(rows, key=lambda r: (stages.index(r["stage"]), r["L"], setting_key(r),
                                       r["rows"], r["cols"], r["seed"]))
    with open(path, "w", encoding="utf-8") as f:
        f.write("\t".join(TSV_COLUMNS) + "\n")
        for r in rows:
            cells = []
            for c in TSV_COLUMNS:
                v = r.get(c, "")
                if c in ("ENL", "T", "h", "KerR"):
                    cells.append(fmt(v))
                elif isinstance(v, float):
                    cells.append("%.2f" % v if c == "us_per_px" else "%.4f" % v)
                else:
                    cells.append(str(v))
            f.write("\t".join(cells) + "\n")


def parse_args(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(root, "build"),
                    help="build directory with despeckle and tools/ (default: build)")
    ap.add_argument("--out", default=os.path.join(root, "bench", "sweep"),
                    help="directory for results.tsv and summary.md (default: bench/sweep)")
    ap.add_argument("--workers", type=int, default=max(1, min(10, (os.cpu_count() or 2) - 2)),
                    help="parallel runs (default: the cores less 2, at most 10)")
    ap.add_argument("--looks", default="1,2,4,8", help="numbers of looks (default 1,2,4,8)")
    ap.add_argument("--scenes", type=int, default=len(SCENES),
                    help="scenes per L, at most %d (default all)" % len(SCENES))
    ap.add_argument("--quick", action="store_true", help="a small grid, for a first look")
    ap.add_argument("--rounds", type=int, default=SEARCH_ROUNDS,
                    help="most search rounds after the grid, 0 for none (default %d)" %
                    SEARCH_ROUNDS)
    ap.add_argument("--top", type=int, default=15, help="settings listed per L (default 15)")
    ap.add_argument("--work", help="directory for scenes and runs (default: a temporary one)")
    args = ap.parse_args(argv)
    args.argv = argv
    try:
        args.looks = [float(x) if "." in x else int(x) for x in args.looks.split(",")]
    except ValueError:
        ap.error("--looks must be a comma-separated list of numbers")
    if any(L <= 0 for L in args.looks):
        ap.error("--looks must be positive")
    if not 1 <= args.scenes <= len(SCENES):
        ap.error("--scenes must be 1 to %d" % len(SCENES))
    if args.workers < 1:
        ap.error("--workers must be at least 1")
    if args.rounds < 0:
        ap.error("--rounds must not be negative")
    return args


def best_of(rows, L):
    records = aggregate([r for r in rows if r["L"] == L and r["stage"] != "holdout"])
    admitted = [r for r in records if r["admitted"]]
    return admitted[0] if admitted else records[0]


def sweep(args, tools, work, pool):
    scenes = [make_scene(tools, work, L, rows, cols, seed) for L in args.looks
              for rows, cols, seed in SCENES[:args.scenes]]
    holdout = [make_scene(tools, work, L, rows, cols, seed) for L in args.looks
               for rows, cols, seed in HOLDOUT_SCENES]
    grid = QUICK_GRID if args.quick else FULL_GRID
    jobs = [(sc, s, "grid") for sc in scenes for s in settings_of(grid, sc["L"])]
    print("sweep: %d scenes, %d grid runs, %d workers" % (len(scenes), len(jobs), args.workers),
          file=sys.stderr)
    rows = run_all(pool, tools, work, jobs, "grid")
    history = {L: [("grid", len(list(settings_of(grid, L))), best_of(rows, L))]
               for L in args.looks}
    for n in range(1, args.rounds + 1):
        stage = "search%d" % n
        jobs = []
        for L in args.looks:
            extra = new_search_settings(
                aggregate([r for r in rows if r["L"] == L]), L)
            jobs += [(sc, s, stage) for s in extra for sc in scenes if sc["L"] == L]
            if extra:
                history[L].append((stage, len(extra), None))
        if not jobs:
            break
        rows += run_all(pool, tools, work, jobs, stage)
        for L in args.looks:
            if history[L][-1][0] == stage:
                history[L][-1] = (stage, history[L][-1][1], best_of(rows, L))

    jobs = []
    for L in args.looks:
        best, fast = choose(aggregate([r for r in rows if r["L"] == L]))
        chosen = [("recommended", best), ("faster", fast), ("former example", FORMER_EXAMPLE)]
        for label, s in chosen:
            if s is not None:
                setting = {p: s[p] for p in PARAMS}
                jobs += [(sc, dict(setting, label=label), "holdout")
                         for sc in holdout if sc["L"] == L]
    rows += run_all(pool, tools, work, jobs, "holdout")
    return scenes, holdout, rows, history


def main(argv):
    args = parse_args(argv)
    tools = {
        "despeckle": os.path.join(args.build, "despeckle"),
        "make-scene": os.path.join(args.build, "tools", "make-scene"),
        "despeckle-eval": os.path.join(args.build, "tools", "despeckle-eval"),
    }
    for name, path in tools.items():
        if not os.access(path, os.X_OK):
            print("Error: %s is not built (%s is missing); build with cmake first!" %
                  (name, path), file=sys.stderr)
            return 1
    # The runs share the cores among themselves: a build that can filter on
    # several threads is held to one, which also keeps the times comparable.
    tools["options"] = []
    if "--threads" in run_checked([tools["despeckle"], "--help"]):
        tools["options"] = ["--threads", "1"]
    work = args.work or tempfile.mkdtemp(prefix="despeckle_sweep_")
    os.makedirs(os.path.join(work, "scenes"), exist_ok=True)
    os.makedirs(args.out, exist_ok=True)
    started = time.perf_counter()
    try:
        with concurrent.futures.ProcessPoolExecutor(max_workers=args.workers) as pool:
            scenes, holdout, rows, history = sweep(args, tools, work, pool)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    elapsed = time.perf_counter() - started
    write_tsv(os.path.join(args.out, "results.tsv"), rows)
    text = summary_text(args, scenes, holdout, rows, elapsed, history)
    with open(os.path.join(args.out, "summary.md"), "w", encoding="utf-8") as f:
        f.write(text)
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
