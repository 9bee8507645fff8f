"""despeckle: remove speckle from radar (SAR) images.

    import despeckle
    result = despeckle.filter(image, looks=2)      # NumPy, float64 result
    small = despeckle.filter(image, looks=2, dtype=np.float32)  # float32, half the memory
    despeckle.recommended(2)                       # the parameters looks=2 uses
    despeckle.filter(image, looks="auto")          # the looks estimated from the image
    despeckle.estimate_speckle(image)              # looks and correlation, a dict

    import despeckle.dask                          # lazy, in blocks (Dask)
    lazy = despeckle.dask.filter(dask_array, looks=2)
    lazy = despeckle.dask.filter(dask_array, looks="auto")  # reads the array once to estimate

    import despeckle.xarray                        # DataArrays (rioxarray's CRS
    out = despeckle.xarray.filter(da, looks=2)     # and nodata kept)

    despeckle.filter(stack, looks=1, joint=True)   # (C, rows, cols) channels jointly
    despeckle.dask.filter(lazy_stack, looks=1, joint=True)
    despeckle.xarray.filter(da, looks=1, joint_dim="time")

Every path gives the same bits as the command line's float result (before
its float32 narrowing) for the same values, and with dtype=np.float32 the
command line's float32 output itself. threads=None (the default on every
path) is one thread per hardware thread for an image in memory and 1 per
block under Dask, which runs the blocks in parallel. A wrong type is a
TypeError, a wrong value a ValueError.
"""

import importlib
from types import ModuleType

from . import _despeckle
from ._api import estimate_speckle, filter, recommended, tile_halo

__version__ = _despeckle.__version__
__all__ = ["estimate_speckle", "filter", "recommended", "tile_halo", "__version__"]


def __getattr__(name: str) -> ModuleType:
    # The Dask and xarray paths import those packages, which takes a while:
    # only when asked for.
    if name in ("dask", "xarray"):
        return importlib.import_module(f".{name}", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
