"""--normals-from-winding, --min-area, the warnings and --report: what they print and what they leave unchanged."""
import math

import numpy as np
import pytest

from support import DOWN, UNIT, UP, cube, load_krin, run, shifted, sphere, stl_bytes, write_stl

WINDING = "--normals-from-winding"


@pytest.mark.parametrize("stored", [(0.0, 0.0, 0.0), DOWN, (0.3, 7.0, -2.0), (math.nan, 1.0, 0.0)],
                         ids=["zero", "flipped", "garbage", "nan"])
def test_normals_from_winding_convert_what_stored_normals_cannot(tmp_path, stored):
    triangles = [(stored, *UNIT), (stored, (5, 0, 0), (5, 1, 0), (6, 0, 0))]
    write_stl(tmp_path / "part.stl", triangles)
    result = run("-f", "part.stl", "-o", "car.krin", WINDING, cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (0, "Saving...\nGenerated!\n", "")
    krin = load_krin(tmp_path / "car.krin")
    # The corner order is kept as read: the winding is the normal.
    assert krin.corners().tolist() == [[list(p) for p in t[1:]] for t in triangles]


def test_without_the_option_the_unit_rule_names_the_file_the_record_and_the_option(tmp_path):
    write_stl(tmp_path / "parts" / "b.stl", [shifted(0), shifted(3), ((0.0, 0.0, 0.0), *UNIT)])
    write_stl(tmp_path / "parts" / "a.stl", [shifted(9)])
    result = run("-d", "parts", "-o", "car.krin", cwd=tmp_path)
    assert (result.returncode, result.stderr) == (101, "0.0000 != 1.0000 by more than 0.0000\nin parts/b.stl, "
                                                       "record 2: --normals-from-winding takes the normals from the "
                                                       "corner order\n")


def test_orientation_error_names_the_file_and_record_across_files_and_dropped_records(tmp_path):
    small = (UP, (0, 0, 0), (0.001, 0, 0), (0, 0.001, 0))
    write_stl(tmp_path / "parts" / "a.stl", [shifted(0), small, shifted(3)])
    write_stl(tmp_path / "parts" / "b.stl", [small, shifted(6), small, ((1.0, 0.0, 0.0), *UNIT)])
    result = run("-d", "parts", "-o", "car.krin", cwd=tmp_path)
    assert result.returncode == 101
    assert result.stderr.endswith("normal (1.00, 0.00, 0.00)\nin parts/b.stl, record 3\n")


def test_a_mesh_in_metres_loses_its_triangles_with_a_warning_and_min_area_keeps_them(tmp_path):
    write_stl(tmp_path / "ball.stl", sphere(0.05, 100))  # a 5 cm sphere of 19,800 triangles
    result = run("-f", "ball.stl", "-o", "car.krin", cwd=tmp_path)
    assert result.returncode == 0
    assert result.stdout == ("Found 19800 invalid triangles in STL, they were not added to KRIN\n"
                             "Saving...\nGenerated!\n")
    assert result.stderr == ("ball.stl: 19800 of 19800 triangles have an area below the limit 1e-05 and were left "
                             "out; the mesh may be in metres (--min-area sets the limit)\n")
    assert load_krin(tmp_path / "car.krin").surfaces == {"ball": []}

    kept = run("-f", "ball.stl", "-o", "car.krin", "--overwrite", "--min-area", "1e-9", cwd=tmp_path)
    assert (kept.returncode, kept.stderr) == (0, "")
    assert len(load_krin(tmp_path / "car.krin").surfaces["ball"]) == 19800


@pytest.mark.parametrize("kept, dropped, warned", [(1, 1, False), (1, 2, True), (0, 1, True), (3, 0, False)])
def test_the_metres_warning_needs_more_than_half_or_all(tmp_path, kept, dropped, warned):
    small = (UP, (0, 0, 0), (0.001, 0, 0), (0, 0.001, 0))
    write_stl(tmp_path / "part.stl", [shifted(3 * i) for i in range(kept)] + [small] * dropped)
    result = run("-f", "part.stl", "-o", "car.krin", cwd=tmp_path)
    assert result.returncode == 0
    assert ("the mesh may be in metres" in result.stderr) == warned


@pytest.mark.parametrize("value", ["-1", "nan", "inf", "abc"])
def test_min_area_refuses_what_is_not_an_area(tmp_path, value):
    result = run("-d", "parts", "-o", "car.krin", "--min-area", value, cwd=tmp_path)
    assert result.returncode == 2 and "--min-area" in result.stderr


def test_min_area_zero_keeps_even_flat_triangles(tmp_path):
    write_stl(tmp_path / "part.stl", [shifted(0), (UP, (0, 0, 0), (1e-4, 0, 0), (0, 1e-4, 0))])
    result = run("-f", "part.stl", "-o", "car.krin", "--min-area", "0", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (0, "Saving...\nGenerated!\n")
    assert load_krin(tmp_path / "car.krin").surfaces == {"part": [0, 1]}


def test_records_after_the_counted_ones_are_warned_about_once(tmp_path):
    triangles = [shifted(0), shifted(3), shifted(6)]
    (tmp_path / "part.stl").write_bytes(stl_bytes(triangles, count=1) + b"\0" * 20)
    result = run("-f", "part.stl", "-o", "car.krin", "--copy-stl", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (0, "Saving...\nGenerated!\n")
    assert result.stderr == "part.stl: 2 whole records after the 1 counted ones were ignored\n"
    write_stl(tmp_path / "twin" / "part.stl", triangles[:1])
    assert run("-f", "part.stl", "-o", "car.krin", cwd=tmp_path / "twin").returncode == 0
    assert (tmp_path / "car.krin").read_bytes() == (tmp_path / "twin" / "car.krin").read_bytes()


def test_an_stl_extension_in_another_case_is_skipped_with_a_warning_once(tmp_path):
    write_stl(tmp_path / "parts" / "wing.stl", [shifted(0)])
    write_stl(tmp_path / "parts" / "MIRROR.STL", [shifted(3)])
    write_stl(tmp_path / "parts" / "fin.Stl", [shifted(6)])
    (tmp_path / "parts" / "folder.STL").mkdir()
    result = run("-d", "parts", "-o", "car.krin", "--copy-stl", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (0, "Saving...\nGenerated!\n")
    assert sorted(result.stderr.splitlines()) == ["skipped parts/MIRROR.STL: the extension must be .stl",
                                                  "skipped parts/fin.Stl: the extension must be .stl"]
    assert set(load_krin(tmp_path / "car.krin").surfaces) == {"wing"}


def test_inward_normals_of_a_closed_surface_are_warned_about_and_kept(tmp_path):
    write_stl(tmp_path / "parts" / "box.stl", cube(inward=True))
    write_stl(tmp_path / "parts" / "open.stl", cube((3, 0, 0), inward=True, open_top=True))  # not closed: no word
    write_stl(tmp_path / "parts" / "good.stl", cube((6, 0, 0)))
    result = run("-d", "parts", "-o", "car.krin", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (0, "Saving...\nGenerated!\n")
    assert result.stderr == "parts/box.stl: the normals point inward: the closed surface has the signed volume -1\n"
    krin = load_krin(tmp_path / "car.krin")
    corners = krin.corners()[krin.surfaces["box"]].astype(np.float64)
    assert np.einsum("ij,ij->i", corners[:, 0], np.cross(corners[:, 1], corners[:, 2])).sum() / 6 == -1


def test_report_shows_closed_open_crowded_and_inward_surfaces(tmp_path):
    small = (UP, (0, 0, 0), (0.001, 0, 0), (0, 0.001, 0))
    write_stl(tmp_path / "parts" / "closed.stl", cube() + [small])
    write_stl(tmp_path / "parts" / "open.stl", cube((3, 0, 0), open_top=True))
    write_stl(tmp_path / "parts" / "pair.stl", cube((6, 0, 0)) + cube((7, 1, 0)))  # two cubes on one edge
    write_stl(tmp_path / "parts" / "inward.stl", cube((9, 0, 0), inward=True))
    fin = (tuple(np.float32([0, -1, 1]) / np.float32(np.sqrt(2))), (12, 0, 0), (13, 0, 0), (12.5, 0, -1))
    write_stl(tmp_path / "parts" / "fin.stl", cube((12, 0, 0)) + [fin])  # one edge of three triangles
    result = run("-d", "parts", "-o", "car.krin", "--report", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr == "parts/inward.stl: the normals point inward: the closed surface has the signed volume -1\n"
    assert result.stdout.splitlines() == [
        "Found 1 invalid triangles in STL, they were not added to KRIN",
        "Saving...",
        "Generated!",
        "surface  read  dropped  vertices  open edges  edges > 2     volume  bounding box",
        "closed     13        1         8           0          0          1  (0, 0, 0) to (1, 1, 1)",
        "fin        13        0         9           2          1          1  (12, 0, -1) to (13, 1, 1)",
        "inward     12        0         8           0          0         -1  (9, 0, 0) to (10, 1, 1)",
        "open       10        0         8           4          0  0.6666667  (3, 0, 0) to (4, 1, 1)",
        "pair       24        0        14           0          1          2  (6, 0, 0) to (8, 2, 1)",
        "total      72        1        47           6          2   3.666667  (0, 0, -1) to (13, 2, 1)",
    ]


@pytest.mark.parametrize("x, saturated", [(30000, 36), (-30000, 36), (21474.5, 18), (21473.5, 0)])
def test_corners_whose_keys_saturate_are_joined_as_ever_with_a_warning(tmp_path, x, saturated):
    write_stl(tmp_path / "far.stl", cube((x, 0, 0)))
    result = run("-f", "far.stl", "-o", "car.krin", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (0, "Saving...\nGenerated!\n")
    warning = (f"far.stl: {saturated} corners lie beyond +-21474.83647 units, where the vertex keys saturate: "
               "they may be joined with other corners there; moving the body nearer the origin avoids it\n")
    assert result.stderr == (warning if saturated else "")
    vertices = load_krin(tmp_path / "car.krin").vertices
    assert len(vertices) == (4 if abs(x) == 30000 else 8)  # the far face's corners merge in x
