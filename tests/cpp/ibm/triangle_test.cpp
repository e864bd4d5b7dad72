/*
 * Checks how corner points become triangle records, how index rows become a list, and how
 * oversized triangles are cut in place. Small hand-worked lists first pin down the child order and
 * where swap-removal puts the last element. split_one_at_a_time then states that rule as a plain
 * loop, and later tests require split_large_triangles to give the same bytes for random and
 * hand-picked lists. Splitting changes its list, so each side of a comparison needs its own copy
 * beforehand. The last test turns allocation failure on through c_heap and has to turn it off
 * again.
 */
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/heap_array.hpp"
#include "ibm/triangle.hpp"

namespace orvex {
namespace {

// Exact per component: -0 equals 0, so a zero may carry either sign, while a NaN never matches,
// not even itself.
bool same(Vec3f a, Vec3f b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

struct MakeCase {
    const char* name;
    Vec3f a, b, c;
    float area;  // NaN: expect NaN
    Vec3f normal;
};

TEST(MakeTriangle, AreaAndNormalRule) {
    const float nan = std::nanf("");
    // First row by hand: edges (4,0,0) and (0,2,0) cross to (0,0,8), so the area is 8 / 2 = 4 and
    // the normal (0,0,1). Swapping two corners negates the cross product but keeps its length. An
    // exactly zero length gives the fixed normal (1,0,0), a NaN the zero vector.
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
    // The area is about 5e-8, and the bound 5e-7 is half the 1e-6 length threshold. Unlike an
    // exactly zero cross product, this one yields the zero vector, not (1,0,0).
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
    // Exact equality below holds only if both sides round alike, so a changed order of operations
    // in make_triangle can fail this test.
    const float len = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    EXPECT_EQ(t.area, len * 0.5f);
    EXPECT_TRUE(same(t.normal, {c[0] / len, c[1] / len, c[2] / len}));
}

TEST(BuildTriangleList, OneRecordPerRowInOrderDegenerateKept) {
    const float verts[] = {0, 0, 0, 4, 0, 0, 0, 2, 0, 9, 9, 9};
    // The last row names the first row's vertices backwards, so it starts at vertex 2, (0,2,0),
    // and its normal flips to -z.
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
    // The list is still alive here, so an equal count shows that an empty list owns no heap block.
    EXPECT_EQ(c_heap::live_blocks(), live);
}

TriangleList list_of(std::vector<GeomTriangle> ts) {
    TriangleList l;
    // EXPECT rather than ASSERT, since a fatal assertion returns void and cannot be used in a
    // function that returns a value.
    for (const GeomTriangle& t : ts) EXPECT_TRUE(l.push_back(t));
    return l;
}

const GeomTriangle kArea4 = make_triangle({0, 0, 0}, {4, 0, 0}, {0, 2, 0});

TEST(SplitLargeTriangles, LimitEqualToChildAreaStopsAfterOneSplit) {
    TriangleList l = list_of({kArea4});
    // The comparison is strict: 4 > 1 splits into four children of area 1, and 1 > 1 is false, so
    // they stay.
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
    // Children of area 1 still exceed 0.99, so a second round cuts them to 0.25, giving 4 * 4 =
    // 16.
    ASSERT_TRUE(split_large_triangles(l, 0.99f));
    ASSERT_EQ(l.size(), 16u);
    for (const GeomTriangle& t : l) EXPECT_EQ(t.area, 0.25f);
}

TEST(SplitLargeTriangles, SwapRemoveMovesLastIntoSplitSlot) {
    const GeomTriangle b = make_triangle({0, 0, 5}, {1, 0, 5}, {0, 1, 5});
    const GeomTriangle c = make_triangle({0, 0, 7}, {1, 0, 7}, {0, 1, 7});
    TriangleList l = list_of({kArea4, b, c});
    // Removing slot 0 moves c there and leaves [c, b]; the four children then take slots 2 to 5.
    // Both b and c have area 0.5, below the limit, so they are not split.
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

    // A NaN area compares false against the limit and so never counts as too large.
    TriangleList l = list_of({make_triangle({0, 0, 0}, {nan, 0, 0}, {0, 1, 0})});
    ASSERT_TRUE(split_large_triangles(l, 1e-3f));
    EXPECT_EQ(l.size(), 1u);

    // Every positive area exceeds a limit of 0 or -1, so these must mean no splitting rather than
    // splitting without end.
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
    // Area 4e-14 takes three quarterings to fall below 1e-15 (1e-14, 2.5e-15, 6.25e-16), which
    // shows that the unsplittable triangle in slot 0 does not stop work on later slots.
    const GeomTriangle small = make_triangle({0, 0, 0}, {4e-7f, 0, 0}, {0, 2e-7f, 0});
    TriangleList l = list_of({t, small});
    ASSERT_TRUE(split_large_triangles(l, 1e-15f));
    EXPECT_TRUE(same(l[0].corner0, t.corner0));
    EXPECT_TRUE(same(l[0].corner1, t.corner1));
    EXPECT_EQ(l[0].area, t.area);
    for (std::size_t i = 1; i < l.size(); ++i) EXPECT_LE(l[i].area, 1e-15f) << i;
}

// The rule the split's order is defined by, one triangle at a time: take
// slot i; split it by swap-removing it and appending its children, or move on.
void split_one_at_a_time(TriangleList& l, std::vector<std::uint64_t>& rows, float max_area) {
    // The index advances only when a triangle is kept. After a split, slot i holds the former last
    // element, or the first child if i was the last slot, and that one must be examined too.
    for (std::size_t i = 0; i < l.size();) {
        const GeomTriangle t = l[i];
        const Vec3f m01 = (t.corner0 + t.corner1) * 0.5f;
        const Vec3f m12 = (t.corner1 + t.corner2) * 0.5f;
        const Vec3f m20 = (t.corner2 + t.corner0) * 0.5f;
        const Vec3f c0 = t.corner0, c1 = t.corner1, c2 = t.corner2;
        // Written as a negated > so that a NaN area is kept. The four midpoint tests ask, child by
        // child, whether rounding made that child equal to its parent; splitting such a triangle
        // would repeat forever.
        if (!(t.area > max_area) || (same(m01, c1) && same(m20, c2)) ||
            (same(m01, c0) && same(m12, c2)) || (same(m01, c0) && same(m12, c1) && same(m20, c2)) ||
            (same(m20, c0) && same(m12, c1))) {
            ++i;
            continue;
        }
        // Read before the removal, because rows[i] is overwritten to mirror swap_remove; all four
        // children inherit it.
        const std::uint64_t row = rows[i];
        l.swap_remove(i);
        rows[i] = rows.back();
        rows.pop_back();
        for (const GeomTriangle& c : {make_triangle(c0, m01, m20), make_triangle(m01, c1, m12),
                                      make_triangle(m01, m12, m20), make_triangle(m20, m12, c2)}) {
            ASSERT_TRUE(l.push_back(c));
            rows.push_back(row);
        }
    }
}

// Random triangles of areas spread over many quarterings of the limit, with
// degenerate, NaN and one-float-wide ones among them.
TriangleList random_list(std::mt19937& rng, std::size_t n) {
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> kind(0, 19);
    std::uniform_int_distribution<int> scale(0, 7);
    TriangleList l;
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3f a{unit(rng), unit(rng), unit(rng)};
        // Each halving of s quarters the typical area, so the eight scales from 1 to 1/128 need
        // different numbers of rounds.
        const float s = std::ldexp(1.0f, -scale(rng));
        Vec3f b{a.x + s * unit(rng), a.y + s * unit(rng), a.z};
        Vec3f c{a.x + s * unit(rng), a.y, a.z + s * unit(rng)};
        switch (kind(rng)) {
            case 0: c = b; break;
            case 1: b.x = std::nanf(""); break;
            case 2:
                // Coordinates are below 1, so stepping towards 2 gives the next larger float and
                // midpoints can only round to a corner.
                b = {std::nextafter(a.x, 2.0f), a.y, a.z};
                c = {a.x, std::nextafter(a.y, 2.0f), a.z};
                break;
            default: break;
        }
        EXPECT_TRUE(l.push_back(make_triangle(a, b, c)));
    }
    return l;
}

TEST(SplitLargeTriangles, SameOrderAsSplittingOneTriangleAtATime) {
    std::mt19937 rng(5);
    // Lists of one and two triangles, and lists whose rounds cross batches.
    for (const std::size_t n : {1u, 2u, 3u, 40u, 700u, 40000u}) {
        for (const float limit : {1e-1f, 3e-3f, 2e-4f}) {
            SCOPED_TRACE(testing::Message() << n << " triangles, limit " << limit);
            TriangleList want = random_list(rng, n);
            TriangleList got = std::move(*want.copy());
            TriangleList got_alone = std::move(*want.copy());
            std::vector<std::uint64_t> want_rows(n);
            // The offset keeps a source row from equalling its starting slot, so returning slot
            // numbers instead of carried rows would fail.
            for (std::size_t i = 0; i < n; ++i) want_rows[i] = 1000 + i;
            SourceRows got_rows;
            for (const std::uint64_t r : want_rows) ASSERT_TRUE(got_rows.push_back(r));
            split_one_at_a_time(want, want_rows, limit);
            ASSERT_TRUE(split_large_triangles(got, limit, &got_rows));
            // Run again without rows, as tracking them must not alter the resulting triangles.
            ASSERT_TRUE(split_large_triangles(got_alone, limit));
            ASSERT_EQ(got.size(), want.size());
            ASSERT_EQ(got_rows.size(), want.size());
            // Bytes are compared because NaN fields would fail ==, and signs of zero must agree
            // too. The size assertions above keep the read in bounds.
            EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(GeomTriangle)), 0);
            EXPECT_TRUE(std::equal(want_rows.begin(), want_rows.end(), got_rows.begin()));
            ASSERT_EQ(got_alone.size(), want.size());
            EXPECT_EQ(
                std::memcmp(got_alone.data(), want.data(), want.size() * sizeof(GeomTriangle)), 0);
        }
    }
}

