"""orvex-nodes end to end on the sample body (the demo's run, at depth 2): its
stage lines, the summary, and every output read back by the libraries a user
would open it with; its options and its errors."""
import re

import numpy as np
import pandas as pd
import pytest

from krin import KrinGeometry
from orvex.road import OptionError, cli
from orvex.road.cli import parse_args
from support import orvex_nodes, run_python

vtk = pytest.importorskip("vtk")
from vtk.util.numpy_support import vtk_to_numpy  # noqa: E402


@pytest.fixture
def road(demo_run):
    """(output folder, stdout) of the demo's run."""
    return demo_run.out, demo_run.stdout


def level_rows(stdout):
    """level -> (nodes, node area, mesh area, blocks, leaves, affected) of the summary."""
    rows = re.findall(r"^(\d+)\s+(\d+)\s+(\S+)\s+(\S+)\s+(\d+)\s+(\d+)\s+(\d+)$", stdout, re.M)
    return {int(r[0]): (int(r[1]), float(r[2]), float(r[3]), int(r[4]), int(r[5]), int(r[6])) for r in rows}


def mesh_area(krin_path):
    g = KrinGeometry.from_file(krin_path)
    c = g.vertices[g.triangles].astype(np.float64)
    return 0.5 * np.linalg.norm(np.cross(c[:, 1] - c[:, 0], c[:, 2] - c[:, 0]), axis=1).sum()


def read_vtk(reader_class, path):
    reader = reader_class()
    reader.SetFileName(str(path))
    reader.Update()
    return reader.GetOutput()


def arrays(data):
    return {data.GetArrayName(i): vtk_to_numpy(data.GetArray(i)) for i in range(data.GetNumberOfArrays())}


def test_stage_lines_and_summary(road):
    out, stdout = road
    lines = stdout.splitlines()
    assert [line.split()[0] for line in lines[:6]] == ["1", "2", "3", "4", "5", "6"]
    assert all(re.search(r"\(\d+\.\d\d s\)$", line) for line in lines[:6])
    assert "max level 2" in lines[2]
    assert re.search(r"^body\s+0\s+6912\s+3458\s+0\s+0%\s+0\s+\S+\s+outward$", stdout, re.M)
    levels = level_rows(stdout)
    assert sorted(levels) == [0, 1, 2]
    n_nodes = int(re.search(r"(\d+) nodes \(", lines[3]).group(1))
    assert sum(row[0] for row in levels.values()) == n_nodes
    for nodes, node_area, per_level_mesh_area, *_ in levels.values():
        assert nodes > 0 and node_area == pytest.approx(per_level_mesh_area, rel=1e-3)


def test_nodes_vtp_one_piece_per_level_in_body_coordinates(road):
    out, stdout = road
    levels = level_rows(stdout)
    reader = vtk.vtkXMLPolyDataReader()
    reader.SetFileName(str(out / "nodes.vtp"))
    reader.Update()
    assert reader.GetNumberOfPieces() == len(levels)
    data = reader.GetOutput()
    point_data = arrays(data.GetPointData())
    assert set(point_data) == {"normal", "area", "level", "global_idx", "surface"}
    n = sum(row[0] for row in levels.values())
    assert data.GetNumberOfPoints() == data.GetNumberOfVerts() == n
    # Each node is exactly one vertex cell: cell i holds point i alone.
    verts = data.GetVerts()
    np.testing.assert_array_equal(vtk_to_numpy(verts.GetOffsetsArray()), np.arange(n + 1))
    np.testing.assert_array_equal(vtk_to_numpy(verts.GetConnectivityArray()), np.arange(n))
    np.testing.assert_array_equal(np.sort(point_data["global_idx"]), np.arange(n))
    np.testing.assert_allclose(np.linalg.norm(point_data["normal"], axis=1), 1.0, rtol=1e-4)
    # Each level covers the whole surface: its nodes' areas add up to the mesh area.
    area = mesh_area(out / "body.krin")
    for lvl, (count, *_) in levels.items():
        at_lvl = point_data["level"] == lvl
        assert at_lvl.sum() == count
        assert point_data["area"][at_lvl].sum(dtype=np.float64) == pytest.approx(area, rel=1e-3)
    # Body coordinates: the nodes lie within the STL files' bounding box.
    g = KrinGeometry.from_file(out / "body.krin")
    points = vtk_to_numpy(data.GetPoints().GetData())
    assert np.all(points >= g.vertices.min(axis=0) - 1e-3) and np.all(points <= g.vertices.max(axis=0) + 1e-3)


