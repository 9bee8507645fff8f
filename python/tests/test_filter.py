"""despeckle.filter against the command line and across dtypes, layouts,
nodata, presets and domains."""

import json
import subprocess
import warnings

import numpy as np
import pytest
import rasterio

import despeckle
from conftest import QUICK, SOURCE_DIR, assert_same_bits, scene


def test_equals_the_command_lines_float_geotiff(tool, tmp_path):
    sample = SOURCE_DIR / "data" / "sample.bmp"
    out = tmp_path / "out.tif"
    subprocess.run([tool, "--looks", "2", str(sample), "-o", str(out)], check=True,
                   capture_output=True)
    with rasterio.open(sample) as f:
        image = f.read(1)
    with rasterio.open(out) as f:
        written = f.read(1)
    assert written.dtype == np.float32
    result = despeckle.filter(image, looks=2, threads=3)
    assert result.dtype == np.float64 and result.shape == image.shape
    assert np.array_equal(result.astype(np.float32).view(np.uint32), written.view(np.uint32))
    # dtype=np.float32 is the written float32 result itself.
    assert_same_bits(despeckle.filter(image, looks=2, threads=3, dtype=np.float32), written,
                     dtype=np.float32)


def _complex(values, dtype):
    # An angle per pixel.
    angle = np.linspace(0.0, 6.0, values.size).reshape(values.shape)
    return (values * np.exp(1j * angle)).astype(dtype)


LAYOUTS = {
    "uint8": lambda v: np.minimum(v, 255).astype(np.uint8),
    "uint16": lambda v: v.astype(np.uint16),
    "int16": lambda v: v.astype(np.int16),
    "int64": lambda v: v.astype(np.int64),
    "float32": lambda v: v.astype(np.float32),
    "float64": lambda v: v.copy(),
    "big-endian float64": lambda v: v.astype(">f8"),
    "float16": lambda v: np.minimum(v, 2048).astype(np.float16),
    "complex64": lambda v: _complex(v, np.complex64),
    "complex128": lambda v: _complex(v, np.complex128),
    "Fortran order float64": lambda v: np.asfortranarray(v),
    "Fortran order float32": lambda v: np.asfortranarray(v.astype(np.float32)),
    "strided view": lambda v: np.repeat(np.repeat(v, 2, axis=0), 3, axis=1)[::2, ::3],
    "rows of a wider array": lambda v: np.pad(v, ((0, 0), (2, 5)))[:, 2:-5],
    "negative row stride": lambda v: v[::-1].copy()[::-1],
    "negative column stride": lambda v: v[:, ::-1].copy()[:, ::-1],
    "transposed view": lambda v: v.T.copy().T,
    "one column": lambda v: v[:, :1],
    "one row": lambda v: v[:1, :],
}


@pytest.mark.parametrize("layout", LAYOUTS, ids=list(LAYOUTS))
def test_every_dtype_and_layout_equals_the_c_ordered_float64_result(layout):
    values = scene(37, 29, seed=4)
    given = LAYOUTS[layout](values)
    if given.dtype.kind == "c":
        # |z| as libm's hypot gives it in float64 (np.abs of complex values
        # may differ from it in the last bit).
        same = np.hypot(given.real.astype(np.float64), given.imag.astype(np.float64))
    else:
        same = np.ascontiguousarray(given, dtype=np.float64)
    expected = despeckle.filter(same, **QUICK, threads=2)
    assert_same_bits(despeckle.filter(given, **QUICK, threads=2), expected)


def test_float64_and_float32_are_read_in_place_and_the_result_owns_its_buffer():
    # In place: the library's working copy is its own, so the input is
    # left as it was; the result is backed by the library's buffer.
    values = scene(20, 30)
    wide = np.pad(values, ((0, 0), (0, 4)))[:, :30]
    before = wide.copy()
    result = despeckle.filter(wide, **QUICK, threads=1)
    assert np.array_equal(wide, before)
    assert result.flags.c_contiguous and result.flags.writeable
    assert not result.flags.owndata and result.base is not None
    result[0, 0] = -1.0  # writable without touching anything else
    assert np.array_equal(wide, before)


def test_every_thread_count_gives_the_same_bits():
    values = scene(64, 48, seed=2)
    expected = despeckle.filter(values, looks=1, threads=1)
    for threads in (0, 2, 5):
        assert_same_bits(despeckle.filter(values, looks=1, threads=threads), expected)


@pytest.mark.parametrize("looks, fast", [(1, False), (2, False), (2, True), (3.5, False),
                                         (0.5, False), (20, True)])
