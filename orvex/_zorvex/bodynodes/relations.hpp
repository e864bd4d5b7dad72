// Node relations of a body (per block, per level) and its affected blocks.
#pragma once

#include "callable.hpp"

namespace bodynodes {

extern const FunctionDef kAddNodesPerBlockRelationsDef;
extern const FunctionDef kAddNodesPerLvlDef;
extern const FunctionDef kGetAffectedBlocksArrDef;

}  // namespace bodynodes
