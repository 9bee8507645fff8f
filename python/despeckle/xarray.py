"""despeckle on xarray DataArrays (as rioxarray opens rasters).

The result keeps the input's dims, coords (rioxarray's spatial_ref with the
CRS among them), attrs and its nodata convention, and records how it was
made in attrs. A Dask-backed DataArray stays lazy (despeckle.dask).

xarray.apply_ufunc carries dims, coords, name and attrs over; the images
(the last two dims) are filtered one at a time. The nodata value is read
and written through rioxarray's accessor (rio.nodata, rio.encoded_nodata,
rio.write_nodata) where rioxarray is importable, and from the
_FillValue and nodata attributes and encoding otherwise.
"""

from __future__ import annotations

import json
import math
from typing import Any, Callable, Optional, Union

import numpy as np
import xarray as xr
from numpy.typing import DTypeLike

from . import _api, _despeckle

_FROM_INPUT = object()


def _rio(array: xr.DataArray) -> Any:
    """rioxarray's accessor of `array`, None when rioxarray is missing."""
    try:
        import rioxarray  # noqa: F401  (registers the .rio accessor)
    except ImportError:
        return None
    return array.rio


def _plain(value: Any) -> Any:
    return value.item() if hasattr(value, "item") else value


def _nodata_of(array: xr.DataArray) -> Any:
    """The input's nodata value as rioxarray reads it (NaN for data masked
    on reading), else its _FillValue or nodata attribute; None when none.
    An integer array holds no NaN, so an encoded _FillValue of one was never
    masked: its pixels equal to the _FillValue are the nodata (rioxarray
    would take NaN for it and fail to cast it to the integer type)."""
    rio = _rio(array)
    if rio is None:
        # rioxarray's reading: an encoded _FillValue means data masked on
        # reading (NaN), unless the type holds no NaN; then the attributes.
        fill = array.encoding.get("_FillValue")
        if fill is not None:
            return _plain(fill) if array.dtype.kind in "iu" else math.nan
        for key in ("_FillValue", "missing_value", "fill_value", "nodata"):
            if array.attrs.get(key) is not None:
                return _plain(array.attrs[key])
        return None
    if array.dtype.kind in "iu" and rio.encoded_nodata is not None:
        return _plain(rio.encoded_nodata)
    value = rio.nodata
    return None if value is None else _plain(value)


def _nodata_given(array: xr.DataArray, nodata: Any) -> Any:
    """The nodata of filter's `nodata` keyword: the input's by default, a
    DataArray mask as its data."""
    if nodata is _FROM_INPUT:
        return _nodata_of(array)
    return nodata.data if isinstance(nodata, xr.DataArray) else nodata


def _check_data_array(da: Any) -> None:
    if not isinstance(da, xr.DataArray):
        raise _api.ArgumentTypeError(
            f"despeckle.xarray.filter takes a DataArray (it is {type(da).__name__})")
    if da.ndim < 2:
        raise ValueError(f"the DataArray must have at least 2 dims (it has {da.dims})")


def _write_nodata(result: xr.DataArray, value: Optional[float], encoded: bool) -> None:
    """Records the result's nodata: `encoded` in its encoding (data masked
    on reading, whose NaNs are the nodata), otherwise in attrs, where
    rioxarray looks for the value the pixels hold (with no encoded
    _FillValue left to claim the result's NaNs instead)."""
    rio = _rio(result)
    if rio is not None:
        if not encoded:
            result.encoding.pop("_FillValue", None)
        rio.write_nodata(value, encoded=encoded, inplace=True)
    elif encoded:
        result.encoding["_FillValue"] = value
    else:
        result.encoding.pop("_FillValue", None)
        result.attrs["_FillValue"] = value


# What a run records of the speckle; a run that does not take one over
# leaves it out rather than keep the input's (a filtered product filtered
# again would otherwise carry the first run's estimate).
_SPECKLE_ATTRS = ("despeckle_looks", "despeckle_looks_estimated", "despeckle_speckle_correlation",
                  "despeckle_speckle_estimate")


