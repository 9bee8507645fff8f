"""despeckle.xarray: dims, coords, attrs, CRS and nodata survive; the
parameters are recorded; a Dask-backed input stays lazy."""

import json

import dask.array as da
import numpy as np
import pytest
import rioxarray  # noqa: F401  (the .rio accessor)
import xarray as xr

import despeckle
import despeckle.xarray
from conftest import QUICK, assert_same_bits, scene


def _georeferenced(values, chunks=None):
    rows, cols = values.shape
    data = values if chunks is None else da.from_array(values, chunks=chunks)
    array = xr.DataArray(
        data, dims=("y", "x"),
        coords={"y": 5000.0 - 10.0 * np.arange(rows), "x": 300000.0 + 10.0 * np.arange(cols)},
        attrs={"long_name": "backscatter amplitude", "units": "1"}, name="sigma")
    array = array.rio.write_crs("EPSG:32633")
    return array.rio.write_nodata(-9999.0)


@pytest.mark.parametrize("chunks", [None, (16, 20)], ids=["numpy", "dask"])
def test_coords_attrs_crs_and_nodata_survive_and_the_parameters_are_recorded(chunks):
    values = scene(40, 36, seed=2)
    values[:4, :] = -9999.0
    array = _georeferenced(values, chunks)
    result = despeckle.xarray.filter(array, looks=2, window=9)
    assert result.dims == array.dims and result.name == "sigma"
    for name in ("x", "y"):
        assert np.array_equal(result[name].values, array[name].values)
    assert result.rio.crs == array.rio.crs
    assert result.rio.nodata == -9999.0
    assert result.attrs["long_name"] == "backscatter amplitude"
    # The command line's processing record: the six of looks=2 with W 9.
    assert result.attrs["DESPECKLE_PARAMETERS"] == "1 0.5 0.7875 0.5 9 9"
    assert result.attrs["DESPECKLE_VERSION"] == despeckle.__version__
    assert result.attrs["DESPECKLE_DOMAIN"] == "amplitude"
    assert result.attrs["DESPECKLE_LOOKS"] == "2"
    assert not any(key.startswith("despeckle_") for key in result.attrs)
    assert (chunks is not None) == isinstance(result.data, da.Array)
    expected = despeckle.filter(values, looks=2, window=9, nodata=-9999.0, threads=2)
    assert_same_bits(np.asarray(result.values), expected)


def test_a_lazy_input_gives_a_lazy_result_that_computes_the_same_bits():
    values = scene(50, 45, seed=4)
    array = _georeferenced(values, (20, 15))
    result = despeckle.xarray.filter(array, **QUICK, input="intensity")
    assert isinstance(result.data, da.Array)
    assert result.chunks == array.chunks
    assert result.attrs["DESPECKLE_DOMAIN"] == "intensity"
    assert_same_bits(result.compute(scheduler="threads").values,
                     despeckle.filter(values, **QUICK, nodata=-9999.0, input="intensity",
                                      threads=2))


def test_data_masked_on_reading_keeps_nan_and_its_encoded_fill_value():
    # As rioxarray opens with masked=True: NaN in the data, _FillValue in
    # the encoding, rio.nodata NaN.
    values = scene(30, 30, seed=6)
    values[0, :] = np.nan
    array = xr.DataArray(values, dims=("y", "x")).rio.write_crs("EPSG:4326")
    array.encoding["_FillValue"] = 0.0
    array.encoding["dtype"] = "uint8"
    result = despeckle.xarray.filter(array, **QUICK)
    assert np.isnan(result.values[0]).all()
    assert result.encoding["_FillValue"] == 0.0
    assert "dtype" not in result.encoding  # the float result is not narrowed back
    assert result.rio.crs == array.rio.crs


def test_a_band_dimension_is_filtered_band_by_band():
    values = np.stack([scene(20, 24, seed=s) for s in (1, 2)])
    array = xr.DataArray(values, dims=("band", "y", "x"), coords={"band": [1, 2]})
    result = despeckle.xarray.filter(array, **QUICK, nodata=None)
    assert result.dims == ("band", "y", "x")
    for band in range(2):
        assert_same_bits(result.values[band], despeckle.filter(values[band], **QUICK, threads=2))


