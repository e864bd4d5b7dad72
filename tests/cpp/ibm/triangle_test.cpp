#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "base/heap_array.hpp"
#include "ibm/triangle.hpp"

namespace orvex {
namespace {

bool same(Vec3f a, Vec3f b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

struct MakeCase {
    const char* name;
    Vec3f a, b, c;
    float area;  // NaN: expect NaN
    Vec3f normal;
};

TEST(MakeTriangle, AreaAndNormalRule) {
    const float nan = std::nanf("");
    const MakeCase cases[] = {
        {"right triangle", {0, 0, 0}, {4, 0, 0}, {0, 2, 0}, 4.0f, {0, 0, 1}},
        {"reversed orientation", {0, 0, 0}, {0, 2, 0}, {4, 0, 0}, 4.0f, {0, 0, -1}},
        {"tilted", {0, 0, 0}, {0, 3, 0}, {0, 0, 4}, 6.0f, {1, 0, 0}},
        {"coincident corners", {1, 2, 3}, {1, 2, 3}, {1, 2, 3}, 0.0f, {1, 0, 0}},
        {"collinear corners", {0, 0, 0}, {1, 1, 1}, {2, 2, 2}, 0.0f, {1, 0, 0}},
        {"NaN corner", {0, 0, 0}, {nan, 0, 0}, {0, 1, 0}, nan, {0, 0, 0}},
    };
    for (const MakeCase& k : cases) {
        SCOPED_TRACE(k.name);
        const GeomTriangle t = make_triangle(k.a, k.b, k.c);
        EXPECT_TRUE(same(t.corner0, k.a) || std::isnan(k.a.x));
        EXPECT_TRUE(same(t.corner1, k.b) || std::isnan(k.b.x));
        EXPECT_TRUE(same(t.corner2, k.c));
        if (std::isnan(k.area))
            EXPECT_TRUE(std::isnan(t.area));
        else
            EXPECT_EQ(t.area, k.area);
        EXPECT_TRUE(same(t.normal, k.normal))
            << t.normal.x << " " << t.normal.y << " " << t.normal.z;
    }
}

TEST(MakeTriangle, ThinTriangleKeepsAreaButHasNoNormal) {
    // |e1 x e2| = 1e-7: at most 1e-6, yet not zero.
    const GeomTriangle t = make_triangle({0, 0, 0}, {1e-4f, 0, 0}, {0, 1e-3f, 0});
    EXPECT_GT(t.area, 0.0f);
    EXPECT_LE(t.area, 5e-7f);
    EXPECT_TRUE(same(t.normal, {0, 0, 0}));
}

TEST(MakeTriangle, NormalIsQuotientByLength) {
    // Not axis-aligned: each component is c.k / len in f32, no reciprocal.
    const GeomTriangle t =
        make_triangle({0.1f, 0.2f, 0.3f}, {1.7f, -0.4f, 0.9f}, {-0.3f, 1.1f, 2.5f});
    const float e1[3] = {1.7f - 0.1f, -0.4f - 0.2f, 0.9f - 0.3f};
    const float e2[3] = {-0.3f - 0.1f, 1.1f - 0.2f, 2.5f - 0.3f};
    const float c[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                        e1[0] * e2[1] - e1[1] * e2[0]};
    const float len = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    EXPECT_EQ(t.area, len * 0.5f);
    EXPECT_TRUE(same(t.normal, {c[0] / len, c[1] / len, c[2] / len}));
}

TEST(BuildTriangleList, OneRecordPerRowInOrderDegenerateKept) {
    const float verts[] = {0, 0, 0, 4, 0, 0, 0, 2, 0, 9, 9, 9};
    const std::uint32_t tris[] = {0, 1, 2, 3, 3, 3, 2, 1, 0};
    auto list = build_triangle_list(verts, 4, tris, 3);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_TRUE(same((*list)[0].normal, {0, 0, 1}));
    EXPECT_EQ((*list)[1].area, 0.0f);
    EXPECT_TRUE(same((*list)[1].corner0, {9, 9, 9}));
    EXPECT_TRUE(same((*list)[2].corner0, {0, 2, 0}));
    EXPECT_TRUE(same((*list)[2].normal, {0, 0, -1}));
}

TEST(BuildTriangleList, NoTrianglesAllocatesNothing) {
    const std::int64_t live = c_heap::live_blocks();
    const float verts[] = {0, 0, 0};
    auto list = build_triangle_list(verts, 1, nullptr, 0);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    EXPECT_EQ(c_heap::live_blocks(), live);
}

TriangleList list_of(std::vector<GeomTriangle> ts) {
    TriangleList l;
    for (const GeomTriangle& t : ts) EXPECT_TRUE(l.push_back(t));
    return l;
}

const GeomTriangle kArea4 = make_triangle({0, 0, 0}, {4, 0, 0}, {0, 2, 0});

TEST(SplitLargeTriangles, LimitEqualToChildAreaStopsAfterOneSplit) {
    TriangleList l = list_of({kArea4});
    ASSERT_TRUE(split_large_triangles(l, 1.0f));
    ASSERT_EQ(l.size(), 4u);
    // Children in the fixed order: (c0, m01, m20), (m01, c1, m12), (m01, m12, m20), (m20, m12, c2).
    const Vec3f c0{0, 0, 0}, c1{4, 0, 0}, c2{0, 2, 0}, m01{2, 0, 0}, m12{2, 1, 0}, m20{0, 1, 0};
    const Vec3f want[4][3] = {{c0, m01, m20}, {m01, c1, m12}, {m01, m12, m20}, {m20, m12, c2}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(same(l[i].corner0, want[i][0]));
        EXPECT_TRUE(same(l[i].corner1, want[i][1]));
        EXPECT_TRUE(same(l[i].corner2, want[i][2]));
        EXPECT_EQ(l[i].area, 1.0f);
        EXPECT_TRUE(same(l[i].normal, {0, 0, 1}));
    }
}

TEST(SplitLargeTriangles, SplitsUntilNoAreaExceedsLimit) {
    TriangleList l = list_of({kArea4});
    ASSERT_TRUE(split_large_triangles(l, 0.99f));
    ASSERT_EQ(l.size(), 16u);
    for (const GeomTriangle& t : l) EXPECT_EQ(t.area, 0.25f);
}

TEST(SplitLargeTriangles, SwapRemoveMovesLastIntoSplitSlot) {
    const GeomTriangle b = make_triangle({0, 0, 5}, {1, 0, 5}, {0, 1, 5});
    const GeomTriangle c = make_triangle({0, 0, 7}, {1, 0, 7}, {0, 1, 7});
    TriangleList l = list_of({kArea4, b, c});
    ASSERT_TRUE(split_large_triangles(l, 1.0f));
    ASSERT_EQ(l.size(), 6u);
    EXPECT_TRUE(same(l[0].corner0, c.corner0));
    EXPECT_TRUE(same(l[1].corner0, b.corner0));
    EXPECT_TRUE(same(l[2].corner0, {0, 0, 0}));
    EXPECT_TRUE(same(l[3].corner1, {4, 0, 0}));
    EXPECT_TRUE(same(l[5].corner2, {0, 2, 0}));
}

TEST(SplitLargeTriangles, LeavesNaNEmptyAndNonPositiveLimitsAlone) {
    const float nan = std::nanf("");
    TriangleList empty;
    ASSERT_TRUE(split_large_triangles(empty, 1.0f));
    EXPECT_TRUE(empty.empty());

    TriangleList l = list_of({make_triangle({0, 0, 0}, {nan, 0, 0}, {0, 1, 0})});
    ASSERT_TRUE(split_large_triangles(l, 1e-3f));
    EXPECT_EQ(l.size(), 1u);

    for (float limit : {0.0f, -1.0f, nan}) {
        TriangleList m = list_of({kArea4});
        ASSERT_TRUE(split_large_triangles(m, limit));
        EXPECT_EQ(m.size(), 1u) << limit;
    }
}

TEST(SplitLargeTriangles, KeepsATriangleThatWouldRepeatItself) {
    // a has an odd last mantissa bit and b = a + 1 ulp an even one, so every
    // midpoint of a and b rounds to b: the first child (c0, m01, m20) is
    // (c0, c1, c2) again.
    const float a = 1.0f + 0x1p-23f, b = 1.0f + 0x1p-22f;
    const GeomTriangle t = make_triangle({a, a, 0}, {b, a, 0}, {a, b, 0});
    ASSERT_GT(t.area, 1e-15f);
    const GeomTriangle small = make_triangle({0, 0, 0}, {4e-7f, 0, 0}, {0, 2e-7f, 0});
    TriangleList l = list_of({t, small});
    ASSERT_TRUE(split_large_triangles(l, 1e-15f));
    EXPECT_TRUE(same(l[0].corner0, t.corner0));
    EXPECT_TRUE(same(l[0].corner1, t.corner1));
    EXPECT_EQ(l[0].area, t.area);
    for (std::size_t i = 1; i < l.size(); ++i) EXPECT_LE(l[i].area, 1e-15f) << i;
}

TEST(TriangleAllocation, FailureReportsOutOfMemoryAndLeaksNothing) {
    const float verts[] = {0, 0, 0, 4, 0, 0, 0, 2, 0};
    const std::uint32_t tris[] = {0, 1, 2};
    const std::int64_t live = c_heap::live_blocks();
    c_heap::fail_after(0);
    {
        auto list = build_triangle_list(verts, 3, tris, 1);
        ASSERT_FALSE(list);
        EXPECT_EQ(list.error(), Error::OutOfMemory);
    }
    c_heap::fail_after(-1);
    {
        auto list = build_triangle_list(verts, 3, tris, 1);
        ASSERT_TRUE(list);
        c_heap::fail_after(0);
        auto r = split_large_triangles(*list, 1e-3f);
        c_heap::fail_after(-1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error::OutOfMemory);
    }
    EXPECT_EQ(c_heap::live_blocks(), live);
}

}  // namespace
}  // namespace orvex
