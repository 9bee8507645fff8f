"""One schema for how a result was made: the xarray result's attrs are the
command line's processing record, so that a raster written from them
carries the tool's metadata; the input's name and band description stay;
the Python keywords are the tool's options and --json keys."""

import inspect
import json
import re
import subprocess
import sys

import numpy as np
import pytest
import rasterio
import xarray as xr

import despeckle
import despeckle.dask
import despeckle.xarray
from conftest import SOURCE_DIR

rioxarray = pytest.importorskip("rioxarray")

SAMPLE = SOURCE_DIR / "data" / "sample_geo.tif"


def record_tags(path):
    """The processing record among a raster's dataset tags."""
    with rasterio.open(path) as f:
        return {key: value for key, value in f.tags().items() if key.startswith("DESPECKLE_")}


# (command-line options, keywords of despeckle.xarray.filter): runs that
# differ in every item of the record (the looks, their estimate, a given
# correlation, the domain, parameters beyond the classic filter).
RUNS = [
    (["--looks", "2"], dict(looks=2)),
    (["--looks", "2", "--fast", "--window", "7"], dict(looks=2, fast=True, window=7)),
    (["--looks", "1.5", "--input", "intensity"], dict(looks=1.5, input="intensity")),
    (["--looks", "4", "--speckle-correlation", "0.3", "--passes", "2"],
     dict(looks=4, speckle_correlation=0.3, passes=2)),
    (["--looks", "auto"], dict(looks="auto")),
    (["--looks", "auto", "--speckle-correlation", "0.2", "--min-region", "3"],
     dict(looks="auto", speckle_correlation=0.2, min_region=3)),
]


@pytest.mark.parametrize("chunks", [None, 64], ids=["numpy", "dask"])
@pytest.mark.parametrize("options, keywords", RUNS, ids=[" ".join(o) for o, _ in RUNS])
def test_a_raster_written_from_the_attrs_carries_the_command_lines_record(
        tool, tmp_path, options, keywords, chunks):
    tool_out = tmp_path / "tool.tif"
    subprocess.run([tool, *options, str(SAMPLE), "-o", str(tool_out)], check=True,
                   capture_output=True)
    opened = rioxarray.open_rasterio(SAMPLE, chunks=None if chunks is None else
                                     {"y": chunks, "x": chunks}, lock=False)
    result = despeckle.xarray.filter(opened.isel(band=0), **keywords)
    python_out = tmp_path / "python.tif"
    result.rio.to_raster(python_out)
    expected = record_tags(tool_out)
    assert "DESPECKLE_PARAMETERS" in expected
    assert record_tags(python_out) == expected
    # The attrs hold the items as the raster does: strings.
    assert {k: v for k, v in result.attrs.items() if k.startswith("DESPECKLE_")} == expected


def test_a_run_without_looks_records_no_looks():
    # The classic form, which the six numbers alone stand for, records no
    # looks either.
    image = xr.DataArray(np.full((24, 24), 50.0), dims=("y", "x"))
    six = dict(enl=1.0, threshold=0.35, bandwidth=0.875, kernel_radius=1.25, window=9, patch=5)
    attrs = despeckle.xarray.filter(image, **six, nodata=None).attrs
    assert attrs == {"DESPECKLE_VERSION": despeckle.__version__,
                     "DESPECKLE_PARAMETERS": "1 0.35 0.875 1.25 9 5",
                     "DESPECKLE_DOMAIN": "amplitude"}


def test_items_that_differ_between_images_are_json_lists_of_their_records():
    rng = np.random.default_rng(5)
    # One look and eight: estimates (and preset rows) of their own.
    bands = np.stack([np.sqrt(rng.gamma(1.0, 100.0, (128, 128))),
                      np.sqrt(rng.gamma(8.0, 12.5, (128, 128)))])
    stacked = despeckle.xarray.filter(xr.DataArray(bands, dims=("band", "y", "x")),
                                      looks="auto", nodata=None)
    singles = [despeckle.xarray.filter(xr.DataArray(image, dims=("y", "x")), looks="auto",
                                       nodata=None).attrs for image in bands]
    assert singles[0]["DESPECKLE_LOOKS"] != singles[1]["DESPECKLE_LOOKS"]
    keys = list(dict.fromkeys([*singles[0], *singles[1]]))
    assert list(stacked.attrs) == keys
    for key in keys:
        values = [single.get(key) for single in singles]
        if values[0] == values[1]:
            assert stacked.attrs[key] == values[0], key
        else:
            assert json.loads(stacked.attrs[key]) == values, key


