/*
 * Counts the edges that keep a triangle surface from being closed. open_edges first maps each
 * vertex to one representative per position, then buckets the triangles' edges by their lower
 * representative and sorts each bucket, so that the length of a run of equal entries is the number
 * of triangles on that edge. Runs of one are not judged on the spot: they are collected and passed
 * to open_single_edges, which groups them by shared ends and forgives whole groups. All indices
 * after the first step are representatives, so equality of indices means equality of positions.
 */
#include "forest/closedness.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include "forest/exact_sign.hpp"

namespace orvex {
namespace {

using Key = std::array<std::uint32_t, 3>;

// Equal finite floats have equal bits once the sign of zero is gone, so keys can be hashed and
// compared as integers.
Key position_key(const float* v) {
    Key key;
    for (int k = 0; k < 3; ++k) {
        const float x = v[k] == 0.0f ? 0.0f : v[k];  // -0 joins +0
        std::memcpy(&key[k], &x, sizeof x);
    }
    return key;
}

// For every vertex, the lowest index of a vertex at the same position: one
// pass in index order over an open-addressing table of positions.
std::vector<std::uint32_t> joined_vertices(const Surface& s) {
    // A power of two, so that size - 1 works as a mask, and at least twice the vertex count, so
    // probing always meets an empty slot: 9 vertices get 32 slots.
    std::size_t size = 16;
    while (size < 2 * s.n_vertices) size *= 2;
    // Cannot clash with a vertex index, since n_vertices is below 2^32.
    constexpr std::uint32_t kEmpty = 0xffffffffu;
    std::vector<std::uint32_t> table(size, kEmpty);
    std::vector<Key> keys(s.n_vertices);
    std::vector<std::uint32_t> joined(s.n_vertices);
    for (std::uint64_t i = 0; i < s.n_vertices; ++i) {
        const Key key = keys[i] = position_key(s.vertices + 3 * i);
        std::uint64_t h = (key[0] * 0x9e3779b97f4a7c15ull) ^ (key[1] * 0xc2b2ae3d27d4eb4full) ^
                          (key[2] * 0x165667b19e3779f9ull);
        for (h ^= h >> 29;; ++h) {
            std::uint32_t& slot = table[h & (size - 1)];
            // A claimed slot holds i itself, so the comparison below succeeds at once and
            // joined[i] becomes i. Later vertices at this position find the slot taken, which
            // keeps the lowest index.
            if (slot == kEmpty) slot = static_cast<std::uint32_t>(i);
            if (keys[slot] == key) {
                joined[i] = slot;
                break;
            }
        }
    }
    return joined;
}

// Shortens the path while walking it: each visited vertex is relinked to its grandparent.
std::uint32_t root_of(std::vector<std::uint32_t>& parent, std::uint32_t v) {
    while (parent[v] != v) v = parent[v] = parent[parent[v]];
    return v;
}

Point3 point_of(const Surface& s, std::uint32_t v) {
    const float* p = s.vertices + 3 * std::uint64_t{v};
    return {p[0], p[1], p[2]};
}

// a and b must differ, or every p would pass; the edges given here join two distinct positions.
bool on_line(const Point3& a, const Point3& b, const Point3& p) {
    // (b - a) x (p - a) == 0, one component per plane of two axes.
    for (int k = 0; k < 3; ++k) {
        const int i = (k + 1) % 3, j = (k + 2) % 3;
        if (sign_of_side(a[i], a[j], b[i], b[j], p[i], p[j]) != 0) return false;
    }
    return true;
}

// Of the edges of one triangle each (as sorted pairs of joined vertices),
// those not forgiven as cracks: groups of connected edges whose ends all lie
// on one line and which meet an even number of times at every end.
std::uint64_t open_single_edges(const Surface& s, const std::vector<std::uint64_t>& edges) {
    std::vector<std::uint32_t> ends;
    for (const std::uint64_t e : edges) {
        ends.push_back(static_cast<std::uint32_t>(e >> 32));
        ends.push_back(static_cast<std::uint32_t>(e));
    }
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    // Dense number of a vertex: edges (4, 9) and (9, 20) give ends {4, 9, 20}, and local(9) is 1.
    auto local = [&](std::uint32_t v) {
        return static_cast<std::uint32_t>(std::lower_bound(ends.begin(), ends.end(), v) -
                                          ends.begin());
    };
    std::vector<std::uint32_t> parent(ends.size()), degree(ends.size(), 0);
    std::iota(parent.begin(), parent.end(), 0u);
    for (const std::uint64_t e : edges) {
        const std::uint32_t a = local(static_cast<std::uint32_t>(e >> 32));
        const std::uint32_t b = local(static_cast<std::uint32_t>(e));
        ++degree[a];
        ++degree[b];
        parent[root_of(parent, a)] = root_of(parent, b);
    }
    // Per group: one edge's ends span the line, and whether it stays a crack.
    std::vector<std::int64_t> line(ends.size(), -1);
    std::vector<std::uint8_t> crack(ends.size(), 1);
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const std::uint32_t r = root_of(parent, local(static_cast<std::uint32_t>(edges[i] >> 32)));
        if (line[r] < 0) line[r] = static_cast<std::int64_t>(i);
    }
    // One odd or off-line end opens its whole group. A long edge A-B facing A-M and M-B, with M on
    // the line, has degree 2 at all three ends and is forgiven; a lone edge has degree 1 at both
    // ends and stays open. line[r] is set for every group, as each end comes from an edge.
    for (std::uint32_t v = 0; v < ends.size(); ++v) {
        const std::uint32_t r = root_of(parent, v);
        const std::uint64_t e = edges[static_cast<std::size_t>(line[r])];
        const Point3 a = point_of(s, static_cast<std::uint32_t>(e >> 32));
        const Point3 b = point_of(s, static_cast<std::uint32_t>(e));
        if (degree[v] % 2 != 0 || !on_line(a, b, point_of(s, ends[v]))) crack[r] = 0;
    }
    std::uint64_t open = 0;
    for (const std::uint64_t e : edges) {
        open += crack[root_of(parent, local(static_cast<std::uint32_t>(e >> 32)))] == 0;
    }
    return open;
}

}  // namespace

