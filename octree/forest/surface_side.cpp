#include "forest/surface_side.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <numeric>
#include <vector>

#include "forest/exact_sign.hpp"
#include "forest/triangle_box.hpp"

namespace orvex {
namespace {

// Where the triangles that may touch a leaf are listed: list `level` of the
// descent, entry `entry` (the leaf's parent's list); level < 0 for a leaf
// that no triangle touches.
struct Candidates {
    std::int32_t level = -1;
    std::uint64_t entry = 0;
};

std::uint64_t root_of(std::vector<std::uint64_t>& parent, std::uint64_t v) {
    while (parent[v] != v) v = parent[v] = parent[parent[v]];
    return v;
}

// Sign of the line a -> b from p in the (y, z) plane, with p moved by an
// infinitesimal e in y and e^2 in z: never 0 unless a and b coincide there.
int shifted_side(const Point3& a, const Point3& b, const Point3& p) {
    if (const int s = sign_of_side(a[1], a[2], b[1], b[2], p[1], p[2]); s != 0) return s;
    if (a[2] != b[2]) return a[2] > b[2] ? 1 : -1;
    return b[1] > a[1] ? 1 : (b[1] < a[1] ? -1 : 0);
}

// Whether the shifted ray from p along +x crosses triangle t, and on which
// side of the plane of t point p lies (the sign that says "ahead").
struct Crossing {
    bool hit;
    int facing;  // sign of the triangle's yz orientation
};

Crossing crossing_line(const Triangle& t, const Point3& p) {
    if (p[1] < t.bounds.lo[1] || p[1] > t.bounds.hi[1] || p[2] < t.bounds.lo[2] ||
        p[2] > t.bounds.hi[2]) {
        return {false, 0};
    }
    const Point3 v[3] = {t.corner(0), t.corner(1), t.corner(2)};
    const int facing = sign_of_side(v[0][1], v[0][2], v[1][1], v[1][2], v[2][1], v[2][2]);
    if (facing == 0) return {false, 0};
    for (int j = 0; j < 3; ++j) {
        if (shifted_side(v[j], v[(j + 1) % 3], p) != facing) return {false, 0};
    }
    return {true, facing};
}

// Whether the crossing of the ray's line with t lies beyond p along +x.
bool beyond(const Triangle& t, int facing, const Point3& p) {
    return sign_of_orientation(t.corner(0), t.corner(1), t.corner(2), p) * facing < 0;
}

class SideFinder {
public:
    SideFinder(const Forest<3>& f, const Surface& s)
        : f_(f),
          s_(s),
          level_(f.blocks.len),
          candidates_(f.blocks.len),
          group_(f.blocks.len),
          stamp_(s.n_triangles, 0) {
        for (std::uint64_t i = 0; i < f.blocks.len; ++i) {
            const Block<3>& b = f.blocks.data[i];
            level_[i] = b.parent != nullptr ? level_[b.parent->idx] + 1 : 0;
        }
        find_touched_leaves();
        std::iota(group_.begin(), group_.end(), std::uint64_t{0});
        for (std::uint64_t i = 0; i < f.blocks.len; ++i) {
            if (is_free(i)) join_neighbours(f.blocks.data[i]);
        }
        for (std::uint64_t t = 0; t < s.n_triangles; ++t) {
            const Triangle tri = triangle_of(s.vertices, s.triangles + 3 * t);
            for (int k = 0; k < 3; ++k) {
                const double extent = static_cast<double>(f.root_counts[k]) * f.block_size;
                if (tri.bounds.lo[k] < 0.0 || tri.bounds.hi[k] > extent) {
                    beyond_domain_.push_back(static_cast<std::uint32_t>(t));
                    break;
                }
            }
        }
    }

    void mark(Side side, std::uint8_t* out) {
        const std::uint8_t wanted = side == Side::Inside ? 1 : 0;
        std::vector<std::int8_t> inside(f_.blocks.len, -1);  // per group root
        for (std::uint64_t i = 0; i < f_.blocks.len; ++i) {
            out[i] = 0;
            if (!is_free(i)) continue;
            const std::uint64_t g = root_of(group_, i);
            if (inside[g] < 0) inside[g] = static_cast<std::int8_t>(inside_from(i, inside));
            out[i] = inside[g] == wanted;
        }
        // Children come after their parents.
        for (std::uint64_t i = f_.blocks.len; i-- > 0;) {
            const Block<3>& b = f_.blocks.data[i];
            if (b.is_leaf()) continue;
            std::uint8_t all = 1;
            for (const Block<3>* c : b.children) all &= out[c->idx];
            out[i] = all;
        }
    }

private:
    bool is_free(std::uint64_t i) const {
        return f_.blocks.data[i].is_leaf() && candidates_[i].level < 0;
    }

