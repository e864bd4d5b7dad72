#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "forest/search.hpp"
#include "ibm/block_lookup.hpp"
#include "test_forest.hpp"

namespace orvex {
namespace {

using test::Box;
using test::TestForest;

// Points where a remembered box and the search could disagree: block corners
// and the floats just beside them, the domain's upper faces, outside points,
// and random points, in a shuffled order so that memo slots get reused.
std::vector<Vec3f> probe_points(const TestForest& f, std::mt19937& rng) {
    std::vector<Vec3f> pts;
    const auto beside = [](float v, int step) {
        return step == 0 ? v : std::nextafter(v, step < 0 ? -INFINITY : INFINITY);
    };
    for (std::uint64_t i = 0; i < f.n_blocks(); ++i) {
        const Box b = f.box(f.block(i));
        for (int step : {-1, 0, 1}) {
            pts.push_back({beside(b.min.x, step), beside(b.min.y, step), beside(b.min.z, step)});
            pts.push_back({beside(b.max.x, step), b.min.y, beside(b.max.z, step)});
        }
    }
    std::uniform_real_distribution<float> u(-0.5f, 10.0f);
    for (int k = 0; k < 4000; ++k) pts.push_back({u(rng), u(rng), u(rng)});
    std::shuffle(pts.begin(), pts.end(), rng);
    // Runs of neighbouring points, as a mesh gives them.
    for (int k = 0; k < 2000; ++k) {
        const Vec3f p = pts[k];
        pts.push_back({p.x + 1e-3f, p.y, p.z});
    }
    return pts;
}

TEST(LevelBlockLookup, AnswersWhatTheSearchAnswers) {
    // Block size 3: normalising a point rounds, as it does in use.
    TestForest f({3, 2, 2}, 3.0f);
    std::mt19937 rng(11);
    for (int k = 0; k < 30; ++k) {
        const std::uint64_t i = rng() % f.n_blocks();
        if (f.block(i).is_leaf() && block3d__lvl(&f.block(i)) < 3) f.divide(i);
    }
    ASSERT_EQ(f.get()->max_lvl, 3);
    const std::vector<Vec3f> pts = probe_points(f, rng);
    for (int lvl = 0; lvl <= 4; ++lvl) {
        SCOPED_TRACE(lvl);
        LevelBlockLookup lookup(*f.get(), lvl);
        int found = 0;
        for (const Vec3f& p : pts) {
            const float pos[3] = {p.x, p.y, p.z};
            const Block3d* want =
                find_block<3>(f.get(), BlockQuery<3>::position(pos), OptLevel::at(lvl));
            ASSERT_EQ(lookup.at(p), want) << p.x << " " << p.y << " " << p.z;
            found += want != nullptr;
        }
        if (lvl <= 3) {
            EXPECT_GT(found, 0);
        }
        const LevelCells cells(f.get()->block_size, lvl);
        for (const Vec3f& p : pts) {
            const LevelCell c = cells.of(p);
            const std::int32_t coords[3] = {c.x, c.y, c.z};
            ASSERT_EQ(
                lookup.at_cell(c),
                find_block<3>(f.get(), BlockQuery<3>::coordinates(coords, lvl), OptLevel::at(lvl)));
        }
    }
}

}  // namespace
}  // namespace orvex