def _per_image(values: list) -> Union[float, str]:
    """A value per image as attrs hold it: the float itself for one image,
    else a JSON list in the images' order."""
    return values[0] if len(values) == 1 else json.dumps(values)


_ATTRS_DOC = """
* despeckle_parameters: JSON of the parameters used (the passes
  included); a JSON list of them in the images' order when they differ
  between the images (looks="auto");
* despeckle_version; despeckle_domain ("amplitude" or "intensity");
* despeckle_looks: a given L, or with looks="auto" the estimate (in
  single precision, as the command line's DESPECKLE_LOOKS) of each image:
  a float for one image, else a JSON list;
* despeckle_looks_estimated: "YES" with looks="auto";
* despeckle_speckle_correlation: the lag-1 correlation handed to the
  preset rule (single precision; below 0.1 the rule keeps the white row):
  a given one as a float, or the estimated one of each image (a float for
  one image, else a JSON list);
* despeckle_speckle_estimate: with looks="auto", JSON of the
  despeckle.estimate_speckle dict (a list of them for several images).

Every value is a string or a number, so that netCDF and GeoTIFF writers
take them. The nodata value stays the input's (_FillValue in attrs or
encoding as it was), so that rioxarray writes it back out; an integer
input's encoded _FillValue, which its pixels hold themselves, goes to
attrs as the result holds it there too, as does a nodata number given (a
NumPy scalar included).
"""


def _paths(lazy: bool, threads: Optional[int], progress: Any) -> tuple[Callable, Callable, dict]:
    """The filter and estimate of an image of a NumPy-backed input (lazy
    False) or a Dask-backed one, and their keywords of these: checked now,
    before the first image is read for its estimate."""
    if lazy:
        from . import dask as despeckle_dask

        _api.check_threads(threads, default=1)
        return despeckle_dask.filter, despeckle_dask.estimate_speckle, {}
    _api.check_threads(threads)
    _api.check_progress(progress)
    return _api.filter, _api.estimate_speckle, dict(progress=progress)


def _finish(result: xr.DataArray, da: xr.DataArray, nodata: Any, explicit: bool,
            dtype: np.dtype) -> None:
    """The input's nodata convention on the result (see filter)."""
    # Only what says where nodata is and which grid mapping (CRS) applies
    # is carried over: the input's dtype, scale and offset would turn the
    # float result back into the input's encoding.
    for key in ("_FillValue", "grid_mapping", "missing_value"):
        if key in da.encoding:
            result.encoding[key] = da.encoding[key]
    integer_fill = not explicit and da.dtype.kind in "iu" and nodata is not None
    if (explicit or integer_fill) and _api._is_real(nodata):
        # A nodata value given as an argument (a NumPy scalar too), or the
        # _FillValue of an integer input, is what the result holds at its
        # nodata pixels.
        _write_nodata(result, _api.result_nodata(float(nodata), dtype), encoded=False)


def _each_image(data: Any, filter_one: Callable[[Any], Any]) -> Any:
    """`filter_one` of every image of `data` (the last two axes), in C
    order of the axes before them, stacked back into data's shape (NumPy
    or Dask, as data is); a lone image as it comes."""
    leading = data.shape[:-2]
    if not leading:
        return filter_one(data)
    images = [filter_one(data[index]) for index in np.ndindex(*leading)]
    if isinstance(data, np.ndarray):
        return np.stack(images).reshape(data.shape)
    import dask.array

    return dask.array.stack(images).reshape(data.shape)


def _record(result: xr.DataArray, choices: list, looks: Any, speckle_correlation: Any,
            input: str) -> None:
    """The attrs of how `result` was made (see filter)."""
    recorded = [{name: c.parameters[name] for name in _api.PARAMETERS} for c in choices]
    same = all(r == recorded[0] for r in recorded)
    result.attrs["despeckle_parameters"] = json.dumps(recorded[0] if same else recorded)
    result.attrs["despeckle_version"] = _despeckle.__version__
    result.attrs["despeckle_domain"] = input
    auto = _api.is_auto(looks)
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


