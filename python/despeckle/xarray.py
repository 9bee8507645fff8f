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

from . import _api, _despeckle, _stack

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


# The attrs of the schema before the processing record took their place:
# an input that carries them (a result of an older version) describes
# another run, so the result leaves them out.
_OLD_ATTRS = ("despeckle_parameters", "despeckle_version", "despeckle_domain", "despeckle_looks",
              "despeckle_looks_estimated", "despeckle_speckle_correlation",
              "despeckle_speckle_estimate")
# The processing record's items all begin so; an input's items (a filtered
# product filtered again) are left out rather than kept where this run
# records none (its estimate, say).
_RECORD_PREFIX = "DESPECKLE_"


_ATTRS_DOC = """
the processing record that the command line writes into its GeoTIFF
metadata, item for item (the library builds both), so that
``result.rio.to_raster(...)`` writes the command line's record:

* DESPECKLE_VERSION; DESPECKLE_PARAMETERS ("enl T h KerR W P");
  DESPECKLE_DOMAIN ("amplitude" or "intensity");
* DESPECKLE_LOOKS: a given L, or with looks="auto" the estimate
  (none without looks, as the classic command line records none);
* DESPECKLE_LOOKS_ESTIMATED: "YES" with looks="auto";
* DESPECKLE_SPECKLE_CORRELATION: the lag-1 correlation handed to the
  preset rule (given, or estimated with looks="auto");
* DESPECKLE_SPECKLE_ESTIMATE: with looks="auto", the estimate as
  "looks=... row_lag1=... ... block_side=...";
* the items of the parameters beyond the six that leave the classic
  filter (DESPECKLE_MIN_REGION, ...).

Every value is a string, as in the GeoTIFF. An item whose value differs
between the images of a stacked DataArray (looks="auto" estimates each
image on its own) holds a JSON list of the images' values, in C order of
the dims before the image, with null for an image whose record lacks it.
The input's own DESPECKLE_* items are replaced by this run's. The nodata
value stays the input's (_FillValue in attrs or encoding as it was), so
that rioxarray writes it back out; an integer input's encoded _FillValue,
which its pixels hold themselves, goes to attrs as the result holds it
there too, as does a nodata number given (a NumPy scalar included).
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


def _merged(records: list) -> dict:
    """One record of the images' records (dicts of item to value): an
    item the same in every image as it is, else a JSON list of its values
    (null where an image lacks it); items in the order they first come."""
    keys = list(dict.fromkeys(key for record in records for key in record))
    merged = {}
    for key in keys:
        values = [record.get(key) for record in records]
        same = all(value == values[0] for value in values)
        merged[key] = values[0] if same else json.dumps(values)
    return merged


def _record(choices: list, looks: Any, input: str) -> dict:
    """The attrs of how the images were made (see filter)."""
    records = []
    for choice in choices:
        items = _api.processing_record(choice, looks, input)
        records.append(dict(item.split("=", 1) for item in items))
    return _merged(records)


_JOINT_DOC = """
joint_dim : str, optional
    The dim of a stack's channels (the dates of a time series, say): the
    stack is filtered jointly, as despeckle.filter(..., joint=True)
    filters it, with joint_dim as its channel axis (kept whole) and the
    last two other dims as the image; any further dims are looped over,
    one stack at a time. looks="auto" estimates every channel of a stack
    and takes the setting of the fewest looks. A boolean mask: of the
    image's dims or of these three (a DataArray is aligned by its dims, an
    array taken in the order joint_dim, image dims). The record says so in
    DESPECKLE_JOINT ("C channels of <joint_dim>").
scatterer_mask, channel_looks : optional
    With joint_dim, as in despeckle.filter.
