// Balanced refinement against p4est on the same leaves, and point location.
//
// Three refinements: a spherical shell (8 x 8 x 8 roots, every leaf meeting a
// sphere of radius 2.4 root blocks divided, level by level, down to level 7),
// a deep corner (2 x 1 x 1 roots, the leaf holding (0.001, 0.001, 0.001)
// divided down to level 12), and the corner with every axis periodic. p4est
// refines with the same rule and balances with full connectivity; both must
// end with the same leaves, the smallest 2:1-balanced refinement.
#include <mpi.h>
#include <p8est.h>
#include <p8est_bits.h>
#include <p8est_extended.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "peer.hpp"
#include "native.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr float kBlockSize = 16.0f;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Scenario {
    const char* name;
    int counts[3];
    bool periodic;
    int max_level;
    bool shell;   // else the corner point
    int repeats;  // small refinements run again and again for a measurable time

    // Whether the cube [lo, lo + edge) in root-block units is to be divided.
    bool wants(const double* lo, double edge) const {
        if (!shell) {
            bool inside = true;
            for (int k = 0; k < 3; ++k) inside = inside && lo[k] <= 0.001 && 0.001 < lo[k] + edge;
            return inside;
        }
        const double r = 0.3 * 8.0, centre = 4.0;
        double near = 0.0, far = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double a = lo[k] - centre, b = lo[k] + edge - centre;
            const double d = a > 0 ? a : (b < 0 ? -b : 0.0);
            near += d * d;
            far += std::max(a * a, b * b);
        }
        return near <= r * r && r * r <= far;
    }
};

// ---- ours

struct OursResult {
    double seconds;
    std::uint64_t divisions;
    std::vector<Leaf> leaves;
    std::uint64_t forest;
};

// Refines a new forest by the scenario's rule, level by level; returns its index.
std::uint64_t refine_once(const Scenario& s, double& seconds) {
    const std::uint64_t counts[3] = {std::uint64_t(s.counts[0]), std::uint64_t(s.counts[1]),
                                     std::uint64_t(s.counts[2])};
    const std::uint8_t periodic[3] = {s.periodic, s.periodic, s.periodic};
    const float offset[3] = {0, 0, 0}, scale[3] = {1, 1, 1};
    const std::uint64_t forest = forest3d__create(counts, periodic, kBlockSize, offset, scale);
    const Forest3d& f = *forest3d__get_forest(forest);
    const auto t0 = Clock::now();
    std::vector<std::int8_t> levels;  // by block index, as the scan meets blocks
    for (int level = 0; level < s.max_level; ++level) {
        const double edge = std::ldexp(1.0, -level);
        for (std::uint64_t i = 0; i < f.blocks.len; ++i) {
            const Block3d& b = f.blocks.data[i];
            if (i == levels.size()) {
                levels.push_back(b.parent == nullptr ? 0 : levels[b.parent->idx] + 1);
            }
            if (levels[i] != level || !b.is_leaf()) continue;
            const double lo[3] = {b.pos[0], b.pos[1], b.pos[2]};
            if (s.wants(lo, edge)) forest3d__divide_block(forest, i);
        }
    }
    seconds += seconds_since(t0);
    return forest;
}

OursResult refine_ours(const Scenario& s) {
    OursResult out{};
    for (int r = 1; r < s.repeats; ++r) forest3d__free(refine_once(s, out.seconds));
    out.forest = refine_once(s, out.seconds);
    const Forest3d& f = *forest3d__get_forest(out.forest);
    const std::uint64_t n_roots = std::uint64_t(s.counts[0]) * s.counts[1] * s.counts[2];
    out.divisions = (f.blocks.len - n_roots) / 8 * s.repeats;
    out.leaves = our_leaves(out.forest);
    return out;
}

// ---- p4est

const Scenario* g_scenario = nullptr;

int p4est_wants(p8est_t* p4est, p4est_topidx_t tree, p8est_quadrant_t* q) {
    if (q->level >= g_scenario->max_level) return 0;
    double lo[3];
    p8est_qcoord_to_vertex(p4est->connectivity, tree, q->x, q->y, q->z, lo);
    return g_scenario->wants(lo, std::ldexp(1.0, -q->level));
}

struct PeerResult {
    double seconds;
    std::vector<Leaf> leaves;
};

