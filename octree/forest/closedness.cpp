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

Key position_key(const float* v) {
    Key key;
    for (int k = 0; k < 3; ++k) {
        const float x = v[k] == 0.0f ? 0.0f : v[k];  // -0 joins +0
        std::memcpy(&key[k], &x, sizeof x);
    }
    return key;
}

// For every vertex, the lowest index of a vertex at the same position.
std::vector<std::uint32_t> joined_vertices(const Surface& s) {
    std::vector<Key> keys(s.n_vertices);
    for (std::uint64_t i = 0; i < s.n_vertices; ++i) keys[i] = position_key(s.vertices + 3 * i);
    std::vector<std::uint32_t> order(s.n_vertices);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return keys[a] != keys[b] ? keys[a] < keys[b] : a < b;
    });
    std::vector<std::uint32_t> joined(s.n_vertices);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const bool same = i > 0 && keys[order[i]] == keys[order[i - 1]];
        joined[order[i]] = same ? joined[order[i - 1]] : order[i];
    }
    return joined;
}

// Sorts 64-bit keys by 16-bit digits, lowest first.
void radix_sort(std::vector<std::uint64_t>& keys) {
    std::vector<std::uint64_t> other(keys.size());
    for (int shift = 0; shift < 64; shift += 16) {
        std::vector<std::uint64_t> start(65537, 0);
        for (const std::uint64_t k : keys) ++start[((k >> shift) & 0xffff) + 1];
        if (start[((keys.empty() ? 0 : keys[0]) >> shift & 0xffff) + 1] == keys.size()) continue;
        for (std::size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
        for (const std::uint64_t k : keys) other[start[(k >> shift) & 0xffff]++] = k;
        keys.swap(other);
    }
}

std::uint32_t root_of(std::vector<std::uint32_t>& parent, std::uint32_t v) {
    while (parent[v] != v) v = parent[v] = parent[parent[v]];
    return v;
}

Point3 point_of(const Surface& s, std::uint32_t v) {
    const float* p = s.vertices + 3 * std::uint64_t{v};
    return {p[0], p[1], p[2]};
}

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
    std::vector<std::uint64_t> edges;
    edges.reserve(3 * s.n_triangles);
    for (std::uint64_t t = 0; t < s.n_triangles; ++t) {
        const std::uint32_t* row = s.triangles + 3 * t;
        const std::uint32_t v[3] = {joined[row[0]], joined[row[1]], joined[row[2]]};
        if (v[0] == v[1] || v[1] == v[2] || v[2] == v[0]) continue;
        for (int j = 0; j < 3; ++j) {
            const std::uint64_t a = v[j], b = v[(j + 1) % 3];
            edges.push_back(a < b ? (a << 32) | b : (b << 32) | a);
        }
    }
    radix_sort(edges);
    std::uint64_t open = 0;
    std::vector<std::uint64_t> single;
    for (std::size_t i = 0; i < edges.size();) {
        std::size_t j = i + 1;
        while (j < edges.size() && edges[j] == edges[i]) ++j;
        if (j - i == 1) {
            single.push_back(edges[i]);
        } else if (j - i != 2) {
            ++open;
        }
        i = j;
    }
    return open + open_single_edges(s, single);
}

}  // namespace orvex
