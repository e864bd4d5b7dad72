#pragma once
// Reading whole files and creating folders.
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>

namespace krinconv {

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
