"""Shared fixtures: synthetic speckle scenes, the built tool, bit checks."""

import os
import pathlib
import warnings

import numpy as np
import pytest

# rasterio warns about rasters without a geotransform (BMPs, the tool's
# outputs of them), which these tests read on purpose.
warnings.filterwarnings("ignore", message="Dataset has no geotransform")

SOURCE_DIR = pathlib.Path(
    os.environ.get("DESPECKLE_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))

# The parameters of a quick run, for tests that are not about presets.
QUICK = dict(enl=1.0, threshold=0.35, bandwidth=0.875, kernel_radius=1.25, window=9, patch=5)


def scene(rows, cols, seed=1):
    """Amplitude speckle over two fields, in whole numbers (every type
    tested holds them exactly), with zeros now and then (the floor)."""
    rng = np.random.default_rng(seed)
    level = np.where(np.arange(cols) < cols // 2, 40.0, 120.0)
    values = np.floor(level * np.sqrt(rng.exponential(size=(rows, cols))))
    values[(np.add.outer(np.arange(rows) * 7, np.arange(cols)) % 23) == 0] = 0.0
    return values


def assert_same_bits(actual, expected, dtype=np.float64):
    """Equal to the bit (NaNs included), same shape, both of `dtype`."""
    actual = np.asarray(actual)
    expected = np.asarray(expected)
    assert actual.dtype == dtype and expected.dtype == dtype
    assert actual.shape == expected.shape
    bits = np.uint64 if actual.dtype.itemsize == 8 else np.uint32
    differ = actual.view(bits) != expected.view(bits)
    assert not differ.any(), (
        f"{int(differ.sum())} of {differ.size} pixels differ, first at "
        f"{tuple(int(i) for i in np.argwhere(differ)[0])}")


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("DESPECKLE_BINARY")
    if not path or not os.path.exists(path):
        pytest.skip("the despeckle tool is not built (DESPECKLE_BINARY)")
    return path