def test_blocks_vtu_and_obj_describe_the_same_blocks(road):
    out, stdout = road
    levels = level_rows(stdout)
    grid = read_vtk(vtk.vtkXMLUnstructuredGridReader, out / "blocks.vtu")
    n_blocks = sum(row[3] for row in levels.values())
    assert grid.GetNumberOfCells() == n_blocks and grid.GetNumberOfPoints() == 8 * n_blocks
    assert {grid.GetCellType(i) for i in range(n_blocks)} == {vtk.VTK_HEXAHEDRON}
    cells = arrays(grid.GetCellData())
    assert set(cells) == {"level", "leaf", "running", "affected"}
    for lvl, (_, _, _, blocks, leaves, affected) in levels.items():
        at_lvl = cells["level"] == lvl
        assert (at_lvl.sum(), cells["leaf"][at_lvl].sum(), cells["affected"][at_lvl].sum()) == (
            blocks, leaves, affected)
    assert cells["running"].all()
    # Every hexahedron has a positive volume: its corners are in VTK's order.
    volume = vtk.vtkCellSizeFilter()
    volume.SetInputData(grid)
    volume.Update()
    assert (vtk_to_numpy(volume.GetOutput().GetCellData().GetArray("Volume")) > 0).all()
    obj = np.array([line.split()[1:] for line in (out / "blocks.obj").read_text().splitlines()
                    if line.startswith("v ")], np.float32)
    np.testing.assert_array_equal(obj.min(axis=0), np.array(grid.GetBounds()[0::2], np.float32))
    np.testing.assert_array_equal(obj.max(axis=0), np.array(grid.GetBounds()[1::2], np.float32))


def test_nodes_npz_is_a_table_of_the_nodes(road):
    out, _ = road
    table = pd.DataFrame(dict(np.load(out / "nodes.npz")))
    data = read_vtk(vtk.vtkXMLPolyDataReader, out / "nodes.vtp")
    point_data = arrays(data.GetPointData())
    order = np.argsort(point_data["global_idx"])
    np.testing.assert_array_equal(table["global_idx"], np.arange(len(table)))
    np.testing.assert_array_equal(table[["x", "y", "z"]].to_numpy(),
                                  vtk_to_numpy(data.GetPoints().GetData())[order])
    np.testing.assert_array_equal(table["body_area"], point_data["area"][order])
    np.testing.assert_array_equal(table["lvl"], point_data["level"][order])
    assert (table["block"] >= 0).all()


