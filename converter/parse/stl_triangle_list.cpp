/*
 * Keeps triangles as raw bytes in one owned buffer, which the views reinterpret as records.
 * Appending writes behind the last filled slot and may replace the buffer, so views taken earlier
 * must not be used after it.
 */
#include "parse/stl_triangle_list.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "support/huge_pages.hpp"

namespace krinconv {

StlTriangleList::StlTriangleList(FileBytes storage, std::size_t count)
    : storage_(std::move(storage)), count_(count) {}

std::span<const StlTriangle> StlTriangleList::view() const {
    // The slots were filled by copying StlTriangle objects into the bytes.
    return {std::launder(reinterpret_cast<const StlTriangle*>(storage_.data.get())), count_};
}

std::span<StlTriangle> StlTriangleList::view() {
    return {std::launder(reinterpret_cast<StlTriangle*>(storage_.data.get())), count_};
}

// `more` must not view this list: growth replaces the old buffer before `more` is copied.
void StlTriangleList::append(std::span<const StlTriangle> more) {
    if (more.empty()) return;
    if (count_ + more.size() > capacity()) {
        // With 10 slots, all filled, 3 more give max(20, 13) = 20; an empty list gets exactly the
        // size of `more`.
        const std::size_t grown = std::max(2 * capacity(), count_ + more.size());
        FileBytes larger{std::make_unique_for_overwrite<std::byte[]>(grown * sizeof(StlTriangle)),
                         grown * sizeof(StlTriangle)};
        advise_huge_pages(larger.data.get(), larger.size);
        if (count_ > 0)
            std::memcpy(larger.data.get(), storage_.data.get(), count_ * sizeof(StlTriangle));
        storage_ = std::move(larger);
    }
    std::memcpy(storage_.data.get() + count_ * sizeof(StlTriangle), more.data(), more.size_bytes());
    count_ += more.size();
}

}  // namespace krinconv
