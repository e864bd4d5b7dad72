// Multi-phase initialisation of orvex._zorvex.bodynodes. The module lives once
// per process, in the first interpreter that imports it.
#include <Python.h>
#include <frameobject.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <new>

#include "body.hpp"
#include "globals.hpp"
#include "names.hpp"
#include "native_heap.hpp"
#include "records.hpp"
#include "ref.hpp"

// Creates and fills the Python module in two phases: the create slot makes the module object from
// the import spec, and the exec slot makes the constants, imports the dependencies and stores the
// views, functions and classes in the module's dict. The object behind module_object() is the
// shared state: it marks the module as loaded, and a failed exec clears it. Steps report failure
// through null, false or -1 with an exception pending, so the first failing step ends the chain.
static_assert(PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION == 12, "built for CPython 3.12");

namespace bodynodes {
namespace {

// Id of the interpreter that first created the module, -1 until then; it is not reset, even when
// initialisation fails.
std::int64_t g_interpreter_id = -1;

// The first call records its interpreter and later calls pass only from the same one, because the
// module's objects are kept in process-wide statics.
bool check_single_interpreter() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) return false;
    if (g_interpreter_id == -1) g_interpreter_id = id;
    if (g_interpreter_id == id) return true;
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return false;
}

// dict[to] = spec.<from> when the module spec has it (and, unless allow_none, it is not None).
bool copy_spec_attr(PyObject* spec, PyObject* dict, const char* from, const char* to,
                    bool allow_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        // A missing attribute just leaves the key out; other exceptions from the spec are passed
        // on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    // For submodule_search_locations, None means a plain module: a __path__ entry would mark it as
    // a package.
    if (!allow_none && value.get() == Py_None) return true;
    return PyDict_SetItemString(dict, to, value.get()) == 0;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    if (!check_single_interpreter()) return nullptr;
    // A repeated create in the same interpreter hands back the loaded module, as a new reference
    // because the slot's result is owned by its caller.
    if (PyObject* existing = module_object()) return Py_NewRef(existing);
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    Ref module = name ? Ref::steal(PyModule_NewObject(name.get())) : Ref{};
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());
    if (!copy_spec_attr(spec, dict, "loader", "__loader__", true) ||
        !copy_spec_attr(spec, dict, "origin", "__file__", true) ||
        !copy_spec_attr(spec, dict, "parent", "__package__", true) ||
        !copy_spec_attr(spec, dict, "submodule_search_locations", "__path__", false))
        return nullptr;
    return module.release();
}

bool warn_on_version_mismatch() {
    // Py_Version holds the major version in its top byte and the minor in the next: 0x030c0000
    // gives 3 and 12.
    const int major = static_cast<int>(Py_Version >> 24);
    const int minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return true;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, kModuleName, "does not match", major, minor);
    // False when the warning filters turn the warning into an exception, which then stops
    // initialisation.
    return PyErr_WarnEx(nullptr, message, 1) == 0;
}

bool register_in_sys_modules(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();
    Ref full_name = Ref::steal(PyUnicode_FromString(kModuleName));
    if (!full_name) return false;
    // Null means absent or failed, and PyErr_Occurred below tells the two apart. An entry already
    // present is kept.
    PyObject* present = PyDict_GetItemWithError(modules, full_name.get());
    if (present != nullptr) return true;
    return !PyErr_Occurred() && PyDict_SetItem(modules, full_name.get(), module) == 0;
}

// import <module> [as <as_name>]
bool import_module(PyObject* dict, Name module, Name as_name) {
    // Level 0 makes the import absolute. Without a fromlist a dotted name would yield its top
    // package, so the dotted module goes through import_from.
    Ref m = Ref::steal(PyImport_ImportModuleLevelObject(name(module), dict, nullptr, nullptr, 0));
    return m && PyDict_SetItem(dict, name(as_name), m.get()) == 0;
}

// from <module> import <names...>
bool import_from(PyObject* dict, Name module, std::initializer_list<Name> names) {
    // A non-empty fromlist makes the import return the module at the end of a dotted name,
    // orvex._zorvex.octree rather than orvex.
    Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!fromlist) return false;
    Py_ssize_t i = 0;
    for (const Name n : names) PyTuple_SET_ITEM(fromlist.get(), i++, Py_NewRef(name(n)));
    Ref m = Ref::steal(
        PyImport_ImportModuleLevelObject(name(module), dict, nullptr, fromlist.get(), 0));
    if (!m) return false;
    for (const Name n : names) {
        Ref value = Ref::steal(PyObject_GetAttr(m.get(), name(n)));
        if (!value) {
            // Becomes an ImportError, as in Python's own from-import; other exceptions pass
            // unchanged.
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_ImportError, "cannot import name %S", name(n));
            }
            return false;
        }
        if (PyDict_SetItem(dict, name(n), value.get()) < 0) return false;
    }
    return true;
}

