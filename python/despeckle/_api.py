"""The NumPy functions of the package: keywords, presets and checks around
the C++ module, shared by despeckle.dask and despeckle.xarray.

Errors follow NumPy's split: an argument of the wrong type (a string for a
number, a float for an integer keyword, a non-numeric image) is a
TypeError, one of the right type but a wrong value a ValueError; each says
in one sentence which parameter is wrong and what it was."""

from __future__ import annotations

import collections
import inspect
import math
import numbers
from typing import Any, Callable, Optional, Union

import numpy as np
from numpy.typing import ArrayLike, DTypeLike

from . import _despeckle

# The filter's parameters, one dict per row of the library's table
# (filter/parameter_table.h): keyword, type, default, range, help, and the
# names the command line, --json and the library's messages give them.
PARAMETER_TABLE = tuple(_despeckle.parameter_table())
# The six numbers by their Python names, in the library's order: without
# looks= all must be given (the table's required rows).
SIX = tuple(row["keyword"] for row in PARAMETER_TABLE if row["required"])
# The completion of small regions and the guided second pass: the preset's
# values with looks=, otherwise the classic filter's (K 1, one pass).
# The scatterer class (false_alarm, 0: none; scatterer_looks, the L its test
# takes, the row's with looks=) and the aggregation of the regions'
# estimates (0 or 1).
PASSES = tuple(row["keyword"] for row in PARAMETER_TABLE if not row["required"])
PARAMETERS = SIX + PASSES
_FLOATS = frozenset(row["keyword"] for row in PARAMETER_TABLE if row["type"] == "float")
_INTEGERS = {row["keyword"]: row["values"] for row in PARAMETER_TABLE if row["type"] == "int"}
# The library's names, as its messages use them.
_LIBRARY_NAMES = {row["field"]: row["keyword"] for row in PARAMETER_TABLE}
_INPUTS = ("amplitude", "intensity")
# The command line's most threads (--threads).
MAX_THREADS = 4096
# The largest float32: --looks and --speckle-correlation read single precision.
_FLOAT32_MAX = float(np.finfo(np.float32).max)


class ArgumentTypeError(TypeError, ValueError):
    """An argument of the wrong type: a TypeError, as NumPy raises for one.

    It is a ValueError as well, as every bad argument raised before the two
    were told apart, so that callers that catch ValueError keep working (the
    way numpy.AxisError is both a ValueError and an IndexError). A wrong
    value is a plain ValueError, never this class."""


def _is_real(value):
    """Whether `value` is a real number (bool and NumPy's bool are not)."""
    return isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))


def _float32_of(value):
    """A finite real number as single precision reads it, or None beyond
    its range (where NumPy's cast would warn and give an infinity)."""
    try:
        value = float(value)
    except OverflowError:  # an integer beyond every double
        return None
    if not math.isfinite(value) or abs(value) > _FLOAT32_MAX:
        return None
    return float(np.float32(value))


def _shown(value):
    """`value` as an error message shows it: its repr, an integer too long
    to read by its number of digits, anything else cut to a line."""
    if isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_)):
        digits = len(str(abs(int(value))))
        if digits > 24:
            return f"an integer of {digits} digits"
    text = repr(value)
    return text if len(text) <= 60 and "\n" not in text else text.splitlines()[0][:57] + "..."


def _shortest_float32(value):
    """The shortest decimal that reads back as the same float32."""
    return float(repr(np.float32(value)))


def _library_message(message):
    """The library's message with the Python keyword named next to its own."""
    head, _, rest = message.partition(" ")
    keyword = _LIBRARY_NAMES.get(head)
    if keyword is None or keyword == head:
        return message
    return f"{keyword} ({head}) {rest}"


# Below this lag-1 correlation the recommended row is taken as it is (the
# library's kWhiteBelow, filter/presets.h).
WHITE_BELOW = _despeckle.WHITE_BELOW


def _check_correlation(value):
    """A lag-1 correlation as --speckle-correlation reads it (float32)."""
    message = (f"speckle_correlation must be a number from 0 (white speckle) up to, not "
               f"including, 1 (it is {_shown(value)})")
    if not _is_real(value):
        raise ArgumentTypeError(message)
    rho = _float32_of(value)
    if rho is None or not 0 <= rho < 1:
        raise ValueError(message)
    return rho


# --- documentation shared by despeckle.filter, despeckle.dask.filter and
# despeckle.xarray.filter: written once, so that the three say the same.

