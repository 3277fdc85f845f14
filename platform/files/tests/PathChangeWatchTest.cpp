// The change watch against real files changed the ways another process changes them.
#include "platform/files/PathChangeWatch.h"

#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

namespace ov {
namespace {

namespace fs = std::filesystem;
using ov::testing::TempDir;

// Two files in one folder, one of them absent, and one file in a folder that does not exist yet.
struct Tree {
    TempDir root{"ovwatch"};
    // Built from `root`, so it must be declared after it: members are initialised in order of
    // declaration.
    std::vector<fs::path> files{root / "engine/share/version.txt", root / "engine/share/main.cld",
                                root / "settings/Users/global.plist"};
    Tree()
    {
        root.writeFile("engine/share/version.txt", "1.4.6");
        root.writeFile("engine/share/other.txt", "x");
        fs::create_directories(root / "settings");
    }
};

// Each case gets a fresh tree and an armed watch, makes one change, and compares the answer with
// `counts`. The first isQuiet before the change shows that arming itself raises no event.
TEST(PathChangeWatchTest, EveryChangeOnTheFilesPathsCountsAndOtherEntriesDoNot)
{
    struct Case {
        const char* name;
        std::function<void(Tree&)> change;
        bool counts;
    };
    // Folder events are filtered by name: under "engine" only "share" lies on a path, so making
    // "engine/lib" is ignored, while "settings" waits for "Users", so making that counts.
    const Case cases[] = {
        {"rewritten in place", [](Tree& t) { std::ofstream(t.files[0], std::ios::trunc) << "1.4.7"; }, true},
        {"written through a link in another folder",
         [](Tree& t) {
             // Making the link already disturbs the outer watch, so that one alone could not prove
             // that the write was seen. The inner watch is armed after the link is made.
             ASSERT_EQ(::link(t.files[0].c_str(), (t.root / "link").c_str()), 0);
             // The link itself changes the file's link count; only the write is wanted here.
             PathChangeWatch watch(t.files);
             ASSERT_TRUE(watch.arm());
             std::ofstream(t.root / "link", std::ios::app) << "8";
             EXPECT_FALSE(watch.isQuiet());
         },
         true},
        {"replaced by a rename",
         [](Tree& t) {
             // "next" is made in a watched folder but is no name on the files' paths, so only the
             // rename that follows can count.
             t.root.writeFile("next", "1.4.7");
             fs::rename(t.root / "next", t.files[0]);
         },
         true},
        {"attributes changed", [](Tree& t) { ASSERT_EQ(::chmod(t.files[0].c_str(), 0600), 0); }, true},
        {"absent file made", [](Tree& t) { t.root.writeFile("engine/share/main.cld", "62"); }, true},
        {"removed", [](Tree& t) { fs::remove(t.files[0]); }, true},
        {"folder renamed away", [](Tree& t) { fs::rename(t.root / "engine", t.root / "engine.old"); }, true},
        {"folder above swapped",
         [](Tree& t) {
             fs::create_directories(t.root / "engine2/share");
             // RENAME_EXCHANGE swaps both folders in one step: "engine" exists throughout, so a
             // check for its presence would miss the change.
             ASSERT_EQ(::renameat2(AT_FDCWD, (t.root / "engine2").c_str(), AT_FDCWD, (t.root / "engine").c_str(),
                                   RENAME_EXCHANGE),
                       0);
         },
         true},
        {"absent folder made", [](Tree& t) { fs::create_directories(t.root / "settings/Users"); }, true},
        {"another file of the folder written", [](Tree& t) { t.root.writeFile("engine/share/other.txt", "y"); }, false},
        {"another folder made beside one on the way", [](Tree& t) { fs::create_directories(t.root / "engine/lib"); },
         false},
        {"the files read", [](Tree& t) { (void)ov::testing::readFile(t.files[0]); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        PathChangeWatch watch(tree.files);
        ASSERT_TRUE(watch.arm());
        EXPECT_TRUE(watch.isQuiet());
        c.change(tree);
        EXPECT_EQ(watch.isQuiet(), !c.counts);
        // The call before has already read the event from the descriptor, so this answer has to
        // come from what the watch remembers.
        EXPECT_EQ(watch.isQuiet(), !c.counts) << "a change seen stays seen";
        // Arming must also succeed where the change took a path away, as when "engine" was
        // renamed: an absent path is watched through the folder above it.
        ASSERT_TRUE(watch.arm());
        EXPECT_TRUE(watch.isQuiet()) << "arming again forgets what was seen";
    }
}

TEST(PathChangeWatchTest, ASymbolicLinkOnTheWayLeavesItUnarmed)
{
    Tree tree;
    fs::create_symlink(tree.root / "engine", tree.root / "linked");
    // The file exists and can be reached through "linked", so arming fails because of the link and
    // not because of a missing path. The link stands in the middle of the path, which shows that
    // folders are checked as well as the file.
    PathChangeWatch watch({tree.root / "linked/share/version.txt"});
    EXPECT_FALSE(watch.arm());
    EXPECT_FALSE(watch.isArmed());
    EXPECT_FALSE(watch.isQuiet());
}

}  // namespace
}  // namespace ov
