// The function type of the module: plain-Python-like functions with fixed
// positional-or-keyword parameters, string annotations and no defaults.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>

#include "ref.hpp"

namespace bodynodes {

struct Param {
    const char* name;
    const char* annotation;  // null: the parameter carries no annotation
};

// Body of a function: `args` holds exactly one borrowed reference per declared
// parameter, in parameter order. Returns a new reference, or null with a
// Python exception set.
using FunctionBody = PyObject* (*)(PyObject* const* args);

inline constexpr std::size_t kMaxParams = 8;

// Static description of one function. `params` includes self or cls and has
// at most kMaxParams entries; every pointer must outlive the function objects.
struct FunctionDef {
    const char* name;
    const char* qualname;
    std::span<const Param> params;
    const char* return_annotation;  // null: no return annotation
    FunctionBody body;
};

// New function object for `def`, with __module__ "orvex._zorvex.bodynodes".
// It binds as a method when looked up on an instance. Null with an exception
// set on failure.
Ref make_function(const FunctionDef& def);

// True when `o` (null allowed) is a function object made by make_function(def).
bool is_function_of(PyObject* o, const FunctionDef& def);

}  // namespace bodynodes
