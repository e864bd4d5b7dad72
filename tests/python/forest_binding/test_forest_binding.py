import ctypes
import gc
import itertools
import re

import numpy as np
import pytest

from orvex._zorvex.octree import PyBlock, PyForest
from support import run_python


def leaves(forest):
    return [b for b in map(forest.block, range(forest.n_blocks)) if not b.children]


def box(block):
    edge = 0.5**block.lvl
    return [(p, p + edge) for p in block.pos]


def touching(a, b):
    return all(alo <= bhi and blo <= ahi for (alo, ahi), (blo, bhi) in zip(box(a), box(b)))


def refine_towards(forest, point, depth):
    for lvl in range(depth):
        block = forest.find_block(point, lvl)
        if not block.children:  # balancing may have divided it already
            forest.divide(block.idx)


def test_construction_and_record_behind_forest_addr():
    f = PyForest((3, 2, 1), 8.0, offset=(1.0, 1.0, 1.0), scale=(0.5, 0.5, 0.5))
    assert (f.n_blocks, f.max_lvl, f.block_size) == (6, 0, 8.0)
    roots = [f.block(i).pos for i in range(6)]
    assert roots == [(0, 0, 0), (1, 0, 0), (2, 0, 0), (0, 1, 0), (1, 1, 0), (2, 1, 0)]
    b = f.block(5)
    assert (b.idx, b.lvl, b.parent, b.children, b.is_runned, b.mem_idx) == (5, 0, None, (), True, 5)
    # bodynodes reads the native record at this address: blocks.len at 8, root_counts at 32,
    # block_size at 80, max_lvl at 84.
    addr = f.forest_addr()
    assert addr > 0
    assert ctypes.c_uint64.from_address(addr + 8).value == 6
    assert (ctypes.c_uint64 * 3).from_address(addr + 32)[:] == [3, 2, 1]
    assert ctypes.c_float.from_address(addr + 80).value == 8.0
    f.divide(0)
    assert ctypes.c_int32.from_address(addr + 84).value == 1
    assert f.forest_addr() == addr


def test_divide_links_children_and_balances():
    f = PyForest((2, 1, 1), 8.0)
    f.divide(0)
    root = f.block(0)
    assert [c.idx for c in root.children] == list(range(2, 10))
    assert all(c.parent == root and c.lvl == 1 for c in root.children)
    assert [c.pos for c in root.children] == [
        (x * 0.5, y * 0.5, z * 0.5) for z, y, x in itertools.product((0, 1), repeat=3)
    ]
    assert f.max_lvl == 1 and f.block(1).children == ()
    # Child 1 touches the undivided root 1, which balance divides first.
    f.divide(root.children[1].idx)
    assert len(f.block(1).children) == 8 and f.n_blocks == 26 and f.max_lvl == 2


def test_deep_refinement_keeps_touching_leaves_within_one_level():
    f = PyForest((2, 2, 1), 1.0, periodic=(True, False, False))
    refine_towards(f, (0.01, 0.99, 0.5), 5)
    refine_towards(f, (1.5, 1.5, 0.99), 4)
    assert f.max_lvl == 5
    leafs = leaves(f)
    for a, b in itertools.combinations(leafs, 2):
        if touching(a, b):
            assert abs(a.lvl - b.lvl) <= 1, (a, b)
    # The leaves tile the domain: their volumes add up to the four roots.
    assert sum(0.125**b.lvl for b in leafs) == pytest.approx(4.0)


@pytest.mark.parametrize(
    "pos, lvl, expected",
    [
        ((8.0, 0.0, 0.0), None, 1),
        ((7.99, 0.0, 0.0), None, "child 1"),
        ((16.0, 0.0, 0.0), None, 1),          # upper face of the domain
        ((-0.001, 0.0, 0.0), None, None),
        ((16.1, 0.0, 0.0), None, None),
        ((4.0, 2.0, 6.0), None, "child 5"),
        ((4.0, 2.0, 6.0), 1, "child 5"),
        ((4.0, 2.0, 6.0), 0, 0),
        ((4.0, 2.0, 6.0), 2, None),           # the leaf there has level 1
        ((12.0, 2.0, 6.0), 1, None),          # root 1 is not divided
    ],
)
def test_find_block_with_and_without_level(pos, lvl, expected, capfd):
    f = PyForest((2, 1, 1), 8.0)
    f.divide(0)
    found = f.find_block(pos) if lvl is None else f.find_block(pos, lvl)
    if isinstance(expected, str):
        expected = f.block(0).children[int(expected.split()[1])]
    elif expected is not None:
        expected = f.block(expected)
    assert found == expected
    assert capfd.readouterr().err == ""


