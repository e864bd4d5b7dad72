// Interned names and small constants of the module, made once by the exec slot.
#pragma once

#include <Python.h>

namespace bodynodes {

inline constexpr const char* kModuleName = "orvex._zorvex.bodynodes";

// Attribute, key and module names the module uses.
enum class Name {
    // module body
    copy,
    ctypes,
    numpy,
    np,
    pandas,
    pd,
    krin,
    KrinGeometry,
    octree_module,
    PyBlock,
    PyForest,
    nodeIBM_dtype,
    nodeIBM_ctype,
    nodeIBM_flatten_dtype,
    nodeIBM_arr2df,
    ptr_to_nodeIBM_array,
    BodyIBMNodes,
    NoNodesError,
    test,
    dunder_module,
    dunder_qualname,
    dunder_new,
    dunder_init,
    dunder_setattr,
    dunder_getattribute,
    // builtins
    KeyError,
    enumerate,
    range,
    // numpy, ctypes, pandas
    dtype,
    ndarray,
    align,
    itemsize,
    float32,
    float64,
    uint64,
    int32,
    int8,
    uint8,
    empty,
    zeros,
    full_like,
    unique,
    frombuffer,
    count,
    view,
    fill_value,
    Structure,
    fields,
    c_size_t,
    c_float,
    c_int32,
    c_int8,
    c_char,
    cast,
    POINTER,
    contents,
    DataFrame,
    columns,
    to_numpy,
    // instances and the forest handle
    nodes,
    organize_nodes,
    nodes_block_idx,
    nodes_per_block,
    nodes_per_lvl,
    find_block,
    forest_addr,
    n_blocks,
    lvl,
    parent,
    is_runned,
    mem_idx,
    idx,
    find_blocks,
    runned_flags,
    mem_indices,
    // DataFrame columns
    x,
    y,
    z,
    area,
    nx,
    ny,
    nz,
    last_ = nz,
};

// The interned str of `n`. Valid after create_constants() succeeded.
PyObject* name(Name n);

// The ints 0, 3 and -1 (as used in the module body).
PyObject* int_zero();
PyObject* int_three();
PyObject* int_minus_one();

// Makes the names and constants; false with an exception set.
bool create_constants();

}  // namespace bodynodes