@_api.with_docs(parameters=_api.PARAMETERS_DOC, threads=_api.THREADS_DOC, dtype=_api.DTYPE_DOC,
                errors=_api.ERRORS_DOC, attrs=_ATTRS_DOC)
def filter(da: xr.DataArray, looks: Union[float, str, None] = None, *,
           enl=None, threshold=None, bandwidth=None, kernel_radius=None,
           window=None, patch=None, min_region=None, passes=None, second_threshold=None,
           second_enl=None, false_alarm=None, scatterer_looks=None, aggregate=None,
           fast: bool = False, speckle_correlation: Optional[float] = None,
           input: str = "amplitude", nodata: Any = _FROM_INPUT, threads: Optional[int] = None,
           progress: Optional[Callable[[int, int], Any]] = None,
           dtype: DTypeLike = np.float64) -> xr.DataArray:
    """Filter a DataArray; returns a DataArray like it.

    The last two dims are the image; any dims before them (a band dim, say)
    are filtered one image at a time, in C order of those dims. A
    NumPy-backed input is filtered at once (despeckle.filter); a
    Dask-backed one gives a lazy Dask-backed result (despeckle.dask.filter).
    Each image's result is despeckle.filter's of it, bit for bit.

    Parameters
    ----------
    da : xarray.DataArray
        At least 2 dims; NumPy- or Dask-backed.
    $parameters
    nodata : number, boolean mask or None, optional
        By default the input's (rioxarray's da.rio.nodata, else the
        _FillValue or nodata attribute). None: every finite pixel is data.
        A number, or a boolean mask (a DataArray or array of the image's
        shape), as in despeckle.filter.
    $threads
    progress : callable, optional
        As in despeckle.filter, for a NumPy-backed input (not used for a
        Dask-backed one).
    $dtype

    Returns
    -------
    xarray.DataArray
        The input's dims, coords, name and attrs, `dtype`, and in attrs:

        $attrs

    Raises
    ------
    $errors

    Notes
    -----
    looks="auto" estimates every image's looks and speckle correlation on
    its own, as despeckle.filter does, and filters it with its own preset
    row. A Dask-backed image is read once for that when filter() is
    called, band after band of chunk rows, one band held at a time
    (despeckle.dask.estimate_speckle); the result stays lazy.

    Examples
    --------
    >>> rng = np.random.default_rng(1)
    >>> bands = xr.DataArray(np.sqrt(rng.gamma(2.0, 50.0, (2, 64, 64))),
    ...                      dims=("band", "y", "x"), attrs={"units": "1"})
    >>> out = despeckle.xarray.filter(bands, looks=2, nodata=None)
    >>> out.dims, out.attrs["units"], out.attrs["despeckle_looks"]
    (('band', 'y', 'x'), '1', 2.0)
    """
    _check_data_array(da)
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
    wanted = _api.check_dtype(dtype)
    explicit = nodata is not _FROM_INPUT
    nodata = _nodata_given(da, nodata)
    run, estimate, keywords = _paths(da.chunks is not None, threads, progress)
    keywords.update(input=input, nodata=nodata, threads=threads, dtype=wanted)
    choices = []

    def filter_one(image):
        choice = shared
        if auto:
            choice = _api.choose_parameters(looks, fast, given, speckle_correlation,
                                            lambda: estimate(image, intensity, nodata=nodata))
        choices.append(choice)
        return run(image, **choice.parameters, **keywords)

    image_dims = list(da.dims[-2:])
    # Computed at once (dask="allowed": filter_one makes the lazy graph of a
    # Dask-backed image itself), so that `choices` is complete below.
    result = xr.apply_ufunc(_each_image, da, kwargs=dict(filter_one=filter_one),
                            input_core_dims=[image_dims], output_core_dims=[image_dims],
                            dask="allowed", keep_attrs=True)
    result.attrs = {key: value for key, value in da.attrs.items() if key not in _SPECKLE_ATTRS}
    _record(result, choices, looks, speckle_correlation, input)
    _finish(result, da, nodata, explicit, wanted)
    return result
