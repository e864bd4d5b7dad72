// Refinement to a triangle surface against the division floor and p4est.
//
//     surface_bench MESH...
//
// Each MESH file (written by bench_surface.py) holds a forest frame and a
// triangle mesh in forest units. For levels 4, 5 and 6: ours
// (refine_to_surface), the floor (the blocks it divided for touching, divided
// again in the same order on a new forest, with no surface test), and p4est
// (recursive refine whose callback keeps each quadrant's touching triangles in
// its user data and runs the same touch test, then full balance). The leaf
// sets of ours and p4est must be equal.
#include <cstdio>
#include <vector>

#include "base/threads.hpp"
#include "peer.hpp"
#include "surface_peer.hpp"

namespace {

using namespace surface_peer;

// ---- ours and the floor

struct Ours {
    double seconds;
    double floor_seconds;
    std::vector<Leaf> leaves;
};

Ours refine_ours(const Mesh& m, int level) {
    Ours out{};
    const std::uint64_t forest = new_forest(m);
    std::vector<std::uint64_t> touched;
    auto t0 = Clock::now();
    const orvex::Demand demand(nullptr, m.triangles.size() / 3, level, m.margin);
    if (!orvex::refine_to_surface(*forest3d__get_forest(forest), m.surface(), demand, &touched)) {
        std::printf("refine_to_surface ran out of memory\n");
    }
    out.seconds = seconds_since(t0);
    out.leaves = our_leaves(forest);

    const std::uint64_t again = new_forest(m);
    t0 = Clock::now();
    for (std::uint64_t b : touched) forest3d__divide_block(again, b);
    out.floor_seconds = seconds_since(t0);
    if (forest3d__n_blocks(again) != forest3d__n_blocks(forest))
        std::printf("the floor made other blocks\n");
    forest3d__free(again);
    forest3d__free(forest);
    return out;
}

struct PeerResult {
    double seconds;
    std::vector<Leaf> leaves;
};

PeerResult refine_p4est(const Mesh& m, int level) {
    p8est_connectivity_t* conn = brick_of(m);
    const orvex::Demand demand(nullptr, m.triangles.size() / 3, level, m.margin);
    Peer peer;
    const auto t0 = Clock::now();
    p8est_t* p = surface_peer::refine_p4est(m, demand, peer, conn);
    PeerResult out{seconds_since(t0), p4est_leaves(p)};
    p8est_destroy(p);
    p8est_connectivity_destroy(conn);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const PeerSession session(argc, argv);
    bool all_same = argc > 1;
    std::printf("%-14s %10s %5s %9s %8s %8s %8s %7s %7s %5s\n", "mesh", "triangles", "level",
                "leaves", "ours s", "floor s", "p4est s", "/floor", "/p4est", "same");
    for (int a = 1; a < argc; ++a) {
        Mesh m;
        if (!load(argv[a], m)) {
            std::printf("cannot read %s\n", argv[a]);
            return 2;
        }
        for (int level : {4, 5, 6}) {
            const Ours ours = refine_ours(m, level);
            const PeerResult peer = refine_p4est(m, level);
            const bool same = ours.leaves == peer.leaves;
            all_same = all_same && same;
            std::printf("%-14s %10zu %5d %9zu %8.3f %8.3f %8.3f %7.2f %7.3f %5s\n", m.name.c_str(),
                        m.triangles.size() / 3, level, ours.leaves.size(), ours.seconds,
                        ours.floor_seconds, peer.seconds, ours.seconds / ours.floor_seconds,
                        ours.seconds / peer.seconds, same ? "yes" : "NO");
            std::fflush(stdout);
        }
    }
    std::printf(
        "ours: refine_to_surface on %d thread(s) (ORVEX_THREADS); floor: the blocks it divided\n"
        "for touching, divided again in the same order with no surface test; p4est (one process):\n"
        "recursive refine with the same per-parent work on per-quadrant triangle lists (each\n"
        "triangle loaded once per parent, tested against the children its bounds meet), then full\n"
        "balance (root lists included in both);\n"
        "targets: torus level 6 <= 2 s, /floor <= 2, /p4est <= 0.5; same = identical leaf sets\n",
        orvex::thread_count());
    return all_same ? 0 : 1;
}
