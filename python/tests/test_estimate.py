"""despeckle.estimate_speckle and filter(looks="auto") on speckle of known
looks and correlation, made by tools/correlated_speckle.py."""

import json
import subprocess
import sys

import numpy as np
import pytest

import despeckle
from conftest import QUICK, SOURCE_DIR

sys.path.insert(0, str(SOURCE_DIR / "tools"))
import correlated_speckle  # noqa: E402


def two_fields(side=512):
    """Clean amplitudes: a dark and a bright field, each half the image,
    and a bright line of point targets across the bright one."""
    clean = np.full((side, side), 40.0)
    clean[:, side // 2:] = 110.0
    clean[side // 3, side // 2::16] = 2000.0
    return clean


# (looks, weighting) at oversampling 1.25; weighting None: white speckle.
CASES = [(1, None), (1, 0.54), (2, 0.75), (4.4, 0.54), (4.4, None), (8, 0.75)]


@pytest.mark.parametrize("looks,weighting", CASES)
def test_looks_within_ten_percent_and_lag_one_within_five_hundredths(looks, weighting):
    oversampling = 1.0 if weighting is None else 1.25
    expected = correlated_speckle.expected_correlation(oversampling, weighting or 1.0)
    noisy = correlated_speckle.speckled(two_fields(), looks, oversampling, weighting or 1.0,
                                        seed=5)
    estimate = despeckle.estimate_speckle(noisy)
    assert not estimate["too_few_blocks"]
    assert estimate["looks"] == pytest.approx(looks, rel=0.10)
    assert estimate["row_lag1"] == pytest.approx(expected, abs=0.05)
    assert estimate["col_lag1"] == pytest.approx(expected, abs=0.05)


def test_the_simulated_speckle_has_its_looks_and_correlation():
    field = correlated_speckle.speckle_field((512, 512), 4.4, 1.25, 0.54, seed=2)
    assert field.mean() == pytest.approx(1.0, abs=0.01)
    assert field.mean() ** 2 / field.var() == pytest.approx(4.4, rel=0.05)
    measured = correlated_speckle.measured_correlation(field)
    for lag in (1, 2):
        expected = correlated_speckle.expected_correlation(1.25, 0.54, lag)
        assert measured[f"row_lag{lag}"] == pytest.approx(expected, abs=0.02)
        assert measured[f"col_lag{lag}"] == pytest.approx(expected, abs=0.02)


def test_amplitudes_and_their_intensities_give_the_same_estimate():
    noisy = correlated_speckle.speckled(two_fields(256), 2, 1.25, 0.75, seed=9)
    assert despeckle.estimate_speckle(noisy) == despeckle.estimate_speckle(
        noisy * noisy, intensity=True)
    assert despeckle.estimate_speckle(noisy.astype(np.float32)) == despeckle.estimate_speckle(
        noisy.astype(np.float32).astype(np.float64))


def test_blocks_without_data_are_left_out():
    noisy = correlated_speckle.speckled(two_fields(256), 2, 1.0, seed=3)
    whole = despeckle.estimate_speckle(noisy)
    mask = np.zeros(noisy.shape, bool)
    mask[:128, :] = True
    masked = despeckle.estimate_speckle(noisy, nodata=mask)
    # The masked half's blocks are gone; the other half's are those of the
    # half alone (128 is a multiple of every block side).
    assert masked == despeckle.estimate_speckle(noisy[128:, :])
    assert masked != whole


def row_of(estimate):
    """The looks of the preset row that looks="auto" takes for `estimate`."""
    return despeckle._api._despeckle.nearest_row_looks(float(np.float32(estimate["looks"])))


def test_auto_takes_the_row_nearest_to_the_estimate():
    # A product of 4.4 looks (a GRD's): the row of 4 serves estimates from
    # sqrt(3 * 4) to sqrt(4 * 6), and this one lies well inside.
    noisy = correlated_speckle.speckled(two_fields(256), 4.4, 1.0, seed=4)
    estimate = despeckle.estimate_speckle(noisy)
    assert 3.9 <= estimate["looks"] < 4.8
    assert abs(estimate["row_lag1"] + estimate["col_lag1"]) / 2 < despeckle._api.WHITE_BELOW
    auto = despeckle.filter(noisy, looks="auto", threads=2)
    assert np.array_equal(auto, despeckle.filter(noisy, looks=row_of(estimate), threads=2))
    assert np.array_equal(auto, despeckle.filter(noisy, looks=4, threads=2))
    # An override still applies.
    assert np.array_equal(despeckle.filter(noisy, looks="auto", window=5),
                          despeckle.filter(noisy, looks=4, window=5))


# (looks, speckle correlation, fast)
RULE_CASES = [(1, 0.0, False), (1, 0.09, False), (1, 0.25, False), (1, 0.55, False),
              (2.5, 0.4, False), (4, 0.25, True), (4, 0.55, False), (6, 0.55, False),
              (8, 0.9, False), (12, 0.25, False), (16, 0.7, True)]


@pytest.mark.parametrize("looks,rho,fast", RULE_CASES)
def test_the_correlation_rule_is_the_command_lines(tool, tmp_path, looks, rho, fast):
    image = SOURCE_DIR / "data" / "sample.bmp"
    args = [tool, "--looks", f"{looks:g}", "--speckle-correlation", f"{rho:g}", "--json",
            str(image), "-o", str(tmp_path / "out.bmp")] + (["--fast"] if fast else [])
    done = subprocess.run(args, capture_output=True, text=True, check=True)
    reported = json.loads(done.stdout)["parameters"]
    assert despeckle.recommended(looks, fast, speckle_correlation=rho) == reported
    white = despeckle.recommended(looks, fast)
    if rho < despeckle._api.WHITE_BELOW:
        assert reported == white
    else:
        assert reported["bandwidth"] > white["bandwidth"]


def test_auto_follows_the_estimated_correlation():
    noisy = correlated_speckle.speckled(two_fields(256), 2, 1.25, 0.54, seed=6)
    estimate = despeckle.estimate_speckle(noisy)
    rho = (estimate["row_lag1"] + estimate["col_lag1"]) / 2
    assert rho == pytest.approx(0.55, abs=0.05)
    auto = despeckle.filter(noisy, looks="auto", threads=2)
    assert np.array_equal(auto, despeckle.filter(noisy, looks=row_of(estimate),
                                                 speckle_correlation=rho, threads=2))
    white = despeckle.filter(noisy, looks="auto", speckle_correlation=0, threads=2)
    assert np.array_equal(white, despeckle.filter(noisy, looks=row_of(estimate), threads=2))
    assert not np.array_equal(auto, white)


@pytest.mark.parametrize("value", [1.0, -0.1, float("nan"), "0.3", True])
def test_a_bad_speckle_correlation_is_refused(value):
    with pytest.raises(ValueError, match="speckle_correlation must be a number from 0"):
        despeckle.filter(np.ones((32, 32)), looks=2, speckle_correlation=value)


def test_a_speckle_correlation_needs_looks():
    with pytest.raises(ValueError, match="speckle_correlation needs looks="):
        despeckle.filter(np.ones((32, 32)), speckle_correlation=0.3, **QUICK)


@pytest.mark.parametrize("image,message", [
    (np.full((64, 64), 5.0), "too few homogeneous areas"),
    (np.ones((8, 300)), "too few homogeneous areas"),
])
def test_auto_refuses_an_image_without_enough_homogeneous_areas(image, message):
    with pytest.raises(ValueError, match=message):
        despeckle.filter(image, looks="auto")
    assert despeckle.estimate_speckle(image)["too_few_blocks"]


def test_other_words_for_looks_are_refused():
    with pytest.raises(ValueError, match="looks must be a positive number"):
        despeckle.filter(np.ones((32, 32)), looks="Auto")