PARAMETERS_DOC = """
looks : float or "auto", optional
    The number of looks L of the image: fills in the recommended
    parameters (see `despeckle.recommended`). "auto" estimates L from the
    image (`despeckle.estimate_speckle`) and takes the recommended
    parameters of the row nearest to the estimate on a logarithmic scale
    (between rows L1 < L2 the boundary is sqrt(L1 L2)), adapted to the
    estimated speckle correlation, as ``despeckle --looks auto`` does; an
    image whose estimate cannot stand for speckle (too few homogeneous
    areas, looks that are no positive number, a lag-1 correlation not
    below 1) is a ValueError that says which. Without `looks` the six
    parameters enl to patch must be given.
enl : float, optional
    Equivalent number of looks of the patch similarity (raised to 2*enl).
threshold : float, optional
    A neighbour joins a region when its similarity exceeds this.
bandwidth : float, optional
    Bandwidth h of the steering kernels.
kernel_radius : float, optional
    Radius of the directional windows of the structure estimation; their
    half size is int(kernel_radius * 6 + 0.5).
window : int, optional
    Side of the square search window (odd).
patch : int, optional
    Side of the square patches compared (odd).
min_region : int, optional
    K: a region that grew to fewer than K pixels is completed with the
    most similar pixels of its search window (by the same patch
    similarity; ties in scan order) before the estimate, so that no pixel
    keeps its raw value, an isolated speckle spike, for K >= 2. Default:
    the preset's with `looks`, otherwise 1 (never). Applies in both
    passes.
passes : int, optional
    1, or 2 for a guided second pass: its structure, kernels and patch
    similarities are computed on the first pass's result, while its
    estimate still averages the input over its regions. Pays on fine
    texture at several looks. Default: the preset's, otherwise 1.
second_threshold, second_enl : float, optional
    T and ENL of the second pass (defaults: the preset's, otherwise 0.6
    and 16).
false_alarm : float, optional
    Strong scatterers as a class of their own (``--false-alarm``): the
    share of speckle pixels that the test takes for scatterers, above 0
    and below 0.5; 0 for no such class. Default: the preset's, otherwise
    0. A second pass (passes=2) without false_alarm drops the preset's.
scatterer_looks : float, optional
    The number of looks the scatterer test takes: by default that of the
    preset row that serves `looks`; without `looks` it must be given with
    false_alarm.
aggregate : int, optional
    1: every region's estimate goes to each of its members, weighted by
    |R|^-1/2 (``--aggregate``); 0: each pixel takes its own region's.
    Default: the preset's, otherwise 0. Any of enl to aggregate given
    with `looks` overrides its preset value. An integer keyword takes an
    int (or a float without a fraction, 7.0).
fast : bool, default False
    With `looks`: the faster recommended setting.
speckle_correlation : float, optional
    With `looks`: the lag-1 intensity correlation of the speckle, 0
    (white) to below 1, as ``--speckle-correlation``: the recommended
    parameters follow it (see `despeckle.recommended`). With looks="auto"
    it replaces the estimated correlation.
input : {"amplitude", "intensity"}, default "amplitude"
    What the values are. Intensities are filtered as their square roots
    and the result squared back (so it is intensity too); a negative
    intensity is an error.
"""

THREADS_DOC = """
threads : int or None, default None
    The library's worker threads, 0 to 4096 (the command line's most); 0:
    one per hardware thread. None: one per hardware thread for an image
    in memory, and 1 per block for a Dask-backed one, whose blocks Dask
    runs in parallel. The result is the same bits for every count.
"""

DTYPE_DOC = """
dtype : {np.float64, np.float32}, default np.float64
    The result's type. float64 is the library's result; float32 is it
    rounded to nearest, bit for bit the command line's float32 output
    (beyond the float range an infinity; NaN at the pixels without data
    when their nodata number is beyond that range). A float32 result takes
    half the memory; the library still works in float64, so the float64
    result of an image (of a block, under Dask) exists until it is
    narrowed.
"""

ERRORS_DOC = """
TypeError
    For an argument of the wrong type: an image of a non-numeric or
    boolean dtype, a string for a number, a fraction for an integer
    keyword, ... (an `ArgumentTypeError`, which is a ValueError too, as
    such arguments raised before).
ValueError
    For a wrong value: an image that is not 2-D, empty, holds negative
    amplitudes or intensities or a value whose square overflows, bad or
    missing parameters, a bad nodata, an image whose estimate refuses
    looks="auto"; the message names the parameter and what it was.
"""

