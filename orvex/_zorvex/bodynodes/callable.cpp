/*
 * Implements a Python function type whose instances run a C++ body described by a static
 * FunctionDef. make_function creates the shared type on first use, prepares names, annotations and
 * a descriptive code object, and only then allocates and fills the instance. A call enters
 * function_call, which binds the arguments to one slot per parameter, runs the body and turns C++
 * exceptions into Python ones. The definition's address is the function's identity, which
 * is_function_of compares.
 */
#include "callable.hpp"

#include <array>
#include <exception>
#include <new>

#include "names.hpp"
#include "native_heap.hpp"

namespace bodynodes {
namespace {

// Owns one reference to each Python member, while def is a plain pointer to the static
// description. Only annotations may become null, after function_clear.
struct FunctionObject {
    PyObject_HEAD const FunctionDef* def;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* annotations;  // dict of str: parameter annotations, then "return"
    PyObject* code;         // code object that describes the parameters to inspect
    PyObject* param_names;  // tuple of interned str, in parameter order
};

FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

Py_ssize_t n_params(const FunctionObject& f) {
    return static_cast<Py_ssize_t>(f.def->params.size());
}

// Three parameters and two arguments give "takes exactly 3 positional arguments (2 given)"; with
// one parameter the plural s is dropped. The result is false so that callers can return it
// directly.
bool raise_count(const FunctionObject& f, Py_ssize_t given) {
    const Py_ssize_t n = n_params(f);
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 f.def->name, "exactly", n, n == 1 ? "" : "s", given);
    return false;
}

// Index of the parameter named `key` (a str), or -1.
Py_ssize_t param_index(const FunctionObject& f, PyObject* key) {
    // Keywords written in source are normally interned, as param_names are, so identity usually
    // settles it; the second pass compares text for keys built at run time.
    for (Py_ssize_t i = 0; i < n_params(f); ++i)
        if (PyTuple_GET_ITEM(f.param_names, i) == key) return i;
    for (Py_ssize_t i = 0; i < n_params(f); ++i)
        if (PyUnicode_Compare(key, PyTuple_GET_ITEM(f.param_names, i)) == 0) return i;
    return -1;
}

// Names the first keyword of `kwargs` that filled no free parameter.
bool raise_bad_keyword(const FunctionObject& f, PyObject* kwargs, Py_ssize_t n_positional) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", f.def->name);
            return false;
        }
        const Py_ssize_t idx = param_index(f, key);
        if (idx < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         f.def->name, key);
            return false;
        }
        // Slots below n_positional were filled from args, so this keyword is a duplicate.
        if (idx < n_positional) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         f.def->name, key);
            return false;
        }
    }
    return true;
}

// Fills values[0..n) from the call's arguments, or raises the argument error.
// Missing parameters are reported before stray keywords.
bool bind_arguments(const FunctionObject& f, PyObject* args, PyObject* kwargs,
                    std::array<Ref, kMaxParams>& values) {
    // Take (self, nodes, forest) with two positional arguments and forest= by keyword: unmatched
    // starts at 1, the loop fills slot 2 and leaves 0. Adding nodes= leaves 1, and
    // raise_bad_keyword reports nodes as given twice, since its index 1 is below 2.
    const Py_ssize_t n = n_params(f);
    const Py_ssize_t n_positional = PyTuple_GET_SIZE(args);
    // values has a fixed number of slots, so an excess is refused before any is written.
    if (n_positional > n) return raise_count(f, n_positional);
    for (Py_ssize_t i = 0; i < n_positional; ++i)
        values[i] = Ref::borrow(PyTuple_GET_ITEM(args, i));
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0)
        return n_positional == n || raise_count(f, n_positional);

    Py_ssize_t unmatched = PyDict_GET_SIZE(kwargs);
    for (Py_ssize_t i = n_positional; i < n; ++i) {
        PyObject* v = PyDict_GetItemWithError(kwargs, PyTuple_GET_ITEM(f.param_names, i));
        // Null means either an absent key or a failed lookup, whose exception is kept. i is the
        // number of slots filled before the first gap and becomes the given count.
        if (v == nullptr) return !PyErr_Occurred() && raise_count(f, i);
        values[i] = Ref::borrow(v);
        --unmatched;
    }
    return unmatched == 0 || raise_bad_keyword(f, kwargs, n_positional);
}

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    const FunctionObject& f = *as_function(self);
    // values keeps the arguments alive until the body returns; borrowed mirrors its pointers, with
    // null in the slots beyond the parameters.
    std::array<Ref, kMaxParams> values;
    if (!bind_arguments(f, args, kwargs, values)) return nullptr;
    std::array<PyObject*, kMaxParams> borrowed{};
    for (std::size_t i = 0; i < values.size(); ++i) borrowed[i] = values[i].get();
    const ModuleCall call;
    // C++ failures (allocation in working vectors) become Python exceptions here.
    try {
        return f.def->body(borrowed.data());
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        // The text is copied into the Python exception, so it need not outlive the handler.
        PyErr_SetString(PyExc_SystemError, e.what());
        return nullptr;
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
        return nullptr;
    }
}

PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
    // Looked up on the class rather than an instance, the function comes back unbound and the
    // caller passes self explicitly.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Only the annotations dict, which callers may fill, can close a cycle; the
// other members are strings and an empty code object.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of a heap type own a reference to it, so the collector must see that edge.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_function(self)->annotations);
    return 0;
}

