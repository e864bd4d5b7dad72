import base64
import shutil
import struct
import subprocess
import sysconfig
from pathlib import Path

import numpy as np
import pytest

from krin import KrinFormatError, KrinGeometry


def b64(fmt, *values):
    return base64.b64encode(struct.pack("<" + fmt, *values)).decode()


VERTS = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.25, -3.5, 1e-3)]
TRIS = [(0, 1, 2), (1, 3, 2)]
VERTS_B64 = b64("12f", *(c for v in VERTS for c in v))
TRIS_B64 = b64("6I", *(i for t in TRIS for i in t))


SURFACES = "\n  wing: AAAAAA==\n  'true': AQAAAA==\n  empty: ''\n"


def write_krin(tmp_path, vertices=VERTS_B64, triangles=TRIS_B64, surfaces=SURFACES):
    path = tmp_path / "body.krin"
    path.write_text(
        f"version: v0.5.1\ngeometry:\n  vertices: {vertices}\n  triangles: {triangles}\n"
        f"surfaces:{surfaces}"
    )
    return path


def test_round_trip_of_hand_made_file(tmp_path):
    g = KrinGeometry.from_file(write_krin(tmp_path))
    assert g.version == "v0.5.1"
    assert g.vertices.dtype == np.float32 and g.vertices.shape == (4, 3)
    assert g.triangles.dtype == np.uint32 and g.triangles.shape == (2, 3)
    np.testing.assert_array_equal(g.vertices, np.array(VERTS, dtype=np.float32))
    np.testing.assert_array_equal(g.triangles, np.array(TRIS, dtype=np.uint32))
    assert set(g.surfaces) == {"wing", "true", "empty"}
    np.testing.assert_array_equal(g.surfaces["wing"], [0])
    np.testing.assert_array_equal(g.surfaces["true"], [1])
    assert g.surfaces["empty"].dtype == np.uint32 and g.surfaces["empty"].shape == (0,)
    # Native code takes these arrays by address: they must be writable, native-order, contiguous.
    for a in (g.vertices, g.triangles, g.surfaces["wing"]):
        assert a.flags.writeable and a.flags.c_contiguous and a.dtype.isnative


def test_empty_geometry_and_no_surfaces(tmp_path):
    g = KrinGeometry.from_file(write_krin(tmp_path, "''", "''", " {}\n"))
    assert g.vertices.shape == (0, 3) and g.triangles.shape == (0, 3)
    assert g.surfaces == {}


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"vertices": b64("4f", 0, 0, 0, 0)}, "geometry.vertices payload has 16 bytes"),
        ({"triangles": b64("2I", 0, 1)}, "geometry.triangles payload has 8 bytes"),
        ({"surfaces": "\n  wing: " + b64("H", 1) + "\n"}, "surface 'wing' payload has 2 bytes"),
    ],
)
def test_payload_that_is_not_whole_records(tmp_path, kwargs, message):
    with pytest.raises(KrinFormatError, match=message):
        KrinGeometry.from_file(write_krin(tmp_path, **kwargs))


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"triangles": b64("3I", 0, 1, 4)}, "triangle 0 refers to vertex 4, but there are only 4 vertices"),
        ({"surfaces": "\n  wing: " + b64("2I", 1, 2) + "\n"},
         "surface 'wing' refers to triangle 2, but there are only 2 triangles"),
    ],
)
def test_index_out_of_range(tmp_path, kwargs, message):
    with pytest.raises(KrinFormatError, match=message):
        KrinGeometry.from_file(write_krin(tmp_path, **kwargs))


@pytest.mark.parametrize(
    "text, message",
    [
        ("- 1\n- 2\n", "the document is not a mapping"),
        ("version: v0.5.1\nsurfaces: {}\n", "the document has no 'geometry' entry"),
        (f"version: v0.5.1\ngeometry:\n  vertices: {VERTS_B64}\nsurfaces: {{}}\n",
         "geometry has no 'triangles' entry"),
        ("version: v0.5.1\ngeometry:\n  vertices: AB$=\n  triangles: ''\nsurfaces: {}\n",
         "geometry.vertices is not valid base64"),
        ("version: v0.5.1\ngeometry:\n  vertices:\n  triangles: ''\nsurfaces: {}\n",
         "geometry.vertices must be a base64 string"),
        ("version: v0.5.1\ngeometry:\n  vertices: ''\n  triangles: ''\nsurfaces:\n  a: ''\n  a: ''\n",
         "repeated key 'a' at line 7"),
        ("version: v0.5.1\ngeometry:\n  vertices: ''\n  triangles: ''\nsurfaces:\n  123: ''\n",
         "surface name 123 is not a string"),
        ("version: [1\n", "not a YAML document"),
    ],
)
def test_malformed_documents_name_the_file_and_the_fault(tmp_path, text, message):
    path = tmp_path / "bad.krin"
    path.write_text(text)
    with pytest.raises(KrinFormatError, match=message) as info:
        KrinGeometry.from_file(path)
    assert str(info.value).startswith(str(path) + ": ")