def test_numpy_scalars_and_arrays_pass_where_python_values_do():
    f = PyForest(np.array([2, 1, 1]), np.float32(8.0), periodic=np.array([True, False, False]),
                 offset=np.array([1.0, 0.0, 0.0]), scale=np.full(3, 2, np.float32))
    assert (f.root_counts, f.block_size, f.periodic) == ((2, 1, 1), 8.0, (True, False, False))
    assert (f.offset, f.scale) == ((1.0, 0.0, 0.0), (2.0,) * 3)
    f.divide(np.int32(0))
    f.set_runned(np.uint8(1), np.bool_(False))
    f.set_mem_idx(np.int64(2), np.int16(7))
    assert f.block(np.int64(1)).is_runned is False and f.block(np.uint64(2)).mem_idx == 7
    f.set_runned(1, np.bool_(True))
    assert f.runned_flags.tolist() == [True] * 10
    pos = np.array([1.0, 1.0, 1.0], dtype=np.float32)
    assert f.find_block(pos=pos, lvl=np.int64(1)) == f.block(2) and f.find_block(pos, lvl=None) == f.block(2)
    assert f.find_block(pos, np.uint8(0)) == f.block(0)
    assert f.to_obj(np.bool_(True)) == f.to_obj(True) != f.to_obj(np.bool_(False))


@pytest.fixture
def refined_forest():
    f = PyForest((3, 2, 2), 4.0, periodic=(True, False, False))
    refine_towards(f, (1.0, 7.9, 0.1), 5)
    refine_towards(f, (11.0, 4.0, 4.0), 3)
    return f


def test_find_blocks_equals_find_block_row_by_row(refined_forest):
    np = pytest.importorskip("numpy")
    f = refined_forest
    rng = np.random.default_rng(5)
    points = rng.uniform(-2.0, 14.0, (6000, 3)).astype(np.float32)
    points[::5] = np.round(points[::5] * 2) / 2  # on block faces
    lvls = rng.integers(0, 6, len(points), dtype=np.uint8)
    assert f.find_blocks(points).dtype == np.int64
    for found, wanted in [
        (f.find_blocks(points), [f.find_block(tuple(p)) for p in points]),
        (f.find_blocks(points, lvls), [f.find_block(tuple(p), int(v)) for p, v in zip(points, lvls)]),
    ]:
        assert found.tolist() == [-1 if b is None else b.idx for b in wanted]
        assert 0 < (found >= 0).sum() < len(points)
    assert f.find_blocks(np.zeros((0, 3), np.float32)).shape == (0,)


@pytest.mark.parametrize("dtype", ["int8", "uint16", "int32", "int64", "uint64"])
def test_find_blocks_takes_levels_of_any_integer_type(refined_forest, dtype):
    np = pytest.importorskip("numpy")
    points = np.array([[1.0, 7.9, 0.1]] * 3, np.float32)
    lvls = np.array([0, 2, 5], dtype)
    strided = lvls[::-1].copy()[::-1]  # same values, negative stride
    assert refined_forest.find_blocks(points, strided).tolist() == [
        refined_forest.find_block((1.0, 7.9, 0.1), lvl).idx for lvl in (0, 2, 5)
    ]


