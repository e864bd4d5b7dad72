#pragma once
// Huge-page hints for arrays of hundreds of megabytes that are touched once.
#include <cstddef>

namespace krinconv {

// Asks the system to back [data, data + bytes) with huge pages where it can:
// far fewer page faults when hundreds of megabytes are touched once. Only a
// hint; nothing changes when the system declines.
void advise_huge_pages(const void* data, std::size_t bytes);

// reserve() for arrays of megabytes, with the huge-page hint on the storage.
template <class Container>
void reserve_large(Container& container, std::size_t count) {
    container.reserve(count);
    advise_huge_pages(container.data(), container.capacity() * sizeof(*container.data()));
}

}  // namespace krinconv
