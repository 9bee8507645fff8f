"""despeckle.filter(stack, joint=True): the joint setting and its keywords,
nodata per channel, one channel as the single image's filter, refusals,
progress and Ctrl-C."""

import os
import signal
import threading

import numpy as np
import pytest

import despeckle
from despeckle import _despeckle
from conftest import QUICK, assert_same_bits, scene

ROWS, COLS = 40, 36


def dates(count, rows=ROWS, cols=COLS, seed=10):
    """`count` dates of their own speckle; a field three times brighter
    from date 1 on."""
    values = np.stack([scene(rows, cols, seed=seed + c) for c in range(count)])
    values[1:, 5:20, 20:34] *= 3.0
    return values


def speckled(looks, seed, side=160):
    """White speckle of `looks` looks over two fields, in amplitude."""
    rng = np.random.default_rng(seed)
    level = np.where(np.arange(side) < side // 2, 40.0, 110.0)
    return level * np.sqrt(rng.gamma(looks, 1.0 / looks, (side, side)))


def setting(looks, channels, fast=False):
    """The joint setting of the library, split into the parameters and the
    stack's two fields (float32 looks, as a given L is read)."""
    full = _despeckle.stack_setting(float(np.float32(looks)), channels, fast)
    fields = {"scatterer_mask": full.pop("scatterer_mask"),
              "channel_looks": float(full.pop("channel_looks"))}
    return full, fields


def module_result(values, parameters, fields, intensity=False, masks=None, nodata_value=np.nan):
    """_despeckle.filter_stack of float64 values (0 behind nodata)."""
    values = np.array(values, dtype=np.float64)
    if masks is not None:
        values[masks.astype(bool)] = 0.0
    return _despeckle.filter_stack(values, intensity=intensity, masks=masks,
                                   nodata_value=nodata_value, threads=2, **fields, **parameters)


def with_overrides(parameters, **overrides):
    merged = dict(parameters)
    merged.update(overrides)
    return merged


SINGLE_CASES = [
    # label, input (2-D image or a stack of one), keywords
    ("a 2-D image with looks", lambda: dates(1)[0], dict(looks=2)),
    ("a 2-D image with a correlation and two passes", lambda: dates(1)[0],
     dict(looks=2, speckle_correlation=0.4, passes=2)),
    ("a stack of one with the six and nodata", lambda: dates(1), dict(QUICK, nodata=0.0)),
    ("a stack of one with a mask of the stack's shape", lambda: dates(1),
     dict(QUICK, nodata=np.arange(ROWS * COLS).reshape(1, ROWS, COLS) % 7 == 0)),
    ("a stack of one with looks auto", lambda: speckled(2, seed=3)[None], dict(looks="auto")),
    ("a 2-D float32 result", lambda: dates(1)[0], dict(looks=4, fast=True, dtype=np.float32)),
]


@pytest.mark.parametrize("label, make, keywords", SINGLE_CASES, ids=[c[0] for c in SINGLE_CASES])
def test_an_image_or_a_stack_of_one_is_the_single_images_filter(label, make, keywords):
    values = make()
    got = despeckle.filter(values, joint=True, threads=2, **keywords)
    single = dict(keywords)
    if values.ndim == 3 and isinstance(single.get("nodata"), np.ndarray):
        single["nodata"] = single["nodata"][0]
    expected = despeckle.filter(values if values.ndim == 2 else values[0], threads=2, **single)
    dtype = keywords.get("dtype", np.float64)
    assert_same_bits(got, expected if values.ndim == 2 else expected[None], dtype=dtype)


def _border_mask(shape):
    mask = np.zeros(shape, bool)
    mask[..., :3, :] = True
    return mask


STACK_CASES = [
    # label, keywords of despeckle.filter, (looks, fast) of the setting or
    # None, overrides of its parameters, fields of the stack
    ("looks 1 of three dates", dict(looks=1), (1, False), {}, {}),
    ("looks 4, fast taking the joint row", dict(looks=4, fast=True), (4, True), {}, {}),
    ("a keyword overrides the setting's field", dict(looks=1, window=11, min_region=1),
     (1, False), dict(window=11, min_region=1), {}),
    ("the scatterer mask and channel looks override it",
     dict(looks=4, scatterer_mask="union", channel_looks=2.5), (4, False), {},
     dict(scatterer_mask="union", channel_looks=2.5)),
    ("each channel's own targets", dict(looks=1, scatterer_mask="channel"), (1, False), {},
     dict(scatterer_mask="channel")),
    ("the six without looks", dict(QUICK), None, {}, {}),
    ("a scatterer class without looks",
     dict(QUICK, false_alarm=1e-4, scatterer_looks=6.0, scatterer_mask="guide"), None,
     dict(false_alarm=1e-4, scatterer_looks=6.0), {}),
]


@pytest.mark.parametrize("label, keywords, row, overrides, fields", STACK_CASES,
                         ids=[c[0] for c in STACK_CASES])
def test_the_joint_setting_and_its_keywords_reach_the_module(label, keywords, row, overrides,
                                                            fields):
    values = dates(3)
    if row is None:
        parameters = with_overrides(despeckle._api._classic_passes(), **QUICK)
        own = {"scatterer_mask": "guide", "channel_looks": 0.0}
    else:
        parameters, own = setting(row[0], 3, row[1])
    parameters = with_overrides(parameters, **overrides)
    own.update(fields)
    expected = module_result(values, parameters, own)
    got = despeckle.filter(values, joint=True, threads=2, **keywords)
    assert_same_bits(got, expected)


def test_a_scatterer_class_turned_on_tests_the_guide_at_the_stacks_looks():
    # Turned off (false_alarm=0) and on again, the L 4, C 8 row's class
    # tests the guide at the eight channels' looks together.
    values = dates(8, rows=30, cols=30)
    parameters, own = setting(4, 8)
    assert parameters["false_alarm"] > 0 and parameters["scatterer_looks"] == 32.0
    off = with_overrides(parameters, false_alarm=0.0, scatterer_looks=0.0)
    assert_same_bits(despeckle.filter(values, looks=4, false_alarm=0.0, scatterer_looks=0.0,
                                      joint=True, threads=2),
                     module_result(values, off, own))
    expected = module_result(values, with_overrides(parameters, false_alarm=1e-3,
                                                    scatterer_looks=32.0), own)
    got = despeckle.filter(values, looks=4, false_alarm=1e-3, scatterer_looks=0.0, joint=True,
                           threads=2)
    assert_same_bits(got, expected)


AUTO_CASES = [
    # label, the looks of each channel's speckle
    ("the noisier channel first", (1, 4)),
    ("the noisier channel last", (4, 4, 1)),
]


@pytest.mark.parametrize("label, looks", AUTO_CASES, ids=[c[0] for c in AUTO_CASES])
def test_looks_auto_takes_the_setting_of_the_noisiest_channel(label, looks):
    values = np.stack([speckled(L, seed=20 + c) for c, L in enumerate(looks)])
    estimates = [despeckle.estimate_speckle(channel)["looks"] for channel in values]
    fewest = _despeckle.nearest_row_looks(float(np.float32(min(estimates))))
    assert fewest == 1
    got = despeckle.filter(values, looks="auto", window=9, joint=True, threads=2)
    assert_same_bits(got, despeckle.filter(values, looks=fewest, window=9, joint=True,
                                           threads=2))


def test_looks_auto_names_the_channel_it_cannot_estimate():
    values = np.stack([speckled(2, seed=5), np.full((160, 160), 7.0)])
    with pytest.raises(ValueError, match="channel 1 of the stack .*give looks=L"):
        despeckle.filter(values, looks="auto", joint=True)


def _nan_in_channel_1(values):
    values = values.copy()
    values[1, 2:6, 3:9] = np.nan
    return values


NODATA_CASES = [
    # label, make the stack, nodata, the flags of each channel, value at
    # them, a value put behind them that must change nothing (None: none
    # that keeps the flags)
    ("a number in every channel",
     lambda: np.where(_border_mask((3, ROWS, COLS)), -1.0, dates(3)), -1.0,
     lambda: _border_mask((3, ROWS, COLS)), -1.0, None),
    ("a mask of the image's shape for every channel", lambda: dates(3),
     _border_mask((ROWS, COLS)), lambda: _border_mask((3, ROWS, COLS)), np.nan, 1e6),
    ("a mask per channel", lambda: dates(3),
     np.stack([np.zeros((ROWS, COLS), bool), _border_mask((ROWS, COLS)),
               np.zeros((ROWS, COLS), bool)]),
     lambda: np.stack([np.zeros((ROWS, COLS), bool), _border_mask((ROWS, COLS)),
                       np.zeros((ROWS, COLS), bool)]), np.nan, 1e6),
    ("NaN is its own channel's nodata", lambda: _nan_in_channel_1(dates(3)), None,
     lambda: np.isnan(_nan_in_channel_1(dates(3))), np.nan, np.inf),
    ("NaN beside a nodata number", lambda: _nan_in_channel_1(dates(3)), -7.0,
     lambda: np.isnan(_nan_in_channel_1(dates(3))), -7.0, -np.inf),
]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("label, make, nodata, flags, value, behind", NODATA_CASES,
                         ids=[c[0] for c in NODATA_CASES])
def test_nodata_is_each_channels_own(label, make, nodata, flags, value, behind, dtype):
    values = make()
    masks = flags()
    got = despeckle.filter(values, **QUICK, nodata=nodata, joint=True, threads=2, dtype=dtype)
    parameters = with_overrides(despeckle._api._classic_passes(), **QUICK)
    expected = module_result(values, parameters, {}, masks=masks.astype(np.uint8),
                             nodata_value=value)
    assert_same_bits(got, expected.astype(dtype), dtype=dtype)
    held = got[masks]
    assert np.isnan(held).all() if np.isnan(value) else (held == value).all()
    assert np.isfinite(got[~masks]).all()
    if behind is not None:
        # What a channel holds behind its nodata is never read.
        changed = values.copy()
        changed[masks] = behind
        assert_same_bits(despeckle.filter(changed, **QUICK, nodata=nodata, joint=True,
                                          threads=2, dtype=dtype), got, dtype=dtype)


def _complex(values):
    return (values * np.exp(0.3j)).astype(np.complex64)


def _hypot(z):
    return np.hypot(z.real.astype(np.float64), z.imag.astype(np.float64))


INPUT_CASES = [
    # label, the stack in another type, keywords, the float64 amplitudes it means
    ("uint16", lambda v: v.astype(np.uint16), {}, lambda v: v),
    ("float32 in Fortran order", lambda v: np.asfortranarray(v.astype(np.float32)), {},
     lambda v: v),
    ("complex64 as its amplitude", _complex, {}, lambda v: _hypot(_complex(v))),
    ("intensities", lambda v: v * v, dict(input="intensity"), lambda v: v * v),
    ("a strided view", lambda v: np.repeat(v, 2, axis=2)[:, :, ::2], {}, lambda v: v),
]


@pytest.mark.parametrize("label, convert, keywords, meant", INPUT_CASES,
                         ids=[c[0] for c in INPUT_CASES])
def test_value_types_and_layouts_are_read_as_the_single_images_path_reads_them(
        label, convert, keywords, meant):
    values = dates(2)
    got = despeckle.filter(convert(values), **QUICK, **keywords, joint=True, threads=2)
    parameters = with_overrides(despeckle._api._classic_passes(), **QUICK)
    expected = module_result(meant(values), parameters, {},
                             intensity=keywords.get("input") == "intensity")
    assert_same_bits(got, expected)


def test_the_thread_count_does_not_change_a_bit():
    values = dates(4)
    one = despeckle.filter(values, looks=1, joint=True, threads=1)
    for threads in (3, 0, None):
        assert_same_bits(despeckle.filter(values, looks=1, joint=True, threads=threads), one)


REFUSALS = [
    # label, stack, keywords, error, message
    ("a 1-D array", np.ones(5), dict(QUICK), ValueError, "3-D"),
    ("a 4-D array", np.ones((2, 2, 5, 5)), dict(QUICK), ValueError, "3-D"),
    ("an empty stack", np.ones((0, 5, 5)), dict(QUICK), ValueError, "empty"),
    ("a boolean stack", np.ones((2, 5, 5), bool), dict(QUICK), TypeError, "boolean"),
    ("strings", np.array([[["a"]]]), dict(QUICK), TypeError, "not numeric"),
    ("two passes", dates(2), dict(QUICK, passes=2), ValueError, "passes must be 1"),
    ("a speckle correlation", dates(2), dict(looks=2, speckle_correlation=0.3), ValueError,
     "white speckle"),
    ("a mask of another shape", dates(2), dict(QUICK, nodata=np.zeros((2, 5), bool)),
     ValueError, "neither the image's"),
    ("a mask of integers", dates(2), dict(QUICK, nodata=np.zeros((ROWS, COLS), int)),
     TypeError, "boolean mask"),
    ("a bad scatterer mask", dates(2), dict(QUICK, scatterer_mask="each"), ValueError,
     "scatterer_mask must be"),
    ("a scatterer mask that is no string", dates(2), dict(QUICK, scatterer_mask=1), TypeError,
     "scatterer_mask must be"),
    ("negative channel looks", dates(2), dict(looks=2, channel_looks=-1.0), ValueError,
     "channel_looks must be"),
    ("the union without looks", dates(2),
     dict(QUICK, false_alarm=1e-3, scatterer_looks=4.0, scatterer_mask="union"), ValueError,
     "channel_looks"),
    ("each channel's targets without looks", dates(2),
     dict(QUICK, false_alarm=1e-3, scatterer_looks=4.0, scatterer_mask="channel"), ValueError,
     "channel_looks"),
    ("a negative amplitude", np.where(np.arange(COLS) == 4, -2.0, dates(2)), dict(QUICK),
     ValueError, r"negative amplitude \(-2\) in channel 0 at row 0, column 4"),
    ("a value whose square overflows", np.where(np.arange(COLS) == 4, 1e200, dates(2)),
     dict(QUICK), ValueError, "too large"),
    ("a negative intensity", np.where(np.arange(COLS) == 4, -2.0, dates(2)),
     dict(QUICK, input="intensity"), ValueError, "negative"),
    ("an unknown keyword", dates(2), dict(QUICK, windows=3), TypeError, "windows"),
    ("a bad parameter", dates(2), dict(QUICK, window=4), ValueError, "window"),
    ("a bad looks", dates(2), dict(looks=-1), ValueError, "looks must be"),
    ("looks that is no number", dates(2), dict(looks="two"), TypeError, "looks must be"),
    ("negative threads", dates(2), dict(QUICK, threads=-1), ValueError, "threads must be"),
    ("a progress that is no callable", dates(2), dict(QUICK, progress=3), TypeError,
     "progress must be callable"),
    ("a result type of its own", dates(2), dict(QUICK, dtype=np.int32), ValueError,
     "dtype must be"),
    ("an unknown input", dates(2), dict(QUICK, input="power"), ValueError, "input must be"),
]


@pytest.mark.parametrize("label, values, keywords, error, message", REFUSALS,
                         ids=[c[0] for c in REFUSALS])
def test_refusals(label, values, keywords, error, message):
    with pytest.raises(error, match=message):
        despeckle.filter(values, joint=True, **keywords)


@pytest.mark.parametrize("keyword, value", [("scatterer_mask", "guide"), ("channel_looks", 2.0)])
def test_the_stacks_keywords_need_joint(keyword, value):
    with pytest.raises(ValueError, match=f"{keyword} is a keyword of the joint filter"):
        despeckle.filter(dates(1)[0], **QUICK, **{keyword: value})


def test_progress_is_called_up_to_its_total():
    calls = []
    despeckle.filter(dates(3), **QUICK, joint=True, threads=2,
                     progress=lambda done, total: calls.append((done, total)))
    assert calls and calls[-1][0] == calls[-1][1] > 0
    assert all(0 <= done <= total for done, total in calls)


# Large enough that an uninterrupted run takes many seconds.
BIG = dict(QUICK, window=31, patch=7)


@pytest.fixture(scope="module")
def big_stack():
    return np.stack([np.tile(scene(256, 256, seed=11 + c), (6, 6)) for c in range(2)])


@pytest.mark.parametrize("error", [KeyboardInterrupt, RuntimeError])
def test_an_exception_from_progress_stops_the_run_and_is_raised(big_stack, error):
    calls = []

    def progress(done, total):
        calls.append(done)
        raise error("stop")

    with pytest.raises(error, match="stop"):
        despeckle.filter(big_stack, **BIG, joint=True, threads=2, progress=progress)
    assert len(calls) == 1


def test_sigint_raises_keyboard_interrupt(big_stack):
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            despeckle.filter(big_stack, **BIG, joint=True, threads=2)
    finally:
        timer.cancel()
    # The module works on after an interrupted run.
    assert despeckle.filter(dates(2), **QUICK, joint=True, threads=2).shape == (2, ROWS, COLS)
