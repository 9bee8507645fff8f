"""Quality guard: the library's preset of L = 1 and 4 on held-out scenes.

The scenes (tools/natural_scenes.py HELDOUT) are two crops of natural images
that no setting was chosen on (other crops of grass and chelsea than the
tuning set's) and one make-scene scene of a seed no sweep uses. The fixture
quality_guard.json holds, per scene and L, the preset's PSNR and spike rate
when it was recorded and the PSNR of the best peer tuned for that crop
(tools/peers.py --heldout); tools/sweep_natural.py --guard rewrites it.

The scenes and their speckle come from fixed seeds and the filter gives the
same bits on every thread count and instruction set, so a run reproduces the
recorded figures exactly: the margins below only absorb the fixture's
rounding (4 decimals of PSNR, 3 of the spike rate).

Three checks per case:
  - the PSNR is not below the recorded one (less MARGIN_DB);
  - fewer than SPIKE_BOUND isolated spikes per 10,000 pixels;
  - a PSNR above the best peer's.
Where the recorded figures fall short of the last two goals (the fixture
says so: a recorded spike rate of SPIKE_BOUND or more, a recorded PSNR not
above the peer's; the test ids end in "-short"), the check holds the case to
its recorded figure instead: no more spikes than recorded (less than one
spike more), no larger gap to the peer. A regression fails either way; a
gain is recorded by rewriting the fixture (tools/sweep_natural.py --guard),
and a case whose new figures reach a goal is then held to the goal itself.
"""

import json
import os
import pathlib
import sys

import pytest

pytest.importorskip("skimage")

import despeckle  # noqa: E402
from conftest import SOURCE_DIR  # noqa: E402

sys.path.insert(0, str(SOURCE_DIR / "tools"))
import natural_scenes as ns  # noqa: E402

MARGIN_DB = 0.01
SPIKE_BOUND = 1.0  # per 10,000 pixels
# Less than one spike of the largest crop (256 x 256: 0.153 per 10,000).
SPIKE_MARGIN = 0.1

FIXTURE = json.loads(pathlib.Path(__file__).with_name("quality_guard.json").read_text())
CASES = FIXTURE["cases"]


def _short(case, check):
    """Whether the recorded figures fall short of the check's goal."""
    if check == "spikes":
        return case["spikes"] >= SPIKE_BOUND
    return case["psnr"] <= case["best_peer_psnr"]


def _id(case):
    return f"{case['scene']}-L{case['looks']}"


def _cases(check):
    return [pytest.param(c, id=_id(c) + ("-short" if _short(c, check) else "")) for c in CASES]


@pytest.fixture(scope="module")
def make_scene():
    path = os.environ.get("DESPECKLE_MAKE_SCENE")
    if not path or not os.path.exists(path):
        pytest.skip("make-scene is not built (DESPECKLE_MAKE_SCENE)")
    return path


_RESULTS = {}


@pytest.fixture
def scored(make_scene):
    """The scores of the preset on a case's scene, computed once per L."""
    def score(case):
        looks = case["looks"]
        if looks not in _RESULTS:
            _RESULTS[looks] = {}
            for sid, clean, speckled in ns.heldout_set(looks, make_scene):
                result = despeckle.filter(speckled, looks=looks)
                _RESULTS[looks][sid] = ns.scores(clean, speckled, result)
        return _RESULTS[looks][case["scene"]]
    return score


def test_the_fixture_covers_every_heldout_scene_at_both_looks():
    scenes = {ns.scene_id(name, crop) for name, crop in ns.HELDOUT}
    assert {(c["scene"], c["looks"]) for c in CASES} == {(s, L) for s in scenes for L in (1, 4)}


@pytest.mark.parametrize("case", [pytest.param(c, id=_id(c)) for c in CASES])
def test_the_preset_keeps_its_recorded_psnr(case, scored):
    psnr = scored(case)["psnr"]
    assert psnr >= case["psnr"] - MARGIN_DB, (
        f"{_id(case)}: the preset ({despeckle.recommended(case['looks'])}) gives "
        f"{psnr:.4f} dB; {case['psnr']:.4f} dB was recorded with {case['setting']}")


@pytest.mark.parametrize("case", _cases("spikes"))
def test_the_preset_leaves_no_isolated_spikes(case, scored):
    spikes = scored(case)["spikes"]
    if _short(case, "spikes"):
        assert spikes <= case["spikes"] + SPIKE_MARGIN, (
            f"{_id(case)}: {spikes:.3f} isolated spikes per 10,000 pixels, more than the "
            f"{case['spikes']:.3f} recorded with {case['setting']} (the goal: below "
            f"{SPIKE_BOUND})")
    else:
        assert spikes < SPIKE_BOUND, f"{_id(case)}: {spikes:.3f} isolated spikes per 10,000 pixels"


@pytest.mark.parametrize("case", _cases("peer"))
def test_the_preset_beats_the_best_peer(case, scored):
    psnr = scored(case)["psnr"]
    peer = f"the best peer ({case['best_peer']} {case['best_peer_params']})"
    if _short(case, "peer"):
        recorded_gap = case["best_peer_psnr"] - case["psnr"]
        assert case["best_peer_psnr"] - psnr <= recorded_gap + MARGIN_DB, (
            f"{_id(case)}: the preset gives {psnr:.4f} dB, {peer} "
            f"{case['best_peer_psnr']:.4f} dB: a gap wider than the {recorded_gap:.4f} dB "
            f"recorded with {case['setting']}")
    else:
        assert psnr > case["best_peer_psnr"], (
            f"{_id(case)}: the preset gives {psnr:.4f} dB, {peer} "
            f"{case['best_peer_psnr']:.4f} dB")
