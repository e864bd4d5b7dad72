// The one C-heap array of the native library. The block array and node arrays
// cross the native boundary, so their addresses and growth are part of the
// contract and everything lives on c_heap's allocate/resize/release: malloc,
// realloc and free for small blocks; large ones are mappings of their own,
// which a caller may have kept mapped when released, for the next large
// request: then a step's arrays reuse the pages the step before touched
// instead of fresh ones the kernel must zero. c_heap's fault-injection counter
// lets tests make the n-th allocation fail and its live-block count lets them
// check that a failed call leaked nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "base/diagnostics.hpp"
#include "base/records.hpp"

namespace orvex {
namespace c_heap {

// A block of `bytes`, its content undefined (a large one may hold what its
// last owner wrote); null on failure (or when fault injection says so).
// bytes == 0 allocates nothing and returns null. Any thread may call it.
void* allocate(std::size_t bytes);

// As realloc(p, bytes) for bytes > 0: the content is kept up to the smaller
// size, the block may move; null on failure, and then p stays valid and owned
// by the caller. p may be null (then it behaves as allocate), else a block of
// this c_heap.
void* resize(void* p, std::size_t bytes);

// As resize, but the block stays one of malloc's whatever its size, for a
// result its caller releases with free() (the OBJ text). p may be null, else a
// block this function made.
void* resize_freeable(void* p, std::size_t bytes);

// Releases a block of this c_heap; null is ignored. A large block (1 MiB or
// more) is unmapped, or once keep_released_blocks() has been called stays
// mapped for a later request: then the released blocks kept so hold at most a
// quarter of the machine's memory and are at most 16 (the shortest are
// unmapped first), and age_released_blocks() bounds how long they stay.
void release(void* p);

// From now on released large blocks are kept for later requests (see
// release), for the rest of the process: for a caller whose steps free and
// then make arrays of like sizes, and that calls age_released_blocks() as it
// goes. Any thread may call it.
void keep_released_blocks();

// Unmaps the kept blocks that no request took through three calls of this
// function: a released block stays until the third call after its release at
// most. Any thread may call it.
void age_released_blocks();

// Test hook: the next `n` allocations or resizes succeed and every later one
// fails, until reset with a negative n (the default: nothing fails).
void fail_after(std::int64_t n);

// Number of blocks handed out by allocate/resize and not yet released here.
// The OBJ text, which its caller releases with free(), stays counted.
std::int64_t live_blocks();

}  // namespace c_heap

// The tag stored in HeapArray::allocator for arrays owned by the C heap.
const void* c_heap_allocator();

// An empty array of the C heap.
template <class T>
HeapArray<T> empty_heap_array() {
    return {nullptr, 0, 0, c_heap_allocator()};
}

// Maps the pages of a large range that growth has just added, a slice per
// thread: cheaper than a page fault on each page as the range fills. Only advice;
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

// Capacity exactly `cap` (at least the length); the data may move. On failure
// the array is unchanged and OutOfMemory is returned.
template <class T>
Result<void> heap_set_capacity(HeapArray<T>& a, std::uint64_t cap) {
    if (cap > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
        return std::unexpected(Error::OutOfMemory);
    }
    void* data = c_heap::resize(a.data, cap * sizeof(T));
    if (data == nullptr) return std::unexpected(Error::OutOfMemory);
    a.data = static_cast<T*>(data);
    a.cap = cap;
    return {};
}

// An empty array with room for exactly `cap` elements. On failure the array is
// left empty (data null, cap 0) and OutOfMemory is returned.
template <class T>
Result<void> heap_reserve_exact(HeapArray<T>& a, std::uint64_t cap) {
    a = empty_heap_array<T>();
    if (cap == 0) return {};
    return heap_set_capacity(a, cap);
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
    const std::uint64_t old_cap = a.cap;
    if (auto r = heap_set_capacity(a, grown_capacity(a.cap, need)); !r) return r;
    populate(a.data + old_cap, (a.cap - old_cap) * sizeof(T));
    return {};
}

// Releases the storage and leaves the array empty.
template <class T>
void heap_release(HeapArray<T>& a) {
    c_heap::release(a.data);
    a = empty_heap_array<T>();
}

// Sole owner of a HeapArray of trivially copyable records, released on
// destruction: the storage of triangle lists, node arrays and key sets.
template <class T>
class UniqueHeapArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    UniqueHeapArray() = default;
    UniqueHeapArray(UniqueHeapArray&& o) noexcept
        : a_(std::exchange(o.a_, empty_heap_array<T>())) {}
    UniqueHeapArray& operator=(UniqueHeapArray&& o) noexcept {
        if (this != &o) {
            heap_release(a_);
            a_ = std::exchange(o.a_, empty_heap_array<T>());
        }
        return *this;
    }
    UniqueHeapArray(const UniqueHeapArray&) = delete;
    UniqueHeapArray& operator=(const UniqueHeapArray&) = delete;
    ~UniqueHeapArray() { heap_release(a_); }

