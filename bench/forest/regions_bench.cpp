// Per-triangle levels, a wake box and the blocks inside a closed surface,
// against one level, the division floor and p4est.
//
//     regions_bench MESH
//
// MESH is a closed surface written by bench_surface.py (the torus). For
// levels L = 4, 5 and 6, in one run:
// - levels: refine_to_surface with one level L and with an array of L for
//   every triangle (same leaves); then mixed levels (L on the half x > centre,
//   L - 1 elsewhere) against p4est (recursive refine with per-quadrant lists
//   of the triangles that ask for a deeper level, our touch test, full
//   balance) and the floor (the blocks divided for touching, divided again in
//   the same order with no surface test).
// - wake: on the forest refined to the torus at L, refine_box at L - 1 over
//   the torus's y and z extent from its centre to the domain end along +x,
//   against p4est refining the same box on its own torus forest and the floor.
// - interior: interior_blocks on the forest refined to the torus at L
//   (closedness check included), against the refinement's own time.
#include <cstdio>
#include <vector>

#include "base/threads.hpp"
#include "forest/box_refinement.hpp"
#include "forest/closedness.hpp"
#include "forest/surface_side.hpp"
#include "peer.hpp"
#include "surface_peer.hpp"

namespace {

using namespace surface_peer;

constexpr int kRuns = 3;  // each figure: the best of kRuns

// The best of kRuns of run(), which answers its seconds.
template <class Run>
double best_of(Run run) {
    double best = 1e30;
    for (int i = 0; i < kRuns; ++i) best = std::min(best, run());
    return best;
}

struct Refined {
    std::uint64_t forest;
    double seconds;
    std::vector<std::uint64_t> touched;
};

// A new forest refined to the surface; the caller frees it.
Refined refine_ours(const Mesh& m, const orvex::Demand& demand) {
    Refined out{new_forest(m), 0.0, {}};
    const auto t0 = Clock::now();
    if (!orvex::refine_to_surface(*forest3d__get_forest(out.forest), m.surface(), demand,
                                  &out.touched)) {
        std::printf("refine_to_surface ran out of memory\n");
    }
    out.seconds = seconds_since(t0);
    return out;
}

// Seconds to divide `blocks` again, in order, on a new forest prepared by
// `prepare`, with no test; checks that it makes as many blocks as `made`.
template <class Prepare>
double floor_seconds(const Mesh& m, Prepare prepare, const std::vector<std::uint64_t>& blocks,
                     std::uint64_t n_blocks) {
    const std::uint64_t again = new_forest(m);
    prepare(again);
    const auto t0 = Clock::now();
    for (std::uint64_t b : blocks) forest3d__divide_block(again, b);
    const double s = seconds_since(t0);
    if (forest3d__n_blocks(again) != n_blocks) std::printf("the floor made other blocks\n");
    forest3d__free(again);
    return s;
}

double p4est_seconds(const Mesh& m, const orvex::Demand& demand, std::vector<Leaf>* leaves) {
    p8est_connectivity_t* conn = brick_of(m);
    Peer peer;
    const auto t0 = Clock::now();
    p8est_t* p = refine_p4est(m, demand, peer, conn);
    const double s = seconds_since(t0);
    if (leaves != nullptr) *leaves = p4est_leaves(p);
    p8est_destroy(p);
    p8est_connectivity_destroy(conn);
    return s;
}

// ---- the wake box

struct WakePeer {
    orvex::Box3 box;
    double block_size;
    int level;
};

int in_wake(p8est_t* p, p4est_topidx_t t, p8est_quadrant_t* q) {
    const WakePeer& w = *static_cast<const WakePeer*>(p->user_pointer);
    if (q->level >= w.level) return 0;
    const orvex::Box3 own = quadrant_box(p, t, q, w.block_size, 0.0);
    for (int k = 0; k < 3; ++k) {
        if (own.lo[k] > w.box.hi[k] || own.hi[k] < w.box.lo[k]) return 0;
    }
    return 1;
}

// The box behind the surface: its y and z extent, from its centre to the end
// of the domain along +x.
orvex::Box3 wake_of(const Mesh& m) {
    orvex::Box3 b{{1e30, 1e30, 1e30}, {-1e30, -1e30, -1e30}};
    for (std::size_t i = 0; i < m.vertices.size(); ++i) {
        b.lo[i % 3] = std::min(b.lo[i % 3], double(m.vertices[i]));
        b.hi[i % 3] = std::max(b.hi[i % 3], double(m.vertices[i]));
    }
    b.lo[0] = (b.lo[0] + b.hi[0]) / 2.0;
    b.hi[0] = double(m.counts[0]) * m.block_size;
    return b;
}

// ---- the levels of the mixed case

std::vector<std::int8_t> half_and_half(const Mesh& m, int level) {
    double lo = 1e30, hi = -1e30;
    for (std::size_t i = 0; i < m.vertices.size(); i += 3) {
        lo = std::min(lo, double(m.vertices[i]));
        hi = std::max(hi, double(m.vertices[i]));
    }
    std::vector<std::int8_t> levels(m.triangles.size() / 3);
    for (std::size_t t = 0; t < levels.size(); ++t) {
        const float x = m.vertices[3 * std::size_t{m.triangles[3 * t]}];
        levels[t] = static_cast<std::int8_t>(x > (lo + hi) / 2.0 ? level : level - 1);
    }
    return levels;
}

const char* yes_no(bool same) { return same ? "yes" : "NO"; }

}  // namespace

