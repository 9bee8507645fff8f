"""Quality guard: the library's preset of L = 1 and 4 on held-out scenes.

The scenes (tools/natural_scenes.py HELDOUT) are two crops of natural images
that no setting was chosen on (other crops of grass and chelsea than the
tuning set's) and one make-scene scene of a seed no sweep uses. The fixture
quality_guard.json holds, per scene and L, the preset's PSNR and spike rate
when it was recorded and the PSNR of the best peer tuned for that crop
(tools/peers.py --heldout); tools/sweep_natural.py --guard rewrites it.

A preset may not lose more than MARGIN_DB to its recorded PSNR, should leave
fewer than SPIKE_BOUND isolated spikes per 10,000 pixels and should beat the
best peer. The cases where today's presets do not yet reach the last two are
listed in SHORT_TODAY with their measured figures and expected to fail; a new
preset that reaches them turns those cases into unexpected passes.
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

MARGIN_DB = 0.2
SPIKE_BOUND = 1.0  # per 10,000 pixels

FIXTURE = json.loads(pathlib.Path(__file__).with_name("quality_guard.json").read_text())
CASES = FIXTURE["cases"]

# (scene, L): what today's preset measured, for the checks it does not pass yet.
SHORT_TODAY = {
    "spikes": {
        ("grass_256_256", 1): "today: 1.24 spikes per 10,000 with 0.5 0.4 0.9844 1 15 9, K 9",
        ("grass_256_256", 4): "today: 18.60 spikes per 10,000 with 2 0.5 0.5469 1 13 9, K 5",
        ("chelsea_0_0", 4): "today: 1.39 spikes per 10,000 with 2 0.5 0.5469 1 13 9, K 5",
    },
    "peer": {
        ("grass_256_256", 1): "today: 18.46 dB, the best peer (frost) 19.07 dB",
        ("chelsea_0_0", 1): "today: 25.90 dB, the best peer (frost) 26.62 dB",
        ("grass_256_256", 4): "today: 21.85 dB, the best peer (nlmeans) 22.23 dB",
        ("chelsea_0_0", 4): "today: 27.87 dB, the best peer (frost) 28.77 dB",
    },
}


def _id(case):
    return f"{case['scene']}-L{case['looks']}"


def _cases(check):
    out = []
    for case in CASES:
        reason = SHORT_TODAY[check].get((case["scene"], case["looks"]))
        marks = [pytest.mark.xfail(reason=reason, strict=False)] if reason else []
        out.append(pytest.param(case, id=_id(case), marks=marks))
    return out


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
        f"{psnr:.3f} dB; {case['psnr']:.3f} dB was recorded with {case['setting']}")


@pytest.mark.parametrize("case", _cases("spikes"))
def test_the_preset_leaves_no_isolated_spikes(case, scored):
    spikes = scored(case)["spikes"]
    assert spikes < SPIKE_BOUND, f"{_id(case)}: {spikes:.2f} isolated spikes per 10,000 pixels"


@pytest.mark.parametrize("case", _cases("peer"))
def test_the_preset_beats_the_best_peer(case, scored):
    psnr = scored(case)["psnr"]
    assert psnr > case["best_peer_psnr"], (
        f"{_id(case)}: the preset gives {psnr:.3f} dB, the best peer ({case['best_peer']} "
        f"{case['best_peer_params']}) {case['best_peer_psnr']:.3f} dB")
