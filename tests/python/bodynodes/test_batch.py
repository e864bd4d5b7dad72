"""The batch forest protocol: a handle with find_blocks, runned_flags and mem_indices is asked
for whole arrays; any other handle gets one call per node. Both give the same bodies."""
import collections

import numpy as np
import pytest
from test_body import frame, scattered_nodes

from orvex._zorvex import bodynodes
from support import LIMITS, plate, refined_forest

Body = bodynodes.BodyIBMNodes
BATCH = ("find_blocks", "runned_flags", "mem_indices")
CHUNK = 1 << 16  # queries per find_blocks call


class Hidden:
    """Forwards everything to a forest but the batch protocol."""

    def __init__(self, forest):
        self._forest = forest

    def __getattr__(self, name):
        if name in BATCH:
            raise AttributeError(name)
        return getattr(self._forest, name)


class Watched:
    """Forwards everything to a forest, with some attributes replaced; counts the
    handle calls and checks what find_blocks is given."""

    def __init__(self, forest, **replaced):
        self._forest, self._replaced = forest, replaced
        self.calls = collections.Counter()

    def find_block(self, *args):
        self.calls["find_block"] += 1
        return self._forest.find_block(*args)

    def find_blocks(self, positions, lvls):
        self.calls["find_blocks"] += 1
        assert positions.dtype == np.float32 and positions.flags.c_contiguous
        assert positions.ndim == 2 and positions.shape[1] == 3 and len(positions) <= CHUNK
        assert lvls is None or (lvls.dtype == np.int8 and lvls.shape == (len(positions),))
        if "find_blocks" in self._replaced:
            return self._replaced["find_blocks"](positions, lvls)
        return self._forest.find_blocks(positions, lvls)

    def __getattr__(self, name):
        if name in self._replaced:
            return self._replaced[name]
        return getattr(self._forest, name)


def busy_forest():
    return refined_forest(idle=[((0.9, 0.9, 0.5), 1), ((1.5, 1.5, 0.5), 0)], shuffle=True)


def from_geometry(forest):
    return Body.from_geometry(*plate(), forest, 1e-6, 0.02, *LIMITS)


def from_df(forest):
    rng = np.random.default_rng(4)
    rows = np.column_stack([rng.uniform(-0.2, 2.2, (500, 2)), rng.uniform(0, 1, 500),
                            rng.uniform(0, 1, (500, 4))])
    return Body.build_from_df(frame(rows), forest, *LIMITS)


def from_records(forest):
    return Body(scattered_nodes(3000), forest)


def same_relations(a, b):
    assert a.nodes_block_idx.tolist() == b.nodes_block_idx.tolist()
    assert list(a.nodes_per_block) == list(b.nodes_per_block)
    assert all(a.nodes_per_block[k].tobytes() == b.nodes_per_block[k].tobytes()
               for k in a.nodes_per_block)
    assert [type(k) for k in a.nodes_per_lvl] == [type(k) for k in b.nodes_per_lvl]
    assert list(a.nodes_per_lvl) == list(b.nodes_per_lvl)
    assert all(a.nodes_per_lvl[k].tobytes() == b.nodes_per_lvl[k].tobytes()
               for k in a.nodes_per_lvl)


@pytest.mark.parametrize("build", [from_geometry, from_df, from_records])
def test_both_paths_give_the_same_bodies(build):
    forest = busy_forest()
    batch, calls = forest, Hidden(forest)
    a, b = build(batch), build(calls)
    assert len(a.nodes) > 100 and a.nodes.tobytes() == b.nodes.tobytes()
    a.nodes["pos"][::7] += 5.0  # some nodes now lie in no block
    b.nodes = a.nodes.copy()
    a.add_nodes_per_block_relations(batch)
    b.add_nodes_per_block_relations(calls)
    a.add_nodes_per_lvl()
    b.add_nodes_per_lvl()
    same_relations(a, b)
    assert (a.nodes_block_idx == -1).sum() == len(a.nodes[::7])