int main(int argc, char** argv) {
    const PeerSession session(argc, argv);
    Mesh m;
    if (argc != 2 || !load(argv[1], m)) {
        std::printf("usage: regions_bench MESH (a mesh file of bench_surface.py)\n");
        return 2;
    }
    const std::uint64_t n = m.triangles.size() / 3;
    bool all_same = true;
    std::printf("%s, %llu triangles, margin %.1f cells; each figure the best of %d runs\n",
                m.name.c_str(), static_cast<unsigned long long>(n), m.margin, kRuns);

    std::printf("\nper-triangle levels against one level (all triangles at L: same leaves)\n");
    std::printf("%5s %9s %10s %12s %8s %5s\n", "L", "leaves", "one s", "per-tri s", "ratio",
                "same");
    for (int level : {4, 5, 6}) {
        const std::vector<std::int8_t> levels(n, static_cast<std::int8_t>(level));
        const orvex::Demand one(nullptr, n, level, m.margin), each(levels.data(), n, 0, m.margin);
        std::vector<Leaf> one_leaves, each_leaves;
        const double one_s = best_of([&] {
            Refined r = refine_ours(m, one);
            one_leaves = our_leaves(r.forest);
            forest3d__free(r.forest);
            return r.seconds;
        });
        const double each_s = best_of([&] {
            Refined r = refine_ours(m, each);
            each_leaves = our_leaves(r.forest);
            forest3d__free(r.forest);
            return r.seconds;
        });
        const bool same = one_leaves == each_leaves;
        all_same = all_same && same;
        std::printf("%5d %9zu %10.3f %12.3f %8.2f %5s\n", level, one_leaves.size(), one_s, each_s,
                    each_s / one_s, yes_no(same));
        std::fflush(stdout);
    }

    std::printf("\nmixed levels (L on the half x > centre, L - 1 elsewhere)\n");
    std::printf("%5s %9s %8s %8s %8s %7s %7s %5s\n", "L", "leaves", "ours s", "floor s", "p4est s",
                "/floor", "/p4est", "same");
    for (int level : {4, 5, 6}) {
        const std::vector<std::int8_t> levels = half_and_half(m, level);
        const orvex::Demand demand(levels.data(), n, 0, m.margin);
        std::vector<Leaf> ours, theirs;
        std::vector<std::uint64_t> touched;
        std::uint64_t n_blocks = 0;
        const double ours_s = best_of([&] {
            Refined r = refine_ours(m, demand);
            ours = our_leaves(r.forest);
            touched = r.touched;
            n_blocks = forest3d__n_blocks(r.forest);
            forest3d__free(r.forest);
            return r.seconds;
        });
        const double floor_s =
            best_of([&] { return floor_seconds(m, [](std::uint64_t) {}, touched, n_blocks); });
        const double peer_s = best_of([&] { return p4est_seconds(m, demand, &theirs); });
        const bool same = ours == theirs;
        all_same = all_same && same;
        std::printf("%5d %9zu %8.3f %8.3f %8.3f %7.2f %7.3f %5s\n", level, ours.size(), ours_s,
                    floor_s, peer_s, ours_s / floor_s, ours_s / peer_s, yes_no(same));
        std::fflush(stdout);
    }

    const orvex::Box3 wake = wake_of(m);
    std::printf("\nwake box at L - 1 on the forest refined to the torus at L\n");
    std::printf("%5s %9s %8s %10s %8s %8s %7s %7s %5s\n", "L", "made", "ours s", "us/block",
                "floor s", "p4est s", "/floor", "/p4est", "same");
    for (int level : {4, 5, 6}) {
        const orvex::Demand demand(nullptr, n, level, m.margin);
        auto to_torus = [&](std::uint64_t forest) {
            orvex::refine_to_surface(*forest3d__get_forest(forest), m.surface(), demand);
        };
        std::vector<Leaf> ours, theirs;
        std::vector<std::uint64_t> divided;
        std::uint64_t made = 0, n_blocks = 0;
        const double ours_s = best_of([&] {
            const std::uint64_t forest = new_forest(m);
            to_torus(forest);
            divided.clear();
            const auto t0 = Clock::now();
            made = *orvex::refine_box(*forest3d__get_forest(forest), wake, level - 1, &divided);
            const double s = seconds_since(t0);
            ours = our_leaves(forest);
            n_blocks = forest3d__n_blocks(forest);
            forest3d__free(forest);
            return s;
        });
        const double floor_s =
            best_of([&] { return floor_seconds(m, to_torus, divided, n_blocks); });
        const double peer_s = best_of([&] {
            p8est_connectivity_t* conn = brick_of(m);
            Peer peer;
            p8est_t* p = refine_p4est(m, demand, peer, conn);
            WakePeer w{wake, m.block_size, level - 1};
            p->user_pointer = &w;
            const auto t0 = Clock::now();
            p8est_refine_ext(p, 1, level - 1, in_wake, no_list, nullptr);
            p8est_balance_ext(p, P8EST_CONNECT_FULL, no_list, nullptr);
            const double s = seconds_since(t0);
            theirs = p4est_leaves(p);
            p8est_destroy(p);
            p8est_connectivity_destroy(conn);
            return s;
        });
        const bool same = ours == theirs;
        all_same = all_same && same;
        std::printf("%5d %9llu %8.4f %10.3f %8.4f %8.4f %7.2f %7.3f %5s\n", level,
                    static_cast<unsigned long long>(made), ours_s, 1e6 * ours_s / double(made),
                    floor_s, peer_s, ours_s / floor_s, ours_s / peer_s, yes_no(same));
        std::fflush(stdout);
    }

    std::printf("\ninterior blocks on the forest refined to the torus at L\n");
    std::printf("%5s %9s %9s %11s %9s %8s %10s %8s\n", "L", "blocks", "inside", "closed s",
                "marks s", "total s", "refine s", "/refine");
    for (int level : {4, 5, 6}) {
        const orvex::Demand demand(nullptr, n, level, m.margin);
        Refined r = refine_ours(m, demand);
        const double refine_s = best_of([&] {
            Refined again = refine_ours(m, demand);
            forest3d__free(again.forest);
            return again.seconds;
        });
        const Forest3d& f = *forest3d__get_forest(r.forest);
        std::vector<std::uint8_t> inside(f.blocks.len);
        std::uint64_t open = 0;
        const double closed_s = best_of([&] {
            const auto t0 = Clock::now();
            open = orvex::open_edges(m.surface());
            return seconds_since(t0);
        });
        const double marks_s = best_of([&] {
            const auto t0 = Clock::now();
            if (!orvex::mark_side(f, m.surface(), orvex::Side::Inside, inside.data())) {
                std::printf("mark_side ran out of memory\n");
            }
            return seconds_since(t0);
        });
        std::uint64_t n_inside = 0;
        for (std::uint8_t v : inside) n_inside += v;
        if (open != 0)
            std::printf("the surface has %llu open edges\n", static_cast<unsigned long long>(open));
        std::printf("%5d %9llu %9llu %11.3f %9.3f %8.3f %10.3f %8.2f\n", level,
                    static_cast<unsigned long long>(f.blocks.len),
                    static_cast<unsigned long long>(n_inside), closed_s, marks_s,
                    closed_s + marks_s, refine_s, (closed_s + marks_s) / refine_s);
        std::fflush(stdout);
        forest3d__free(r.forest);
    }
    std::printf(
        "\nours: %d thread(s) (ORVEX_THREADS); floor: the same divisions again with no test; "
        "p4est\n"
        "(one process): its recursive refine and full balance with our touch or box test in its\n"
        "callbacks (p4est has no inside test, so the interior is measured against our\n"
        "refinement's time);\n"
        "targets: per-tri ratio <= 1.2, interior total <= refine; same = identical leaf sets\n",
        orvex::thread_count());
    return all_same ? 0 : 1;
}
