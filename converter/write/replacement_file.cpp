#include "write/replacement_file.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krinconv {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::system_category()}; }

// While a temporary has a name, the signals that end a run at a user's
// request first remove it. One temporary has a name at a time.
constexpr std::array cleaned_signals = {SIGINT, SIGTERM, SIGHUP};
char pending[PATH_MAX];
std::array<struct sigaction, cleaned_signals.size()> previous;
std::array<bool, cleaned_signals.size()> installed{};

extern "C" void remove_pending_then_die(int signal) {
    ::unlink(pending);
    // SA_RESETHAND has put the default action back; it runs once this returns.
    ::raise(signal);
}

void arm(const fs::path& name) {
    const std::string& text = name.native();
    if (text.size() >= sizeof pending) return;
    std::memcpy(pending, text.c_str(), text.size() + 1);
    for (std::size_t i = 0; i < cleaned_signals.size(); ++i) {
        ::sigaction(cleaned_signals[i], nullptr, &previous[i]);
        // A signal the caller ignores or handles stays theirs.
        if ((previous[i].sa_flags & SA_SIGINFO) || previous[i].sa_handler != SIG_DFL) continue;
        struct sigaction action{};
        action.sa_handler = remove_pending_then_die;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        installed[i] = ::sigaction(cleaned_signals[i], &action, nullptr) == 0;
    }
}

void disarm() {
    for (std::size_t i = 0; i < cleaned_signals.size(); ++i)
        if (installed[i]) {
            ::sigaction(cleaned_signals[i], &previous[i], nullptr);
            installed[i] = false;
        }
}

// Holds the cleaned signals back while a name comes into being and is armed,
// so that none falls between the two.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal : cleaned_signals) sigaddset(&held, signal);
        ::sigprocmask(SIG_BLOCK, &held, &before_);
    }
    ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &before_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t before_;
};

fs::path folder_of(const fs::path& target) {
    const fs::path folder = target.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// ".{name}.XXXXXX" beside the target, with six random letters or digits.
fs::path hidden_name(const fs::path& target) {
    constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::array<unsigned char, 6> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
        random = {static_cast<unsigned char>(::getpid()),
                  static_cast<unsigned char>(::time(nullptr))};
    std::string name = "." + target.filename().string() + ".";
    for (const unsigned char r : random) name += letters[r % (sizeof letters - 1)];
    return folder_of(target) / name;
}

std::error_code sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    // Some file systems cannot sync a folder; the rename stands all the same.
    std::error_code error;
    if (::fsync(fd) != 0 && errno != EINVAL) error = last_error();
    ::close(fd);
    return error;
}

}  // namespace

std::expected<ReplacementFile, std::error_code> ReplacementFile::create(const fs::path& target,
                                                                        mode_t mode,
                                                                        Temporary temporary) {
    // An unnamed file is linked through /proc when it is complete.
    if (temporary == Temporary::unnamed_when_possible && ::access("/proc/self/fd", X_OK) == 0) {
        const int fd = ::open(folder_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd >= 0) {
            if (::fchmod(fd, mode) != 0) {
                const std::error_code error = last_error();
                ::close(fd);
                return std::unexpected(error);
            }
            return ReplacementFile(target, fd, {});
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return std::unexpected(last_error());
    }

    std::string name =
        (folder_of(target) / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd;
    {
        const SignalsHeld held;
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return std::unexpected(last_error());
        arm(name);
    }
    ReplacementFile file(target, fd, name);
    if (::fchmod(fd, mode) != 0) return std::unexpected(last_error());  // the destructor removes it
    return file;
}

ReplacementFile::ReplacementFile(fs::path target, int fd, fs::path named)
    : target_(std::move(target)), fd_(fd), named_(std::move(named)) {}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : target_(std::move(other.target_)),
      fd_(std::exchange(other.fd_, -1)),
      named_(std::move(other.named_)) {
    other.named_.clear();
}

ReplacementFile::~ReplacementFile() { discard(); }

void ReplacementFile::discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!named_.empty()) {
        ::unlink(named_.c_str());
        disarm();
        named_.clear();
    }
}

std::error_code ReplacementFile::commit() {
    // On disk before the rename can land, so that a crash leaves either file whole.
    std::error_code error;
    if (::fdatasync(fd_) != 0) error = last_error();
    for (int attempt = 0; !error && named_.empty(); ++attempt) {
        const fs::path name = hidden_name(target_);
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        const SignalsHeld held;
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            named_ = name;
            arm(name);
        } else if (errno != EEXIST || attempt == 100) {
            error = last_error();
        }
    }
    if (::close(std::exchange(fd_, -1)) != 0 && !error) error = last_error();
    if (!error && ::rename(named_.c_str(), target_.c_str()) != 0) error = last_error();
    if (error) {
        discard();
        return error;
    }
    disarm();
    named_.clear();
    return sync_folder(folder_of(target_));
}

}  // namespace krinconv
