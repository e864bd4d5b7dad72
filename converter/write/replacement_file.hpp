#pragma once
// A file that takes the place of another only once it is complete: it is
// written as a temporary in the target's folder and renamed over the target,
// so a failed or interrupted run leaves the old file whole, a link at the
// target is replaced rather than followed, and no temporary is left behind.
#include <expected>
#include <filesystem>
#include <system_error>

#include <sys/types.h>

namespace krinconv {

class ReplacementFile {
public:
    enum class Temporary {
        unnamed_when_possible,  // O_TMPFILE: nothing named exists before commit
        named,  // a hidden name beside the target, removed on SIGINT, SIGTERM, SIGHUP
    };

    // Opens a temporary in the folder of `target` with permissions `mode`.
    // `target` names the file itself (it has a last component). Where the
    // file system offers no unnamed temporaries a named one is used.
    static std::expected<ReplacementFile, std::error_code> create(
        const std::filesystem::path& target, mode_t mode,
        Temporary temporary = Temporary::unnamed_when_possible);

    ReplacementFile(ReplacementFile&& other) noexcept;
    ReplacementFile& operator=(ReplacementFile&&) = delete;
    // Without a successful commit: closes and removes the temporary.
    ~ReplacementFile();

    // The descriptor to write into; owned by this object.
    int fd() const { return fd_; }

    // Flushes the data to disk, puts the file in place of the target (whatever
    // is there, a link included, is replaced) and syncs the folder. The first
    // failure is returned and the temporary removed.
    std::error_code commit();

private:
    ReplacementFile(std::filesystem::path target, int fd, std::filesystem::path named);

    void discard();

    std::filesystem::path target_;
    int fd_ = -1;
    std::filesystem::path named_;  // the temporary's name; empty while it has none
};

}  // namespace krinconv
