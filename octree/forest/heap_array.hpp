// C-heap storage of HeapArray: the block array's address and growth are part of
// the forest's contract, so it lives on malloc/realloc/free.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "forest/diagnostics.hpp"
#include "forest/records.hpp"

namespace orvex {

// The tag stored in HeapArray::allocator for arrays owned by the C heap.
const void* c_heap_allocator();

// Maps the pages of a large range that growth has just added, in one call:
// cheaper than a page fault on each page as the range fills. Only advice;
// ranges below 1 MiB and kernels that decline are left alone.
void populate(void* data, std::size_t bytes);

// Capacity after growing from `cap` until it holds `need`: old + old/2 + 1,
// repeated, saturating at the largest u64.
inline std::uint64_t grown_capacity(std::uint64_t cap, std::uint64_t need) {
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    while (cap < need) {
        const std::uint64_t step = cap / 2 + 1;
        cap = cap > top - step ? top : cap + step;
    }
    return cap;
}

// An empty array with room for exactly `cap` elements. On failure the array is
// left empty (data null, cap 0) and OutOfMemory is returned.
template <class T>
Result<void> heap_reserve_exact(HeapArray<T>& a, std::uint64_t cap) {
    a = {nullptr, 0, 0, c_heap_allocator()};
    if (cap == 0) return {};
    if (cap > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
        return std::unexpected(Error::OutOfMemory);
    }
    T* data = static_cast<T*>(std::malloc(cap * sizeof(T)));
    if (data == nullptr) return std::unexpected(Error::OutOfMemory);
    a.data = data;
    a.cap = cap;
    return {};
}

// Makes room for `extra` more elements, growing by the capacity rule; the data
// may move. The pages of the added capacity are mapped at once. On failure
// the array is unchanged.
template <class T>
Result<void> heap_make_room(HeapArray<T>& a, std::uint64_t extra) {
    if (extra > std::numeric_limits<std::uint64_t>::max() - a.len) {
        return std::unexpected(Error::OutOfMemory);
    }
    const std::uint64_t need = a.len + extra;
    if (need <= a.cap) return {};
    const std::uint64_t cap = grown_capacity(a.cap, need);
    if (cap > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
        return std::unexpected(Error::OutOfMemory);
    }
    T* data = static_cast<T*>(std::realloc(a.data, cap * sizeof(T)));
    if (data == nullptr) return std::unexpected(Error::OutOfMemory);
    populate(data + a.cap, (cap - a.cap) * sizeof(T));
    a.data = data;
    a.cap = cap;
    return {};
}

// Releases the storage and leaves the array empty.
template <class T>
void heap_release(HeapArray<T>& a) {
    std::free(a.data);
    a = {nullptr, 0, 0, c_heap_allocator()};
}

}  // namespace orvex
