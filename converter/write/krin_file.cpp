#include "write/krin_file.hpp"

#include <cerrno>
#include <filesystem>
#include <ostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.hpp"
#include "write/replacement_file.hpp"

namespace krinconv {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::system_category()}; }

// The path a write to `path` lands on: links followed to their final target.
std::error_code resolve_links(fs::path& target) {
    constexpr int max_hops = 40;
    std::error_code error;
    for (int hops = 0; fs::is_symlink(target, error); ++hops) {
        if (hops == max_hops) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
        const fs::path link = fs::read_symlink(target, error);
        if (error) return error;
        target = link.is_absolute() ? link : target.parent_path() / link;
    }
    return {};
}

// Mode for a new file created where nothing exists: what a plain create
// under the process umask gives.
mode_t new_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The text of `document` written to `fd`, made while it is written.
std::error_code write_text(int fd, const KrinDocument& document) {
    const KrinText text = render_krin(document);
    return write_blocks(fd, text.size(), [&](std::size_t first, std::size_t count, char* to) {
        text.copy(first, count, to);
    });
}

}  // namespace

std::error_code write_krin(const std::string& path, const KrinDocument& document,
                           std::ostream& out) {
    if (path.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
    if (std::error_code error = ensure_parent_folder(path)) return error;

    // Opening what is there fails as a truncating open would (a folder, no
    // write access); non-blocking so that a pipe without reader cannot hang.
    // The path is opened as given, so that /dev/stdout and its kin reach the
    // descriptor they stand for.
    mode_t mode = new_file_mode();
    if (const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
        struct stat info{};
        if (::fstat(fd, &info) != 0 || (!S_ISREG(info.st_mode) && ::fcntl(fd, F_SETFL, 0) != 0)) {
            const std::error_code error = last_error();
            ::close(fd);
            return error;
        }
        if (!S_ISREG(info.st_mode)) {
            // A device or pipe is written in place: there is no file to keep.
            out << "Saving..." << std::endl;
            std::error_code error = write_text(fd, document);
            if (::close(fd) != 0 && !error) error = last_error();
            return error;
        }
        ::close(fd);
        mode = info.st_mode & 07777;  // the replacement keeps the permissions
    } else if (errno != ENOENT) {
        return last_error();
    }

    fs::path target = path;
    if (std::error_code error = resolve_links(target)) return error;
    if (!target.has_filename()) return std::make_error_code(std::errc::is_a_directory);
    auto file = ReplacementFile::create(target, mode);
    if (!file) return file.error();
    out << "Saving..." << std::endl;
    if (std::error_code error = write_text(file->fd(), document))
        return error;
    return file->commit();
}

}  // namespace krinconv
