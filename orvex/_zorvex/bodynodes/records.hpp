// The node record's Python views (nodeIBM_dtype, nodeIBM_ctype,
// nodeIBM_flatten_dtype), access to record arrays from C++, and the module
// functions _ptr_to_nodeIBM_array and nodeIBM_arr2df.
#pragma once

#include <Python.h>

#include <cstring>
#include <span>

#include "buffer.hpp"
#include "callable.hpp"
#include "native.h"
#include "ref.hpp"

namespace bodynodes {

using orvex::nodeIBM;

// Makes nodeIBM_dtype, nodeIBM_ctype and nodeIBM_flatten_dtype, in this order,
// and stores each in the module dictionary `dict` as soon as it exists.
// Needs the globals np and ctypes. False with an exception set.
bool create_record_views(PyObject* dict);

// The nodeIBM_dtype made at initialisation: the layout C++ reads (borrowed).
PyObject* node_dtype();

// Copies every byte of a record, padding included: a member-wise copy may
// leave the padding undefined, and equal inputs must give equal bytes.
inline void copy_record(nodeIBM& to, const nodeIBM& from) { std::memcpy(&to, &from, sizeof to); }

// Records per batch of the record loops that run on every thread.
inline constexpr std::size_t kRecordsPerBatch = std::size_t{1} << 14;

// A new, uninitialised one-dimensional array of `n` records of nodeIBM_dtype,
// its data on the native heap (native_heap.hpp).
Ref new_node_array(Py_ssize_t n);

// The records of a one-dimensional C-contiguous numpy array of nodeIBM_dtype,
// held for the lifetime of this object.
class NodeRecords {
public:
    // False with TypeError "nodes must be a one-dimensional C-contiguous array
    // of nodeIBM_dtype" when `array` is anything else, or with the exporter's
    // error (e.g. a read-only array when `writable`).
    bool acquire(PyObject* array, bool writable);
    // As acquire, but 0 without an exception when `array` is not such an
    // array; 1 when held, -1 on an error.
    int try_acquire(PyObject* array, bool writable);
    std::span<nodeIBM> records() const;

private:
    Buffer buffer_;
};

extern const FunctionDef kPtrToNodeArrayDef;  // _ptr_to_nodeIBM_array(ptr, length)
extern const FunctionDef kArr2DfDef;          // nodeIBM_arr2df(nodes_arr)

}  // namespace bodynodes