@pytest.mark.parametrize(
    "positions, lvls, error, message",
    [
        ("f8", None, TypeError, "positions must be a C-contiguous float32 array of shape \\(N, 3\\); "
         "got float64 of shape \\(3, 3\\)$"),
        ("(2,)", None, TypeError, "got float32 of shape \\(3, 2\\)$"),
        ("fortran", None, TypeError, "got float32 of shape \\(3, 3\\), not C-contiguous$"),
        ("list", None, TypeError, "got \\[\\[0.5, 0.5, 0.5\\], \\[0.5, 0.5, 0.5\\], \\[0.5, 0.5, 0.5\\]\\]$"),
        ("nan", None, ValueError, r"positions\[2\] \(nan, 0.5, 0.5\) is not finite in single precision"),
        ("far", None, ValueError, r"positions\[2\] \(-3e\+09, 0.5, 0.5\) lies more than 2\^31 root blocks"),
        (None, [0, 1, 31], ValueError, r"lvls\[2\] must be between 0 and 30, got 31"),
        (None, [-1, 0, 0], ValueError, r"lvls\[0\] must be between 0 and 30, got -1"),
        (None, [0, 0], ValueError, "lvls has 2 rows, positions 3"),
        (None, [0.0, 1.0, 2.0], TypeError, "lvls must be None or a 1-D integer array; got float64 of shape \\(3,\\)$"),
        (None, [True, False, True], TypeError, "lvls must be None or a 1-D integer array; got bool of shape"),
        (None, "list", TypeError, "lvls must be None or a 1-D integer array; got \\[0, 0, 0\\]$"),
    ],
)
def test_find_blocks_checks_every_row_before_searching(positions, lvls, error, message, capfd):
    np = pytest.importorskip("numpy")
    f = PyForest((2, 1, 1), 1.0)
    points = np.full((3, 3), 0.5, np.float32)
    if positions == "f8":
        points = points.astype(np.float64)
    elif positions == "(2,)":
        points = points[:, :2].copy()
    elif positions == "fortran":
        points = np.asfortranarray(points)
    elif positions == "list":
        points = points.tolist()
    elif positions == "nan":
        points[2, 0] = np.nan
    elif positions == "far":
        points[2, 0] = -3e9
    if lvls == "list":
        lvls = [0, 0, 0]
    elif lvls is not None:
        lvls = np.array(lvls)
    with pytest.raises(error, match=message):
        f.find_blocks(points, lvls)
    assert capfd.readouterr().err == ""


def test_find_blocks_reports_the_first_faulty_row_of_many_batches():
    np = pytest.importorskip("numpy")
    f = PyForest((2, 1, 1), 1.0)
    points = np.full((100_000, 3), 0.5, np.float32)
    points[[30_000, 90_000, 9_000], 0] = [np.nan, -3e9, np.inf]
    with pytest.raises(ValueError, match=r"^positions\[9000\] \(inf, 0.5, 0.5\) is not finite"):
        f.find_blocks(points)


def test_block_arrays_hold_what_the_block_handles_say(refined_forest):
    f = refined_forest
    arrays = f.block_arrays()
    blocks = [f.block(i) for i in range(f.n_blocks)]
    assert {k: (v.dtype, v.shape) for k, v in arrays.items()} == {
        "level": (np.int32, (f.n_blocks,)), "parent": (np.int64, (f.n_blocks,)),
        "first_child": (np.int64, (f.n_blocks,)), "corner": (np.float64, (f.n_blocks, 3))}
    assert arrays["level"].tolist() == [b.lvl for b in blocks]
    assert arrays["parent"].tolist() == [-1 if b.parent is None else b.parent.idx for b in blocks]
    assert arrays["first_child"].tolist() == [b.children[0].idx if b.children else -1 for b in blocks]
    assert arrays["corner"].tolist() == [list(b.pos) for b in blocks]
    assert all([c.idx for c in b.children] == list(range(b.children[0].idx, b.children[0].idx + 8))
               for b in blocks if b.children)
    # A copy: later divisions leave it as it was.
    leaf = int(np.flatnonzero(arrays["first_child"] < 0)[0])
    f.divide(leaf)
    assert arrays["first_child"][leaf] == -1 and len(f.block_arrays()["level"]) == f.n_blocks


def test_equality_and_hash_by_forest_and_index():
    f, g = PyForest((2, 1, 1), 1.0), PyForest((2, 1, 1), 1.0)
    assert f.block(1) == f.block(1) and hash(f.block(1)) == hash(f.block(1))
    assert f.block(1) != f.block(0)
    assert f.block(1) != g.block(1)
    assert f.block(1) != 1 and f.block(1) != None  # noqa: E711
    per_block = {f.block(0): "a", g.block(0): "b"}
    assert per_block[f.find_block((0.5, 0.5, 0.5))] == "a"
    assert per_block[g.find_block((0.5, 0.5, 0.5))] == "b"


def test_handles_stay_valid_when_division_moves_the_block_array():
    f = PyForest((1, 1, 1), 1.0)  # room for 10 blocks: the second division must move the array
    f.divide(0)
    kept = f.block(0).children[7]
    before = (kept.idx, kept.pos, kept.lvl)
    refine_towards(f, (0.9, 0.9, 0.9), 4)
    assert f.n_blocks > 10
    assert (kept.idx, kept.pos, kept.lvl) == before
    assert kept.parent == f.block(0)
    assert len(kept.children) == 8
    assert all(c.parent == kept for c in kept.children)


