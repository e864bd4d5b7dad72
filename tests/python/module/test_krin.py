import base64
import struct

import numpy as np
import pytest

from krin import KrinFormatError, KrinGeometry


def b64(fmt, *values):
    return base64.b64encode(struct.pack("<" + fmt, *values)).decode()


VERTS = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.25, -3.5, 1e-3)]
TRIS = [(0, 1, 2), (1, 3, 2)]
VERTS_B64 = b64("12f", *(c for v in VERTS for c in v))
TRIS_B64 = b64("6I", *(i for t in TRIS for i in t))


def write_krin(tmp_path, vertices=VERTS_B64, triangles=TRIS_B64, surfaces="\n  wing: AAAAAA==\n  'true': AQAAAA==\n  empty: ''\n"):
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
        ({"surfaces": "\n  wing: " + b64("2I", 1, 2) + "\n"}, "surface 'wing' refers to triangle 2, but there are only 2 triangles"),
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
        (f"version: v0.5.1\ngeometry:\n  vertices: {VERTS_B64}\nsurfaces: {{}}\n", "geometry has no 'triangles' entry"),
        (f"version: v0.5.1\ngeometry:\n  vertices: AB$=\n  triangles: ''\nsurfaces: {{}}\n", "geometry.vertices is not valid base64"),
        (f"version: v0.5.1\ngeometry:\n  vertices:\n  triangles: ''\nsurfaces: {{}}\n", "geometry.vertices must be a base64 string"),
        ("version: v0.5.1\ngeometry:\n  vertices: ''\n  triangles: ''\nsurfaces:\n  a: ''\n  a: ''\n", "repeated key 'a' at line 7"),
        ("version: v0.5.1\ngeometry:\n  vertices: ''\n  triangles: ''\nsurfaces:\n  123: ''\n", "surface name 123 is not a string"),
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
