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

// Closes the descriptor on every way out of the read.
struct Descriptor {
    int fd;
    ~Descriptor() { ::close(fd); }
};

}  // namespace

std::expected<FileBytes, std::string> read_whole_file(const std::string& path) {
    const auto failure = [] { return std::unexpected(last_error().message()); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failure();
    const Descriptor guard{fd};

    struct stat info {};
    if (::fstat(fd, &info) != 0) return failure();
    if (S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory).message());
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));

    // The size is only a first guess: a file that grows meanwhile, or one of
    // /proc that reports no size, is read on until its end.
    std::size_t capacity = static_cast<std::size_t>(info.st_size) + 1;
    FileBytes file{std::make_unique_for_overwrite<std::byte[]>(capacity), 0};
    advise_huge_pages(file.data.get(), capacity);
    for (;;) {
        if (file.size == capacity) {
            const std::size_t grown = capacity * 2;
            auto larger = std::make_unique_for_overwrite<std::byte[]>(grown);
            std::memcpy(larger.get(), file.data.get(), file.size);
            file.data = std::move(larger);
            capacity = grown;
        }
        const ssize_t got = ::read(fd, file.data.get() + file.size, capacity - file.size);
        if (got < 0) {
            if (errno == EINTR) continue;
            return failure();
        }
        if (got == 0) return file;
        file.size += static_cast<std::size_t>(got);
    }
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
