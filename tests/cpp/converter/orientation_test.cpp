/*
 * Checks the choice of corner order that makes a triangle face the way its stored normal points,
 * and the error thrown when neither order does. Fixed cases give the order or the exact message,
 * and random triangles are compared with a direct calculation of both facings. The result holds
 * positions in the source triangle and not points, so reading a corner needs that triangle as
 * well.
 */
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "process/orientation.hpp"
#include "support/fatal.hpp"

namespace krinconv {
namespace {

// Taken in the order o, x, y these corners face along +z, which decides the expected orders in the
// tables below.
const Point3 o{0, 0, 0}, x{1, 0, 0}, y{0, 1, 0};

// The expected order lists positions in the stored triangle: {0, 2, 1} means p0, p2, p1. Swapping
// the last two reverses the facing and leaves p0 first.
TEST(OrientTriangle, KeepsOrSwapsTheLastTwoCorners) {
    struct Case {
        StlTriangle triangle;
        std::array<std::uint8_t, 3> corner;
    };
    const Case cases[] = {
        {{o, x, y, {0, 0, 1}}, {0, 1, 2}},
        {{o, x, y, {0, 0, -1}}, {0, 2, 1}},
        {{o, y, x, {0, 0, 1}}, {0, 2, 1}},
        {{o, x, y, {0.99f, 0, 0.141067f}}, {0, 1, 2}},  // tilted far, d small but positive
        {{o, x, y, {0.99f, 0, -0.141067f}}, {0, 2, 1}},
    };
    for (const Case& c : cases) {
        const OrientedTriangle oriented = orient_triangle(c.triangle);
        EXPECT_EQ(oriented.corner, c.corner);
        EXPECT_EQ(oriented.point(c.triangle, 0), c.triangle.p0);
    }
    const StlTriangle down{o, x, y, {0, 0, -1}};
    const OrientedTriangle swapped = orient_triangle(down);
    EXPECT_EQ(swapped.point(down, 1), y);
    EXPECT_EQ(swapped.point(down, 2), x);
}

TEST(OrientTriangle, RefusesWhatCannotBeMatched) {
    const float nan = std::nanf("");
    struct Case {
        StlTriangle triangle;
        const char* message;
    };
    // The first and last cases have their corners in the plane z = 0 and a normal along x, so both
    // facings are 0. The last also fixes how numbers are printed: -1.005f is slightly nearer zero
    // than -1.005 and so prints as -1.00.
    const Case cases[] = {
        {{o, x, y, {1, 0, 0}},
         "Normal invalid for triangle [(0.00, 0.00, 0.00), (1.00, 0.00, 0.00), (0.00, 1.00, 0.00)] "
         "normal (1.00, 0.00, 0.00)"},
        {{o, x, {2, 0, 0}, {0, 0, 1}},  // zero-length cross product
         "Normal invalid for triangle [(0.00, 0.00, 0.00), (1.00, 0.00, 0.00), (2.00, 0.00, 0.00)] "
         "normal (0.00, 0.00, 1.00)"},
        {{o, x, y, {nan, 0, 0}},
         "Normal invalid for triangle [(0.00, 0.00, 0.00), (1.00, 0.00, 0.00), (0.00, 1.00, 0.00)] "
         "normal (nan, 0.00, 0.00)"},
        {{{-1.005f, 2.5f, 0}, {1e6f, 0, 0}, y, {1, 0, 0}},
         "Normal invalid for triangle [(-1.00, 2.50, 0.00), (1000000.00, 0.00, 0.00), (0.00, 1.00, "
         "0.00)] normal (1.00, 0.00, 0.00)"},
    };
    for (const Case& c : cases) {
        try {
            orient_triangle(c.triangle);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const FatalError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

// Both orders' facings, each computed in full: the rule as stated.
std::array<std::uint8_t, 3> by_both_facings(const StlTriangle& t) {
    // Scales the cross product of two edges to unit length and takes its dot product with the
    // stored normal. The brackets fix the order of the float additions, since another grouping can
    // round a result near zero differently.
    const auto facing = [&](Point3 a, Point3 b) {
        const float nx = a.y * b.z - a.z * b.y, ny = a.z * b.x - a.x * b.z,
                    nz = a.x * b.y - a.y * b.x;
        // For a triangle without area the length is 0 and the divisions give NaN. Neither
        // comparison with 0 below is then true, and the triangle counts as refused.
        const float len = std::sqrt((nx * nx + ny * ny) + nz * nz);
        return (nx / len * t.normal.x + ny / len * t.normal.y) + nz / len * t.normal.z;
    };
    const Point3 e1{t.p1.x - t.p0.x, t.p1.y - t.p0.y, t.p1.z - t.p0.z};
    const Point3 e2{t.p2.x - t.p0.x, t.p2.y - t.p0.y, t.p2.z - t.p0.z};
    if (facing(e1, e2) > 0.0f) return {0, 1, 2};
    if (facing(e2, e1) > 0.0f) return {0, 2, 1};
    // 9 is no corner position, so it marks a triangle that must be refused.
    return {9, 9, 9};
}

TEST(OrientTriangle, AgreesWithBothOrdersFacingsOnRandomTriangles) {
    std::mt19937 bits(3);
    const auto value = [&](int i) {
        const std::uint32_t pattern = bits();
        float s;
        std::memcpy(&s, &pattern, sizeof s);  // any bit pattern: tiny, huge, infinite, NaN
        // All twelve numbers of a triangle get the same i, so one triangle in three is made wholly
        // of raw bit patterns. The others use integers from -1000 to 1000 times a power of two
        // from 2^-40 to 2^19.
        return i % 3 == 0 ? s
                          : std::ldexp(static_cast<float>(pattern % 2001) - 1000.0f,
                                       int(pattern % 60) - 40);
    };
    for (int i = 0; i < 300000; ++i) {
        // Braces evaluate their elements from left to right, so the generator fills the
        // coordinates in a fixed order.
        const StlTriangle t{{value(i), value(i), value(i)},
                            {value(i), value(i), value(i)},
                            {value(i), value(i), value(i)},
                            {value(i), value(i), value(i)}};
        const std::array<std::uint8_t, 3> expected = by_both_facings(t);
        // Both outcomes are checked: a returned order must equal the expected one, and an error is
        // right only where the reference has 9.
        try {
            ASSERT_EQ(orient_triangle(t).corner, expected) << i;
        } catch (const FatalError&) {
            ASSERT_EQ(expected[0], 9) << i;
        }
    }
}

}  // namespace
}  // namespace krinconv
