"""Values and arguments a careless or hostile caller hands over, on every
path (NumPy, Dask, xarray) as on the command line:
  * NaN and infinite pixels are nodata, whatever nodata= says;
  * a value whose square overflows is a ValueError of one sentence;
  * an estimate no speckle gives (a checkerboard's negative looks, a
    smooth texture's correlation above 1) refuses looks="auto", and huge
    values are estimated as the same image at an ordinary scale;
  * a Dask array of unknown chunk sizes is refused before anything runs;
  * a wrong type is a TypeError, a wrong value a ValueError, each one
    sentence (no pybind signature dump, no OverflowError, no warning)."""

import warnings

import dask.array as da
import numpy as np
import pytest
import xarray as xr

import despeckle
import despeckle.dask
import despeckle.xarray
from conftest import QUICK, assert_same_bits, scene

IMAGE = scene(48, 56)


def _numpy(image, **keywords):
    return despeckle.filter(image, **keywords)


def _dask(image, **keywords):
    # What is no array goes to despeckle.dask.filter as it is.
    lazy = da.from_array(image, chunks=(20, 24)) if isinstance(image, np.ndarray) else image
    return despeckle.dask.filter(lazy, **keywords).compute()


def _xarray(image, **keywords):
    return despeckle.xarray.filter(xr.DataArray(image, dims=("y", "x")), **keywords).values


def _xarray_dask(image, **keywords):
    array = xr.DataArray(da.from_array(image, chunks=(20, 24)), dims=("y", "x"))
    return despeckle.xarray.filter(array, **keywords).values


PATHS = {"numpy": _numpy, "dask": _dask, "xarray": _xarray, "xarray-dask": _xarray_dask}


def _with(image, where, value):
    out = image.astype(np.result_type(image.dtype, type(value)))
    out[where] = value
    return out


def _scattered(fraction, seed=2):
    return np.random.default_rng(seed).random(IMAGE.shape) < fraction


ONE_PIXEL = np.zeros(IMAGE.shape, bool)
ONE_PIXEL[20, 30] = True
BORDER = np.zeros(IMAGE.shape, bool)
BORDER[:, 0] = True

# (label, image, nodata keyword or absent, the pixels without data, the
# value the result holds there)
NONFINITE = [
    ("scattered NaN", _with(IMAGE, _scattered(0.03), np.nan), {}, _scattered(0.03), np.nan),
    ("one inf", _with(IMAGE, ONE_PIXEL, np.inf), {}, ONE_PIXEL, np.nan),
    ("one -inf", _with(IMAGE, ONE_PIXEL, -np.inf), {}, ONE_PIXEL, np.nan),
    ("float32 NaN", _with(IMAGE.astype(np.float32), _scattered(0.03), np.nan), {},
     _scattered(0.03), np.nan),
    ("nodata=nan flags inf too", _with(IMAGE, ONE_PIXEL, np.inf), dict(nodata=np.nan), ONE_PIXEL,
     np.nan),
    ("NaN beside nodata=-9999", _with(_with(IMAGE, BORDER, -9999.0), ONE_PIXEL, np.nan),
     dict(nodata=-9999.0), BORDER | ONE_PIXEL, -9999.0),
    ("NaN beside a mask", _with(IMAGE, ONE_PIXEL, np.nan), dict(nodata=BORDER),
     BORDER | ONE_PIXEL, np.nan),
    ("complex with an infinite part", _with(IMAGE.astype(np.complex128), ONE_PIXEL,
                                            complex(3.0, np.inf)), {}, ONE_PIXEL, np.nan),
]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("label, image, nodata, missing, value", NONFINITE,
                         ids=[c[0] for c in NONFINITE])
def test_nan_and_infinite_pixels_are_nodata(path, label, image, nodata, value, missing):
    result = PATHS[path](image, **QUICK, threads=1, **nodata)
    # Exactly the pixels without data hold the nodata value; the others are
    # the result of the same image with those pixels flagged as a mask.
    if np.isnan(value):
        assert np.array_equal(np.isnan(result), missing)
    else:
        assert np.all(result[missing] == value)
    assert np.isfinite(result[~missing]).all()
    flagged = despeckle.filter(np.where(missing, 0, image), **QUICK, threads=1, nodata=missing)
    assert_same_bits(np.where(missing, 0.0, result), np.where(missing, 0.0, flagged))


def test_estimate_leaves_out_the_blocks_of_nonfinite_pixels():
    image = scene(256, 256)
    image[::37, ::41] = np.nan
    image[5, 200] = np.inf
    flags = ~np.isfinite(image)
    assert despeckle.estimate_speckle(image) == despeckle.estimate_speckle(
        np.where(flags, 0, image), nodata=flags)


