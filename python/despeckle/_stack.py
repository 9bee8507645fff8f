"""Stacks of co-registered channels filtered jointly: the checks, the joint
setting and the NumPy call behind despeckle.filter(..., joint=True), shared
with despeckle.dask and despeckle.xarray.

A stack is a (C, rows, cols) array: C channels of one scene (the dates of a
time series, the polarisations of an acquisition). Each seed's region is
grown once on the stack's guide and every channel is estimated over it
(_despeckle.filter_stack). One channel is the single-image filter to the
bit, so a stack of one goes through despeckle.filter's own path, with
everything that path takes (speckle_correlation, passes=2, ...)."""

from __future__ import annotations

import collections
import math
from typing import Any, Callable, Optional

import numpy as np

from . import _api, _despeckle

# How the stack's regions respect strong scatterers: the test on the guide;
# the union of every channel's own test (at channel_looks), kept on every
# channel; or both, each channel's own targets kept in that channel only.
SCATTERER_MASKS = ("guide", "union", "channel")
# The masks whose tests run on every channel at channel_looks.
_CHANNEL_TESTS = ("union", "channel")

# The parameters of a joint run and what chose them. parameters, estimate
# and correlation as in _api.Choice (so that _api.processing_record takes
# it); estimate: with looks="auto", the estimate of the channel that chose
# the setting (the one of fewest looks); scatterer_mask and channel_looks:
# the stack's own two fields; channels: C.
StackChoice = collections.namedtuple(
    "StackChoice",
    ("parameters", "estimate", "correlation", "scatterer_mask", "channel_looks", "channels"))


def check_scatterer_mask(value: Optional[str]) -> Optional[str]:
    if value is None:
        return None
    message = (f"scatterer_mask must be 'guide', 'union' or 'channel' (it is "
               f"{_api._shown(value)})")
    if not isinstance(value, str):
        raise _api.ArgumentTypeError(message)
    if value not in SCATTERER_MASKS:
        raise ValueError(message)
    return value


def check_channel_looks(value: Optional[float]) -> Optional[float]:
    """The looks of each channel's own scatterer test, read in single
    precision as the library keeps them; None when not given."""
    if value is None:
        return None
    message = (f"channel_looks must be a positive number, the looks of each channel "
               f"(it is {_api._shown(value)})")
    if not _api._is_real(value):
        raise _api.ArgumentTypeError(message)
    looks = _api._float32_of(value)
    if looks is None or not looks > 0:
        raise ValueError(message)
    return looks


def _checked_looks(looks):
    """A given L as recommended() reads it (float32, positive)."""
    if not _api._is_real(looks):
        raise _api.ArgumentTypeError(f"looks must be a positive number (it is "
                                     f"{_api._shown(looks)})")
    value = _api._float32_of(looks)
    if value is None or not value > 0:
        raise ValueError(f"looks must be a positive finite number that single precision holds "
                         f"(it is {_api._shown(looks)})")
    return value