def test_looks_fill_in_the_recommended_parameters_and_keywords_override(looks, fast):
    values = scene(30, 30, seed=3)
    preset = despeckle.recommended(looks, fast=fast)
    assert set(preset) == {"enl", "threshold", "bandwidth", "kernel_radius", "window", "patch",
                           "min_region", "passes", "second_threshold", "second_enl",
                           "false_alarm", "scatterer_looks", "aggregate"}
    assert_same_bits(despeckle.filter(values, looks, fast=fast, threads=2),
                     despeckle.filter(values, **preset, threads=2))
    overridden = dict(preset, window=7, threshold=0.5)
    assert_same_bits(despeckle.filter(values, looks, fast=fast, window=7, threshold=0.5,
                                      threads=2),
                     despeckle.filter(values, **overridden, threads=2))


def _command_line_parameters(tool, tmp_path, looks, fast):
    """The parameters the tool runs with for --looks L (--fast), as its
    --json object reports them."""
    scene_path = tmp_path / "scene.bin"
    if not scene_path.exists():
        scene_path.write_text("2 3\n1 2 3\n4 5 6\n")
    args = [tool, "--looks", repr(looks), "--json", "--text", str(scene_path),
            "-o", str(tmp_path / "out.bmp")] + (["--fast"] if fast else [])
    done = subprocess.run(args, check=True, capture_output=True, text=True)
    return json.loads(done.stdout)["parameters"]


# Measured rows, looks between rows (the row below serves) and beyond the
# last one, each with its faster setting.
@pytest.mark.parametrize("looks", [0.5, 1, 2, 2.9, 3, 4, 5.9, 6, 8, 12, 16, 20])
@pytest.mark.parametrize("fast", [False, True], ids=["setting", "fast"])
def test_recommended_settings_match_the_command_lines_rows(tool, tmp_path, looks, fast):
    assert despeckle.recommended(looks, fast=fast) == _command_line_parameters(
        tool, tmp_path, looks, fast)


def test_between_measured_rows_the_row_below_serves():
    assert despeckle.recommended(2.9) == despeckle.recommended(2)
    assert despeckle.recommended(5.9) == despeckle.recommended(4)


def test_tile_halo_is_the_larger_of_the_structure_and_growth_margins():
    # kernel_radius 1.25: a directional half size of 8, so 9; window 15 and
    # patch 5: 7 + 2.
    assert despeckle.tile_halo(**dict(QUICK, window=15, patch=5)) == 9
    assert despeckle.tile_halo(**dict(QUICK, window=31, patch=7)) == 18
    assert despeckle.tile_halo(2) == despeckle.tile_halo(**despeckle.recommended(2))
    # The second pass reads the first one's result over the same margin.
    assert despeckle.tile_halo(**dict(QUICK, window=15, patch=5, passes=2)) == 18
    assert despeckle.tile_halo(**dict(QUICK, min_region=4)) == despeckle.tile_halo(**QUICK)


def _spiky_scene():
    # Single-look speckle over two fields: some seeds join nobody.
    rng = np.random.default_rng(5)
    level = np.where(np.arange(40)[None, :] < 20, 50.0, 150.0) * np.ones((40, 1))
    return level * np.sqrt(rng.exponential(1.0, (40, 40)))


def test_min_region_leaves_no_pixel_its_raw_value():
    values = _spiky_scene()
    plain = despeckle.filter(values, **QUICK, threads=2)
    assert np.count_nonzero(plain == values) > 0
    for passes in (1, 2):
        completed = despeckle.filter(values, **QUICK, min_region=3, passes=passes, threads=2)
        assert np.count_nonzero(completed == values) == 0
    # K = 1 and one pass are the classic filter.
    assert_same_bits(despeckle.filter(values, **QUICK, min_region=1, passes=1, threads=2), plain)


@pytest.mark.parametrize("extra", [dict(min_region=4), dict(passes=2),
                                   dict(passes=2, second_threshold=0.5, second_enl=4.0),
                                   dict(min_region=2, passes=2), dict(false_alarm=0),
                                   dict(aggregate=0), dict(false_alarm=1e-2, aggregate=0)])
def test_the_passes_keywords_reach_the_library(extra, tool, tmp_path):
    # The command line's float result with the same options, bit for bit.
    sample = SOURCE_DIR / "data" / "sample.bmp"
    out = tmp_path / "out.tif"
    options = {"min_region": "--min-region", "passes": "--passes",
               "second_threshold": "--second-threshold", "second_enl": "--second-enl",
               "false_alarm": "--false-alarm", "aggregate": "--aggregate"}
    arguments = [tool, "--looks", "2"]
    for name, value in extra.items():
        arguments += [options[name], str(value)]
    subprocess.run(arguments + [str(sample), "-o", str(out)], check=True, capture_output=True)
    with rasterio.open(sample) as f:
        image = f.read(1)
    with rasterio.open(out) as f:
        written = f.read(1)
    result = despeckle.filter(image, looks=2, threads=3, **extra)
    assert np.array_equal(result.astype(np.float32).view(np.uint32), written.view(np.uint32))
    assert not np.array_equal(result, despeckle.filter(image, looks=2, threads=3))


