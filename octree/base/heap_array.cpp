#include "base/heap_array.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "base/threads.hpp"

namespace orvex {
namespace c_heap {
namespace {

// The library's worker threads allocate too.
std::atomic<std::int64_t> g_allowed = -1;
std::atomic<std::int64_t> g_live = 0;

bool injected_failure() {
    std::int64_t allowed = g_allowed.load(std::memory_order_relaxed);
    while (allowed > 0 && !g_allowed.compare_exchange_weak(allowed, allowed - 1)) {
    }
    return allowed == 0;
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
    if (end < begin + (std::uintptr_t{1} << 20)) return;
    // The kernel zeroes each page it maps: slices on every thread share that work.
    constexpr std::uintptr_t slice = std::uintptr_t{8} << 20;
    for_each_batch(batches_of(end - begin, slice), [&](std::size_t b) {
        const std::uintptr_t first = begin + b * slice;
        ::madvise(reinterpret_cast<void*>(first), std::min(slice, end - first),
                  MADV_POPULATE_WRITE);
    });
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace orvex