JOINT_DOC = """
joint : bool, default False
    True: `image` is a stack, a (C, rows, cols) array of C co-registered
    channels of one scene (the dates of a time series, the polarisations
    of an acquisition), filtered jointly: each seed's region is grown once
    on the stack's guide (the amplitude of the channels' mean intensity)
    and every channel is estimated over that region, so the regions see
    about C times the channels' looks while each channel keeps its own
    values and changes. `looks` is the looks of each channel; it chooses
    the joint setting of C channels (a setting of its own, not the single
    image's), and the parameter keywords override its fields as they
    override a preset. looks="auto" estimates every channel and takes the
    setting of the fewest looks found (the noisiest channel decides).
    `nodata` is a number, a boolean mask of the image's shape for every
    channel or one of the stack's shape, a mask per channel; NaN and
    infinite pixels are their own channel's nodata. A pixel without data
    in one channel is left out of that channel only. A 2-D image, or a
    stack of one channel, is the single image's filter bit for bit (with
    speckle_correlation and passes=2); with more channels passes must be
    1 and speckle_correlation is not taken (the joint settings are
    measured on white speckle). progress is called as for an image, with
    the stack's own counts.
scatterer_mask : {"guide", "union", "channel"}, optional
    With joint=True: which scatterer class the regions respect: "guide",
    the test on the guide (at scatterer_looks, C L by default), its
    targets kept in every channel; "union", every channel's own test (at
    channel_looks), their union kept in every channel; "channel", both,
    each channel's own targets kept in that channel only (a target that
    one date alone shows keeps its value there and is averaged on the
    others). Default: the joint setting's, otherwise "guide".
channel_looks : float, optional
    With joint=True and scatterer_mask "union" or "channel": the looks of
    each channel's own test. Default: `looks`.
"""


def with_docs(**pieces: str) -> Callable[[Callable], Callable]:
    """Fills the $name lines of a function's docstring with the pieces
    above, each indented as its $name line is."""
    import re
    import textwrap

    def apply(function: Callable) -> Callable:
        doc = function.__doc__
        for name, text in pieces.items():
            body = textwrap.dedent(text).strip("\n")
            doc = re.sub(rf"^( *)\${name}$", lambda m: textwrap.indent(body, m.group(1)), doc,
                         flags=re.M)
        function.__doc__ = doc
        return function
    return apply


def recommended(looks: float, fast: bool = False,
                speckle_correlation: float = 0.0) -> dict[str, Union[float, int]]:
    """The recommended parameters for an image of `looks` looks.

    The parameters the command line's ``--looks`` chooses: those of the
    setting measured nearest below `looks` (below 1 the setting of 1,
    above 16 that of 16).

    Parameters
    ----------
    looks : float
        The number of looks, a positive number (read in single precision,
        as the command line reads it).
    fast : bool, default False
        The faster setting of the same row (a third to a half of the time,
        a little less quality).
    speckle_correlation : float, default 0.0
        The lag-1 intensity correlation of neighbouring pixels' speckle, 0
        (white) up to, not including, 1. It adapts the row as
        ``--speckle-correlation`` does: the shifts measured at 0.25 and
        0.55 interpolated linearly in the correlation (the shift of 0.55
        beyond it), the white row itself below 0.1.

    Returns
    -------
    dict
        The keywords of `filter`: enl, threshold, bandwidth, kernel_radius,
        window, patch, min_region, passes, second_threshold, second_enl,
        false_alarm, scatterer_looks and aggregate (floats in the shortest
        decimal of their single-precision value, ints).

    Raises
    ------
    TypeError
        For a `looks` or `speckle_correlation` that is no real number.
    ValueError
        For a `looks` that is not positive or beyond single precision, a
        `speckle_correlation` outside [0, 1).

    Examples
    --------
    >>> despeckle.recommended(2)["window"]
    11
    """
    if not _is_real(looks):
        raise ArgumentTypeError(f"looks must be a positive number (it is {_shown(looks)})")
    # As the command line reads it: a float32.
    value = _float32_of(looks)
    if value is None or not value > 0:
        raise ValueError(f"looks must be a positive finite number that single precision holds "
                         f"(it is {_shown(looks)})")
    rho = _check_correlation(speckle_correlation)
    # The library's row, adapted to the correlation by its own rule, as
    # --looks L --speckle-correlation R takes it.
    return {name: _parameter_value(name, value)
            for name, value in _despeckle.recommended(value, bool(fast), rho).items()}


def _parameter_value(name, value):
    """A parameter of the library as Python shows it: the shortest float
    that single precision reads back, or an int."""
    return _shortest_float32(value) if name in _FLOATS else int(value)