# (label, image, keywords, the value shown)
OVERFLOW = [
    ("amplitudes times 1e200", _with(IMAGE, (3, 5), 1e200), {}, "1e+200"),
    ("a negative amplitude of -1e200", _with(IMAGE, (3, 5), -1e200), {}, "-1e+200"),
    ("one amplitude of 1.5e154", _with(IMAGE, (40, 2), 1.5e154), {}, "1.5e+154"),
    ("intensities of 1e200", _with(IMAGE, (3, 5), 1e200), dict(input="intensity"), "1e+200"),
    ("a complex amplitude of 1.41e154", _with(IMAGE.astype(np.complex128), (3, 5),
                                              complex(1e154, 1e154)), {}, "1.41421e+154"),
]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("label, image, keywords, shown", OVERFLOW, ids=[c[0] for c in OVERFLOW])
def test_values_whose_square_overflows_are_refused_as_the_command_line_refuses_them(
        path, label, image, keywords, shown):
    with pytest.raises(ValueError) as caught:
        PATHS[path](image, **QUICK, threads=1, **keywords)
    assert str(caught.value) == (
        f"the image holds a value ({shown}) too large to filter: its square overflows")


def test_a_huge_value_without_data_and_one_whose_square_is_a_double_are_filtered():
    huge = _with(IMAGE, ONE_PIXEL, 1e200)
    result = despeckle.filter(huge, **QUICK, threads=1, nodata=ONE_PIXEL)
    assert np.isnan(result[ONE_PIXEL]).all() and np.isfinite(result[~ONE_PIXEL]).all()
    despeckle.filter(_with(IMAGE, ONE_PIXEL, 1.3e154), **QUICK, threads=1)


def checkerboard(side, dark, bright):
    rows, cols = np.indices((side, side))
    return np.where((rows + cols) % 2 == 0, dark, bright).astype(float)


def smooth_texture(side, seed, sigma=1.4, strength=0.1):
    """100 exp(s g), rounded, with g a unit Gaussian field blurred by a
    Gaussian of sigma pixels: its covariance falls slowly from lag 0 to 1
    and fast from lag 3 to 4, which the estimate's texture line through
    lags 3 and 4 turns into a lag-1 correlation above 1."""
    reach = int(np.ceil(4 * sigma))
    offsets = np.arange(-reach, reach + 1)
    taps = np.exp(-0.5 * offsets**2 / sigma**2)
    taps /= taps.sum()
    padded = np.pad(np.random.default_rng(seed).normal(size=(side, side)), reach, mode="edge")
    rows = sum(t * padded[:, i:i + side] for i, t in enumerate(taps))
    field = sum(t * rows[i:i + side, :] for i, t in enumerate(taps))
    field /= np.sqrt(np.mean(field**2))
    return np.clip(np.round(100 * np.exp(strength * field)), 0, 255)


NO_SPECKLE = [
    ("a checkerboard", checkerboard(256, 50, 200),
     r"the image shows no speckle to estimate its number of looks from \(its 256 most "
     r"homogeneous blocks of 16 x 16 pixels give -0.725 looks, not a positive number\): "
     r"give looks=L$"),
    ("speckle in every other column", scene(256, 256) * (np.arange(256) % 2),
     r"the image shows no speckle to estimate its number of looks from \(its \d+ most "
     r"homogeneous blocks of \d+ x \d+ pixels give -0.\d+ looks, not a positive number\): "
     r"give looks=L$"),
    ("a smooth texture", smooth_texture(256, 1),
     r"the image shows no speckle to estimate its number of looks from \(its \d+ most "
     r"homogeneous blocks of 32 x 32 pixels give a lag-1 correlation of 1.4\d*, not one from 0 "
     r"up to, not including, 1\): give looks=L$"),
    ("a constant image", np.full((64, 64), 5.0),
     r"the image has too few homogeneous areas to estimate its number of looks \(0 blocks of "
     r"32 x 32 pixels, at least 16 needed\): give looks=L$"),
]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("label, image, message", NO_SPECKLE, ids=[c[0] for c in NO_SPECKLE])
def test_auto_refuses_an_estimate_no_speckle_gives(path, label, image, message):
    with pytest.raises(ValueError, match=message):
        PATHS[path](image, looks="auto", threads=1)
    # The figures themselves stay available.
    estimate = despeckle.estimate_speckle(image)
    assert estimate["blocks"] == 0 or not estimate["too_few_blocks"]


