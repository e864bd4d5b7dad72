/*
 * Follows triangles from raw coordinates to a mesh with shared vertices: coordinates become
 * integer keys, corners with equal keys become one numbered vertex, and triangles become index
 * triples turned to agree with their normals. The expected values are worked out here by plain
 * serial code and compared exactly. Tests that change the thread count, which is shared by the
 * whole process, set it back to 0 when they end.
 */
#include <cmath>
#include <cstring>
#include <algorithm>
#include <limits>
#include <map>
#include <tuple>
#include <random>

#include <gtest/gtest.h>

#include "process/join.hpp"
#include "support/fatal.hpp"
#include "support/parallel.hpp"

namespace krinconv {
namespace {

constexpr std::int32_t max32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t min32 = std::numeric_limits<std::int32_t>::min();

// A key is the coordinate times 100000, rounded to an integer and clamped to the 32-bit range,
// with NaN giving 0. For example 2.5e-5 scales to 2.5 and gives 3, while 1.000004 scales to
// 100000.4 and gives 100000.
TEST(KeyOf, RoundsHalfAwayFromZeroAndSaturates) {
    struct Case {
        float s;
        std::int32_t key;
    };
    // 21474.8f gives 2147480064 and not 2147480000 because the product is a float, and floats just
    // below 2^31 are 128 apart. 21474.84f scales past 2147483647 and so saturates.
    const Case cases[] = {
        {1.0f, 100000},     {1.000004f, 100000}, {1.000006f, 100001}, {0.000005f, 1},
        {-0.000005f, -1},   {0.000004f, 0},      {-0.000004f, 0},     {0.0f, 0},
        {-0.0f, 0},         {2.5e-5f, 3},        {-2.5e-5f, -3},      {1.5e-5f, 2},
        {21474.84f, max32}, {30000.0f, max32},   {-21474.84f, min32}, {-30000.0f, min32},
        {INFINITY, max32},  {-INFINITY, min32},  {std::nanf(""), 0},  {21474.8f, 2147480064},
    };
    for (const Case& c : cases) EXPECT_EQ(key_of(c.s), c.key) << c.s;
}

TEST(KeyOf, AgreesWithWideRoundingEverywhere) {
    std::mt19937 bits(11);
    for (int i = 0; i < 200000; ++i) {
        float s;
        const std::uint32_t pattern = bits();
        std::memcpy(&s, &pattern, sizeof s);
        // Raw bit patterns spread evenly over the exponents, so most of them saturate or round to
        // 0. Even rounds instead take an integer from -2000000 to 1999999 divided by a power of
        // two up to 2^39, which gives many keys in between.
        if (i % 2 == 0)
            s = std::ldexp(static_cast<float>(pattern % 4000000) - 2000000.0f, -int(pattern % 40));
        // The product stays in float on purpose: its rounding is part of the key. Scaling in
        // double would give other halves and other expected keys.
        const float scaled = s * 100000.0f;
        // Only a NaN input gives a NaN product here, since infinity times 100000 stays infinite.
        // Casting NaN to an integer is undefined, so the reference below cannot handle it.
        if (std::isnan(scaled)) continue;
        const double rounded = std::round(static_cast<double>(scaled));  // halves away from zero
        // The limits are compared before the cast, because casting a double outside the 32-bit
        // range is undefined. Both limits are exact in double.
        const std::int32_t expected = rounded >= 2147483647.0 ? max32
                                      : rounded <= -2147483648.0
                                          ? min32
                                          : static_cast<std::int32_t>(rounded);
        ASSERT_EQ(key_of(s), expected) << s;
    }
}

TEST(VertexKeys, EveryLaneAgreesWithKeyOf) {
    std::vector<float> values{0.0f,        -0.0f,     0.000005f,   -0.000005f,    2.5e-5f,
                              -2.5e-5f,    21474.8f,  21474.84f,   -21474.84f,    21474.835f,
                              -21474.836f, INFINITY,  -INFINITY,   std::nanf(""), 1e30f,
                              -1e30f,      1.000006f, 8388608e-5f, -8388607.5e-5f};
    std::mt19937 bits(5);
    // Stops at exactly 90000 values, the first multiple of 9 that is large enough, which makes
    // 10000 triangles of nine coordinates with nothing left over.
    while (values.size() % 9 != 0 || values.size() < 90000) {
        const std::uint32_t pattern = bits();
        float s;
        std::memcpy(&s, &pattern, sizeof s);
        if (values.size() % 2 == 0)
            s = std::ldexp(static_cast<float>(pattern % 4000000) - 2000000.0f, -int(pattern % 40));
        values.push_back(s);
    }
    // Every value in every lane: the list read from each of its nine rotations.
    for (std::size_t rotation = 0; rotation < 9; ++rotation) {
        std::vector<StlTriangle> triangles(values.size() / 9);
        for (std::size_t i = 0; i < triangles.size(); ++i) {
            const auto at = [&](std::size_t k) {
                // The index wraps at the end of the list. With rotation 1, the first triangle
                // starts at value 1 and the last coordinate of triangle 9999 is value 90000 %
                // 90000 = 0.
                return values[(9 * i + k + rotation) % values.size()];
            };
            triangles[i] = {
                {at(0), at(1), at(2)}, {at(3), at(4), at(5)}, {at(6), at(7), at(8)}, {0, 0, 1}};
        }
        // Three keys per triangle, in the order p0, p1, p2: corner c of triangle i is at 3 * i +
        // c.
        std::vector<VertexKey> keys(3 * triangles.size());
        vertex_keys(triangles, keys.data());
        for (std::size_t i = 0; i < triangles.size(); ++i) {
            const Point3 corners[] = {triangles[i].p0, triangles[i].p1, triangles[i].p2};
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(keys[3 * i + c], vertex_key(corners[c])) << i << ' ' << c;
        }
    }
}

// Stands in for the callback that index_vertices uses to say where a bad triangle came from. The
// meshes passed through joined can all be oriented, so this text should not show up.
std::string nowhere(std::size_t) { return "nowhere"; }

// Takes the list by value, so that whatever index_vertices writes into it stays in the copy.
// Callers go on to compare the result with their own list or to join it again.
JoinedMesh joined(std::vector<StlTriangle> triangles) {
    return join_vertices(index_vertices(triangles, nowhere));
}

TEST(JoinVertices, SharedCornersAndOrientation) {
    // near_x scales to 100000.4 and gets the key 100000, the same as x, so both are vertex 1 and
    // the coordinates of near_x do not reach the mesh.
    const Point3 o{0, 0, 0}, x{1, 0, 0}, y{0, 1, 0}, xy{1, 1, 0}, near_x{1.000004f, 0, 0};
    // As read: {0, 1, 2}, {1, 2, 3} facing down, and a sliver narrower than
    // the key resolution, {1, 1, 2}, facing down too.
    const JoinedMesh mesh =
        joined({{o, x, y, {0, 0, 1}}, {near_x, y, xy, {0, 0, 1}}, {x, near_x, y, {0, 0, -1}}});
    EXPECT_EQ(mesh.vertices,
              (UninitialisedVector<Point3>{o, x, y, xy}));  // first corner of each key stays
    // The same as keying the oriented corners afresh; a repeated key keeps its repeated index.
    EXPECT_EQ(mesh.triangles,
              (UninitialisedVector<TriangleIndices>{{0, 1, 2}, {1, 3, 2}, {1, 2, 1}}));
}

// The first triangle that cannot be oriented stops the index, named by its
// position, however many chunks and threads there are.
TEST(IndexVertices, TheFirstTriangleThatCannotBeOrientedIsReported) {
    const Point3 o{0, 0, 0}, x{1, 0, 0}, y{0, 1, 0};
    std::vector<StlTriangle> triangles(70000, {o, x, y, {0, 0, 1}});
    // The corners lie in the plane z = 0, so a normal along x is at right angles to the facing of
    // either corner order and neither can be chosen. The later triangle is also bad, so that a
    // thread reaching it first could give the wrong report.
    triangles[50001].normal = triangles[20001].normal = {1, 0, 0};
    for (const unsigned threads : {1u, 4u}) {
        set_thread_count(threads);
        // Each thread count starts from a fresh copy, since the call may change the list it is
        // given.
        std::vector<StlTriangle> overwritten = triangles;
        try {
            index_vertices(overwritten, [](std::size_t at) { return "at " + std::to_string(at); });
            ADD_FAILURE() << "no error";
        } catch (const FatalError& error) {
            EXPECT_STREQ(error.what(),
                         "Normal invalid for triangle [(0.00, 0.00, 0.00), (1.00, 0.00, 0.00), "
                         "(0.00, 1.00, 0.00)] normal (1.00, 0.00, 0.00)\nat 20001");
        }
    }
    set_thread_count(0);
}

TEST(IndexVertices, GrowsPastItsGuessForMeshesWithoutSharedCorners) {
    // Three vertices per triangle, six times what a closed mesh would need.
    std::vector<StlTriangle> triangles;
    for (int i = 0; i < 5000; ++i) {
        const float x = static_cast<float>(i);
        // Each triangle lies in its own plane x = i, so no two share a corner. The order given
        // already faces along +x, as the normal does, so no corners are swapped and the indices
        // can be compared with p0, p1 and p2 directly.
        triangles.push_back({{x, 0, 0}, {x, 1, 0}, {x, 0, 1}, {1, 0, 0}});
    }
    triangles.push_back(triangles[1234]);  // one repeat at the end finds its vertices again
    const JoinedMesh mesh = joined(triangles);
    // 5000 triangles times three corners; the repeated triangle adds none.
    ASSERT_EQ(mesh.vertices.size(), 15000u);
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        EXPECT_EQ(mesh.vertices[mesh.triangles[i][0]], triangles[i].p0);
        EXPECT_EQ(mesh.vertices[mesh.triangles[i][1]], triangles[i].p1);
        EXPECT_EQ(mesh.vertices[mesh.triangles[i][2]], triangles[i].p2);
    }
    EXPECT_EQ(mesh.triangles.back(), mesh.triangles[1234]);
}

// A grid of quads whose triangles come in shuffled order, over many chunks
// and partitions: the numbering is the order of first appearance of the
// corners as read, whatever the thread count.
TEST(IndexVertices, NumbersByFirstAppearanceOnAnyThreadCount) {
    constexpr int n = 200;
    const auto point = [](int i, int j) {
        // Steps of 0.5 and 0.25 are 50000 and 25000 apart as keys and exact in float, so two grid
        // points share a key only when they are the same point.
        return Point3{static_cast<float>(i) * 0.5f, static_cast<float>(j) * 0.25f, 1.0f};
    };
    std::vector<StlTriangle> triangles;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            triangles.push_back({point(i, j), point(i + 1, j), point(i + 1, j + 1), {0, 0, 1}});
            triangles.push_back({point(i, j), point(i + 1, j + 1), point(i, j + 1), {0, 0, 1}});
        }
    std::shuffle(triangles.begin(), triangles.end(), std::mt19937(11));
    // Every third is stored facing down, and orientation turns it back.
    for (std::size_t i = 0; i < triangles.size(); i += 3)
        std::swap(triangles[i].p1, triangles[i].p2);