def test_nodata_value_is_kept_and_the_pixels_enter_as_zero():
    values = scene(33, 27, seed=6)
    marked = values.copy()
    marked[:, :4] = -9999.0
    zeroed = values.copy()
    zeroed[:, :4] = 0.0
    expected = despeckle.filter(zeroed, **QUICK, threads=2)
    result = despeckle.filter(marked, **QUICK, nodata=-9999, threads=2)
    assert np.all(result[:, :4] == -9999.0)
    assert_same_bits(result[:, 4:].copy(), expected[:, 4:].copy())


def test_a_boolean_mask_gives_nan_and_equals_the_value_form():
    values = scene(33, 27, seed=6)
    mask = np.zeros(values.shape, bool)
    mask[5:9, 10:20] = True
    marked = values.copy()
    marked[mask] = 7777.0
    by_mask = despeckle.filter(values, **QUICK, nodata=mask, threads=2)
    by_value = despeckle.filter(marked, **QUICK, nodata=7777.0, threads=2)
    assert np.isnan(by_mask[mask]).all()
    assert np.all(by_value[mask] == 7777.0)
    assert_same_bits(np.where(mask, 0.0, by_mask), np.where(mask, 0.0, by_value))
    # A Fortran-ordered mask is the same mask.
    assert_same_bits(despeckle.filter(values, **QUICK, nodata=np.asfortranarray(mask), threads=2),
                     by_mask)


def test_nan_nodata_matches_nan_pixels_and_nans_otherwise_pass_through():
    values = scene(25, 25, seed=8)
    holed = values.copy()
    holed[3, 4] = np.nan
    passed = despeckle.filter(holed, **QUICK, threads=2)
    assert np.isnan(passed[3, 4])
    as_nodata = despeckle.filter(holed, **QUICK, nodata=np.nan, threads=2)
    zeroed = values.copy()
    zeroed[3, 4] = 0.0
    expected = despeckle.filter(zeroed, **QUICK, threads=2)
    assert np.isnan(as_nodata[3, 4])
    expected[3, 4] = np.nan
    assert_same_bits(as_nodata, expected)


def test_intensity_is_filtered_as_its_square_root_and_squared_back():
    amplitude = scene(30, 26, seed=9)
    intensity = amplitude * amplitude
    from_amplitude = despeckle.filter(amplitude, **QUICK, threads=2)
    from_intensity = despeckle.filter(intensity, **QUICK, input="intensity", threads=2)
    assert_same_bits(from_intensity, from_amplitude * from_amplitude)


def test_progress_reports_rows_from_the_calling_thread_and_ends_complete():
    import threading

    calls = []
    caller = threading.get_ident()

    def progress(done, total):
        calls.append((done, total, threading.get_ident()))

    values = scene(400, 300, seed=10)
    despeckle.filter(values, **QUICK, threads=2, progress=progress)
    assert calls, "progress was never called"
    assert all(thread == caller for _, _, thread in calls)
    assert all(total == 400 and 0 <= done <= total for done, total, _ in calls)
    assert [done for done, _, _ in calls] == sorted(done for done, _, _ in calls)
    assert calls[-1][:2] == (400, 400)


def _marked(values, marker):
    marked = values.copy()
    marked[:, :3] = marker
    return marked


def _overflowing(values):
    loud = values.copy()
    loud[10:13, 10:13] = 1e39  # filtered beyond the float range
    return loud


# label: (image, keywords, the pixels the float32 result holds NaN at that
# the float64 one does not)
NARROWED = {
    "plain": (scene(31, 27), {}, None),
    "a nodata number": (_marked(scene(31, 27), -9999.0), dict(nodata=-9999.0), None),
    "a mask": (scene(31, 27), dict(nodata=np.eye(31, 27, dtype=bool)), None),
    "intensities": (scene(31, 27) ** 2, dict(input="intensity"), None),
    "a float32 image": (scene(31, 27).astype(np.float32), {}, None),
    # As a float raster stores it: NaN for a number beyond the float range.
    "a nodata number beyond float32": (_marked(scene(31, 27), -1e39), dict(nodata=-1e39),
                                       np.arange(27)[None, :].repeat(31, 0) < 3),
    "results beyond float32": (_overflowing(scene(31, 27)), {}, None),
}