def test_pictures(road):
    out, _ = road
    for view in ["front", "side", "top"]:
        assert (out / f"nodes_{view}.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_krin_input_and_options(tmp_path, road):
    out, _ = road
    done = orvex_nodes(out / "body.krin", "--out", tmp_path, "--depth", 1, "--spacing", 100,
                       "--block-size", 4, "--no-pictures", "--normals", "winding")
    assert done.returncode == 0, done.stderr
    assert done.stderr == (f"orvex-nodes: warning: --normals winding applies to STL files only: the corner order "
                           f"of {out / 'body.krin'} gives its normals already\n")
    assert "max level 1" in done.stdout
    # Cells of 100 at level 1 are 200 at level 0; root blocks of 4 cells are 800 long.
    assert "of 4 cells, cell 200 at level 0" in done.stdout
    assert sorted(p.name for p in tmp_path.iterdir()) == ["blocks.obj", "blocks.vtu", "nodes.npz", "nodes.vtp",
                                                          "run.json"]


@pytest.mark.parametrize(
    "args, message",
    [
        (["--depth", "13"], "argument --depth: must be at most 12, got 13"),
        (["--depth", "-1"], "argument --depth: '-1' must be at least 0"),
        (["--spacing", "0"], "argument --spacing: '0' must be above 0"),
        (["--spacing", "nan"], "argument --spacing: 'nan' must be above 0"),
        (["--spacing", "1", "--roots", "3"], "not allowed with argument"),
        (["--roots", "two"], "argument --roots: 'two' is not an integer"),
        (["--node-area", "1", "--min-node-area", "2"], "must not exceed --node-area"),
        (["--frobnicate"], "unrecognized arguments: --frobnicate"),
        # Sizes beyond single precision or the forest's reach.
        (["--spacing", "1e308"], "argument --spacing: '1e308' must be at most 3.40282e+38"),
        (["--spacing", "1e-40"], "argument --spacing: '1e-40' is below single precision's smallest"),
        (["--spacing", "1e16", "--depth", "12"], "argument --spacing: 1e+16 at depth 12 makes level-0 cells"),
        (["--room", "1e308"], "argument --room: '1e308' must be at most 1e+06"),
        (["--node-area", "1e39"], "argument --node-area: '1e39' must be at most 3.40282e+38"),
        (["--node-area", "1e-39"], "argument --node-area: '1e-39' is below single precision's"),
        (["--kernel-half-width", "1e39"], "argument --kernel-half-width: '1e39' must be at most 3.40282e+38"),
        (["--normal-factor", "1e39"], "argument --normal-factor: '1e39' must be at most 3.40282e+38"),
        (["--normal-factor", "-1e39"], "argument --normal-factor: '-1e39' must be at least -3.40282e+38"),
        (["--memory", "8 gigabytes"], "argument --memory: '8 gigabytes' is not a size such as 8G, 512M or "),
        (["--memory", "0G"], "argument --memory: '0G' must be above 0"),
        (["--threads", "0"], "argument --threads: '0' must be at least 1"),
        (["--threads", "1025"], "argument --threads: '1025' must be at most 1024"),
        (["--threads", "all"], "argument --threads: 'all' is not an integer"),
    ],
)
def test_bad_options_exit_2(tmp_path, args, message):
    done = orvex_nodes(tmp_path, "--out", tmp_path / "out", *args)
    assert done.returncode == 2 and message in done.stderr, done.stderr
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("value", ["-1e3", "-2.5E-1", "-.5", "-7"])
def test_negative_normal_factor_is_a_number(value):
    assert parse_args(["body.krin", "--out", "out", "--normal-factor", value]).normal_factor == float(value)


@pytest.mark.parametrize("parameter", sorted(cli.OPTION_OF))
def test_an_argument_size_forest_refuses_is_named_by_its_option(parameter, monkeypatch, capsys, road):
    """The parser's limits come first; whatever size_forest still refuses is named as the option."""
    out, _ = road
    option = cli.OPTION_OF[parameter]
    assert any(option in action.option_strings for action in cli.parser()._actions)

    def refuse(*args, **kwargs):
        raise OptionError(parameter, "must be something else")

    monkeypatch.setattr(cli, "size_forest", refuse)
    assert cli.main([str(out / "body.krin"), "--out", str(out / "refused"), "--no-progress"]) == 1
    assert capsys.readouterr().err.strip().endswith(f"orvex-nodes: error: argument {option}: must be something else")


def test_out_is_required():
    done = orvex_nodes("body.krin")
    assert done.returncode == 2 and "the following arguments are required: --out" in done.stderr


def test_help_shows_examples():
    done = orvex_nodes("--help")
    assert done.returncode == 0
    assert "examples:" in done.stdout and "--spacing H" in done.stdout and "exit status" in done.stdout
    assert "binary or text STL" in " ".join(done.stdout.split())


def test_the_road_leaves_the_node_module_and_its_libraries_unloaded_until_it_builds():
    done = run_python("""
        import sys
        import orvex.road.cli
        print(sorted({"orvex._zorvex.bodynodes", "pandas", "matplotlib"} & set(sys.modules)))
        """)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "[]\n"


NO_TRIANGLE = "version: v0.5.1\ngeometry:\n  vertices: ''\n  triangles: ''\nsurfaces: {}\n"


@pytest.mark.parametrize(
    "name, files, message",
    [
        ("missing", None, "{source} does not exist"),
        ("empty", {}, "{source} holds no .stl file"),
        ("parts", {"readme.txt": "not a mesh"}, "{source} holds no .stl file"),
        ("bad.krin", "version: [1\n", "cannot read {source}: not a YAML document"),
        ("none.krin", NO_TRIANGLE, "{source} holds no triangle"),
    ],
)
def test_bad_input_exits_1_with_one_message(tmp_path, name, files, message):
    source = tmp_path / name
    if isinstance(files, dict):
        source.mkdir()
        for file, text in files.items():
            (source / file).write_text(text)
    elif files is not None:
        source.write_text(files)
    done = orvex_nodes(source, "--out", tmp_path / "out")
    assert done.returncode == 1, done.stderr
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("orvex-nodes: error: ")
    assert message.format(source=source) in lines[0]


def test_output_folder_that_is_a_file(tmp_path, road):
    out, _ = road
    done = orvex_nodes(out / "body.krin", "--out", out / "body.krin")
    assert done.returncode == 1 and "cannot make the output folder" in done.stderr
