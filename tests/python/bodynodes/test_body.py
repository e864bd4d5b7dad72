"""BodyIBMNodes: organisation, from_geometry, build_from_df, relations and affected blocks."""
import itertools
import math
import os
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from orvex._zorvex import bodynodes
from orvex._zorvex.octree import PyForest
from support import COLUMNS, LIMITS, Addressed, no_address_limit_under_sanitizer, plate, refined_forest

Body = bodynodes.BodyIBMNodes
DTYPE = bodynodes.nodeIBM_dtype


# ---- a pure-Python forest handle, for organisation in isolation

class FakeBlock:
    def __init__(self, forest, idx, lvl, cell, parent):
        self.forest, self.idx, self.lvl, self.cell, self.parent = forest, idx, lvl, cell, parent
        self.children = ()
        self.is_runned = True
        self.mem_idx = idx

    def __eq__(self, other):
        return isinstance(other, FakeBlock) and (self.forest, self.idx) == (other.forest, other.idx)

    def __hash__(self):
        return hash((id(self.forest), self.idx))


class FakeForest:
    """Root cubes of edge 1 along x; logs every find_block call and checks its argument types."""

    def __init__(self, n_roots):
        self.blocks, self.by_cell, self.calls = [], {}, []
        for i in range(n_roots):
            self._add(0, (i, 0, 0), None)

    def _add(self, lvl, cell, parent):
        b = FakeBlock(self, len(self.blocks), lvl, cell, parent)
        self.blocks.append(b)
        self.by_cell[lvl, cell] = b
        return b

    def divide(self, b):
        b.children = tuple(self._add(b.lvl + 1, tuple(2 * c + d for c, d in zip(b.cell, ds)), b)
                           for ds in itertools.product((0, 1), repeat=3))

    @property
    def n_blocks(self):
        return len(self.blocks)

    def _at(self, pos, lvl):
        if not all(math.isfinite(p) for p in pos):
            return None
        return self.by_cell.get((lvl, tuple(math.floor(p * 2**lvl) for p in pos)))

    def find_block(self, pos, lvl=None):
        assert type(pos) is tuple and len(pos) == 3 and all(type(p) is float for p in pos)
        assert lvl is None or type(lvl) is int
        self.calls.append((pos, lvl))
        if lvl is not None:
            return self._at(pos, lvl)
        b = self._at(pos, 0)
        while b is not None and b.children:
            b = self._at(pos, b.lvl + 1)
        return b


def fake_forest():
    """Roots 0..2; root 1 refined twice at its low corner; some blocks idle; memory shuffled."""
    f = FakeForest(3)
    f.divide(f.blocks[1])
    f.divide(f.blocks[1].children[0])
    f.blocks[2].is_runned = False
    f.blocks[1].children[7].is_runned = 0
    for b, m in zip(f.blocks, np.random.default_rng(5).permutation(f.n_blocks)):
        b.mem_idx = int(m)
    return f


def organised_reference(nodes, forest):
    """The organisation step written plainly with numpy."""
    n = np.sort(nodes[nodes["lvl"] >= 0], order="lvl")
    keep, mem = [], []
    for r in n:
        b = forest.find_block(tuple(float(v) for v in r["pos"]), int(r["lvl"]))
        keep.append(b is not None and bool(b.is_runned))
        if keep[-1]:
            mem.append(b.mem_idx)
    n = n[np.array(keep, bool)]
    n = n[np.argsort(mem, kind="stable")]
    n["global_idx"] = np.arange(len(n))
    return n