def test_block_keeps_its_forest_alive_and_collection_frees_the_slot():
    block = PyForest((2, 1, 1), 1.0).block(1)
    gc.collect()
    assert block.pos == (1.0, 0.0, 0.0)
    del block
    for _ in range(2000):
        PyForest((1, 1, 1), 1.0)


def test_failed_root_allocation_gives_the_slot_back(capfd):
    lowest_free = PyForest((1, 1, 1), 1.0).forest_addr()  # collected at once: its slot is free
    with pytest.raises(MemoryError, match="not enough memory for the root blocks"):
        PyForest((100000, 100000, 10), 1.0)
    assert "error.OutOfMemory" in capfd.readouterr().err
    # The native side keeps that slot taken when the roots cannot be stored; it must be free again.
    assert PyForest((1, 1, 1), 1.0).forest_addr() == lowest_free


def test_set_runned_and_mem_idx_reach_the_blocks():
    f = PyForest((2, 1, 1), 1.0)
    f.set_runned(1, False)
    f.set_mem_idx(1, 42)
    f.divide(0)
    b = f.block(1)
    assert (b.is_runned, b.mem_idx) == (False, 42)
    child = f.block(9)
    assert (child.is_runned, child.mem_idx) == (True, 9)


def test_construction_values_read_back_as_the_forest_holds_them():
    f = PyForest((3, 2, 1), 8.0, periodic=(True, False, True), offset=(0.1, -2.0, 0.0),
                 scale=(0.5, 1.0, 3.0))
    assert f.root_counts == (3, 2, 1) and type(f.root_counts[0]) is int
    assert f.periodic == (True, False, True) and type(f.periodic[0]) is bool
    assert f.offset == (float(np.float32(0.1)), -2.0, 0.0)  # narrowed to float32
    assert f.scale == (0.5, 1.0, 3.0) and type(f.scale[0]) is float
    d = PyForest((1, 1, 1), 1.0)
    assert (d.periodic, d.offset, d.scale) == ((False,) * 3, (0.0,) * 3, (1.0,) * 3)


def test_block_arrays_follow_set_runned_and_set_mem_idx():
    f = PyForest((2, 1, 1), 1.0)
    flags, mem = f.runned_flags, f.mem_indices
    assert flags.dtype == np.bool_ and mem.dtype == np.int64
    assert flags.tolist() == [True, True] and mem.tolist() == [0, 1]
    with pytest.raises(ValueError, match="read-only"):
        flags[0] = False
    with pytest.raises(ValueError, match="read-only"):
        mem[0] = 5
    f.set_runned(1, False)
    f.set_mem_idx(0, 42)
    assert flags.tolist() == [True, False] and mem.tolist() == [42, 1]

    f.divide(0)  # new blocks: the arrays read afterwards cover them, with the defaults
    assert f.runned_flags.tolist() == [True, False] + [True] * 8
    assert f.mem_indices.tolist() == [42] + list(range(1, 10))
    f.set_mem_idx(0, 7)
    assert f.mem_indices[0] == 7
    assert mem.tolist() == [42, 1]  # a view from before the division keeps what it had
    del f
    gc.collect()
    assert flags.tolist() == [True, False] and mem.sum() == 43  # and outlives the forest


def test_batch_setters_set_every_block_as_one_call_each_would():
    one, batch = PyForest((2, 1, 1), 1.0), PyForest((2, 1, 1), 1.0)
    for f in (one, batch):
        f.divide(1)
    rng = np.random.default_rng(3)
    flags, indices = rng.random(one.n_blocks) < 0.5, rng.integers(-5, 1000, one.n_blocks)
    for i in range(one.n_blocks):
        one.set_runned(i, bool(flags[i]))
        one.set_mem_idx(i, int(indices[i]))
    view = batch.runned_flags
    batch.set_runned_flags(flags)
    batch.set_mem_indices(indices.astype(np.int64))
    assert batch.runned_flags.tolist() == one.runned_flags.tolist() == view.tolist()
    assert batch.mem_indices.tolist() == one.mem_indices.tolist()
    with pytest.raises(ValueError):
        batch.set_runned_flags(np.zeros(3, dtype=bool))
    assert batch.runned_flags.tolist() == flags.tolist()  # a refused array changes nothing


