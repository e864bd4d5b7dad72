#include "ibm/heap.hpp"

#include <cstdlib>

namespace orvex::c_heap {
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

}  // namespace orvex::c_heap