def _classic_passes():
    """The parameters beyond the six, as the library defaults them: the
    classic filter."""
    return {row["keyword"]: _parameter_value(row["keyword"], row["default"])
            for row in PARAMETER_TABLE if not row["required"]}


def _overrides(given):
    """The non-None values of `given`, each checked for its type and turned
    into the float or int the library takes; TypeError for a wrong type,
    ValueError for a value no float or 32-bit int holds."""
    values = {}
    for name in PARAMETERS:
        value = given.get(name)
        if value is None:
            continue
        if isinstance(value, (bool, np.bool_)):
            raise ArgumentTypeError(f"{name} must be a number (it is {_shown(value)})")
        if name in _FLOATS:
            if not isinstance(value, numbers.Real):
                raise ArgumentTypeError(f"{name} must be a real number (it is {_shown(value)})")
            try:
                values[name] = float(value)
            except OverflowError:  # an integer beyond every double
                raise ValueError(
                    f"{name} must be a finite number (it is {_shown(value)})") from None
        else:
            if isinstance(value, numbers.Integral):
                values[name] = int(value)
            elif isinstance(value, numbers.Real) and float(value).is_integer():
                # 7.0 for 7, as before; a fraction is a float where an
                # integer belongs, which NumPy refuses as a TypeError.
                values[name] = int(value)
            else:
                raise ArgumentTypeError(
                    f"{name} must be {_INTEGERS[name]} (it is {_shown(value)})")
            if not -(2**31) <= values[name] < 2**31:
                raise ValueError(f"{name} must be {_INTEGERS[name]} that fits 32 bits "
                                 f"(it is {_shown(value)})")
    return values


def resolve_parameters(looks, fast, given, speckle_correlation=0.0):
    """The parameters: the preset of `looks` (when given) overridden by the
    non-None values of `given`; without `looks` the six numbers must be
    given and the passes default to the classic filter's. Checked by the
    library. Raises ValueError naming what is missing or wrong."""
    if looks is not None:
        parameters = recommended(looks, fast, speckle_correlation)
    else:
        missing = [name for name in SIX if given.get(name) is None]
        if missing:
            raise ValueError(
                "without looks= every parameter must be given; missing: " + ", ".join(missing)
            )
        parameters = _classic_passes()
    overrides = _overrides(given)
    if looks is not None and overrides.get("passes") == 2 and "false_alarm" not in overrides:
        # A second pass asked for replaces the row's scatterer class, as on
        # the command line (the two do not combine).
        parameters["false_alarm"] = 0.0
        parameters["scatterer_looks"] = 0.0
    parameters.update(overrides)
    if parameters["false_alarm"] != 0 and parameters["scatterer_looks"] == 0:
        if looks is None:
            raise ValueError("false_alarm needs looks= or scatterer_looks= (the number of looks "
                             "the scatterer test takes)")
        # The looks of the row that serves `looks`, as the command line takes.
        parameters["scatterer_looks"] = float(_despeckle.row_looks(_float32_of(looks)))
    message = _despeckle.check_parameters(**library_arguments(parameters))
    if message:
        raise ValueError(_library_message(message))
    return parameters


def is_auto(looks):
    """Whether `looks` asks for the looks estimated from the image."""
    return isinstance(looks, str) and looks == "auto"


# The parameters of a run and what chose them. parameters: the dict of
# `recommended` with the overrides applied; estimate: the image's
# estimate_speckle dict with looks="auto", else None; correlation: the lag-1
# correlation the preset rule followed (given or estimated, in the single
# precision the rule reads it), None when neither.
Choice = collections.namedtuple("Choice", ("parameters", "estimate", "correlation"))


def choose_parameters(looks, fast, given, speckle_correlation, estimate):
    """The parameters of `filter` for looks (a number, "auto" or None), the
    overrides in `given` and speckle_correlation (None or a number), as a
    Choice. `estimate` is called without arguments for looks="auto" only,
    once the arguments' values and types were checked (so that a typo does
    not cost a read of the image), and returns the image's
    estimate_speckle dict (the Dask path reads its array then); too few
    homogeneous areas are a ValueError."""
    rho = None if speckle_correlation is None else _check_correlation(speckle_correlation)
    if rho is not None and looks is None:
        raise ValueError("speckle_correlation needs looks= (the recommended parameters)")
    found = None
    if is_auto(looks):
        # The overrides are checked before the image is read for the estimate.
        _overrides(given)
        found = estimate()
        looks, estimated = _row_and_correlation(found)
        if rho is None:
            rho = _check_correlation(estimated)
    parameters = resolve_parameters(looks, fast, given, 0.0 if rho is None else rho)
    return Choice(parameters, found, rho)


