/*
 * Sizing and rehashing for the open-addressing table. The slot count stays a power of two, and the
 * mask and shift are derived from it, so both must be renewed whenever the slots change.
 */
#include "process/key_table.hpp"

#include <bit>

#include "support/huge_pages.hpp"

namespace krinconv {

namespace {

template <class Slot>
std::vector<Slot> empty_slots(std::size_t count, Slot empty) {
    std::vector<Slot> slots;
    reserve_large(slots, count);
    slots.assign(count, empty);
    return slots;
}

std::size_t slots_for(std::size_t expected) {
    // Rounding up keeps `expected` keys within 70 %: 100 gives 14 * 10 + 10 = 150, so 256 slots.
    return std::bit_ceil(std::max<std::size_t>(16, expected / 7 * 10 + 10));
}

}  // namespace

KeyTable::KeyTable(std::size_t expected, int fixed_bits)
    : slots_(empty_slots(slots_for(expected), Slot{{0, 0, 0}, empty})),
      mask_(slots_.size() - 1),
      fixed_bits_(fixed_bits),
      shift_(64 - std::countr_zero(slots_.size())) {}

void KeyTable::reset(std::size_t expected) {
    slots_.assign(slots_for(expected), Slot{{0, 0, 0}, empty});  // keeps the storage it has
    mask_ = slots_.size() - 1;
    shift_ = 64 - std::countr_zero(slots_.size());
    size_ = 0;
}

void KeyTable::grow() {
    std::vector<Slot> old = empty_slots(2 * slots_.size(), Slot{{0, 0, 0}, empty});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    shift_ = 64 - std::countr_zero(slots_.size());
    for (const Slot& slot : old) {
        if (slot.number == empty) continue;
        // The new shift uses one more hash bit, so every key is placed afresh; keys are already
        // distinct and need no comparison.
        std::size_t at = slot_of(hash_of(slot.key));
        while (slots_[at].number != empty) at = (at + 1) & mask_;
        slots_[at] = slot;
    }
}

}  // namespace krinconv