def test_an_inputs_old_and_record_attrs_are_replaced():
    image = xr.DataArray(np.full((24, 24), 50.0), dims=("y", "x"),
                         attrs={"despeckle_parameters": "{}", "despeckle_looks": 3.0,
                                "DESPECKLE_SPECKLE_ESTIMATE": "looks=3", "units": "1"})
    attrs = despeckle.xarray.filter(image, looks=2, nodata=None).attrs
    assert attrs["units"] == "1" and attrs["DESPECKLE_LOOKS"] == "2"
    assert not any(key.startswith("despeckle_") for key in attrs)
    assert "DESPECKLE_SPECKLE_ESTIMATE" not in attrs


# (name, attrs, the band description written)
NAMES = [
    ("sigma0", {"long_name": "VV backscatter"}, "VV backscatter"),
    ("sigma0", {}, "sigma0"),
    (None, {}, None),
]


@pytest.mark.parametrize("chunks", [None, 32], ids=["numpy", "dask"])
@pytest.mark.parametrize("name, attrs, description", NAMES)
def test_the_result_keeps_the_inputs_name_and_band_description(
        tmp_path, chunks, name, attrs, description):
    opened = rioxarray.open_rasterio(SAMPLE, chunks=None if chunks is None else
                                     {"y": chunks, "x": chunks}, lock=False).isel(band=0)
    opened.name = name
    opened.attrs.update(attrs)
    result = despeckle.xarray.filter(opened, looks=2)
    assert result.name == name
    assert result.attrs.get("long_name") == attrs.get("long_name")
    out = tmp_path / "out.tif"
    result.rio.to_raster(out)
    with rasterio.open(out) as f:
        assert f.descriptions == (description,)


# The scatterer test's looks: the tool takes them from the row --looks
# chooses; only Python, which can filter without looks=, takes them alone.
KEYWORDS_WITHOUT_OPTION = {"scatterer_looks"}


def test_the_parameter_keywords_are_the_tools_options_and_json_keys(tool, tmp_path):
    shown = subprocess.run([tool, "--help"], check=True, capture_output=True, text=True).stdout
    options = set(re.findall(r"^ {2}(--[a-z0-9-]+)", shown, flags=re.M))
    scene = tmp_path / "scene.bin"
    scene.write_text("2 3\n1 2 3\n4 5 6\n")
    done = subprocess.run([tool, "--looks", "2", "--json", "--text", str(scene), "-o",
                           str(tmp_path / "out.bmp")], check=True, capture_output=True, text=True)
    json_keys = set(json.loads(done.stdout)["parameters"])
    rows = despeckle._despeckle.parameter_table()
    assert rows
    for row in rows:
        assert row["json"] in json_keys, row["keyword"]
        if row["keyword"] in KEYWORDS_WITHOUT_OPTION:
            assert row["option"] == "", row["keyword"]
            continue
        assert row["option"] in options, row["keyword"]
        # The option is the keyword spelled as an option.
        assert row["option"] == "--" + row["keyword"].replace("_", "-")
    assert json_keys == {row["json"] for row in rows}


@pytest.mark.parametrize("function", [despeckle.filter, despeckle.dask.filter,
                                      despeckle.xarray.filter],
                         ids=["numpy", "dask", "xarray"])
def test_every_filter_names_each_parameter_keyword(function):
    signature = inspect.signature(function)
    for row in despeckle._despeckle.parameter_table():
        parameter = signature.parameters[row["keyword"]]
        assert parameter.kind is parameter.KEYWORD_ONLY and parameter.default is None
    with pytest.raises(TypeError, match="unexpected keyword argument 'windwo'"):
        function(np.ones((8, 8)) if function is not despeckle.xarray.filter else
                 xr.DataArray(np.ones((8, 8)), dims=("y", "x")), looks=2, windwo=9)


def test_the_distributed_example_writes_the_inputs_description_and_the_tools_record(
        tool, tmp_path):
    pytest.importorskip("distributed")
    described = tmp_path / "described.tif"
    with rasterio.open(SAMPLE) as f:
        profile, data, tags = f.profile, f.read(), f.tags()
    with rasterio.open(described, "w", **profile) as f:
        f.write(data)
        f.update_tags(**tags)
        f.set_band_description(1, "VV amplitude")
    out = tmp_path / "out.tif"
    subprocess.run([sys.executable, str(SOURCE_DIR / "examples" / "distributed_filter.py"),
                    str(described), str(out), "--looks", "2", "--workers", "1", "--chunk", "64"],
                   check=True, capture_output=True, timeout=300)
    tool_out = tmp_path / "tool.tif"
    subprocess.run([tool, "--looks", "2", str(described), "-o", str(tool_out)], check=True,
                   capture_output=True)
    with rasterio.open(out) as f:
        assert f.descriptions == ("VV amplitude",)
    assert record_tags(out) == record_tags(tool_out)