def test_to_obj_of_a_single_root():
    f = PyForest((1, 1, 1), 2.0, offset=(10.0, 0.0, 0.0), scale=(0.5, 1.0, 1.0))
    assert f.to_obj() == (
        "## Octree blocks\n\n## Vertices\nv 0 0 0\nv 0 2 0\nv 2 0 0\nv 2 2 0\nv 0 0 2\n"
        "v 0 2 2\nv 2 0 2\nv 2 2 2\n\n## Lines\nl 1 2\nl 1 3\nl 1 5\nl 2 4\nl 2 6\nl 3 4\n"
        "l 3 7\nl 4 8\nl 5 6\nl 5 7\nl 6 8\nl 7 8\n"
    )
    assert f.to_obj(physical=True).splitlines()[3:5] == ["v 10 0 0", "v 10 2 0"]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda _: PyForest((0, 1, 1), 1.0), ValueError, "root_counts must each be between 1 and"),
        (lambda _: PyForest((2**31, 1, 1), 1.0), ValueError, "root_counts"),
        (lambda _: PyForest((2**30, 2**30, 2**30), 1.0), MemoryError, "more root blocks than memory"),
        (lambda _: PyForest((1, 1, 1), 0.0), ValueError, "block_size must be finite and greater than 0"),
        (lambda _: PyForest((1, 1, 1), -1.0), ValueError, "got -1"),
        (lambda _: PyForest((1, 1, 1), float("nan")), ValueError, "got nan"),
        (lambda _: PyForest((1, 1, 1), 1e-50), ValueError, "block_size"),  # zero in f32
        (lambda _: PyForest((1, 1, 1), 1e39), ValueError, "block_size"),   # infinite in f32
        (lambda _: PyForest((1, 1), 1.0), TypeError, "root_counts must be a sequence of 3 integers; got (1, 1)"),
        (lambda f: f.block(2), IndexError, "block index 2 out of range: the forest has 2 blocks"),
        (lambda f: f.block(-1), IndexError, "block index -1 out of range"),
        (lambda f: f.divide(2), IndexError, "block index 2"),
        (lambda f: f.set_runned(5, True), IndexError, "block index 5"),
        (lambda f: f.set_mem_idx(-3, 0), IndexError, "block index -3"),
        (lambda f: f.set_runned_flags(np.ones(3, dtype=bool)), ValueError,
         "flags must hold one value per block: the forest has 2 blocks, 3 values are given"),
        (lambda f: f.set_mem_indices(np.zeros(1, dtype=np.int64)), ValueError,
         "indices must hold one value per block: the forest has 2 blocks, 1 values are given"),
        (lambda f: f.find_block((float("nan"), 0.0, 0.0)), ValueError, "is not finite"),
        (lambda f: f.find_block((0.0, float("inf"), 0.0)), ValueError, "is not finite"),
        (lambda f: f.find_block((1e39, 0.0, 0.0)), ValueError, "not finite in single precision"),
        (lambda f: f.find_block((0.0, 0.0, -3e9)), ValueError, "more than 2^31 root blocks"),
        (lambda f: f.find_block((0.5, 0.5, 0.5), -1), ValueError, "lvl must be between 0 and 30, got -1"),
        (lambda f: f.find_block((0.5, 0.5, 0.5), 31), ValueError, "got 31"),
        (lambda f: f.find_block((0.5, 0.5)), TypeError, "pos must be a sequence of 3 real numbers; got (0.5, 0.5)"),
    ],
)
def test_bad_input_raises_before_reaching_native_code(call, error, message, capfd):
    forest = PyForest((2, 1, 1), 1.0)
    with pytest.raises(error, match=re.escape(message)):
        call(forest)
    assert capfd.readouterr().err == ""
    assert forest.n_blocks == 2


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda _: PyForest((1.5, 1, 1), 1.0), "root_counts must be a sequence of 3 integers; got (1.5, 1, 1)"),
        (lambda _: PyForest(np.ones(3), 1.0),
         "root_counts must be a sequence of 3 integers; got float64 of shape (3,)"),
        (lambda _: PyForest((1, 1, 1), "8"), "block_size must be a real number; got '8'"),
        (lambda _: PyForest((1, 1, 1), 1.0, periodic=(1, 0, 0)),
         "periodic must be a sequence of 3 bools; got (1, 0, 0)"),
        (lambda _: PyForest((1, 1, 1), 1.0, offset=np.zeros(4)),
         "offset must be a sequence of 3 real numbers; got float64 of shape (4,)"),
        (lambda _: PyForest((1, 1, 1), 1.0, scale="abc"), "scale must be a sequence of 3 real numbers; got 'abc'"),
        (lambda f: f.divide(1.5), "block_idx must be an integer that fits in 64 bits; got 1.5"),
        (lambda f: f.block(2**70), "idx must be an integer that fits in 64 bits; got 1180591620717411303424"),
        (lambda f: f.block(np.float64(1.0)), "idx must be an integer that fits in 64 bits; got np.float64(1.0)"),
        (lambda f: f.set_runned(0, 1), "flag must be a bool; got 1"),
        (lambda f: f.set_mem_idx(0, "7"), "value must be an integer that fits in 64 bits; got '7'"),
        (lambda f: f.set_runned_flags(np.ones(2, dtype=np.uint8)),
         "flags must be a C-contiguous bool array of shape (N,); got uint8 of shape (2,)"),
        (lambda f: f.set_runned_flags([True, False]),
         "flags must be a C-contiguous bool array of shape (N,); got [True, False]"),
        (lambda f: f.set_mem_indices(np.arange(4, dtype=np.int64)[::2]),
         "indices must be a C-contiguous int64 array of shape (N,); got int64 of shape (2,), not C-contiguous"),
        (lambda f: f.set_mem_indices(np.arange(2, dtype=np.int32)),
         "indices must be a C-contiguous int64 array of shape (N,); got int32 of shape (2,)"),
        (lambda f: f.find_block(np.zeros((1, 3)), 0),
         "pos must be a sequence of 3 real numbers; got float64 of shape (1, 3)"),
        (lambda f: f.find_block((0.5,) * 3, 1.0), "lvl must be None or an integer that fits in 64 bits; got 1.0"),
        (lambda f: f.to_obj("yes"), "physical must be a bool; got 'yes'"),
        (lambda f: f.find_blocks([(0.5, 0.5, 0.5)] * 100),
         "positions must be a C-contiguous float32 array of shape (N, 3); got list of length 100"),
    ],
)
def test_argument_errors_name_the_argument_what_it_must_be_and_what_it_got(call, message):
    with pytest.raises(TypeError) as raised:
        call(PyForest((2, 1, 1), 1.0))
    assert str(raised.value) == message