def processing_record(choice, looks, input):
    """The processing record of a run of `choice` (a Choice) for `looks` (a
    number, "auto" or None) on `input` values: the library's "KEY=VALUE"
    items, those the command line writes into its GeoTIFF for the same run."""
    auto = is_auto(looks)
    if auto:
        looks = choice.estimate["looks"]
    return _despeckle.processing_record(
        intensity=input == "intensity", looks=None if looks is None else float(looks),
        looks_estimated=auto, correlation=choice.correlation,
        estimate=choice.estimate if auto else None, **library_arguments(choice.parameters))


def library_arguments(parameters):
    """The keyword arguments of the C++ functions for `parameters`."""
    return {name: parameters[name] for name in PARAMETERS}


def given_parameters(function, given):
    """`given`, the parameters passed to `function` as keywords, once each is
    known to be one (TypeError otherwise, as for any unknown keyword)."""
    for name in given:
        if name not in PARAMETERS:
            raise TypeError(f"{function}() got an unexpected keyword argument '{name}'")
    return given


def with_parameters(function):
    """Gives `function`, which takes the parameters as **parameters, the
    signature that names each of them: keyword-only, default None, before
    its other keyword-only arguments."""
    signature = inspect.signature(function)
    others = [p for p in signature.parameters.values() if p.kind is not p.VAR_KEYWORD]
    at = next((i for i, p in enumerate(others) if p.kind is p.KEYWORD_ONLY), len(others))
    rows = [inspect.Parameter(row["keyword"], inspect.Parameter.KEYWORD_ONLY, default=None,
                              annotation=Optional[float if row["type"] == "float" else int])
            for row in PARAMETER_TABLE]
    function.__signature__ = signature.replace(parameters=others[:at] + rows + others[at:])
    return function


@with_parameters
def tile_halo(looks: Optional[float] = None, *, fast: bool = False, **parameters) -> int:
    """The halo a tile needs so that its part of the result is the whole
    image's.

    In pixels, on every side: max(directional half + 1, window // 2 +
    patch // 2) for one pass, twice that for two (the second pass reads
    the first one's result over the same margin).

    Parameters
    ----------
    looks : float, optional
        As in `filter` (a number: "auto" needs an image to estimate from).
    enl, threshold, bandwidth, kernel_radius, window, patch : optional
        As in `filter`.
    min_region, passes, second_threshold, second_enl : optional
        As in `filter`.
    false_alarm, scatterer_looks, aggregate, fast : optional
        As in `filter`.

    Returns
    -------
    int
        The halo in pixels.

    Raises
    ------
    TypeError, ValueError
        As `filter` raises them for these parameters.

    Examples
    --------
    >>> despeckle.tile_halo(enl=1.0, threshold=0.35, bandwidth=0.875,
    ...                     kernel_radius=1.25, window=15, patch=5)
    9
    """
    parameters = resolve_parameters(looks, fast, given_parameters("tile_halo", parameters))
    return int(_despeckle.tile_halo(**library_arguments(parameters)))


def check_input(input: str) -> bool:
    """Whether `input` says intensities (True) or amplitudes (False)."""
    if not isinstance(input, str):
        raise ArgumentTypeError(
            f"input must be 'amplitude' or 'intensity' (it is {_shown(input)})")
    if input not in _INPUTS:
        raise ValueError(f"input must be 'amplitude' or 'intensity' (it is {_shown(input)})")
    return input == "intensity"


def check_threads(threads: Optional[int], default: int = 0) -> int:
    """A thread count as the library takes it: 0 (one per hardware thread) up
    to the command line's most; None is the caller's `default` (0 for a
    whole image, 1 for a Dask block, whose parallelism is Dask's)."""
    if threads is None:
        return default
    message = (f"threads must be an integer >= 0 and <= {MAX_THREADS} (0: one per hardware "
               f"thread; it is {_shown(threads)})")
    if isinstance(threads, (bool, np.bool_)) or not isinstance(threads, numbers.Integral):
        raise ArgumentTypeError(message)
    if not 0 <= threads <= MAX_THREADS:
        raise ValueError(message)
    return int(threads)


def check_progress(progress: Optional[Callable[[int, int], Any]]) -> None:
    if progress is not None and not callable(progress):
        raise ArgumentTypeError(f"progress must be callable (it is {_shown(progress)})")