"""


def _joint_record(choice: Any, joint_dim: str) -> dict:
    """The items a joint run adds to the record."""
    items = {"DESPECKLE_JOINT": f"{choice.channels} channel{'s' if choice.channels != 1 else ''} "
                                f"of {joint_dim}"}
    if choice.channels > 1 and choice.parameters["false_alarm"] != 0:
        items["DESPECKLE_JOINT_SCATTERER_MASK"] = choice.scatterer_mask
        if choice.scatterer_mask in ("union", "channel"):
            looks = repr(_api._shortest_float32(choice.channel_looks))
            items["DESPECKLE_JOINT_CHANNEL_LOOKS"] = looks[:-2] if looks.endswith(".0") else looks
    return items


def _joint_mask(mask: Any, core: list) -> Any:
    """A DataArray mask of a joint run as an array in the order of the core
    dims it has (joint_dim, then the image's); anything else as it is."""
    if not isinstance(mask, xr.DataArray):
        return mask
    if not set(mask.dims) <= set(core):
        raise ValueError(
            f"the nodata mask's dims {mask.dims} are not among the stack's {tuple(core)}")
    return mask.transpose(*[dim for dim in core if dim in mask.dims]).data


def _each_stack(data: Any, filter_one: Callable[[Any], Any]) -> Any:
    """`filter_one` of every stack of `data` (the last three axes), as
    _each_image does for images."""
    leading = data.shape[:-3]
    if not leading:
        return filter_one(data)
    stacks = [filter_one(data[index]) for index in np.ndindex(*leading)]
    if isinstance(data, np.ndarray):
        return np.stack(stacks).reshape(data.shape)
    import dask.array

    return dask.array.stack(stacks).reshape(data.shape)


def _joint_filter(da, looks, fast, given, speckle_correlation, input, nodata, explicit, threads,
                  progress, wanted, joint_dim, scatterer_mask, channel_looks):
    """filter(da, joint_dim=...): see filter."""
    if joint_dim not in da.dims:
        raise ValueError(f"joint_dim {_api._shown(joint_dim)} is not a dim of the DataArray "
                         f"(its dims are {da.dims})")
    if da.ndim < 3:
        raise ValueError(f"a joint run needs joint_dim and two image dims (the DataArray has "
                         f"{da.dims})")
    core = [joint_dim] + [dim for dim in da.dims if dim != joint_dim][-2:]
    channels = da.sizes[joint_dim]
    auto = _api.is_auto(looks)
    shared = None if auto else _stack.choose_stack_parameters(
        looks, fast, given, speckle_correlation, channels, scatterer_mask, channel_looks, None)
    intensity = _api.check_input(input)
    lazy = da.chunks is not None
    run, _, keywords = _paths(lazy, threads, progress)
    if lazy:
        from . import dask as despeckle_dask

        estimate = despeckle_dask.estimate_channels
    else:
        estimate = _stack.estimates_of
    nodata = _joint_mask(nodata, core)
    keywords.update(input=input, nodata=nodata, threads=threads, dtype=wanted, joint=True)
    choices = []

    def filter_one(stack):
        choice = shared
        if auto:
            choice = _stack.choose_stack_parameters(
                looks, fast, given, speckle_correlation, channels, scatterer_mask,
                channel_looks, lambda: estimate(stack, intensity, nodata=nodata))
        choices.append(choice)
        return run(stack, **choice.parameters, scatterer_mask=choice.scatterer_mask,
                   channel_looks=choice.channel_looks or None, **keywords)

    result = xr.apply_ufunc(_each_stack, da, kwargs=dict(filter_one=filter_one),
                            input_core_dims=[core], output_core_dims=[core],
                            dask="allowed", keep_attrs=True).transpose(*da.dims)
    result.attrs = {key: value for key, value in da.attrs.items()
                    if key not in _OLD_ATTRS and not str(key).startswith(_RECORD_PREFIX)}
    records = []
    for choice in choices:
        items = _api.processing_record(choice, looks, input)
        record = dict(item.split("=", 1) for item in items)
        record.update(_joint_record(choice, joint_dim))
        records.append(record)
    result.attrs.update(_merged(records))
    result.name = da.name
    _finish(result, da, nodata, explicit, wanted)
    return result


@_api.with_docs(parameters=_api.PARAMETERS_DOC, threads=_api.THREADS_DOC, dtype=_api.DTYPE_DOC,
                errors=_api.ERRORS_DOC, attrs=_ATTRS_DOC, joint=_JOINT_DOC)
@_api.with_parameters
def filter(da: xr.DataArray, looks: Union[float, str, None] = None, *,
           fast: bool = False, speckle_correlation: Optional[float] = None,
           input: str = "amplitude", nodata: Any = _FROM_INPUT, threads: Optional[int] = None,
           progress: Optional[Callable[[int, int], Any]] = None,
           dtype: DTypeLike = np.float64, joint_dim: Optional[str] = None,
           scatterer_mask: Optional[str] = None, channel_looks: Optional[float] = None,
           **parameters) -> xr.DataArray:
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
    $joint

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
    >>> out.dims, out.attrs["units"], out.attrs["DESPECKLE_LOOKS"]
    (('band', 'y', 'x'), '1', '2')
    """
    _check_data_array(da)
    given = _api.given_parameters("filter", parameters)
    if joint_dim is not None:
        wanted = _api.check_dtype(dtype)
        explicit = nodata is not _FROM_INPUT
        # A DataArray mask is aligned by its dims (_joint_mask).
        return _joint_filter(da, looks, fast, given, speckle_correlation, input,
                             _nodata_of(da) if not explicit else nodata, explicit, threads,
                             progress, wanted, joint_dim, scatterer_mask, channel_looks)
    _api._refuse_stack_keywords(scatterer_mask, channel_looks)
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
    result.attrs = {key: value for key, value in da.attrs.items()
                    if key not in _OLD_ATTRS and not str(key).startswith(_RECORD_PREFIX)}
    result.attrs.update(_record(choices, looks, input))
    # The input's name, whatever apply_ufunc made of it: rioxarray writes
    # the name as the band description when there is no long_name.
    result.name = da.name
    _finish(result, da, nodata, explicit, wanted)
    return result
