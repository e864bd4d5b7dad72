"""Pickles and copies of PyForest and PyBlock: the same blocks in a forest of its own."""
import copy
import multiprocessing
import pickle

import numpy as np
import pytest

from orvex._zorvex.octree import PyBlock, PyForest


def refine_towards(forest, point, depth):
    for lvl in range(depth):
        block = forest.find_block(point, lvl)
        if not block.children:
            forest.divide(block.idx)


@pytest.fixture
def forest():
    """Divisions for balance among the asked ones, flags and memory indices set, an unusual frame."""
    f = PyForest((3, 2, 2), 4.0, periodic=(True, False, True), offset=(0.1, -2.0, 5.0), scale=(0.5, 1.0, 3.0))
    refine_towards(f, (0.1, 7.9, 0.1), 5)
    refine_towards(f, (11.0, 4.0, 4.0), 3)
    verts = np.array([[1, 1, 1], [7, 2, 3], [2, 6, 7]], np.float32)
    f.refine_to_surface(verts, np.array([[0, 1, 2]], np.uint32), 3)
    for i in range(0, f.n_blocks, 7):
        f.set_runned(i, False)
        f.set_mem_idx(i, 1000 - i)
    return f


def everything(f):
    arrays = f.block_arrays()
    return ({k: v.tolist() for k, v in arrays.items()}, f.runned_flags.tolist(), f.mem_indices.tolist(),
            f.root_counts, f.block_size, f.periodic, f.offset, f.scale, f.max_lvl, f.to_obj(physical=True))


COPIES = {
    **{f"pickle protocol {p}": lambda f, p=p: pickle.loads(pickle.dumps(f, protocol=p))
       for p in range(2, pickle.HIGHEST_PROTOCOL + 1)},
    "copy.copy": copy.copy,
    "copy.deepcopy": copy.deepcopy,
}


@pytest.mark.parametrize("make_copy", COPIES.values(), ids=COPIES.keys())
def test_a_copy_is_the_same_forest_in_a_slot_of_its_own(forest, make_copy):
    twin = make_copy(forest)
    assert type(twin) is PyForest
    assert everything(twin) == everything(forest)
    assert twin.forest_addr() != forest.forest_addr()
    before = everything(forest)
    leaf = twin.find_block((11.0, 4.0, 4.0))
    twin.divide(leaf.idx)
    twin.set_runned(0, True)
    twin.set_mem_idx(1, -5)
    assert everything(forest) == before
    del forest
    assert twin.block(1).mem_idx == -5  # lives on without the original


def test_a_block_pickles_as_its_forest_and_index(forest):
    block = forest.find_block((0.1, 7.9, 0.1))
    alone = pickle.loads(pickle.dumps(block))
    assert type(alone) is PyBlock and alone != block
    assert (alone.idx, alone.lvl, alone.pos, alone.is_runned, alone.mem_idx) == (
        block.idx, block.lvl, block.pos, block.is_runned, block.mem_idx)
    # Pickled together, the blocks share the restored forest, as they shared the original.
    twin, kept, parent = pickle.loads(pickle.dumps([forest, block, block.parent]))
    assert kept == twin.block(block.idx) and kept.parent == parent
    assert {kept: "a"}[twin.find_block((0.1, 7.9, 0.1))] == "a"
    assert copy.copy(block) == block
    twin, kept = copy.deepcopy([forest, block])
    assert kept == twin.block(block.idx) != block


def test_nodes_with_relations_pickle_with_their_forest():
    from orvex._zorvex.bodynodes import BodyIBMNodes

    f = PyForest((2, 1, 1), 8.0)
    f.divide(0)
    verts = np.array([[1, 1, 4], [7, 1, 4], [1, 7, 4]], np.float32)
    body = BodyIBMNodes.from_geometry(verts, np.array([[0, 1, 2]], np.uint32), f, 0.0, 4.0,
                                      (0.0, 0.0, 0.0), (16.0, 8.0, 8.0))
    body.add_nodes_per_block_relations(f)
    twin, restored = pickle.loads(pickle.dumps((f, body)))
    assert restored.nodes.tobytes() == body.nodes.tobytes()
    assert [twin.block(k.idx) for k in body.nodes_per_block] == list(restored.nodes_per_block)
    assert all(restored.nodes_per_block[twin.block(k.idx)].tobytes() == v.tobytes()
               for k, v in body.nodes_per_block.items())


