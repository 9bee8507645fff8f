"""The module's joint filter of a stack (_despeckle.filter_stack)."""

import numpy as np
import pytest

import despeckle
from despeckle import _despeckle
from conftest import QUICK, assert_same_bits, scene


def _stack(count, rows=40, cols=36):
    """C dates of their own speckle; a field three times brighter from date
    1 on."""
    dates = np.stack([scene(rows, cols, seed=10 + c) for c in range(count)])
    dates[1:, 5:20, 20:34] *= 3.0
    return dates


@pytest.mark.parametrize("intensity", [False, True])
@pytest.mark.parametrize("with_mask", [False, True])
def test_one_channel_is_filter(intensity, with_mask):
    image = _stack(1)[0]
    mask = (np.add.outer(np.arange(40), np.arange(36)) % 9 == 0).astype(np.uint8)
    expected = _despeckle.filter(image, intensity, mask if with_mask else None, -1.0, 3, None,
                                 **QUICK)
    got = _despeckle.filter_stack(image[None], intensity=intensity,
                                  masks=mask[None] if with_mask else None, nodata_value=-1.0,
                                  threads=3, **QUICK)
    assert got.shape == (1, 40, 36) and got.dtype == np.float64
    assert_same_bits(got[0], expected)
    if not with_mask and not intensity:
        assert_same_bits(got[0], despeckle.filter(image, threads=3, **QUICK))


@pytest.mark.parametrize("scatterer_mask", ["guide", "union"])
def test_stack_keeps_each_channels_change(scatterer_mask):
    stack = _stack(4)
    settings = dict(QUICK, false_alarm=1e-4, scatterer_looks=4.0)
    one = _despeckle.filter_stack(stack, threads=1, scatterer_mask=scatterer_mask,
                                  channel_looks=1.0, **settings)
    three = _despeckle.filter_stack(stack, threads=3, scatterer_mask=scatterer_mask,
                                    channel_looks=1.0, **settings)
    assert_same_bits(one, three)
    field = (slice(None), slice(8, 17), slice(23, 31))
    means = one[field].mean(axis=(1, 2))
    assert means[1] / means[0] > 2.5
    assert np.all(np.abs(means[1:] / means[1] - 1.0) < 0.15)
    # Outside the field the dates agree.
    rest = one[:, 25:38, 2:16].mean(axis=(1, 2))
    assert np.all(np.abs(rest / rest[0] - 1.0) < 0.15)


def test_nodata_of_one_channel_is_its_own():
    stack = _stack(3)
    masks = np.zeros(stack.shape, np.uint8)
    masks[2, 0:10, 0:12] = 1
    got = _despeckle.filter_stack(stack, masks=masks, nodata_value=-5.0, threads=2, **QUICK)
    assert np.all(got[2, 0:10, 0:12] == -5.0)
    assert np.all(got[:2] > 0.0) and np.all(got[2][masks[2] == 0] > 0.0)
    # What channel 2 holds behind its nodata is never read.
    changed = stack.copy()
    changed[2, 0:10, 0:12] = 1e6
    assert_same_bits(_despeckle.filter_stack(changed, masks=masks, nodata_value=-5.0, threads=2,
                                             **QUICK), got)


@pytest.mark.parametrize("call, message", [
    (lambda s: _despeckle.filter_stack(s[0], **QUICK), "3-D"),
    (lambda s: _despeckle.filter_stack(s, masks=np.zeros((2, 40, 36), np.uint8), **QUICK),
     "nodata masks"),
    (lambda s: _despeckle.filter_stack(s, scatterer_mask="each", **QUICK), "scatterer_mask"),
    (lambda s: _despeckle.filter_stack(s, **dict(QUICK, window=4)), "window"),
])
def test_refusals(call, message):
    with pytest.raises(ValueError, match=message):
        call(_stack(3))


@pytest.mark.parametrize("with_mask", [False, True])
def test_tiles_with_the_stacks_floors_give_the_whole_result(with_mask):
    stack = _stack(3)
    masks = None
    if with_mask:
        masks = np.zeros(stack.shape, np.uint8)
        masks[:, 0:6, 0:7] = 1  # no data in any channel
        masks[1, 20:30, 3:9] = 1
    settings = dict(QUICK, false_alarm=1e-4, scatterer_looks=3.0, aggregate=1)
    whole = _despeckle.filter_stack(stack, masks=masks, nodata_value=-1.0, threads=2,
                                    scatterer_mask="union", channel_looks=1.0, **settings)
    halo = _despeckle.tile_halo(**settings)
    rows, cols = stack.shape[1:]
    # The floors merged over two blocks, as a chunked array finds them.
    parts = [(slice(0, 17), slice(None)), (slice(17, None), slice(None))]

    def block(a, part):
        return None if a is None else np.ascontiguousarray(a[(slice(None),) + part])

    channel_floors = [_despeckle.stack_floors(block(stack, p), False, block(masks, p))
                      for p in parts]
    floors = [min((f for f in fs if f > 0), default=0.0) for fs in zip(*channel_floors)]
    guide = min(f for f in (_despeckle.stack_guide_floor(block(stack, p), floors, False,
                                                          block(masks, p)) for p in parts)
                if f > 0)
    got = np.empty_like(whole)
    for r0 in range(0, rows, 13):
        for c0 in range(0, cols, 11):
            r1, c1 = min(rows, r0 + 13), min(cols, c0 + 11)
            d0, d1 = max(0, r0 - halo), min(rows, r1 + halo)
            e0, e1 = max(0, c0 - halo), min(cols, c1 + halo)
            data = (slice(d0, d1), slice(e0, e1))
            got[:, r0:r1, c0:c1] = _despeckle.filter_stack_tile(
                block(stack, data), d0, e0, rows, cols, r0, c0, r1 - r0, c1 - c0, floors, guide,
                masks=block(masks, data), nodata_value=-1.0, threads=1,
                scatterer_mask="union", channel_looks=1.0, **settings)
    assert_same_bits(got, whole)


@pytest.mark.parametrize("looks", [1.0, 2.5, 4.0])
@pytest.mark.parametrize("fast", [False, True])
def test_stack_setting(looks, fast):
    one = _despeckle.stack_setting(looks, 1, fast)
    # The binding gives the library's single-precision values, widened.
    assert {k: np.float32(v) for k, v in one.items()
            if k not in ("scatterer_mask", "channel_looks")} == {
                k: np.float32(v) for k, v in despeckle.recommended(looks, fast).items()}
    eight = _despeckle.stack_setting(looks, 8, fast)
    assert eight["passes"] == 1 and eight["channel_looks"] == looks
    assert eight["scatterer_mask"] in ("guide", "union", "channel")
    # The guide of eight channels sees more looks than one channel.
    assert eight["enl"] > one["enl"]


def test_progress_reaches_the_end():
    seen = []
    _despeckle.filter_stack(_stack(2), threads=2, progress=lambda done, total: seen.append(
        (done, total)), **QUICK)
    assert seen and seen[-1][0] == seen[-1][1] == 40
