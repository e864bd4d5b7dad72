#include "support/files.hpp"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <array>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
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

std::error_code write_pieces(int fd, std::span<const std::string_view> pieces) {
    // Small enough that the disk starts early, large enough for few calls.
    constexpr std::size_t burst = 8 << 20;
    std::size_t done = 0;                             // pieces written whole
    std::size_t offset = 0;                           // bytes of pieces[done] already written
    off_t written_before = ::lseek(fd, 0, SEEK_CUR);  // -1 where there is no position
    while (done < pieces.size()) {
        std::array<iovec, 1024> batch;
        std::size_t count = 0, bytes = 0;
        for (std::size_t i = done; i < pieces.size() && count < batch.size() && bytes < burst;
             ++i, ++count) {
            const std::size_t skip = i == done ? offset : 0;
            const std::size_t size = std::min(pieces[i].size() - skip, burst - bytes);
            batch[count] = {const_cast<char*>(pieces[i].data() + skip), size};
            bytes += size;
        }
        const ssize_t written = ::writev(fd, batch.data(), static_cast<int>(count));
        if (written < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (written_before >= 0) {
            ::sync_file_range(fd, written_before, written, SYNC_FILE_RANGE_WRITE);  // a hint
            written_before += written;
        }
        for (auto left = static_cast<std::size_t>(written); done < pieces.size();) {
            const std::size_t rest = pieces[done].size() - offset;
            if (left < rest) {
                offset += left;
                break;
            }
            left -= rest;
            offset = 0;
            ++done;
        }
    }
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
