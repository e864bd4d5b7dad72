// The triangle-box touch test on the cases that decide it, and refinement to
// a surface or in a box when the block array cannot grow.
#include "forest/surface_refinement.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <iterator>
#include <random>
#include <string>
#include <tuple>

#include "base/heap_array.hpp"
#include "forest/box_refinement.hpp"
#include "forest/triangle_box.hpp"
#include "forest/validity.hpp"
#include "forest_fixture.hpp"
#include "stderr_capture.hpp"

namespace {

using orvex::Box3;
using orvex::Point3;

struct TouchCase {
    const char* name;
    Point3 a, b, c;
    bool touches;
};

const Box3 kUnitBox{{0, 0, 0}, {1, 1, 1}};

class TriangleBox : public ::testing::TestWithParam<TouchCase> {};

TEST_P(TriangleBox, AnswersAsTheGeometrySays) {
    const TouchCase& t = GetParam();
    EXPECT_EQ(orvex::triangle_touches_box(t.a, t.b, t.c, kUnitBox), t.touches);
    // Neither corner order nor orientation matters.
    EXPECT_EQ(orvex::triangle_touches_box(t.c, t.b, t.a, kUnitBox), t.touches);
    EXPECT_EQ(orvex::triangle_touches_box(t.b, t.c, t.a, kUnitBox), t.touches);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TriangleBox,
    ::testing::Values(
        TouchCase{"inside", {0.2, 0.2, 0.5}, {0.8, 0.2, 0.5}, {0.5, 0.8, 0.5}, true},
        TouchCase{"face_on_upper_face", {-1, -1, 1}, {3, -1, 1}, {-1, 3, 1}, true},
        TouchCase{
            "face_just_above", {-1, -1, 1.0000001}, {3, -1, 1.0000001}, {-1, 3, 1.0000001}, false},
        TouchCase{"corner_on_corner", {1, 1, 1}, {2, 1, 1}, {1, 2, 1.5}, true},
        // Crosses the box's bounds on every axis, yet its plane passes beside the corner (1, 1, 1).
        TouchCase{"plane_beside_corner", {3.1, 0, 0}, {0, 3.1, 0}, {0, 0, 3.1}, false},
        TouchCase{"plane_through_corner", {3, 0, 0}, {0, 3, 0}, {0, 0, 3}, true},
        // Its plane cuts the box near the edge x = y = 1, its bounds overlap the
        // box's: only the cross product of an edge with the z axis separates.
        TouchCase{"beside_edge", {1.5, 0.6, 0}, {0.6, 1.5, 0}, {1.5, 1.5, -1}, false},
        TouchCase{"across_edge", {1.3, 0.6, 0}, {0.6, 1.3, 0}, {1.3, 1.3, -1}, true},
        TouchCase{"segment_through", {-1, 0.5, 0.5}, {0.5, 0.5, 0.5}, {2, 0.5, 0.5}, true},
        TouchCase{"segment_through_side", {1.6, 0, 0.5}, {0.8, 0.8, 0.5}, {0, 1.6, 0.5}, true},
        TouchCase{"segment_past_edge", {2.1, 0, 0.5}, {1.05, 1.05, 0.5}, {0, 2.1, 0.5}, false},
        TouchCase{"point_on_edge", {1, 0.5, 0}, {1, 0.5, 0}, {1, 0.5, 0}, true},
        TouchCase{"point_outside", {1, 0.5, -1e-9}, {1, 0.5, -1e-9}, {1, 0.5, -1e-9}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The children of the parent [0, 2]^3, grown by `grow`, as child_boxes orders them.
void grown_children(double grow, Box3 (&boxes)[8]) {
    for (int c = 0; c < 8; ++c) {
        for (int k = 0; k < 3; ++k) {
            const double lo = (c >> k) & 1;
            boxes[c].lo[k] = lo - grow;
            boxes[c].hi[k] = lo + 1 + grow;
        }
    }
}

orvex::Triangle triangle_from(const std::array<float, 9>& corners) {
    const std::uint32_t row[] = {0, 1, 2};
    return orvex::triangle_of(corners.data(), row);
}

// The per-parent test answers child by child as the plain test does on the
// promoted corners, for the children it is asked about.
void expect_plain_answers(const orvex::Triangle& t, double grow) {
    Box3 boxes[8];
    grown_children(grow, boxes);
    for (const int skip : {0, 0x5A}) {
        const int hit = orvex::touched_children(t, boxes, skip);
        for (int c = 0; c < 8; ++c) {
            const bool plain =
                orvex::triangle_touches_box(t.corner(0), t.corner(1), t.corner(2), boxes[c]);
            EXPECT_EQ(orvex::touches(t, boxes[c]), plain) << "child " << c;
            EXPECT_EQ((hit >> c) & 1, ((skip >> c) & 1) ? 0 : int{plain}) << "child " << c;
        }
    }
}

const float kBelow = std::nextafter(1.0f, 0.0f);
const float kAbove = std::nextafter(1.0f, 2.0f);

struct ChildCase {
    const char* name;
    std::array<float, 9> corners;
};

class ChildTouch : public ::testing::TestWithParam<std::tuple<ChildCase, double>> {};

TEST_P(ChildTouch, AnswersAsThePlainTest) {
    const auto& [t, grow] = GetParam();
    expect_plain_answers(triangle_from(t.corners), grow);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildTouch,
    ::testing::Combine(
        ::testing::Values(
            ChildCase{"in_one_child", {0.2f, 0.2f, 0.5f, 0.8f, 0.2f, 0.5f, 0.5f, 0.8f, 0.5f}},
            ChildCase{"on_the_split_face", {1, 0.2f, 0.3f, 1, 1.7f, 0.4f, 1, 0.9f, 1.6f}},
            ChildCase{"a_float_above_the_face",
                      {kAbove, 0.2f, 0.3f, kAbove, 1.7f, 0.4f, kAbove, 0.9f, 1.6f}},
            ChildCase{"a_float_wide_across_the_face",
                      {kBelow, 0.2f, 0.3f, kAbove, 1.7f, 0.4f, kBelow, 0.9f, 1.6f}},
            // Through the edge x = y = 1 the four lower-z children share.
            ChildCase{"across_the_shared_edge", {1.5f, 0.5f, 0.2f, 0.5f, 1.5f, 0.2f, 1, 1, 0.8f}},
            ChildCase{"beside_the_shared_edge",
                      {1.5f, 0.6f, 0.2f, 0.6f, 1.5f, 0.2f, 1.5f, 1.5f, 0.8f}},
            // Its plane x + y + z = 3 meets child 0 and child 7 at the corner all share.
            ChildCase{"through_the_shared_corner", {2, 0.5f, 0.5f, 0.5f, 2, 0.5f, 0.5f, 0.5f, 2}},
            ChildCase{"a_float_past_the_corner",
                      {2, 0.5f, kAbove / 2, 0.5f, 2, kAbove / 2, 0.5f, 0.5f, 2}},
            ChildCase{"a_point_on_the_corner", {1, 1, 1, 1, 1, 1, 1, 1, 1}},
            ChildCase{"a_point_a_float_off", {kAbove, 1, kBelow, kAbove, 1, kBelow, kAbove, 1, kBelow}},
            ChildCase{"a_segment_along_an_edge", {1, 1, 0.5f, 1, 1, 1.5f, 1, 1, 1}},
            ChildCase{"a_segment_across_a_face", {0.5f, 0.5f, 1, 1.5f, 1.5f, 1, 1, 1, 1}},
            ChildCase{"outside_the_parent", {2.5f, 0, 0, 3, 1, 0, 2.5f, 1, 1}}),
        ::testing::Values(0.0, 0.25, 1e-7)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_grown_" +
               std::to_string(static_cast<int>(std::get<1>(info.param) * 1e8));
    });

// Corners drawn from the values that put bounds on, a float off and across
// the split planes and the parent's faces: many triangles only the plain
// test decides.
TEST(ChildTouchAtTheSplits, AnswersAsThePlainTest) {
    const float values[] = {-0.25f, 0, 0.5f, kBelow, 1, kAbove, 1.5f, 2, 2.25f};
    std::mt19937 draw(20);
    std::uniform_int_distribution<int> pick(0, std::size(values) - 1);
    for (int n = 0; n < 4000; ++n) {
        std::array<float, 9> corners;
        for (float& v : corners) v = values[pick(draw)];
        const orvex::Triangle t = triangle_from(corners);
        expect_plain_answers(t, 0.0);
        expect_plain_answers(t, 0.25);
        if (HasFailure()) FAIL() << "triangle " << n;
    }
}

struct Refinement {
    const char* name;
    orvex::Result<std::uint64_t> (*run)(orvex::Forest<3>&);
};

orvex::Result<std::uint64_t> refine_to_triangle(orvex::Forest<3>& f) {
    static const float vertices[] = {0.3f, 0.2f, 0.5f, 1.7f, 0.4f, 0.6f, 0.9f, 1.8f, 1.1f};
    static const std::uint32_t triangles[] = {0, 1, 2};
    const std::int8_t levels[] = {4};
    return orvex::refine_to_surface(f, {vertices, 3, triangles, 1},
                                    orvex::Demand(levels, 1, 0, 1.0));
}

orvex::Result<std::uint64_t> refine_in_box(orvex::Forest<3>& f) {
    return orvex::refine_box(f, {{0.3, 0.2, 0.5}, {1.7, 0.4, 0.6}}, 4);
}

class MemoryFailure : public ::testing::TestWithParam<Refinement> {};

// Allocations failing from the first on, then from ever later ones, end the
// refinement with OutOfMemory and a forest that is still valid and balanced.
TEST_P(MemoryFailure, LeavesAValidBalancedForest) {
    const auto refine = GetParam().run;
    std::uint64_t full = 0;
    {
        OwnedForest<3> f({2, 2, 2});
        auto made = refine(f.forest());
        ASSERT_TRUE(made);
        full = *made;
    }
    int failures = 0;
    for (std::int64_t n = 0;; n += 1 + n / 2) {
        OwnedForest<3> f({2, 2, 2});
        StderrCapture cap;
        orvex::c_heap::fail_after(n);
        auto made = refine(f.forest());
        orvex::c_heap::fail_after(-1);
        std::string why;
        ASSERT_TRUE(orvex::forest_is_valid<3>(f.forest(), &why)) << n << ": " << why;
        ASSERT_TRUE(orvex::is_balanced<3>(f.forest(), &why)) << n << ": " << why;
        if (made) {
            EXPECT_EQ(*made, full);
            break;
        }
        EXPECT_EQ(made.error(), orvex::Error::OutOfMemory);
        ++failures;
    }
    EXPECT_GT(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Refinements, MemoryFailure,
                         ::testing::Values(Refinement{"to_a_triangle", &refine_to_triangle},
                                           Refinement{"in_a_box", &refine_in_box}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
