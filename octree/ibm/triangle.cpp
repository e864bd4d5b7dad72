#include "ibm/triangle.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "base/threads.hpp"

namespace orvex {
namespace {

// Items per batch of the passes over a list that run on every thread.
constexpr std::size_t kRowsPerBatch = std::size_t{1} << 14;

}  // namespace

GeomTriangle make_triangle(Vec3f a, Vec3f b, Vec3f c) {
    const Vec3f e1 = b - a;
    const Vec3f e2 = c - a;
    const Vec3f n{e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x};
    const float len = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    const float area = len * 0.5f;
    Vec3f normal{0.0f, 0.0f, 0.0f};
    if (area == 0.0f) {
        normal = {1.0f, 0.0f, 0.0f};
    } else if (len > 1e-6f) {
        normal = n / len;
    }
    return {a, b, c, normal, area};
}

Result<TriangleList> build_triangle_list(const float* verts,
                                         [[maybe_unused]] std::uint64_t n_vertices,
                                         const std::uint32_t* triangles,
                                         std::uint64_t n_triangles) {
    TriangleList list;
    if (auto r = list.reserve(n_triangles); !r) return std::unexpected(r.error());
    GeomTriangle* const out = list.extend_unchecked(n_triangles);
    for_each_in_batches(n_triangles, kRowsPerBatch, [&](std::size_t t) {
        const std::uint32_t* row = triangles + 3 * t;
        assert(row[0] < n_vertices && row[1] < n_vertices && row[2] < n_vertices);
        out[t] = make_triangle(load_vec3(verts + 3 * std::uint64_t{row[0]}),
                               load_vec3(verts + 3 * std::uint64_t{row[1]}),
                               load_vec3(verts + 3 * std::uint64_t{row[2]}));
    });
    return list;
}

namespace {

bool same(Vec3f a, Vec3f b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// The midpoints of a triangle's edges, from which its four children are made.
struct Midpoints {
    Vec3f m01, m12, m20;
    explicit Midpoints(const GeomTriangle& t)
        : m01((t.corner0 + t.corner1) * 0.5f),
          m12((t.corner1 + t.corner2) * 0.5f),
          m20((t.corner2 + t.corner0) * 0.5f) {}
};

// Corners one float apart have midpoints that round onto corners, and then a
// child can be its parent again: splitting it would never end.
bool a_child_repeats_parent(const GeomTriangle& t, const Midpoints& m) {
    const Vec3f c0 = t.corner0, c1 = t.corner1, c2 = t.corner2;
    return (same(m.m01, c1) && same(m.m20, c2)) || (same(m.m01, c0) && same(m.m12, c2)) ||
           (same(m.m01, c0) && same(m.m12, c1) && same(m.m20, c2)) ||
           (same(m.m20, c0) && same(m.m12, c1));
}

bool splits(const GeomTriangle& t, float max_area) {
    return t.area > max_area && !a_child_repeats_parent(t, Midpoints(t));
}

// The fourth child, the one that takes its parent's place in the order.
GeomTriangle last_child(const GeomTriangle& t) {
    const Midpoints m(t);
    return make_triangle(m.m20, m.m12, t.corner2);
}

// How often t splits along its last children (t, its last child, that
// child's last child, ...) before one is left whole: the spine of t.
std::uint32_t spine_length(GeomTriangle t, float max_area) {
    std::uint32_t n = 0;
    for (; splits(t, max_area); ++n) t = last_child(t);
    return n;
}

// A triangle with its row and the splits left on its spine.
struct Spine {
    GeomTriangle t;
    std::uint64_t row;
    std::uint32_t left;
};

// Where a batch writes: the list and its rows (null when none are kept).
struct Output {
    GeomTriangle* list;
    std::uint64_t* rows;
};

// Writes the first three children of s.t at `next` (its row with them) and
// moves s one step down its spine.
void split_into(Spine& s, Output out, std::size_t& next) {
    const Midpoints m(s.t);
    out.list[next] = make_triangle(s.t.corner0, m.m01, m.m20);
    out.list[next + 1] = make_triangle(m.m01, s.t.corner1, m.m12);
    out.list[next + 2] = make_triangle(m.m01, m.m12, m.m20);
    if (out.rows != nullptr) out.rows[next] = out.rows[next + 1] = out.rows[next + 2] = s.row;
    next += 3;
    s.t = make_triangle(m.m20, m.m12, s.t.corner2);
    --s.left;
}

// The splits of one arrival `a` (at slot k) beside the carried spine c:
// a, c, a's last child, c's, ... alternate until one of them is whole; that
// one takes slot k, and the spine still splitting is carried on.
void settle(Spine a, Spine& c, Output out, std::size_t k, std::size_t& next) {
    if (a.left == 0) return;
    while (a.left > 0 && c.left > 0) {
        split_into(a, out, next);
        split_into(c, out, next);
    }
    if (a.left == 0) {
        out.list[k] = a.t;
        if (out.rows != nullptr) out.rows[k] = a.row;
        return;
    }
    split_into(a, out, next);
    out.list[k] = c.t;
    if (out.rows != nullptr) out.rows[k] = c.row;
    c = a;
}

// The carried spine between arrivals, by where it started (an arrival's
// slot, or the round's carried triangle), the splits made on it since and the
// splits left.
struct CarriedSpine {
    std::size_t from;
    std::uint32_t made, left;

    // Follows the arrival of a triangle whose spine has `a` splits, as
    // settle() does it, and returns the splits that makes.
    std::size_t settle(std::size_t slot, std::uint32_t a) {
        if (a == 0) return 0;
        if (a <= left) {
            made += a;
            left -= a;
            return 2 * std::size_t{a};
        }
        const std::size_t n = 2 * std::size_t{left} + 1;
        from = slot;
        made = left + 1;
        left = a - left - 1;
        return n;
    }
};

}  // namespace

// The sequential rule (take slot i; split it: the last triangle moves into
// slot i, the four children go to the end) makes its order in rounds. The
// list past slot i is a queue of arrivals and, last, the carried triangle:
// children 0..2 of every split join the queue and child 3 becomes the
// carried one, since the last triangle of the list is what every split moves
// into slot i. A round takes the arrivals present when it starts; each one
// is settled against the carried spine, and the children of its splits, in
// the order of the splits, are the next round's arrivals. So a round's work
// follows from the spines' lengths: one pass measures them, one scan over the
// lengths carries the spine from batch to batch, and every batch then splits
// and writes its own slots.
Result<void> split_large_triangles(TriangleList& list, float max_area, SourceRows* rows) {
    // No positive area can reach a limit of zero or less; splitting would
    // only fill memory, so such a limit leaves the list as it is.
    if (!(max_area > 0.0f) || list.empty()) return {};
    const auto row_at = [&](std::size_t i) { return rows != nullptr ? (*rows)[i] : 0; };
    // This round's arrivals are the slots first..end-1, the carried triangle
    // is at end, the last slot.
    std::size_t first = 0, end = list.size() - 1;
    Spine carried{list[end], row_at(end), spine_length(list[end], max_area)};
    UniqueHeapArray<std::uint32_t> lengths;
    UniqueHeapArray<Spine> carried_in;     // per batch
    UniqueHeapArray<std::size_t> next_in;  // per batch: where its children go
    for (;;) {
        const std::size_t n = end - first;
        if (n == 0 && carried.left == 0) return {};
        const std::size_t n_batches = batches_of(n, kRowsPerBatch);
        // Room first, so that a failure leaves the list whole.
        if (auto r = lengths.reserve(n); !r) return r;
        if (auto r = carried_in.reserve(n_batches); !r) return r;
        if (auto r = next_in.reserve(n_batches); !r) return r;
        std::uint32_t* const length = lengths.data();
        for_each_in_batches(n, kRowsPerBatch, [&](std::size_t k) {
            length[k] = spine_length(list[first + k], max_area);
        });
        CarriedSpine spine{end, 0, carried.left};
        const auto spine_now = [&] {
            Spine s = spine.from == end ? carried : Spine{list[spine.from], row_at(spine.from), 0};
            for (std::uint32_t m = 0; m < spine.made; ++m) s.t = last_child(s.t);
            s.left = spine.left;
            return s;
        };
        std::size_t splits = 0;
        for (std::size_t b = 0; b < n_batches; ++b) {
            carried_in.data()[b] = spine_now();
            next_in.data()[b] = end + 3 * splits;
            for (std::size_t k = b * kRowsPerBatch; k < std::min(n, (b + 1) * kRowsPerBatch); ++k)
                splits += spine.settle(first + k, length[k]);
        }
        // Nothing splits: every arrival is whole where it is, and the next
        // round has the carried triangle alone.
        if (n > 0 && splits == 0) {
            first = end;
            continue;
        }
        // Without arrivals the carried triangle itself splits.
        if (n == 0) splits = 1;
        Spine after = spine_now();
        if (auto r = list.reserve_more(3 * splits); !r) return r;
        if (rows != nullptr)
            if (auto r = rows->reserve_more(3 * splits); !r) return r;
        list.extend_unchecked(3 * splits);
        if (rows != nullptr) rows->extend_unchecked(3 * splits);
        const Output out{list.data(), rows != nullptr ? rows->data() : nullptr};
        if (n == 0) {
            std::size_t next = end;
            split_into(after, out, next);
        }
        for_each_batch(n_batches, [&](std::size_t b) {
            Spine c = carried_in.data()[b];
            std::size_t next = next_in.data()[b];
            for (std::size_t k = b * kRowsPerBatch; k < std::min(n, (b + 1) * kRowsPerBatch); ++k) {
                const std::size_t slot = first + k;
                const Spine a{out.list[slot], out.rows != nullptr ? out.rows[slot] : 0, length[k]};
                settle(a, c, out, slot, next);
            }
        });
        first = end;
        end += 3 * splits;
        carried = after;
        out.list[end] = carried.t;
        if (out.rows != nullptr) out.rows[end] = carried.row;
    }
}

std::uint64_t split_pieces(const GeomTriangle& t, float max_area) {
    if (!(max_area > 0.0f) || !(t.area > max_area)) return 1;
    // Children have a quarter of the area up to rounding: a margin keeps a
    // triangle that lands just on the limit from counting four times too many.
    int by_area = 0;
    // An infinite area quarters for ever; the corners' resolution bounds it.
    for (double a = t.area * (1.0 - 1e-5); a > max_area && by_area < 256; a *= 0.25) ++by_area;
    const auto edge = [](Vec3f u, Vec3f v) {
        const double dx = double{u.x} - v.x, dy = double{u.y} - v.y, dz = double{u.z} - v.z;
        return std::sqrt(dx * dx + dy * dy + dz * dz);
    };
    const auto magnitude = [](Vec3f u) {
        return std::max({std::fabs(u.x), std::fabs(u.y), std::fabs(u.z)});
    };
    const float largest =
        std::max({magnitude(t.corner0), magnitude(t.corner1), magnitude(t.corner2)});
    const double resolution =
        std::nextafter(largest, std::numeric_limits<float>::infinity()) - double{largest};
    int by_resolution = 0;
    for (double e = std::min(
             {edge(t.corner0, t.corner1), edge(t.corner1, t.corner2), edge(t.corner2, t.corner0)});
         e > 4.0 * resolution; e *= 0.5)
        ++by_resolution;
    const int k = std::min(by_area, by_resolution);
    return k >= 32 ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t{1} << (2 * k);
}

}  // namespace orvex