@pytest.mark.parametrize("case", NARROWED, ids=list(NARROWED))
def test_dtype_float32_is_the_float64_result_rounded_to_nearest(case):
    image, keywords, nan_where = NARROWED[case]
    wide = despeckle.filter(image, **QUICK, threads=2, **keywords)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # an overflow is an infinity, not a warning
        narrow = despeckle.filter(image, **QUICK, threads=2, dtype=np.float32, **keywords)
    with np.errstate(over="ignore"):
        expected = wide.astype(np.float32)
    if nan_where is not None:
        expected[nan_where] = np.nan
    assert narrow.flags.c_contiguous and narrow.nbytes * 2 == wide.nbytes
    assert_same_bits(narrow, expected, dtype=np.float32)
    if case == "results beyond float32":
        assert np.isinf(narrow).any() and np.isfinite(wide).all()
    # float64 asked for by name is the default, to the bit.
    assert_same_bits(despeckle.filter(image, **QUICK, threads=2, dtype="float64", **keywords),
                     wide)


# --- one threads default on every path ---------------------------------------

def _lazy(values):
    import dask.array as da

    return da.from_array(values, chunks=(20, 20))


def _data_array(values, lazy=False):
    import xarray as xr

    return xr.DataArray(_lazy(values) if lazy else values, dims=("y", "x"))


# label: (a call taking threads=..., the library function it reaches)
THREAD_PATHS = {
    "numpy": (lambda v, **k: despeckle.filter(v, **QUICK, **k), "filter"),
    "dask": (lambda v, **k: despeckle.dask.filter(_lazy(v), **QUICK, **k).compute(
        scheduler="sync"), "filter_tile"),
    "xarray": (lambda v, **k: despeckle.xarray.filter(_data_array(v), **QUICK, **k).values,
               "filter"),
    "xarray-dask": (lambda v, **k: despeckle.xarray.filter(_data_array(v, True), **QUICK,
                                                           **k).values, "filter_tile"),
}


@pytest.mark.parametrize("path", THREAD_PATHS)
@pytest.mark.parametrize("given", [{}, dict(threads=None), dict(threads=3)],
                         ids=["default", "None", "3"])
def test_threads_default_to_all_hardware_threads_in_memory_and_one_per_dask_block(
        path, given, monkeypatch):
    import despeckle.dask  # noqa: F401
    import despeckle.xarray  # noqa: F401

    call, library = THREAD_PATHS[path]
    seen = []
    original = getattr(despeckle._despeckle, library)

    def recording(*args, **keywords):
        seen.append(keywords["threads"])
        return original(*args, **keywords)
    monkeypatch.setattr(despeckle._despeckle, library, recording)
    values = scene(40, 40, seed=12)
    result = call(values, **given)
    default = 1 if library == "filter_tile" else 0
    assert seen and set(seen) == {given.get("threads") or default}
    monkeypatch.undo()
    assert_same_bits(np.asarray(result), despeckle.filter(values, **QUICK, threads=1))


# --- the documentation of the public functions -----------------------------


def _public_functions():
    import despeckle.dask
    import despeckle.xarray

    return {"despeckle.filter": despeckle.filter, "despeckle.recommended": despeckle.recommended,
            "despeckle.estimate_speckle": despeckle.estimate_speckle,
            "despeckle.tile_halo": despeckle.tile_halo,
            "despeckle.dask.filter": despeckle.dask.filter,
            "despeckle.dask.estimate_speckle": despeckle.dask.estimate_speckle,
            "despeckle.xarray.filter": despeckle.xarray.filter}


@pytest.mark.parametrize("name", list(_public_functions()))
def test_every_parameter_is_documented_and_the_examples_run(name):
    import doctest
    import inspect
    import re

    import dask.array as da
    import xarray as xr

    function = _public_functions()[name]
    doc = inspect.getdoc(function)
    sections = re.findall(r"^(\w+)\n-+$", doc, flags=re.M)
    assert {"Parameters", "Returns", "Raises"} <= set(sections), sections
    assert "$" not in doc, "a shared piece was not filled in"
    parameters = doc.split("Parameters\n----------\n")[1].split("\nReturns\n")[0]
    documented = set()
    for line in parameters.splitlines():
        if line and not line.startswith(" "):
            documented.update(n.strip() for n in line.split(" : ")[0].split(","))
    assert set(inspect.signature(function).parameters) == documented
    assert inspect.signature(function).return_annotation is not inspect.Signature.empty
    finder = doctest.DocTestFinder(recurse=False)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    for test in finder.find(function, name, globs=dict(np=np, da=da, xr=xr,
                                                       despeckle=despeckle)):
        runner.run(test)
    assert runner.failures == 0
