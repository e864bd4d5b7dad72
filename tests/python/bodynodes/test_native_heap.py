"""The module's record arrays on the native library's heap: to their users they
are numpy arrays like any other, and a released array's pages serve the next
ones instead of fresh pages."""
import gc
import os
import pickle
import resource

import numpy as np
import pytest

from orvex._zorvex import bodynodes
from support import LIMITS, plate, refined_forest

try:
    from numpy._core.multiarray import get_handler_name
except ImportError:  # numpy 1
    from numpy.core.multiarray import get_handler_name

Body = bodynodes.BodyIBMNodes
VERTS, TRIS = plate()
AREAS = (1e-9, 2e-4)  # about 95,000 nodes: 12 MB of records


def related_body(forest):
    body = Body.from_geometry(VERTS, TRIS, forest, *AREAS, *LIMITS)
    body.add_nodes_per_block_relations(forest)
    body.add_nodes_per_lvl()
    return body


def arrays_of(body):
    """Every array the module made for the body, by name."""
    arrays = {"nodes": body.nodes, "nodes_block_idx": body.nodes_block_idx}
    arrays.update({f"block {b.idx}": a for b, a in body.nodes_per_block.items()})
    arrays.update({f"level {k}": a for k, a in body.nodes_per_lvl.items()})
    return arrays


def test_numpy_keeps_its_own_allocator_around_the_module():
    forest = refined_forest()
    before = get_handler_name()
    related_body(forest)
    assert get_handler_name() == before
    with pytest.raises(IndexError):  # no node in an empty box
        Body.from_geometry(VERTS, TRIS, forest, *AREAS, (1, 1, 1), (0, 0, 0))
    assert get_handler_name() == before
    assert get_handler_name(np.empty(1 << 20)) == before


def test_the_arrays_behave_as_any_numpy_array():
    body = related_body(refined_forest())
    arrays = arrays_of(body)
    expected = {name: a.copy() for name, a in arrays.items()}
    for name, a in arrays.items():
        again = pickle.loads(pickle.dumps(a))
        assert again.dtype == a.dtype and again.tobytes() == a.tobytes(), name
    nodes = body.nodes
    assert nodes.flags.owndata and nodes.flags.writeable
    # Growth keeps the records and zeroes the rest, in the memory the array came with.
    n = len(nodes)
    nodes.resize(2 * n, refcheck=False)
    assert nodes[:n].tobytes() == expected["nodes"].tobytes()
    assert not nodes[n:].tobytes().strip(b"\0")
    nodes.resize(n // 3, refcheck=False)
    assert nodes.tobytes() == expected["nodes"][:n // 3].tobytes()


@pytest.mark.parametrize("first", ["body", "nodes", "groups"])
def test_the_arrays_outlive_the_body_and_each_other(first):
    body = related_body(refined_forest())
    arrays = arrays_of(body)
    expected = {name: a.copy() for name, a in arrays.items()}
    held = dict(arrays)
    if first == "body":
        del body
    elif first == "nodes":
        del body.nodes, held["nodes"], arrays
    else:
        del body.nodes_per_block, body.nodes_per_lvl
    gc.collect()
    related_body(refined_forest())  # new arrays, maybe in the memory just released
    for name, a in held.items():
        assert a.tobytes() == expected[name].tobytes(), name


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator quarantines what is freed and shadows every "
                           "new address, so page faults no longer count fresh memory")
def test_a_released_body_leaves_its_pages_to_the_next():
    forest = refined_forest()
    body = related_body(forest)
    records = body.nodes.nbytes
    del body
    gc.collect()
    before = minor_faults()
    again = related_body(forest)
    fresh = (minor_faults() - before) * os.sysconf("SC_PAGE_SIZE")
    assert again.nodes.nbytes == records
    # Without reuse: the native array, the organised one and both groupings, about 4 x records.
    assert fresh < 1.5 * records


# The library's worker threads make the process multi-threaded; the child is
# what this test is about.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_child_releases_and_makes_arrays_of_its_own():
    forest = refined_forest()
    body = related_body(forest)
    expected = body.nodes.tobytes()
    pid = os.fork()
    if pid == 0:
        try:
            kept = body.nodes
            del body
            gc.collect()
            again = related_body(forest)
            os._exit(0 if kept.tobytes() == expected == again.nodes.tobytes() else 1)
        finally:
            os._exit(2)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert body.nodes.tobytes() == expected
