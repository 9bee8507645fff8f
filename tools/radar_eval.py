#!/usr/bin/python3
"""Scores despeckle settings and the peers on the synthetic radar scenes.

The set: make-scene --radar KIND scenes (rural, town, sea, mixed; 256 x 256,
--seeds 1), at L = 1, 2, 4, 8, with white speckle and with correlated speckle
(--oversampling 1.25 --weighting 0.54: lag-1 intensity correlation 0.55),
the targets carrying the product's point response. Every result is scored by
despeckle-eval --structures against the clean scene: PSNR (peak 255) and the
structure measures (point-target peak, ring, halo, line contrast and
continuity, edge error, flat ENL; tools/eval/structures.h).

The tool runs in its named form, one process per image:
  DESPECKLE --looks L [options] speckled.tif -o result.tif --threads T
--setting "LABEL=OPTIONS" (repeatable) gives the options of one setting, for
example "fast=--fast" or "mr1=--min-region 1 --window 11"; the default
settings are preset (no options) and fast (--fast). --looks L is added
unless OPTIONS hold --looks (for example --looks auto); on correlated speckle
--speckle-correlation 0.55 (the nominal figure) is added unless OPTIONS hold
--speckle-correlation or --looks auto.

Peers, run as separate programs or library calls (tools/peers.py):
  lee, gammamap, kuan  otbcli_Despeckle on intensity, radius 1 .. 7, nblooks L
  frost                otbcli_Despeckle, radius 1 .. 7 x deramp 0.05 .. 10 (5)
  nlmeans              scikit-image non-local means on the log amplitude,
                       patch 5 .. 11 x distance 6, 10, 20 x h 0.6 .. 1.2 sigma
OTB's peers are left out when otbcli_Despeckle is not installed. Each peer is
reported twice: tuned per image (its best PSNR on each scene) and held to one
setting (the setting with the best mean PSNR over the set, per L and speckle);
"best peer" is the best of all peers per image.

Outputs (in --out, default bench/sweep/radar):
  runs.jsonl  one line per run with its figures (cached: a run already there
              is not repeated; --fresh starts over)
  summary.md  per L and speckle kind, one table: mean PSNR, mean background
              PSNR (away from the targets and the town), median
              point-target peak (all targets, and those of 10 dB and more),
              median and largest ring, halo ratio, median line contrast of
              bright and dark lines, continuity, edge error, median flat ENL

Examples:
  tools/radar_eval.py --jobs 4
  tools/radar_eval.py --quick          # one scene, one L, small grids
  tools/radar_eval.py --looks 1 4 --speckle white \\
      --setting "preset=" --setting "mr1=--min-region 1" --peers frost nlmeans
"""

import argparse
import concurrent.futures
import json
import math
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

TOOLS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TOOLS)
sys.path.insert(0, TOOLS)
import correlated_speckle as cs  # noqa: E402
import natural_scenes as ns  # noqa: E402
import peers  # noqa: E402
from sweep import number  # noqa: E402  (despeckle-eval's JSON numbers)

KINDS = ["rural", "town", "sea", "mixed"]
LOOKS = [1, 2, 4, 8]
SPECKLES = {"white": (1.0, 0.54), "correlated": (1.25, 0.54)}
SIZE = 256
OTB_PEERS = ["lee", "frost", "gammamap", "kuan"]
PEERS = OTB_PEERS + ["nlmeans"]
DEFAULT_SETTINGS = ["preset=", "fast=--fast"]
# Targets this strong or stronger should keep their peak (the mark).
STRONG_DB = 10.0

# The figures a run records; runs.jsonl lines of another version are run again.
FIGURES_VERSION = 2

QUICK_KIND = "mixed"
QUICK_LOOKS = 2