def choose_stack_parameters(looks, fast, given, speckle_correlation, channels, scatterer_mask,
                            channel_looks, estimates: Optional[Callable[[], list]]) -> StackChoice:
    """The parameters of the joint filter of `channels` channels, as a
    StackChoice: the joint setting of `looks` (a number, "auto" or None)
    with the keywords in `given` overriding its fields, as they override a
    preset for one image. `estimates` is called, for looks="auto" only and
    once the arguments were checked, and returns every channel's
    estimate_speckle dict; the setting is that of the fewest looks among
    them, the noisiest channel deciding. One channel takes the single
    image's choice (_api.choose_parameters)."""
    mask = check_scatterer_mask(scatterer_mask)
    own_looks = check_channel_looks(channel_looks)
    if channels == 1:
        # A stack of one is the single image's filter: its preset, its
        # estimate, its correlation rule.
        one = None if estimates is None else (lambda: estimates()[0])
        choice = _api.choose_parameters(looks, fast, given, speckle_correlation, one)
        return StackChoice(*choice, scatterer_mask=mask or "guide",
                           channel_looks=own_looks or 0.0, channels=1)
    if speckle_correlation is not None:
        _api._check_correlation(speckle_correlation)
        raise ValueError(
            f"speckle_correlation adapts a single image's setting; the joint settings of a "
            f"stack of {channels} channels are measured on white speckle (leave it out)")
    found = None
    if _api.is_auto(looks):
        # The overrides are checked before the stack is read for its estimates.
        _api._overrides(given)
        found_all = estimates()
        for index, estimate in enumerate(found_all):
            refusal = _despeckle.estimate_refusal(estimate)
            if refusal:
                raise ValueError(f"channel {index} of the stack {refusal}: give looks=L")
        # The noisiest channel decides: a setting for more looks than a
        # channel has would leave its speckle in.
        found = min(found_all, key=lambda e: e["looks"])
        looks = _despeckle.nearest_row_looks(float(np.float32(found["looks"])))
    if looks is not None:
        value = _checked_looks(looks)
        setting = _despeckle.stack_setting(value, channels, bool(fast))
        parameters = {name: _api._parameter_value(name, setting[name])
                      for name in _api.PARAMETERS}
        default_mask = str(setting["scatterer_mask"])
        default_looks = float(setting["channel_looks"])
    else:
        missing = [name for name in _api.SIX if given.get(name) is None]
        if missing:
            raise ValueError(
                "without looks= every parameter must be given; missing: " + ", ".join(missing))
        parameters = _api._classic_passes()
        default_mask, default_looks = "guide", 0.0
    parameters.update(_api._overrides(given))
    if parameters["passes"] != 1:
        raise ValueError(
            f"passes must be 1 for a stack of {channels} channels (it is "
            f"{parameters['passes']}): the joint regions replace the guided second pass")
    if parameters["false_alarm"] != 0 and parameters["scatterer_looks"] == 0:
        if looks is None:
            raise ValueError("false_alarm needs looks= or scatterer_looks= (the number of looks "
                             "the scatterer test takes)")
        # The guide's test sees the C channels' looks together, as the
        # joint settings take it.
        parameters["scatterer_looks"] = _api._shortest_float32(value * channels)
    mask = mask or default_mask
    own_looks = own_looks if own_looks is not None else default_looks
    if parameters["false_alarm"] != 0 and mask in _CHANNEL_TESTS and not own_looks > 0:
        raise ValueError(f"scatterer_mask={mask!r} tests every channel at its own looks: it "
                         f"needs looks= or channel_looks=")
    message = _despeckle.check_parameters(**_api.library_arguments(parameters))
    if message:
        raise ValueError(_api._library_message(message))
    return StackChoice(parameters, found, None, mask, own_looks, channels)


def check_stack(stack: Any) -> np.ndarray:
    """`stack` as an array of 2 dims (one image) or 3 (channels, rows,
    cols), of a type the filter reads; the same TypeErrors as an image."""
    array = np.asarray(stack)
    if array.ndim == 2:
        return _api.check_image(array)
    if array.dtype.kind == "b" or array.dtype.kind not in "uifc":
        # The type before the shape, as for an image: a string is no stack.
        _api.check_image(array if array.ndim == 0 else np.zeros((1, 1), array.dtype))
    check_stack_shape(array.shape)
    return array


def check_stack_shape(shape) -> None:
    """ValueError unless `shape` is a stack's (3-D, not empty); NumPy and
    Dask stacks are checked alike."""
    shape = tuple(shape)
    if len(shape) != 3:
        raise ValueError(
            f"the stack must be a 3-D array (channels, rows, columns) or a 2-D image (it has "
            f"{len(shape)} dimensions, shape {shape})")
    if 0 in shape:
        raise ValueError(f"the stack is empty (shape {shape})")


def values_of(array: np.ndarray) -> np.ndarray:
    """The (C, rows, cols) values as the joint filter reads them: float64 in
    C order, complex values as their amplitude hypot(re, im) in float64 (as
    the single image's path computes it)."""
    if array.dtype.kind == "c":
        return np.hypot(array.real.astype(np.float64), array.imag.astype(np.float64))
    return np.ascontiguousarray(array, dtype=np.float64)


def _mask_error(shape, stack_shape):
    return ValueError(f"the nodata mask's shape {shape} is neither the image's "
                      f"{stack_shape[1:]} nor the stack's {stack_shape}")


def check_mask_shape(mask_shape: tuple, stack_shape: tuple) -> None:
    if tuple(mask_shape) not in (tuple(stack_shape[1:]), tuple(stack_shape)):
        raise _mask_error(tuple(mask_shape), tuple(stack_shape))


def is_mask(nodata: Any) -> bool:
    """Whether `nodata` is an array (a mask or a wrong one) rather than a
    number (a NumPy scalar is a number)."""
    return hasattr(nodata, "shape") and hasattr(nodata, "dtype") and len(nodata.shape) > 0


