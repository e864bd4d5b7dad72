"""The .krin text: layout, payloads, and names that must read back unchanged in YAML 1.1 and 1.2."""
import base64
import struct

import pytest

from support import UNIT, UP, load_krin, run, shifted, write_stl


def test_layout_of_one_triangle(tmp_path):
    """Frozen contract: the .krin layout."""
    write_stl(tmp_path / "wing.stl", [(UP, *UNIT)])
    assert run("-f", "wing.stl", "-o", "car.krin", cwd=tmp_path).returncode == 0
    vertices = base64.b64encode(struct.pack("<9f", *UNIT[0], *UNIT[1], *UNIT[2])).decode()
    triangles = base64.b64encode(struct.pack("<3I", 0, 1, 2)).decode()
    surface = base64.b64encode(struct.pack("<I", 0)).decode()
    assert (len(vertices), len(triangles)) == (48, 16)
    assert (tmp_path / "car.krin").read_bytes() == (
        "version: v0.5.1\n"
        "geometry:\n"
        f"  vertices: {vertices}\n"
        f"  triangles: {triangles}\n"
        "surfaces:\n"
        f"  wing: {surface}\n").encode()
    krin = load_krin(tmp_path / "car.krin")
    assert krin.version == "v0.5.1" and krin.corners().tolist() == [[list(p) for p in UNIT]]


def test_all_triangles_dropped_gives_empty_payloads(tmp_path):
    write_stl(tmp_path / "parts" / "wing.stl", [(UP, (0, 0, 0), (0.001, 0, 0), (0, 0.001, 0))])
    write_stl(tmp_path / "parts" / "true.stl", [])
    assert run("-d", "parts", "-o", "car.krin", cwd=tmp_path).returncode == 0
    assert (tmp_path / "car.krin").read_text() == (
        "version: v0.5.1\ngeometry:\n  vertices: ''\n  triangles: ''\nsurfaces:\n  'true': ''\n  wing: ''\n")
    assert load_krin(tmp_path / "car.krin").surfaces == {"true": [], "wing": []}


def test_no_surface_ends_with_an_empty_map(tmp_path):
    """Frozen contract: the .krin layout without surfaces."""
    (tmp_path / "empty").mkdir()
    assert run("-d", "empty", "-o", "car.krin", cwd=tmp_path).returncode == 0
    assert (tmp_path / "car.krin").read_text() == (
        "version: v0.5.1\ngeometry:\n  vertices: ''\n  triangles: ''\nsurfaces: {}\n")
    assert load_krin(tmp_path / "car.krin").surfaces == {}


def test_long_payloads_stay_on_one_line(tmp_path):
    write_stl(tmp_path / "wing.stl", [shifted(3 * i) for i in range(500)])
    assert run("-f", "wing.stl", "-o", "car.krin", cwd=tmp_path).returncode == 0
    lines = (tmp_path / "car.krin").read_text().split("\n")
    assert len(lines) == 7 and lines[-1] == ""
    assert len(lines[2]) == len("  vertices: ") + 500 * 3 * 12 * 4 // 3
    krin = load_krin(tmp_path / "car.krin")
    assert krin.surfaces["wing"] == list(range(500))


# Names a YAML reader would take for something other than the string, or that
# cannot stand plain, or that hold characters only escapes carry.
TRICKY_NAMES = [
    "true", "True", "FALSE", "yes", "No", "on", "OFF", "y", "N", "~", "null", "Null",
    "123", "-1", "+1", "0", "007", "0x1F", "0o17", "0b101", "1e5", "1E+5", "1.5", ".5", "-.inf", ".NaN", "1_000",
    "12:30", "190:20:30.15", "2024-01-05", "2001-12-14t21:59:43.10-05:00", "<<", "=", "+_", "._5",
    "- a", "-a", "a: b", "a:b", "colon:", ":colon", "a #b", "a#b", "#c", " lead", "trail ", "two  spaces",
    "!bang", "&anchor", "*alias", "|pipe", ">gt", "'quote", "it's", "\"dq", "%pct", "@at", "`bt", "?q",
    "{b", "[b", "b]", ",c", "...dots", "---dash", "back\\slash", "plain name", "wing", "e", ".", "_1",
    "tab\tin", "new\nline", "ret\rx", "nel\u0085x", "ls\u2028x", "ps\u2029x", "bom\ufeffx", "del\x7fx",
    "esc\x1bx", "bell\x07", "c1\u0090x", "\u00fcber", "\u65e5\u672c", "\U0001F697", "nbsp\u00a0x",
]


def test_tricky_names_read_back_unchanged(tmp_path):
    parts = tmp_path / "parts"
    for i, name in enumerate(TRICKY_NAMES):
        write_stl(parts / f"{name}.stl", [shifted(3 * i)])
    result = run("-d", "parts", "-o", "car.krin", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    surfaces = load_krin(tmp_path / "car.krin").surfaces
    assert set(surfaces) == set(TRICKY_NAMES)
    ordered = sorted(TRICKY_NAMES, key=lambda name: name.encode())
    assert [surfaces[name] for name in ordered] == [[i] for i in range(len(ordered))]
    text = (tmp_path / "car.krin").read_text()
    assert "\n  wing: " in text and "\n  'true': " in text  # plain where safe, quoted otherwise


@pytest.mark.parametrize("name", ["!x", "!!str", "!"])
def test_single_surface_starting_with_bang_is_a_quoted_key(tmp_path, name):
    write_stl(tmp_path / f"{name}.stl", [shifted(0)])
    assert run("-f", f"{name}.stl", "-o", "car.krin", cwd=tmp_path).returncode == 0
    assert f"\n  '{name}': " in (tmp_path / "car.krin").read_text()
    assert load_krin(tmp_path / "car.krin").surfaces == {name: [0]}


def test_empty_name_is_a_quoted_key(tmp_path):
    write_stl(tmp_path / "parts" / ".stl", [shifted(0)])
    assert run("-d", "parts", "-o", "car.krin", cwd=tmp_path).returncode == 0
    assert "\n  '': AAAAAA==\n" in (tmp_path / "car.krin").read_text()
    assert load_krin(tmp_path / "car.krin").surfaces == {"": [0]}
