"""looks="auto" on Dask arrays: the strip-fed estimate (the bound
SpeckleStatistics) and despeckle.dask.filter, against the NumPy path's
estimate_speckle and filter(looks="auto") of the whole array, bit for bit."""

import sys
import threading

import dask
import dask.array as da
import numpy as np
import pytest

import despeckle
import despeckle.dask
from conftest import SOURCE_DIR, assert_same_bits

sys.path.insert(0, str(SOURCE_DIR / "tools"))
import correlated_speckle  # noqa: E402

SIDE = 256


def clean_scene(side=SIDE):
    """A dark and a bright field and a line of point targets on the bright
    one: homogeneous blocks to estimate from, and blocks that are not."""
    clean = np.full((side, side), 40.0)
    clean[:, side // 2:] = 110.0
    clean[side // 3, side // 2::16] = 2000.0
    return clean


# label: (looks, oversampling, weighting); oversampling 1 is white speckle.
SCENES = {
    "white 4.4 looks": (4.4, 1.0, 1.0),
    "correlated 2 looks": (2, 1.25, 0.75),
}


def speckled(label, seed=7):
    looks, oversampling, weighting = SCENES[label]
    return correlated_speckle.speckled(clean_scene(), looks, oversampling, weighting, seed=seed)


@pytest.fixture(scope="module")
def auto_of():
    """despeckle.filter(image, looks="auto") per scene, computed once."""
    done = {}

    def get(label):
        if label not in done:
            done[label] = despeckle.filter(speckled(label), looks="auto", threads=2)
        return done[label]
    return get


def compute(lazy):
    with dask.config.set(scheduler="threads", num_workers=2):
        return lazy.compute()


# --- the bound accumulator ------------------------------------------------

# label: (values of the scene -> image, mask or None, intensity)
FEEDS = {
    "amplitudes": lambda v: (v, None, False),
    "intensities": lambda v: (v * v, None, True),
    "float32": lambda v: (v.astype(np.float32), None, False),
    "complex64": lambda v: ((v * np.exp(1j * v)).astype(np.complex64), None, False),
    "a mask": lambda v: (v, np.add.outer(np.arange(SIDE), np.arange(SIDE)) % 97 < 40, False),
}


@pytest.mark.parametrize("height", [1, 7, 32, 100])
@pytest.mark.parametrize("feed", FEEDS, ids=list(FEEDS))
def test_strips_of_any_height_give_the_whole_images_estimate(feed, height):
    image, mask, intensity = FEEDS[feed](speckled("correlated 2 looks"))
    expected = despeckle.estimate_speckle(image, intensity, nodata=mask)
    assert not expected["too_few_blocks"]
    statistics = despeckle._despeckle.SpeckleStatistics(SIDE, intensity=intensity)
    for first in range(0, SIDE, height):
        statistics.add_rows(image[first:first + height],
                            mask=None if mask is None else mask[first:first + height])
    assert statistics.estimate() == expected


def test_strips_cut_unevenly_give_the_whole_images_estimate():
    image = speckled("white 4.4 looks")
    cuts = [0, 1, 33, 34, 95, 96, 160, 161, 250, SIDE]
    statistics = despeckle._despeckle.SpeckleStatistics(SIDE)
    for first, end in zip(cuts, cuts[1:]):
        # Rows read in place with a row stride longer than the width (the
        # left part of a wider array).
        wide = np.hstack([image[first:end], np.zeros((end - first, 9))])
        statistics.add_rows(wide[:, :SIDE])
    assert statistics.estimate() == despeckle.estimate_speckle(image)


BAD_ROWS = [
    ("too narrow", dict(array=np.ones((4, SIDE - 1))), "have 255 columns; these statistics "
                                                        "take rows of 256"),
    ("too wide", dict(array=np.ones((4, SIDE + 8))), "have 264 columns"),
    ("1-D", dict(array=np.ones(SIDE)), "must be a 2-D array"),
    ("a mask of floats", dict(array=np.ones((4, SIDE)), mask=np.zeros((4, SIDE))),
     "dtype bool or uint8"),
    ("a mask of another shape", dict(array=np.ones((4, SIDE)), mask=np.zeros((5, SIDE), bool)),
     r"the rows' shape \(4, 256\)"),
    ("a transposed mask", dict(array=np.ones((4, SIDE)), mask=np.zeros((SIDE, 4), bool).T),
     "C-ordered"),
    ("a list for a mask", dict(array=np.ones((4, SIDE)), mask=[[0] * SIDE] * 4), "NumPy array"),
    ("strings", dict(array=np.full((4, SIDE), "a")), "element type"),
]


@pytest.mark.parametrize("label, arguments, message", BAD_ROWS, ids=[b[0] for b in BAD_ROWS])
def test_rows_the_statistics_cannot_take_are_a_value_error(label, arguments, message):
    statistics = despeckle._despeckle.SpeckleStatistics(SIDE)
    with pytest.raises(ValueError, match=message):
        statistics.add_rows(**arguments)


def test_a_statistics_without_columns_is_refused():
    with pytest.raises(ValueError, match="cols must be at least 1"):
        despeckle._despeckle.SpeckleStatistics(0)


# --- despeckle.dask with looks="auto" ---------------------------------------

CHUNKINGS = {
    "one chunk": (SIDE, SIDE),
    "64 x 64": (64, 64),
    "uneven": ((50, 100, 106), (100, 156)),
    "rows fewer than a strip": (13, 40),
    "7-row chunks, merged into bands": (7, SIDE),
}


@pytest.mark.parametrize("chunks", CHUNKINGS, ids=list(CHUNKINGS))
@pytest.mark.parametrize("label", SCENES, ids=list(SCENES))
def test_auto_equals_the_numpy_path_for_any_chunking(label, chunks, auto_of):
    values = speckled(label)
    lazy_input = da.from_array(values, chunks=CHUNKINGS[chunks])
    assert despeckle.dask.estimate_speckle(lazy_input) == despeckle.estimate_speckle(values)
    lazy = despeckle.dask.filter(lazy_input, looks="auto")
    assert lazy.chunks == lazy_input.chunks
    assert_same_bits(compute(lazy), auto_of(label))


def test_the_scenes_take_different_parameters():
    # Otherwise the table above could pass with an estimate that ignores
    # the image.
    chosen = [despeckle._api.choose_parameters(
        "auto", False, {}, None, lambda: despeckle.estimate_speckle(speckled(label)))
        for label in SCENES]
    assert chosen[0].parameters != chosen[1].parameters


def _nodata_border(values):
    marked = values.copy()
    marked[:5, :] = -9999.0
    marked[:, -3:] = -9999.0
    return marked


def _nan_holes(values):
    holed = values.copy()
    holed[40:90, 10:70] = np.nan
    return holed


def _mask():
    mask = np.zeros((SIDE, SIDE), bool)
    mask[100:180, 20:200] = True
    mask[0, :] = True
    return mask


# label: (values -> image, nodata for NumPy, nodata for Dask, input); NaN
# pixels leave their blocks out of the estimate with or without nodata=NaN,
# which then only shows in the result.
INPUTS = {
    "a nodata value": lambda v: (_nodata_border(v), -9999.0, -9999.0, "amplitude"),
    "NaN for nodata": lambda v: (_nan_holes(v), float("nan"), float("nan"), "amplitude"),
    "a Dask mask": lambda v: (v, _mask(), da.from_array(_mask(), chunks=(77, 128)),
                              "amplitude"),
    "a NumPy mask": lambda v: (v, _mask(), _mask(), "amplitude"),
    "complex values": lambda v: ((v * np.exp(0.3j * v)).astype(np.complex64), None, None,
                                 "amplitude"),
    "intensities": lambda v: (v * v, None, None, "intensity"),
}
FLAGS_CHANGE_THE_ESTIMATE = ("a nodata value", "a Dask mask", "a NumPy mask")


@pytest.mark.parametrize("case", INPUTS, ids=list(INPUTS))
def test_auto_with_nodata_and_other_inputs_equals_the_numpy_path(case):
    image, nodata, lazy_nodata, domain = INPUTS[case](speckled("correlated 2 looks"))
    intensity = domain == "intensity"
    expected_estimate = despeckle.estimate_speckle(image, intensity, nodata=nodata)
    if case in FLAGS_CHANGE_THE_ESTIMATE:
        # The flags must matter for the comparison to show anything.
        assert expected_estimate != despeckle.estimate_speckle(image, intensity)
    lazy_input = da.from_array(image, chunks=((50, 100, 106), 64))
    assert despeckle.dask.estimate_speckle(lazy_input, intensity,
                                           nodata=lazy_nodata) == expected_estimate
    lazy = despeckle.dask.filter(lazy_input, looks="auto", nodata=lazy_nodata, input=domain)
    assert_same_bits(compute(lazy), despeckle.filter(image, looks="auto", nodata=nodata,
                                                     input=domain, threads=2))


@pytest.mark.parametrize("image", [np.full((64, 64), 5.0), np.ones((8, 300))],
                         ids=["flat", "too few rows"])
def test_too_few_homogeneous_areas_is_the_numpy_paths_error(image):
    with pytest.raises(ValueError, match="too few homogeneous areas") as numpy_error:
        despeckle.filter(image, looks="auto")
    with pytest.raises(ValueError) as dask_error:
        despeckle.dask.filter(da.from_array(image, chunks=(3, 50)), looks="auto")
    assert str(dask_error.value) == str(numpy_error.value)


# (looks, speckle_correlation)
CORRELATION_CASES = [(2, 0.4), (4, 0.55), ("auto", 0.0), ("auto", 0.3)]


@pytest.mark.parametrize("looks, rho", CORRELATION_CASES)
def test_a_given_speckle_correlation_works_as_in_the_numpy_path(looks, rho):
    values = speckled("correlated 2 looks")
    expected = despeckle.filter(values, looks=looks, speckle_correlation=rho, threads=2)
    lazy = despeckle.dask.filter(da.from_array(values, chunks=(64, 100)), looks=looks,
                                 speckle_correlation=rho)
    assert_same_bits(compute(lazy), expected)
    # The correlation reached the parameters.
    assert not np.array_equal(expected, despeckle.filter(values, looks=looks, threads=2))


def test_overrides_apply_to_the_estimated_row():
    values = speckled("white 4.4 looks")
    lazy = despeckle.dask.filter(da.from_array(values, chunks=64), looks="auto", window=5,
                                 passes=2)
    assert_same_bits(compute(lazy),
                     despeckle.filter(values, looks="auto", window=5, passes=2, threads=2))


class CountingReads:
    """A Dask array of `values` whose blocks note when they are read."""

    def __init__(self, values, chunks):
        self.reads = []
        self._lock = threading.Lock()
        source = da.from_array(values, chunks=chunks)

        def read(block, block_id=None):
            with self._lock:
                self.reads.append(block_id)
            return block
        self.array = source.map_blocks(read, dtype=values.dtype, meta=np.empty((0, 0)))
        self.blocks = source.numblocks


def test_auto_reads_the_array_once_band_after_band_when_filter_is_called():
    counting = CountingReads(speckled("white 4.4 looks"), chunks=(40, 64))
    with dask.config.set(scheduler="threads", num_workers=4):
        lazy = despeckle.dask.filter(counting.array, looks="auto")
    rows, cols = counting.blocks
    assert sorted(counting.reads) == [(i, j) for i in range(rows) for j in range(cols)]
    # Bands in order: no block of a later band before every block of the
    # bands above it.
    band_rows = [i for i, _ in counting.reads]
    assert band_rows == sorted(band_rows)
    assert isinstance(lazy, da.Array)


@pytest.mark.parametrize("arguments, message", [
    (dict(window=4.5), "window must be an odd integer"),
    (dict(enl="2"), "enl must be a real number"),
    (dict(speckle_correlation=1.0), "speckle_correlation must be a number from 0"),
    (dict(input="power"), "input must be 'amplitude' or 'intensity'"),
    (dict(threads=-1), "threads must be an integer >= 0"),
    (dict(dtype=np.int32), "dtype must be np.float64 or np.float32"),
    (dict(nodata=np.zeros((3, 3), bool)), "nodata mask's shape"),
])
def test_bad_arguments_are_refused_before_the_array_is_read(arguments, message):
    counting = CountingReads(speckled("white 4.4 looks"), chunks=64)
    with pytest.raises(ValueError, match=message):
        despeckle.dask.filter(counting.array, looks="auto", **arguments)
    assert counting.reads == []


def test_a_speckle_correlation_needs_looks():
    with pytest.raises(ValueError, match="speckle_correlation needs looks="):
        despeckle.dask.filter(da.ones((32, 32)), speckle_correlation=0.3, enl=1, threshold=0.4,
                              bandwidth=0.8, kernel_radius=1.0, window=7, patch=3)
