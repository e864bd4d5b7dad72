"""The stages of orvex.road called from a script: forest sizing, nodes for some
blocks in a limit box, and the writers, whose chunking never shows in a file."""
from pathlib import Path

import numpy as np
import pytest

from krin import KrinGeometry
from orvex._zorvex import bodynodes
from orvex._zorvex.bodynodes import BodyIBMNodes, NoNodesError, nodeIBM_dtype
from orvex.forest_geometry import ForestBlocks
from orvex.road import (
    Frame,
    OptionError,
    RoadError,
    body_file,
    build_nodes,
    chunks,
    convert_stl_files,
    node_surfaces,
    outputs,
    read_body,
    refine,
    relate,
    size_forest,
    write_outputs,
)
from orvex.road.body import stl_files_of
from orvex.road.node_columns import NODE_COLUMNS
from support import record_bytes

vtk = pytest.importorskip("vtk")
from vtk.util.numpy_support import vtk_to_numpy  # noqa: E402

# A 30 x 10 x 5 box body from -15 to 15 along x.
BOX = np.array([[-15, -5, 0], [15, 5, 5]], np.float32)


@pytest.mark.parametrize(
    "options, counts, scale",
    [
        ({}, (4, 2, 1), 30 * 1.5 / 4 / 8),                        # 4 roots along the longest side
        ({"roots_along_longest": 2}, (2, 1, 1), 30 * 1.5 / 2 / 8),
        ({"spacing": 0.25, "depth": 3}, (3, 1, 1), 0.25 * 2**3),   # roots of 8 cells of 2
        ({"spacing": 0.25, "depth": 3, "block_size": 4, "room": 1.0}, (4, 2, 1), 2.0),
    ],
)
def test_size_forest(options, counts, scale):
    frame = size_forest(BOX, **options)
    assert frame.root_counts == counts and frame.scale == pytest.approx(scale)
    extent = np.array(counts) * frame.block_size * frame.scale
    # Centred on the body, and covering it `room` times over along its longest side.
    np.testing.assert_allclose(np.array(frame.offset) + extent / 2, BOX.mean(axis=0), atol=1e-9)
    assert extent[0] >= 30 * options.get("room", 1.5) - 1e-9
    local = frame.to_forest_units(BOX)
    assert local.dtype == np.float32 and np.all(local >= 0) and np.all(local <= frame.extent)


