"""despeckle.xarray.filter with looks="auto" and speckle_correlation=:
each image estimated on its own, the NumPy path's bits, and attrs that
record what was estimated and used, and that netCDF and GeoTIFF take."""

import json
import sys

import dask.array as da
import numpy as np
import pytest
import xarray as xr

import despeckle
import despeckle.xarray
from conftest import SOURCE_DIR, assert_same_bits

sys.path.insert(0, str(SOURCE_DIR / "tools"))
import correlated_speckle  # noqa: E402

SIDE = 192


def speckled(looks, oversampling, weighting, seed):
    clean = np.full((SIDE, SIDE), 40.0)
    clean[:, SIDE // 2:] = 110.0
    clean[SIDE // 3, SIDE // 2::16] = 2000.0
    return correlated_speckle.speckled(clean, looks, oversampling, weighting, seed=seed)


# Two images of one stack whose estimates take different preset rows: one
# look of white speckle, eight of correlated.
BANDS = np.stack([speckled(1, 1.0, 1.0, seed=3), speckled(8, 1.25, 0.54, seed=4)])
BACKINGS = {"numpy": lambda v: v, "dask": lambda v: da.from_array(v, chunks=(1, 50, 64))}


def stack(backing, values=BANDS):
    bands, rows, cols = values.shape
    return xr.DataArray(BACKINGS[backing](values), dims=("band", "y", "x"),
                        coords={"band": np.arange(1, bands + 1),
                                "y": 5000.0 - 10.0 * np.arange(rows),
                                "x": 300000.0 + 10.0 * np.arange(cols)},
                        attrs={"long_name": "amplitude"})


def f32(value):
    return float(repr(np.float32(value)))


def numbers(text):
    """The numbers of a record's item, "1 0.5 ...", as floats."""
    return [float(word) for word in text.split()]


def six(parameters):
    """The record's DESPECKLE_PARAMETERS numbers of a parameters dict."""
    return [f32(parameters[name]) for name in despeckle._api.SIX]


ESTIMATE_WORDS = ("looks", "row_lag1", "row_lag2", "col_lag1", "col_lag2", "texture", "blocks",
                  "block_side")


def estimate_words(text):
    """DESPECKLE_SPECKLE_ESTIMATE's "name=value" words as a dict of floats."""
    words = dict(word.split("=") for word in text.split())
    assert tuple(words) == ESTIMATE_WORDS
    return {name: float(value) for name, value in words.items()}


def recorded_estimate(estimate):
    """What the record keeps of an estimate_speckle dict (single precision)."""
    return {name: f32(estimate[name]) for name in ESTIMATE_WORDS}


def assert_netcdf_and_geotiff_types(attrs):
    for key, value in attrs.items():
        assert type(value) in (str, int, float), f"{key} is a {type(value).__name__}"


@pytest.mark.parametrize("backing", BACKINGS)
def test_each_image_is_estimated_on_its_own_and_filtered_as_the_numpy_path(backing):
    result = despeckle.xarray.filter(stack(backing), looks="auto", nodata=None)
    assert (backing == "dask") == isinstance(result.data, da.Array)
    estimates = [despeckle.estimate_speckle(image) for image in BANDS]
    for band, image in enumerate(BANDS):
        assert_same_bits(np.asarray(result.values[band]),
                         despeckle.filter(image, looks="auto", threads=2))
    attrs = result.attrs
    assert attrs["long_name"] == "amplitude"
    assert attrs["DESPECKLE_LOOKS_ESTIMATED"] == "YES"
    # What differs between the images is a JSON list of their values.
    assert [float(v) for v in json.loads(attrs["DESPECKLE_LOOKS"])] == [
        f32(e["looks"]) for e in estimates]
    assert [estimate_words(v) for v in json.loads(attrs["DESPECKLE_SPECKLE_ESTIMATE"])] == [
        recorded_estimate(e) for e in estimates]
    correlations = [f32(max(0.0, (e["row_lag1"] + e["col_lag1"]) / 2)) for e in estimates]
    assert [float(v) for v in json.loads(attrs["DESPECKLE_SPECKLE_CORRELATION"])] == correlations
    rows = [despeckle._api._despeckle.nearest_row_looks(float(np.float32(e["looks"])))
            for e in estimates]
    expected = [despeckle.recommended(row, speckle_correlation=rho)
                for row, rho in zip(rows, correlations)]
    assert expected[0] != expected[1]
    assert [numbers(v) for v in json.loads(attrs["DESPECKLE_PARAMETERS"])] == [
        six(e) for e in expected]
    assert_netcdf_and_geotiff_types(attrs)


@pytest.mark.parametrize("backing", BACKINGS)
def test_one_image_records_numbers_and_one_parameter_set(backing):
    image = BANDS[1]
    array = xr.DataArray(BACKINGS[backing](image[None])[0], dims=("y", "x"))
    result = despeckle.xarray.filter(array, looks="auto", window=9)
    estimate = despeckle.estimate_speckle(image)
    assert_same_bits(np.asarray(result.values),
                     despeckle.filter(image, looks="auto", window=9, threads=2))
    assert float(result.attrs["DESPECKLE_LOOKS"]) == f32(estimate["looks"])
    assert float(result.attrs["DESPECKLE_SPECKLE_CORRELATION"]) == f32(
        (estimate["row_lag1"] + estimate["col_lag1"]) / 2)
    assert estimate_words(result.attrs["DESPECKLE_SPECKLE_ESTIMATE"]) == recorded_estimate(
        estimate)
    assert numbers(result.attrs["DESPECKLE_PARAMETERS"])[4] == 9
    assert_netcdf_and_geotiff_types(result.attrs)


@pytest.mark.parametrize("backing", BACKINGS)
def test_the_inputs_nodata_is_left_out_of_each_estimate(backing):
    values = BANDS.copy()
    values[:, :7, :] = -9999.0
    array = stack(backing, values)
    array.attrs["_FillValue"] = -9999.0
    result = despeckle.xarray.filter(array, looks="auto")
    estimates = [estimate_words(v)
                 for v in json.loads(result.attrs["DESPECKLE_SPECKLE_ESTIMATE"])]
    for band, image in enumerate(values):
        assert estimates[band] == recorded_estimate(
            despeckle.estimate_speckle(image, nodata=-9999.0))
        # (The record keeps no candidate_blocks, which the nodata changes.)
        assert despeckle.estimate_speckle(image, nodata=-9999.0) != despeckle.estimate_speckle(
            image)
        assert_same_bits(np.asarray(result.values[band]),
                         despeckle.filter(image, looks="auto", nodata=-9999.0, threads=2))


# (looks, speckle_correlation)
GIVEN = [(2, 0.3), ("auto", 0.3), ("auto", 0.0)]


@pytest.mark.parametrize("backing", BACKINGS)
@pytest.mark.parametrize("looks, rho", GIVEN)
def test_a_given_correlation_is_used_and_recorded(backing, looks, rho):
    result = despeckle.xarray.filter(stack(backing), looks=looks, speckle_correlation=rho,
                                     nodata=None)
    for band, image in enumerate(BANDS):
        assert_same_bits(np.asarray(result.values[band]), despeckle.filter(
            image, looks=looks, speckle_correlation=rho, threads=2))
    assert float(result.attrs["DESPECKLE_SPECKLE_CORRELATION"]) == f32(rho)
    assert ("DESPECKLE_LOOKS_ESTIMATED" in result.attrs) == (looks == "auto")
    assert ("DESPECKLE_SPECKLE_ESTIMATE" in result.attrs) == (looks == "auto")
    if looks != "auto":
        assert result.attrs["DESPECKLE_LOOKS"] == str(looks)
        assert numbers(result.attrs["DESPECKLE_PARAMETERS"]) == six(despeckle.recommended(
            looks, speckle_correlation=rho))
    assert_netcdf_and_geotiff_types(result.attrs)


def test_a_rerun_with_a_given_looks_drops_the_inputs_estimate():
    # A product filtered with looks="auto" and filtered again with looks=2
    # must not claim an estimate it did not make.
    first = despeckle.xarray.filter(stack("numpy"), looks="auto", nodata=None)
    again = despeckle.xarray.filter(first, looks=2, nodata=None)
    assert again.attrs["DESPECKLE_LOOKS"] == "2"
    for key in ("DESPECKLE_LOOKS_ESTIMATED", "DESPECKLE_SPECKLE_ESTIMATE",
                "DESPECKLE_SPECKLE_CORRELATION"):
        assert key not in again.attrs


@pytest.mark.parametrize("backing", BACKINGS)
def test_an_image_without_enough_homogeneous_areas_is_the_numpy_paths_error(backing):
    values = np.stack([BANDS[0], np.full((SIDE, SIDE), 5.0)])
    with pytest.raises(ValueError) as numpy_error:
        despeckle.filter(values[1], looks="auto")
    with pytest.raises(ValueError) as error:
        despeckle.xarray.filter(stack(backing, values), looks="auto", nodata=None)
    assert str(error.value) == str(numpy_error.value)
    assert "too few homogeneous areas" in str(error.value)


def _netcdf(result, path):
    pytest.importorskip("scipy")
    result.to_netcdf(path / "out.nc", engine="scipy")
    with xr.open_dataarray(path / "out.nc", engine="scipy") as back:
        return dict(back.attrs)


def _geotiff(result, path):
    pytest.importorskip("rioxarray")
    rasterio = pytest.importorskip("rasterio")
    result.rio.write_crs("EPSG:32633").rio.to_raster(path / "out.tif")
    with rasterio.open(path / "out.tif") as source:
        return source.tags()


WRITERS = {"netcdf": _netcdf, "geotiff": _geotiff}


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("looks, rho", [("auto", None), (2, 0.3)])
def test_the_attrs_survive_a_file(tmp_path, writer, looks, rho):
    result = despeckle.xarray.filter(stack("numpy"), looks=looks, speckle_correlation=rho,
                                     nodata=None)
    back = WRITERS[writer](result, tmp_path)
    for key, value in result.attrs.items():
        if not key.startswith("despeckle_"):
            continue
        if isinstance(value, str):
            assert back[key] == value, key
        else:
            assert float(back[key]) == value, key
