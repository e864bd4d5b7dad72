#pragma once
// The triangles read from STL files, kept in the buffer the first file's
// triangles were decoded into, so the list costs no memory beyond them.
#include <cstddef>
#include <span>

#include "parse/stl_triangle.hpp"
#include "support/files.hpp"

namespace krinconv {

class StlTriangleList {
public:
    StlTriangleList() = default;

    // Takes `storage`, whose first `count` triangle slots hold triangles.
    // Precondition: count * sizeof(StlTriangle) <= storage.size.
    StlTriangleList(FileBytes storage, std::size_t count);

    std::span<const StlTriangle> view() const;
    std::span<StlTriangle> view();
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // Appends copies of `more`, growing the storage geometrically.
    void append(std::span<const StlTriangle> more);

private:
    std::size_t capacity() const { return storage_.size / sizeof(StlTriangle); }

    FileBytes storage_;
    std::size_t count_ = 0;
};

}  // namespace krinconv