def stack_nodata_of(array: np.ndarray, nodata: Any) -> tuple[Optional[np.ndarray], float]:
    """(flags, value) of a (C, rows, cols) stack: uint8 flags of its shape in
    C order (or None) and the value the result takes there. A number
    flags, in every channel, the pixels equal to it; a boolean mask of the
    image's shape flags the same pixels in every channel, one of the
    stack's shape each channel's own; NaN and infinite pixels are their
    channel's nodata whatever nodata says (see _api.nodata_of)."""
    per_channel = None
    if is_mask(nodata):
        mask = np.asarray(nodata)
        if mask.dtype.kind != "b":
            raise _api.ArgumentTypeError(
                "nodata must be a number or a boolean mask of the image's or the stack's shape "
                f"(it is an array of dtype {mask.dtype})")
        check_mask_shape(mask.shape, array.shape)
        per_channel = mask if mask.ndim == 3 else None
    flags = None
    value = math.nan
    for c in range(array.shape[0]):
        own = nodata if per_channel is None else per_channel[c]
        channel_flags, value = _api.nodata_of(array[c], own)
        if channel_flags is None:
            continue
        if flags is None:
            flags = np.zeros(array.shape, np.uint8)
        flags[c] = channel_flags
    return flags, value


def refuse_unfilterable(values: np.ndarray, flags: Optional[np.ndarray], intensity: bool,
                        row: int = 0, col: int = 0) -> None:
    """The values the single image's filter refuses, refused in a stack
    too, the pixels without data left out: a value whose square overflows
    a double, and a negative amplitude (data in dB); positions in the
    whole stack (`row`, `col`: the origin of `values`). A negative
    intensity the library refuses itself."""
    data = True if flags is None else flags == 0
    with np.errstate(over="ignore", invalid="ignore"):
        huge = np.isinf(values * values) & data
    if huge.any():
        x = float(values[tuple(np.argwhere(huge)[0])])
        raise ValueError(f"the image holds a value ({x:.6g}) too large to filter: its square "
                         f"overflows")
    if intensity:
        return
    negative = (values < 0) & data
    if negative.any():
        c, r, k = (int(i) for i in np.argwhere(negative)[0])
        raise ValueError(f"a negative amplitude ({float(values[c, r, k]):g}) in channel {c} at "
                         f"row {r + row}, column {k + col}: data in dB must be turned into "
                         f"linear amplitude or intensity first")


def cleared(values: np.ndarray, flags: Optional[np.ndarray], owned: bool) -> np.ndarray:
    """`values` with 0 at the pixels without data (NaN and infinities
    among them), as the single image's filter takes them in; a copy unless
    `owned`."""
    if flags is None:
        return values
    if not owned:
        values = values.copy()
    values[flags.view(bool)] = 0.0
    return values


def stack_arguments(choice: StackChoice) -> dict:
    """The keyword arguments of the module's stack functions for `choice`."""
    return dict(scatterer_mask=choice.scatterer_mask, channel_looks=float(choice.channel_looks),
                **_api.library_arguments(choice.parameters))


def estimates_of(array: np.ndarray, intensity: bool, nodata: Any) -> list:
    """Every channel's estimate_speckle dict, with the channel's own nodata."""
    per_channel = is_mask(nodata) and np.ndim(nodata) == 3
    return [_api.estimate_speckle(array[c], intensity, nodata=nodata[c] if per_channel else nodata)
            for c in range(array.shape[0])]


def filter_stack(stack: Any, looks, *, fast, speckle_correlation, input, nodata, threads,
                 progress, dtype, scatterer_mask, channel_looks, parameters) -> np.ndarray:
    """despeckle.filter(stack, joint=True, ...): see its documentation."""
    intensity = _api.check_input(input)
    wanted = _api.check_dtype(dtype)
    array = check_stack(stack)
    if array.ndim == 2:
        # One image: the single image's filter, which a stack of one is.
        check_scatterer_mask(scatterer_mask)
        check_channel_looks(channel_looks)
        return _api.filter(array, looks, fast=fast, speckle_correlation=speckle_correlation,
                           input=input, nodata=nodata, threads=threads, progress=progress,
                           dtype=wanted, **parameters)
    channels = array.shape[0]
    if is_mask(nodata):
        check_mask_shape(np.shape(nodata), array.shape)
    choice = choose_stack_parameters(
        looks, fast, _api.given_parameters("filter", parameters), speckle_correlation, channels,
        scatterer_mask, channel_looks, lambda: estimates_of(array, intensity, nodata))
    threads = _api.check_threads(threads)
    _api.check_progress(progress)
    if channels == 1:
        own = np.asarray(nodata)[0] if is_mask(nodata) and np.ndim(nodata) == 3 else nodata
        result = _api.filter(array[0], fast=fast, input=input, nodata=own, threads=threads,
                             progress=progress, dtype=wanted, **choice.parameters)
        return result[None]
    flags, value = stack_nodata_of(array, nodata)
    values = values_of(array)
    refuse_unfilterable(values, flags, intensity)
    values = cleared(values, flags, owned=not np.may_share_memory(values, array))
    result = _despeckle.filter_stack(values, intensity=intensity, masks=flags, nodata_value=value,
                                     threads=threads, progress=progress,
                                     **stack_arguments(choice))
    return _api.narrowed(result, wanted, flags, value)
