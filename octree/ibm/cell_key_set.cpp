/*
 * Keeps distinct keys in an array and finds them through a hash table of positions into it. An
 * insert probes first, grows the table only for a new key, and fills the slot last, so a failed
 * append leaves no slot naming a missing key.
 */
#include "ibm/cell_key_set.hpp"

namespace orvex {
namespace {

std::uint64_t hash_key(const CellKey& k) {
    const std::uint64_t xy = static_cast<std::uint32_t>(k.cell.x) |
                             std::uint64_t{static_cast<std::uint32_t>(k.cell.y)} << 32;
    const std::uint64_t zl = static_cast<std::uint32_t>(k.cell.z) |
                             std::uint64_t{static_cast<std::uint8_t>(k.lvl)} << 32;
    std::uint64_t h = xy * 0x9E3779B97F4A7C15ull ^ zl * 0xC2B2AE3D27D4EB4Full;
    // The low product bits depend only on x and z; folding the high half down lets y and lvl reach
    // the slot index.
    h ^= h >> 32;
    return h;
}

}  // namespace

Result<void> CellKeySet::insert(const CellKey& k) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = slots_.empty() ? 0 : hash_key(k) & mask;
    for (; !slots_.empty() && slots_[s] != 0; s = (s + 1) & mask)
        if (keys_[slots_[s] - 1] == k) return {};
    // New key. Keep the load at most one half.
    if (2 * (keys_.size() + 1) > slots_.size()) {
        if (auto r = grow_slots(); !r) return r;
        const std::size_t m = slots_.size() - 1;
        // Growing rehashed all keys, so the slot found above no longer applies.
        for (s = hash_key(k) & m; slots_[s] != 0; s = (s + 1) & m) {}
    }
    if (auto r = keys_.push_back(k); !r) return r;
    slots_[s] = keys_.size();
    return {};
}

Result<void> CellKeySet::grow_slots() {
    // With 64 slots, the 33rd key doubles the table to 128.
    const std::size_t n = slots_.empty() ? 64 : 2 * slots_.size();
    if (n < slots_.size()) return std::unexpected(Error::OutOfMemory);
    UniqueHeapArray<std::uint64_t> bigger;
    if (auto r = bigger.reserve(n); !r) return r;
    for (std::size_t i = 0; i < n; ++i) bigger.push_back_unchecked(0);
    // Stored keys are distinct, so an empty slot is enough and no key is compared.
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        std::size_t s = hash_key(keys_[i]) & (n - 1);
        while (bigger[s] != 0) s = (s + 1) & (n - 1);
        bigger[s] = i + 1;
    }
    slots_ = std::move(bigger);
    return {};
}

}  // namespace orvex