def peer_grid(peer, looks, quick):
    """The parameter strings of a peer's grid, as tools/peers.py reads them."""
    radii = [1, 3, 5] if quick else list(range(1, 8))
    if peer in ("lee", "gammamap", "kuan"):
        return [f"rad={r},nblooks={looks:g}" for r in radii]
    if peer == "frost":
        deramps = [0.2, 1.0, 5.0] if quick else peers.REDUCED_DERAMPS
        return [f"rad={r},deramp={d:g}" for r in radii for d in deramps]
    if peer == "nlmeans":
        if quick:
            return [f"patch={p},distance={d},h={h:g}" for p in (5, 7) for d in (6, 10)
                    for h in (0.8, 1.0)]
        return [f"patch={p},distance={d},h={h:g}" for p in peers.REDUCED_NLM_PATCHES
                for d in peers.REDUCED_NLM_DISTANCES for h in peers.REDUCED_NLM_H]
    raise ValueError(peer)


def parse_setting(text):
    """"LABEL=OPTIONS" -> (label, [options])."""
    label, sep, options = text.partition("=")
    if not sep or not label.strip():
        raise ValueError(f"--setting {text!r}: needs LABEL=OPTIONS (OPTIONS may be empty)")
    return label.strip(), shlex.split(options)


def tool_command(binary, options, looks, rho, threads, src, dst):
    args = list(options)
    if "--looks" not in args:
        args = ["--looks", f"{looks:g}"] + args
    auto = "--looks" in args and args[args.index("--looks") + 1:][:1] == ["auto"]
    if rho > 0 and "--speckle-correlation" not in args and not auto:
        args += ["--speckle-correlation", f"{rho:.2f}"]
    if "--threads" not in args:
        args += ["--threads", str(threads)]
    return [binary] + args + [src, "-o", dst]


def binary_identity(path):
    """A digest of the binary's bytes: a rebuilt tool's runs are not taken
    from the cache."""
    import hashlib

    with open(path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()[:12]


def tool_params(options, binary_id):
    return json.dumps({"options": options, "binary": binary_id})


def run_checked(cmd, **kwargs):
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(shlex.quote(c) for c in cmd)} failed "
                           f"({done.returncode}): {done.stderr.strip()[-2000:]}")
    return done.stdout


# ---------------------------------------------------------------- the set


def image_key(kind, seed, looks, speckle, size):
    return f"{kind}_{size}_s{seed}_L{looks:g}_{speckle}"


def make_image(build, work, kind, seed, looks, speckle, size):
    """Writes one scene of the set; returns its files."""
    oversampling, weighting = SPECKLES[speckle]
    base = os.path.join(work, image_key(kind, seed, looks, speckle, size))
    files = {"speckled": base + "_speckled.tif", "clean": base + "_clean.tif",
             "structures": base + "_structures.txt", "intensity": base + "_intensity.tif"}
    run_checked([os.path.join(build, "tools", "make-scene"), "--rows", str(size), "--cols",
                 str(size), "--looks", f"{looks:g}", "--seed", str(seed), "--radar", kind,
                 "--oversampling", f"{oversampling:g}", "--weighting", f"{weighting:g}",
                 "--threads", "1", "--tif", files["speckled"], "--clean-tif", files["clean"],
                 "--structures", files["structures"]])
    speckled = ns.read_tif(files["speckled"])
    ns.write_tif(files["intensity"], speckled * speckled)
    return files


# ---------------------------------------------------------------- one run


def evaluate(build, files, result_path):
    """despeckle-eval's figures of one result, reduced to what the tables pool."""
    out = run_checked([os.path.join(build, "tools", "despeckle-eval"), "--input",
                       files["speckled"], "--filtered", result_path, "--reference",
                       files["clean"], "--structures", files["structures"], "--json"])
    report = json.loads(out)
    s = report["structures"]["filtered"]
    return {
        "psnr": number(report["filtered"]["psnr_db"]),
        "psnr_background": number(s["psnr_background_db"]),
        "targets": [[number(t["strength_db"]), number(t["peak_db"]), number(t["ring_db"]),
                     t["sea"]] for t in s["targets"]],
        "halo": [number(s["halo"]["near"]), s["halo"]["near_pixels"],
                 number(s["halo"]["away"]), s["halo"]["away_pixels"]],
        "lines": [[l["bright"], number(l["contrast_db"]), number(l["continuity"]),
                   l["counted"]] for l in s["lines"]],
        "edge_px": number(s["edge_error_px"]),
        "flat_enl": [number(v) for v in s["flat_enl"]],
    }


