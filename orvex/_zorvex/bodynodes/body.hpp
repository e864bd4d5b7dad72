// The class BodyIBMNodes.
#pragma once

#include "ref.hpp"

namespace bodynodes {

// class BodyIBMNodes with its methods in their order, the two builders
// wrapped as classmethods. Null with an exception set on failure.
Ref make_body_class();

}  // namespace bodynodes
