"""The writers of nodes.npz, nodes.vtp and blocks.vtu against straightforward
references that make every column whole: the same bytes whatever the blocks of
rows, the stripes and the threads, at block boundaries, for no row and one."""
import zlib

import numpy as np
import pytest

from orvex._zorvex.bodynodes import nodeIBM_dtype
from orvex._zorvex.octree import PyForest
from orvex.forest_geometry import ForestBlocks, area_scale
from orvex.road import chunks, outputs
from orvex.road.chunks import Blocked, crc32_combine, write_blocked
from orvex.road.node_columns import NODE_COLUMNS, Rows

vtk = pytest.importorskip("vtk")
from vtk.util.numpy_support import vtk_to_numpy  # noqa: E402

BLOCK, STRIPE = 4, 2  # a stripe of 8 rows
ROWS = [0, 1, BLOCK - 1, BLOCK, BLOCK * STRIPE, BLOCK * STRIPE + 1, 3 * BLOCK * STRIPE + 3]
SETTINGS = [(BLOCK, STRIPE, 1), (BLOCK, STRIPE, 3), (1, 1, 2), (chunks.BLOCK, chunks.STRIPE, 4)]


@pytest.fixture
def forest():
    forest = PyForest((2, 2, 1), 4.0, offset=(10.0, -20.0, 30.0), scale=(0.5, 0.5, 0.5))
    forest.divide(0)
    forest.divide(4)
    return forest


def random_records(n, seed=0):
    """Records with every byte random, positions inside the forest and levels 0 to 2."""
    rng = np.random.default_rng(seed + n)
    records = np.frombuffer(rng.bytes(n * nodeIBM_dtype.itemsize), nodeIBM_dtype).copy()
    records["pos"] = rng.uniform(0, 8, (n, 3)) * [1, 1, 0.5]
    records["area"] = rng.uniform(0, 1, n)
    records["lvl"] = rng.integers(0, 3, n)
    return records


def settings(monkeypatch, block, stripe, threads):
    monkeypatch.setattr(chunks, "BLOCK", block)
    monkeypatch.setattr(chunks, "STRIPE", stripe)
    monkeypatch.setattr(chunks, "threads", lambda: threads)


def whole(column, forest, records, surface, block_idx=None):
    """The column's values for every row at once."""
    return column.values(Rows(forest, area_scale(forest), records, surface, block_idx))


@pytest.mark.parametrize("block, stripe, threads", SETTINGS)
@pytest.mark.parametrize("n", ROWS)
def test_nodes_npz_is_what_numpy_savez_writes(tmp_path, monkeypatch, forest, n, block, stripe, threads):
    """Byte for byte the file of numpy.savez given every column whole, in order."""
    records = random_records(n)
    block_idx, surface = np.random.default_rng(n).integers(-2**31, 2**31, (2, n), dtype=np.int32)
    settings(monkeypatch, block, stripe, threads)
    outputs.write_nodes_npz(tmp_path / "nodes.npz", forest, records, block_idx, surface)
    reference = {}
    for column in NODE_COLUMNS:
        values = whole(column, forest, records, surface, block_idx).astype(column.dtype)
        reference.update({name: values if values.ndim == 1 else values[:, k] for k, name in enumerate(column.npz)})
    np.savez(tmp_path / "reference.npz", **reference)
    assert (tmp_path / "nodes.npz").read_bytes() == (tmp_path / "reference.npz").read_bytes()
    with np.load(tmp_path / "nodes.npz") as table:
        assert list(table) == list(reference)
        for name, values in reference.items():
            np.testing.assert_array_equal(table[name], values, strict=True)


def read_vtk(path, reader):
    reader.SetFileName(str(path))
    errors = []
    reader.AddObserver("ErrorEvent", lambda *_: errors.append(True))
    reader.Update()
    assert not errors
    return reader


@pytest.mark.parametrize("sizes", [[], [0], [1], [BLOCK * STRIPE + 1, 0, BLOCK - 1], [3 * BLOCK * STRIPE + 3, 2]],
                         ids=str)