    // Level by level from the roots, the lists of the triangles touching
    // each divided block; a leaf is marked touched by its first triangle, and
    // keeps its parent's list for the rays.
    void find_touched_leaves() {
        lists_.push_back(touching_roots(f_, s_, Demand(nullptr, 0, kMaxLevel, 0.0)));
        std::vector<std::uint32_t> of_child[8];
        for (std::int32_t lvl = 0;; ++lvl) {
            const Touching& now = lists_.back();
            Touching next;
            for (std::size_t i = 0; i < now.blocks.size(); ++i) {
                const Block<3>& b = f_.blocks.data[now.blocks[i]];
                const Candidates own{lvl, i};
                if (b.is_leaf()) {  // a root
                    candidates_[b.idx] = own;
                    continue;
                }
                Box3 boxes[8];
                child_boxes(b, lvl, f_.block_size, boxes);
                int leaves = 0, touched = 0;
                for (int c = 0; c < 8; ++c) leaves |= b.children[c]->is_leaf() << c;
                for (std::uint64_t j = now.first[i]; j < now.first[i + 1]; ++j) {
                    const int hit = touched_children(triangle(now.tris[j]), boxes, touched);
                    touched |= hit & leaves;
                    for (int c = 0; c < 8; ++c) {
                        if ((hit & ~leaves) >> c & 1) of_child[c].push_back(now.tris[j]);
                    }
                }
                for (int c = 0; c < 8; ++c) {
                    if (touched >> c & 1) candidates_[b.children[c]->idx] = own;
                    if (of_child[c].empty()) continue;
                    next.blocks.push_back(b.children[c]->idx);
                    next.tris.insert(next.tris.end(), of_child[c].begin(), of_child[c].end());
                    next.first.push_back(next.tris.size());
                    of_child[c].clear();
                }
            }
            if (next.blocks.empty()) return;
            lists_.push_back(std::move(next));
        }
    }

    double edge(const Block<3>& b) const { return std::ldexp(1.0, -level_[b.idx]); }

    bool on_border(const Block<3>& b, int face) const {
        const int k = face / 2;
        if (face % 2 == 0) return b.pos[k] == 0.0f;
        return static_cast<double>(b.pos[k]) + edge(b) == static_cast<double>(f_.root_counts[k]);
    }

    // Joins leaf b with the untouched leaves that share one of its faces: of
    // its level across its upper faces, one level coarser across any; the
    // others join it from their side.
    void join_neighbours(const Block<3>& b) {
        for (int face = 0; face < 6; ++face) {
            // Links cross periodic borders; the surface does not.
            if (f_.periodic[face / 2] && on_border(b, face)) continue;
            const Block<3>* n = b.neighbours[face];
            const bool coarser = n == nullptr;
            if (coarser && b.parent != nullptr) n = b.parent->neighbours[face];
            if (n == nullptr || (!coarser && face % 2 == 0) || !is_free(n->idx)) continue;
            group_[root_of(group_, b.idx)] = root_of(group_, n->idx);
        }
    }

    // The leaf next to `b` along +x on the shifted ray through p, or null at
    // the border of the domain.
    const Block<3>* next_along_x(const Block<3>& b, const Point3& p) const {
        if (on_border(b, 1)) return nullptr;
        const Block<3>* n = b.neighbours[1];
        if (n == nullptr) n = b.parent->neighbours[1];
        while (!n->is_leaf()) {
            const double half = edge(*n) / 2.0;
            int c = 0;
            for (int k = 1; k < 3; ++k) {
                const double mid = (static_cast<double>(n->pos[k]) + half) * f_.block_size;
                c |= (p[k] >= mid) << k;
            }
            n = n->children[c];
        }
        return n;
    }

    Triangle triangle(std::uint32_t t) const {
        return triangle_of(s_.vertices, s_.triangles + 3 * std::uint64_t{t});
    }

    // Crossings of the shifted ray from p with the triangles of `tris` not
    // yet seen on this ray, those beyond p kept in `ahead`.
    void cross(const std::uint32_t* tris, std::uint64_t n, const Point3& p,
               std::vector<std::pair<std::uint32_t, int>>& ahead) {
        for (std::uint64_t j = 0; j < n; ++j) {
            const std::uint32_t t = tris[j];
            if (stamp_[t] == ray_) continue;
            stamp_[t] = ray_;
            const Triangle tri = triangle(t);
            if (tri.bounds.hi[0] < p[0]) continue;
            const Crossing c = crossing_line(tri, p);
            if (c.hit && beyond(tri, c.facing, p)) ahead.emplace_back(t, c.facing);
        }
    }

