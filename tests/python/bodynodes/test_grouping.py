"""The relations of many batches of nodes (runs of one block or level that cross the
batches' ends, stretches of nodes in no block, one group, none) against their meaning
in numpy, and the same bytes for any thread count."""
import hashlib

import numpy as np
import pytest

from orvex._zorvex import bodynodes
from support import digests_under_threads, refined_forest

BATCH = 1 << 14  # records per batch of the module's record loops
N = 3 * BATCH + 1234


def in_blocks(n, rng):
    """n records of levels 0 to 2, each in a block of its level, some outside the forest."""
    a = np.zeros(n, bodynodes.nodeIBM_dtype)
    a["lvl"] = rng.integers(0, 3, n)
    # Blocks of levels 1 and 2 fill the refined corner only.
    a["pos"] = rng.uniform(0, 1, (n, 3)) * np.array([2.0, 1.0, 0.5])[a["lvl"], None]
    a["pos"][:, 2] = np.minimum(a["pos"][:, 2], 0.99)
    a["global_idx"] = np.arange(n)
    a["area"] = rng.normal(size=n)
    a["pos"][rng.random(n) < 0.05] += 5.0
    return a


def layout(name):
    forest, rng = refined_forest(), np.random.default_rng(11)
    a = in_blocks(N, rng)
    if name == "by block":
        # As organisation leaves them: runs of one block, longer than a batch at the end.
        a = a[np.argsort(forest.find_blocks(np.ascontiguousarray(a["pos"]), a["lvl"]),
                         kind="stable")]
    elif name == "no block stretches":
        a["pos"][BATCH - 7:2 * BATCH + 9] += 5.0  # a whole batch and both its neighbours' ends
    elif name == "one group":
        a["lvl"], a["pos"] = 2, rng.uniform(0.26, 0.49, (N, 3))
    elif name == "empty":
        a = a[:0]
    return forest, a


LAYOUTS = ["scattered", "by block", "no block stretches", "one group", "empty"]


def relations(forest, nodes):
    body = bodynodes.BodyIBMNodes(np.zeros(0, bodynodes.nodeIBM_dtype), forest)
    body.nodes = nodes
    body.add_nodes_per_block_relations(forest)
    body.add_nodes_per_lvl()
    return body


def digest(body):
    h = hashlib.sha256(body.nodes_block_idx.tobytes())
    for block, records in body.nodes_per_block.items():
        h.update(np.int64(block.idx).tobytes() + records.tobytes())
    for lvl, records in body.nodes_per_lvl.items():
        h.update(lvl.tobytes() + records.tobytes())
    return h.hexdigest()


@pytest.mark.parametrize("name", LAYOUTS)
def test_relations_of_many_batches_mean_what_numpy_says(name):
    forest, nodes = layout(name)
    body = relations(forest, nodes)
    idx = forest.find_blocks(np.ascontiguousarray(nodes["pos"]), nodes["lvl"])
    assert body.nodes_block_idx.dtype == np.int32 and body.nodes_block_idx.tolist() == idx.tolist()
    found, first = np.unique(idx[idx >= 0], return_index=True)
    assert [k.idx for k in body.nodes_per_block] == found[np.argsort(first)].tolist()
    lvl = nodes["lvl"]
    assert list(body.nodes_per_lvl) == np.unique(lvl).tolist()
    for groups, labels in [(body.nodes_per_block, lambda k: idx == k.idx),
                           (body.nodes_per_lvl, lambda k: lvl == k)]:
        # Consecutive slices of one array of copies.
        ends = [0]
        for k, records in groups.items():
            assert records.tobytes() == nodes[labels(k)].tobytes()
            assert records.base is next(iter(groups.values())).base
            assert records.__array_interface__["data"][0] == (
                records.base.__array_interface__["data"][0] + ends[-1] * nodes.itemsize)
            ends.append(ends[-1] + len(records))
            assert not np.shares_memory(records, nodes)
    if name == "one group":
        assert len(body.nodes_per_block) == len(body.nodes_per_lvl) == 1


DIGEST = """
import json, sys
sys.path[:0] = [{tests!r}, {tests!r} + "/bodynodes"]
from test_grouping import digest, layout, relations
print(json.dumps({{name: [0, digest(relations(*layout(name)))] for name in {names!r}}}))
"""


@pytest.mark.parametrize("threads", [1, 3])
def test_relations_of_many_batches_are_the_same_bytes_for_any_thread_count(threads):
    here = {name: (0, digest(relations(*layout(name)))) for name in LAYOUTS}
    assert digests_under_threads(DIGEST, LAYOUTS, threads)[0] == here
