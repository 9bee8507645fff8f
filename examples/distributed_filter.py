#!/usr/bin/python3
"""Filter a GeoTIFF on a dask.distributed cluster and write a tiled GeoTIFF.

    PYTHONPATH=build/python /usr/bin/python3 examples/distributed_filter.py \\
        data/sample_geo.tif filtered.tif --looks 2 --workers 4

Without --scheduler a LocalCluster of --workers single-threaded worker
processes is started on 127.0.0.1 (and closed at the end); with
--scheduler tcp://127.0.0.1:8786 the run uses that cluster instead. The
raster is opened with rioxarray in --chunk x --chunk blocks; every block is
filtered with its halo on some worker (despeckle.dask), and the result,
equal to the whole image's to the bit, is written block by block as a
tiled float32 or float64 GeoTIFF with the input's CRS, transform, nodata and
band description, and the command line's processing record in its metadata.
"""

import argparse
import sys
import time

import dask
import rioxarray
from distributed import Client, LocalCluster, Lock

import despeckle
import despeckle.xarray


def looks_value(text):
    """A positive number of looks, or "auto"."""
    if text == "auto":
        return text
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number or auto: {text!r}") from None
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be positive: {text!r}")
    return value


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("input", help="a single-band raster (GeoTIFF)")
    parser.add_argument("output", help="the tiled GeoTIFF to write")
    parser.add_argument("--looks", type=looks_value, default=1.0,
                        help="number of looks, or auto to estimate them from the image, which "
                             "reads it once more before filtering (default 1)")
    parser.add_argument("--fast", action="store_true", help="the faster recommended setting")
    parser.add_argument("--intensity", action="store_true", help="the values are intensities")
    parser.add_argument("--chunk", type=int, default=512, help="block side (default 512)")
    parser.add_argument("--workers", type=int, default=2,
                        help="worker processes of the local cluster (default 2)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="connect to this scheduler instead of starting a local cluster")
    parser.add_argument("--float32", action="store_true",
                        help="write float32 (the command line's type) instead of float64")
    args = parser.parse_args(argv)

    if args.scheduler:
        cluster = None
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None)
        client = Client(cluster)
    try:
        start = time.monotonic()
        source = rioxarray.open_rasterio(args.input, chunks={"y": args.chunk, "x": args.chunk},
                                         lock=False)
        if source.sizes.get("band", 1) != 1:
            print(f"{args.input} has {source.sizes['band']} bands; the first is filtered",
                  file=sys.stderr)
        image = source.isel(band=0) if "band" in source.dims else source
        result = despeckle.xarray.filter(image, looks=args.looks, fast=args.fast,
                                         input="intensity" if args.intensity else "amplitude")
        if args.float32:
            result = result.astype("float32")
        # The blocks are computed on the workers and written as they come, a
        # window at a time, under a lock shared by the cluster.
        result.rio.to_raster(args.output, tiled=True, blockxsize=256, blockysize=256,
                             compress="DEFLATE", lock=Lock("despeckle-output", client=client),
                             compute=True)
        print(f"{args.input} -> {args.output}: {image.shape[0]} x {image.shape[1]} pixels in "
              f"{time.monotonic() - start:.2f} s on {len(client.scheduler_info()['workers'])} "
              f"workers (despeckle {despeckle.__version__}, parameters "
              f"{result.attrs['DESPECKLE_PARAMETERS']})")
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    return 0


if __name__ == "__main__":
    with dask.config.set({"distributed.worker.daemon": False}):
        sys.exit(main())
