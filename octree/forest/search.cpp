#include "forest/search.hpp"

#include <array>

#include "base/diagnostics.hpp"
#include "forest/geometry.hpp"

namespace orvex {

template <int D>
BlockQuery<D> BlockQuery<D>::position(const float* p) {
    BlockQuery q{};
    q.kind = Kind::Position;
    for (int k = 0; k < D; ++k) q.pos[k] = p[k];
    return q;
}

template <int D>
BlockQuery<D> BlockQuery<D>::coordinates(const std::int32_t* c, std::int8_t lvl) {
    BlockQuery q{};
    q.kind = Kind::Coords;
    for (int k = 0; k < D; ++k) q.coords[k] = c[k];
    q.lvl = lvl;
    return q;
}

template <int D>
std::int32_t block_level(const Block<D>* b) {
    std::int32_t level = 0;
    for (const Block<D>* p = b->parent; p != nullptr; p = p->parent) ++level;
    return level;
}

namespace {

// 0.5^d for the usable depths, by the same repeated halving as half_power.
constexpr auto kEdges = [] {
    std::array<float, kMaxLevel + 1> e{};
    float h = 1.0f;
    for (float& v : e) {
        v = h;
        h *= 0.5f;
    }
    return e;
}();

// The normalised point in fixed point: floor(q * 2^31), exact for 0 <= q < 2^31.
// Bit 30 - d is the child bit at descent depth d: it is set exactly when
// fmod(q, 0.5^d) * 2^d >= 0.5, and bits 31 and up are the root coordinate.
template <int D>
bool to_fixed(const float* q, std::uint64_t* x) {
    for (int k = 0; k < D; ++k) {
        if (!(q[k] >= 0.0f && q[k] < 2147483648.0f)) return false;  // also nan
        x[k] = static_cast<std::uint64_t>(q[k] * 2147483648.0f);
    }
    return true;
}

// Root containing the point, or null when it lies outside the roots.
template <int D>
Block<D>* root_of(const Forest<D>& f, const std::uint64_t* x) {
    if (f.blocks.data == nullptr) return nullptr;
    std::uint64_t index = 0;
    std::uint64_t stride = 1;
    for (int k = 0; k < D; ++k) {
        const std::uint64_t r = x[k] >> 31;
        if (r >= f.root_counts[k]) return nullptr;
        std::uint64_t term = 0;
        if (__builtin_mul_overflow(r, stride, &term) ||
            __builtin_add_overflow(index, term, &index)) {
            return nullptr;
        }
        if (k + 1 < D && __builtin_mul_overflow(stride, f.root_counts[k], &stride)) return nullptr;
    }
    if (index >= f.blocks.len) return nullptr;
    return &f.blocks.data[index];
}

void report_wrong_point(const float* q, const float* pos, int n, float edge) {
    Diagnostic()
        .text("error: I got the point wrong (normalized) \nabs_pos=")
        .vec(q, n)
        .text(" block_pos=")
        .vec(pos, n)
        .text(" block_size=")
        .f32(edge)
        .text("...\n");
}

// Descends from the root holding q (root-block units) to the leaf, or to the
// block of the requested level.
template <int D>
Block<D>* descend(const Forest<D>& f, const float* q, OptLevel level) {
    std::uint64_t x[D];
    if (!to_fixed<D>(q, x)) return nullptr;
    Block<D>* b = root_of<D>(f, x);
    if (b == nullptr) return nullptr;
    const auto wanted = static_cast<std::int8_t>(level.level);
    for (int d = 0;; ++d) {
        // Under the forest invariants the level of b is the descent depth d.
        if (b->is_leaf()) {
            if (level.present && wanted != d) return nullptr;
            const float e = kEdges[d];
            bool inside = true;
            for (int k = 0; k < D; ++k) inside = inside && b->pos[k] <= q[k] && q[k] < b->pos[k] + e;
            if (inside) return b;
            report_wrong_point(q, b->pos, D, edge_from_parent<D>(*b));
            return nullptr;
        }
        if (level.present && wanted == d) return b;
        if (d == kMaxLevel) return nullptr;  // deeper than any usable level
        int child = 0;
        for (int k = 0; k < D; ++k) child |= static_cast<int>((x[k] >> (30 - d)) & 1u) << k;
        b = b->children[child];
        if (b == nullptr) return nullptr;  // broken invariant: a divided block lacks a child
    }
}

}  // namespace

template <int D>
Block<D>* find_block(const Forest<D>* forest, const BlockQuery<D>& query, OptLevel level) {
    if (forest == nullptr) return nullptr;
    const Forest<D>& f = *forest;
    float q[D];
    if (query.kind == BlockQuery<D>::Kind::Position) {
        for (int k = 0; k < D; ++k) {
            q[k] = query.pos[k] / f.block_size;
            if (q[k] == static_cast<float>(f.root_counts[k])) q[k] = q[k] + -1e-6f;
        }
        return descend<D>(f, q, level);
    }
    // Block coordinates address their block exactly: c * 0.5^lvl is exact in
    // f32 below 2^24 blocks along an axis, where scaling by block_size and
    // back is not.
    if (query.lvl < 0 || query.lvl > kMaxLevel) return nullptr;
    const float h = kEdges[query.lvl];
    for (int k = 0; k < D; ++k) {
        const std::int32_t c = query.coords[k];
        if (c < 0 || (static_cast<std::uint64_t>(c) >> query.lvl) >= f.root_counts[k]) {
            return nullptr;
        }
        q[k] = static_cast<float>(c) * h;
    }
    return descend<D>(f, q, level);
}

template struct BlockQuery<2>;
template struct BlockQuery<3>;
template std::int32_t block_level<2>(const Block<2>*);
template std::int32_t block_level<3>(const Block<3>*);
template Block<2>* find_block<2>(const Forest<2>*, const BlockQuery<2>&, OptLevel);
template Block<3>* find_block<3>(const Forest<3>*, const BlockQuery<3>&, OptLevel);

}  // namespace orvex
