"""orvex-nodes on the STL files engineers bring: one file or several, .STL names,
text files, bodies in metres, normals stored inward or not at all; and every
warning of the conversion passed on."""
import re

import numpy as np
import pytest

from krin import KrinGeometry
from orvex.road.body import Body
from orvex.road.run_warnings import Warnings
from orvex.road.summary import surface_table
from orvex.road.surfaces import TriangleEdits, check_surfaces
from support import UP, cube, orvex_nodes, run, sphere, stl_bytes, text_stl, write_stl

FAST = ("--depth", "1", "--no-pictures")


def road(tmp_path, *inputs, options=()):
    """orvex-nodes on `inputs` (paths under tmp_path) into tmp_path/out."""
    return orvex_nodes(*(tmp_path / i for i in inputs), "--out", tmp_path / "out", *FAST, *options)


def surface_rows(stdout):
    """name -> (triangles, vertices, dropped, dropped area %, open edges, volume, normals) of the summary,
    the index column left out."""
    block = re.split(r"^surface +index +triangles .*$", stdout, maxsplit=1, flags=re.M)[1].split("\n\n", 1)[0]
    rows = re.findall(r"^(\S+)\s+(?:\d+\s+)?(\d+)\s+(\d+)\s+(\d+)\s+(\S+)%\s+(\d+)\s+(\S+)\s+(\S+)$", block, re.M)
    return {r[0]: (int(r[1]), int(r[2]), int(r[3]), float(r[4]), int(r[5]), float(r[6]), r[7]) for r in rows}


def node_volume(out):
    """The volume the level-0 nodes enclose: sum of area * (position . normal) / 3."""
    nodes = np.load(out / "nodes.npz")
    at0 = nodes["lvl"] == 0
    dot = sum(nodes[a][at0].astype(np.float64) * nodes[f"normal_{a}"][at0] for a in "xyz")
    return float((nodes["body_area"][at0] * dot).sum() / 3)


@pytest.mark.parametrize(
    "files, inputs, surfaces",
    [
        ({"bunny.stl": cube()}, ["bunny.stl"], ["bunny"]),
        ({"wing.stl": cube(), "flap.stl": cube((2, 0, 0))}, ["wing.stl", "flap.stl"], ["flap", "wing"]),
        ({"PART.STL": cube()}, ["PART.STL"], ["PART"]),
        ({"parts/BOX.STL": cube(), "parts/lid.Stl": cube((2, 0, 0)), "parts/base.stl": cube((4, 0, 0)),
          "parts/notes.txt": None}, ["parts"], ["BOX", "base", "lid"]),
        ({"text.stl": "text"}, ["text.stl"], ["text"]),
    ],
    ids=["one file", "two files", "upper-case file", "folder of mixed cases", "text file"],
)
def test_stl_inputs_one_surface_per_file_named_after_its_stem(tmp_path, files, inputs, surfaces):
    for name, facets in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        data = b"notes" if facets is None else text_stl(cube()) if facets == "text" else stl_bytes(facets)
        (tmp_path / name).write_bytes(data)
    done = road(tmp_path, *inputs)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert sorted(KrinGeometry.from_file(tmp_path / "out" / "body.krin").surfaces) == sorted(surfaces)
    rows = surface_rows(done.stdout)
    assert list(rows) == surfaces + ["all"]
    assert all(row[:5] == (12, 8, 0, 0.0, 0) and row[6] == "outward" for name, row in rows.items() if name != "all")


@pytest.mark.parametrize(
    "files, inputs, message",
    [
        ({"notes.txt": b"x"}, ["notes.txt"], "{0} is neither an STL file (.stl) nor a .krin file"),
        ({"a.stl": None, "notes.txt": b"x"}, ["a.stl", "notes.txt"], "{1} is neither an STL file"),
        ({"a.stl": None, "b.krin": b"x"}, ["a.stl", "b.krin"], "{1}: a folder or a .krin file comes alone"),
        ({"parts/a.txt": b"x"}, ["parts"], "{0} holds no .stl file (in any letter case)"),
        ({"a.stl": None}, ["a.stl", "missing.stl"], "{1} does not exist"),
        ({"parts/a.stl": None, "parts/a.STL": None}, ["parts"], "Repeated name a in file STLs"),
        # The converter's whole message, each of its lines indented under the road's.
        ({"parts/x.stl": b"short"}, ["parts"], "krinconv could not convert {0} (exit status 101):\n  Index out of "
         "range in {0}/x.stl: 5 bytes is shorter than the 84-byte STL header\n  in {0}/x.stl, header\n"),
    ],
)
def test_inputs_the_road_refuses_name_the_file(tmp_path, files, inputs, message):
    for name, data in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(stl_bytes(cube()) if data is None else data)
    done = road(tmp_path, *inputs)
    assert done.returncode == 1, done.stderr
    assert message.format(*(tmp_path / i for i in inputs)) in done.stderr
    assert done.stderr.startswith("orvex-nodes: error: ")