# The result types: the library's float64, or float32 narrowed from it.
_RESULT_TYPES = (np.dtype(np.float64), np.dtype(np.float32))


def check_dtype(dtype: DTypeLike) -> np.dtype:
    """The result's dtype: float64 (None too, as NumPy reads None) or
    float32; TypeError for what is no dtype, ValueError for another one."""
    message = f"dtype must be np.float64 or np.float32 (it is {_shown(dtype)})"
    try:
        wanted = np.dtype(dtype)
    except TypeError:
        raise ArgumentTypeError(message) from None
    if wanted not in _RESULT_TYPES or not wanted.isnative:
        raise ValueError(message)
    return wanted


def narrowed(result: np.ndarray, dtype: np.dtype, flags: Optional[np.ndarray],
             value: float) -> np.ndarray:
    """The library's float64 `result` in `dtype`. float32 is the command
    line's float output: rounded to nearest, beyond the float range an
    infinity, and NaN at the pixels without data (`flags`) when their
    nodata `value` is finite but beyond that range (as a float raster
    stores such a value)."""
    if dtype == result.dtype:
        return result
    with np.errstate(over="ignore"):  # an overflow is an infinity, as written
        out = result.astype(dtype)
    if flags is not None and math.isfinite(value) and abs(value) > _FLOAT32_MAX:
        out[flags.view(bool)] = np.nan
    return out


def result_nodata(value: float, dtype: np.dtype) -> float:
    """The nodata value a result of `dtype` holds for the nodata `value`
    (see `narrowed`)."""
    if dtype == np.float64 or not math.isfinite(value):
        return value
    return math.nan if abs(value) > _FLOAT32_MAX else float(np.float32(value))


def check_image(image: ArrayLike) -> np.ndarray:
    """`image` as a 2-D array of a type the C++ module reads (anything else
    numeric converted to float64 first); TypeError for what holds no
    numbers, ValueError for numbers that make no image."""
    array = np.asarray(image)
    kind = array.dtype.kind
    # The type before the shape: None or a string is no image of any shape.
    if kind == "b":
        raise ArgumentTypeError(
            "the image is boolean, which holds no amplitudes (a no-data mask goes to nodata=)"
        )
    if kind not in "uifc" and array.ndim == 0:  # None, a string, ...
        raise ArgumentTypeError(f"the image is not a numeric array (it is {_shown(image)})")
    if kind not in "uifc":
        raise ArgumentTypeError(
            f"the image's dtype {array.dtype} is not numeric (integers, floats or complex values)"
        )
    if array.ndim != 2:
        raise ValueError(
            f"the image must be a 2-D array (it has {array.ndim} dimensions, shape {array.shape})"
        )
    if array.size == 0:
        raise ValueError(f"the image is empty (shape {array.shape})")
    if not array.dtype.isnative:
        array = array.astype(array.dtype.newbyteorder("="))
    if kind == "f" and array.dtype.itemsize not in (4, 8):
        array = array.astype(np.float64)  # float16, longdouble
    if kind == "c" and array.dtype.itemsize not in (8, 16):
        array = np.abs(array).astype(np.float64)  # clongdouble
    return array


def nonfinite_of(image: np.ndarray) -> Optional[np.ndarray]:
    """The NaN and infinite pixels of an image (for complex values: a NaN or
    infinite part) as a boolean array, or None when there are none (always
    for integers). The command line takes them for nodata whatever the
    band's own nodata value: the filter's sums would carry a NaN or an
    infinity into every region it joins."""
    if image.dtype.kind not in "fc":
        return None
    finite = np.isfinite(image)
    if finite.all():
        return None
    return ~finite


def _nodata_value(nodata: numbers.Number) -> float:
    """A nodata number as a double (abs for complex), ValueError when no
    double holds it."""
    try:
        return abs(nodata) if isinstance(nodata, numbers.Complex) and not isinstance(
            nodata, numbers.Real) else float(nodata)
    except OverflowError:  # an integer beyond every double
        raise ValueError(
            f"nodata must be a number a double holds (it is {_shown(nodata)})") from None


