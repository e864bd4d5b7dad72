"""The road in stretches: nodes that do not fit the memory given are built,
related and written a stretch of the forest at a time, and together they are
the single pass's, file by file."""
import json

import numpy as np
import pytest

from orvex.road import RoadError, memory, run
from orvex.road.outputs import OUTPUTS
from support import named_arrays, vtk_read

# Every field of the nodes but their numbering, which goes stretch after stretch.
UNNUMBERED = slice(1, None)


@pytest.fixture
def fixed_memory(monkeypatch):
    """A process that holds nothing yet and may take much more than the runs
    give it: the stretches follow from --memory alone."""
    monkeypatch.setattr(memory, "resident", lambda: 0)
    monkeypatch.setattr(memory, "available", lambda sharing=1: (1 << 40, "the test"))


def columns(path):
    with np.load(path) as f:
        return {k: f[k] for k in f.files}


def rows(table, names):
    """The rows of `table` (name -> column) under `names`, as a sorted multiset of byte strings."""
    packed = np.rec.fromarrays([table[n] for n in names], names=list(names))
    return np.sort(packed.view(np.dtype((np.void, packed.dtype.itemsize))))


def vtp_points(path):
    """The nodes of a nodes.vtp (array name -> values, positions as x, y, z) and its pieces."""
    reader = vtk_read(path, "vtkXMLPolyDataReader")
    from vtk.util.numpy_support import vtk_to_numpy

    data = reader.GetOutput()
    table = named_arrays(data.GetPointData())
    xyz = vtk_to_numpy(data.GetPoints().GetData())
    table |= {"x": xyz[:, 0], "y": xyz[:, 1], "z": xyz[:, 2]}
    table |= {f"normal_{c}": table["normal"][:, k] for k, c in enumerate("xyz")}
    del table["normal"]
    return table, reader.GetNumberOfPieces()


@pytest.mark.parametrize("options, parts", [
    ({}, 3),
    ({"exclude_interior": True, "surface_level": ["body=2"], "no_pictures": True}, 6),
], ids=["pictures", "exclusion"])
def test_stretches_make_the_single_pass_files(tmp_path, demo_run, fixed_memory, options, parts):
    body = demo_run.out / "body.krin"
    one = run(body, out=tmp_path / "one", quiet=True, **options)
    assert one.stretches == 1
    nodes = len(one.nodes.nodes)
    budget = one.forest.n_blocks * memory.BLOCK_BYTES_AFTER + nodes * memory.NODE_BYTES // parts
    many = run(body, out=tmp_path / "many", quiet=True, memory=budget, **options)
    assert many.stretches >= parts - 1 and many.nodes is None and many.surface is None

    a, b = columns(tmp_path / "one" / "nodes.npz"), columns(tmp_path / "many" / "nodes.npz")
    assert list(a) == list(b)
    assert np.array_equal(rows(a, list(a)[UNNUMBERED]), rows(b, list(b)[UNNUMBERED]))
    assert np.array_equal(b["global_idx"], np.arange(nodes))
    # Each stretch orders its nodes as the single pass does, by block: the blocks go down only between stretches.
    assert np.all(np.diff(a["block"]) >= 0)
    assert 0 < np.count_nonzero(np.diff(b["block"]) < 0) < many.stretches

    vtp_a, pieces_a = vtp_points(tmp_path / "one" / "nodes.vtp")
    vtp_b, pieces_b = vtp_points(tmp_path / "many" / "nodes.vtp")
    names = sorted(vtp_a)
    assert np.array_equal(rows(vtp_a, [n for n in names if n != "global_idx"]),
                          rows(vtp_b, [n for n in names if n != "global_idx"]))
    assert pieces_a == one.forest.max_lvl + 1 and pieces_a < pieces_b <= many.stretches * pieces_a
    # Both files of the run give every node the same number.
    shared = ["global_idx", "x", "y", "z", "surface"]
    assert np.array_equal(rows(vtp_b, shared), rows(b, shared))

    written = [name for o in OUTPUTS if not (o.optional and options.get("no_pictures"))
               for name in o.names() if not name.startswith("nodes.")]
    for name in written:
        assert (tmp_path / "one" / name).read_bytes() == (tmp_path / "many" / name).read_bytes(), name
    assert np.array_equal(one.affected, many.affected)

    record_a, record_b = (json.loads((tmp_path / run / "run.json").read_text()) for run in ("one", "many"))
    assert record_a["summary"]["levels"] == record_b["summary"]["levels"]
    assert (record_a["summary"]["stretches"], record_b["summary"]["stretches"]) == (1, many.stretches)
    assert record_b["options"]["memory"] == budget and record_b["summary"]["peak_rss_mb"] > 0
    level_table = one.summary[one.summary.index("level  "):one.summary.index("Nodes built")]
    assert level_table in many.summary
    assert f"Nodes built in {many.stretches} stretches along the Morton curve" in many.summary
    assert sorted(p.name for p in (tmp_path / "many").iterdir()) == sorted(p.name for p in (tmp_path / "one").iterdir())

    # The nodes come from the files written, as the single pass has them in memory.
    table_a, table_b = one.to_dataframe(), many.to_dataframe()
    assert list(table_a.columns) == list(table_b.columns)
    plain = {c: table_a[c].cat.codes if c == "surface" else table_a[c] for c in table_a.columns}
    assert np.array_equal(rows(plain, list(plain)),
                          rows({c: table_b[c].cat.codes if c == "surface" else table_b[c] for c in table_b.columns},
                               list(plain)))
    with pytest.raises(RoadError, match="never all in memory"):
        many.write(tmp_path / "again")


def test_stretches_without_files_have_no_nodes_to_give(demo_run, fixed_memory):
    result = run(demo_run.out / "body.krin", quiet=True, no_pictures=True, memory=2 * 10**6)
    assert result.stretches > 1 and "peak RSS" in result.summary
    with pytest.raises(RoadError, match="wrote no files: to_dataframe needs a run with out="):
        result.to_dataframe()
