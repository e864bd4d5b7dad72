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

}  // namespace

KeyTable::KeyTable(std::size_t expected)
    : slots_(empty_slots(std::bit_ceil(std::max<std::size_t>(16, expected / 7 * 10 + 10)),
                         Slot{{0, 0, 0}, empty})),
      mask_(slots_.size() - 1),
      shift_(64 - std::countr_zero(slots_.size())) {}

void KeyTable::grow() {
    std::vector<Slot> old = empty_slots(2 * slots_.size(), Slot{{0, 0, 0}, empty});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    shift_ = 64 - std::countr_zero(slots_.size());
    for (const Slot& slot : old) {
        if (slot.number == empty) continue;
        std::size_t at = hash_of(slot.key) >> shift_;
        while (slots_[at].number != empty) at = (at + 1) & mask_;
        slots_[at] = slot;
    }
}

}  // namespace krinconv
