/*
 * Supplies the non-template helpers of the C-heap arrays: an ownership tag identified by its
 * address alone, and early mapping of freshly added capacity.
 */
#include "forest/heap_array.hpp"

#include <sys/mman.h>

namespace orvex {

const void* c_heap_allocator() {
    static const char tag = 0;
    return &tag;
}

void populate(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    constexpr std::uintptr_t page = 4096;
    // Rounds inwards, so partly covered pages are skipped.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
    if (end >= begin + (std::uintptr_t{1} << 20)) {
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
    }
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace orvex
