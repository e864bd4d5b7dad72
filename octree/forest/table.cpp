// Frozen: the diagnostic texts of this file, byte for byte, relied on by the solver's logs.
#include "forest/table.hpp"

#include <cstring>

#include "base/diagnostics.hpp"
#include "base/heap_array.hpp"

namespace orvex {

template <int D>
ForestTable<D>& forest_table() {
    // Each D has its own static, so slot 3 of the 2-D table and slot 3 of the 3-D table are
    // unrelated forests.
    static ForestTable<D> table{};
    return table;
}

template <int D>
Forest<D>* find_forest(std::uint64_t idx) {
    if (idx >= kForestSlots) return nullptr;
    Forest<D>& f = forest_table<D>().slots[idx];
    return f.in_use ? &f : nullptr;
}

template <int D>
Forest<D>* forest_or_report(std::uint64_t idx) {
    Forest<D>* f = find_forest<D>(idx);
    if (f == nullptr) {
        Diagnostic()
            .text("error: Trying to call function from and invalid forest. ")
            .handle<D>(ForestCalls<D>{static_cast<std::uintptr_t>(idx)})
            .text("\n");
    }
    return f;
}

namespace {

// Product of the counts, or nothing on overflow.
template <int D>
bool root_total(const std::uint64_t* counts, std::uint64_t& total) {
    // A zero count gives zero unless an earlier product overflows: {2^40, 2^40, 0} fails at the
    // second factor. After a failure total holds the wrapped product and must not be used.
    total = 1;
    for (int k = 0; k < D; ++k) {
        if (__builtin_mul_overflow(total, counts[k], &total)) return false;
    }
    return true;
}

template <int D>
Result<void> make_roots(Forest<D>& f) {
    std::uint64_t n = 0;
    std::uint64_t reserve = 0;
    // The capacity leaves room for nine more blocks per root; one that does not fit in 64 bits is
    // reported like a failed reservation.
    if (!root_total<D>(f.root_counts, n) || __builtin_mul_overflow(n, 10, &reserve)) {
        return std::unexpected(Error::OutOfMemory);
    }
    if (auto r = heap_reserve_exact(f.blocks, reserve); !r) return r;
    // Zeroing leaves the parent, child and neighbour links null. The whole range has to be cleared
    // before the loop, because each root also writes links into other roots, which clearing them
    // one by one would erase.
    if (n > 0) std::memset(f.blocks.data, 0, n * sizeof(Block<D>));
    f.blocks.len = n;
    Block<D>* roots = f.blocks.data;
    for (std::uint64_t i = 0; i < n; ++i) {
        Block<D>& b = roots[i];
        // All ones marks a root: forest_is_valid demands this value here and zero in every child
        // block.
        b.reserved[0] = b.reserved[1] = 0xffffffffu;
        b.idx = i;
        b.blocks_base = roots;
        // Unpacks i with x fastest: for counts 4 x 3 x 2, root 17 gives 17 % 4 = 1, then 4 % 3 =
        // 1, then 1.
        std::uint64_t rest = i;
        std::uint64_t coord[D];
        for (int k = 0; k < D; ++k) {
            coord[k] = k + 1 < D ? rest % f.root_counts[k] : rest;
            rest /= f.root_counts[k];
            b.pos[k] = static_cast<float>(coord[k]);
        }
        std::uint64_t stride = 1;
        for (int k = 0; k < D; ++k) {
            // Only the upper face is looked up, and the link is written both ways. With 4 periodic
            // roots, coordinate 3 wraps to 0, and the unsigned offset (0 - 3) * stride still lands
            // on the right index modulo 2^64. A single periodic root becomes its own neighbour.
            std::uint64_t j = coord[k] + 1;
            if (f.periodic[k]) j %= f.root_counts[k];
            if (j < f.root_counts[k]) {
                Block<D>& r = roots[i + (j - coord[k]) * stride];
                b.neighbours[2 * k + 1] = &r;
                r.neighbours[2 * k] = &b;
            }
            stride *= f.root_counts[k];
        }
    }
    return {};
}

}  // namespace

template <int D>
std::uint64_t create_forest(const std::uint64_t* root_counts, const std::uint8_t* periodic,
                            float block_size, const float* offset, const float* scale) {
    // Written as a negation because comparisons with NaN are false: block_size <= 0 would let NaN
    // through.
    if (!(block_size > 0.0f)) {
        Diagnostic().text("error: Invalid block size value. ").f32(block_size).text("\n");
        return kNoForest;
    }
    ForestTable<D>& table = forest_table<D>();
    std::uint64_t slot = 0;
    while (slot < kForestSlots && table.slots[slot].in_use) ++slot;
    if (slot == kForestSlots) {
        Diagnostic().text("error: I ran out of forests, free some\n\n");
        return kNoForest;
    }
    Forest<D>& f = table.slots[slot];
    f = Forest<D>{};
    f.blocks = empty_heap_array<Block<D>>();
    for (int k = 0; k < D; ++k) {
        f.root_counts[k] = root_counts[k];
        f.offset[k] = offset[k];
        f.scale[k] = scale[k];
        f.periodic[k] = (periodic[k] & 1u) != 0;
    }
    f.block_size = block_size;
    f.max_lvl = 0;
    f.in_use = true;
    if (auto r = make_roots<D>(f); !r) {
        Diagnostic()
            .text("error: Error on new forest block initialization ")
            .error(r.error())
            .text(". This should never happen.\n\n");
        return kNoForest;
    }
    return slot;
}

template <int D>
void free_forest(std::uint64_t idx) {
    Forest<D>* f = forest_or_report<D>(idx);
    if (f == nullptr) return;
    // The release comes first, since the reset below overwrites the only record of the array.
    // Block pointers taken from this forest dangle afterwards.
    heap_release(f->blocks);
    *f = Forest<D>{};
}

template ForestTable<2>& forest_table<2>();
template ForestTable<3>& forest_table<3>();
template Forest<2>* find_forest<2>(std::uint64_t);
template Forest<3>* find_forest<3>(std::uint64_t);
template Forest<2>* forest_or_report<2>(std::uint64_t);
template Forest<3>* forest_or_report<3>(std::uint64_t);
template std::uint64_t create_forest<2>(const std::uint64_t*, const std::uint8_t*, float,
                                        const float*, const float*);
template std::uint64_t create_forest<3>(const std::uint64_t*, const std::uint8_t*, float,
                                        const float*, const float*);
template void free_forest<2>(std::uint64_t);
template void free_forest<3>(std::uint64_t);

}  // namespace orvex