    std::size_t size() const { return a_.len; }
    std::size_t capacity() const { return a_.cap; }
    bool empty() const { return a_.len == 0; }
    T* data() { return a_.data; }
    const T* data() const { return a_.data; }
    T& operator[](std::size_t i) { return a_.data[i]; }
    const T& operator[](std::size_t i) const { return a_.data[i]; }
    T* begin() { return a_.data; }
    T* end() { return a_.data + a_.len; }
    const T* begin() const { return a_.data; }
    const T* end() const { return a_.data + a_.len; }

    // Capacity at least n; on failure nothing changes.
    Result<void> reserve(std::size_t n) {
        if (n <= a_.cap) return {};
        return heap_set_capacity(a_, n);
    }

    // Room for k more elements, by the capacity rule. On failure nothing changes.
    Result<void> reserve_more(std::size_t k) { return heap_make_room(a_, k); }

    // Appends at the end. On failure nothing changes.
    Result<void> push_back(const T& v) {
        if (auto r = reserve_more(1); !r) return r;
        push_back_unchecked(v);
        return {};
    }

    // Appends where reserve_more has made room.
    void push_back_unchecked(const T& v) { a_.data[a_.len++] = v; }

    // Appends an all-zero element, padding included, where reserve_more has
    // made room, and returns it.
    T& push_back_zeroed_unchecked() {
        std::memset(static_cast<void*>(a_.data + a_.len), 0, sizeof(T));
        return a_.data[a_.len++];
    }

    // Lengthens the array by k where reserve_more has made room and returns
    // the first new element; the k new elements are left for the caller to
    // write, as they were.
    T* extend_unchecked(std::size_t k) {
        T* first = a_.data + a_.len;
        a_.len += k;
        return first;
    }

    // Slot i gets the last element and the length drops by one. i < size().
    void swap_remove(std::size_t i) {
        --a_.len;
        if (i != a_.len) a_.data[i] = a_.data[a_.len];
    }

    // The first n elements stay, the rest go; the capacity is kept. n <= size().
    void truncate(std::size_t n) { a_.len = n; }

    // Capacity down to the length. When the heap refuses, the larger block is
    // kept: the elements stay valid either way.
    void shrink_to_fit() {
        if (a_.len == a_.cap) return;
        if (a_.len == 0) {
            heap_release(a_);
            return;
        }
        (void)heap_set_capacity(a_, a_.len);
    }

    // A new array with the same elements in the same order.
    Result<UniqueHeapArray> copy() const {
        UniqueHeapArray out;
        if (auto r = out.reserve(a_.len); !r) return std::unexpected(r.error());
        if (a_.len != 0) std::memcpy(out.a_.data, a_.data, a_.len * sizeof(T));
        out.a_.len = a_.len;
        return out;
    }

    // Hands the block to the caller, who releases it with c_heap::release.
    T* release() { return std::exchange(a_, empty_heap_array<T>()).data; }

private:
    HeapArray<T> a_ = empty_heap_array<T>();
};

}  // namespace orvex