PeerResult refine_p4est(const Scenario& s) {
    g_scenario = &s;
    p8est_connectivity_t* conn = p8est_connectivity_new_brick(s.counts[0], s.counts[1], s.counts[2],
                                                              s.periodic, s.periodic, s.periodic);
    PeerResult out{};
    p8est_t* p = nullptr;
    for (int r = 0; r < s.repeats; ++r) {
        if (p != nullptr) p8est_destroy(p);
        p = p8est_new(MPI_COMM_WORLD, conn, 0, nullptr, nullptr);
        const auto t0 = Clock::now();
        p8est_refine(p, 1, p4est_wants, nullptr);
        p8est_balance(p, P8EST_CONNECT_FULL, nullptr);
        out.seconds += seconds_since(t0);
    }
    out.leaves = p4est_leaves(p);
    p8est_destroy(p);
    p8est_connectivity_destroy(conn);
    return out;
}

// ---- point location at the finest level

struct Locations {
    double single;  // points per second, one search at a time
    double batch;   // points per second, all through find_blocks
    int finest_share;
};

// Random points in the finest leaves: spread over the whole refinement, or
// within a patch of 1/16 root block, whose blocks stay in the caches.
Locations locate(const Scenario& s, std::uint64_t forest, bool patch) {
    std::mt19937 rng(7);
    std::vector<std::array<float, 3>> points(10'000'000);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const float span = patch ? 1.0f / 16 : std::ldexp(1.0f, -s.max_level);
    for (auto& p : points) {
        if (s.shell) {
            float v[3], n2;
            do {
                for (float& c : v) c = unit(rng);
                if (patch) v[0] = 1.0f, v[1] *= span, v[2] *= span;
                n2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
            } while (n2 < 1e-4f || n2 > (patch ? 2.0f : 1.0f));
            const float r = 2.4f / std::sqrt(n2);
            for (int k = 0; k < 3; ++k) p[k] = (4.0f + r * v[k]) * kBlockSize;
        } else {
            for (int k = 0; k < 3; ++k) p[k] = (0.001f + 0.5f * span * unit(rng)) * kBlockSize;
        }
    }
    Locations out{};
    std::uint64_t finest = 0;
    auto t0 = Clock::now();
    for (const auto& p : points) {
        const Block3d* b = forest3d__find_block_by_pos(forest, p.data(), -1);
        finest += b != nullptr && block3d__lvl(b) == s.max_level;
    }
    out.single = double(points.size()) / seconds_since(t0);
    out.finest_share = int(100.0 * double(finest) / double(points.size()) + 0.5);

    std::vector<std::int64_t> found(points.size());
    t0 = Clock::now();
    forest3d__find_blocks(forest, points.front().data(), points.size(), nullptr, found.data());
    out.batch = double(points.size()) / seconds_since(t0);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Block3d* b = forest3d__find_block_by_pos(forest, points[i].data(), -1);
        if (found[i] != (b != nullptr ? std::int64_t(b->idx) : -1)) {
            std::printf("find_blocks differs from find_block at point %zu\n", i);
            out.batch = 0;
            break;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const PeerSession session(argc, argv);

    const Scenario scenarios[] = {
        {"shell", {8, 8, 8}, false, 7, true, 1},
        {"corner", {2, 1, 1}, false, 12, false, 400},
        {"corner periodic", {2, 1, 1}, true, 12, false, 400},
    };
    bool all_same = true;
    std::printf("%-16s %9s %9s %9s %6s %11s %5s %10s %10s %10s %7s\n", "refinement", "leaves",
                "ours s", "p4est s", "ratio", "divisions/s", "same", "locate/s", "batch/s",
                "patch/s", "finest");
    for (const Scenario& s : scenarios) {
        OursResult ours = refine_ours(s);
        const PeerResult peer = refine_p4est(s);
        const bool same = ours.leaves == peer.leaves;
        all_same = all_same && same;
        const Locations spread = locate(s, ours.forest, false);
        const Locations patch = locate(s, ours.forest, true);
        all_same = all_same && spread.batch > 0 && patch.batch > 0;
        std::printf("%-16s %9zu %9.3f %9.3f %6.3f %11.3g %5s %10.3g %10.3g %10.3g %6d%%\n", s.name,
                    ours.leaves.size(), ours.seconds, peer.seconds, ours.seconds / peer.seconds,
                    double(ours.divisions) / ours.seconds, same ? "yes" : "NO", spread.single,
                    spread.batch, patch.single, spread.finest_share);
        forest3d__free(ours.forest);
    }
    std::printf(
        "times: refinement with balance, summed over the repeats (shell 1, corners 400);\n"
        "ratio = ours / p4est refine + balance, target <= 0.5; same = identical leaf sets;\n"
        "locate/s: 1e7 random points in finest leaves over the whole refinement, one search\n"
        "at a time; batch/s: the same points through find_blocks (target >= 1e7 over the\n"
        "shell); patch/s: single searches within 1/16 root block (cache-resident), target\n"
        ">= 2e7 at depth 7; finest = share of the random points whose leaf has the deepest "
        "level\n");
    return all_same ? 0 : 1;
}