    // The reference numbering, built in one serial pass: the map gives the number of each key seen
    // so far, and the vector holds the first point that had it.
    std::map<std::tuple<std::int32_t, std::int32_t, std::int32_t>, std::uint32_t> numbers;
    UninitialisedVector<Point3> vertices;
    UninitialisedVector<TriangleIndices> corners;
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        const StlTriangle& t = triangles[i];
        TriangleIndices found;
        const Point3 points[] = {t.p0, t.p1, t.p2};
        for (int c = 0; c < 3; ++c) {
            const VertexKey key = vertex_key(points[c]);
            // The number offered is the current count of vertices. It is stored only when the key
            // is new; otherwise the entry found keeps its earlier number. Numbers thus run 0, 1, 2
            // and on without gaps.
            const auto [at, added] = numbers.try_emplace(
                {key.x, key.y, key.z}, static_cast<std::uint32_t>(vertices.size()));
            if (added) vertices.push_back(points[c]);
            found[c] = at->second;
        }
        // The swap comes after the numbering. Swapping the points first would number p2 before p1
        // wherever both are new, and the order of first appearance is that of the stored corners.
        if (i % 3 == 0) std::swap(found[1], found[2]);
        corners.push_back(found);
    }
    // 201 * 201 = 40401 grid points, shared by 80000 triangles.
    ASSERT_EQ(vertices.size(), std::size_t{(n + 1) * (n + 1)});
    for (const unsigned threads : {1u, 2u, 4u, 7u}) {
        set_thread_count(threads);
        const JoinedMesh mesh = joined(triangles);
        EXPECT_EQ(mesh.vertices, vertices) << threads << " threads";
        EXPECT_EQ(mesh.triangles, corners) << threads << " threads";
    }
    set_thread_count(0);
}

TEST(JoinVertices, EmptyMesh) {
    const JoinedMesh mesh = joined({});
    EXPECT_TRUE(mesh.vertices.empty());
    EXPECT_TRUE(mesh.triangles.empty());
}

}  // namespace
}  // namespace krinconv
