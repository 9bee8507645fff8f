"""Each bad input is an error of one sentence that names the problem: a
TypeError for an argument of the wrong type, a ValueError (and never a
TypeError) for a wrong value, as NumPy tells them apart."""

import numpy as np
import pytest

import despeckle
from conftest import QUICK, scene

IMAGE = scene(12, 12)

# (label, change, the error's class, what its message says)
BAD = [
    ("3-D image", dict(image=np.zeros((2, 3, 4))), ValueError, "2-D"),
    ("1-D image", dict(image=np.zeros(10)), ValueError, "2-D"),
    ("empty image", dict(image=np.zeros((0, 5))), ValueError, "empty"),
    ("object dtype", dict(image=np.array([[1, None], [2, 3]], dtype=object)), TypeError,
     "not numeric"),
    ("strings", dict(image=np.array([["a", "b"]])), TypeError, "not numeric"),
    ("3-D strings", dict(image=np.full((2, 2, 2), "a")), TypeError, "not numeric"),
    ("None for the image", dict(image=None), TypeError,
     "the image is not a numeric array (it is None)"),
    ("boolean image", dict(image=np.ones((4, 4), bool)), TypeError, "boolean"),
    ("even window", dict(window=4), ValueError, "window (windowSize) must be an odd integer"),
    ("fractional window", dict(window=7.5), TypeError, "window must be an odd integer"),
    ("infinite window", dict(window=float("inf")), TypeError, "window must be an odd integer"),
    ("zero patch", dict(patch=0), ValueError, "patch (patchSize) must be an odd integer"),
    ("huge window", dict(window=2**40), ValueError, "window must be an odd integer"),
    ("NaN threshold", dict(threshold=float("nan")), ValueError,
     "threshold must be a finite number"),
    ("zero bandwidth", dict(bandwidth=0.0), ValueError, "bandwidth (h) must make h*h neither 0"),
    ("tiny kernel radius", dict(kernel_radius=0.01), ValueError,
     "kernel_radius (kernelRadius) must give"),
    ("string enl", dict(enl="2"), TypeError, "enl must be a real number"),
    ("complex enl", dict(enl=1j), TypeError, "enl must be a real number"),
    ("bad input domain", dict(input="power"), ValueError,
     "input must be 'amplitude' or 'intensity'"),
    ("input None", dict(input=None), TypeError, "input must be 'amplitude' or 'intensity'"),
    ("negative threads", dict(threads=-1), ValueError, "threads must be an integer >= 0"),
    ("float threads", dict(threads=2.0), TypeError, "threads must be an integer >= 0"),
    ("negative intensity", dict(image=np.where(np.eye(12) > 0, -4.0, IMAGE), input="intensity"),
     ValueError, "negative intensity"),
    ("negative amplitude", dict(image=np.where(np.eye(12) > 0, -4.0, IMAGE)), ValueError,
     "negative amplitude (-4) at row 0, column 0"),
    ("mask of another shape", dict(nodata=np.zeros((3, 3), bool)), ValueError,
     "nodata mask's shape"),
    ("mask of integers", dict(nodata=np.zeros((12, 12), np.int32)), TypeError, "boolean mask"),
    ("nodata string", dict(nodata="none"), TypeError, "nodata must be a number"),
    ("nodata True as a NumPy scalar", dict(nodata=np.array(True)), TypeError,
     "nodata must be a number"),
    ("progress not callable", dict(progress=3), TypeError, "progress must be callable"),
    ("min_region 0", dict(min_region=0), ValueError,
     "min_region (minRegion) must be an integer of at least 1"),
    ("fractional min_region", dict(min_region=2.5), TypeError,
     "min_region must be an integer of at least 1"),
    ("boolean min_region", dict(min_region=True), TypeError, "min_region must be a number"),
    ("three passes", dict(passes=3), ValueError, "passes must be 1 or 2"),
    ("passes as a string", dict(passes="2"), TypeError, "passes must be 1 or 2"),
    ("half an aggregate", dict(aggregate=0.5), TypeError, "aggregate must be 0 or 1"),
    ("NaN second threshold", dict(second_threshold=float("nan")), ValueError,
     "second_threshold (secondThreshold) must be a finite number"),
    ("huge second enl", dict(second_enl=3e9), ValueError,
     "second_enl (secondEnl) must be less than 2^30"),
    ("dtype no dtype names", dict(dtype="single-ish"), TypeError,
     "dtype must be np.float64 or np.float32"),
    ("an integer dtype", dict(dtype=np.int32), ValueError,
     "dtype must be np.float64 or np.float32"),
    ("float16", dict(dtype=np.float16), ValueError, "dtype must be np.float64 or np.float32"),
    ("big-endian float32", dict(dtype=">f4"), ValueError,
     "dtype must be np.float64 or np.float32"),
]


@pytest.mark.parametrize("label, change, kind, mentions", BAD, ids=[b[0] for b in BAD])
def test_a_wrong_type_is_a_type_error_and_a_wrong_value_a_value_error(label, change, kind,
                                                                      mentions):
    arguments = dict(QUICK, image=IMAGE, threads=1)
    arguments.update(change)
    image = arguments.pop("image")
    with pytest.raises(kind) as caught:
        despeckle.filter(image, **arguments)
    if kind is ValueError:
        assert not isinstance(caught.value, TypeError)
    message = str(caught.value)
    assert mentions in message
    assert "\n" not in message


# A wrong type stays a ValueError too, as every bad argument raised before
# the two were told apart (as numpy.AxisError is both a ValueError and an
# IndexError).
def test_a_type_error_is_still_caught_as_a_value_error():
    with pytest.raises(ValueError, match="enl must be a real number"):
        despeckle.filter(IMAGE, **dict(QUICK, enl="2"))


@pytest.mark.parametrize("missing", ["enl", "window", "patch"])
def test_without_looks_every_parameter_is_needed(missing):
    arguments = {k: v for k, v in QUICK.items() if k != missing}
    with pytest.raises(ValueError, match=f"without looks= every parameter.*missing: {missing}"):
        despeckle.filter(IMAGE, **arguments)


@pytest.mark.parametrize("looks, kind", [(0, ValueError), (-1, ValueError),
                                         (float("nan"), ValueError), (float("inf"), ValueError),
                                         ("2", TypeError), (True, TypeError), ([2], TypeError)])
def test_looks_must_be_a_positive_number(looks, kind):
    with pytest.raises(kind, match="looks must be a positive"):
        despeckle.filter(IMAGE, looks)


def test_no_data_pixels_may_hold_negative_values():
    # A nodata marker such as -9999 is no amplitude and is not refused.
    image = IMAGE.copy()
    image[0, :] = -9999.0
    result = despeckle.filter(image, **QUICK, nodata=-9999.0, threads=1)
    assert np.all(result[0] == -9999.0)


def test_tile_halo_refuses_what_filter_refuses():
    with pytest.raises(ValueError, match="windowSize"):
        despeckle.tile_halo(**dict(QUICK, window=2))