    // 1 when the centre of free leaf `start` is inside, 0 when outside.
    int inside_from(std::uint64_t start, const std::vector<std::int8_t>& inside) {
        ++ray_;
        const Block<3>* b = &f_.blocks.data[start];
        Point3 p;
        const double half = edge(*b) / 2.0;
        for (int k = 0; k < 3; ++k) p[k] = (static_cast<double>(b->pos[k]) + half) * f_.block_size;
        std::vector<std::pair<std::uint32_t, int>> ahead;
        while ((b = next_along_x(*b, p)) != nullptr) {
            if (const Candidates c = candidates_[b->idx]; c.level >= 0) {
                const Touching& list = lists_[static_cast<std::size_t>(c.level)];
                cross(list.tris.data() + list.first[c.entry],
                      list.first[c.entry + 1] - list.first[c.entry], p, ahead);
                continue;
            }
            const std::int8_t known = inside[root_of(group_, b->idx)];
            if (known < 0) continue;
            // Known from here on: count only the crossings before b's face.
            const Point3 q{static_cast<double>(b->pos[0]) * f_.block_size, p[1], p[2]};
            int before = 0;
            for (const auto& [t, facing] : ahead) before += !beyond(triangle(t), facing, q);
            return known ^ (before & 1);
        }
        cross(beyond_domain_.data(), beyond_domain_.size(), p, ahead);
        return static_cast<int>(ahead.size() & 1);
    }

    const Forest<3>& f_;
    const Surface& s_;
    std::vector<std::int32_t> level_;
    std::vector<Touching> lists_;         // of divided blocks and leaf roots, level by level
    std::vector<Candidates> candidates_;  // per block
    std::vector<std::uint64_t> group_;    // union-find links of free leaves
    std::vector<std::uint32_t> stamp_;    // per triangle: the last ray that tested it
    std::vector<std::uint32_t> beyond_domain_;
    std::uint32_t ray_ = 0;
};

// Bits of x, y, z interleaved, 10 of each: a cell of a 1024^3 grid along a
// space-filling curve.
std::uint32_t curve_key(const std::uint32_t (&cell)[3]) {
    std::uint32_t key = 0;
    for (int bit = 9; bit >= 0; --bit) {
        for (int k = 0; k < 3; ++k) key = (key << 1) | ((cell[k] >> bit) & 1u);
    }
    return key;
}

// The surface with every triangle's corners copied, the triangles ordered
// along a space-filling curve through the domain, so that the triangles of one
// block lie together in memory. Which blocks a triangle touches, and which
// side a point lies on, do not depend on triangle order.
struct Local {
    std::vector<float> corners;
    std::vector<std::uint32_t> rows;

    Local(const Forest<3>& f, const Surface& s)
        : corners(9 * s.n_triangles), rows(3 * s.n_triangles) {
        std::vector<std::uint32_t> keys(s.n_triangles), order(s.n_triangles), other(s.n_triangles);
        for (std::uint64_t t = 0; t < s.n_triangles; ++t) {
            std::uint32_t cell[3];
            for (int k = 0; k < 3; ++k) {
                const double extent = static_cast<double>(f.root_counts[k]) * f.block_size;
                double sum = 0.0;
                for (int j = 0; j < 3; ++j)
                    sum += s.vertices[3 * std::uint64_t{s.triangles[3 * t + j]} + k];
                cell[k] =
                    static_cast<std::uint32_t>(std::clamp(sum / (3.0 * extent), 0.0, 1.0) * 1023.0);
            }
            keys[t] = curve_key(cell);
            order[t] = static_cast<std::uint32_t>(t);
        }
        // Two passes of 15 bits.
        for (int shift = 0; shift < 30; shift += 15) {
            std::vector<std::uint64_t> start((1u << 15) + 1, 0);
            for (const std::uint32_t k : keys) ++start[((k >> shift) & 0x7fffu) + 1];
            for (std::size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
            for (const std::uint32_t t : order) other[start[(keys[t] >> shift) & 0x7fffu]++] = t;
            order.swap(other);
        }
        for (std::uint64_t i = 0; i < s.n_triangles; ++i) {
            for (int j = 0; j < 3; ++j) {
                const float* v =
                    s.vertices + 3 * std::uint64_t{s.triangles[3 * std::uint64_t{order[i]} + j]};
                std::copy(v, v + 3, corners.begin() + static_cast<std::ptrdiff_t>(9 * i + 3 * j));
                rows[3 * i + j] = static_cast<std::uint32_t>(3 * i + j);
            }
        }
    }
    Surface surface() const { return {corners.data(), rows.size(), rows.data(), rows.size() / 3}; }
};

}  // namespace

Result<void> mark_side(const Forest<3>& f, const Surface& surface, Side side,
                       std::uint8_t* out) try {
    const Local local(f, surface);
    SideFinder(f, local.surface()).mark(side, out);
    return {};
} catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
}

}  // namespace orvex
