"""despeckle.dask.filter against despeckle.filter of the whole array, bit
for bit, over chunkings, nodata, borders and tiny images."""

import dask
import dask.array as da
import numpy as np
import pytest

import despeckle
import despeckle.dask
from conftest import QUICK, assert_same_bits, scene

# The halo of QUICK (9: a directional half size of 8, plus 1), asked for
# rather than assumed.
HALO = despeckle.tile_halo(**QUICK)


def _border(values):
    marked = values.copy()
    marked[:3, :] = -1.0
    marked[:, -2:] = -1.0
    return marked


CASES = [
    # label, shape, chunks, nodata
    ("chunks that divide the image", (60, 48), (20, 16), None),
    ("chunks that do not divide it", (61, 47), (25, 18), None),
    ("chunks smaller than the halo", (50, 44), (4, 5), None),
    ("one ragged small chunk at the end", (40, 40), ((30, 7, 3), (20, 20)), None),
    ("a 1 x n image", (1, 57), (1, 10), None),
    ("an n x 1 image", (45, 1), (12, 1), None),
    ("an image smaller than the halo", (5, 4), (2, 2), None),
    ("one chunk", (30, 30), (30, 30), None),
    ("a nodata border", (52, 46), (17, 15), -1.0),
    ("tiles on every border and corner", (45, 45), (15, 15), None),
]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("label, shape, chunks, nodata", CASES, ids=[c[0] for c in CASES])
def test_tiles_equal_the_whole_image_result(label, shape, chunks, nodata, dtype):
    values = scene(*shape, seed=sum(shape))
    if nodata is not None:
        values = _border(values)
    expected = despeckle.filter(values, **QUICK, nodata=nodata, threads=2, dtype=dtype)
    lazy = despeckle.dask.filter(da.from_array(values, chunks=chunks), **QUICK, nodata=nodata,
                                 dtype=dtype)
    assert isinstance(lazy, da.Array) and lazy.dtype == dtype
    assert lazy.chunks == da.from_array(values, chunks=chunks).chunks
    with dask.config.set(scheduler="threads", num_workers=3):
        assert_same_bits(lazy.compute(), expected, dtype=dtype)


PASSES_CASES = [
    # label, shape, chunks
    ("chunks that do not divide the image", (61, 47), (25, 18)),
    ("chunks smaller than the halo", (50, 44), (4, 5)),
    ("tiles on every border and corner", (45, 45), (15, 15)),
]


@pytest.mark.parametrize("label, shape, chunks", PASSES_CASES, ids=[c[0] for c in PASSES_CASES])
def test_the_second_pass_and_completion_in_tiles_equal_the_whole_image_result(label, shape,
                                                                              chunks):
    # Two passes double the halo; dask's overlap follows tile_halo.
    values = scene(*shape, seed=sum(shape) + 1)
    extra = dict(passes=2, min_region=3)
    assert despeckle.tile_halo(**QUICK, **extra) == 2 * HALO
    expected = despeckle.filter(values, **QUICK, **extra, threads=2)
    lazy = despeckle.dask.filter(da.from_array(values, chunks=chunks), **QUICK, **extra)
    with dask.config.set(scheduler="threads", num_workers=3):
        assert_same_bits(lazy.compute(), expected)


def test_a_dask_mask_gives_nan_there_and_the_whole_image_result_elsewhere():
    values = scene(40, 36, seed=3)
    mask = np.zeros(values.shape, bool)
    mask[10:25, 30:] = True
    mask[0, 0] = True
    expected = despeckle.filter(values, **QUICK, nodata=mask, threads=2)
    lazy = despeckle.dask.filter(da.from_array(values, chunks=(13, 11)), **QUICK,
                                 nodata=da.from_array(mask, chunks=(20, 20)))
    assert_same_bits(lazy.compute(scheduler="threads"), expected)


def test_the_floor_is_the_whole_images_when_some_blocks_have_none():
    # The left blocks hold only zeros and nodata; the floor comes from the
    # right ones, and only there.
    values = scene(30, 40, seed=5) + 3.0
    values[:, :20] = 0.0
    values[5, 5] = -2.0
    expected = despeckle.filter(values, **QUICK, nodata=-2.0, threads=2)
    lazy = despeckle.dask.filter(da.from_array(values, chunks=(15, 10)), **QUICK, nodata=-2.0)
    assert_same_bits(lazy.compute(scheduler="threads"), expected)


@pytest.mark.parametrize("dtype", [np.uint16, np.float32, np.complex64])
def test_dtypes_and_intensity_follow_the_numpy_path(dtype):
    values = scene(33, 31, seed=7).astype(dtype)
    for domain in ("amplitude", "intensity"):
        expected = despeckle.filter(values, **QUICK, input=domain, threads=2)
        lazy = despeckle.dask.filter(da.from_array(values, chunks=(11, 16)), **QUICK,
                                     input=domain)
        assert_same_bits(lazy.compute(scheduler="threads"), expected)


def test_preset_keywords_and_bad_input_as_in_the_numpy_path():
    values = scene(40, 40, seed=1)
    lazy = despeckle.dask.filter(da.from_array(values, chunks=20), 2, window=9)
    assert_same_bits(lazy.compute(scheduler="threads"),
                     despeckle.filter(values, 2, window=9, threads=2))
    with pytest.raises(ValueError, match="2-D"):
        despeckle.dask.filter(da.zeros((2, 3, 4)), **QUICK)
    with pytest.raises(ValueError, match="boolean"):
        despeckle.dask.filter(da.zeros((5, 5), dtype=bool), **QUICK)
    with pytest.raises(ValueError, match="missing: patch"):
        despeckle.dask.filter(da.zeros((5, 5)), **dict(QUICK, patch=None))


def test_on_a_local_cluster_of_two_worker_processes():
    distributed = pytest.importorskip("distributed")
    values = scene(64, 50, seed=12)
    values[:, :2] = -1.0
    expected = despeckle.filter(values, **QUICK, nodata=-1.0, threads=2)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            lazy = despeckle.dask.filter(da.from_array(values, chunks=(20, 17)), **QUICK,
                                         nodata=-1.0)
            result = client.compute(lazy).result()
    assert_same_bits(result, expected)


def test_a_nodata_number_beyond_float32_is_nan_in_every_tile():
    # Each tile narrows its own pixels: the flags must be the tile's, not
    # its overlapped data's.
    values = _border(scene(45, 40, seed=9))
    values[values == -1.0] = -1e39
    expected = despeckle.filter(values, **QUICK, nodata=-1e39, threads=2, dtype=np.float32)
    assert np.isnan(expected[:3]).all()
    lazy = despeckle.dask.filter(da.from_array(values, chunks=(12, 14)), **QUICK, nodata=-1e39,
                                 dtype=np.float32)
    assert_same_bits(lazy.compute(scheduler="threads"), expected, dtype=np.float32)