// Leaves the function callable: only the annotations go.
int function_clear(PyObject* self) {
    Py_CLEAR(as_function(self)->annotations);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    FunctionObject* f = as_function(self);
    // Untracked first, so a collection triggered by a decref below never traverses half-released
    // members.
    PyObject_GC_UnTrack(self);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->module);
    Py_XDECREF(f->annotations);
    Py_XDECREF(f->code);
    Py_XDECREF(f->param_names);
    PyObject_GC_Del(self);
    // The type was saved above because the object's memory is gone by now; this gives back the
    // reference the instance held on it.
    Py_DECREF(type);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
PyObject* get_module(PyObject* self, void*) { return Py_NewRef(as_function(self)->module); }
PyObject* get_annotations(PyObject* self, void*) {
    PyObject* annotations = as_function(self)->annotations;
    // The live dict is handed out, so a caller's edits show in later reads.
    return Py_NewRef(annotations != nullptr ? annotations : Py_None);
}
PyObject* get_code(PyObject* self, void*) { return Py_NewRef(as_function(self)->code); }
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

// Pickled and copied by reference, as Python functions are: the qualified
// name, looked up in __module__.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(as_function(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Null setters make these attributes read-only. The getters that return None report no docstring
// and no defaults.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__doc__", get_none, nullptr, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(function_call)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
    {0, nullptr},
};

// Python code cannot instantiate the type, so instances come from make_function, which sets def in
// each of them.
PyType_Spec function_type_def = {
    "orvex._zorvex.bodynodes.function",
    sizeof(FunctionObject),
    0,
    // Calling the bound form equals calling with the instance first.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

StaticRef g_function_type;

// For __init__ this gives nodes: 'np.ndarray', forest: 'PyForest', return: 'None', all as strings;
// self has no annotation and is skipped.
Ref make_annotations(const FunctionDef& def) {
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) return {};
    for (const Param& p : def.params) {
        if (p.annotation == nullptr) continue;
        Ref value = Ref::steal(PyUnicode_FromString(p.annotation));
        if (!value || PyDict_SetItemString(annotations.get(), p.name, value.get()) < 0) return {};
    }
    if (def.return_annotation != nullptr) {
        Ref value = Ref::steal(PyUnicode_FromString(def.return_annotation));
        if (!value || PyDict_SetItemString(annotations.get(), "return", value.get()) < 0) return {};
    }
    return annotations;
}

// A code object that carries only the parameter list, for introspection.
Ref make_code(const FunctionDef& def, PyObject* param_names, PyObject* name, PyObject* qualname) {
    Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(kModuleName, def.name, 1)));
    Ref replace = empty ? Ref::steal(PyObject_GetAttrString(empty.get(), "replace")) : Ref{};
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!replace || !no_args) return {};
    // A long, to match the l format units that Py_BuildValue reads through varargs.
    const auto n = static_cast<long>(def.params.size());
    // replace builds a new code object from the empty one. co_nlocals has to equal the length of
    // co_varnames, and the flags claim neither *args nor **kwargs. For __init__ both counts are 3.
    Ref kwargs = Ref::steal(Py_BuildValue(
        "{s:l,s:l,s:O,s:i,s:O,s:O}", "co_argcount", n, "co_nlocals", n, "co_varnames", param_names,
        "co_flags", CO_OPTIMIZED | CO_NEWLOCALS, "co_name", name, "co_qualname", qualname));
    if (!kwargs) return {};
    return Ref::steal(PyObject_Call(replace.get(), no_args.get(), kwargs.get()));
}

}  // namespace

Ref make_function(const FunctionDef& def) {
    if (!g_function_type) g_function_type = Ref::steal(PyType_FromSpec(&function_type_def));
    if (!g_function_type) return {};
    Ref param_names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(def.params.size())));
    if (!param_names) return {};
    for (std::size_t i = 0; i < def.params.size(); ++i) {
        // Interning gives param_index its identity match; PyTuple_SET_ITEM then takes over the
        // reference.
        PyObject* s = PyUnicode_InternFromString(def.params[i].name);
        if (s == nullptr) return {};
        PyTuple_SET_ITEM(param_names.get(), static_cast<Py_ssize_t>(i), s);
    }
    Ref name = Ref::steal(PyUnicode_InternFromString(def.name));
    Ref qualname = Ref::steal(PyUnicode_InternFromString(def.qualname));
    Ref module = Ref::steal(PyUnicode_InternFromString(kModuleName));
    if (!name || !qualname || !module) return {};
    Ref annotations = make_annotations(def);
    Ref code = annotations ? make_code(def, param_names.get(), name.get(), qualname.get()) : Ref{};
    if (!code) return {};

    auto* type = reinterpret_cast<PyTypeObject*>(g_function_type.get());
    // PyObject_GC_New leaves the fields below uninitialised, so the steps that can fail are done
    // before it; from here release only hands references over.
    FunctionObject* f = PyObject_GC_New(FunctionObject, type);
    if (f == nullptr) return {};
    f->def = &def;
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = module.release();
    f->annotations = annotations.release();
    f->code = code.release();
    f->param_names = param_names.release();
    // Tracked once the fields are set, since a collection may call function_traverse from then on.
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

// The exact type test must precede the cast to FunctionObject. Definitions are compared by
// address, so two with equal text still differ, and before the type exists the answer is false.
bool is_function_of(PyObject* o, const FunctionDef& def) {
    return o != nullptr && g_function_type &&
           Py_IS_TYPE(o, reinterpret_cast<PyTypeObject*>(g_function_type.get())) &&
           as_function(o)->def == &def;
}

}  // namespace bodynodes