def nodata_of(image: np.ndarray, nodata: Any) -> tuple[Optional[np.ndarray], float]:
    """(mask, value) for the C++ module: uint8 flags in C order (or None)
    and the value the result takes there. A value flags the pixels equal to
    it (NaN flags NaNs) and the result keeps it there; a boolean mask of
    the image's shape flags its True pixels and the result is NaN there.
    NaN and infinite pixels are flagged too whatever nodata says, as the
    command line flags them; without nodata the result is NaN there."""
    nonfinite = nonfinite_of(image)
    if nodata is None:
        flags, value = nonfinite, math.nan
    elif isinstance(nodata, np.ndarray) or (hasattr(nodata, "shape") and hasattr(nodata, "dtype")):
        mask = np.asarray(nodata)
        if mask.ndim == 0:  # a NumPy scalar: a number (True is none)
            return nodata_of(image, mask.item())
        if mask.dtype.kind != "b":
            raise ArgumentTypeError(
                "nodata must be a number or a boolean mask of the image's shape "
                f"(it is an array of dtype {mask.dtype})"
            )
        if mask.shape != image.shape:
            raise ValueError(
                f"the nodata mask's shape {mask.shape} is not the image's {image.shape}"
            )
        flags, value = mask, math.nan
    elif isinstance(nodata, (bool, np.bool_)) or not isinstance(nodata, numbers.Number):
        raise ArgumentTypeError(
            "nodata must be a number or a boolean mask of the image's shape "
            f"(it is {_shown(nodata)})"
        )
    else:
        value = _nodata_value(nodata)
        if math.isnan(value):
            # NaN flags NaNs, and the infinities with them.
            flags = nonfinite
        else:
            flags = image == nodata
    if flags is not None and nonfinite is not None and flags is not nonfinite:
        flags = flags | nonfinite
    if flags is None or not flags.any():
        return None, value
    return np.ascontiguousarray(flags).view(np.uint8), value


def estimate_speckle(image: ArrayLike, intensity: bool = False, *,
                     nodata: Any = None) -> dict[str, Any]:
    """The speckle of an image, estimated from its most homogeneous areas.

    The intensities (squared amplitudes unless `intensity`) are cut into
    blocks of 32 x 32 pixels (16 x 16 for images too small for enough of
    those); the lowest cluster of their squared coefficients of variation
    (variance / mean^2, 1/L in pure speckle) marks the homogeneous blocks,
    whose mean gives the looks and whose neighbour correlations give the
    correlation, both corrected for the block size. The same figures as
    ``despeckle --looks auto`` finds.

    Parameters
    ----------
    image : array_like, 2-D
        Amplitudes or intensities, of the types `filter` takes.
    intensity : bool, default False
        Whether the values are intensities.
    nodata : number or 2-D boolean array, optional
        As in `filter`: blocks with a pixel without data are left out.

    Returns
    -------
    dict
        looks (equivalent number of looks), row_lag1, row_lag2 (intensity
        correlation of pixels 1 and 2 columns apart, along a row),
        col_lag1, col_lag2 (1 and 2 rows apart), texture (the variance of
        the scene's own texture inside the homogeneous blocks, relative to
        their squared mean, which the looks are corrected for), blocks
        (homogeneous blocks used), candidate_blocks (blocks with data),
        block_side, too_few_blocks (True when fewer than minimum_blocks
        homogeneous blocks were found; the figures are then unreliable, 0
        without any) and minimum_blocks.

    Raises
    ------
    TypeError, ValueError
        For an image or nodata that `filter` refuses.

    Examples
    --------
    >>> rng = np.random.default_rng(1)
    >>> image = np.sqrt(rng.gamma(4.0, 25.0, (256, 256)))
    >>> round(despeckle.estimate_speckle(image)["looks"])
    4
    """
    array = check_image(image)
    mask, _ = nodata_of(array, nodata)
    return _despeckle.estimate_speckle(array, intensity=bool(intensity), mask=mask)


def _row_and_correlation(estimate):
    """The looks of the preset row and the lag-1 correlation that looks="auto"
    takes from an estimate_speckle dict (the correlation of both axes
    together, at least 0), or ValueError when the estimate cannot stand for
    the image's speckle: too few homogeneous areas, looks that are no
    positive number, a lag-1 correlation not below 1 (the library's
    estimateRefusal, as the command line words it)."""
    refusal = _despeckle.estimate_refusal(estimate)
    if refusal:
        raise ValueError(f"the image {refusal}: give looks=L")
    # As the command line takes them: the looks read in single precision, and
    # the row nearest to them on a logarithmic scale (an estimate is off
    # either way; a given L takes the row below).
    looks = _despeckle.nearest_row_looks(float(np.float32(estimate["looks"])))
    return looks, max(0.0, 0.5 * (estimate["row_lag1"] + estimate["col_lag1"]))


