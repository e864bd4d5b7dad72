#pragma once
// Open-addressing table from VertexKey to vertex number, sized to stay in a
// core's cache for the keys of one partition of the corners.
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include "process/vertex_key.hpp"

namespace krinconv {

// A 64-bit hash of the key whose high bits depend on every bit of the key;
// the table takes its high bits.
inline std::uint64_t hash_of(const VertexKey& key) {
    return (std::uint64_t{static_cast<std::uint32_t>(key.x)} |
            std::uint64_t{static_cast<std::uint32_t>(key.y)} << 32) *
               0x9E3779B97F4A7C15ull +
           std::uint64_t{static_cast<std::uint32_t>(key.z)} * 0xC2B2AE3D27D4EB4Full;
}

class KeyTable {
public:
    // Room for `expected` keys before the first growth. Every key the table
    // holds has the same `fixed_bits` top bits of its hash, so the slot is
    // chosen by the bits below them.
    explicit KeyTable(std::size_t expected, int fixed_bits = 0);

    // Empties the table and makes room for `expected` keys, keeping the slots
    // it has when they are enough.
    void reset(std::size_t expected);

    // Grows when fewer than `count` more keys would keep the table at most
    // 70 % full, so probe runs stay short.
    void make_room(std::size_t count) {
        if (10 * (size_ + count) > 7 * slots_.size()) grow();
    }

    // The number stored under `key` (whose hash is `hash`), or `number`, which
    // is stored when the key is new; `.second` tells whether it was new.
    // Precondition: room for the key was made.
    std::pair<std::uint32_t, bool> find_or_insert(const VertexKey& key, std::uint64_t hash,
                                                  std::uint32_t number) {
        for (std::size_t at = slot_of(hash);; at = (at + 1) & mask_) {
            Slot& slot = slots_[at];
            if (slot.number == empty) {
                slot = {key, number};
                ++size_;
                return {number, true};
            }
            if (slot.key == key) return {slot.number, false};
        }
    }

    std::size_t size() const { return size_; }

private:
    static constexpr std::uint32_t empty =
        UINT32_MAX;  // never a vertex number: they stay below 2^32 - 1

    struct Slot {
        VertexKey key;
        std::uint32_t number;
    };

    void grow();
    std::size_t slot_of(std::uint64_t hash) const { return (hash << fixed_bits_) >> shift_; }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    int fixed_bits_;
    int shift_ = 64;  // 64 - log2 of the slot count
    std::size_t size_ = 0;
};

}  // namespace krinconv
