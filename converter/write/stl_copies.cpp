/*
 * Copies each source file into a folder named after the output, one after another, and stops at
 * the first error. Every copy is filled through a descriptor and takes its final name only by
 * commit.
 */
#include "write/stl_copies.hpp"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.hpp"
#include "write/replacement_file.hpp"

namespace krinconv {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::system_category()}; }

// Copies the regular file at `source` to `target` through a ReplacementFile,
// so that a link at `target` is replaced, never written through.
std::error_code copy_one(const std::string& source, const fs::path& target) {
    auto input = open_regular_file(source);
    if (!input) return input.error();
    auto copy = ReplacementFile::create(target, input->mode);
    if (!copy) return copy.error();
    // Each call moves at most 1 GiB and advances `offset` itself, so larger files take several
    // rounds. An interrupted call goes round again from the same offset; zero means the end of the
    // input.
    for (off_t offset = 0;;) {
        const ssize_t sent = ::sendfile(copy->fd(), input->fd.get(), &offset, 1 << 30);
        if (sent < 0 && errno != EINTR) return last_error();
        if (sent == 0) break;
    }
    // Reached only after the whole input was read; an error above returns without committing.
    return copy->commit();
}

}  // namespace

std::error_code copy_stls(const StlSources& sources, const std::string& output) {
    const fs::path folder = output + ".stls";
    std::error_code error;
    if (!fs::exists(folder, error)) {
        fs::create_directories(folder, error);
        if (error) return error;
    }
    for (const auto& [name, path] : sources)
        if ((error = copy_one(path, folder / (name + ".stl")))) return error;
    return {};
}

}  // namespace krinconv
