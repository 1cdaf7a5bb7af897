"""Code points in templates (alone, after a space, before "'s", between
letters, after a digit): ours against the reference on shared models.

A sample of tools/codepoint_sweep.py, which runs every code point: a stride
through the whole code space, and in full the characters where the
references' Unicode versions part: those assigned after the normalisers'
version that NFKC would change (U+32FF, U+A7F2-U+A7F4, U+107xx,
U+1FBF0-U+1FBF9), and those assigned in 15.1, 16.0 and 17.0.
"""

import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import codepoint_sweep as sweep  # noqa: E402

pytest.importorskip("tokenizers")
pytest.importorskip("vantrel")

EDGES = [(0x0295, 0x0295), (0x0897, 0x0897), (0x1C89, 0x1C8A), (0x32FF, 0x32FF), (0xA7CE, 0xA7CF),
         (0xA7F2, 0xA7F4), (0x105C0, 0x105F3), (0x10780, 0x107BA), (0x10D40, 0x10D8F), (0x1171E, 0x1171E),
         (0x11DE0, 0x11DE9), (0x16FF4, 0x16FF6), (0x1FBF0, 0x1FBF9), (0x2EBF0, 0x2EC10), (0x2EE50, 0x2EE5D)]


def sample():
    cps = set(sweep.code_points(step=97, offset=13))
    for a, b in EDGES:
        cps.update(range(a, b + 1))
    return sorted(cps)


@pytest.mark.parametrize("name", ["llama3", "qwen3", "claude", "deepseek_v3", "smollm2"])
@pytest.mark.parametrize("template", sorted(sweep.TEMPLATES))
def test_code_points_in_templates(name, template):
    loaded = sweep.load(name)
    if loaded is None:
        pytest.skip("no model " + name)
    ours, ref, skip = loaded
    bad = sweep.differing(ours, ref, sample(), sweep.TEMPLATES[template], skip)
    assert not bad, "%d code points differ: %s" % (len(bad), sweep.describe(ref, bad, 8))
