"""Random arguments for every public callable of the bodynodes module and of
the forest binding: wrong types, dtypes, shapes, strides, sizes, NaN and huge
values. Each call must return or raise a Python exception. A crash of the
interpreter is reported by pytest's faulthandler with the Python stack of the
call that caused it.

Forest addresses are only ever those of live forests, null, or no address at
all: an arbitrary integer handed out as a forest address is a pointer the
native code must trust. Area limits either stay where the splitting they ask
for fits in memory or lie so far below the meshes' areas that the estimate
taken before splitting refuses them."""
import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from orvex._zorvex import bodynodes
from orvex._zorvex.octree import PyForest
from support import COLUMNS, LIMITS, Addressed, plate, refined_forest

Body = bodynodes.BodyIBMNodes
DTYPE = bodynodes.nodeIBM_dtype
RANDOM_CALLS = settings(max_examples=200, deadline=None, database=None,
                        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

# Values at the edges of every conversion the callables make.
numbers = st.sampled_from([
    0, 1, -1, 2, 3, 7, 30, 31, 127, 2**31, -2**31 - 1, 2**63, 2**64, -2**63, 2**100,
    0.5, -0.0, 1e-45, 1e30, 1e39, -1e300, math.nan, math.inf, -math.inf, True,
    np.float32(2.5), np.float32("nan"), np.int64(-3), np.uint64(2**64 - 1), np.int8(-128)])
junk = st.sampled_from([None, "x", "1.5", b"\0", object(), {}, {1: 2}, (), [], type, 1j, [[1]]])
scalars = numbers | junk


@st.composite
def sequences(draw, items=scalars):
    """Tuples, lists and arrays of 0 to 4 items (three is the size asked for)."""
    values = draw(st.lists(items, max_size=4))
    kind = draw(st.sampled_from(["tuple", "list", "array"]))
    if kind == "array" and all(isinstance(v, (int, float)) and abs(v) < 2**63 for v in values):
        return np.array(values)
    return tuple(values) if kind != "list" else values


DTYPES = [np.float32, np.float64, np.float16, np.uint32, np.int32, np.uint64, np.int8, np.bool_,
          object, ">f4", "M8[s]", DTYPE, bodynodes.nodeIBM_flatten_dtype]
SHAPES = [(), (0,), (1,), (5,), (0, 3), (1, 3), (5, 3), (5, 2), (5, 4), (5, 3, 1), (3, 5)]
FILL = [0, 1, 0.3, 1.5, 7, -1, 200, math.nan, math.inf, 1e30, 2**40]


@st.composite
def arrays(draw, dtypes=st.sampled_from(DTYPES), shapes=st.sampled_from(SHAPES)):
    """Arrays of any dtype and shape, filled with edge values, in C order,
    Fortran order, with strides, read-only or as a view of a larger array."""
    shape = draw(shapes)
    a = np.zeros(shape, draw(dtypes))
    values = draw(st.lists(st.sampled_from(FILL), min_size=a.size, max_size=a.size))
    flat = a.reshape(-1)
    with np.errstate(all="ignore"):
        for i, v in enumerate(values):
            if a.dtype.names:
                for name in a.dtype.names:
                    field = flat[name]
                    field[i] = np.array(v).astype(field.dtype)
            elif a.dtype != np.dtype("M8[s]"):
                flat[i] = np.array(v).astype(a.dtype)
    layout = draw(st.sampled_from(["c", "fortran", "strided", "readonly", "column"]))
    if layout == "fortran":
        a = np.asfortranarray(a)
    elif layout == "strided" and a.ndim:
        a = np.repeat(a, 2, axis=0)[::2]
    elif layout == "readonly":
        a.setflags(write=False)
    elif layout == "column" and a.ndim == 2:
        a = np.concatenate([a, a], axis=1)[:, : a.shape[1]]
    return a


meshes = st.builds(lambda v, t: (v, t),
                   arrays(st.just(np.float32), st.sampled_from([(0, 3), (1, 3), (4, 3), (5, 3)])),
                   arrays(st.just(np.uint32), st.sampled_from([(0, 3), (1, 3), (2, 3), (5, 3)])))
# Limits of the sizes a mesh of this extent splits into without filling memory.
# Limits far below a mesh's area are refused before anything is split.
max_areas = st.sampled_from([0.05, 0.5, 4.0, 1e30, 0.0, -1.0, math.nan, math.inf, 1e-50, 1e39,
                             1e-12, 1e-30, "x", None, np.float32(1.0)])
FOREST_MAKERS = {
    "small": refined_forest,
    "root": lambda: PyForest((1, 1, 1), 2.0),
    "null": lambda: Addressed(0),
    "negative": lambda: Addressed(-1),
    "huge": lambda: Addressed(2**64),
    "raising": lambda: Addressed(RuntimeError("no forest")),
    "text": lambda: Addressed("12"),
    "none": lambda: None,
}
forests = st.sampled_from(sorted(FOREST_MAKERS)).map(lambda kind: FOREST_MAKERS[kind]())


class Raised:
    """What a call raised: the exception's type and text, without its traceback."""

    def __init__(self, error):
        self.type, self.text = type(error), str(error)


def attempt(function, *args, **kwargs):
    """The result of the call, or Raised when it raised a Python exception (any
    is a valid outcome). The exception is dropped, so that its traceback keeps
    no forest alive until the interpreter ends."""
    try:
        return function(*args, **kwargs)
    except Exception as error:  # noqa: BLE001
        return Raised(error)


def organised_body(forest):
    verts, tris = plate()
    return Body.from_geometry(verts, tris, forest, 1e-6, 0.5, *LIMITS)


# ---- the forest binding

@RANDOM_CALLS
@given(args=st.lists(scalars | sequences(), max_size=6))
def test_forest_constructor(args):
    forest = attempt(PyForest, *args)
    if isinstance(forest, PyForest):
        assert forest.n_blocks >= 1 and forest.max_lvl == 0


FOREST_METHODS = ["divide", "find_block", "block", "to_obj", "set_runned", "set_mem_idx",
                  "forest_addr", "n_blocks", "max_lvl", "block_size"]


@RANDOM_CALLS
@given(calls=st.lists(st.tuples(st.sampled_from(FOREST_METHODS),
                                st.lists(scalars | sequences(numbers), max_size=3)),
                      max_size=12))
def test_forest_methods_and_blocks(calls):
    forest = refined_forest()
    for name, args in calls:
        member = attempt(getattr, forest, name)
        result = attempt(member, *args) if callable(member) else member
        for block in (result if isinstance(result, tuple) else (result,)):
            if type(block).__name__ == "PyBlock":
                for field in ("idx", "lvl", "parent", "children", "pos", "is_runned", "mem_idx"):
                    getattr(block, field)
                assert block == forest.block(block.idx) and hash(block) == hash(forest.block(block.idx))
                assert block != args
    # Whatever was asked, the forest is still whole.
    assert forest.to_obj().count("\nv ") + 1 >= forest.n_blocks
    for idx in range(forest.n_blocks):
        assert forest.block(idx).idx == idx


# ---- the bodynodes module

@RANDOM_CALLS
@given(nodes=arrays() | scalars, forest=forests)
def test_constructor_and_record_frames(nodes, forest):
    attempt(Body, nodes, forest)
    attempt(bodynodes.nodeIBM_arr2df, nodes)


@RANDOM_CALLS
@given(mesh=meshes | st.tuples(arrays() | scalars, arrays() | scalars), forest=forests,
       min_area=scalars, max_area=max_areas, start=sequences(), end=sequences(),
       keywords=st.booleans())
def test_from_geometry(mesh, forest, min_area, max_area, start, end, keywords):
    verts, tris = mesh
    args = dict(verts=verts, triangles=tris, forest=forest, min_area_lvl0=min_area,
                max_area_lvl0=max_area, ibm_limit_start=start, ibm_limit_end=end)
    body = attempt(Body.from_geometry, **args) if keywords else attempt(Body.from_geometry, *args.values())
    if isinstance(body, Body):
        assert body.nodes["global_idx"].tolist() == list(range(len(body.nodes)))
    elif issubclass(body.type, IndexError):
        assert body.type is bodynodes.NoNodesError
        assert body.text.startswith("from_geometry made no node: ")
    elif body.type is MemoryError:
        assert body.text.startswith(("from_geometry would split the triangles of level ",
                                     "from_geometry ran out of memory"))


@st.composite
def frames(draw):
    columns = draw(st.lists(st.sampled_from(COLUMNS + ["extra"]), unique=True, max_size=8))
    rows = draw(st.lists(st.lists(st.sampled_from(FILL) | junk, min_size=len(columns),
                                  max_size=len(columns)), max_size=4))
    return pd.DataFrame(rows, columns=columns)


@RANDOM_CALLS
@given(df=frames() | scalars, forest=forests, start=sequences(), end=sequences())
def test_build_from_df(df, forest, start, end):
    attempt(Body.build_from_df, df, forest, start, end)


RELATIONS = ["add_nodes_per_block_relations", "add_nodes_per_lvl", "get_affected_blocks_arr",
             "_organize_nodes"]


@RANDOM_CALLS
@given(nodes=st.none() | arrays(), calls=st.lists(
    st.tuples(st.sampled_from(RELATIONS), st.lists(forests | scalars, max_size=4)), max_size=6))
def test_relations_on_replaced_nodes(nodes, calls):
    forest = refined_forest()
    body = organised_body(forest)
    if nodes is not None:
        body.nodes = nodes
    for name, args in calls:
        attempt(getattr(body, name), *args)
    attempt(body.get_affected_blocks_arr, forest, 0.0, 0.25)


def narrowed(value):
    with np.errstate(over="ignore"):
        return np.float32(value)


@RANDOM_CALLS
@given(normal_factor=scalars, delta_dirac_size=scalars)
def test_affected_blocks_take_finite_kernels_only(normal_factor, delta_dirac_size):
    forest = refined_forest()
    body = organised_body(forest)
    mask = attempt(body.get_affected_blocks_arr, forest, normal_factor, delta_dirac_size)
    numbers_given = all(isinstance(v, (int, float, np.number)) for v in (normal_factor, delta_dirac_size))
    if not numbers_given:
        return
    kernel = narrowed(float(normal_factor)), narrowed(float(delta_dirac_size))
    if np.isfinite(kernel).all() and kernel[1] >= 0:
        assert isinstance(mask, np.ndarray) and set(mask.tolist()) <= {0, 1}
        assert len(mask) == forest.n_blocks
    else:
        assert mask.type is ValueError and " must be a finite number" in mask.text


@pytest.mark.parametrize("lvl", [-1, -128, 31, 127])
def test_affected_blocks_refuse_levels_beyond_the_native_range(lvl):
    # 2^lvl is a 32-bit integer on the native side.
    forest = refined_forest()
    body = organised_body(forest)
    body.nodes = body.nodes.copy()
    body.nodes["lvl"][-1] = lvl
    with pytest.raises(ValueError, match=f"node levels must lie in 0..30, got {lvl}"):
        body.get_affected_blocks_arr(forest, 0.0, 0.25)
    body.nodes["lvl"][-1] = 30  # deeper than the forest: valid, marks nothing there
    assert body.get_affected_blocks_arr(forest, 0.0, 0.25).any()
