/*
 * Sizes and doubles a hash table with linear probing, whose power-of-two slot count lets a mask
 * wrap the index. Room for 700 keys asks for 1010 slots and gets 1024.
 */
#include "lagrangian/key_table.hpp"

#include <bit>

namespace krinconv {

KeyTable::KeyTable(std::size_t expected)
    : slots_(std::bit_ceil(std::max<std::size_t>(16, expected / 7 * 10 + 10)), Slot{{0, 0, 0}, empty}),
      mask_(slots_.size() - 1) {}

void KeyTable::grow() {
    std::vector<Slot> old(2 * slots_.size(), Slot{{0, 0, 0}, empty});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.number == empty) continue;
        // Stored keys are already distinct, so reinsertion only seeks an empty slot and keeps each
        // number.
        std::size_t at = hash_of(slot.key) & mask_;
        while (slots_[at].number != empty) at = (at + 1) & mask_;
        slots_[at] = slot;
    }
}

}  // namespace krinconv
