"""A .krin file's triangles read a range of rows at a time."""
import numpy as np
import pytest
from test_reader import b64, write_krin

from krin import KrinFormatError, KrinGeometry
from krin.ranges import KrinRanges

RNG = np.random.default_rng(5)
VERTICES = RNG.random((40, 3), dtype=np.float32)
TRIANGLES = RNG.integers(0, 40, (23, 3)).astype(np.uint32)


def payload(array):
    return b64(f"{array.size}{'f' if array.dtype.kind == 'f' else 'I'}", *array.ravel().tolist())


@pytest.mark.parametrize("triangles_text, read_whole", [
    (payload(TRIANGLES), False),                  # krinconv's layout: ranges from the file
    ("'" + payload(TRIANGLES) + "'", True),       # quoted: read as YAML
    ('"' + payload(TRIANGLES) + '"', True),       # double-quoted
])
def test_ranges_are_the_rows_of_the_whole_reader(tmp_path, triangles_text, read_whole):
    path = write_krin(tmp_path, vertices=payload(VERTICES), triangles=triangles_text)
    whole = KrinGeometry.from_file(path)
    ranges = KrinRanges.from_file(path)
    assert (ranges._whole is not None) == read_whole
    assert np.array_equal(ranges.vertices, whole.vertices) and ranges.n_triangles == 23
    for start, stop in [(0, 23), (0, 1), (5, 12), (22, 23), (-4, 3), (20, 99), (9, 9), (15, 3)]:
        rows = ranges.triangles(start, stop)
        assert rows.dtype == np.uint32 and rows.shape[1] == 3
        assert np.array_equal(rows, whole.triangles[max(0, start):max(max(0, start), min(23, stop))])
    chunks = list(ranges.chunks(4))
    assert [start for start, _ in chunks] == list(range(0, 23, 4))
    assert np.array_equal(np.concatenate([rows for _, rows in chunks]), whole.triangles)


def test_ranges_of_a_geometry_in_memory_are_its_rows():
    geometry = KrinGeometry(VERTICES, TRIANGLES, {})
    ranges = KrinRanges.of(geometry)
    assert ranges.vertices is geometry.vertices
    assert np.array_equal(ranges.triangles(3, 8), TRIANGLES[3:8])


def test_a_row_past_the_vertices_is_refused_when_its_range_is_read(tmp_path):
    bad = TRIANGLES.copy()
    bad[17, 1] = 40
    path = write_krin(tmp_path, vertices=payload(VERTICES), triangles=payload(bad))
    ranges = KrinRanges.from_file(path)
    assert np.array_equal(ranges.triangles(0, 16), TRIANGLES[:16])
    with pytest.raises(KrinFormatError, match=r"body.krin: triangle 17 refers to vertex 40, "
                                              r"but there are only 40 vertices"):
        ranges.triangles(16, 20)


@pytest.mark.parametrize("make_text, message", [
    # Text that only decodes wrong where the range lies: the whole reader's error.
    (lambda text: text[:40] + "!" + text[41:], "not valid base64"),
    # All digits reads as a number, not as a payload.
    (lambda text: "1234567890123456" * 2, "must be a base64 string"),
])
def test_text_that_is_no_payload_gets_the_whole_readers_error(tmp_path, make_text, message):
    path = write_krin(tmp_path, vertices=payload(VERTICES), triangles=make_text(payload(TRIANGLES)))
    with pytest.raises(KrinFormatError, match=message):
        KrinRanges.from_file(path).triangles(0, 23)


def test_a_missing_file_is_an_os_error(tmp_path):
    with pytest.raises(OSError):
        KrinRanges.from_file(tmp_path / "none.krin")