def test_divided_and_deepest_blocks_cannot_be_divided():
    f = PyForest((1, 1, 1), 1.0)
    f.divide(0)
    with pytest.raises(ValueError, match="block 0 is already divided"):
        f.divide(0)
    refine_towards(f, (0.0, 0.0, 0.0), 30)
    deepest = f.find_block((0.0, 0.0, 0.0))
    assert deepest.lvl == 30 and f.max_lvl == 30
    with pytest.raises(ValueError, match=f"block {deepest.idx} has level 30, the deepest"):
        f.divide(deepest.idx)


def test_the_1001st_forest_is_refused_until_one_is_dropped():
    result = run_python(
        """
        import copy, pickle
        from orvex._zorvex.octree import PyForest
        forests = [PyForest((1, 1, 1), 1.0) for _ in range(1000)]
        for make in (lambda: PyForest((1, 1, 1), 1.0), lambda: copy.deepcopy(forests[0]),
                     lambda: pickle.loads(pickle.dumps(forests[0]))):
            try:
                make()
            except RuntimeError as e:
                print(e)
        del forests[500]
        print(PyForest((1, 1, 1), 1.0).n_blocks)
        """
    )
    assert result.returncode == 0, result.stderr
    full = ("cannot create a forest: all 1000 forest slots are in use; a forest keeps its slot while it or one "
            "of its PyBlock handles (such as a key of BodyIBMNodes.nodes_per_block) is referenced")
    assert result.stdout.splitlines() == [full] * 3 + ["1"]
    assert result.stderr == ""


def test_node_relations_keep_the_forest_until_they_are_dropped():
    from orvex._zorvex.bodynodes import BodyIBMNodes

    forest = PyForest((2, 1, 1), 8.0)
    verts = np.array([[1, 1, 4], [7, 1, 4], [1, 7, 4]], dtype=np.float32)
    body = BodyIBMNodes.from_geometry(verts, np.array([[0, 1, 2]], np.uint32), forest, 0.0, 4.0,
                                      (0.0, 0.0, 0.0), (16.0, 8.0, 8.0))
    body.add_nodes_per_block_relations(forest)
    addr = forest.forest_addr()
    del forest
    assert PyForest((1, 1, 1), 1.0).forest_addr() != addr  # the slot is still taken
    del body.nodes_per_block
    assert PyForest((1, 1, 1), 1.0).forest_addr() == addr


def test_block_handles_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        PyBlock()


def test_the_native_limits_are_module_constants():
    from orvex._zorvex import octree

    assert (octree.MAX_LEVEL, octree.FOREST_SLOTS) == (30, 1000)
