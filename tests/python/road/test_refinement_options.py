"""orvex-nodes' refinement regions on the demo's sample body: levels per surface,
bands and boxes give the forest that the PyForest calls give, and the blocks
inside (or outside) the closed body are marked not running; bad options exit 2,
a body that cannot take them exits 1."""
import numpy as np
import pytest

from krin import KrinGeometry
from orvex.forest_geometry import to_forest_units
from orvex.road import size_forest
from support import UP, cell_arrays, orvex_nodes, write_stl

REGIONS = ["--depth", "3", "--surface-level", "body=2", "--surface-level", "mirror_left=1", "--bands", "2:2,1:3",
           "--refine-box", "2100", "-900", "0", "6000", "900", "1600", "2"]


def expected_forest(krin_path):
    """The forest of REGIONS, made by the PyForest calls themselves."""
    g = KrinGeometry.from_file(krin_path)
    frame = size_forest(g.vertices, depth=3)
    forest = frame.make_forest()
    vertices = frame.to_forest_units(g.vertices)
    levels = np.full(len(g.triangles), 3, np.int8)
    levels[g.surfaces["body"]] = 2
    levels[g.surfaces["mirror_left"]] = 1
    forest.refine_to_surface(vertices, g.triangles, levels, 1.5)
    forest.refine_to_surface(vertices, g.triangles, 2, 2.0)
    forest.refine_to_surface(vertices, g.triangles, 1, 3.0)
    lower, upper = to_forest_units(frame, np.array([[2100, -900, 0], [6000, 900, 1600]]))
    forest.refine_box(tuple(map(float, lower)), tuple(map(float, upper)), 2)
    return forest, vertices, g.triangles


@pytest.mark.parametrize("side", ["interior", "exterior"])
def test_regions_and_excluded_blocks_as_the_forest_calls_give_them(tmp_path, demo_run, side):
    krin_path = demo_run.out / "body.krin"
    done = orvex_nodes(krin_path, "--out", tmp_path, *REGIONS, f"--exclude-{side}", "--no-pictures")
    assert done.returncode == 0, done.stderr
    forest, vertices, triangles = expected_forest(krin_path)
    excluded = (forest.interior_blocks if side == "interior" else forest.exterior_blocks)(vertices, triangles)
    cells = cell_arrays(tmp_path / "blocks.vtu")
    np.testing.assert_array_equal(cells["level"], forest.block_arrays()["level"])
    np.testing.assert_array_equal(cells["running"], ~excluded)
    assert excluded.sum() > 0 and cells["affected"][excluded].sum() < excluded.sum()
    leaves = int((excluded & (forest.block_arrays()["first_child"] < 0)).sum())
    where = "inside" if side == "interior" else "outside"
    assert f"{excluded.sum()} {side} blocks not running" in done.stdout
    assert f"{excluded.sum()} blocks ({leaves} leaves) lie wholly {where} the closed body" in done.stdout


def test_without_exclusion_every_block_runs(tmp_path, demo_run):
    done = orvex_nodes(demo_run.out / "body.krin", "--out", tmp_path, *REGIONS, "--no-pictures")
    assert done.returncode == 0, done.stderr
    forest, _, _ = expected_forest(demo_run.out / "body.krin")
    cells = cell_arrays(tmp_path / "blocks.vtu")
    np.testing.assert_array_equal(cells["level"], forest.block_arrays()["level"])
    assert cells["running"].all() and "not running" not in done.stdout


@pytest.mark.parametrize(
    "args, message",
    [
        (["--surface-level", "body"], "argument --surface-level: 'body' is not NAME=L"),
        (["--surface-level", "=2"], "argument --surface-level: '=2' is not NAME=L"),
        (["--surface-level", "body=two"], "argument --surface-level: 'two' is not an integer"),
        (["--surface-level", "body=4"], "argument --surface-level: body=4 is deeper than --depth 3"),
        (["--surface-level", "body=1", "--surface-level", "body=2"], "body given more than once"),
        (["--bands", "2"], "argument --bands: '2' is not L:M"),
        (["--bands", "2:1,1:-1"], "argument --bands: '-1' must be at least 0"),
        (["--bands", "4:1"], "argument --bands: level 4 is deeper than --depth 3"),
        (["--refine-box", "0", "0", "0", "1", "1"], "argument --refine-box: expected 7 arguments"),
        (["--refine-box", "0", "5", "0", "1", "1", "1", "2"], "the box 0 5 0 1 1 1 has a minimum above its maximum"),
        (["--refine-box", "0", "0", "0", "1", "inf", "1", "2"], "argument --refine-box: 'inf' must be at least"),
        (["--refine-box", "0", "0", "0", "1", "1", "1", "4"], "argument --refine-box: level 4 is deeper than"),
        (["--exclude-interior", "--exclude-exterior"], "not allowed with argument"),
    ],
)
def test_bad_region_options_exit_2(tmp_path, args, message):
    done = orvex_nodes(tmp_path, "--out", tmp_path / "out", "--depth", "3", *args)
    assert done.returncode == 2 and message in done.stderr, done.stderr
    assert not (tmp_path / "out").exists()


def test_a_surface_the_body_lacks_exits_1(tmp_path, demo_run):
    done = orvex_nodes(demo_run.out / "body.krin", "--out", tmp_path, "--surface-level", "spoiler=2")
    assert done.returncode == 1
    assert ("--surface-level spoiler=2: the body has no surface 'spoiler'; its surfaces: body, mirror_left, "
            "mirror_right, wheel_front_left") in done.stderr


def test_an_open_body_refuses_exclusion_with_its_open_edges(tmp_path):
    parts = tmp_path / "parts"
    parts.mkdir()
    write_stl(parts / "plate.stl", [(UP, (0, 0, 0), (10, 0, 0), (10, 10, 0)), (UP, (0, 0, 0), (10, 10, 0), (0, 10, 0))])
    done = orvex_nodes(parts, "--out", tmp_path / "out", "--exclude-exterior")
    assert done.returncode == 1
    assert done.stderr.strip() == ("orvex-nodes: error: --exclude-exterior needs a closed body: "
                                   "the surface is not closed: 4 open edges")
