#!/usr/bin/python3
"""The Python paths' speed against the command line's.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py \\
        --tool build/despeckle --size 4096 --threads 4 --workers 4

1. despeckle.filter on a size x size float64 array against the command
   line's own filtering time (--stats "seconds=", the library call alone)
   on a float32 GeoTIFF of the same values, with the same --threads; the
   best of --repeat runs each.
2. despeckle.dask.filter on a LocalCluster of --workers single-threaded
   worker processes (127.0.0.1), the input already on the workers, against
   the command line on --workers threads; and the share of the work
   recomputed for the halos (overlapped pixels / image pixels - 1).
"""

import argparse
import re
import subprocess
import tempfile
import time
from pathlib import Path

import warnings

import numpy as np

warnings.filterwarnings("ignore", message="Dataset has no geotransform")


def scene(size, seed=1):
    rng = np.random.default_rng(seed)
    level = np.where(np.arange(size) < size // 2, 40.0, 120.0)
    return np.floor(level * np.sqrt(rng.exponential(size=(size, size))))


def tool_seconds(tool, path, threads, looks, repeat):
    best = None
    for _ in range(repeat):
        with tempfile.TemporaryDirectory() as out:
            run = subprocess.run([tool, "--looks", str(looks), str(path), "-o",
                                  str(Path(out) / "out.tif"), "--threads", str(threads),
                                  "--stats"], check=True, capture_output=True, text=True)
        seconds = float(re.search(r"seconds=([0-9.]+)", run.stderr).group(1))
        best = seconds if best is None else min(best, seconds)
    return best


def best_of(repeat, run):
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        seconds = time.perf_counter() - start
        best = seconds if best is None else min(best, seconds)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", default="build/despeckle")
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--chunk", type=int, default=512)
    parser.add_argument("--looks", type=float, default=2)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    import rasterio

    import despeckle

    image = scene(args.size)
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "scene.tif"
        with rasterio.open(path, "w", driver="GTiff", width=args.size, height=args.size,
                           count=1, dtype="float32") as f:
            f.write(image.astype(np.float32), 1)
        # Alternated, so that a busy moment of the machine hits both.
        cli = py = None
        for _ in range(args.repeat):
            seconds = tool_seconds(args.tool, path, args.threads, args.looks, 1)
            cli = seconds if cli is None else min(cli, seconds)
            seconds = best_of(1, lambda: despeckle.filter(image, looks=args.looks,
                                                          threads=args.threads))
            py = seconds if py is None else min(py, seconds)
        cli_workers = (cli if args.workers == args.threads
                       else tool_seconds(args.tool, path, args.workers, args.looks, args.repeat))
    print(f"{args.size} x {args.size}, looks {args.looks}, {args.threads} threads")
    print(f"  command line (--stats seconds=)  {cli:8.3f} s")
    print(f"  despeckle.filter                 {py:8.3f} s   ratio {py / cli:.3f}")

    import dask.array as da
    from distributed import Client, LocalCluster, wait

    import despeckle.dask

    halo = despeckle.tile_halo(args.looks)
    blocks = da.from_array(image, chunks=args.chunk).chunks
    covered = sum((min(args.size, r0 + r + halo) - max(0, r0 - halo)) *
                  (min(args.size, c0 + c + halo) - max(0, c0 - halo))
                  for r0, r in zip(np.cumsum((0,) + blocks[0][:-1]), blocks[0])
                  for c0, c in zip(np.cumsum((0,) + blocks[1][:-1]), blocks[1]))
    share = covered / image.size - 1
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                      host="127.0.0.1", dashboard_address=None) as cluster, \
            Client(cluster) as client:
        source = client.persist(da.from_array(image, chunks=args.chunk))
        wait(source)
        # A small run first, so that the workers have imported the package.
        client.compute(despeckle.dask.filter(source[:64, :64], looks=args.looks)).result()
        # One timed run: the scheduler would serve a repeat of the same
        # graph from results not yet released.
        lazy = despeckle.dask.filter(source, looks=args.looks)
        dask_seconds = best_of(1, lambda: client.compute(lazy).result())
    print(f"Dask, {args.workers} single-threaded worker processes, blocks of {args.chunk}, "
          f"halo {halo} ({100 * share:.1f} % of the pixels recomputed)")
    print(f"  command line on {args.workers} threads      {cli_workers:8.3f} s")
    print(f"  despeckle.dask.filter (compute)  {dask_seconds:8.3f} s   ratio "
          f"{dask_seconds / cli_workers:.3f}")


if __name__ == "__main__":
    main()
