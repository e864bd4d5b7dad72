// C-heap allocation of the immersed-boundary code. Node arrays cross the
// native boundary and are released with free semantics, so everything here
// comes from malloc/realloc/free. A process-wide fault-injection counter lets
// tests make the n-th allocation fail, and a live-block count lets them check
// that a failed call leaked nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvex::c_heap {

// malloc(bytes); null on failure (or when fault injection says so).
// bytes == 0 allocates nothing and returns null.
void* allocate(std::size_t bytes);

// realloc(p, bytes) for bytes > 0; null on failure, and then p stays valid
// and owned by the caller. p may be null (then it behaves as allocate).
void* resize(void* p, std::size_t bytes);

// free(p); null is ignored.
void release(void* p);

// Test hook: the next `n` allocations or resizes succeed and every later one
// fails, until reset with a negative n (the default: nothing fails).
void fail_after(std::int64_t n);

// Number of blocks handed out by allocate/resize and not yet released.
std::int64_t live_blocks();

}  // namespace orvex::c_heap
