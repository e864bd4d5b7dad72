/*
 * Turns operations on the Python forest and block handles into C++ calls: arguments are built as
 * Python objects, attributes and methods are looked up by interned name, and answers are converted
 * to C values where one is wanted. Failure travels out as a null Ref, false or -1 with the Python
 * exception left pending, so a caller returns at once. create_constants must have run first, since
 * the lookups need the interned names.
 */
#include "handles.hpp"

#include <limits>

#include "pyops.hpp"

namespace bodynodes {
namespace {

// (x, y, z) as a tuple of three floats.
Ref position(double x, double y, double z) {
    Ref tuple = Ref::steal(PyTuple_New(3));
    if (!tuple) return {};
    const double xyz[] = {x, y, z};
    for (Py_ssize_t k = 0; k < 3; ++k) {
        PyObject* f = PyFloat_FromDouble(xyz[k]);
        if (f == nullptr) return {};
        // The tuple takes over the reference to f, so f is not released here.
        PyTuple_SET_ITEM(tuple.get(), k, f);
    }
    return tuple;
}

// An int attribute of a block as a T; numpy's message when out of T's range.
template <class T>
bool int_attr(PyObject* block, Name n, const char* type, T& out) {
    Ref value = attr(block, n);
    if (!value) return false;
    const long long v = PyLong_AsLongLong(value.get());
    // -1 is also a valid value, so the pending exception tells a failed conversion from a real -1.
    if (v == -1 && PyErr_Occurred()) return false;
    // Checked before the cast, which would wrap silently: 200 as an int8 level would become -56.
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
        PyErr_Format(PyExc_OverflowError, "Python integer %lld out of bounds for %s", v, type);
        return false;
    }
    out = static_cast<T>(v);
    return true;
}

}  // namespace

Ref find_block_at_level(PyObject* forest, const float (&pos)[3], int lvl) {
    Ref p = position(pos[0], pos[1], pos[2]);
    Ref l = Ref::steal(PyLong_FromLong(lvl));
    if (!p || !l) return {};
    return call_method(forest, Name::find_block, p.get(), l.get());
}

Ref find_finest_block(PyObject* forest, const Triple& pos) {
    Ref p = position(pos[0], pos[1], pos[2]);
    return p ? call_method(forest, Name::find_block, p.get()) : Ref{};
}

bool forest_address(PyObject* forest, std::uint64_t& out) {
    Ref addr = call_method(forest, Name::forest_addr);
    return addr && to_size(addr.get(), out);
}

Ref forest_n_blocks(PyObject* forest) { return attr(forest, Name::n_blocks); }

int block_is_runned(PyObject* block) {
    Ref flag = attr(block, Name::is_runned);
    return flag ? PyObject_IsTrue(flag.get()) : -1;
}

bool block_mem_idx(PyObject* block, std::int64_t& out) {
    return int_attr(block, Name::mem_idx, "int64", out);
}

bool block_idx(PyObject* block, std::int32_t& out) {
    return int_attr(block, Name::idx, "int32", out);
}

bool block_lvl(PyObject* block, std::int8_t& out) {
    return int_attr(block, Name::lvl, "int8", out);
}

Ref block_parent(PyObject* block) { return attr(block, Name::parent); }

}  // namespace bodynodes
