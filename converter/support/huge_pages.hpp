#pragma once
// Memory hints: huge pages for arrays of hundreds of megabytes that are
// touched once, and freed buffers kept for the next stage.
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace krinconv {

// Asks the system to back [data, data + bytes) with huge pages where it can:
// far fewer page faults when hundreds of megabytes are touched once. Only a
// hint; nothing changes when the system declines.
void advise_huge_pages(const void* data, std::size_t bytes);

// Makes the allocator keep what a stage frees for the stages after it: the
// buffers of a few hundred kilobytes that every stage gives each thread are
// then touched once per run instead of once per stage (each first touch is a
// page fault and a page zeroed). Arrays of megabytes keep pages of their own,
// which the huge-page hint applies to. Called once, before any thread starts.
void reuse_freed_memory();

// reserve() for arrays of megabytes, with the huge-page hint on the storage.
template <class Container>
void reserve_large(Container& container, std::size_t count) {
    container.reserve(count);
    advise_huge_pages(container.data(), container.capacity() * sizeof(*container.data()));
}

// An allocator under which resize() and the sized constructor leave the
// elements default-initialised: for arrays of megabytes that are written
// whole right after, which zeroing would make the caller touch twice.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        if constexpr (sizeof...(Args) == 0)
            ::new (static_cast<void*>(at)) U;
        else
            ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

// A vector whose resize() leaves new trivial elements unwritten.
template <class T>
using UninitialisedVector = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace krinconv