def test_nodes_vtp_arrays_and_bytes(tmp_path, monkeypatch, forest, sizes):
    """Every piece's arrays are the columns made whole, and the file's bytes are
    the same under every setting of blocks, stripes and threads."""
    per_level = {level: random_records(n, seed=level) for level, n in enumerate(sizes)}
    # Numbered as the organised nodes are, the surfaces found by that number.
    for first, records in zip(np.cumsum([0] + sizes), per_level.values()):
        records["global_idx"] = first + np.arange(len(records))
    surface = np.random.default_rng(7).integers(-1, 9, sum(sizes), dtype=np.int32)
    written = []
    for k, setting in enumerate(SETTINGS):
        settings(monkeypatch, *setting)
        written.append(tmp_path / f"{k}.vtp")
        outputs.write_nodes_vtp(written[-1], forest, per_level, surface)
    assert len({path.read_bytes() for path in written}) == 1
    reader = read_vtk(written[0], vtk.vtkXMLPolyDataReader())
    assert reader.GetNumberOfPieces() == max(1, len(sizes))
    for piece, records in enumerate(per_level.values()):
        reader.UpdatePiece(piece, len(sizes), 0)
        data = reader.GetOutput()
        assert data.GetNumberOfPoints() == data.GetNumberOfVerts() == len(records)
        for column in (c for c in NODE_COLUMNS if c.vtp is not None):
            array = data.GetPoints().GetData() if column.vtp == "Points" else data.GetPointData().GetArray(column.vtp)
            expected = whole(column, forest, records, surface[records["global_idx"]]).astype(column.dtype)
            expected = expected.reshape(-1, column.components)
            np.testing.assert_array_equal(vtk_to_numpy(array).reshape(-1, column.components), expected, strict=True)
        verts = data.GetVerts()
        np.testing.assert_array_equal(vtk_to_numpy(verts.GetConnectivityArray()), np.arange(len(records)))
        np.testing.assert_array_equal(vtk_to_numpy(verts.GetOffsetsArray()), np.arange(len(records) + 1))


def test_blocks_vtu_the_same_under_every_setting(tmp_path, monkeypatch, forest):
    blocks = ForestBlocks.of(forest)
    n = len(blocks.level)
    assert n % (BLOCK * STRIPE) != 0
    running, affected = np.arange(n) % 2, np.arange(n) % 3 == 0
    written = []
    for k, setting in enumerate(SETTINGS):
        settings(monkeypatch, *setting)
        written.append(tmp_path / f"{k}.vtu")
        outputs.write_blocks_vtu(written[-1], forest, blocks, running, affected, rank=np.arange(n) // 5)
    assert len({path.read_bytes() for path in written}) == 1
    cells = read_vtk(written[0], vtk.vtkXMLUnstructuredGridReader()).GetOutput()
    np.testing.assert_array_equal(vtk_to_numpy(cells.GetCellData().GetArray("rank")), np.arange(n) // 5)
    np.testing.assert_array_equal(vtk_to_numpy(cells.GetCellData().GetArray("affected")), affected)
    assert cells.GetNumberOfPoints() == 8 * n and cells.GetNumberOfCells() == n


def test_write_blocked_crcs_and_errors(tmp_path, monkeypatch):
    """The CRC-32 of every column whatever the stripes; a column of the wrong
    length or a failing fill stops the writing with its error."""
    settings(monkeypatch, 3, 2, 4)
    values = np.random.default_rng(1).integers(0, 2**63, 100, dtype=np.int64)
    columns = [(np.dtype("<i8"), 1), (np.dtype("u1"), 3)]
    blocked = Blocked(len(values), columns, lambda a, b: [values[a:b], np.repeat(values[a:b], 3) % 251])
    with open(tmp_path / "out", "wb") as out:
        crcs = write_blocked(out.fileno(), [(blocked, [0, 800])], crc=True)
    data = (tmp_path / "out").read_bytes()
    assert data[:800] == values.tobytes() and len(data) == 1100
    assert crcs == [[zlib.crc32(data[:800]), zlib.crc32(data[800:])]]

    short = Blocked(len(values), columns, lambda a, b: [values[a:b], values[a:b]])
    with open(tmp_path / "short", "wb") as out, pytest.raises(RuntimeError, match="column 1 of rows 0 to 3: 3 values"):
        write_blocked(out.fileno(), [(short, [0, 800])])

    def failing(a, b):
        raise OSError(28, "No space left on device")

    with open(tmp_path / "failing", "wb") as out, pytest.raises(OSError, match="No space"):
        write_blocked(out.fileno(), [(Blocked(len(values), columns, failing), [0, 800])])

    # A write that takes no byte ends the writing instead of repeating forever.
    monkeypatch.setattr(chunks.os, "pwrite", lambda fd, data, offset: 0)
    with open(tmp_path / "stuck", "wb") as out, pytest.raises(OSError, match="No space"):
        write_blocked(out.fileno(), [(blocked, [0, 800])])


@pytest.mark.parametrize("first, second", [(b"", b""), (b"a", b""), (b"", b"xyz"), (b"abc", bytes(range(256)) * 40)])
def test_crc32_combine(first, second):
    assert crc32_combine(zlib.crc32(first), zlib.crc32(second), len(second)) == zlib.crc32(first + second)
