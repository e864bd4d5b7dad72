// Signs of small polynomials in double inputs, computed without rounding
// error: the inputs are split into exact sums of doubles (expansions) and
// every sum and product is carried exactly.
#pragma once

#include "forest/triangle_box.hpp"

namespace orvex {

// Sign (-1, 0, 1) of (b1 - a1)(p2 - a2) - (b2 - a2)(p1 - a1): where p lies
// from the line a -> b in the plane of coordinates 1 and 2.
int sign_of_side(double a1, double a2, double b1, double b2, double p1, double p2);

// Sign of det[b - a, c - a, p - a]: where p lies from the plane of a, b, c.
int sign_of_orientation(const Point3& a, const Point3& b, const Point3& c, const Point3& p);

}  // namespace orvex
