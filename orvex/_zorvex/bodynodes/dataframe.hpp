// BodyIBMNodes.build_from_df: nodes from a table of surface points.
#pragma once

#include "callable.hpp"

namespace bodynodes {

extern const FunctionDef kBuildFromDfDef;

}  // namespace bodynodes
