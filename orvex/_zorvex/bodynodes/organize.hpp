// The organisation step that every construction of BodyIBMNodes runs.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>

#include "callable.hpp"
#include "ref.hpp"

namespace bodynodes {

extern const FunctionDef kOrganizeNodesDef;  // BodyIBMNodes._organize_nodes(self, forest)

// cls(nodes, forest), the same object, for a cls that constructs_unobserved
// and `nodes`, a record array of the native builder's records in its order
// (read only), where blocks[i] (below the forest's block count) is what
// forest.find_blocks gives for record i: no block is searched again and the
// level order is not checked. All three borrowed. Null with an exception set.
Ref construct_built(PyObject* cls, PyObject* nodes, std::span<const std::uint64_t> blocks,
                    PyObject* forest);

}  // namespace bodynodes
