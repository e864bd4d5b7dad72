// numpy's C interface, shared by the module's files: init_native_heap
// (native_heap.cpp, which defines BODYNODES_LOADS_NUMPY) loads it at
// initialisation, before any other file may use it.
#pragma once

#define NPY_NO_DEPRECATED_API NPY_1_22_API_VERSION
#define NPY_TARGET_VERSION NPY_1_22_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL bodynodes_numpy_api
#ifndef BODYNODES_LOADS_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
