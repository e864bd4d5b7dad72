#include "forest/surface_refinement.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <tuple>
#include <utility>

#include "forest/division.hpp"
#include "forest/triangle_box.hpp"

namespace orvex {
namespace {

void add(Touching& lists, std::uint64_t block, const std::vector<std::uint32_t>& touching) {
    lists.blocks.push_back(block);
    lists.tris.insert(lists.tris.end(), touching.begin(), touching.end());
    lists.first.push_back(lists.tris.size());
}

Triangle triangle_at(const Surface& s, std::uint32_t t) {
    return triangle_of(s.vertices, s.triangles + 3 * std::uint64_t{t});
}

// Along one axis, the closed interval from pos x size to (pos + edge) x size
// (edge in root-block units), grown by `grow` on both sides.
std::pair<double, double> grown_interval(double pos, double edge, double size, double grow) {
    return {pos * size - grow, (pos + edge) * size + grow};
}

Box3 block_box(const Block<3>& b, double edge, double size, double grow) {
    const double pos[3] = {b.pos[0], b.pos[1], b.pos[2]};
    return grown_box(pos, edge, size, grow);
}

Box3 grown_by(const Box3& box, double grow) {
    Box3 out;
    for (int k = 0; k < 3; ++k) {
        out.lo[k] = box.lo[k] - grow;
        out.hi[k] = box.hi[k] + grow;
    }
    return out;
}

// Appends to `next` each child of the divided block b (of level lvl) with
// the triangles of tris[from .. to) of level above lvl + 1 that touch the
// child's box grown by their grow.
void pass_to_children(const Block<3>& b, std::int32_t lvl, const Surface& surface,
                      const Demand& demand, double size, const std::uint32_t* tris,
                      std::uint64_t from, std::uint64_t to, Touching& next,
                      std::vector<std::uint32_t> (&of_child)[8]) {
    Box3 exact[8], boxes[8];
    child_boxes(b, lvl, size, exact);
    double grow = -1.0;  // of the boxes in `boxes`
    for (std::uint64_t j = from; j < to; ++j) {
        const std::uint32_t tri = tris[j];
        if (demand.level_of(tri) <= lvl + 1) continue;
        if (demand.grow_of(tri) != grow) {
            grow = demand.grow_of(tri);
            for (int c = 0; c < 8; ++c) boxes[c] = grown_by(exact[c], grow);
        }
        const int hit = touched_children(triangle_at(surface, tri), boxes);
        for (int c = 0; c < 8; ++c) {
            if ((hit >> c) & 1) of_child[c].push_back(tri);
        }
    }
    for (int c = 0; c < 8; ++c) {
        if (of_child[c].empty()) continue;
        add(next, b.children[c]->idx, of_child[c]);
        of_child[c].clear();
    }
}

// The roots along axis k whose grown intervals meet [lo, hi]: first, last;
// first > last when there is none. Those roots are consecutive.
std::pair<std::uint64_t, std::uint64_t> roots_along(const Forest<3>& f, int k, double lo, double hi,
                                                    double grow) {
    const double size = f.block_size;
    // A root wider on either side than the rounded quotients give; the exact
    // intervals then decide.
    const double from = std::max(std::floor((lo - grow) / size) - 2.0, 0.0);
    const double to =
        std::min(std::floor((hi + grow) / size) + 1.0, static_cast<double>(f.root_counts[k] - 1));
    if (!(from <= to)) return {1, 0};
    auto meets = [&](std::uint64_t j) {
        const auto [a, b] = grown_interval(static_cast<float>(j), 1.0, size, grow);
        return a <= hi && b >= lo;
    };
    auto first = static_cast<std::uint64_t>(from), last = static_cast<std::uint64_t>(to);
    while (first <= last && !meets(first)) ++first;
    while (last > first && !meets(last)) --last;
    return {first, last};
}

}  // namespace

Box3 grown_box(const double* pos, double edge, double size, double grow) {
    Box3 box;
    for (int k = 0; k < 3; ++k)
        std::tie(box.lo[k], box.hi[k]) = grown_interval(pos[k], edge, size, grow);
    return box;
}

int touched_children(const Triangle& t, const Box3 (&boxes)[8], int skip) {
    // The children whose boxes the triangle's bounds meet, axis by axis:
    // those with bit k clear share one interval on axis k, those with it set
    // the other.
    int lower = 0, upper = 0;
    for (int k = 0; k < 3; ++k) {
        const Box3& low = boxes[0];
        const Box3& high = boxes[1 << k];
        lower |= (t.bounds.lo[k] <= low.hi[k] && t.bounds.hi[k] >= low.lo[k]) << k;
        upper |= (t.bounds.lo[k] <= high.hi[k] && t.bounds.hi[k] >= high.lo[k]) << k;
    }
    int hit = 0;
    for (int c = 0; c < 8; ++c) {
        if (((c & upper) | (~c & lower & 7)) != 7 || ((skip >> c) & 1)) continue;
        hit |= touches(t, boxes[c]) << c;
    }
    return hit;
}

void child_boxes(const Block<3>& b, std::int32_t lvl, double size, Box3 (&boxes)[8]) {
    const double child_edge = std::ldexp(1.0, -(lvl + 1));
    for (int c = 0; c < 8; ++c) boxes[c] = block_box(*b.children[c], child_edge, size, 0.0);
}

Demand::Demand(const std::int8_t* levels, std::uint64_t n_triangles, std::int32_t level,
               double margin)
    : levels_(levels), level_(level), deepest_(levels != nullptr || n_triangles == 0 ? 0 : level) {
    for (std::uint64_t t = 0; levels != nullptr && t < n_triangles; ++t)
        deepest_ = std::max<std::int32_t>(deepest_, levels[t]);
    for (std::int32_t l = 0; l <= kMaxLevel; ++l) grow_[l] = std::ldexp(margin, -l);
}

Touching touching_roots(const Forest<3>& f, const Surface& s, const Demand& demand) {
    const std::uint64_t nx = f.root_counts[0], ny = f.root_counts[1];
    std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs;  // (root, triangle)
    for (std::uint64_t t = 0; t < s.n_triangles; ++t) {
        if (demand.level_of(t) == 0) continue;
        const double grow = demand.grow_of(t);
        const Triangle c = triangle_at(s, static_cast<std::uint32_t>(t));
        std::pair<std::uint64_t, std::uint64_t> range[3];
        bool any = true;
        for (int k = 0; k < 3; ++k) {
            range[k] = roots_along(f, k, c.bounds.lo[k], c.bounds.hi[k], grow);
            any = any && range[k].first <= range[k].second;
        }
        if (!any) continue;
        for (std::uint64_t z = range[2].first; z <= range[2].second; ++z) {
            for (std::uint64_t y = range[1].first; y <= range[1].second; ++y) {
                for (std::uint64_t x = range[0].first; x <= range[0].second; ++x) {
                    const std::uint64_t root = x + nx * (y + ny * z);
                    if (touches(c, block_box(f.blocks.data[root], 1.0, f.block_size, grow))) {
                        pairs.emplace_back(root, static_cast<std::uint32_t>(t));
                    }
                }
            }
        }
    }
    // Grouped by root, triangles in their order within a root.
    const std::uint64_t n_roots = nx * ny * f.root_counts[2];  // the first blocks
    std::vector<std::uint64_t> start(n_roots + 1, 0);
    for (const auto& [root, t] : pairs) ++start[root + 1];
    Touching roots;
    for (std::uint64_t r = 0; r < n_roots; ++r) {
        if (start[r + 1] == 0) continue;
        roots.blocks.push_back(r);
        roots.first.push_back(roots.first.back() + start[r + 1]);
    }
    for (std::uint64_t r = 1; r <= n_roots; ++r) start[r] += start[r - 1];
    roots.tris.resize(pairs.size());
    for (const auto& [root, t] : pairs) roots.tris[start[root]++] = t;
    return roots;
}

Result<std::uint64_t> refine_to_surface(Forest<3>& f, const Surface& surface, const Demand& demand,
                                        std::vector<std::uint64_t>* touched) try {
    const std::uint64_t before = f.blocks.len;
    Touching now = touching_roots(f, surface, demand);
    std::vector<std::uint32_t> of_child[8];
    for (std::int32_t lvl = 0; lvl < demand.deepest() && !now.blocks.empty(); ++lvl) {
        Touching next;
        for (std::size_t i = 0; i < now.blocks.size(); ++i) {
            const std::uint64_t bi = now.blocks[i];
            if (f.blocks.data[bi].is_leaf()) {
                if (f.max_lvl < lvl + 1) f.max_lvl = lvl + 1;
                if (auto r = divide_balanced<3>(f, bi); !r) return std::unexpected(r.error());
                if (touched != nullptr) touched->push_back(bi);
            }
            const Block<3>& b = f.blocks.data[bi];
            // A block left undivided after a diagnostic has no children to pass on.
            if (b.is_leaf()) continue;
            pass_to_children(b, lvl, surface, demand, f.block_size, now.tris.data(), now.first[i],
                             now.first[i + 1], next, of_child);
        }
        now = std::move(next);
    }
    return f.blocks.len - before;
} catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
}

}  // namespace orvex