def test_a_body_in_metres_keeps_its_wall(tmp_path):
    # A 10 cm ball of 7,080 triangles, most below the converter's own limit of 1e-5.
    facets = sphere(0.05, 60)
    write_stl(tmp_path / "ball.stl", facets)
    corners = np.array([f[1:] for f in facets], np.float32).astype(np.float64)
    area = 0.5 * np.linalg.norm(np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]), axis=1)
    assert (area < 1e-5).mean() > 0.5
    done = road(tmp_path, "ball.stl")
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert surface_rows(done.stdout)["ball"][:4] == (len(facets), 60 * 59 + 2, 0, 0.0)
    nodes = np.load(tmp_path / "out" / "nodes.npz")
    for level in (0, 1):
        kept = nodes["body_area"][nodes["lvl"] == level].sum(dtype=np.float64)
        assert kept == pytest.approx(area.sum(), rel=1e-5)


def with_small(count):
    """A unit cube (area 6) and, in the same file, `count` loose triangles of area 0.005 each."""
    return cube() + [((0.0, 0.0, 1.0), (5 + k, 0, 0), (5.1 + k, 0, 0), (5 + k, 0.1, 0)) for k in range(count)]


@pytest.mark.parametrize(
    "facets, min_area, status, dropped, message",
    [
        (with_small(1), "0.001", 0, 0, None),
        # No area at all: left out by the converter, counted all the same.
        (cube() + [(UP, (5, 0, 0), (6, 0, 0), (7, 0, 0))], "0", 0, 1, None),
        (with_small(1), "0.01", 0, 1, None),  # 0.083% of the area: no word
        (with_small(2), "0.01", 0, 2, "warning: surface part: 2 triangles below the area limit 0.01 dropped, "
                                      "0.166% of its area (--min-area sets the limit)"),
        (cube(), "0.6", 1, None, "error: surface part: 100% of its area lies in triangles below the area limit "
                                 "0.6 and would be dropped; --min-area A sets the limit"),
    ],
)
def test_area_limit_warns_and_refuses_by_the_share_of_area_dropped(tmp_path, facets, min_area, status, dropped,
                                                                   message):
    write_stl(tmp_path / "part.stl", facets)
    done = road(tmp_path, "part.stl", options=["--min-area", min_area])
    assert done.returncode == status, done.stderr
    assert done.stderr.startswith("orvex-nodes: " + message) if message else done.stderr == ""
    if status == 0:
        assert surface_rows(done.stdout)["part"][2] == dropped
    if message and status == 0:
        assert "1 warning:\n  " + message.removeprefix("warning: ") in done.stdout


def zero_normals(facets):
    """The facets with zero stored normals, each wound the way its normal pointed."""
    out = []
    for normal, p0, p1, p2 in facets:
        wound = np.dot(np.cross(np.subtract(p1, p0), np.subtract(p2, p0)), normal) > 0
        out.append(((0.0, 0.0, 0.0), p0, *((p1, p2) if wound else (p2, p1))))
    return out


INWARD, ZERO = cube(inward=True), zero_normals(cube())
INWARD_WARNING = "surface box is closed and its normals point into the body (signed volume -1); --outward reverses them"


