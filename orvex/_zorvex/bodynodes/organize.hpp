// The organisation step that every construction of BodyIBMNodes runs.
#pragma once

#include <Python.h>

#include "callable.hpp"

namespace bodynodes {

extern const FunctionDef kOrganizeNodesDef;  // BodyIBMNodes._organize_nodes(self, forest)

}  // namespace bodynodes