def test_missing_file_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        KrinGeometry.from_file(tmp_path / "none.krin")


# --- krinconv's own layout, read without YAML -------------------------------

def read_both_ways(path, monkeypatch):
    """from_file's result (or error text) through the layout scanner and through YAML alone."""
    import krin.geometry

    def outcome():
        try:
            g = KrinGeometry.from_file(path)
        except KrinFormatError as e:
            return str(e)
        return (g.version, g.vertices.tobytes(), g.triangles.tobytes(),
                [(name, a.dtype, a.tobytes()) for name, a in g.surfaces.items()])

    scanned = krin.geometry.scan(Path(path).read_bytes()) is not None
    fast = outcome()
    with monkeypatch.context() as m:
        m.setattr(krin.geometry, "scan", lambda data: None)
        slow = outcome()
    return scanned, fast, slow


# A vertex payload whose base64 text is all digits: YAML reads it as an integer.
DIGITS = "1" * 16
assert len(base64.b64decode(DIGITS)) == 12


@pytest.mark.parametrize(
    "surfaces, scanned",
    [
        ("\n  wing: AAAAAA==\n  'true': AQAAAA==\n  empty: ''\n", True),
        (" {}\n", True),
        ("\n  'it''s a ''part''': AAAAAA==\n", True),
        ("\n  front wheel (left)-2.v1: AAAAAA==\n  Kühler_ü: AQAAAA==\n", True),
        ("\n  'a: b #c': AAAAAA==\n  '123': AQAAAA==\n", True),
        ("\n  " + "n" * 1000 + ": AAAAAA==\n", True),
        # Not in the layout, or not sure: read as YAML, with the same result.
        ("\n  " + "n" * 1100 + ": AAAAAA==\n", False),
        ('\n  "tab\\there": AAAAAA==\n', False),
        ("\n  wing: AAAAAA== # comment\n", False),
        ("\n  wing:   AAAAAA==\n", False),
        ("\n  wing: AAAAAA==\n\n", False),
        ("\n  wing: AAAAAA==", False),
        ("\n  yes: AAAAAA==\n", False),
        ("\n  ~: AAAAAA==\n", False),
        ("\n  <<: AAAAAA==\n", False),
        ("\n  x: 12345678\n", False),
        ("\n  x: AAAAAA==\n  x: AQAAAA==\n", False),
        ("\n  x: AAAAAA=\n", False),
        ("\n  x: AAAA=AA=\n", False),
        ("\n  x: AA$AAA==\n", False),
        ("\n  x: AAA\n", False),
        ("\n  x: AAAAAQ==\n", True),
        ("\n", False),
        ("\n  x: 'AAAAAA=='\n", False),
        ("\n  x: &a AAAAAA==\n", False),
        ("\r\n  x: AAAAAA==\r\n", False),
    ],
)
def test_layout_scan_reads_as_yaml_does(tmp_path, monkeypatch, surfaces, scanned):
    path = write_krin(tmp_path, surfaces=surfaces)
    was_scanned, fast, slow = read_both_ways(path, monkeypatch)
    assert was_scanned == scanned
    assert fast == slow


@pytest.mark.parametrize(
    "kwargs",
    [
        {"vertices": DIGITS},
        {"vertices": "''", "triangles": "''"},
        {"vertices": "'" + VERTS_B64 + "'"},
        {"triangles": b64("3I", 0, 1, 4)},
        {"triangles": TRIS_B64[:-4] + "AAA="},
    ],
)
def test_geometry_payloads_scanned_or_not_read_as_yaml_does(tmp_path, monkeypatch, kwargs):
    _, fast, slow = read_both_ways(write_krin(tmp_path, **kwargs), monkeypatch)
    assert fast == slow


def krinconv_program():
    installed = Path(sysconfig.get_path("scripts")) / "krinconv"
    return str(installed) if installed.exists() else shutil.which("krinconv")


