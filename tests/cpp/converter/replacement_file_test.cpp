/*
 * Runs the life of a ReplacementFile in a scratch folder, once for each kind of temporary: create
 * it for a target, write through its descriptor, then commit it or let it go. The target must
 * change only on commit, and no temporary may remain after a commit, an abandoned write or a fatal
 * signal. The folder is made anew before each test and deleted after it.
 */
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "write/replacement_file.hpp"

namespace krinconv {
namespace {

namespace fs = std::filesystem;
using Temporary = ReplacementFile::Temporary;

class ReplacementFileTest : public ::testing::TestWithParam<Temporary> {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folders. An earlier process with the same id may have left a folder behind, so it is
        // removed before the new one is made.
        folder_ =
            fs::temp_directory_path() / ("replacement_file_test." + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_))
            names.push_back(entry.path().filename());
        // A directory iterator gives names in no fixed order; sorting lets tests compare whole
        // lists.
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string contents(const fs::path& path) {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void put(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

    fs::path folder_;
};

// A short write counts as a failure too. A failed ASSERT leaves only this helper, so the calling
// test still carries on.
void write_text(const ReplacementFile& file, const std::string& text) {
    ASSERT_EQ(::write(file.fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST_P(ReplacementFileTest, CommitReplacesALinkInsteadOfWritingThroughIt) {
    put(folder_ / "outside", "not ours");
    fs::create_symlink(folder_ / "outside", folder_ / "target");
    auto file = ReplacementFile::create(folder_ / "target", 0640, GetParam());
    ASSERT_TRUE(file);
    write_text(*file, "new");
    // commit returns something that is false on success.
    EXPECT_FALSE(file->commit());
    EXPECT_FALSE(fs::is_symlink(folder_ / "target"));
    EXPECT_EQ(contents(folder_ / "target"), "new");
    EXPECT_EQ(contents(folder_ / "outside"), "not ours");
    EXPECT_EQ(fs::status(folder_ / "target").permissions(), static_cast<fs::perms>(0640));
    // The full listing also shows that no temporary name is left beside the two files.
    EXPECT_EQ(listing(), (std::vector<std::string>{"outside", "target"}));
}

TEST_P(ReplacementFileTest, WithoutCommitNothingIsLeftAndTheTargetStays) {
    put(folder_ / "target", "old");
    {
        // The inner block ends the object's life without a commit, before the folder is examined.
        auto file = ReplacementFile::create(folder_ / "target", 0644, GetParam());
        ASSERT_TRUE(file);
        write_text(*file, "abandoned");
    }
    EXPECT_EQ(listing(), std::vector<std::string>{"target"});
    EXPECT_EQ(contents(folder_ / "target"), "old");
}

TEST_P(ReplacementFileTest, ASignalWhileWritingRemovesTheTemporaryBeforeTheProcessEnds) {
    put(folder_ / "target", "old");
    // EXPECT_EXIT runs the block in a child process that must die of the signal itself; a normal
    // exit after tidying up would not pass. Exit codes tell the failures apart: 2 for no file, 3
    // for a named temporary that is not listed, 4 for a signal that did not end the process. The
    // parent then examines the folder.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        EXPECT_EXIT(
            {
                auto file = ReplacementFile::create(folder_ / "target", 0644, GetParam());
                if (!file) std::_Exit(2);
                write_text(*file, "half");
                // A named temporary is there until the signal takes it away.
                if (GetParam() == Temporary::named && listing().size() != 2) std::_Exit(3);
                std::raise(signal);
                std::_Exit(4);
            },
            ::testing::KilledBySignal(signal), "");
        EXPECT_EQ(listing(), std::vector<std::string>{"target"});
        EXPECT_EQ(contents(folder_ / "target"), "old");
    }
}

TEST_P(ReplacementFileTest, AMissingFolderIsTheSystemsError) {
    const auto file = ReplacementFile::create(folder_ / "missing" / "target", 0644, GetParam());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), std::errc::no_such_file_or_directory);
}

INSTANTIATE_TEST_SUITE_P(BothTemporaries, ReplacementFileTest,
                         ::testing::Values(Temporary::unnamed_when_possible, Temporary::named),
                         [](const auto& info) {
                             // These become part of the test names, where GoogleTest needs them to
                             // be distinct.
                             return info.param == Temporary::named ? "named" : "unnamed";
                         });

}  // namespace
}  // namespace krinconv
