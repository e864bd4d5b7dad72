#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "process/mesh_summary.hpp"
#include "support/parallel.hpp"

namespace krinconv {
namespace {

// The volume is printed: it must be the sum of the tetrahedra in triangle
// order, to the last bit, whatever the number of threads.
TEST(SignedVolume, SumsInTriangleOrderOnAnyThreadCount) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    std::uniform_int_distribution<int> scale(-12, 12);  // magnitudes whose sums round
    std::vector<Point3> vertices(50000);
    for (Point3& v : vertices) {
        const float s = std::ldexp(1.0f, scale(random));
        v = {s * coordinate(random), s * coordinate(random), s * coordinate(random)};
    }
    std::uniform_int_distribution<std::uint32_t> vertex(0, vertices.size() - 1);
    std::vector<TriangleIndices> triangles(300000);  // several chunks of any size worth having
    for (TriangleIndices& t : triangles) t = {vertex(random), vertex(random), vertex(random)};

    const auto term = [&](const TriangleIndices& t) {
        const Point3 a = vertices[t[0]], b = vertices[t[1]], c = vertices[t[2]];
        return double(a.x) * (double(b.y) * c.z - double(b.z) * c.y) +
               double(a.y) * (double(b.z) * c.x - double(b.x) * c.z) +
               double(a.z) * (double(b.x) * c.y - double(b.y) * c.x);
    };
    double in_order = 0, in_halves[2] = {0, 0};
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        in_order += term(triangles[i]);
        in_halves[2 * i / triangles.size()] += term(triangles[i]);
    }
    ASSERT_NE(in_order, in_halves[0] + in_halves[1]);  // the order shows in the digits
    for (const unsigned threads : {1u, 2u, 4u, 7u}) {
        set_thread_count(threads);
        EXPECT_EQ(signed_volume(vertices, triangles), in_order / 6) << threads << " threads";
    }
    set_thread_count(0);
    EXPECT_EQ(signed_volume(vertices, {}), 0.0);
}

}  // namespace
}  // namespace krinconv