def test_converted_file_is_scanned(tmp_path, monkeypatch):
    stl = tmp_path / "parts"
    stl.mkdir()
    normal_and_corners = np.array([0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0], "<f4")
    for name in ["plate", "true", "wing tip"]:
        (stl / f"{name}.stl").write_bytes(bytes(80) + np.uint32(1).tobytes()
                                          + normal_and_corners.tobytes() + bytes(2))
    done = subprocess.run([krinconv_program(), "-d", str(stl), "-o", str(tmp_path / "b.krin")],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    scanned, fast, slow = read_both_ways(tmp_path / "b.krin", monkeypatch)
    assert scanned and fast == slow
    assert [name for name, *_ in fast[3]] != [] and sorted(n for n, *_ in fast[3]) == ["plate", "true", "wing tip"]


# --- hostile documents -------------------------------------------------------

def alias_chain(depth=10, width=9):
    """535 bytes whose aliases stand for 9**10 strings: formatting the value in a
    message once took minutes and gigabytes."""
    lines = [f"a0: &a0 [{', '.join(['x'] * width)}]"]
    lines += [f"a{i}: &a{i} [{', '.join([f'*a{i - 1}'] * width)}]" for i in range(1, depth)]
    return "\n".join(lines) + f"\nversion: *a{depth - 1}\n"


@pytest.mark.parametrize(
    "text, message",
    [
        (alias_chain(), "anchor &a0 at line 1: a .krin file has no anchors or aliases"),
        ("version: &v v0.5.1\n", "anchor &v at line 1"),
        ("geometry: {vertices: '', triangles: ''}\nsurfaces: {}\nversion: *v\n", "alias *v at line 3"),
        ("version: v0.5.1\ngeometry:\n  vertices: ''\n  triangles: ''\nsurfaces: {[a]: ''}\n",
         "a list as a mapping key at line 5"),
        ("{{a: 1}: 2}\n", "a dict as a mapping key at line 1"),
        ("version: " + "[" * 500 + "]" * 500 + "\n", "nesting deeper than 32 levels at line 1"),
        ("version: 2001-13-01\n", "not a .krin document: month must be in 1..12"),
        ("version: " + "1" * 5000 + "\n", "not a .krin document: Exceeds the limit"),
    ],
)
def test_hostile_documents_are_format_errors(tmp_path, text, message):
    path = tmp_path / "hostile.krin"
    path.write_text(text)
    with pytest.raises(KrinFormatError) as info:
        KrinGeometry.from_file(path)
    assert str(info.value).startswith(f"{path}: ") and message in str(info.value)


@pytest.mark.parametrize(
    "text",
    [
        "version: [" + "'" + "x" * 100000 + "'" + "]\n",
        "version: {" + ", ".join(f"k{i}: {i}" for i in range(10000)) + "}\n",
        "version: v0.5.1\ngeometry:\n  vertices: ''\n  triangles: ''\nsurfaces:\n  " + "n" * 100000 + ": 1\n",
        "version: v0.5.1\ngeometry:\n  vertices: ''\n  triangles: ''\nsurfaces:\n  " + "1" * 4000 + ": ''\n",
        "version: v0.5.1\ngeometry:\n  vertices: ''\n  triangles: ''\nsurfaces:\n  a: ''\n  a: ''\n".replace(
            "a", "a" * 900),
    ],
)
def test_messages_quote_values_in_bounded_length(tmp_path, text):
    path = tmp_path / "long.krin"
    path.write_text(text)
    with pytest.raises(KrinFormatError) as info:
        KrinGeometry.from_file(path)
    assert len(str(info.value)) < len(str(path)) + 400


PAYLOAD = base64.b64encode(bytes(range(251, 256)) + b"\x00\x10\x83\x10\x51")  # every 6-bit group shape


@pytest.mark.parametrize("length", range(len(PAYLOAD) + 1))
def test_fast_decoder_accepts_only_what_the_standard_decoder_gives_at_every_length(length):
    from krin import _base64

    def verdicts(text):
        try:
            expected = base64.b64decode(text, validate=True)
        except ValueError:
            expected = None
        size = len(text) // 4 * 3 - text[-2:].count(b"=") if len(text) % 4 == 0 else len(text) * 3 // 4
        out = bytearray(size)
        return expected, bytes(out) if _base64.decode_into(text, out) else None

    def damaged(text):
        """The text with one character of its last group replaced by a non-alphabet byte or a padding."""
        start = len(text) - (len(text) % 4 or 4)
        for at in range(max(start, 0), len(text)):
            for bad in (b"$", b"=", b"\n", b"\x80"):
                yield text[:at] + bad + text[at + 1:]

    # The slow path decides whatever the fast one refuses; what it accepts must be the standard's bytes.
    text = PAYLOAD[:length]
    for variant in (text, *damaged(text)):
        expected, fast = verdicts(variant)
        assert fast is None or fast == expected, variant
    padded = text.rstrip(b"=") + b"=" * (-len(text.rstrip(b"=")) % 4)
    assert verdicts(padded)[1] == verdicts(padded)[0], padded
