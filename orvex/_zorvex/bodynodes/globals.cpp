/*
 * Looks names up afresh on each call to global(), so a name rebound in the module's dictionary is
 * seen next time, while builtins cached by cache_builtins() stay as found then.
 */
#include "globals.hpp"

namespace bodynodes {
namespace {

StaticRef g_module;
StaticRef g_key_error, g_enumerate, g_range;

Ref lookup_builtin(Name n) {
    PyObject* builtins = PyImport_AddModule("builtins");  // borrowed
    PyObject* value =
        builtins ? PyDict_GetItemWithError(PyModule_GetDict(builtins), name(n)) : nullptr;
    // An absent key gives null with no exception set; an error already pending is kept.
    if (value == nullptr && !PyErr_Occurred())
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name(n));
    return Ref::borrow(value);
}

}  // namespace

PyObject* module_object() { return g_module.get(); }
void set_module_object(PyObject* module) { g_module = Ref::borrow(module); }

Ref global(Name n) {
    // With no module set, the search goes straight to builtins.
    PyObject* dict = g_module ? PyModule_GetDict(g_module.get()) : nullptr;
    PyObject* value = dict ? PyDict_GetItemWithError(dict, name(n)) : nullptr;
    if (value != nullptr) return Ref::borrow(value);
    // A failed lookup, unlike an absent name, must not reach builtins with its exception pending.
    if (PyErr_Occurred()) return {};
    return lookup_builtin(n);
}

bool cache_builtins() {
    g_key_error = lookup_builtin(Name::KeyError);
    if (!g_key_error) return false;
    g_enumerate = lookup_builtin(Name::enumerate);
    if (!g_enumerate) return false;
    g_range = lookup_builtin(Name::range);
    return static_cast<bool>(g_range);
}

PyObject* builtin_key_error() { return g_key_error.get(); }

}  // namespace bodynodes
