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
    on reading), else its _FillValue or nodata attribute; None when none.
    An integer array holds no NaN, so an encoded _FillValue of one was never
    masked: its pixels equal to the _FillValue are the nodata (rioxarray
    would take NaN for it and fail to cast it to the integer type)."""
    fill = da.encoding.get("_FillValue")
    if fill is not None and da.dtype.kind in "iu":
        return fill.item() if hasattr(fill, "item") else fill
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


# What a run records of the speckle; a run that does not take one over
# leaves it out rather than keep the input's (a filtered product filtered
# again would otherwise carry the first run's estimate).
_SPECKLE_ATTRS = ("despeckle_looks", "despeckle_looks_estimated", "despeckle_speckle_correlation",
                  "despeckle_speckle_estimate")


def _per_image(values):
    """A value per image as attrs hold it: the float itself for one image,
    else a JSON list in the images' order."""
    return values[0] if len(values) == 1 else json.dumps(values)


def filter(da, looks=None, *, enl=None, threshold=None, bandwidth=None, kernel_radius=None,
           window=None, patch=None, min_region=None, passes=None, second_threshold=None,
           second_enl=None, false_alarm=None, scatterer_looks=None, aggregate=None,
           fast=False,
           speckle_correlation=None, input="amplitude",
           nodata=_FROM_INPUT, threads=None, progress=None):
    """Filter a DataArray; returns a float64 DataArray like it.

    The keywords are those of despeckle.filter. The last two dims are the
    image; any dims before them (a band dim, say) are filtered one image at
    a time, in C order of those dims. `nodata` defaults to the input's
    (da.rio.nodata, else the _FillValue or nodata attribute); pass None to
    treat every finite pixel as data, or a value or a boolean mask (a
    DataArray or array of the image's shape). A NumPy-backed input is filtered at once
    (threads default 0: all hardware threads); a Dask-backed one gives a
    lazy Dask-backed result through despeckle.dask.filter (threads default
    1 per block; `progress` is not used there).

    looks="auto" estimates every image's looks and speckle correlation on
    its own, as despeckle.filter does, and filters it with its own preset
    row: each image's result is despeckle.filter(image, looks="auto")'s.
    A Dask-backed image is read once for that when filter() is called,
    band after band of chunk rows, one band held at a time
    (despeckle.dask.estimate_speckle); the result stays lazy.

    The result's attrs hold the input's and
      * despeckle_parameters: JSON of the parameters used (the passes
        included); a JSON list of them in the images' order when they
        differ between the images (looks="auto");
      * despeckle_version; despeckle_domain ("amplitude" or "intensity");
      * despeckle_looks: a given L, or with looks="auto" the estimate (in
        single precision, as the command line's DESPECKLE_LOOKS) of each
        image: a float for one image, else a JSON list;
      * despeckle_looks_estimated: "YES" with looks="auto";
      * despeckle_speckle_correlation: the lag-1 correlation handed to the
        preset rule (single precision; below 0.1 the rule keeps the white
        row): a given one (with a number L too) as a float, or the
        estimated one of each image (a float for one image, else a JSON
        list);
      * despeckle_speckle_estimate: with looks="auto", JSON of the
        despeckle.estimate_speckle dict (a list of them for several images).
    Every value is a string or a number, so that netCDF and GeoTIFF
    writers take them. The nodata value stays the input's (_FillValue in
    attrs or encoding as it was), so that rioxarray writes it back out; an
    integer input's encoded _FillValue, which its pixels hold themselves,
    goes to attrs as the float result holds it there too, as does a nodata
    number given (a NumPy scalar included). NaN and infinite pixels are
    nodata whatever nodata says, as in despeckle.filter.
    """
    if not isinstance(da, xr.DataArray):
        raise _api.ArgumentTypeError(
            f"despeckle.xarray.filter takes a DataArray (it is {type(da).__name__})")
    if da.ndim < 2:
        raise ValueError(f"the DataArray must have at least 2 dims (it has {da.dims})")
    given = dict(enl=enl, threshold=threshold, bandwidth=bandwidth, kernel_radius=kernel_radius,
                 window=window, patch=patch, min_region=min_region, passes=passes,
                 second_threshold=second_threshold, second_enl=second_enl,
                 false_alarm=false_alarm, scatterer_looks=scatterer_looks,
                 aggregate=aggregate)
    auto = _api.is_auto(looks)
    # A number L (or none) chooses once for every image, and its mistakes show
    # before anything is read.
    shared = None if auto else _api.choose_parameters(looks, fast, given, speckle_correlation,
                                                      None)
    intensity = _api.check_input(input)
    explicit = nodata is not _FROM_INPUT
    if not explicit:
        nodata = _nodata_of(da)
    elif isinstance(nodata, xr.DataArray):
        nodata = nodata.data
    lazy = da.chunks is not None
    keywords = dict(input=input, nodata=nodata)
    if lazy:
        from . import dask as despeckle_dask

        keywords["threads"] = 1 if threads is None else threads
        run = despeckle_dask.filter
        estimate = despeckle_dask.estimate_speckle
    else:
        keywords["threads"] = 0 if threads is None else threads
        keywords["progress"] = progress
        run = _api.filter
        estimate = _api.estimate_speckle
    if auto:
        # The run's own checks, before the first image is read for its
        # estimate.
        _api.check_threads(keywords["threads"])

    data = da.data
    leading = data.shape[:-2]
    images = []
    choices = []
    for index in np.ndindex(*leading):
        image = data[index]
        choice = shared
        if auto:
            choice = _api.choose_parameters(
                looks, fast, given, speckle_correlation,
                lambda: estimate(image, intensity, nodata=nodata))
        images.append(run(image, **choice.parameters, **keywords))
        choices.append(choice)
    if not leading:
        out = images[0]
    elif lazy:
        import dask.array

        out = dask.array.stack(images).reshape(data.shape)
    else:
        out = np.stack(images).reshape(data.shape)

    attrs = {key: value for key, value in da.attrs.items() if key not in _SPECKLE_ATTRS}
    result = xr.DataArray(out, dims=da.dims, coords=da.coords, attrs=attrs, name=da.name)
    # Only what says where nodata is and which grid mapping (CRS) applies
    # is carried over: the input's dtype, scale and offset would turn the
    # float result back into the input's encoding.
    for key in ("_FillValue", "grid_mapping", "missing_value"):
        if key in da.encoding:
            result.encoding[key] = da.encoding[key]
    recorded = [{name: c.parameters[name] for name in _api.PARAMETERS} for c in choices]
    same = all(r == recorded[0] for r in recorded)
    result.attrs["despeckle_parameters"] = json.dumps(recorded[0] if same else recorded)
    result.attrs["despeckle_version"] = _despeckle.__version__
    result.attrs["despeckle_domain"] = input
    if auto:
        estimates = [c.estimate for c in choices]
        result.attrs["despeckle_looks"] = _per_image(
            [_api._shortest_float32(e["looks"]) for e in estimates])
        result.attrs["despeckle_looks_estimated"] = "YES"
        result.attrs["despeckle_speckle_estimate"] = json.dumps(
            estimates[0] if len(estimates) == 1 else estimates)
    elif looks is not None:
        result.attrs["despeckle_looks"] = float(looks)
    if speckle_correlation is not None:
        result.attrs["despeckle_speckle_correlation"] = _api._shortest_float32(
            choices[0].correlation)
    elif auto:
        result.attrs["despeckle_speckle_correlation"] = _per_image(
            [_api._shortest_float32(c.correlation) for c in choices])
    integer_fill = not explicit and da.dtype.kind in "iu" and nodata is not None
    if (explicit or integer_fill) and _api._is_real(nodata):
        # A nodata value given as an argument (a NumPy scalar too), or the
        # _FillValue of an integer input, is what the float result holds at
        # its nodata pixels: it is recorded where rioxarray looks for such a
        # value (an encoded one would claim the result's NaNs instead).
        result.encoding.pop("_FillValue", None)
        result.attrs["_FillValue"] = float(nodata)
    return result
