#include "support/files.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/huge_pages.hpp"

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

std::expected<std::size_t, std::error_code> read_start(const RegularFile& file,
                                                       std::span<std::byte> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::pread(file.fd.get(), bytes.data() + done, bytes.size() - done,
                                    static_cast<off_t>(done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

std::expected<FileBytes, std::error_code> read_whole_file(const RegularFile& file) {
    std::size_t capacity = file.size + 1;
    FileBytes bytes{std::make_unique_for_overwrite<std::byte[]>(capacity), 0};
    advise_huge_pages(bytes.data.get(), capacity);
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
