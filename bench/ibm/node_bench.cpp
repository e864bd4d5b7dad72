// Node generation and affected blocks on a closed body of about a million
// triangles, in a forest refined around its surface to level 4. Prints rates
// and the ratio of the build to its floor: one block search per produced node
// plus writing the produced record, timed in the same run.
//
// Usage: ibm_node_bench [cuts_per_edge=362] [min_area_lvl0=0.64] [max_area_lvl0=2.56]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "forest/search.hpp"
#include "native.h"
#include "sphere_mesh.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Each timing repeats its work this many times and keeps the fastest run.
constexpr int kRuns = 3;
// Passes for levels 0 to 3 leave the finest blocks at level 4, so tables indexed by level need
// kLevels + 1 entries.
constexpr int kLevels = 4;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Linux gives ru_maxrss in KiB, hence the division by 1024. The value is a high-water mark that
// does not fall when memory is freed, so each reading must be taken before any later allocation
// that should not count.
double peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024.0;
}

// Divides, level by level, every leaf whose box the sphere's surface crosses.
void refine_around_surface(std::uint64_t forest, const float c[3], float r) {
    const float s = forest3d__block_size(forest);
    for (int lvl = 0; lvl < kLevels; ++lvl) {
        std::vector<std::uint64_t> todo;
        // Blocks are collected first and divided afterwards, because dividing adds blocks and
        // would change the range this loop walks.
        for (std::uint64_t i = 0; i < forest3d__n_blocks(forest); ++i) {
            const Block3d* b = forest3d__get_block(forest, i);
            if (!b->is_leaf() || block3d__lvl(b) != lvl) continue;
            // The edge halves with each level: with root blocks of 16, a level 2 block is 4 wide.
            const float e = s * std::ldexp(1.0f, -lvl);
            // Squared distances from the sphere's centre to the nearest and farthest points of the
            // box, summed axis by axis. An axis spanning 3 to 7 from the centre adds 9 and 49; one
            // spanning -2 to 5 contains the centre, so it adds 0 and 25.
            double near = 0, far = 0;
            for (int k = 0; k < 3; ++k) {
                const double lo = b->pos[k] * s - c[k], hi = lo + e;
                const double d = lo > 0 ? lo : hi < 0 ? -hi : 0;
                near += d * d;
                far += std::max(lo * lo, hi * hi);
            }
            // The surface crosses the box exactly when the radius lies between the two distances.
            // A box wholly inside the sphere has far < r, and one wholly outside has near > r.
            if (std::sqrt(near) <= r && r <= std::sqrt(far)) todo.push_back(i);
        }
        // The leaf test is repeated because an earlier division in this loop may already have
        // divided a listed block.
        for (std::uint64_t i : todo)
            if (forest3d__get_block(forest, i)->is_leaf()) forest3d__divide_block(forest, i);
    }
}

// Keeps the smallest time added; the huge start value makes the first run replace it.
struct Timing {
    double best = 1e300;
    void add(double s) { best = std::min(best, s); }
};

// Derives all three figures from the best time: 1,000,000 nodes in 0.2 s print as 200 ms, 5 M
// nodes/s and 200 ns/node.
void report(const char* what, std::uint64_t n, const Timing& t) {
    std::printf("%-58s %9.1f ms  %7.2f M nodes/s  %7.1f ns/node\n", what, t.best * 1e3,
                n / t.best / 1e6, t.best * 1e9 / n);
}

}  // namespace

