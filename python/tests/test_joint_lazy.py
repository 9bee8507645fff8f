"""Stacks under Dask and xarray: despeckle.dask.filter(..., joint=True) and
despeckle.xarray.filter(..., joint_dim=...) against despeckle.filter(stack,
joint=True) bit for bit, for any chunking; dims, coords, attrs and the
processing record of a joint run."""

import dask
import dask.array as da
import numpy as np
import pytest
import rioxarray  # noqa: F401  (the .rio accessor)
import xarray as xr

import despeckle
import despeckle.dask
import despeckle.xarray
from conftest import QUICK, assert_same_bits, scene

HALO = despeckle.tile_halo(**QUICK)


def dates(count, rows, cols, seed=30):
    """`count` dates of their own speckle; a field twice as bright from
    date 1 on."""
    values = np.stack([scene(rows, cols, seed=seed + c) for c in range(count)])
    values[1:, rows // 4:rows // 2, cols // 2:] *= 2.0
    return values


def speckled(looks, seed, side=128):
    rng = np.random.default_rng(seed)
    level = np.where(np.arange(side) < side // 2, 40.0, 110.0)
    return level * np.sqrt(rng.gamma(looks, 1.0 / looks, (side, side)))


def _border(values):
    marked = values.copy()
    marked[:, :3, :] = -1.0
    marked[1, :, -2:] = -1.0
    return marked


def _mask_per_channel(shape):
    mask = np.zeros(shape, bool)
    mask[0, 5:9, :] = True
    mask[-1, :, 7:10] = True
    return mask


def _mask_of_image(shape):
    mask = np.zeros(shape[1:], bool)
    mask[::7, ::5] = True
    return mask


CHUNKINGS = [
    # label, (C, rows, cols), chunks
    ("chunks that divide the image", (3, 48, 40), (3, 16, 20)),
    ("chunks that do not divide it", (3, 47, 41), (3, 20, 15)),
    ("chunks smaller than the halo", (2, 40, 36), (2, 4, 5)),
    ("single-pixel-wide columns", (2, 24, 20), (2, 24, 1)),
    ("single-pixel-high rows", (2, 20, 18), (2, 1, 18)),
    ("the channels in several chunks", (4, 41, 39), (1, 14, 13)),
    ("the channels unevenly chunked", (3, 36, 36), ((2, 1), (20, 16), (9, 27))),
    ("one chunk", (3, 30, 30), (3, 30, 30)),
    ("an image smaller than the halo", (3, 6, 5), (3, 2, 2)),
    ("tiles on every border and corner", (2, 45, 45), (2, 15, 15)),
]

NODATA = {
    # name: (make the values, the nodata keyword of the NumPy call, of the Dask call)
    "none": (lambda v: v, lambda v: None, lambda v: None),
    "a number": (_border, lambda v: -1.0, lambda v: -1.0),
    "a mask per channel": (lambda v: v, lambda v: _mask_per_channel(v.shape),
                           lambda v: da.from_array(_mask_per_channel(v.shape), chunks=(2, 9, 11))),
    "a mask of the image": (lambda v: v, lambda v: _mask_of_image(v.shape),
                            lambda v: da.from_array(_mask_of_image(v.shape), chunks=(13, 8))),
}


@pytest.mark.parametrize("nodata", sorted(NODATA))
@pytest.mark.parametrize("label, shape, chunks", CHUNKINGS, ids=[c[0] for c in CHUNKINGS])
def test_tiles_equal_the_whole_stacks_result(label, shape, chunks, nodata):
    make, numpy_nodata, dask_nodata = NODATA[nodata]
    values = make(dates(*shape, seed=sum(shape)))
    expected = despeckle.filter(values, **QUICK, nodata=numpy_nodata(values), joint=True,
                                threads=2)
    source = da.from_array(values, chunks=chunks)
    lazy = despeckle.dask.filter(source, **QUICK, nodata=dask_nodata(values), joint=True)
    assert isinstance(lazy, da.Array) and lazy.chunks == source.chunks
    with dask.config.set(scheduler="threads", num_workers=3):
        assert_same_bits(lazy.compute(), expected)


SETTINGS = [
    # label, keywords, dtype
    ("a joint row with its scatterer class", dict(looks=1), np.float64),
    ("a joint row of four looks, float32", dict(looks=4, dtype=np.float32), np.float32),
    ("the union of the channels' tests",
     dict(QUICK, false_alarm=1e-3, scatterer_looks=3.0, scatterer_mask="union",
          channel_looks=1.0), np.float64),
    ("each channel's own targets",
     dict(QUICK, false_alarm=1e-3, scatterer_looks=3.0, scatterer_mask="channel",
          channel_looks=1.0), np.float64),
    ("intensities, aggregated and completed", dict(QUICK, input="intensity", aggregate=1,
                                                   min_region=4), np.float64),
]


@pytest.mark.parametrize("label, keywords, dtype", SETTINGS, ids=[c[0] for c in SETTINGS])
def test_settings_and_types_in_tiles_equal_the_whole_stacks_result(label, keywords, dtype):
    values = _border(dates(3, 50, 44, seed=3))
    expected = despeckle.filter(values, **keywords, nodata=-1.0, joint=True, threads=2)
    lazy = despeckle.dask.filter(da.from_array(values, chunks=(2, 17, 12)), **keywords,
                                 nodata=-1.0, joint=True)
    assert lazy.dtype == dtype
    assert_same_bits(lazy.compute(scheduler="threads"), expected, dtype=dtype)


@pytest.mark.parametrize("dtype", [np.uint16, np.float32, np.complex64])
def test_value_types_in_tiles_follow_the_numpy_path(dtype):
    values = dates(2, 33, 31, seed=7).astype(dtype)
    for domain in ("amplitude", "intensity"):
        expected = despeckle.filter(values, **QUICK, input=domain, joint=True, threads=2)
        lazy = despeckle.dask.filter(da.from_array(values, chunks=(1, 11, 16)), **QUICK,
                                     input=domain, joint=True)
        assert_same_bits(lazy.compute(scheduler="threads"), expected)


def test_the_floors_are_the_whole_stacks_when_some_blocks_have_none():
    # The left blocks hold only zeros and nodata in channel 0 and zeros in
    # channel 1: their floors come from the right blocks.
    values = dates(2, 30, 40, seed=5) + 3.0
    values[:, :, :20] = 0.0
    values[0, 5, 5] = -2.0
    expected = despeckle.filter(values, **QUICK, nodata=-2.0, joint=True, threads=2)
    lazy = despeckle.dask.filter(da.from_array(values, chunks=(2, 15, 10)), **QUICK, nodata=-2.0,
                                 joint=True)
    assert_same_bits(lazy.compute(scheduler="threads"), expected)


def test_looks_auto_estimates_every_channel_as_the_numpy_path_does():
    values = np.stack([speckled(4, seed=1), speckled(1, seed=2), speckled(4, seed=3)])
    lazy = despeckle.dask.filter(da.from_array(values, chunks=(1, 40, 64)), looks="auto",
                                 window=9, joint=True)
    assert_same_bits(lazy.compute(scheduler="threads"),
                     despeckle.filter(values, looks="auto", window=9, joint=True, threads=2))
    estimates = despeckle.dask.estimate_channels(da.from_array(values, chunks=(3, 24, 64)))
    assert estimates == [despeckle.estimate_speckle(channel) for channel in values]


ONE_IMAGE = [
    # label, values, chunks
    ("a 2-D image", scene(40, 36, seed=8), (15, 12)),
    ("a stack of one", scene(40, 36, seed=8)[None], (1, 15, 12)),
]


@pytest.mark.parametrize("label, values, chunks", ONE_IMAGE, ids=[c[0] for c in ONE_IMAGE])
def test_one_image_is_the_single_images_tiles(label, values, chunks):
    keywords = dict(looks=2, passes=2, speckle_correlation=0.3)
    lazy = despeckle.dask.filter(da.from_array(values, chunks=chunks), **keywords, joint=True)
    expected = despeckle.filter(values.reshape(40, 36), **keywords, threads=2)
    assert lazy.shape == values.shape
    assert_same_bits(lazy.compute(scheduler="threads"), expected.reshape(values.shape))


DASK_REFUSALS = [
    # label, array, keywords, error, message
    ("a 4-D array", da.zeros((2, 2, 5, 5)), dict(QUICK), ValueError, "3-D"),
    ("a boolean stack", da.zeros((2, 5, 5), dtype=bool), dict(QUICK), TypeError, "boolean"),
    ("an empty stack", da.zeros((0, 5, 5)), dict(QUICK), ValueError, "empty"),
    ("two passes", da.zeros((2, 5, 5)), dict(QUICK, passes=2), ValueError, "passes must be 1"),
    ("a mask of another shape", da.zeros((2, 5, 5)),
     dict(QUICK, nodata=da.zeros((3, 5), dtype=bool)), ValueError, "neither the image's"),
    ("unknown chunk sizes", da.ones((2, 8, 8))[:, da.arange(8) > 2], dict(QUICK), ValueError,
     "compute_chunk_sizes"),
    ("a bad scatterer mask", da.zeros((2, 5, 5)), dict(QUICK, scatterer_mask="all"), ValueError,
     "scatterer_mask"),
]


@pytest.mark.parametrize("label, array, keywords, error, message", DASK_REFUSALS,
                         ids=[c[0] for c in DASK_REFUSALS])
def test_dask_refusals(label, array, keywords, error, message):
    with pytest.raises(error, match=message):
        despeckle.dask.filter(array, joint=True, **keywords)


def test_a_negative_amplitude_is_refused_when_computed():
    values = dates(2, 30, 30)
    values[1, 20, 25] = -3.0
    lazy = despeckle.dask.filter(da.from_array(values, chunks=(2, 15, 15)), **QUICK, joint=True)
    with pytest.raises(ValueError, match=r"negative amplitude \(-3\) in channel 1 at row 20, "
                                         r"column 25"):
        lazy.compute(scheduler="sync")


def test_on_a_local_cluster_of_two_worker_processes():
    distributed = pytest.importorskip("distributed")
    values = _border(dates(3, 50, 44, seed=12))
    expected = despeckle.filter(values, looks=1, nodata=-1.0, joint=True, threads=2)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            lazy = despeckle.dask.filter(da.from_array(values, chunks=(1, 20, 17)), looks=1,
                                         nodata=-1.0, joint=True)
            result = client.compute(lazy).result()
    assert_same_bits(result, expected)


# --- xarray

BACKINGS = {"numpy": lambda v, chunks: v,
            "dask": lambda v, chunks: da.from_array(v, chunks=chunks)}


def series(values, dims=("time", "y", "x"), backing="numpy", chunks=None):
    sizes = dict(zip(dims, values.shape))
    coords = {"time": np.arange(sizes["time"]) * 12,
              "y": 5000.0 - 10.0 * np.arange(sizes["y"]),
              "x": 300000.0 + 10.0 * np.arange(sizes["x"])}
    if "band" in sizes:
        coords["band"] = np.arange(1, sizes["band"] + 1)
    array = xr.DataArray(BACKINGS[backing](values, chunks or values.shape), dims=dims,
                         coords=coords, attrs={"long_name": "amplitude", "units": "1"},
                         name="sigma0")
    return array.rio.write_crs("EPSG:32633")


@pytest.mark.parametrize("backing", sorted(BACKINGS))
def test_the_joint_dim_is_the_stack_and_dims_coords_attrs_stay(backing):
    values = dates(3, 40, 36, seed=2)
    values[:, :4, :] = -9999.0
    array = series(values, backing=backing, chunks=(1, 20, 18)).rio.write_nodata(-9999.0)
    result = despeckle.xarray.filter(array, looks=1, joint_dim="time")
    assert result.dims == array.dims and result.name == "sigma0"
    for name in ("time", "x", "y"):
        assert np.array_equal(result[name].values, array[name].values)
    assert result.rio.crs == array.rio.crs and result.rio.nodata == -9999.0
    assert result.attrs["long_name"] == "amplitude"
    assert result.attrs["DESPECKLE_JOINT"] == "3 channels of time"
    assert result.attrs["DESPECKLE_LOOKS"] == "1"
    assert (backing == "dask") == isinstance(result.data, da.Array)
    if backing == "dask":
        assert result.chunks == array.chunks
    expected = despeckle.filter(values, looks=1, nodata=-9999.0, joint=True, threads=2)
    assert_same_bits(np.asarray(result.values), expected)


def test_the_record_names_the_joint_setting():
    values = dates(2, 30, 30, seed=4)
    result = despeckle.xarray.filter(series(values), looks=1, joint_dim="time", nodata=None)
    parameters = despeckle._stack.choose_stack_parameters(1, False, {}, None, 2, None, None,
                                                          None).parameters
    record = dict(item.split("=", 1) for item in despeckle._despeckle.processing_record(
        intensity=False, looks=1.0, **despeckle._api.library_arguments(parameters)))
    for key, value in record.items():
        assert result.attrs[key] == value
    assert result.attrs["DESPECKLE_JOINT"] == "2 channels of time"
    if parameters["false_alarm"] != 0:
        assert result.attrs["DESPECKLE_JOINT_SCATTERER_MASK"] in ("guide", "union")


RECORDED_MASKS = [
    # label, keywords, the joint items recorded beside DESPECKLE_JOINT
    ("no scatterer class", dict(QUICK), {}),
    ("the guide's targets", dict(QUICK, false_alarm=1e-3, scatterer_looks=4.0),
     {"DESPECKLE_JOINT_SCATTERER_MASK": "guide"}),
    ("the union at 2.5 looks",
     dict(QUICK, false_alarm=1e-3, scatterer_looks=4.0, scatterer_mask="union",
          channel_looks=2.5),
     {"DESPECKLE_JOINT_SCATTERER_MASK": "union", "DESPECKLE_JOINT_CHANNEL_LOOKS": "2.5"}),
    ("each channel's own at the given looks",
     dict(looks=2, false_alarm=1e-3, scatterer_mask="channel"),
     {"DESPECKLE_JOINT_SCATTERER_MASK": "channel", "DESPECKLE_JOINT_CHANNEL_LOOKS": "2"}),
]


@pytest.mark.parametrize("label, keywords, items", RECORDED_MASKS,
                         ids=[c[0] for c in RECORDED_MASKS])
def test_the_record_names_the_scatterer_class_of_the_stack(label, keywords, items):
    result = despeckle.xarray.filter(series(dates(2, 30, 30, seed=4)), **keywords,
                                     joint_dim="time", nodata=None)
    joint = {key: value for key, value in result.attrs.items()
             if key.startswith("DESPECKLE_JOINT")}
    assert joint == {"DESPECKLE_JOINT": "2 channels of time", **items}


LAYOUTS = [
    # label, dims of the DataArray, the order that makes them (time, y, x)
    ("the joint dim last", ("y", "x", "time"), (2, 0, 1)),
    ("the joint dim between the image's", ("y", "time", "x"), (1, 0, 2)),
]


@pytest.mark.parametrize("backing", sorted(BACKINGS))
@pytest.mark.parametrize("label, dims, order", LAYOUTS, ids=[c[0] for c in LAYOUTS])
def test_the_joint_dim_may_be_anywhere(label, dims, order, backing):
    values = dates(3, 30, 28, seed=6)
    laid_out = np.transpose(values, np.argsort(order))
    array = series(laid_out, dims=dims, backing=backing, chunks=(15, 14, 2)[:3])
    result = despeckle.xarray.filter(array, **QUICK, joint_dim="time", nodata=None)
    assert result.dims == dims
    expected = despeckle.filter(values, **QUICK, joint=True, threads=2)
    assert_same_bits(np.asarray(result.transpose("time", "y", "x").values), expected)


@pytest.mark.parametrize("backing", sorted(BACKINGS))
def test_further_dims_are_filtered_one_stack_at_a_time(backing):
    values = np.stack([dates(2, 30, 30, seed=7), dates(2, 30, 30, seed=9)])
    array = series(values, dims=("band", "time", "y", "x"), backing=backing,
                   chunks=(1, 2, 15, 15))
    result = despeckle.xarray.filter(array, **QUICK, joint_dim="time", nodata=None)
    assert result.dims == array.dims
    for band in range(2):
        assert_same_bits(np.asarray(result.values[band]),
                         despeckle.filter(values[band], **QUICK, joint=True, threads=2))


@pytest.mark.parametrize("backing", sorted(BACKINGS))
def test_looks_auto_records_the_noisiest_channels_estimate(backing):
    values = np.stack([speckled(4, seed=11), speckled(1, seed=12)])
    array = series(values, backing=backing, chunks=(2, 64, 64))
    result = despeckle.xarray.filter(array, looks="auto", window=9, joint_dim="time",
                                     nodata=None)
    noisiest = despeckle.estimate_speckle(values[1])
    assert result.attrs["DESPECKLE_LOOKS_ESTIMATED"] == "YES"
    assert float(result.attrs["DESPECKLE_LOOKS"]) == pytest.approx(noisiest["looks"], rel=1e-6)
    assert "looks=" in result.attrs["DESPECKLE_SPECKLE_ESTIMATE"]
    assert_same_bits(np.asarray(result.values),
                     despeckle.filter(values, looks="auto", window=9, joint=True, threads=2))


MASKS = [
    # label, the mask as a DataArray of these dims
    ("a mask of the image's dims", ("y", "x")),
    ("a mask of the stack's dims", ("time", "y", "x")),
    ("a mask of the stack's dims in another order", ("x", "time", "y")),
]


@pytest.mark.parametrize("label, dims", MASKS, ids=[c[0] for c in MASKS])
def test_a_data_array_mask_is_aligned_by_its_dims(label, dims):
    values = dates(3, 30, 26, seed=13)
    full = _mask_per_channel(values.shape) if len(dims) == 3 else _mask_of_image(values.shape)
    source = ("time", "y", "x") if len(dims) == 3 else ("y", "x")
    mask = xr.DataArray(full, dims=source).transpose(*dims)
    result = despeckle.xarray.filter(series(values), **QUICK, joint_dim="time", nodata=mask)
    expected = despeckle.filter(values, **QUICK, nodata=full, joint=True, threads=2)
    assert_same_bits(np.asarray(result.values), expected)


XARRAY_REFUSALS = [
    # label, the DataArray, keywords, message
    ("a joint dim that is no dim", series(dates(2, 10, 10)), dict(joint_dim="date"),
     "joint_dim 'date' is not a dim"),
    ("a 2-D DataArray", xr.DataArray(scene(10, 10), dims=("y", "x")), dict(joint_dim="y"),
     "two image dims"),
    ("two passes", series(dates(2, 10, 10)), dict(joint_dim="time", passes=2),
     "passes must be 1"),
    ("a mask of other dims", series(dates(2, 10, 10)),
     dict(joint_dim="time", nodata=xr.DataArray(np.zeros((2, 10), bool), dims=("band", "x"))),
     "not among the stack's"),
]


@pytest.mark.parametrize("label, array, keywords, message", XARRAY_REFUSALS,
                         ids=[c[0] for c in XARRAY_REFUSALS])
def test_xarray_refusals(label, array, keywords, message):
    with pytest.raises(ValueError, match=message):
        despeckle.xarray.filter(array, **QUICK, **keywords)
