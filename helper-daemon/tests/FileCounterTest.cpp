/*
 * Exercises the file counter on a small real tree and checks the totals against hand-counted
 * numbers. The fixture lays the tree out before each test, and the table test runs each case
 * through a helper that makes a new counter. The other tests look at the exclusion pattern for a
 * walk from the root without walking it, at paths over 2048 characters, and at a counter aborted
 * before it starts. The expected totals depend on the fixture's exact files, so a file added there
 * changes them.
 */
#include "helper-daemon/OVFileCounter.h"

#include "platform/regex/Regex.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ov {
namespace {

namespace fs = std::filesystem;

// A tree with two dot files, an empty file, links to a file and to a folder, a folder that
// the expression "skip" leaves out, and the scan user's Trash.
class FileCounterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tree_.writeFile("a.txt", "a");
        tree_.writeFile(".hidden", "h");
        tree_.writeFile("empty", "");
        tree_.writeFile("sub/b", "b");
        tree_.writeFile("sub/.dot/c", "c");
        tree_.writeFile("skip/d", "d");
        // Both links lead back into the tree, so following them would show in the total: a.txt
        // once more and the two files under sub, 12 instead of 9.
        fs::create_symlink(tree_.path() / "a.txt", tree_.path() / "link");
        fs::create_directory_symlink(tree_.path() / "sub", tree_.path() / "linked-folder");
        tree_.writeFile("home/doc", "x");
        tree_.writeFile("home/.local/share/Trash/files/old", "x");
        // Shares the prefix "Trash" with the folder above, so a bare prefix comparison would lose
        // this file too.
        tree_.writeFile("home/.local/share/Trash2/kept", "x");
    }

    // A new counter for each call keeps one count's state out of the next; the tree's own home
    // folder stands in for the scan user's.
    std::uint64_t count(const std::vector<std::string>& paths, const std::optional<std::string>& excluding)
    {
        OVFileCounter counter(OVFileCounterEnvironment{Paths(tree_.path()), tree_.path() / "home"});
        return counter.countFilesAtPath(paths, excluding);
    }

    ov::testing::TempDir tree_;
};

TEST_F(FileCounterTest, CountsByTheCountingRules)
{
    const std::string top = (tree_.path()).string();
    const std::string home = (tree_.path() / "home").string();
    // No expression and an empty one are different cases: only the empty one drops empty files and
    // the Trash.
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::optional<std::string> excluding;
        std::uint64_t expected;
    };
    // From the 9 files, an empty expression takes off "empty" and Trash/files/old, leaving 7;
    // "skip" also takes off skip/d, leaving 6.
    const std::vector<Case> cases = {
        // a.txt .hidden empty sub/b sub/.dot/c skip/d + home/doc, Trash/files/old, Trash2/kept
        {"no expression: every file, empty and dot files too, links skipped", {top}, std::nullopt, 9},
        {"an empty expression: empty files and the Trash left out", {top}, "", 7},
        {"a matching folder is left out with everything below it", {top}, "skip", 6},
        {"the Trash is left out, a folder whose name begins alike is not", {home}, "", 2},
        {"without an expression the Trash is counted", {home}, std::nullopt, 3},
        {"plain files count one per path", {top + "/a.txt", top + "/empty"}, std::nullopt, 2},
        {"a list of folders adds up", {top + "/sub", home}, std::nullopt, 5},
        {"a missing path counts as one", {top + "/missing"}, std::nullopt, 1},
        {"an expression that does not compile counts one per path", {top}, "(", 1},
        {"a leading ~ is the scan user's home", {"~/.local"}, std::nullopt, 2},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(count(entry.paths, entry.excluding), entry.expected);
    }
}

TEST_F(FileCounterTest, TheRootWalkLeavesOutTheEnginesRootFoldersAndNothingThatMerelyBeginsAlike)
{
    OVFileCounter counter(OVFileCounterEnvironment{Paths("/"), {}});
    auto pattern = regex::PosixRegex::compile(counter.walkPattern("/", ""));
    ASSERT_TRUE(pattern) << pattern.error().reason;
    for (const char* excluded : {"/proc", "/proc/1/maps", "/sys/kernel", "/dev", "/dev/null", "/run/user/1000",
                                 "/media/usb/a", "/mnt", "/mnt/disk/a", "/run/media/ann/stick"}) {
        SCOPED_TRACE(excluded);
        EXPECT_TRUE(pattern->findsIn(excluded));
    }
    // Each name extends an excluded one, except the last, which has "dev" further down: the
    // pattern must match whole components from the root.
    for (const char* counted : {"/procedures/a", "/system/a", "/devel/a", "/runner", "/mnt2/a", "/media-archive/a",
                                "/home/ann/dev/a"}) {
        SCOPED_TRACE(counted);
        EXPECT_FALSE(pattern->findsIn(counted));
    }
}

TEST_F(FileCounterTest, PathsLongerThanAnyFixedBufferAreWalkedWhole)
{
    fs::path deep = tree_.path() / "deep";
    // 40 components of 60 characters and a slash add 2440 characters. The letters wrap after 26,
    // so the last folder, level 39, is all "n".
    for (int level = 0; level < 40; ++level)
        deep /= std::string(60, static_cast<char>('a' + level % 26));
    fs::create_directories(deep);
    ASSERT_GT(deep.string().size(), 2048u);
    tree_.writeFile(fs::relative(deep / "found", tree_.path()).string(), "x");
    tree_.writeFile(fs::relative(deep / "also", tree_.path()).string(), "x");
    EXPECT_EQ(count({(tree_.path() / "deep").string()}, ""), 2u);
    EXPECT_EQ(count({(tree_.path() / "deep").string()}, "/n{60}/found$"), 1u) << "the expression sees the whole path";
}

TEST_F(FileCounterTest, AnAbortedCountEndsAfterItsCurrentEntry)
{
    OVFileCounter counter(OVFileCounterEnvironment{Paths(tree_.path()), {}});
    counter.abort();
    // Two full walks would give 18; a total under 9 shows that not even one was completed.
    const std::uint64_t counted = counter.countFilesAtPath({tree_.path().string(), tree_.path().string()}, std::nullopt);
    EXPECT_TRUE(counter.aborted());
    EXPECT_LT(counted, 9u) << "neither walk went on";
}

}  // namespace
}  // namespace ov