@pytest.mark.parametrize(
    "facets, options, status, volume, normals, lines",
    [
        (INWARD, [], 0, -1, "inward", ["warning: " + INWARD_WARNING]),
        (INWARD, ["--outward"], 0, 1, "reversed",
         ["surface box: normals reversed to point into the fluid (signed volume -1)"]),
        (cube(), ["--outward"], 0, 1, "outward", []),
        (cube(inward=True, open_top=True), ["--outward"], 0, None, "open", ["Open surfaces: box."]),
        (ZERO, ["--normals", "winding"], 0, 1, "outward", []),
        (ZERO, [], 1, None, None, ["0.0000 != 1.0000 by more than 0.0000", "in {box}, record 0: --normals-from-winding",
                                   "orvex-nodes --normals winding takes the normals from the corner order"]),
    ],
    ids=["inward", "inward reversed", "outward kept", "open inward", "zero normals, winding", "zero normals"],
)
def test_normals_point_into_the_fluid(tmp_path, facets, options, status, volume, normals, lines):
    # The cube's corners are in no particular order: the stored normals (or
    # the winding) order them.
    write_stl(tmp_path / "box.stl", facets)
    done = road(tmp_path, "box.stl", options=options)
    assert done.returncode == status, done.stderr
    for line in lines:
        assert line.format(box=tmp_path / "box.stl") in done.stdout + done.stderr
    if status == 1:
        assert done.stderr.startswith(f"orvex-nodes: error: krinconv could not convert {tmp_path / 'box.stl'}")
        return
    # krinconv's own warning is passed on; the road's names the option.
    assert ("the normals point inward" in done.stderr) == (facets is INWARD)
    assert (INWARD_WARNING in done.stderr) == (normals == "inward")
    rows = surface_rows(done.stdout)
    assert rows["box"][6] == rows["all"][6] == normals
    if volume is not None:
        # The nodes' normals enclose the cube's volume, with the sign of their direction.
        assert node_volume(tmp_path / "out") == pytest.approx(volume, rel=1e-5)


def test_converter_warnings_are_passed_on(tmp_path):
    # Thirteen whole records behind a header that counts twelve; and a text
    # file whose solid line is padded with NUL bytes, read as a binary file of no records.
    write_stl(tmp_path / "parts" / "extra.stl", cube(), count=12, extra=stl_bytes(cube())[84:134])
    padded = b"solid " + b"\0" * 80 + text_stl(cube())[len(b"solid part0"):]
    (tmp_path / "parts" / "padded.stl").write_bytes(padded)
    done = road(tmp_path, "parts")
    assert done.returncode == 0, done.stderr
    records = (len(padded) - 84) // 50
    expected = [f"krinconv: {tmp_path / 'parts' / 'extra.stl'}: 1 whole records after the 12 counted ones were ignored",
                f"krinconv: {tmp_path / 'parts' / 'padded.stl'}: {records} whole records after the 0 counted "
                "ones were ignored",
                "surface padded holds no triangle"]
    assert done.stderr.splitlines() == ["orvex-nodes: warning: " + w for w in expected]
    assert done.stdout.endswith("\n".join(["3 warnings:"] + ["  " + w for w in expected]) + "\n")
    # Alone, the padded file is the whole body: the error says why it holds no triangle.
    alone = road(tmp_path, "parts/padded.stl")
    assert alone.returncode == 1
    assert re.search(r"error: .*body.krin holds no triangle \(krinconv warned: .*padded.stl: \d+ whole records "
                     r"after the 0 counted ones were ignored\)", alone.stderr)


def test_quiet_shows_warnings_only(tmp_path):
    write_stl(tmp_path / "box.stl", cube(inward=True))
    done = road(tmp_path, "box.stl", options=["--quiet"])
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    assert done.stderr.splitlines() == [
        f"orvex-nodes: warning: krinconv: {tmp_path / 'box.stl'}: the normals point inward: the closed surface has "
        "the signed volume -1", "orvex-nodes: warning: " + INWARD_WARNING]
    assert (tmp_path / "out" / "nodes.npz").is_file()