int main(int argc, char** argv) {
    const int cuts = argc > 1 ? std::atoi(argv[1]) : 362;
    const float min_area = argc > 2 ? std::strtof(argv[2], nullptr) : 0.64f;
    const float max_area = argc > 3 ? std::strtof(argv[3], nullptr) : 2.56f;

    // With radius 20 the sphere spans 12.3 to 52.3 in x and similar ranges in y and z, so it stays
    // inside the 64-wide domain.
    const float center[3] = {32.3f, 31.7f, 32.1f};
    const float radius = 20.0f;
    const orvex::test::Mesh mesh = orvex::test::sphere_mesh(center, radius, cuts);

    const std::uint64_t roots[3] = {4, 4, 4};
    const std::uint8_t periodic[3] = {0, 0, 0};
    const float offset[3] = {0, 0, 0}, scale[3] = {1, 1, 1};
    // Four root blocks of 16 per axis give a domain of 0 to 64, which the start and end corners
    // passed to the build must match.
    const std::uint64_t forest = forest3d__create(roots, periodic, 16.0f, offset, scale);
    refine_around_surface(forest, center, radius);
    // Points into the forest held under the handle, so it must not be used after forest3d__free.
    const Forest3d* f = forest3d__get_forest(forest);
    std::printf(
        "sphere of %llu triangles in a 4x4x4 forest of %llu blocks, max level %d; "
        "area window at level 0 [%g, %g]\n",
        (unsigned long long)mesh.n_tris(), (unsigned long long)f->blocks.len, f->max_lvl, min_area,
        max_area);
    // Read before the first build, so that the later difference shows what the build added to the
    // peak.
    const double rss_setup = peak_rss_mib();

    const float start[3] = {0, 0, 0}, end[3] = {64, 64, 64};
    Timing build;
    std::vector<orvex::nodeIBM> nodes;
    double rss_build = 0;
    for (int run = 0; run < kRuns; ++run) {
        std::uint64_t n = 0;
        const auto t0 = Clock::now();
        orvex::nodeIBM* p =
            ibm__geometry_nodes_build(mesh.verts.data(), mesh.n_verts(), mesh.tris.data(),
                                      mesh.n_tris(), f, min_area, max_area, start, end, &n);
        // The clock is read before the nodes are copied or freed, which keeps both out of the
        // build time.
        build.add(seconds_since(t0));
        // Only the first run can show the build's own peak, and it is read before the copy into
        // `nodes` would raise it. The copy is the input of the floor and marking timings below.
        if (run == 0) {
            rss_build = peak_rss_mib();
            nodes.assign(p, p + n);
        }
        ibm__geometry_nodes_free(p);
    }
    // The rates and the per-node figures below divide by the node count, so an empty result ends
    // here.
    if (nodes.empty()) {
        std::printf("no nodes made\n");
        return 1;
    }
    std::vector<int> per_level(kLevels + 1, 0);
    for (const orvex::nodeIBM& n : nodes) ++per_level[n.lvl];
    std::printf("nodes: %zu (", nodes.size());
    for (int l = 0; l <= kLevels; ++l)
        std::printf("%slevel %d: %d", l ? ", " : "", l, per_level[l]);
    std::printf(")\n");

    Timing floor;
    std::uint64_t found = 0;
    for (int run = 0; run < kRuns; ++run) {
        // The output array is allocated before the clock starts and released after it stops, so
        // only the searches and record writes are timed.
        auto* out =
            static_cast<orvex::nodeIBM*>(std::malloc(nodes.size() * sizeof(orvex::nodeIBM)));
        const auto t0 = Clock::now();
        std::uint64_t k = 0;
        for (const orvex::nodeIBM& n : nodes) {
            // Looks for the block at the node's own level that holds its position, one search per
            // node.
            const orvex::Block<3>* b =
                orvex::find_block<3>(f, orvex::BlockQuery<3>::position(n.pos),
                                     orvex::OptLevel::at(static_cast<std::uint8_t>(n.lvl)));
            // A node without such a block writes no record. The floor's rate is therefore computed
            // from `found`, not from the number of nodes.
            if (b == nullptr) continue;
            orvex::nodeIBM r{};
            r.global_idx = k;
            std::copy(n.pos, n.pos + 3, r.pos);
            std::copy(n.normal, n.normal + 3, r.normal);
            r.area = n.area;
            r.lvl = n.lvl;
            out[k++] = r;
        }
        floor.add(seconds_since(t0));
        found = k;
        std::free(out);
    }

    const float delta_dirac_size = 2.0f, normal_factor = 0.1f;
    // Best time of marking with a kernel of the given size, and the blocks it marks.
    const auto time_affected = [&](float kernel_size, std::uint64_t& n_marked) {
        Timing timing;
        for (int run = 0; run < kRuns; ++run) {
            // One byte per block, cleared anew for each run so that marks from an earlier run do
            // not carry over.
            std::vector<std::uint8_t> marks(f->blocks.len, 0);
            const auto t0 = Clock::now();
            ibm__set_blocks_affected_by_nodes(nodes.data(), nodes.size(), f, marks.data(),
                                              kernel_size, normal_factor);
            timing.add(seconds_since(t0));
            n_marked = std::count(marks.begin(), marks.end(), 1);
        }
        return timing;
    };
    std::uint64_t n_marked = 0, n_marked_wide = 0;
    const Timing affected = time_affected(delta_dirac_size, n_marked);
    // A kernel cube five root blocks wide: every level's wide boxes walk the forest.
    const Timing affected_wide = time_affected(40.0f, n_marked_wide);

    // The build as from_geometry runs it: each level counts its pieces first.
    Timing budgeted;
    for (int run = 0; run < kRuns; ++run) {
        std::uint64_t n = 0;
        // Passed by pointer, so every run starts from a newly initialised one.
        NodeBuildMemory memory{std::uint64_t{1} << 40, false, -1, 0, 0};
        const auto t0 = Clock::now();
        orvex::nodeIBM* p = ibm__geometry_nodes_try_build(
            mesh.verts.data(), mesh.n_verts(), mesh.tris.data(), mesh.n_tris(), f, min_area,
            max_area, start, end, &n, &memory);
        budgeted.add(seconds_since(t0));
        ibm__geometry_nodes_free(p);
    }
    const double rss_all = peak_rss_mib();

    std::printf("best of %d runs\n", kRuns);
    report("ibm__geometry_nodes_build", nodes.size(), build);
    report("floor: block search + record write per node", found, floor);
    report("ibm__set_blocks_affected_by_nodes", nodes.size(), affected);
    report("ibm__set_blocks_affected_by_nodes, cube 5 roots wide", nodes.size(), affected_wide);
    // The targets are only printed: the exit status stays 0 when a ratio misses them.
    std::printf("build / floor: %.2f (target <= 4)\n", build.best / floor.best);
    report("ibm__geometry_nodes_try_build with a memory budget", nodes.size(), budgeted);
    std::printf("budgeted / plain build: %.3f\n", budgeted.best / build.best);
    std::printf("wide / narrow kernel: %.2f; %llu blocks marked\n",
                affected_wide.best / affected.best, (unsigned long long)n_marked_wide);
    std::printf(
        "build rate %.2f M nodes/s (target >= 5), affected rate %.2f M nodes/s "
        "(target >= 10); %llu blocks marked\n",
        nodes.size() / build.best / 1e6, nodes.size() / affected.best / 1e6,
        (unsigned long long)n_marked);
    std::printf(
        "peak RSS: %.0f MiB after setup, %.0f MiB after the first build (+%.0f), "
        "%.0f MiB at end; node array %.0f MiB\n",
        rss_setup, rss_build, rss_build - rss_setup, rss_all,
        nodes.size() * sizeof(orvex::nodeIBM) / 1048576.0);
    forest3d__free(forest);
    return 0;
}
