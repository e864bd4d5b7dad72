// Node relations of a body (per block, per level) and its affected blocks.
#pragma once

#include "callable.hpp"

namespace bodynodes {

extern const FunctionSpec kAddNodesPerBlockRelationsSpec;
extern const FunctionSpec kAddNodesPerLvlSpec;
extern const FunctionSpec kGetAffectedBlocksArrSpec;

}  // namespace bodynodes