def test_empty_root_forest_round_trips():
    f = PyForest((1, 1, 1), 1.0)
    twin = pickle.loads(pickle.dumps(f))
    assert everything(twin) == everything(f)


def divided_in_worker(forest, idx):
    forest.divide(idx)
    return forest, forest.block(idx)


def test_a_forest_goes_to_a_spawned_process_and_back(forest):
    leaf = forest.find_block((11.0, 4.0, 4.0)).idx
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        back, block = pool.apply(divided_in_worker, (forest, leaf))
    assert everything(back) != everything(forest)
    forest.divide(leaf)
    assert everything(back) == everything(forest)
    assert block == back.block(leaf) and len(block.children) == 8


@pytest.mark.parametrize(
    "edit, error, message",
    [
        (lambda s: s[:7], TypeError, "a PyForest state must be a tuple of 8 items; got "),
        (lambda s: list(s), TypeError, r"a PyForest state must be a tuple of 8 items; got list of length 8"),
        (lambda s: (s[0][:2],) + s[1:], TypeError,
         r"the PyForest state's root_counts must be a sequence of 3 integers; got \(3, 2\)"),
        (lambda s: s[:5] + (s[5].astype(np.int32),) + s[6:], TypeError,
         r"the PyForest state's divisions must be a C-contiguous int64 array of shape \(N,\); got int32"),
        (lambda s: s[:6] + (s[6].astype(np.uint8),) + s[7:], TypeError,
         "the PyForest state's runned_flags must be a C-contiguous bool array"),
        (lambda s: s[:5] + (np.array([0, 0], np.int64),) + s[6:], ValueError,
         "cannot restore a PyForest from this state: division 1 names block 0, "
         "which is not a leaf of the forest made so far"),
        (lambda s: s[:5] + (np.array([12], np.int64),) + s[6:], ValueError,
         "division 0 names block 12, which is not a leaf"),
        # Block 13, a child of root 0, touches root 1: its division must follow root 1's.
        (lambda s: s[:5] + (np.array([0, 13], np.int64),) + s[6:], ValueError,
         "division 1 of block 13 needs others first: the divisions are out of order"),
        (lambda s: s[:7] + (s[7][:-1],), ValueError,
         r"the divisions make (\d+) blocks, but \1 flags and \d+ memory indices are given"),
        (lambda s: (s[0], -1.0) + s[2:], ValueError,
         "cannot restore a PyForest from this state: block_size must be finite"),
    ],
)
def test_a_broken_state_is_refused_and_takes_no_slot(forest, edit, error, message):
    state = edit(forest.__getstate__())
    lowest_free = PyForest((1, 1, 1), 1.0).forest_addr()
    with pytest.raises(error, match=message):
        PyForest.__new__(PyForest).__setstate__(state)
    assert PyForest((1, 1, 1), 1.0).forest_addr() == lowest_free


@pytest.mark.parametrize(
    "state, error, message",
    [
        ((None, 0), TypeError, "the PyBlock state's forest must be a PyForest; got None"),
        ((0, 0), TypeError, "the PyBlock state's forest must be a PyForest; got 0"),
        ("forest", TypeError, "a PyBlock state must be a tuple \\(PyForest, block index\\); got 'forest'"),
        ("index", TypeError, "the PyBlock state's index must be an integer that fits in 64 bits; got 1.0"),
        ("range", IndexError, "block index 12 out of range: the forest has 12 blocks"),
    ],
)
def test_a_broken_block_state_is_refused(state, error, message):
    f = PyForest((3, 2, 2), 1.0)
    state = {"index": (f, 1.0), "range": (f, 12)}.get(state, state)
    with pytest.raises(error, match=message):
        PyBlock.__new__(PyBlock).__setstate__(state)
