#include "support/files.hpp"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <optional>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/huge_pages.hpp"
#include "support/parallel.hpp"

namespace krinconv {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

class InputErrors : public std::error_category {
public:
    const char* name() const noexcept override { return "krinconv input"; }
    std::string message(int) const override { return "not a regular file"; }
};

}  // namespace

Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

std::error_code not_a_regular_file() {
    static const InputErrors category;
    return {1, category};
}

std::expected<RegularFile, std::error_code> open_regular_file(const std::string& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(last_error());
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_error());
    if (S_ISDIR(info.st_mode))
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    if (!S_ISREG(info.st_mode)) return std::unexpected(not_a_regular_file());
    return RegularFile{std::move(fd), static_cast<std::size_t>(info.st_size), info.st_mode & 07777};
}

namespace {

// Reads [offset, offset + size) of `fd` into `to`; the result is the number
// of bytes read, fewer only at the end of the file.
std::expected<std::size_t, std::error_code> read_at(int fd, std::byte* to, std::size_t size,
                                                    std::size_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, to + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

}  // namespace

std::expected<std::size_t, std::error_code> read_at(const RegularFile& file,
                                                    std::span<std::byte> bytes,
                                                    std::size_t offset) {
    return read_at(file.fd.get(), bytes.data(), bytes.size(), offset);
}

std::expected<FileBytes, std::error_code> read_whole_file(const RegularFile& file) {
    std::size_t capacity = file.size + 1;
    FileBytes bytes{std::make_unique_for_overwrite<std::byte[]>(capacity), 0};
    advise_huge_pages(bytes.data.get(), capacity);
    // The size known at opening is read in pieces on every core, which fault
    // their pages in and copy at the same time; the rest, if the file grew
    // or shrank meanwhile, one read after another.
    constexpr std::size_t piece = 4 << 20;
    const std::size_t pieces = chunks_of(file.size, piece);
    std::vector<std::expected<std::size_t, std::error_code>> read(pieces);
    for_each_chunk(pieces, [&](std::size_t chunk, unsigned) {
        const std::size_t offset = chunk * piece;
        read[chunk] = read_at(file.fd.get(), bytes.data.get() + offset,
                              std::min(piece, file.size - offset), offset);
    });
    for (const auto& part : read) {
        if (!part) return std::unexpected(part.error());
        bytes.size += *part;
        if (*part < piece) break;  // the end came early; what follows is read again
    }
    for (;;) {
        if (bytes.size == capacity) {
            const std::size_t grown = capacity * 2;
            auto larger = std::make_unique_for_overwrite<std::byte[]>(grown);
            std::memcpy(larger.get(), bytes.data.get(), bytes.size);
            bytes.data = std::move(larger);
            capacity = grown;
        }
        const ssize_t got = ::pread(file.fd.get(), bytes.data.get() + bytes.size,
                                    capacity - bytes.size, static_cast<off_t>(bytes.size));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (got == 0) return bytes;
        bytes.size += static_cast<std::size_t>(got);
    }
}

namespace {

// Writes [data, data + size) whole, at `offset` when there is one (a regular
// file), else where the descriptor stands.
std::error_code write_all(int fd, const char* data, std::size_t size,
                          std::optional<std::size_t> offset) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t written =
            offset ? ::pwrite(fd, data + done, size - done, static_cast<off_t>(*offset + done))
                   : ::write(fd, data + done, size - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // Nothing taken and no error: a device that takes no more.
        if (written == 0) return std::make_error_code(std::errc::no_space_on_device);
        done += static_cast<std::size_t>(written);
    }
    return {};
}

}  // namespace

std::error_code write_blocks(int fd, std::size_t size, const BlockFill& fill) {
    // A block and what it is made of stay in a core's cache.
    constexpr std::size_t block = 256 << 10;
    struct stat info{};
    if (::fstat(fd, &info) != 0) return last_error();
    const std::size_t blocks = chunks_of(size, block);
    if (!S_ISREG(info.st_mode)) {
        const auto buffer = std::make_unique_for_overwrite<char[]>(std::min(size, block));
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::size_t first = b * block, count = std::min(block, size - first);
            fill(first, count, buffer.get());
            if (const std::error_code error = write_all(fd, buffer.get(), count, std::nullopt))
                return error;
        }
        return {};
    }
    std::vector<std::unique_ptr<char[]>> buffers(std::min<std::size_t>(thread_count(), blocks));
    std::vector<std::error_code> errors(blocks);
    // After a failure no block is made: blocks are handed out in order, so
    // every lower block is already under way and reports its own error.
    std::atomic<bool> failed{false};
    for_each_chunk(blocks, [&](std::size_t b, unsigned worker) {
        if (failed.load(std::memory_order_relaxed)) return;
        if (!buffers[worker]) buffers[worker] = std::make_unique_for_overwrite<char[]>(block);
        const std::size_t first = b * block, count = std::min(block, size - first);
        fill(first, count, buffers[worker].get());
        errors[b] = write_all(fd, buffers[worker].get(), count, first);
        if (errors[b])
            failed.store(true, std::memory_order_relaxed);
        else
            ::sync_file_range(fd, static_cast<off_t>(first), static_cast<off_t>(count),
                              SYNC_FILE_RANGE_WRITE);  // a hint
    });
    for (const std::error_code& error : errors)
        if (error) return error;
    return {};
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat first{}, second{};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::error_code ensure_parent_folder(const std::string& path) {
    std::filesystem::path named(path);
    if (!named.has_filename()) named = named.parent_path();  // "out/sub/" names out/sub
    const std::filesystem::path parent = named.parent_path();
    std::error_code error;
    if (parent.empty() || std::filesystem::exists(parent, error)) return {};
    std::filesystem::create_directories(parent, error);
    return error;
}

}  // namespace krinconv