bool add_function(PyObject* dict, const FunctionDef& def) {
    Ref f = make_function(def);
    return f && PyDict_SetItemString(dict, def.name, f.get()) == 0;
}

// Frozen: the module's attributes in this creation order, relied on by code that walks
// the module's namespace.
bool run_module_body(PyObject* dict) {
    // init_native_heap loads numpy's C interface, so it has to follow the numpy import.
    if (!import_module(dict, Name::copy, Name::copy) ||
        !import_module(dict, Name::ctypes, Name::ctypes) ||
        !import_module(dict, Name::numpy, Name::np) || !init_native_heap() ||
        !import_module(dict, Name::pandas, Name::pd) ||
        !import_from(dict, Name::krin, {Name::KrinGeometry}) ||
        !import_from(dict, Name::octree_module, {Name::PyBlock, Name::PyForest}) ||
        !create_record_views(dict) || !add_function(dict, kArr2DfDef) ||
        !add_function(dict, kPtrToNodeArrayDef))
        return false;
    // Each object is made only if the one before it exists, so a failure leaves test null and the
    // first exception pending.
    Ref body = make_body_class();
    // from_geometry raises it when the build makes no node; an IndexError,
    // as that case has always raised.
    Ref no_nodes = body ? Ref::steal(PyErr_NewException("orvex._zorvex.bodynodes.NoNodesError",
                                                        PyExc_IndexError, nullptr))
                        : Ref{};
    Ref test = no_nodes ? Ref::steal(PyDict_New()) : Ref{};
    return test && PyDict_SetItem(dict, name(Name::BodyIBMNodes), body.get()) == 0 &&
           PyDict_SetItem(dict, name(Name::NoNodesError), no_nodes.get()) == 0 &&
           PyDict_SetItem(dict, name(Name::test), test.get()) == 0;
}

// The order of the chain matters: run_module_body needs the interned names of create_constants,
// and the sys.modules entry is in place before the body's imports, so that an import leading back
// here finds this module.
bool initialise(PyObject* module) {
    PyObject* dict = PyModule_GetDict(module);
    PyObject* builtins = PyImport_AddModule("builtins");
    return builtins && PyObject_SetAttrString(module, "__builtins__", builtins) == 0 &&
           warn_on_version_mismatch() && create_constants() && register_in_sys_modules(module) &&
           cache_builtins() && run_module_body(dict);
}

// Adds a traceback entry "init orvex._zorvex.bodynodes" to the pending exception.
void add_init_traceback(PyObject* globals) {
    // Taken out of the thread state first, because the code and frame objects must not be built
    // with an exception pending.
    PyObject* raised = PyErr_GetRaisedException();
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(kModuleName, "init orvex._zorvex.bodynodes", 1)));
    Ref frame = code ? Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
                           PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                           globals, nullptr)))
                     : Ref{};
    // Drops an error from building the frame, so that the original exception is the one raised;
    // only the traceback entry is then lost.
    PyErr_Clear();
    PyErr_SetRaisedException(raised);
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

int exec_module(PyObject* module) {
    if (PyObject* existing = module_object()) {
        // The same object has already been through the body, so running it again would be wrong
        // and success is reported at once.
        if (existing == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'bodynodes' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    // Set before the body runs and cleared on both failure paths, so that a later create does not
    // return a half-filled module.
    set_module_object(module);
    bool ok = false;
    // C++ exceptions must not unwind into the interpreter's C code, so they become Python
    // exceptions here.
    try {
        ok = initialise(module);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    if (ok) return 0;
    // A slot that returns -1 needs an exception pending, so a failure that set none gets a general
    // ImportError.
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, "init orvex._zorvex.bodynodes");
        set_module_object(nullptr);
        return -1;
    }
    add_init_traceback(PyModule_GetDict(module));
    set_module_object(nullptr);
    return -1;
}

PyMethodDef g_no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The size of 0 asks for no per-module memory; multi-phase initialisation does not accept a
// negative size.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "bodynodes",
    nullptr,
    0,
    g_no_methods,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace bodynodes

// Returns the definition, not a module, which tells the import system to run the slots.
PyMODINIT_FUNC PyInit_bodynodes() { return PyModuleDef_Init(&bodynodes::g_module_def); }
