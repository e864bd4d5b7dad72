// The module's globals: the module object, global-name lookup and the cached
// builtins.
#pragma once

#include <Python.h>

#include "names.hpp"
#include "ref.hpp"

namespace bodynodes {

// The initialised module, or null; the module keeps one reference to it.
PyObject* module_object();
// Remembers `module` (a new reference is taken), or forgets it when null.
void set_module_object(PyObject* module);

// Value of the global `n`: the module's dictionary first, then builtins.
// Null with NameError "name '...' is not defined" when neither has it.
Ref global(Name n);

// Looks KeyError, enumerate and range up in builtins once; false with
// NameError when one is missing.
bool cache_builtins();
// The cached KeyError class (borrowed; valid after cache_builtins()).
PyObject* builtin_key_error();

}  // namespace bodynodes