def _job(job):
    """Runs one method on one image and scores it."""
    build, binary, files, method, params, looks, rho, threads = job
    with tempfile.TemporaryDirectory(prefix="radar-eval-") as work:
        result = os.path.join(work, "result.tif")
        start = time.perf_counter()
        if method == "noisy":
            shutil.copyfile(files["speckled"], result)
        elif method.startswith("tool:"):
            run_checked(tool_command(binary, json.loads(params)["options"], looks, rho, threads,
                                     files["speckled"], result))
        elif method == "nlmeans":
            ns.write_tif(result, peers.run_nlmeans(params, ns.read_tif(files["speckled"]), looks))
        else:
            ns.write_tif(result, peers.run_otb(method, params, files["intensity"], work))
        seconds = time.perf_counter() - start
        figures = evaluate(build, files, result)
    figures["seconds"] = seconds
    return figures


# ---------------------------------------------------------------- tables


def _median(values):
    values = [v for v in values if not math.isnan(v)]
    return statistics.median(values) if values else math.nan


def pool(runs):
    """The set's figures of one method: a list of runs, one per scene."""
    targets = [t for r in runs for t in r["targets"]]
    lines = [l for r in runs for l in r["lines"]]
    near = sum(r["halo"][0] * r["halo"][1] for r in runs if r["halo"][1])
    near_px = sum(r["halo"][1] for r in runs)
    away = sum(r["halo"][2] * r["halo"][3] for r in runs if r["halo"][3])
    away_px = sum(r["halo"][3] for r in runs)
    near_share = near / near_px if near_px else math.nan
    away_share = away / away_px if away_px else math.nan
    if math.isnan(near_share) or math.isnan(away_share):
        halo = math.nan
    elif away_share > 0:
        halo = near_share / away_share
    else:
        halo = math.inf if near_share > 0 else 1.0
    counted = sum(l[3] for l in lines if not math.isnan(l[2]))
    kept = sum(l[2] * l[3] for l in lines if not math.isnan(l[2]))
    rings = [t[2] for t in targets if not math.isnan(t[2])]
    return {
        "psnr": statistics.fmean(r["psnr"] for r in runs),
        "psnr_background": statistics.fmean(r["psnr_background"] for r in runs),
        "peak": _median([t[1] for t in targets]),
        "peak_strong": _median([t[1] for t in targets if t[0] >= STRONG_DB]),
        "ring": _median(rings),
        "ring_max": max(rings) if rings else math.nan,
        "halo": halo,
        "bright": _median([l[1] for l in lines if l[0]]),
        "dark": _median([l[1] for l in lines if not l[0]]),
        "continuity": kept / counted if counted else math.nan,
        "edge": statistics.fmean(r["edge_px"] for r in runs),
        "enl": _median([v for r in runs for v in r["flat_enl"]]),
        "seconds": statistics.fmean(r["seconds"] for r in runs),
    }


HEADER = ("| method | setting | PSNR | background PSNR | peak dB | peak dB ≥ 10 dB | ring dB (median) | "
          "ring dB (max) | halo ratio | bright line dB | dark line dB | continuity | "
          "edge px | flat ENL | s/image |")
RULE = "|" + "---|" * 15


def _cell(v, digits=2):
    if isinstance(v, str):
        return v
    if math.isnan(v):
        return "-"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    return f"{v:.{digits}f}"