def _refuse_stack_keywords(scatterer_mask, channel_looks):
    """The stack's own keywords mean nothing to a single image: named, so
    that a forgotten joint=True does not pass unnoticed."""
    for name, value in (("scatterer_mask", scatterer_mask), ("channel_looks", channel_looks)):
        if value is not None:
            raise ValueError(f"{name} is a keyword of the joint filter of a stack: it needs "
                             f"joint=True")


@with_docs(parameters=PARAMETERS_DOC, threads=THREADS_DOC, dtype=DTYPE_DOC, errors=ERRORS_DOC,
           joint=JOINT_DOC)
@with_parameters
def filter(image: ArrayLike, looks: Union[float, str, None] = None, *, fast: bool = False,
           speckle_correlation: Optional[float] = None, input: str = "amplitude",
           nodata: Any = None, threads: Optional[int] = None,
           progress: Optional[Callable[[int, int], Any]] = None,
           dtype: DTypeLike = np.float64, joint: bool = False,
           scatterer_mask: Optional[str] = None, channel_looks: Optional[float] = None,
           **parameters) -> np.ndarray:
    """Remove speckle from a radar image, or from a stack of them jointly.

    The float64 result equals the library's (and the command line's float
    result before it is narrowed to float32) bit for bit.

    Parameters
    ----------
    image : array_like, 2-D
        Amplitudes (or intensities, see `input`): any integer type, float32,
        float64 (read in place when rows are evenly strided with contiguous
        columns, otherwise copied), or complex (filtered as the amplitude
        |z| = hypot(z.real, z.imag) in float64, as np.hypot computes it;
        np.abs may differ from it in the last bit). C or Fortran order, any
        strides. Boolean and non-numeric arrays are refused; so are negative
        amplitudes (data in dB must be made linear first) and, as the
        command line refuses them, values whose square overflows a double
        (|x| above about 1.34e154, in either domain). NaN and infinite
        pixels are nodata, as in the command line: they enter the filter as
        0 and the result holds NaN there (or the nodata number given).
    $parameters
    nodata : number or 2-D boolean array, optional
        A number: the pixels equal to it (NaN matches NaN) have no data; the
        result holds that number there. A boolean mask of the image's
        shape: its True pixels have no data; the result is NaN there. NaN
        and infinite pixels have no data whatever nodata says (without
        nodata the result is NaN there). Pixels without data enter the
        filter as 0, as the command line passes them.
    $threads
    progress : callable, optional
        Called as progress(done, total) (rows of the image) from the calling
        thread about ten times a second while the filter runs, and once at
        the end. An exception it raises stops the run and is raised by
        `filter`.
    $dtype
    $joint

    Returns
    -------
    numpy.ndarray
        The filtered image (with joint=True the filtered stack): the
        input's shape, C order, `dtype`.

    Raises
    ------
    $errors
    MemoryError
        When memory runs out.

    Notes
    -----
    The GIL is released while the filter runs; Ctrl-C (KeyboardInterrupt)
    stops a run within a fraction of a second.

    Examples
    --------
    >>> rng = np.random.default_rng(1)
    >>> image = np.sqrt(rng.gamma(2.0, 50.0, (64, 64)))
    >>> despeckle.filter(image, looks=2).dtype
    dtype('float64')
    >>> despeckle.filter(image, looks=2, dtype=np.float32).nbytes
    16384
    >>> dates = np.sqrt(rng.gamma(1.0, 100.0, (3, 64, 64)))
    >>> despeckle.filter(dates, looks=1, joint=True).shape
    (3, 64, 64)
    """
    if joint:
        from . import _stack

        return _stack.filter_stack(
            image, looks, fast=fast, speckle_correlation=speckle_correlation, input=input,
            nodata=nodata, threads=threads, progress=progress, dtype=dtype,
            scatterer_mask=scatterer_mask, channel_looks=channel_looks, parameters=parameters)
    _refuse_stack_keywords(scatterer_mask, channel_looks)
    intensity = check_input(input)
    wanted = check_dtype(dtype)
    array = check_image(image) if is_auto(looks) else None
    parameters = choose_parameters(
        looks, fast, given_parameters("filter", parameters), speckle_correlation,
        lambda: estimate_speckle(array, intensity, nodata=nodata)).parameters
    threads = check_threads(threads)
    check_progress(progress)
    if array is None:
        array = check_image(image)
    mask, value = nodata_of(array, nodata)
    result = _despeckle.filter(array, intensity=intensity, mask=mask, nodata_value=value,
                               threads=threads, progress=progress,
                               **library_arguments(parameters))
    return narrowed(result, wanted, mask, value)
