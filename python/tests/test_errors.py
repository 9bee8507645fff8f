"""Each bad input is a ValueError whose message names the problem."""

import numpy as np
import pytest

import despeckle
from conftest import QUICK, scene

IMAGE = scene(12, 12)

BAD = [
    ("3-D image", dict(image=np.zeros((2, 3, 4))), "2-D"),
    ("1-D image", dict(image=np.zeros(10)), "2-D"),
    ("empty image", dict(image=np.zeros((0, 5))), "empty"),
    ("object dtype", dict(image=np.array([[1, None], [2, 3]], dtype=object)), "not numeric"),
    ("strings", dict(image=np.array([["a", "b"]])), "not numeric"),
    ("boolean image", dict(image=np.ones((4, 4), bool)), "boolean"),
    ("even window", dict(window=4), "window (windowSize) must be an odd integer"),
    ("fractional window", dict(window=7.5), "window must be an odd integer"),
    ("zero patch", dict(patch=0), "patch (patchSize) must be an odd integer"),
    ("huge window", dict(window=2**40), "window must be an odd integer"),
    ("NaN threshold", dict(threshold=float("nan")), "threshold must be a finite number"),
    ("zero bandwidth", dict(bandwidth=0.0), "bandwidth (h) must make h*h neither 0"),
    ("tiny kernel radius", dict(kernel_radius=0.01), "kernel_radius (kernelRadius) must give"),
    ("string enl", dict(enl="2"), "enl must be a real number"),
    ("bad input domain", dict(input="power"), "input must be 'amplitude' or 'intensity'"),
    ("negative threads", dict(threads=-1), "threads must be an integer >= 0"),
    ("negative intensity", dict(image=np.where(np.eye(12) > 0, -4.0, IMAGE), input="intensity"),
     "negative intensity"),
    ("negative amplitude", dict(image=np.where(np.eye(12) > 0, -4.0, IMAGE)),
     "negative amplitude (-4) at row 0, column 0"),
    ("mask of another shape", dict(nodata=np.zeros((3, 3), bool)), "nodata mask's shape"),
    ("mask of integers", dict(nodata=np.zeros((12, 12), np.int32)), "boolean mask"),
    ("nodata string", dict(nodata="none"), "nodata must be a number"),
    ("progress not callable", dict(progress=3), "progress must be callable"),
    ("min_region 0", dict(min_region=0), "min_region (minRegion) must be an integer of at least 1"),
    ("fractional min_region", dict(min_region=2.5), "min_region must be an integer of at least 1"),
    ("boolean min_region", dict(min_region=True), "min_region must be a number"),
    ("three passes", dict(passes=3), "passes must be 1 or 2"),
    ("NaN second threshold", dict(second_threshold=float("nan")),
     "second_threshold (secondThreshold) must be a finite number"),
    ("huge second enl", dict(second_enl=3e9), "second_enl (secondEnl) must be less than 2^30"),
]


@pytest.mark.parametrize("label, change, mentions", BAD, ids=[b[0] for b in BAD])
def test_bad_input_is_a_value_error_naming_the_problem(label, change, mentions):
    arguments = dict(QUICK, image=IMAGE, threads=1)
    arguments.update(change)
    image = arguments.pop("image")
    with pytest.raises(ValueError) as caught:
        despeckle.filter(image, **arguments)
    assert mentions in str(caught.value)


@pytest.mark.parametrize("missing", ["enl", "window", "patch"])
def test_without_looks_every_parameter_is_needed(missing):
    arguments = {k: v for k, v in QUICK.items() if k != missing}
    with pytest.raises(ValueError, match=f"without looks= every parameter.*missing: {missing}"):
        despeckle.filter(IMAGE, **arguments)


@pytest.mark.parametrize("looks", [0, -1, float("nan"), float("inf"), "2", True])
def test_looks_must_be_a_positive_number(looks):
    with pytest.raises(ValueError, match="looks must be a positive"):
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
