#include "base/heap_array.hpp"

#include <sys/mman.h>

#include <cstdlib>

namespace orvex {
namespace c_heap {
namespace {

// The library starts no thread and is called from one thread at a time,
// so plain counters suffice.
std::int64_t g_allowed = -1;
std::int64_t g_live = 0;

bool injected_failure() {
    if (g_allowed < 0) return false;
    if (g_allowed == 0) return true;
    --g_allowed;
    return false;
}

}  // namespace

void* allocate(std::size_t bytes) {
    if (bytes == 0 || injected_failure()) return nullptr;
    void* p = std::malloc(bytes);
    if (p != nullptr) ++g_live;
    return p;
}

void* resize(void* p, std::size_t bytes) {
    if (p == nullptr) return allocate(bytes);
    if (bytes == 0 || injected_failure()) return nullptr;
    return std::realloc(p, bytes);
}

void release(void* p) {
    if (p == nullptr) return;
    --g_live;
    std::free(p);
}

void fail_after(std::int64_t n) { g_allowed = n; }

std::int64_t live_blocks() { return g_live; }

}  // namespace c_heap

const void* c_heap_allocator() {
    static const char tag = 0;
    return &tag;
}

void populate(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    constexpr std::uintptr_t page = 4096;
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