# estimate_speckle of an image scaled by 2^k is that of the image to the
# bit, where squares or sums overflow (or underflow) a double as well.
SCALES = [("amplitudes times 2^600", False, 600), ("amplitudes times 2^-540", False, -540),
          ("amplitudes times 2^256 (1e77)", False, 256),
          ("intensities times 2^508 (1e153)", True, 508),
          ("intensities times 2^1000", True, 1000)]


@pytest.mark.parametrize("label, intensity, exponent", SCALES, ids=[c[0] for c in SCALES])
def test_the_estimate_of_huge_or_tiny_values_is_that_at_an_ordinary_scale(
        label, intensity, exponent):
    image = scene(192, 192) ** (2 if intensity else 1)
    want = despeckle.estimate_speckle(image, intensity)
    assert not want["too_few_blocks"]
    assert despeckle.estimate_speckle(np.ldexp(image, exponent), intensity) == want
    dask_array = da.from_array(np.ldexp(image, exponent), chunks=(50, 96))
    assert despeckle.dask.estimate_speckle(dask_array, intensity) == want


UNKNOWN = da.from_array(IMAGE, chunks=(20, 24))
UNKNOWN = UNKNOWN[UNKNOWN[:, 0] > -1]
KNOWN_MASK = da.from_array(BORDER, chunks=(20, 24))
UNKNOWN_MASK = KNOWN_MASK[KNOWN_MASK[:, 0] | True]

CHUNKS = [
    ("estimate_speckle", lambda: despeckle.dask.estimate_speckle(UNKNOWN)),
    ("filter, looks=2", lambda: despeckle.dask.filter(UNKNOWN, looks=2)),
    ("filter, six numbers", lambda: despeckle.dask.filter(UNKNOWN, **QUICK)),
    ("filter, looks=auto", lambda: despeckle.dask.filter(UNKNOWN, looks="auto")),
    ("a mask of unknown chunks",
     lambda: despeckle.dask.filter(da.from_array(IMAGE, chunks=(20, 24)), **QUICK,
                                   nodata=UNKNOWN_MASK)),
]


@pytest.mark.parametrize("label, call", CHUNKS, ids=[c[0] for c in CHUNKS])
def test_unknown_chunk_sizes_are_refused_up_front(label, call):
    what = "the nodata mask" if "mask" in label else "the Dask array"
    with pytest.raises(ValueError) as caught:
        call()
    assert str(caught.value) == (
        f"{what}'s chunk sizes are unknown (shape (nan, 56)): call .compute_chunk_sizes() "
        f"on it first")


def test_known_chunk_sizes_after_compute_chunk_sizes_filter_as_numpy():
    known = UNKNOWN.copy().compute_chunk_sizes()
    assert_same_bits(despeckle.dask.filter(known, **QUICK).compute(),
                     despeckle.filter(IMAGE, **QUICK))


# (label, keywords, the error's type, the start of its message)
ARGUMENTS = [
    ("threads beyond 64 bits' int", dict(threads=99999999999), ValueError,
     "threads must be an integer >= 0 and <= 4096"),
    ("threads beyond the command line's 4096", dict(threads=4097), ValueError,
     "threads must be an integer >= 0 and <= 4096"),
    ("negative threads", dict(threads=-1), ValueError, "threads must be an integer >= 0"),
    ("threads as a string", dict(threads="4"), TypeError, "threads must be an integer"),
    ("threads as a float", dict(threads=2.0), TypeError, "threads must be an integer"),
    ("nodata beyond every double", dict(nodata=10**400), ValueError,
     "nodata must be a number a double holds (it is an integer of 401 digits)"),
    ("nodata as a string", dict(nodata="none"), TypeError, "nodata must be a number"),
    ("a mask of integers", dict(nodata=np.zeros(IMAGE.shape, np.int32)), TypeError,
     "nodata must be a number or a boolean mask"),
    ("looks beyond single precision", dict(looks=1e308), ValueError,
     "looks must be a positive finite number that single precision holds"),
    ("looks beyond every double", dict(looks=10**400), ValueError,
     "looks must be a positive finite number that single precision holds"),
    ("looks as a string", dict(looks="2"), TypeError, "looks must be a positive number"),
    ("a correlation beyond single precision", dict(looks=2, speckle_correlation=1e308),
     ValueError, "speckle_correlation must be a number from 0"),
    ("a correlation as a string", dict(looks=2, speckle_correlation="0.3"), TypeError,
     "speckle_correlation must be a number from 0"),
    ("enl beyond every double", dict(looks=2, enl=10**400), ValueError,
     "enl must be a finite number (it is an integer of 401 digits)"),
    ("enl as a string", dict(looks=2, enl="2"), TypeError, "enl must be a real number"),
    ("a fractional window", dict(looks=2, window=7.5), TypeError, "window must be an odd"),
    ("a window as a string", dict(looks=2, window="7"), TypeError, "window must be an odd"),
    ("input as a number", dict(looks=2, input=3), TypeError, "input must be 'amplitude'"),
    ("input of another name", dict(looks=2, input="power"), ValueError,
     "input must be 'amplitude'"),
    ("dtype of no type", dict(looks=2, dtype="single precision"), TypeError,
     "dtype must be np.float64"),
    ("an integer dtype", dict(looks=2, dtype=np.uint16), ValueError, "dtype must be np.float64"),
    ("an image of None", dict(looks=2, image=None), TypeError,
     "the image is not a numeric array (it is None)"),
]


