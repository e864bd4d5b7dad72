"""Every method of the bodynodes module and of the forest binding, on its way
to a result and on its way to an error, repeated 10 000 times: the memory in
use must stay flat. Python objects are counted by the interpreter's count of
allocated blocks, native allocations by the C heap's own count of bytes in
use (which a sanitizer's allocator does not keep; its leak checker covers
those runs)."""
import ctypes
import gc
import math
import sys

import numpy as np
import pytest

from orvex._zorvex import bodynodes
from orvex._zorvex.octree import PyForest
from support import LIMITS, plate, points, refined_forest

Body = bodynodes.BodyIBMNodes
REPEATS = 10_000
# One object or eight bytes lost per call would show as 10 000 blocks or 80 kB.
ALLOWED_BLOCKS = 1000
ALLOWED_BYTES = 64 * 1024


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


mallinfo2 = ctypes.CDLL(None).mallinfo2
mallinfo2.restype = MallInfo2


def in_use():
    """(Python blocks, C heap bytes) allocated now."""
    gc.collect()
    heap = mallinfo2()
    return sys.getallocatedblocks(), heap.uordblks + heap.hblkhd


def raising(error, function, *args):
    def call():
        with pytest.raises(error):
            function(*args)
    return call


def make_calls():
    """Name -> call, on one small forest and one body made from a plate."""
    forest = refined_forest()
    verts, tris = plate()
    body = Body.from_geometry(verts, tris, forest, 1e-6, 0.5, *LIMITS)
    block = forest.block(5)
    frame = points()
    far_box = ((5.0, 5.0, 5.0), (6.0, 6.0, 6.0))
    return {
        "PyForest": lambda: PyForest((2, 1, 1), 1.0, (True, False, False), (1.0, 0, 0), (2.0, 1, 1)),
        "PyForest refused": raising(ValueError, PyForest, (0, 1, 1), 1.0),
        "divide": lambda: PyForest((1, 1, 1), 1.0).divide(0),
        "divide refused": raising(IndexError, forest.divide, 10**6),
        "find_block": lambda: (forest.find_block((0.1, 0.1, 0.1)), forest.find_block((1.5, 0.5, 0.5), 0),
                               forest.find_block((9.0, 9.0, 9.0))),
        "find_block refused": raising(ValueError, forest.find_block, (math.nan, 0.0, 0.0)),
        "block": lambda: forest.block(3),
        "block refused": raising(IndexError, forest.block, 10**6),
        "block fields": lambda: (block.idx, block.lvl, block.parent, block.children, block.pos,
                                 block.is_runned, block.mem_idx, hash(block), block == forest.block(5)),
        "to_obj": lambda: (forest.to_obj(), forest.to_obj(physical=True)),
        "forest fields": lambda: (forest.forest_addr(), forest.n_blocks, forest.max_lvl,
                                  forest.block_size, repr(forest), repr(block)),
        "set_runned and set_mem_idx": lambda: (forest.set_runned(2, True), forest.set_mem_idx(2, 2)),
        "set_runned refused": raising(IndexError, forest.set_runned, 10**6, True),
        "BodyIBMNodes": lambda: Body(body.nodes, forest),
        "BodyIBMNodes refused": raising(Exception, Body, "nodes", forest),
        "from_geometry": lambda: Body.from_geometry(verts, tris, forest, 1e-6, 0.5, *LIMITS),
        "from_geometry refused": raising(TypeError, Body.from_geometry, verts.astype(np.float64), tris,
                                         forest, 1e-6, 0.5, *LIMITS),
        "from_geometry without nodes": raising(IndexError, Body.from_geometry, verts, tris, forest,
                                               1e-6, 0.5, *far_box),
        "build_from_df": lambda: Body.build_from_df(frame, forest, *LIMITS),
        "build_from_df refused": raising(KeyError, Body.build_from_df, frame[["x", "y"]], forest, *LIMITS),
        "_organize_nodes": lambda: body._organize_nodes(forest),
        "add_nodes_per_block_relations": lambda: body.add_nodes_per_block_relations(forest),
        "add_nodes_per_lvl": lambda: body.add_nodes_per_lvl(),
        "get_affected_blocks_arr": lambda: body.get_affected_blocks_arr(forest, 0.5, 0.25),
        "get_affected_blocks_arr refused": raising(ValueError, body.get_affected_blocks_arr, forest,
                                                   "x", 0.25),
        "nodeIBM_arr2df": lambda: bodynodes.nodeIBM_arr2df(body.nodes),
    }


NAMES = list(make_calls())


@pytest.fixture(scope="module")
def calls():
    # Dropped after the module: forests and blocks held until the interpreter
    # ends would be reported as leaked by the binding.
    made = make_calls()
    yield made
    made.clear()
    gc.collect()


@pytest.mark.parametrize("name", NAMES)
def test_memory_stays_flat(name, calls):
    call = calls[name]
    for _ in range(100):  # caches and free lists fill first
        call()
    blocks, heap = in_use()
    for _ in range(REPEATS):
        call()
    blocks_after, heap_after = in_use()
    assert blocks_after - blocks < ALLOWED_BLOCKS
    assert heap_after - heap < ALLOWED_BYTES