def scattered_nodes(n, seed=1):
    """Records over and beside the fake forest, with repeated global_idx, NaNs and empty slots."""
    rng = np.random.default_rng(seed)
    a = np.zeros(n, DTYPE)
    a["global_idx"] = rng.integers(0, n // 4, n)
    a["pos"] = rng.uniform((-0.5, -0.1, 0.0), (3.5, 1.0, 1.0), (n, 3))
    a["normal"] = rng.integers(0, 2, (n, 3))
    a["area"] = rng.integers(0, 3, n)
    a["area"][::17] = np.nan
    a["force"] = rng.normal(size=(n, 3))
    a["lvl"] = rng.integers(-1, 4, n)
    # Twins that differ only in later fields: the sort must look past pos and normal.
    twins = slice(n // 2, n // 2 + n // 8)
    a[twins] = a[: n // 8]
    a["area"][twins][::3] = np.nan
    a["tdma_n_div"][twins][1::3] = -1
    a["force"][twins][2::3] *= -1
    return a


# Memory indices far apart are sorted, near ones counted; both keep equal ones in level order.
@pytest.mark.parametrize("spread", [1, -(2**40), 2**58])
def test_organisation_filters_orders_and_numbers(spread):
    """Frozen contract: organisation in numpy's structured sort order (order="lvl")."""
    forest, nodes = fake_forest(), scattered_nodes(400)
    for b in forest.blocks:
        b.mem_idx *= spread
    before = nodes.copy()
    body = Body(nodes, forest)
    got, calls = body.nodes, forest.calls
    forest.calls = []
    assert got.tobytes() == organised_reference(nodes, forest).tobytes()
    assert calls == forest.calls  # same handle calls, in the same order
    assert nodes.tobytes() == before.tobytes() and got is not nodes
    assert 0 < len(got) < (nodes["lvl"] >= 0).sum()
    blocks = [forest.find_block(tuple(map(float, r["pos"])), int(r["lvl"])) for r in got]
    assert all(b is not None and b.is_runned for b in blocks)
    assert np.all(np.diff([b.mem_idx for b in blocks]) >= 0)
    assert got["global_idx"].tolist() == list(range(len(got)))
    assert got.dtype == DTYPE and got.flags.c_contiguous


def record_with(**high):
    """A record in child 0 of root 1 at level 1; each named field at its high value if true."""
    r = np.zeros(1, DTYPE)
    r["pos"], r["lvl"] = (1.25, 0.25, 0.25), 1
    for field, up in high.items():
        if field == "pos":
            r["pos"][0, 2] += 0.125 * up  # still in the same block
        elif field == "lvl":
            r["lvl"] = up
        elif DTYPE[field].shape:
            r[field][0, 0] = up
        else:
            r[field] = up
    return r


@pytest.mark.parametrize("first, second", list(itertools.combinations(DTYPE.names, 2)))
def test_organisation_compares_fields_in_record_order(first, second):
    """Frozen: organisation keeps numpy's order="lvl" sort, which compares every field in
    record order. Two records that differ in two fields, in opposite directions, must
    come out (and be looked up) in numpy's order, whichever comes first."""
    pair = [record_with(**{first: 0, second: 1}), record_with(**{first: 1, second: 0})]
    for nodes in (np.concatenate(pair), np.concatenate(pair[::-1])):
        forest = fake_forest()
        got = Body(nodes, forest).nodes
        calls, forest.calls = forest.calls, []
        assert got.tobytes() == organised_reference(nodes, forest).tobytes()
        assert calls == forest.calls


def test_organisation_of_empty_and_all_idle():
    forest = fake_forest()
    assert Body(np.zeros(0, DTYPE), forest).nodes.shape == (0,)
    idle = np.zeros(3, DTYPE)
    idle["pos"] = (2.5, 0.5, 0.5)  # root 2 does not run
    assert Body(idle, forest).nodes.shape == (0,)


def test_organisation_takes_node_arrays_of_any_shape_and_layout():
    # The lvl mask flattens them; only the dtype is required.
    forest = fake_forest()
    flat = scattered_nodes(12)
    want = Body(flat, forest).nodes.tobytes()
    for shaped in (flat.reshape(3, 4), np.asfortranarray(flat.reshape(4, 3)),
                   np.repeat(flat, 2)[::2]):
        assert Body(shaped, forest).nodes.tobytes() == want


def test_organisation_errors():
    forest = fake_forest()
    with pytest.raises(IndexError):
        Body(np.copy(None), forest)
    for other in (np.zeros(3, bodynodes.nodeIBM_flatten_dtype),
                  np.zeros((2, 3), bodynodes.nodeIBM_flatten_dtype)):
        with pytest.raises(TypeError, match="^nodes must be an array of nodeIBM_dtype$"):
            Body(other, forest)

    class Broken(FakeForest):
        def find_block(self, pos, lvl=None):
            raise RuntimeError("lookup failed")

    body = object.__new__(Body)
    body.nodes = scattered_nodes(10)
    with pytest.raises(RuntimeError, match="lookup failed"):
        body._organize_nodes(Broken(1))
    assert body.nodes.shape == (10,)


def test_constructor_dispatches_to_overridden_organisation():
    seen = []

    class Sub(Body):
        def _organize_nodes(self, forest):
            seen.append((self.nodes, forest))

    nodes, forest = scattered_nodes(4), object()
    obj = Sub(nodes, forest)
    assert seen == [(nodes, forest)] and obj.nodes is nodes


# ---- the real forest

class Captured(Body):
    """Keeps what the builders hand to the constructor."""

    def _organize_nodes(self, forest):
        self.raw = self.nodes.copy()
        super()._organize_nodes(forest)


def test_from_geometry_builds_copies_and_organises():
    forest = refined_forest(idle=[((0.9, 0.9, 0.5), 1), ((1.5, 1.5, 0.5), 0)], shuffle=True)
    verts, tris = plate()
    body = Captured.from_geometry(verts, tris, forest, 1e-6, 0.5, *LIMITS)
    raw = body.raw
    assert type(body) is Captured
    assert raw["global_idx"].tolist() == list(range(len(raw)))
    assert np.all(np.diff(raw["lvl"]) >= 0) and set(raw["lvl"]) == {0, 1, 2}
    assert np.allclose(raw["pos"][:, 2], 0.3) and np.all(raw["normal"] == [0, 0, 1])
    assert not raw["force"].any() and not raw["u_interp"].any()
    assert body.nodes.tobytes() == organised_reference(raw, forest).tobytes()
    assert len(body.nodes) < len(raw)
    # The level-0 nodes cover the plate: the two triangles at their full area.
    assert np.isclose(raw["area"][raw["lvl"] == 0].sum(), 1.9**2)


def test_from_geometry_accepts_lists_and_keywords():
    forest = refined_forest()
    verts, tris = plate()
    a = Body.from_geometry(verts, tris, forest, 1e-6, 0.5, *LIMITS)
    b = Body.from_geometry(ibm_limit_end=[2, 2, 1], ibm_limit_start=[0, 0, 0], forest=forest,
                           verts=verts, triangles=tris, min_area_lvl0=np.float64(1e-6),
                           max_area_lvl0="0.5")
    assert a.nodes.tobytes() == b.nodes.tobytes() and len(a.nodes) > 0


@pytest.mark.parametrize("change, cause", [
    (dict(ibm_limit_start=(5, 5, 5), ibm_limit_end=(6, 6, 6)),
     "no piece of the mesh has its centroid in a block of its level and in the box"),
    (dict(min_area_lvl0=10.0, max_area_lvl0=20.0), "min_area_lvl0 may exceed every piece's area"),
    (dict(verts=np.zeros((0, 3), np.float32), triangles=np.zeros((0, 3), np.uint32)),
     "the mesh has no triangle"),
    (dict(ibm_limit_start=LIMITS[1], ibm_limit_end=LIMITS[0]),
     "the box is empty: ibm_limit_start lies above ibm_limit_end on some axis"),
    (dict(min_area_lvl0=1.0, max_area_lvl0=0.5),
     "min_area_lvl0 exceeds max_area_lvl0, so no area fits a level's window"),
])
def test_from_geometry_without_nodes_says_so_and_why(change, cause):
    verts, tris = plate()
    args = dict(verts=verts, triangles=tris, forest=refined_forest(), min_area_lvl0=1e-6,
                max_area_lvl0=0.5, ibm_limit_start=LIMITS[0], ibm_limit_end=LIMITS[1]) | change
    with pytest.raises(bodynodes.NoNodesError) as info:
        Body.from_geometry(**args)
    # Callers that catch IndexError, as this case always raised, keep working.
    assert isinstance(info.value, IndexError)
    assert str(info.value).startswith("from_geometry made no node: ") and cause in str(info.value)


ONE_TRIANGLE_UNDER_A_MEMORY_LIMIT = """
import resource, sys
import numpy as np
from orvex._zorvex import bodynodes
from orvex._zorvex.octree import PyForest

forest = PyForest((2, 2, 1), 1.0)
for _ in range(2):
    forest.divide(forest.find_block((0.1, 0.1, 0.1)).idx)
verts = np.array([[0.05, 0.05, 0.3], [1.95, 0.05, 0.3], [1.95, 1.95, 0.3]], np.float32)
with open("/proc/self/status") as status:
    in_use = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
limit = in_use + int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    bodynodes.BodyIBMNodes.from_geometry(verts, np.array([[0, 1, 2]], np.uint32), forest, 0.0,
                                         float(sys.argv[1]), (0, 0, 0), (2, 2, 1))
except MemoryError as e:
    print(e)
"""


@no_address_limit_under_sanitizer
@pytest.mark.parametrize("max_area, message", [
    # Level 0 would split down to the corners' resolution, 4^22 pieces:
    # refused before anything is split.
    (1e-30, r"from_geometry would split the triangles of level 0 into at least 17592186044416 "
            r"pieces, which need at least 914793674309632 bytes with the nodes of the levels "
            r"before, more than the \d+ bytes this process can hold; a larger max_area_lvl0 "
            r"makes fewer pieces"),
    # 4^11 pieces fit, their 4^11 nodes do not: the native build runs out of memory.
    (1e-6, "from_geometry ran out of memory in the node build"),
])
def test_from_geometry_beyond_memory_raises_memory_error(max_area, message):
    run = subprocess.run([sys.executable, "-P", "-c", ONE_TRIANGLE_UNDER_A_MEMORY_LIMIT,
                          str(max_area), str(300 * 2**20)],
                         capture_output=True, text=True, timeout=120,
                         env=os.environ | {"OPENBLAS_NUM_THREADS": "1"})
    assert run.returncode == 0, run.stderr
    assert re.fullmatch(message, run.stdout.strip()), run.stdout + run.stderr


VERTS, TRIS = plate()


def many_rows(beyond):
    """The vertices of TRIS followed by 100,000 rows of zeros, with y set at the given rows."""
    verts = np.vstack([VERTS, np.zeros((100_000, 3), np.float32)])
    for row, y in beyond.items():
        verts[row, 1] = y
    return verts


@pytest.mark.parametrize("args, error, message", [
    ((VERTS, TRIS, "x", 0.5), ValueError, "could not convert string to float: 'x'"),
    ((VERTS, TRIS, 1e-6, None), TypeError, "float() argument must be"),
    ((VERTS, TRIS, 1e-6, 0.5, (0, 0)), TypeError, "Expected a sequence of size 3, got size 2"),
    ((VERTS, TRIS, 1e-6, 0.5, LIMITS[0], 5), TypeError, "Expected a sequence of size 3, got int"),
    ((VERTS, TRIS, 1e-6, 0.5, LIMITS[0], {1: 1, 2: 2, 3: 3}), TypeError,
     "Expected a sequence of size 3, got dict"),
    ((VERTS, TRIS, 1e-6, 0.5, (0, 0, "a")), ValueError, "could not convert string to float"),
    ((VERTS, TRIS, 1e-6, 0.0), ValueError, "max_area_lvl0 must be a positive finite number, got 0.0"),
    ((VERTS, TRIS, 1e-6, -1), ValueError, "max_area_lvl0 must be a positive finite number, got -1"),
    ((VERTS, TRIS, 1e-6, math.nan), ValueError, "positive finite number, got nan"),
    ((VERTS, TRIS, 1e-6, math.inf), ValueError, "positive finite number, got inf"),
    ((VERTS, TRIS, 1e-6, 1e-50), ValueError, "positive finite number, got 1e-50"),  # 0 in f32
    ((VERTS, TRIS, 1e-6, 1e39), ValueError, "positive finite number, got 1e+39"),  # inf in f32
    ((VERTS.astype(np.float64), TRIS), TypeError,
     "verts must be a C-contiguous float32 array of shape (N, 3)"),
    ((VERTS[:, :2].copy(), TRIS), TypeError, "verts must be"),
    ((VERTS.reshape(-1), TRIS), TypeError, "verts must be"),
    ((np.asfortranarray(np.zeros((4, 3), np.float32)), TRIS), TypeError, "verts must be"),
    ((np.zeros((8, 3), np.float32)[::2], TRIS), TypeError, "verts must be"),
    ((VERTS.astype(">f4"), TRIS), TypeError, "verts must be"),
    ((VERTS.tolist(), TRIS), TypeError, "verts must be"),
    ((VERTS.astype(object), TRIS), TypeError, "verts must be"),
    ((VERTS, TRIS.astype("M8[s]")), TypeError, "triangles must be"),
    ((VERTS, TRIS.astype(np.int32)), TypeError,
     "triangles must be a C-contiguous uint32 array of shape (M, 3)"),
    ((VERTS, TRIS.astype(np.uint64)), TypeError, "triangles must be"),
    ((VERTS, TRIS[:, :2].copy()), TypeError, "triangles must be"),
    ((VERTS, np.zeros((4, 3), np.uint32)[::2]), TypeError, "triangles must be"),
    ((VERTS, np.array([[0, 1, 4]], np.uint32)), ValueError,
     "triangles refer to vertex 4, but verts has 4 rows"),
    ((np.zeros((0, 3), np.float32), TRIS), ValueError, "refer to vertex 3, but verts has 0 rows"),
    ((np.array([[0, 0, np.nan]] + VERTS.tolist(), np.float32), TRIS), ValueError,
     "verts must hold finite coordinates"),
    ((np.array(VERTS.tolist() + [[np.inf, 0, 0]], np.float32), TRIS), ValueError,
     "verts must hold finite coordinates"),
    # Level 2 of a forest of edge 1 has 4 cells per unit: 2^29 units is the first beyond.
    ((np.array(VERTS.tolist() + [[0, -2.0**29 - 64, 0]], np.float32), TRIS), ValueError,
     "vertex coordinate -536870976.0 lies beyond the 32-bit cell range of the forest"),
    ((np.array(VERTS.tolist() + [[0, 0, 2.0**29]], np.float32), TRIS), ValueError,
     "vertex coordinate 536870912.0 lies beyond"),
    # Checked in batches of many rows: the first coordinate beyond is the one
    # named, and the highest vertex index.
    ((many_rows({30_000: 2.0**30, 90_000: -2.0**29 - 64}), TRIS), ValueError,
     "vertex coordinate 1073741824.0 lies beyond"),
    ((VERTS, np.vstack([TRIS] * 40_000 + [[[0, 1, 9]], TRIS, [[7, 0, 1]]]).astype(np.uint32)),
     ValueError, "triangles refer to vertex 9, but verts has 4 rows"),
])
def test_from_geometry_refuses_bad_input_before_native_code(args, error, message):
    full = list(args) + [1e-6, 0.5, *LIMITS][len(args) - 2:]
    verts, tris, *rest = full
    with pytest.raises(error) as info:
        Body.from_geometry(verts, tris, refined_forest(), *rest)
    assert message in str(info.value)


@pytest.mark.parametrize("addr, error, message", [
    (-1, OverflowError, "can't convert negative value to size_t"),
    ("12", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
])
def test_from_geometry_checks_the_forest_address_first(addr, error, message):
    # The arrays are bad too: the address is converted before they are looked at.
    with pytest.raises(error, match=message):
        Body.from_geometry(None, None, Addressed(addr), 1e-6, 0.5, *LIMITS)


def test_from_geometry_takes_coordinates_up_to_the_cell_range():
    # A small triangle far outside the forest, next to the last cells that fit.
    far = 2.0**29 - 64
    verts = np.array([[far - 16, 0, 0], [far, 0, 0], [far - 16, 16, 0]], np.float32)
    with pytest.raises(IndexError):  # no node, no refusal
        Body.from_geometry(verts, TRIS[:1], refined_forest(), 1e-6, 0.5, *LIMITS)


def test_from_geometry_with_a_null_forest_reports_and_raises(capfd):
    """Frozen contract: the null-forest diagnostic text, byte for byte."""
    with pytest.raises(bodynodes.NoNodesError, match="no node: the forest address is 0"):
        Body.from_geometry(VERTS, TRIS, Addressed(0), 1e-6, 0.5, *LIMITS)
    assert "error: Invalid forest for  ibm__geometry_nodes_build (idx 0)" in capfd.readouterr().err


# ---- build_from_df

def frame(rows, **extra):
    df = pd.DataFrame(rows, columns=COLUMNS)
    for k, v in extra.items():
        df[k] = v
    return df


def test_build_from_df_adds_running_ancestors():
    # Level-2 block at the origin; its level-1 parent runs in one forest and not in the other.
    rows = [(0.1, 0.1, 0.1, 0.5, 0.0, 0.0, 1.0),   # level-2 block
            (5.0, 5.0, 0.5, 1.0, 1.0, 0.0, 0.0),   # in no block
            (1.5, 0.5, 0.5, 2.0, 0.0, 1.0, 0.0)]   # a level-0 leaf
    running = refined_forest()
    body = Captured.build_from_df(frame(rows), running, *LIMITS)
    raw = body.raw
    assert type(body) is Captured
    assert raw["lvl"].tolist() == [2, -1, 0, 1, 0]
    for k in (0, 3, 4):
        assert raw["pos"][k].tolist() == pytest.approx([0.1, 0.1, 0.1])
        assert raw["normal"][k].tolist() == [0, 0, 1] and raw["area"][k] == 0.5
    assert raw["pos"][2].tolist() == [1.5, 0.5, 0.5] and raw["area"][2] == 2.0
    assert not raw["u_target"].any() and not raw["tdma_n_div"].any()
    assert sorted(body.nodes["lvl"].tolist()) == [0, 0, 1, 2]

    idle_parent = refined_forest(idle=[((0.1, 0.1, 0.1), 1)])
    raw = Captured.build_from_df(frame(rows), idle_parent, *LIMITS).raw
    assert raw["lvl"].tolist() == [2, -1, 0]


def test_build_from_df_limits_are_inclusive():
    start, end = (0.25, 0.0, 0.0), (1.75, 2.0, 1.0)
    xs = [0.25, np.nextafter(0.25, 0), 1.75, np.nextafter(1.75, 2), 1.0]
    rows = [(x, 0.5, 0.5, 1.0, 1.0, 0.0, 0.0) for x in xs]
    raw = Captured.build_from_df(frame(rows), refined_forest(), start, end).raw
    used = raw[: len(xs)]["lvl"] >= 0
    assert used.tolist() == [True, False, True, False, True]


@pytest.mark.parametrize("x", [math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("limits", [LIMITS, ((-math.inf,) * 3, (math.inf,) * 3)])
def test_build_from_df_hands_every_non_finite_position_to_the_forest(x, limits):
    # No box judges a coordinate that is not finite: the forest refuses it,
    # whether or not the box reaches that far.
    rows = [(0.5, 0.5, 0.5, 1.0, 1.0, 0.0, 0.0), (x, 0.5, 0.5, 1.0, 1.0, 0.0, 0.0)]
    with pytest.raises(ValueError, match=r"\((nan|-?inf), 0\.5, 0\.5\) is not finite"):
        Body.build_from_df(frame(rows), refined_forest(), *limits)


def test_build_from_df_reads_only_the_required_columns():
    forest = fake_forest()
    df = frame([(1.2, 0.1, 0.1, 1.0, 0.0, 0.0, 1.0)], name=["a"], when=[pd.Timestamp(0)])
    body = Body.build_from_df(df[["when", *COLUMNS[::-1], "name"]], forest,
                              [-9, -9, -9], [9, 9, 9])
    assert sorted(body.nodes["lvl"].tolist()) == [0, 1, 2]
    assert forest.calls[0] == ((1.2, 0.1, 0.1), None)  # plain floats, finest block


def test_build_from_df_missing_keys_and_empty_frames():
    df = frame([]).drop(columns=["ny", "nx"])
    with pytest.raises(KeyError) as info:
        Body.build_from_df(df, fake_forest(), *LIMITS)
    assert info.value.args == ("Dataframe have missing keys: ['nx', 'ny'] missing",)
    assert Body.build_from_df(frame([]), fake_forest(), *LIMITS).nodes.shape == (0,)
    with pytest.raises(TypeError, match="got size 2"):
        Body.build_from_df(frame([]), fake_forest(), (0, 0), LIMITS[1])


# ---- relations and affected blocks

def test_nodes_per_block_and_per_level():
    forest = refined_forest(shuffle=True)
    rows = [(0.1, 0.1, 0.1, 1, 0, 0, 1), (0.2, 0.15, 0.1, 2, 0, 0, 1), (1.5, 1.5, 0.5, 3, 1, 0, 0)]
    body = Body.build_from_df(frame(rows), forest, *LIMITS)
    body.add_nodes_per_block_relations(forest)
    idx = body.nodes_block_idx
    assert idx.dtype == np.int32 and idx.shape == body.nodes.shape and (idx >= 0).all()
    per_block = body.nodes_per_block
    assert sum(len(v) for v in per_block.values()) == len(body.nodes) == 7
    first_met = list(dict.fromkeys(forest.block(int(i)) for i in idx))
    assert list(per_block) == first_met
    level2 = forest.find_block((0.1, 0.1, 0.1), 2)
    both = per_block[level2]
    assert both.dtype == DTYPE and both["area"].tolist() == [
        a for a, i in zip(body.nodes["area"], idx) if i == level2.idx]
    assert len(both) == 2 and not np.shares_memory(both, body.nodes)

    body.add_nodes_per_lvl()
    per_lvl = body.nodes_per_lvl
    assert list(per_lvl) == [0, 1, 2] and all(type(k) is np.int8 for k in per_lvl)
    assert per_lvl[2].tobytes() == body.nodes[body.nodes["lvl"] == 2].tobytes()
    assert len(per_lvl[0]) == 3 and len(per_lvl[1]) == 2


def test_nodes_whose_block_is_gone_get_minus_one():
    forest = refined_forest()
    body = Body.build_from_df(frame([(1.5, 1.5, 0.5, 3, 1, 0, 0)] * 2), forest, *LIMITS)
    body.nodes["pos"][1] = (9.0, 9.0, 9.0)
    body.nodes["lvl"] = [0, 2]
    body.add_nodes_per_block_relations(forest)
    assert body.nodes_block_idx.tolist() == [forest.find_block((1.5, 1.5, 0.5)).idx, -1]
    body.add_nodes_per_lvl()
    assert list(body.nodes_per_lvl) == [0, 2]


def test_relations_of_a_body_without_nodes():
    forest = PyForest((10, 1, 1), 1.0)
    body = Body(np.zeros(0, DTYPE), forest)
    body.add_nodes_per_block_relations(forest)
    body.add_nodes_per_lvl()
    mask = body.get_affected_blocks_arr(forest, 1.0, 0.25)
    assert body.nodes_block_idx.shape == (0,) and body.nodes_per_block == {}
    assert body.nodes_per_lvl == {}
    assert mask.dtype == np.uint8 and mask.tolist() == [0] * 10


def test_affected_blocks_follow_the_normal_shift():
    forest = PyForest((10, 1, 1), 1.0)
    body = Body.build_from_df(frame([(3.5, 0.5, 0.5, 1.0, 1.0, 0.0, 0.0)]), forest,
                              (0, 0, 0), (10, 1, 1))
    centred = body.get_affected_blocks_arr(forest, 0.0, 0.25)
    shifted = body.get_affected_blocks_arr(forest, normal_factor=1.0, delta_dirac_size=0.25)
    wide = body.get_affected_blocks_arr(forest, 0.0, 0.5)
    assert centred.shape == (10,) and centred.dtype == np.uint8
    assert np.flatnonzero(centred).tolist() == [3]
    assert np.flatnonzero(shifted).tolist() == [4]
    assert np.flatnonzero(wide).tolist() == [3, 4]
    assert centred is not body.get_affected_blocks_arr(forest, 0.0, 0.25)


@pytest.mark.parametrize("half_width, reached", [(0.25, 1), (1.0, 27), (3.0, 343), (4.6, 512)])
def test_affected_blocks_are_every_block_the_kernel_cube_meets(half_width, reached):
    forest = PyForest((8, 8, 8), 1.0)
    node = np.zeros(1, DTYPE)
    node["pos"], node["normal"] = (4.5, 4.5, 4.5), (0.0, 0.0, 1.0)
    body = Body(node, forest)
    cells = range(max(0, math.floor(4.5 - half_width)), min(8, math.floor(4.5 + half_width) + 1))
    want = sorted(i + 8 * (j + 8 * k) for i in cells for j in cells for k in cells)
    marked = np.flatnonzero(body.get_affected_blocks_arr(forest, 0.0, half_width)).tolist()
    assert len(want) == reached and marked == want


@pytest.mark.parametrize("normal_factor, delta_dirac_size, message", [
    (0.0, -0.5, "delta_dirac_size must be a finite number of zero or more, got -0.5"),
    (0.0, math.nan, "delta_dirac_size must be a finite number of zero or more, got nan"),
    (0.0, math.inf, "delta_dirac_size must be a finite number of zero or more, got inf"),
    (0.0, 1e39, "delta_dirac_size must be a finite number of zero or more, got 1e+39"),  # f32 inf
    (math.nan, 0.25, "normal_factor must be a finite number, got nan"),
    (-math.inf, 0.25, "normal_factor must be a finite number, got -inf"),
    (-1e39, 0.25, "normal_factor must be a finite number, got -1e+39"),
])
def test_affected_blocks_refuse_kernels_that_are_not_finite(normal_factor, delta_dirac_size,
                                                            message):
    forest = PyForest((2, 1, 1), 1.0)
    body = Body(np.zeros(1, DTYPE), forest)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        body.get_affected_blocks_arr(forest, normal_factor, delta_dirac_size)
    # A shift against the normal and a kernel of no width are kernels.
    assert body.get_affected_blocks_arr(forest, -0.5, 0.0).tolist() == [1, 0]


def test_affected_blocks_refuse_foreign_node_arrays():
    forest = PyForest((10, 1, 1), 1.0)
    body = Body.build_from_df(frame([(3.5, 0.5, 0.5, 1.0, 1.0, 0.0, 0.0)] * 4), forest,
                              (0, 0, 0), (10, 1, 1))
    for bad in (body.nodes[::2], body.nodes.view(bodynodes.nodeIBM_flatten_dtype),
                body.nodes.reshape(2, 2), list(body.nodes), None):
        body.nodes = bad
        with pytest.raises(TypeError, match="one-dimensional C-contiguous array of nodeIBM_dtype"):
            body.get_affected_blocks_arr(forest, 0.0, 0.25)
    with pytest.raises(ValueError):
        body.get_affected_blocks_arr(forest, "x", 0.25)
    with pytest.raises(OverflowError, match="can't convert negative value to size_t"):
        body.nodes = np.zeros(0, DTYPE)
        body.get_affected_blocks_arr(type("F", (), {"n_blocks": 3, "forest_addr": lambda s: -5})(),
                                     0.0, 0.25)


def test_from_geometry_wraps_native_memory_through_the_module_function(monkeypatch):
    seen = []
    wrap = bodynodes._ptr_to_nodeIBM_array

    def spy(ptr, length):
        seen.append((type(ptr), type(length), length))
        view = wrap(ptr, length)
        assert view["global_idx"].tolist() == list(range(length))  # native numbering
        return view

    monkeypatch.setattr(bodynodes, "_ptr_to_nodeIBM_array", spy)
    body = Captured.from_geometry(VERTS, TRIS, refined_forest(), 1e-6, 0.5, *LIMITS)
    assert seen == [(int, int, len(body.raw))]
    assert body.raw.flags.owndata  # a copy, not the view

    def failing(ptr, length):
        raise RuntimeError("no view")

    monkeypatch.setattr(bodynodes, "_ptr_to_nodeIBM_array", failing)
    forest = refined_forest()

    def failed_build():  # about 20 MB of native nodes each
        with pytest.raises(RuntimeError, match="no view"):
            Body.from_geometry(VERTS, TRIS, forest, 1e-9, 2e-4, *LIMITS)

    failed_build()
    before = resident_bytes()
    for _ in range(10):
        failed_build()
    assert resident_bytes() - before < 50e6  # the native arrays went back to the heap


class KeepsInit(Body):
    def __init__(self, nodes, forest):
        self.seen = nodes
        super().__init__(nodes, forest)


class KeepsOrganize(Body):
    def _organize_nodes(self, forest):
        self.seen = self.nodes
        super()._organize_nodes(forest)


class KeepsSetattr(Body):
    def __setattr__(self, key, value):
        if key == "nodes" and "seen" not in self.__dict__:
            object.__setattr__(self, "seen", value)
        object.__setattr__(self, key, value)


class KeepsNew(Body):
    def __new__(cls, nodes, forest):
        self = super().__new__(cls)
        self.seen = nodes
        return self


class KeepsCall(type):
    def __call__(cls, nodes, forest):
        self = super().__call__(nodes, forest)
        self.seen = nodes
        return self


@pytest.mark.parametrize("cls", [KeepsInit, KeepsOrganize, KeepsSetattr, KeepsNew,
                                 KeepsCall("KeepsByMetaclass", (Body,), {})])
def test_from_geometry_hands_a_watching_class_an_array_of_its_own(cls):
    forest = refined_forest(shuffle=True)
    body = cls.from_geometry(VERTS, TRIS, forest, 1e-6, 0.5, *LIMITS)
    assert body.seen.flags.owndata  # the native memory is gone, the copy stays
    assert body.seen["global_idx"].tolist() == list(range(len(body.seen)))
    plain = Body.from_geometry(VERTS, TRIS, forest, 1e-6, 0.5, *LIMITS)
    assert type(plain) is Body and plain.nodes.flags.owndata
    assert plain.nodes.tobytes() == body.nodes.tobytes()


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_relations_stop_at_a_failing_handle_and_keep_what_they_built():
    forest = fake_forest()
    body = Body.build_from_df(frame([(0.5, 0.5, 0.5, 1, 0, 0, 1)] * 3), forest, *LIMITS)

    class FailsThird(FakeForest):
        def find_block(self, pos, lvl=None):
            if len(forest.calls) >= 2:
                raise LookupError("third lookup")
            return forest.find_block(pos, lvl)

    forest.calls = []
    with pytest.raises(LookupError, match="third lookup"):
        body.add_nodes_per_block_relations(FailsThird(0))
    assert body.nodes_block_idx.tolist() == [0, 0, -1]
    assert not hasattr(body, "nodes_per_block")