def test_surface_checks_agree_with_the_converters_report(tmp_path):
    parts = tmp_path / "parts"
    write_stl(parts / "closed.stl", cube())
    write_stl(parts / "open.stl", cube((3, 0, 0), open_top=True))
    write_stl(parts / "pair.stl", cube((6, 0, 0)) + cube((7, 1, 0)))
    write_stl(parts / "inward.stl", cube((9, 0, 0), inward=True))
    write_stl(parts / "ball.stl", sphere(0.7, 12))
    done = run("-d", parts, "-o", tmp_path / "body.krin", "--report")
    assert done.returncode == 0, done.stderr
    rows = [line.split() for line in done.stdout.split("\nsurface ", 1)[1].splitlines()[1:]]
    report = {fields[0]: (int(fields[4]), fields[6]) for fields in rows}
    geometry = KrinGeometry.from_file(tmp_path / "body.krin")
    _, checks, _ = check_surfaces(geometry, Body(tmp_path / "body.krin"), 0.0, False, Warnings(show=False))
    assert {"total" if c.name == "all" else c.name: (c.open_edges, f"{c.volume:.7g}") for c in checks} == report
    # In byte order of the names: ball, closed, inward, open, pair.
    assert [c.normals for c in checks[:-1]] == ["outward", "outward", "inward", "open", "outward"]
    assert re.search(r"^all .* mixed$", surface_table(checks, 0.0, list(geometry.surfaces)), re.M)


def test_corners_lost_in_joining_are_a_warning(tmp_path):
    # A sliver of a body in metres: two corners 4 um apart, one vertex once joined.
    sliver = ((0.0, 0.0, 1.0), (3, 0, 0), (4, 0, 0), (4, 4e-6, 0))
    write_stl(tmp_path / "part.stl", cube() + [sliver])
    done = road(tmp_path, "part.stl")
    assert done.returncode == 0, done.stderr
    assert done.stderr == ("orvex-nodes: warning: surface part: 1 of 13 triangles lost a corner when krinconv joined "
                           "corners closer than 1e-05 file units; details that small are merged (a body in metres "
                           "loses those below 10 um: give it in mm)\n")
    # Joined, the sliver has no area left: dropped, with none of the surface's area.
    assert surface_rows(done.stdout)["part"][:4] == (12, 8, 1, 0.0)


def test_saturated_corners_the_converter_warns_of_and_the_corners_they_cost(tmp_path):
    # A unit cube at x = 30000: its corners' x keys saturate, so its two x faces' corners become one.
    write_stl(tmp_path / "far.stl", cube((30000, 0, 0)))
    done = road(tmp_path, "far.stl")
    assert done.returncode == 0, done.stderr
    warnings = done.stderr.splitlines()
    assert len(warnings) == 2
    assert warnings[0].startswith(f"orvex-nodes: warning: krinconv: {tmp_path / 'far.stl'}: 36 corners lie beyond "
                                  "+-21474.83647 units, where the vertex keys saturate")
    assert warnings[1].startswith("orvex-nodes: warning: surface far: 8 of 12 triangles lost a corner")


@pytest.mark.parametrize("rows", [1, 5, 12, 1000])
def test_edits_of_the_checks_remake_the_kept_triangles_from_any_stretch_of_rows(tmp_path, rows):
    """Ranks read the triangles in stretches of their own and edit each as the checks did."""
    parts = tmp_path / "parts"
    write_stl(parts / "a.stl", cube(inward=True))
    write_stl(parts / "b.stl", with_small(3))
    write_stl(parts / "c.stl", cube((3, 0, 0), inward=True))
    assert run("-d", parts, "-o", tmp_path / "body.krin").returncode == 0
    geometry = KrinGeometry.from_file(tmp_path / "body.krin")
    kept, _, edits = check_surfaces(geometry, Body(tmp_path / "body.krin"), 0.01, True, Warnings(show=False))
    assert len(edits.dropped) == 3 and len(edits.reversed) == 2
    t = geometry.triangles
    stretches = [edits.apply(start, t[start:start + rows]) for start in range(0, len(t), rows)]
    np.testing.assert_array_equal(np.concatenate(stretches), kept.triangles)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_edits_drop_and_reverse_exactly_the_rows_asked(seed):
    rng = np.random.default_rng(seed)
    triangles = rng.integers(0, 100, (200, 3)).astype(np.uint32)
    keep, flip = rng.random(200) > 0.2, np.repeat(rng.random(20) > 0.5, 10)
    edits = TriangleEdits.of(keep, flip)
    expected = triangles.copy()
    expected[flip] = expected[flip][:, [0, 2, 1]]
    for rows in (1, 7, 200):
        got = [edits.apply(start, triangles[start:start + rows]) for start in range(0, 200, rows)]
        np.testing.assert_array_equal(np.concatenate(got), expected[keep])
