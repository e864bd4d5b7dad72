// Short forms of the C-API calls the module makes. Every argument must be a
// valid (non-null) object; every result is a new reference or null with an
// exception set.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <utility>

#include "names.hpp"
#include "ref.hpp"

namespace bodynodes {

inline Ref attr(PyObject* o, Name n) { return Ref::steal(PyObject_GetAttr(o, name(n))); }

inline bool set_attr(PyObject* o, Name n, PyObject* value) {
    return PyObject_SetAttr(o, name(n), value) == 0;
}

template <class... Args>
Ref call(PyObject* f, Args... args) {
    PyObject* argv[] = {nullptr, args...};
    return Ref::steal(PyObject_Vectorcall(
        f, argv + 1, sizeof...(args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// o.n(args...), looking the method up on every call as Python would.
template <class... Args>
Ref call_method(PyObject* o, Name n, Args... args) {
    PyObject* argv[] = {o, args...};
    return Ref::steal(PyObject_VectorcallMethod(name(n), argv, 1 + sizeof...(args), nullptr));
}

// f(*args, **kwargs) with keyword names from the module's names.
Ref call_kw(PyObject* f, std::initializer_list<PyObject*> args,
            std::initializer_list<std::pair<Name, PyObject*>> kwargs);

// The module global `module` then its attribute `n`, e.g. np.empty.
Ref global_attr(Name module, Name n);

}  // namespace bodynodes
