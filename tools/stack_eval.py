#!/usr/bin/env python3
"""Stacks of co-registered dates, and how well a joint filter serves them.

Every stack is C dates of independent L-look speckle on one clean scene
with two changes, so that a filter that averages across dates is caught
blurring them:
  field   a square of 20 x 20 pixels (16 x 16 on scenes below 96) three times
          brighter in amplitude (about 9.5 dB) on the dates of the second
          half of the stack (date 1 of 2, dates 2 and 3 of 4, ...);
  target  a new point target, 15 dB above its pixel, on date 0 only;
  steady  a point target 15 dB above its pixel on every date.
Scenes: centre crops (96 x 96 unless --size) of the natural scenes
(tools/natural_scenes.py) and two make-scene radar scenes (rural, town;
their clean amplitudes scaled so that the 99th percentile is 255).

Scores (amplitudes, peak 255), each the mean over the dates:
  psnr     over the whole image
  changed  PSNR over the field's pixels on every date, and the new target's
           pixel on every date (its own date and the others, where it must
           not leak); the target's one pixel weighs heavily in it
  field    PSNR over the field's pixels alone
  peak     the new target's filtered amplitude over its clean one, in dB, on
           its date (0 dB: kept; negative: smoothed away)
  leak     the same pixel on the other dates, in dB over its clean value
           there (positive: the target leaked in)
  steady   the steady target's filtered over clean amplitude, dB, mean of
           the dates

Filters:
  channel  each date alone: joint-run --per-channel with the single-channel
           row of L looks (the library's reference stages, as the tool runs
           them)
  temporal the multi-temporal yardstick, intensities I_d:
           out_d = m_d * (1/C) sum_k I_k / m_k, m_d the local mean of I_d
           (a box of side w), then nothing more, or a Lee MMSE filter of the
           normalised mean (1/C) sum_k I_k / m_k over another box; the best
           of a small grid of w per stack set (the yardstick's own tuning).
           NumPy only, written here, never part of the tool.
  joint    joint-run on the stack with the given options.

Command line:
  tools/stack_eval.py --joint-run build/tools/joint-run --dates 8 --looks 1
      [--size 96] [--jobs 8] [--joint "OPTIONS"] [--scenes N] [--json OUT]
prints one line per filter: the means over the scenes.
"""

import argparse
import concurrent.futures as futures
import json
import math
import os
import shlex
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import natural_scenes  # noqa: E402

PEAK = 255.0
TARGET_DB = 15.0
FIELD_FACTOR = 3.0


# ---------------------------------------------------------------- scenes