def table_row(method, setting, p):
    return (f"| {method} | {setting} | {_cell(p['psnr'])} | {_cell(p['psnr_background'])} | "
            f"{_cell(p['peak'])} | "
            f"{_cell(p['peak_strong'])} | {_cell(p['ring'])} | {_cell(p['ring_max'])} | "
            f"{_cell(p['halo'])} | {_cell(p['bright'])} | {_cell(p['dark'])} | "
            f"{_cell(p['continuity'])} | {_cell(p['edge'])} | {_cell(p['enl'], 1)} | "
            f"{_cell(p['seconds'])} |")


def peer_choices(results, images, peer_list):
    """Per peer: the run of its best setting on each image, and the setting
    with the best mean PSNR over the images with its runs there."""
    tuned, held = {}, {}
    for peer in peer_list:
        by_params = {}
        for (image, method, params), fig in results.items():
            if method == peer and image in images:
                by_params.setdefault(params, {})[image] = fig
        complete = {p: f for p, f in by_params.items() if set(f) == set(images)}
        if not complete:
            continue
        tuned[peer] = [max(((p, f[i]) for p, f in complete.items()),
                           key=lambda pf: pf[1]["psnr"]) for i in images]
        best = max(complete, key=lambda p: statistics.fmean(complete[p][i]["psnr"]
                                                             for i in images))
        held[peer] = (best, [complete[best][i] for i in images])
    return tuned, held


def summary_text(results, settings, binary_id, peer_list, looks_list, speckles, kinds, seeds,
                 size):
    lines = ["# Radar scenes: the tool's settings and the peers", "",
             f"make-scene --radar scenes {', '.join(kinds)} (seeds {', '.join(map(str, seeds))}, "
             f"{size} x {size}); white speckle, and correlated speckle at --oversampling 1.25 "
             "--weighting 0.54 (lag-1 correlation 0.55) with the same point response for the "
             "targets. PSNR: mean over the scenes (peak 255, amplitude); background PSNR: the same "
             "over the pixels more than 3 px from every target and from the town (the town's "
             "and the targets' errors dominate the PSNR). Peak: median over all "
             "targets of 20 log10(max over the 3 x 3 / clean peak); ring: per target the "
             "largest annulus excess (radius 3-15) of the result's intensity over the clean; "
             "halo ratio: share of results within 1 % of their input near targets over that "
             "share away from them; line contrast: result's line / surroundings ratio minus "
             "the clean one (median over lines); continuity: share of line pixels keeping at "
             "least half of their clean contrast; edge: mean position error of field borders "
             "(px); flat ENL: median over the flat squares. s/image: wall time of one run "
             "(the tool with its --threads; OTB including its start).", ""]
    for speckle in speckles:
        for L in looks_list:
            images = [image_key(k, s, L, speckle, size) for k in kinds for s in seeds]
            rows = []
            noisy = [results.get((i, "noisy", "")) for i in images]
            if all(noisy):
                rows.append(table_row("noisy input", "", pool(noisy)))
            for label, options in settings:
                runs = [results.get((i, "tool:" + label, tool_params(options, binary_id)))
                        for i in images]
                if all(runs):
                    rows.append(table_row(f"despeckle {label}",
                                          "`" + " ".join(options) + "`" if options else "",
                                          pool(runs)))
            tuned, held = peer_choices(results, images, peer_list)
            if tuned:
                best = [max((tuned[p][k] for p in tuned), key=lambda pf: pf[1]["psnr"])
                        for k in range(len(images))]
                rows.append(table_row("**best peer per image**", "",
                                      pool([f for _, f in best])))
            for peer in peer_list:
                if peer in tuned:
                    rows.append(table_row(f"{peer} per image", "",
                                          pool([f for _, f in tuned[peer]])))
                if peer in held:
                    rows.append(table_row(f"{peer} one setting", f"`{held[peer][0]}`",
                                          pool(held[peer][1])))
            if len(rows) <= 1 and not tuned:
                continue
            lines += [f"## L = {L:g}, {speckle} speckle", "", HEADER, RULE] + rows + [""]
            lines += per_image_lines(results, settings, binary_id, images, tuned)
    return "\n".join(lines)