def test_the_batch_path_makes_no_call_per_node():
    forest = busy_forest()
    nodes = scattered_nodes(3 * CHUNK)
    watched = Watched(forest)
    body = Body(nodes, watched)
    queried = (nodes["lvl"] >= 0).sum()
    assert watched.calls == {"find_blocks": -(-queried // CHUNK)}
    assert body.nodes.tobytes() == Body(nodes, Hidden(forest)).nodes.tobytes()

    watched.calls.clear()
    body.add_nodes_per_block_relations(watched)
    # One find_block per block, at its first node, for the handle that keys it.
    assert watched.calls == {"find_blocks": -(-len(body.nodes) // CHUNK),
                             "find_block": len(body.nodes_per_block)}
    first = [int(np.argmax(body.nodes_block_idx == k.idx)) for k in body.nodes_per_block]
    assert first == sorted(first)

    watched.calls.clear()
    from_df(watched)
    # The rows' finest blocks, the blocks of levels 0, 1 and 2 above them, the organisation.
    assert watched.calls == {"find_blocks": 5}


def test_per_level_groups_are_ascending_int8_keys_over_copies():
    body = Body(np.zeros(0, bodynodes.nodeIBM_dtype), busy_forest())
    body.nodes = scattered_nodes(400)
    body.nodes["lvl"][::5] = [-128, 127, -3, 30] * 20
    body.add_nodes_per_lvl()
    lvl = body.nodes["lvl"]
    assert list(body.nodes_per_lvl) == np.unique(lvl).tolist()
    assert all(type(k) is np.int8 for k in body.nodes_per_lvl)
    for k, records in body.nodes_per_lvl.items():
        assert records.tobytes() == body.nodes[lvl == k].tobytes()
        assert not np.shares_memory(records, body.nodes)


def answer(value):
    return lambda positions, lvls: value(len(positions))


@pytest.mark.parametrize("replaced, error, message", [
    ({"runned_flags": [True] * 100}, TypeError,
     "forest.runned_flags must be a one-dimensional contiguous bool or uint8 array"),
    ({"runned_flags": np.ones(100, np.float32)}, TypeError, "forest.runned_flags must be"),
    ({"runned_flags": np.ones((10, 10), bool)}, TypeError, "forest.runned_flags must be"),
    ({"mem_indices": np.arange(100, dtype=np.int32)}, TypeError,
     "forest.mem_indices must be a one-dimensional contiguous int64 array"),
    ({"mem_indices": np.arange(200)[::2]}, TypeError, "forest.mem_indices must be"),
    ({"mem_indices": np.arange(99)}, ValueError,
     r"forest.runned_flags and forest.mem_indices differ in length \(100 and 99\)"),
    ({"find_blocks": answer(lambda n: [0] * n)}, TypeError,
     "forest.find_blocks must return a one-dimensional contiguous int64 array"),
    ({"find_blocks": answer(lambda n: np.zeros(n, np.int32))}, TypeError,
     "forest.find_blocks must return"),
    ({"find_blocks": answer(lambda n: np.zeros(n + 1, np.int64))}, ValueError,
     r"forest.find_blocks returned \d+ blocks for \d+ positions"),
    ({"find_blocks": answer(lambda n: np.full(n, 100, np.int64))}, ValueError,
     "forest.find_blocks returned block 100, but the forest has 100 blocks"),
    ({"find_blocks": answer(lambda n: np.full(n, -2, np.int64))}, ValueError,
     "forest.find_blocks returned block -2"),
    ({"find_blocks": answer(lambda n: 1 / 0)}, ZeroDivisionError, "division by zero"),
])
def test_a_handle_that_breaks_the_protocol_gets_a_clear_error(replaced, error, message):
    forest = busy_forest()
    sized = {"runned_flags": np.ones(100, bool), "mem_indices": np.arange(100)}
    handle = Watched(forest, **{**sized, **replaced})
    with pytest.raises(error, match=message):
        Body(scattered_nodes(50), handle)
    body = Body(scattered_nodes(50), forest)
    with pytest.raises(error, match=message):
        body.add_nodes_per_block_relations(handle)


@pytest.mark.parametrize("coarser, level", [(-1, 0), (4, 31)])
def test_build_from_df_refuses_a_finest_block_without_coarser_blocks_above_it(coarser, level):
    def find_blocks(positions, lvls):
        return np.full(len(positions), 3 if lvls is None else coarser, np.int64)

    handle = Watched(busy_forest(), find_blocks=find_blocks)
    rows = [(0.5, 0.5, 0.5, 1, 0, 0, 1), (1.5, 0.5, 0.5, 1, 0, 0, 1)]
    with pytest.raises(ValueError, match=f"forest.find_blocks found block 3 for row 0, but no "
                                         f"block of level {level} holds that point"):
        Body.build_from_df(frame(rows), handle, *LIMITS)


class Lacking:
    """Forwards everything to a forest but one member of the batch protocol, whose lookup
    raises `error`; counts the find_block calls."""

    def __init__(self, forest, name, error):
        self._forest, self._name, self._error, self.find_block_calls = forest, name, error, 0

    def __getattr__(self, name):
        if name == self._name:
            raise self._error(name)
        if name == "find_block":
            self.find_block_calls += 1
        return getattr(self._forest, name)


@pytest.mark.parametrize("name", BATCH)
def test_a_handle_lacking_one_member_gets_one_call_per_node(name):
    forest, nodes = busy_forest(), scattered_nodes(300)
    handle = Lacking(forest, name, AttributeError)
    body = Body(nodes, handle)
    assert handle.find_block_calls == (nodes["lvl"] >= 0).sum()
    assert body.nodes.tobytes() == Body(nodes, forest).nodes.tobytes()
    with pytest.raises(LookupError, match=name):
        Body(nodes, Lacking(forest, name, LookupError))  # not missing: failing


def test_from_geometry_on_a_forest_itself_gives_what_its_search_gives():
    # A PyForest's own nodes keep the blocks the build found them in; any other
    # handle is searched. The bodies agree.
    forest = busy_forest()
    watched = Watched(forest)
    assert from_geometry(forest).nodes.tobytes() == from_geometry(watched).nodes.tobytes()
    assert watched.calls["find_blocks"] > 0