std::uint64_t open_edges(const Surface& s) {
    const std::vector<std::uint32_t> joined = joined_vertices(s);
    // Runs twice, to count and then to fill; both passes must see the same edges or the fill would
    // overrun its buckets. min and max drop the direction, so triangles match whichever way round
    // they list an edge.
    auto for_each_edge = [&](auto visit) {
        for (std::uint64_t t = 0; t < s.n_triangles; ++t) {
            const std::uint32_t* row = s.triangles + 3 * t;
            const std::uint32_t v[3] = {joined[row[0]], joined[row[1]], joined[row[2]]};
            if (v[0] == v[1] || v[1] == v[2] || v[2] == v[0]) continue;
            for (int j = 0; j < 3; ++j) {
                const std::uint32_t a = v[j], b = v[(j + 1) % 3];
                visit(std::min(a, b), std::max(a, b));
            }
        }
    };
    // Each edge listed under its lower vertex, by counting.
    std::vector<std::uint64_t> start(s.n_vertices + 1, 0);
    for_each_edge([&](std::uint32_t a, std::uint32_t) { ++start[a + 1]; });
    // Counts become offsets: 2, 0 and 1 edges under vertices 0 to 2 give start = {0, 2, 2, 3}.
    for (std::uint64_t v = 1; v <= s.n_vertices; ++v) start[v] += start[v - 1];
    std::vector<std::uint32_t> upper(start.back());
    // Separate write cursors, because start is still needed for the bucket bounds.
    std::vector<std::uint64_t> at(start.begin(), start.end() - 1);
    for_each_edge([&](std::uint32_t a, std::uint32_t b) { upper[at[a]++] = b; });
    std::uint64_t open = 0;
    std::vector<std::uint64_t> single;
    for (std::uint64_t a = 0; a < s.n_vertices; ++a) {
        const auto first = upper.begin() + static_cast<std::ptrdiff_t>(start[a]);
        const auto last = upper.begin() + static_cast<std::ptrdiff_t>(start[a + 1]);
        std::sort(first, last);
        // A run of two is closed; a run of three or more adds one open edge, however many
        // triangles share it.
        for (auto i = first; i != last;) {
            const auto j = std::find_if(i, last, [&](std::uint32_t b) { return b != *i; });
            if (j - i == 1) {
                single.push_back(a << 32 | *i);
            } else if (j - i != 2) {
                ++open;
            }
            i = j;
        }
    }
    return open + open_single_edges(s, single);
}

}  // namespace orvex
