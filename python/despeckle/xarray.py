"""despeckle on xarray DataArrays (as rioxarray opens rasters).

The result keeps the input's dims, coords (rioxarray's spatial_ref with the
CRS among them), attrs and its nodata convention, and records how it was
made in attrs. A Dask-backed DataArray stays lazy (despeckle.dask).
"""

import json

import numpy as np
import xarray as xr

from . import _api, _despeckle

_FROM_INPUT = object()


def _nodata_of(da):
    """The input's nodata value as rioxarray reads it (NaN for data masked
    on reading), else its _FillValue or nodata attribute; None when none."""
    try:
        import rioxarray  # noqa: F401  (registers the .rio accessor)

        value = da.rio.nodata
    except (ImportError, AttributeError):
        value = None
    if value is None:
        value = da.encoding.get("_FillValue", da.attrs.get("_FillValue", da.attrs.get("nodata")))
    if value is None:
        return None
    value = value.item() if hasattr(value, "item") else value
    return value


def filter(da, looks=None, *, enl=None, threshold=None, bandwidth=None, kernel_radius=None,
           window=None, patch=None, min_region=None, passes=None, second_threshold=None,
           second_enl=None, fast=False, input="amplitude", nodata=_FROM_INPUT,
           threads=None, progress=None):
    """Filter a DataArray; returns a float64 DataArray like it.

    The keywords are those of despeckle.filter. The last two dims are the
    image; any dims before them (a band dim, say) are filtered one image at
    a time. `nodata` defaults to the input's (da.rio.nodata, else the
    _FillValue or nodata attribute); pass None to treat every pixel as
    data, or a value or a boolean mask (a DataArray or array of the image's
    shape). A NumPy-backed input is filtered at once (threads default 0:
    all hardware threads); a Dask-backed one gives a lazy Dask-backed
    result through despeckle.dask.filter (threads default 1 per block;
    `progress` is not used there).

    The result's attrs hold the input's and despeckle_parameters (JSON of
    the parameters, the passes included), despeckle_version, despeckle_domain ("amplitude"
    or "intensity") and, when given, despeckle_looks. The nodata value
    stays the input's (_FillValue in attrs or encoding as it was), so that
    rioxarray writes it back out.
    """
    if not isinstance(da, xr.DataArray):
        raise ValueError(f"despeckle.xarray.filter takes a DataArray (it is {type(da).__name__})")
    if da.ndim < 2:
        raise ValueError(f"the DataArray must have at least 2 dims (it has {da.dims})")
    given = dict(enl=enl, threshold=threshold, bandwidth=bandwidth, kernel_radius=kernel_radius,
                 window=window, patch=patch, min_region=min_region, passes=passes,
                 second_threshold=second_threshold, second_enl=second_enl)
    parameters = _api.resolve_parameters(looks, fast, given)
    _api.check_input(input)
    explicit = nodata is not _FROM_INPUT
    if not explicit:
        nodata = _nodata_of(da)
    elif isinstance(nodata, xr.DataArray):
        nodata = nodata.data
    lazy = da.chunks is not None
    keywords = dict(parameters, input=input, nodata=nodata)
    if lazy:
        from . import dask as despeckle_dask

        keywords["threads"] = 1 if threads is None else threads
        run = despeckle_dask.filter
    else:
        keywords["threads"] = 0 if threads is None else threads
        keywords["progress"] = progress
        run = _api.filter

    data = da.data
    leading = data.shape[:-2]
    if not leading:
        out = run(data, **keywords)
    else:
        images = [run(data[index], **keywords) for index in np.ndindex(*leading)]
        if lazy:
            import dask.array

            out = dask.array.stack(images).reshape(data.shape)
        else:
            out = np.stack(images).reshape(data.shape)

    result = xr.DataArray(out, dims=da.dims, coords=da.coords, attrs=dict(da.attrs), name=da.name)
    # Only what says where nodata is and which grid mapping (CRS) applies
    # is carried over: the input's dtype, scale and offset would turn the
    # float result back into the input's encoding.
    for key in ("_FillValue", "grid_mapping", "missing_value"):
        if key in da.encoding:
            result.encoding[key] = da.encoding[key]
    recorded = {name: parameters[name] for name in _api.PARAMETERS}
    result.attrs["despeckle_parameters"] = json.dumps(recorded)
    result.attrs["despeckle_version"] = _despeckle.__version__
    result.attrs["despeckle_domain"] = input
    if looks is not None:
        result.attrs["despeckle_looks"] = float(looks)
    if explicit and isinstance(nodata, (int, float)) and not isinstance(nodata, bool):
        # A nodata value given as an argument is recorded where rioxarray
        # looks for it.
        result.encoding.pop("_FillValue", None)
        result.attrs["_FillValue"] = float(nodata)
    return result