@pytest.mark.parametrize(
    "vertices, options, error, message",
    [
        (BOX, {"spacing": 1.0, "roots_along_longest": 2}, ValueError, "not both"),
        (BOX, {"spacing": 1e-4}, RoadError, "root blocks (at most 4194304): a spacing of 0.0001 is very fine"),
        (np.zeros((0, 3), np.float32), {}, RoadError, "no vertex"),
        (np.array([[0, 0, 0], [np.inf, 0, 0]], np.float32), {}, RoadError, "not finite"),
        # Beyond the forest's float32 coordinates and areas.
        (BOX, {"room": 1e6}, RoadError, "only 8 single-precision steps: its shape would be lost"),
        (BOX, {"spacing": 1e16, "depth": 0}, RoadError, "single-precision steps: its shape would be lost"),
        (BOX * np.float32(1e21), {}, RoadError, "lies beyond single precision"),
        (BOX, {"block_size": 10**40}, RoadError, "lies beyond single precision"),
    ],
)
def test_size_forest_refuses(vertices, options, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        size_forest(vertices, **options)


@pytest.mark.parametrize(
    "parameter, value, reason",
    [
        ("spacing", -1, "must be a finite number above 0, got -1"),
        ("spacing", 0, "must be a finite number above 0, got 0"),
        ("spacing", float("nan"), "must be a finite number above 0, got nan"),
        ("spacing", float("inf"), "must be a finite number above 0, got inf"),
        ("spacing", "1", "must be a finite number above 0, got '1'"),
        ("room", 0.5, "must be a finite number at least 1, got 0.5"),
        ("depth", -1, "must be an integer from 0 to 12, got -1"),
        ("depth", 13, "must be an integer from 0 to 12, got 13"),
        ("depth", 2.0, "must be an integer from 0 to 12, got 2.0"),
        ("roots_along_longest", 0, "must be an integer at least 1, got 0"),
        ("block_size", True, "must be an integer at least 1, got True"),
    ],
)
def test_size_forest_names_the_argument_out_of_range(parameter, value, reason):
    with pytest.raises(OptionError) as raised:
        size_forest(BOX, **{parameter: value})
    assert isinstance(raised.value, ValueError)
    assert (raised.value.parameter, raised.value.reason) == (parameter, reason)
    assert str(raised.value) == f"{parameter} {reason}"


def test_numpy_integers_and_floats_size_a_forest():
    assert size_forest(BOX, spacing=np.float32(0.25), depth=np.int64(3)) == size_forest(BOX, spacing=0.25, depth=3)


def box_surface(frame):
    """The BOX body's two faces at z = 0 and z = 5, in forest units of `frame`."""
    corners = np.array([[x, y, z] for z in (0, 5) for y in (-5, 5) for x in (-15, 15)], np.float32)
    triangles = np.array([[0, 1, 3], [0, 3, 2], [4, 5, 7], [4, 7, 6]], np.uint32)
    return frame.to_forest_units(corners), triangles, corners


def test_refine_takes_the_depth_of_the_frame():
    frame = size_forest(BOX, depth=2)
    vertices, triangles, _ = box_surface(frame)
    forest = frame.make_forest()
    refine(forest, vertices, triangles, frame=frame)
    assert forest.max_lvl == 2
    coarser = frame.make_forest()
    refine(coarser, vertices, triangles, depth=1, frame=frame)
    assert coarser.max_lvl == 1
    with pytest.raises(ValueError, match=r"depth 4 is deeper than the frame's 2: cells 4 times finer than the "
                                         r"spacing 0\.351562 it was sized for; size the forest with depth=4"):
        refine(frame.make_forest(), vertices, triangles, depth=4, frame=frame)
    with pytest.raises(TypeError, match="needs the frame that made the forest"):
        refine(frame.make_forest(), vertices, triangles)


def test_build_nodes_refuses_a_forest_finer_than_the_frame_or_of_another_frame():
    frame = size_forest(BOX, depth=1)
    vertices, triangles, _ = box_surface(frame)
    forest = frame.make_forest()
    refine(forest, vertices, triangles, depth=2)  # past the frame's depth, as a slip would
    with pytest.raises(ValueError, match="refined to level 2, past depth 1: its cells would be finer"):
        build_nodes(forest, vertices, triangles, frame=frame)
    assert len(build_nodes(forest, vertices, triangles, depth=2).nodes) > 0
    other = size_forest(BOX, depth=1, room=2.0)
    with pytest.raises(ValueError, match="was not made by this frame"):
        build_nodes(forest, vertices, triangles, frame=other)


def test_body_coordinates_given_for_forest_units_are_refused():
    frame = size_forest(BOX, depth=1)
    vertices, triangles, corners = box_surface(frame)
    forest = frame.make_forest()
    refine(forest, vertices, triangles, frame=frame)
    with pytest.raises(RoadError, match=r"outside the forest's domain in forest units but inside it as the body's "
                                        r"coordinates: convert them first with to_forest_units"):
        build_nodes(forest, corners, triangles, frame=frame)
    # Partly outside the forest and not a unit slip: the nodes inside are made.
    shifted = vertices - np.float32([vertices[:, 0].min() + 1, 0, 0])
    assert shifted[:, 0].min() < 0 and len(build_nodes(forest, shifted, triangles).nodes) > 0


def plate_forest():
    """2 x 2 x 1 roots of 4 cells, root 0 divided, and a plate of two triangles at z = 1."""
    frame = Frame((2, 2, 1), 4, (10.0, 20.0, 30.0), 0.5, depth=1)
    forest = frame.make_forest()
    forest.divide(0)
    vertices = np.array([[0.2, 0.2, 1], [7.8, 0.2, 1], [7.8, 7.8, 1], [0.2, 7.8, 1]], np.float32)
    return forest, vertices, np.array([[0, 1, 2], [0, 2, 3]], np.uint32)


def test_nodes_of_running_blocks_in_a_limit_box():
    forest, vertices, triangles = plate_forest()
    every = build_nodes(forest, vertices, triangles).nodes
    running = np.zeros(forest.n_blocks, bool)
    running[[1, 2, 3]] = True
    limit = ((0.0, 0.0, 0.0), (6.0, 8.0, 4.0))
    some = build_nodes(forest, vertices, triangles, running=running, limit=limit).nodes
    np.testing.assert_array_equal(forest.runned_flags, running)
    blocks = forest.find_blocks(np.ascontiguousarray(every["pos"]), every["lvl"])
    keep = running[blocks] & (every["pos"][:, 0] <= 6.0)
    assert 0 < len(some) < keep.size
    np.testing.assert_array_equal(record_bytes(some), record_bytes(every[keep]))


def test_no_node_is_a_road_error():
    forest, vertices, triangles = plate_forest()
    with pytest.raises(RoadError, match="no immersed-boundary node was made"):
        build_nodes(forest, vertices + 100, triangles)
    with pytest.raises(ValueError, match="running has shape"):
        build_nodes(forest, vertices, triangles, running=np.ones(3, bool))


class Failing:
    """Stands in for BodyIBMNodes: from_geometry raises `error`."""

    def __init__(self, error):
        self.error = error

    def from_geometry(self, *args):
        raise self.error


# Only NoNodesError means "no node was made"; an IndexError from a bug goes up as it is.
@pytest.mark.parametrize("kind, message", [(NoNodesError, "no node: every piece is below the smallest area"),
                                           (IndexError, "list index out of range"),
                                           (ValueError, "triangles refer to vertex 5")],
                         ids=lambda x: x.__name__ if isinstance(x, type) else "")
def test_only_no_node_is_a_road_error(monkeypatch, kind, message):
    forest, vertices, triangles = plate_forest()
    error = kind(message)  # made here: its traceback holds the forest until the test ends
    monkeypatch.setattr(bodynodes, "BodyIBMNodes", Failing(error))  # looked up when building
    with pytest.raises(Exception) as raised:
        build_nodes(forest, vertices, triangles)
    if kind is NoNodesError:
        assert type(raised.value) is RoadError and "no immersed-boundary node was made" in str(raised.value)
    else:
        assert raised.value is error


@pytest.fixture
def written(tmp_path, monkeypatch):
    """The outputs of the plate, written once with the usual blocks and threads and
    once by one thread in blocks of 3 rows, 2 blocks a stripe."""
    forest, vertices, triangles = plate_forest()
    nodes = build_nodes(forest, vertices, triangles)
    # The plate's two triangles as surfaces 3 and 5.
    surface = node_surfaces(forest, vertices, triangles, np.array([3, 5], np.int32))
    affected = relate(nodes, forest)
    blocks = ForestBlocks.of(forest)
    folders = {}
    for block, stripe, threads in ((chunks.BLOCK, chunks.STRIPE, chunks.threads()), (3, 2, 1)):
        monkeypatch.setattr(chunks, "BLOCK", block)
        monkeypatch.setattr(chunks, "STRIPE", stripe)
        monkeypatch.setattr(chunks, "threads", lambda threads=threads: threads)
        folders[block] = tmp_path / str(block)
        folders[block].mkdir()
        write_outputs(folders[block], forest, nodes, affected, surface, vertices, triangles, blocks,
                      pictures=False)
    return forest, nodes, affected, folders, (surface, vertices, triangles)


def test_relations_and_outputs_refuse_another_or_a_divided_forest(tmp_path):
    forest, vertices, triangles = plate_forest()
    nodes = build_nodes(forest, vertices, triangles)
    twin, _, _ = plate_forest()
    with pytest.raises(ValueError, match="the nodes were built on another forest"):
        relate(nodes, twin)
    surface = node_surfaces(forest, vertices, triangles, np.array([3, 5], np.int32))
    body = surface, vertices, triangles
    with pytest.raises(ValueError, match="call relate"):
        write_outputs(tmp_path, forest, nodes, np.zeros(forest.n_blocks, np.uint8), *body)
    affected = relate(nodes, forest)
    with pytest.raises(ValueError, match="the nodes were built on another forest"):
        write_outputs(tmp_path, twin, nodes, affected, *body)
    with pytest.raises(ValueError, match=r"affected has shape \(1,\), the forest 12 blocks"):
        write_outputs(tmp_path, forest, nodes, affected[:1], *body)
    with pytest.raises(ValueError, match=r"surface has shape \(1,\), the nodes number"):
        write_outputs(tmp_path, forest, nodes, affected, surface[:1], vertices, triangles)
    forest.divide(5)
    for call in (lambda: relate(nodes, forest), lambda: write_outputs(tmp_path, forest, nodes, affected, *body)):
        with pytest.raises(ValueError, match=r"divided since the nodes were built \(12 blocks then, 28 now\)"):
            call()
    assert not any(tmp_path.iterdir())


def test_write_outputs_makes_the_blocks_itself(written, tmp_path):
    forest, nodes, affected, folders, body = written
    write_outputs(tmp_path, forest, nodes, affected, *body, pictures=False)
    for name in ["nodes.vtp", "blocks.vtu", "nodes.npz", "blocks.obj"]:
        assert (tmp_path / name).read_bytes() == (folders[3] / name).read_bytes(), name


@pytest.mark.parametrize("kind", [str, Path])
def test_paths_as_str_or_path(kind, written, demo_run, tmp_path):
    forest, nodes, affected, folders, body = written
    surface = body[0]
    assert write_outputs(kind(tmp_path), forest, nodes, affected, *body, pictures=True)[0] == tmp_path / "nodes.vtp"
    for name in ["nodes.vtp", "blocks.vtu", "nodes.npz", "blocks.obj"]:
        assert (tmp_path / name).read_bytes() == (folders[3] / name).read_bytes(), name
    assert (tmp_path / "nodes_front.png").stat().st_size > 0
    blocks = ForestBlocks.of(forest)
    for write, args in [(outputs.write_nodes_vtp, (nodes.nodes_per_lvl, surface)),
                        (outputs.write_blocks_vtu, (blocks, forest.runned_flags, affected)),
                        (outputs.write_nodes_npz, (nodes.nodes, nodes.nodes_block_idx, surface)),
                        (outputs.write_blocks_obj, ())]:
        write(kind(tmp_path / "again"), forest, *args)
        assert (tmp_path / "again").stat().st_size > 0
        (tmp_path / "again").unlink()
    stl = demo_run.cwd / "out" / "demo" / "stl"
    files = stl_files_of(kind(stl))
    krin_path = convert_stl_files([kind(f) for f in files], kind(tmp_path / "body.krin"), "the demo").krin_path
    assert krin_path == tmp_path / "body.krin"
    made = tmp_path / "from_folder" / "body.krin"
    assert body_file(kind(stl), kind(tmp_path / "from_folder")).krin_path == made
    assert body_file([kind(files[0]), kind(files[1])], kind(tmp_path / "two")).read.keys() == {f.stem for f in files[:2]}
    assert body_file(kind(krin_path), kind(tmp_path)).krin_path == body_file([kind(krin_path)], tmp_path).krin_path
    assert len(read_body(kind(krin_path)).triangles) == len(read_body(demo_run.out / "body.krin").triangles)
    assert len(KrinGeometry.from_file(kind(krin_path)).triangles) == len(read_body(krin_path).triangles)


def test_chunks_do_not_show_in_the_files(written):
    _, nodes, _, folders, _ = written
    assert len(nodes.nodes) > 3
    for name in ["nodes.vtp", "blocks.vtu", "nodes.npz", "blocks.obj"]:
        small, usual = (f / name for f in folders.values())
        assert small.read_bytes() == usual.read_bytes(), name


def test_files_hold_the_records_in_body_coordinates(written):
    forest, nodes, affected, folders, _ = written
    folder = folders[3]
    table = np.load(folder / "nodes.npz")
    records = nodes.nodes
    np.testing.assert_array_equal(table["pos_x"], records["pos"][:, 0])
    np.testing.assert_array_equal(table["x"], np.float32(10.0) + np.float32(0.5) * records["pos"][:, 0])
    np.testing.assert_array_equal(table["body_area"], records["area"] * np.float32(0.25))
    np.testing.assert_array_equal(table["block"], nodes.nodes_block_idx)
    # The plate's triangles meet on the diagonal x = y: each side's nodes come from its own.
    x, y = records["pos"][:, 0], records["pos"][:, 1]
    assert set(table["surface"]) == {3, 5}
    assert np.all(table["surface"][x > y + 1e-4] == 3) and np.all(table["surface"][y > x + 1e-4] == 5)

    reader = vtk.vtkXMLUnstructuredGridReader()
    reader.SetFileName(str(folder / "blocks.vtu"))
    reader.Update()
    grid = reader.GetOutput()
    # Block 4 is the first child of root 0: a cube of edge 1 (2 forest units) at the body's (10, 20, 30).
    corners = vtk_to_numpy(grid.GetPoints().GetData())[32:40]
    np.testing.assert_array_equal(corners, [[10, 20, 30], [11, 20, 30], [11, 21, 30], [10, 21, 30],
                                            [10, 20, 31], [11, 20, 31], [11, 21, 31], [10, 21, 31]])
    cells = grid.GetCellData()
    np.testing.assert_array_equal(vtk_to_numpy(cells.GetArray("affected")), affected)
    np.testing.assert_array_equal(vtk_to_numpy(cells.GetArray("leaf")), [0] + [1] * 11)
    np.testing.assert_array_equal(vtk_to_numpy(cells.GetArray("running")), [1] * 12)
    np.testing.assert_array_equal(vtk_to_numpy(cells.GetArray("level")), [0] * 4 + [1] * 8)


def test_nodes_npz_and_vtp_hold_each_quantity_alike(written):
    """Every quantity in both files has one type there, the record's own for a record field,
    and the same values node for node."""
    _, nodes, _, folders, _ = written
    table = np.load(folders[3] / "nodes.npz")
    reader = vtk.vtkXMLPolyDataReader()
    reader.SetFileName(str(folders[3] / "nodes.vtp"))
    reader.Update()
    data = reader.GetOutput()
    point_data = {name: vtk_to_numpy(data.GetPointData().GetArray(name))
                  for name in (c.vtp for c in NODE_COLUMNS) if name not in (None, "Points")}
    point_data["Points"] = vtk_to_numpy(data.GetPoints().GetData())
    order = np.argsort(point_data["global_idx"])
    assert set(table) == {name for c in NODE_COLUMNS for name in c.npz}
    for column in NODE_COLUMNS:
        for name in column.npz:
            assert table[name].dtype == column.dtype, name
        if column.field is not None:
            assert column.dtype == nodeIBM_dtype[column.field].base, column.field
        if column.vtp is None:
            continue
        in_vtp = point_data[column.vtp][order]
        assert in_vtp.dtype == column.dtype, column.vtp
        np.testing.assert_array_equal(np.stack([table[name] for name in column.npz], axis=-1).reshape(in_vtp.shape),
                                      in_vtp)


def test_empty_level_pieces_read_back(tmp_path):
    """A level without nodes is no piece; a body with no node at all is one empty piece,
    which a reader takes without an error."""
    forest, vertices, triangles = plate_forest()
    empty = BodyIBMNodes(np.zeros(0, BodyIBMNodes.from_geometry(vertices, triangles, forest, 0.0, 1.0,
                                                                (0, 0, 0), (8, 8, 4)).nodes.dtype), forest)
    empty.add_nodes_per_lvl()
    outputs.write_nodes_vtp(tmp_path / "none.vtp", forest, empty.nodes_per_lvl, np.zeros(0, np.int32))
    reader = vtk.vtkXMLPolyDataReader()
    reader.SetFileName(str(tmp_path / "none.vtp"))
    errors = []
    reader.AddObserver("ErrorEvent", lambda _, event: errors.append(event))
    reader.Update()
    assert errors == [] and reader.GetNumberOfPieces() == 1
    assert reader.GetOutput().GetNumberOfPoints() == reader.GetOutput().GetNumberOfVerts() == 0
