#pragma once
// File-system helpers and the little-endian byte views of the .krin payloads.
#include <bit>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>

namespace krinconv {

// The payloads are little-endian; on such a host the arrays already hold
// exactly those bytes.
static_assert(std::endian::native == std::endian::little,
              "the .krin payloads are written from little-endian memory");

// The bytes of `values` as stored in the .krin payloads. The view borrows
// `values` and is valid as long as they are.
template <class T>
std::span<const std::byte> little_endian_bytes(std::span<const T> values) {
    return std::as_bytes(values);
}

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

// A whole file in memory, left uninitialised before the read fills it.
struct FileBytes {
    std::unique_ptr<std::byte[]> data;
    std::size_t size = 0;

    std::span<const std::byte> bytes() const { return {data.get(), size}; }
};

// Reads the regular file at `path` in one piece. The error describes the
// failure: the system's description, or "not a regular file" for devices and
// pipes, which need not end.
std::expected<FileBytes, std::string> read_whole_file(const std::string& path);

// Creates the parent folder of `path` with all missing ancestors when the
// path has a parent component and nothing exists there. A bare file name has
// no parent to create.
std::error_code ensure_parent_folder(const std::string& path);

}  // namespace krinconv
