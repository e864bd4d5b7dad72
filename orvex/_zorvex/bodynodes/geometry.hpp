// BodyIBMNodes.from_geometry: nodes of a triangle surface from the native builder.
#pragma once

#include "callable.hpp"

namespace bodynodes {

extern const FunctionSpec kFromGeometrySpec;

}  // namespace bodynodes