@pytest.mark.parametrize("path", ["numpy", "dask"])
@pytest.mark.parametrize("label, keywords, kind, start", ARGUMENTS, ids=[c[0] for c in ARGUMENTS])
def test_a_wrong_type_is_a_type_error_and_a_wrong_value_a_value_error(
        path, label, keywords, kind, start):
    arguments = dict(QUICK, threads=1)
    if "looks" in keywords:
        arguments = dict(threads=1)
    arguments.update(keywords)
    image = arguments.pop("image", IMAGE)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no NumPy RuntimeWarning on the way
        with pytest.raises(Exception) as caught:
            PATHS[path](image, **arguments)
    error = caught.value
    assert isinstance(error, kind), f"{type(error).__name__}: {error}"
    if kind is ValueError:
        assert not isinstance(error, TypeError)
    else:
        # Still a ValueError, as such arguments raised before.
        assert isinstance(error, ValueError)
    message = str(error)
    assert message.startswith(start), message
    assert "\n" not in message and len(message) < 200


@pytest.mark.parametrize("label, image", [
    ("a boolean image", np.ones((8, 8), bool)),
    ("strings", np.array([["a", "b"]])),
], ids=["boolean", "strings"])
def test_an_image_of_a_wrong_dtype_is_a_type_error(label, image):
    with pytest.raises(TypeError):
        despeckle.filter(image, looks=2)
    with pytest.raises(TypeError):
        despeckle.estimate_speckle(image)


def test_progress_that_is_not_callable_is_a_type_error():
    with pytest.raises(TypeError, match="progress must be callable"):
        despeckle.filter(IMAGE, **QUICK, progress=3)


def test_xarray_refuses_what_is_no_data_array_as_a_type_error():
    with pytest.raises(TypeError, match="takes a DataArray"):
        despeckle.xarray.filter(IMAGE, looks=2)


# xarray: the nodata a result records (attrs["_FillValue"], where rioxarray
# looks) for a nodata number given in any of NumPy's types, and for an
# integer input's encoded _FillValue, which its pixels hold themselves.
FILLS = [
    ("a NumPy float32", np.float32(-9999), IMAGE, None),
    ("a NumPy int16", np.int16(-9999), IMAGE, None),
    ("a Python int", -9999, IMAGE, None),
    ("int16 pixels with an encoded _FillValue", None, IMAGE.astype(np.int16), -9999),
    ("uint16 pixels with an encoded _FillValue", None, IMAGE.astype(np.uint16), 65535),
]


@pytest.mark.parametrize("backing", ["numpy", "dask"])
@pytest.mark.parametrize("label, nodata, values, encoded", FILLS, ids=[c[0] for c in FILLS])
def test_xarray_records_the_nodata_value_the_result_holds(backing, label, nodata, values, encoded):
    marker = encoded if encoded is not None else nodata
    values = values.copy()
    values[:, 0] = marker
    data = values if backing == "numpy" else da.from_array(values, chunks=(20, 24))
    array = xr.DataArray(data, dims=("y", "x"))
    keywords = dict(QUICK, threads=1)
    if encoded is not None:
        array.encoding["_FillValue"] = encoded
    else:
        keywords["nodata"] = nodata
    result = despeckle.xarray.filter(array, **keywords)
    assert result.attrs["_FillValue"] == float(marker)
    assert "_FillValue" not in result.encoding
    out = np.asarray(result.values)
    assert np.all(out[:, 0] == float(marker))
    assert_same_bits(out, despeckle.filter(values, **QUICK, nodata=marker))
