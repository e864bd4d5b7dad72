#pragma once
// Opening and reading input files, and creating folders.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <sys/types.h>

namespace krinconv {

// A file descriptor, closed by its owner.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor();

    int get() const { return fd_; }

private:
    int fd_;
};

// An input opened for reading, with what fstat said of it when it was opened.
struct RegularFile {
    Descriptor fd;
    std::size_t size;
    mode_t mode;  // permission bits
};

// The error for an input that is not a regular file: "not a regular file".
std::error_code not_a_regular_file();

// Opens `path` for reading without waiting on a pipe or device (which need
// not end) and checks that it is a regular file. Errors: the system's, "Is a
// directory", or not_a_regular_file().
std::expected<RegularFile, std::error_code> open_regular_file(const std::string& path);

// A whole file in memory, left uninitialised before the read fills it.
struct FileBytes {
    std::unique_ptr<std::byte[]> data;
    std::size_t size = 0;

    std::span<const std::byte> bytes() const { return {data.get(), size}; }
};

// Reads up to `bytes.size()` bytes of `file` from `offset` on; the result is
// the number read (fewer only at the end of the file), or the system's error.
std::expected<std::size_t, std::error_code> read_at(const RegularFile& file,
                                                    std::span<std::byte> bytes,
                                                    std::size_t offset = 0);

// Reads `file` from its start to its end in one piece. Its size at opening is
// only a first guess: a file that grows meanwhile is read on until its end.
std::expected<FileBytes, std::error_code> read_whole_file(const RegularFile& file);

// Makes bytes [first, first + count) of what is written, at `to`.
using BlockFill = std::function<void(std::size_t first, std::size_t count, char* to)>;

// Writes `size` bytes, made by `fill` in blocks of a few hundred kilobytes,
// to `fd`. A regular file gets them at offsets [0, size), every core making
// blocks and writing each at its place as soon as it is made, and the system
// is asked to start putting each on disk at once, so that a sync afterwards
// waits only for the last of them. Anything else (a pipe, a device) gets them
// in order from the calling thread. `fill` must be safe to call from several
// threads at once. The result is the system's first error, that of the
// lowest block that failed.
std::error_code write_blocks(int fd, std::size_t size, const BlockFill& fill);

// True when both paths, links followed, name the same existing file.
bool same_file(const std::string& a, const std::string& b);

// Creates the parent folder of `path` with all missing ancestors when the
// path has a parent component and nothing exists there. A bare file name has
// no parent to create.
std::error_code ensure_parent_folder(const std::string& path);

}  // namespace krinconv
