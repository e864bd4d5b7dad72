#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "process/orientation.hpp"
#include "support/fatal.hpp"

namespace krinconv {
namespace {

const Point3 o{0, 0, 0}, x{1, 0, 0}, y{0, 1, 0};

TEST(OrientTriangle, KeepsOrSwapsTheLastTwoCorners) {
    struct Case {
        StlTriangle triangle;
        std::array<std::uint8_t, 3> corner;
    };
    const Case cases[] = {
        {{o, x, y, {0, 0, 1}}, {0, 1, 2}},
        {{o, x, y, {0, 0, -1}}, {0, 2, 1}},
        {{o, y, x, {0, 0, 1}}, {0, 2, 1}},
        {{o, x, y, {0.99f, 0, 0.141067f}}, {0, 1, 2}},   // tilted far, d small but positive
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
    const Case cases[] = {
        {{o, x, y, {1, 0, 0}},
         "Normal invalid for triangle [(0.00, 0.00, 0.00), (1.00, 0.00, 0.00), (0.00, 1.00, 0.00)] normal (1.00, 0.00, 0.00)"},
        {{o, x, {2, 0, 0}, {0, 0, 1}},  // zero-length cross product
         "Normal invalid for triangle [(0.00, 0.00, 0.00), (1.00, 0.00, 0.00), (2.00, 0.00, 0.00)] normal (0.00, 0.00, 1.00)"},
        {{o, x, y, {nan, 0, 0}},
         "Normal invalid for triangle [(0.00, 0.00, 0.00), (1.00, 0.00, 0.00), (0.00, 1.00, 0.00)] normal (nan, 0.00, 0.00)"},
        {{{-1.005f, 2.5f, 0}, {1e6f, 0, 0}, y, {1, 0, 0}},
         "Normal invalid for triangle [(-1.00, 2.50, 0.00), (1000000.00, 0.00, 0.00), (0.00, 1.00, 0.00)] normal (1.00, 0.00, 0.00)"},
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

}  // namespace
}  // namespace krinconv
