#include "support/huge_pages.hpp"

#include <cstdint>

#include <malloc.h>
#include <sys/mman.h>

namespace krinconv {

void advise_huge_pages(const void* data, std::size_t bytes) {
    constexpr std::uintptr_t huge_page = 2 << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t last = (start + bytes) & ~(huge_page - 1);
    if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void reuse_freed_memory() {
    // Blocks below 4 MiB come from the arenas, which keep them once freed.
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

}  // namespace krinconv