// Spines of known lengths: the first triangle's children outlast the
// carried last one's, then the carried one outlasts an arrival's, then only
// the carried one is left to split.
TEST(SplitLargeTriangles, SameOrderWhereEitherSpineOutlastsTheOther) {
    // The area is s * s / 2. Against the limit 0.26, side 1 (0.5) needs one round of splitting and
    // each doubling of s adds one, so side 16 needs five. The z value marks which source a child
    // came from.
    const auto square = [](float s, float z) {
        return make_triangle({0, 0, z}, {s, 0, z}, {0, s, z});
    };
    const std::vector<std::vector<GeomTriangle>> cases = {
        {square(8, 0), square(1, 1), square(2, 2)},
        {square(2, 0), square(1, 1), square(8, 2)},
        {square(1, 0), square(1, 1), square(16, 2)},
        {square(16, 0)},
        {square(4, 0), square(16, 1), square(2, 2), square(8, 3), square(4, 4)},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(k);
        TriangleList want = list_of(cases[k]), got = list_of(cases[k]);
        // Only there because the reference loop needs a row per triangle; the values are not
        // compared.
        std::vector<std::uint64_t> rows(cases[k].size());
        split_one_at_a_time(want, rows, 0.26f);
        ASSERT_TRUE(split_large_triangles(got, 0.26f));
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(GeomTriangle)), 0);
    }
}

TEST(TriangleAllocation, FailureReportsOutOfMemoryAndLeaksNothing) {
    const float verts[] = {0, 0, 0, 4, 0, 0, 0, 2, 0};
    const std::uint32_t tris[] = {0, 1, 2};
    const std::int64_t live = c_heap::live_blocks();
    // From here the next allocation fails; -1 switches this off again.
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
        // The list was built while allocation worked, so the error comes from the splitter needing
        // room for children: area 4 is far above 1e-3.
        auto r = split_large_triangles(*list, 1e-3f);
        c_heap::fail_after(-1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error::OutOfMemory);
    }
    // Both inner scopes have ended, so the lists are destroyed and a higher count would mean that
    // a failure path lost a block.
    EXPECT_EQ(c_heap::live_blocks(), live);
}

}  // namespace
}  // namespace orvex