def test_nodata_none_treats_every_pixel_as_data():
    values = scene(20, 20, seed=8)
    values[0, 0] = 7.0
    array = xr.DataArray(values, dims=("y", "x")).rio.write_nodata(7.0)
    result = despeckle.xarray.filter(array, **QUICK, nodata=None)
    assert_same_bits(result.values, despeckle.filter(values, **QUICK, threads=2))


@pytest.mark.parametrize("chunks", [None, (16, 20)], ids=["numpy", "dask"])
def test_dtype_float32_keeps_everything_and_records_the_nodata_it_holds(chunks):
    values = scene(40, 36, seed=2)
    values[:4, :] = 0.1  # a nodata number float32 rounds
    array = _georeferenced(values, chunks)
    result = despeckle.xarray.filter(array, looks=2, nodata=0.1, dtype=np.float32)
    assert result.dtype == np.float32 and result.dims == array.dims
    assert result.rio.crs == array.rio.crs
    held = np.asarray(result.values)[:4, :]
    assert np.all(held == np.float32(0.1))
    # rioxarray's nodata is the value the pixels hold, so that masking by
    # it finds them.
    assert result.rio.nodata == np.float32(0.1)
    assert bool((result == result.rio.nodata)[:4].all())
    assert_same_bits(np.asarray(result.values),
                     despeckle.filter(values, looks=2, nodata=0.1, dtype=np.float32),
                     dtype=np.float32)


def _masked_on_reading():
    values = scene(24, 24, seed=6)
    values[0, :] = np.nan
    array = xr.DataArray(values, dims=("y", "x"))
    array.encoding["_FillValue"] = 0.0
    return array


def _integer_fill():
    values = scene(24, 24, seed=7).astype(np.int16)
    values[:, 0] = -9999
    array = xr.DataArray(values, dims=("y", "x"))
    array.encoding["_FillValue"] = np.int16(-9999)
    return array


def _attribute(key):
    values = scene(24, 24, seed=8)
    values[3:6, 3:6] = -5.0
    return xr.DataArray(values, dims=("y", "x"), attrs={key: -5.0})


# label: (the input, keywords)
NODATA_CONVENTIONS = {
    "masked on reading": (_masked_on_reading, {}),
    "an integer's encoded _FillValue": (_integer_fill, {}),
    "a _FillValue attribute": (lambda: _attribute("_FillValue"), {}),
    "a nodata attribute": (lambda: _attribute("nodata"), {}),
    "a number given": (lambda: _attribute("units"), dict(nodata=-5.0)),
    "a number given, float32": (lambda: _attribute("units"), dict(nodata=-5.0,
                                                                   dtype=np.float32)),
}


@pytest.mark.parametrize("case", NODATA_CONVENTIONS, ids=list(NODATA_CONVENTIONS))
def test_without_rioxarray_the_nodata_is_read_and_written_as_with_it(case, monkeypatch):
    make, keywords = NODATA_CONVENTIONS[case]
    with_rio = despeckle.xarray.filter(make(), **QUICK, **keywords)
    monkeypatch.setattr(despeckle.xarray, "_rio", lambda array: None)
    without = despeckle.xarray.filter(make(), **QUICK, **keywords)
    dtype = keywords.get("dtype", np.float64)
    assert_same_bits(without.values, with_rio.values, dtype=dtype)
    for where in ("attrs", "encoding"):
        got, want = getattr(without, where), getattr(with_rio, where)
        assert set(got) == set(want), where
        for key in want:
            assert np.asarray(got[key]).tobytes() == np.asarray(want[key]).tobytes() or \
                got[key] == want[key], (where, key)
    # And the nodata reached the filter: the flagged pixels hold it.
    flagged = ~np.isfinite(with_rio.values) | (with_rio.values == -5.0) | (
        with_rio.values == -9999.0)
    assert flagged.any()
