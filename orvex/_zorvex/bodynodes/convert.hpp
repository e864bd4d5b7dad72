// Conversions of call arguments to C values.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>

namespace bodynodes {

using Triple = std::array<double, 3>;

// Python float(o). False with float()'s TypeError or ValueError pending.
bool to_double(PyObject* o, double& out);

// A tuple or list of exactly three items, or any other sequence of size 3,
// each item converted with float(). Else TypeError "Expected a sequence of
// size 3, got <type>" or "... got size <n>".
bool to_triple(PyObject* o, Triple& out);

// What a float argument must be once narrowed to f32 for the native side.
enum class F32Range { finite, non_negative, positive };

// ValueError "<param> must be a finite number, got <given>" (or "a finite
// number of zero or more", or "a positive finite number") unless `value`
// narrowed to f32 lies in `range`.
bool check_f32(PyObject* given, double value, const char* param, F32Range range);

// An unsigned size value from an int or an object that converts to int.
// OverflowError "can't convert negative value to size_t" for a negative
// value; TypeError "an integer is required" for anything else.
bool to_size(PyObject* o, std::uint64_t& out);

}  // namespace bodynodes
