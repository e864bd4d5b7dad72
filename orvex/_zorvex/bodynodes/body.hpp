// The class BodyIBMNodes.
#pragma once

#include "ref.hpp"

namespace bodynodes {

// class BodyIBMNodes with its methods in their order, the two builders
// wrapped as classmethods. Null with an exception set on failure.
Ref make_body_class();

// True when cls(nodes, forest) runs only this module's constructor and
// organisation on a plain instance, so that nothing but the organisation
// reads `nodes` and no reference to it outlives the call. `cls` is borrowed.
bool constructs_unobserved(PyObject* cls);

}  // namespace bodynodes