def per_image_lines(results, settings, binary_id, images, tuned):
    """Per image: the PSNR of each setting and of the best peer there."""
    labels = [label for label, options in settings
              if all((i, "tool:" + label, tool_params(options, binary_id)) in results
                     for i in images)]
    if not labels or not tuned:
        return []
    out = ["| image | " + " | ".join(labels) + " | best peer | which |",
           "|---|" + "---|" * (len(labels) + 2)]
    for k, image in enumerate(images):
        peer, (params, fig) = max(((p, tuned[p][k]) for p in tuned),
                                  key=lambda x: x[1][1]["psnr"])
        cells = [_cell(results[(image, "tool:" + label,
                                tool_params(dict(settings)[label], binary_id))]["psnr"])
                 for label in labels]
        out.append(f"| {image} | " + " | ".join(cells) +
                   f" | {_cell(fig['psnr'])} | {peer} `{params}` |")
    return out + [""]


# ---------------------------------------------------------------- main


def load_results(path):
    results = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line:
                    r = json.loads(line)
                    if r.get("version") != FIGURES_VERSION:
                        continue
                    results[(r["image"], r["method"], r["params"])] = r["figures"]
    return results


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="\n".join(__doc__.split("\n")[1:]))
    ap.add_argument("--build", default=os.path.join(ROOT, "build"),
                    help="build tree with tools/make-scene and tools/despeckle-eval")
    ap.add_argument("--despeckle", help="the despeckle binary (default BUILD/despeckle)")
    ap.add_argument("--setting", action="append", default=[],
                    help='"LABEL=OPTIONS" of the named form (default: preset, fast)')
    ap.add_argument("--looks", type=float, nargs="+")
    ap.add_argument("--speckle", nargs="+", choices=list(SPECKLES))
    ap.add_argument("--kinds", nargs="+", choices=KINDS)
    ap.add_argument("--seeds", type=int, nargs="+", default=[1])
    ap.add_argument("--size", type=int, default=SIZE)
    ap.add_argument("--peers", nargs="+", choices=PEERS, default=PEERS)
    ap.add_argument("--jobs", type=int, default=4, help="runs in parallel (default 4)")
    ap.add_argument("--tool-threads", type=int, default=1,
                    help="--threads of each despeckle run (default 1)")
    ap.add_argument("--quick", action="store_true",
                    help=f"one scene ({QUICK_KIND}), one L ({QUICK_LOOKS}), white speckle, "
                         "small peer grids")
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "sweep", "radar"))
    ap.add_argument("--fresh", action="store_true", help="ignore the cached runs")
    args = ap.parse_args(argv)

    kinds = args.kinds or ([QUICK_KIND] if args.quick else KINDS)
    looks_list = args.looks or ([QUICK_LOOKS] if args.quick else LOOKS)
    speckles = args.speckle or (["white"] if args.quick else list(SPECKLES))
    if any(not (L > 0 and math.isfinite(L)) for L in looks_list):
        ap.error("--looks: every value must be a positive number")
    if "correlated" in speckles and any(L < 1 for L in looks_list):
        ap.error("--looks: correlated speckle needs L of at least 1")
    if args.jobs < 1 or args.tool_threads < 1 or args.size < 32:
        ap.error("--jobs and --tool-threads must be at least 1, --size at least 32")
    binary = args.despeckle or os.path.join(args.build, "despeckle")
    for path in (binary, os.path.join(args.build, "tools", "make-scene"),
                 os.path.join(args.build, "tools", "despeckle-eval")):
        if not os.access(path, os.X_OK):
            ap.error(f"{path} is not an executable (build first, or give --build/--despeckle)")
    try:
        settings = [parse_setting(t) for t in (args.setting or DEFAULT_SETTINGS)]
    except ValueError as error:
        ap.error(str(error))
    if len({label for label, _ in settings}) != len(settings):
        ap.error("--setting: two settings have the same label")
    binary_id = binary_identity(binary)
    peer_list = list(args.peers)
    if shutil.which("otbcli_Despeckle") is None:
        dropped = [p for p in peer_list if p in OTB_PEERS]
        peer_list = [p for p in peer_list if p not in OTB_PEERS]
        if dropped:
            print(f"otbcli_Despeckle is not installed: {', '.join(dropped)} left out",
                  file=sys.stderr)

    os.makedirs(args.out, exist_ok=True)
    runs_path = os.path.join(args.out, "runs.jsonl")
    results = {} if args.fresh else load_results(runs_path)
    # Only the runs of this version stay in the file.
    with open(runs_path + ".part", "w") as f:
        for (image, method, params), figures in results.items():
            f.write(json.dumps({"version": FIGURES_VERSION, "image": image, "method": method,
                                "params": params, "figures": figures}) + "\n")
    os.replace(runs_path + ".part", runs_path)
    start = time.time()
    with tempfile.TemporaryDirectory(prefix="radar-set-") as work:
        jobs, keys = [], []
        for speckle in speckles:
            rho = cs.expected_correlation(*SPECKLES[speckle]) if speckle != "white" else 0.0
            for L in looks_list:
                for kind in kinds:
                    for seed in args.seeds:
                        image = image_key(kind, seed, L, speckle, args.size)
                        wanted = [("noisy", "")]
                        wanted += [("tool:" + label, tool_params(options, binary_id))
                                   for label, options in settings]
                        wanted += [(peer, params) for peer in peer_list
                                   for params in peer_grid(peer, L, args.quick)]
                        todo = [w for w in wanted if (image, *w) not in results]
                        if not todo:
                            continue
                        files = make_image(args.build, work, kind, seed, L, speckle, args.size)
                        for method, params in todo:
                            jobs.append((args.build, binary, files, method, params, L, rho,
                                         args.tool_threads))
                            keys.append((image, method, params))
        # The slow non-local means first, so that the pool ends evenly.
        order = sorted(range(len(jobs)), key=lambda k: jobs[k][3] != "nlmeans")
        print(f"{len(jobs)} runs to do ({len(results)} cached in {runs_path})", flush=True)
        with open(runs_path, "a") as f, \
                concurrent.futures.ProcessPoolExecutor(args.jobs) as pool_:
            futures = {pool_.submit(_job, jobs[k]): keys[k] for k in order}
            for n, done in enumerate(concurrent.futures.as_completed(futures), 1):
                image, method, params = futures[done]
                try:
                    figures = done.result()
                except (RuntimeError, OSError, ValueError) as error:
                    # The runs finished so far stay in runs.jsonl for the next try.
                    for other in futures:
                        other.cancel()
                    print(f"Error: {method} {params} on {image}: {error}", file=sys.stderr)
                    return 1
                results[(image, method, params)] = figures
                f.write(json.dumps({"version": FIGURES_VERSION, "image": image,
                                    "method": method, "params": params,
                                    "figures": figures}) + "\n")
                f.flush()
                if n % 100 == 0 or n == len(jobs):
                    print(f"{n}/{len(jobs)} runs, {time.time() - start:.0f} s", flush=True)
    text = summary_text(results, settings, binary_id, peer_list, looks_list, speckles, kinds,
                        args.seeds, args.size)
    summary = os.path.join(args.out, "summary.md")
    with open(summary + ".part", "w") as f:
        f.write(text + "\n")
    os.replace(summary + ".part", summary)
    print(text)
    print(f"({time.time() - start:.0f} s; {summary})", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