def natural_crops(size):
    out = []
    for name, crop in natural_scenes.TUNING:
        c = natural_scenes.clean(name, crop)
        r0 = max(0, (c.shape[0] - size) // 2)
        c0 = max(0, (c.shape[1] - size) // 2)
        out.append((name, np.ascontiguousarray(c[r0:r0 + size, c0:c0 + size])))
    return out


def radar_scene(kind, size, make_scene, seed):
    with tempfile.TemporaryDirectory(prefix="stack-eval-") as work:
        path = os.path.join(work, "clean.tif")
        subprocess.run([make_scene, "--rows", str(size), "--cols", str(size), "--looks", "1",
                        "--seed", str(seed), "--radar", kind, "--clean-tif", path],
                       check=True, stdout=subprocess.DEVNULL)
        c = natural_scenes.read_tif(path)
    return np.maximum(c * (255.0 / np.percentile(c, 99)), 1e-3)


def scenes(size, make_scene):
    out = natural_crops(size)
    if make_scene:
        for k, kind in enumerate(["rural", "town"]):
            out.append((f"radar_{kind}", radar_scene(kind, size, make_scene, 500 + k)))
    return out


def changes(shape):
    rows, cols = shape
    side = 20 if min(rows, cols) >= 96 else 16
    field = (slice(rows // 5, rows // 5 + side), slice(cols // 2, cols // 2 + side))
    target = (rows * 3 // 4, cols // 4)
    steady = (rows * 3 // 4, cols * 3 // 4)
    return field, target, steady


def clean_stack(clean, dates):
    field, target, steady = changes(clean.shape)
    stack = np.repeat(clean[None, :, :], dates, axis=0).copy()
    boost = 10.0 ** (TARGET_DB / 20.0)
    for d in range(dates):
        if d >= dates // 2 and dates > 1:
            stack[d][field] *= FIELD_FACTOR
        stack[d][steady] = clean[steady] * boost
    stack[0][target] = clean[target] * boost
    return stack


def speckle_stack(clean, looks, seed):
    rng = np.random.default_rng([int(seed), int(round(1000 * looks)), clean.shape[0]])
    n = rng.gamma(shape=float(looks), scale=1.0 / float(looks), size=clean.shape)
    return clean * np.sqrt(n)


# ---------------------------------------------------------------- stacks on disk

def write_stack(path, stack):
    stack = np.ascontiguousarray(stack, dtype="<f8")
    with open(path, "wb") as f:
        f.write(np.array(stack.shape[1:] + (stack.shape[0],), dtype="<i4").tobytes())
        f.write(stack.tobytes())


def read_stack(path):
    with open(path, "rb") as f:
        rows, cols, count = np.frombuffer(f.read(12), dtype="<i4")
        data = np.frombuffer(f.read(), dtype="<f8")
    return data.reshape(count, rows, cols)


def run_joint(joint_run, stack, options):
    with tempfile.TemporaryDirectory(prefix="stack-eval-") as work:
        src = os.path.join(work, "in.stack")
        dst = os.path.join(work, "out.stack")
        write_stack(src, stack)
        subprocess.run([joint_run, src, dst] + list(options), check=True)
        return read_stack(dst)


# ---------------------------------------------------------------- yardstick

def box_mean(x, side):
    """Mean over a side x side box, mirrored at the border."""
    h = side // 2
    p = np.pad(x, h, mode="reflect")
    c = np.cumsum(np.cumsum(p, axis=0), axis=1)
    c = np.pad(c, ((1, 0), (1, 0)))
    s = c[side:, side:] - c[:-side, side:] - c[side:, :-side] + c[:-side, :-side]
    return s / (side * side)


def lee_mmse(x, side, looks):
    """Lee's MMSE estimate of an intensity image of `looks` looks."""
    m = box_mean(x, side)
    v = np.maximum(box_mean(x * x, side) - m * m, 0.0)
    cu2 = 1.0 / looks
    ci2 = v / np.maximum(m * m, 1e-30)
    w = np.clip((ci2 - cu2) / np.maximum(ci2 * (1.0 + cu2), 1e-30), 0.0, 1.0)
    return m + w * (x - m)


def temporal(stack_amplitude, looks, side, lee_side):
    """The multi-temporal yardstick on amplitudes; returns amplitudes."""
    intensity = stack_amplitude ** 2
    means = np.stack([box_mean(i, side) for i in intensity])
    normalised = np.mean(intensity / np.maximum(means, 1e-30), axis=0)
    if lee_side:
        normalised = lee_mmse(normalised, lee_side, looks * len(stack_amplitude))
    return np.sqrt(np.maximum(means * normalised[None], 0.0))


TEMPORAL_GRID = [(s, l) for s in (3, 5, 7, 9, 11) for l in (0, 5, 7, 9)]


# ---------------------------------------------------------------- scores

def psnr_of(a, b):
    mse = float(np.mean((a - b) ** 2))
    return math.inf if mse == 0 else 10.0 * math.log10(PEAK * PEAK / mse)


def score(clean, result):
    field, target, steady = changes(clean.shape[1:])
    dates = clean.shape[0]
    psnr = np.mean([psnr_of(result[d], clean[d]) for d in range(dates)])
    changed = np.mean([psnr_of(np.append(result[d][field].ravel(), result[d][target]),
                               np.append(clean[d][field].ravel(), clean[d][target]))
                       for d in range(dates)])
    field_only = np.mean([psnr_of(result[d][field], clean[d][field]) for d in range(dates)])
    peak = 20.0 * math.log10(max(result[0][target], 1e-9) / clean[0][target])
    leak = (np.mean([20.0 * math.log10(max(result[d][target], 1e-9) / clean[d][target])
                     for d in range(1, dates)]) if dates > 1 else 0.0)
    steady_db = np.mean([20.0 * math.log10(max(result[d][steady], 1e-9) / clean[d][steady])
                         for d in range(dates)])
    return {"psnr": float(psnr), "changed": float(changed), "field": float(field_only),
            "peak": float(peak),
            "leak": float(leak), "steady": float(steady_db)}


# ---------------------------------------------------------------- one scene

def evaluate_scene(job):
    index, name, clean, dates, looks, joint_run, joint_options, which = job
    c = clean_stack(clean, dates)
    y = np.stack([speckle_stack(c[d], looks, 1000 * index + d) for d in range(dates)])
    out = {"scene": name}
    if "channel" in which:
        out["channel"] = score(c, run_joint(joint_run, y, ["--per-channel", "--preset",
                                                           f"{looks:g}"]))
    if "temporal" in which:
        out["temporal"] = {f"{s},{l}": score(c, temporal(y, looks, s, l))
                           for s, l in TEMPORAL_GRID}
    if "joint" in which:
        out["joint"] = score(c, run_joint(joint_run, y, joint_options))
    return out


def evaluate(args, joint_options, which):
    chosen = scenes(args.size, args.make_scene)
    if args.scenes:
        chosen = chosen[:args.scenes]
    jobs = [(k, n, c, args.dates, args.looks, args.joint_run, joint_options, which)
            for k, (n, c) in enumerate(chosen)]
    with futures.ProcessPoolExecutor(max_workers=args.jobs) as pool:
        return list(pool.map(evaluate_scene, jobs))


def mean_scores(rows, key):
    keys = ["psnr", "changed", "field", "peak", "leak", "steady"]
    return {k: float(np.mean([r[key][k] for r in rows])) for k in keys}


def summary(rows):
    out = {}
    if "channel" in rows[0]:
        out["channel"] = mean_scores(rows, "channel")
    if "temporal" in rows[0]:
        grid = list(rows[0]["temporal"].keys())
        best = max(grid, key=lambda g: np.mean([r["temporal"][g]["psnr"] for r in rows]))
        out["temporal"] = {k: float(np.mean([r["temporal"][best][k] for r in rows]))
                           for k in ["psnr", "changed", "field", "peak", "leak", "steady"]}
        out["temporal"]["setting"] = best
    if "joint" in rows[0]:
        out["joint"] = mean_scores(rows, "joint")
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--joint-run", required=True)
    ap.add_argument("--make-scene", default="")
    ap.add_argument("--dates", type=int, default=8)
    ap.add_argument("--looks", type=float, default=1.0)
    ap.add_argument("--size", type=int, default=96)
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--scenes", type=int, default=0)
    ap.add_argument("--joint", default="", help="joint-run options, one string")
    ap.add_argument("--filters", default="channel,temporal,joint")
    ap.add_argument("--json", default="")
    args = ap.parse_args(argv)
    rows = evaluate(args, shlex.split(args.joint), args.filters.split(","))
    result = {"dates": args.dates, "looks": args.looks, "joint": args.joint,
              "summary": summary(rows), "scenes": rows}
    for name, s in result["summary"].items():
        extra = f" ({s['setting']})" if "setting" in s else ""
        print(f"{name:9s} psnr {s['psnr']:7.3f} changed {s['changed']:7.3f} "
              f"field {s['field']:7.3f} "
              f"peak {s['peak']:6.2f} leak {s['leak']:6.2f} steady {s['steady']:6.2f}{extra}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
