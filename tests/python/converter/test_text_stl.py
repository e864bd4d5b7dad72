"""Text STL: read as the binary twin of the same facets, with errors that name the file and the line."""
import numpy as np
import pytest

from support import DOWN, ROOT, UNIT, UP, run, shifted, stl_bytes, text_stl

FIXTURES = ROOT / "fuzz" / "corpus" / "converter"


def facets_of(binary):
    """(normal, p0, p1, p2) float32 tuples of a binary STL's counted records."""
    count = int(np.frombuffer(binary[80:84], "<u4")[0])
    records = np.frombuffer(binary[84:84 + 50 * count], dtype=[("v", "<f4", 12), ("a", "<u2")])
    return [tuple(tuple(row["v"][i:i + 3].tolist()) for i in range(0, 12, 3)) for row in records]


def convert(folder, data):
    folder.mkdir(exist_ok=True)
    (folder / "part.stl").write_bytes(data)
    return run("-f", "part.stl", "-o", "car.krin", cwd=folder)


CUBE = [((0.0, 0.0, -1.0), (0, 0, 0), (1, 1, 0), (1, 0, 0)), ((0.0, 0.0, -1.0), (0, 0, 0), (0, 1, 0), (1, 1, 0)),
        (UP, (0, 0, 1), (1, 0, 1), (1, 1, 1)), (UP, (0, 0, 1), (1, 1, 1), (0, 1, 1))]
RANDOM = [((0.0, 0.0, float(s)), (x, y, 0.1), (x + 0.3, y, 0.2), (x, y + 0.7, 0.3))
          for s, x, y in zip([1, -1] * 20, np.random.default_rng(3).normal(size=40), np.linspace(-1e3, 1e4, 40))]


@pytest.mark.parametrize("binary", [
    *(pytest.param((FIXTURES / name).read_bytes(), id=name)
      for name in ("empty.stl", "far.stl", "flipped.stl", "sliver.stl", "square.stl")),
    pytest.param(stl_bytes(CUBE), id="cube"),
    pytest.param(stl_bytes(RANDOM), id="random"),
    pytest.param(stl_bytes([shifted(0), (UP, (0, 0, 0), (0.004, 0, 0), (0, 0.004, 0)), shifted(3, DOWN)]),
                 id="with-a-dropped-one"),
])
@pytest.mark.parametrize("style", [
    {}, {"keyword": str.upper}, {"keyword": str.title, "space": "\t", "eol": "\r\n"}, {"solids": 3},
    {"space": "  \t ", "eol": "\n\n"},
], ids=["plain", "upper-case", "tabs-crlf", "three-solids", "blank-lines"])
def test_text_twin_converts_to_the_same_krin(tmp_path, binary, style):
    facets = facets_of(binary)
    expected, got = convert(tmp_path / "binary", binary), convert(tmp_path / "text", text_stl(facets, **style))
    assert got.returncode == expected.returncode == 0, got.stderr
    assert (got.stdout, got.stderr) == (expected.stdout, expected.stderr)
    assert (tmp_path / "text" / "car.krin").read_bytes() == (tmp_path / "binary" / "car.krin").read_bytes()


def test_numbers_are_read_as_strtof_reads_them(tmp_path):
    text = (b"solid\nfacet normal +0 -0.0 0x1p0\nouter loop\nvertex 0 0 1e-50\nvertex 1e0 0 0\nvertex 0 .1e1 0\n"
            b"endloop\nendfacet\nfacet normal 0 0 BIG\nouter loop\nvertex 5 0 0\nvertex 6 0 0\nvertex 5 1 0\n"
            b"endloop\nendfacet\nendsolid")
    for big in (b"INF", b"1e39"):  # 1e39 overflows to infinity, as strtof reads it
        result = convert(tmp_path, text.replace(b"BIG", big))
        assert (result.returncode, result.stderr) == (
            101, "inf != 1.0000 by more than 0.0000\nin part.stl, line 9: "
                 "--normals-from-winding takes the normals from the corner order\n")
    assert convert(tmp_path, text.replace(b"BIG", b"1")).returncode == 0
    assert convert(tmp_path / "twin", stl_bytes([(UP, *UNIT), shifted(5)])).returncode == 0
    assert (tmp_path / "car.krin").read_bytes() == (tmp_path / "twin" / "car.krin").read_bytes()


GOOD = ("solid a\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
        "endloop\nendfacet\nendsolid a\n")


@pytest.mark.parametrize("text, message", [
    (GOOD.replace("endloop\n", ""), "expected 'endloop' but found 'endfacet'\nin part.stl, line 7"),
    (GOOD.replace("vertex 1 0 0", "vertex 1 0,5 0"), "expected a number but found '0,5'\nin part.stl, line 5"),
    (GOOD.replace("vertex 1 0 0", "vertex 1 nan0 0"), "expected a number but found 'nan0'\nin part.stl, line 5"),
    (GOOD.replace("vertex 1 0 0", "vertex 1 --2 0"), "expected a number but found '--2'\nin part.stl, line 5"),
    (GOOD[:GOOD.index("vertex 0 1 0") + 10], "expected a number but the file ends\nin part.stl, line 6"),
    (GOOD[:GOOD.index("endsolid")], "expected 'facet' or 'endsolid' but the file ends\nin part.stl, line 9"),
    (GOOD + "facet normal 0 0 1\n", "expected 'solid' or the end of the file but found 'facet'\nin part.stl, line 10"),
    (GOOD.replace("outer loop", "outer  lop"), "expected 'loop' but found 'lop'\nin part.stl, line 3"),
    (" \n\t" * 30, "expected 'solid' but the file ends\nin part.stl, line 31"),
    # Control bytes are shown escaped: a NUL would cut the message short, an ESC reach the terminal raw.
    (GOOD.replace("outer loop", "outer l\0op"), "expected 'loop' but found 'l\\x00op'\nin part.stl, line 3"),
    (GOOD.replace("vertex 1 0 0", "vertex 1 \x1b[2J\x7f 0"),
     "expected a number but found '\\x1B[2J\\x7F'\nin part.stl, line 5"),
    (GOOD.replace("facet normal", "facet normal" + "9" * 60),
     f"expected 'normal' but found 'normal{'9' * 34}...'\nin part.stl, line 2"),
])
def test_text_that_does_not_parse_names_the_file_the_line_and_what_was_expected(tmp_path, text, message):
    result = convert(tmp_path, text.encode())
    assert (result.returncode, result.stdout, result.stderr) == (101, "", f"Text STL: {message}\n")
    assert not (tmp_path / "car.krin").exists()


def test_a_file_that_is_neither_binary_nor_text_is_a_truncated_binary_file(tmp_path):
    for data, size in ((b"sol", 3), (b"solidworks part\n", 16), (b" \n", 2)):
        result = convert(tmp_path, data)
        assert result.stderr == (f"Index out of range in part.stl: {size} bytes is shorter than the 84-byte STL "
                                 "header\nin part.stl, header\n")


@pytest.mark.parametrize("header", [b"solid part".ljust(80, b" "), b"solid part".ljust(80, b"\0"), b"solid"])
def test_a_truncated_binary_file_whose_header_begins_with_solid_is_reported_as_truncated(tmp_path, header):
    whole = stl_bytes([shifted(0), shifted(5), shifted(10)])
    data = (header + whole[len(header):])[:84 + 2 * 50 + 10]
    result = convert(tmp_path, data)
    assert (result.returncode, result.stderr) == (
        101, "Index out of range in part.stl: record 2 of 3 ends at byte 234 but the file has 194 bytes\n"
             "in part.stl, record 2\n")
