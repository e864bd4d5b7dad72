/*
 * Turns Python call arguments into doubles, triples and sizes, and checks that a double stays
 * usable once narrowed to float. Each function returns false with a Python exception pending, and
 * an output counts only after true. check_f32 takes an already converted value and needs the
 * original object just to quote it in the message.
 */
#include "convert.hpp"

#include <cmath>

#include "names.hpp"
#include "ref.hpp"

namespace bodynodes {

bool to_double(PyObject* o, double& out) {
    // Exact floats skip the call; a subclass may define its own __float__ and takes the general
    // path.
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    Ref f = Ref::steal(PyNumber_Float(o));
    if (!f) return false;
    out = PyFloat_AS_DOUBLE(f.get());
    return true;
}

bool to_triple(PyObject* o, Triple& out) {
    constexpr Py_ssize_t n = 3;
    Py_ssize_t size = 0;
    if (PyTuple_Check(o)) {
        size = PyTuple_GET_SIZE(o);
    } else if (PyList_Check(o)) {
        size = PyList_GET_SIZE(o);
    } else if (!PySequence_Check(o)) {
        PyErr_Format(PyExc_TypeError, "Expected a sequence of size %zd, got %.200s", n,
                     Py_TYPE(o)->tp_name);
        return false;
    } else if ((size = PySequence_Size(o)) < 0) {
        return false;
    }
    if (size != n) {
        PyErr_Format(PyExc_TypeError, "Expected a sequence of size %zd, got size %zd", n, size);
        return false;
    }
    // Converting an item can run Python code that shortens a list; PySequence_GetItem checks the
    // index anew, so that raises instead of reading past the end. A failure may leave earlier
    // entries of out written.
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(o, i));
        if (!item || !to_double(item.get(), out[static_cast<std::size_t>(i)])) return false;
    }
    return true;
}

bool check_f32(PyObject* given, double value, const char* param, F32Range range) {
    // The range is tested on the float, not the double: 1e39 becomes infinity and is rejected,
    // while 1e-50 becomes 0, which passes non_negative but not positive. NaN fails isfinite.
    const float narrowed = static_cast<float>(value);
    const char* what = "a finite number";
    bool ok = std::isfinite(narrowed);
    if (range == F32Range::non_negative) {
        what = "a finite number of zero or more";
        ok = ok && narrowed >= 0.0f;
    } else if (range == F32Range::positive) {
        what = "a positive finite number";
        ok = ok && narrowed > 0.0f;
    }
    if (!ok) PyErr_Format(PyExc_ValueError, "%s must be %s, got %R", param, what, given);
    return ok;
}

bool to_size(PyObject* o, std::uint64_t& out) {
    Ref number;
    if (PyLong_Check(o)) {
        number = Ref::borrow(o);
    } else if (PyNumberMethods* nb = Py_TYPE(o)->tp_as_number; nb && nb->nb_int) {
        // The slot is called directly, so its result type has to be checked here. A float
        // truncates: 2.7 gives 2.
        number = Ref::steal(nb->nb_int(o));
        if (!number) return false;
        if (!PyLong_Check(number.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                         Py_TYPE(number.get())->tp_name);
            return false;
        }
    } else if (nb && nb->nb_index) {
        number = Ref::steal(PyNumber_Index(o));
        if (!number) return false;
    } else {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return false;
    }
    // Tested before the conversion so that a negative gets this message rather than the one
    // PyLong_AsUnsignedLongLong would raise.
    const int sign = PyObject_RichCompareBool(number.get(), int_zero(), Py_LT);
    if (sign < 0) return false;
    if (sign == 1) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to size_t");
        return false;
    }
    out = PyLong_AsUnsignedLongLong(number.get());
    // The largest 64-bit value equals the error marker, so only a pending exception tells failure
    // apart; larger ints raise OverflowError.
    return !(out == static_cast<unsigned long long>(-1) && PyErr_Occurred());
}

}  // namespace bodynodes
