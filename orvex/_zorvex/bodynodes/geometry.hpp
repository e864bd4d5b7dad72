// BodyIBMNodes.from_geometry: nodes of a triangle surface from the native builder.
#pragma once

#include "callable.hpp"

namespace bodynodes {

extern const FunctionDef kFromGeometryDef;

}  // namespace bodynodes
