#include "platform/files/FolderWalk.h"

#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace ov {
namespace {

namespace fs = std::filesystem;

// The inode a walk reached, to compare with the folder it should have reached.
ino_t inodeOf(int fd)
{
    struct stat info {};
    EXPECT_EQ(::fstat(fd, &info), 0);
    return info.st_ino;
}

ino_t inodeOf(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_ino;
}

// As root: links that root owns in root's own folders are the system's and may be passed; any
// other link stops a walk, whichever policy it takes.
TEST(FolderWalkTest, OnlyTheSystemsOwnLinksArePassed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give links and folders their owners";
    testing::TempDir root;  // root's own, mode 0700
    fs::create_directories(root / "usr/lib/systemd/system");
    fs::create_directories(root / "home/alice/real");
    fs::create_directories(root / "shared");
    fs::create_symlink("usr/lib", root / "lib");                    // root's link in root's folder
    fs::create_symlink(root / "usr", root / "absolute");            // the same with an absolute target
    fs::create_symlink("../usr/lib", root / "shared/up");            // root's link in a folder all may write
    ::chmod((root / "shared").c_str(), 01777);
    fs::create_symlink("real", root / "home/alice/linked");          // a link in a user's home
    ASSERT_EQ(::chown((root / "home/alice").c_str(), 1000, 1000), 0);
    fs::create_symlink(root / "users-link-target", root / "userlink");
    ASSERT_EQ(::lchown((root / "userlink").c_str(), 1000, 1000), 0);  // a user's link in root's folder
    fs::create_symlink("loop", root / "loop");

    struct Case {
        const char* name;
        fs::path folder;
        bool passedWhenSystemLinksAre;
    };
    const Case cases[] = {
        {"a relative system link", root / "lib/systemd/system", true},
        {"an absolute system link", root / "absolute/lib/systemd", true},
        {"a link in a folder anyone may write", root / "shared/up/systemd", false},
        {"a link in a user's home", root / "home/alice/linked", false},
        {"a user's link in root's folder", root / "userlink", false},
        {"a link to itself", root / "loop", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = openFolderNoFollow(c.folder);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, ELOOP) << refused.error().reason;
        auto walked = openFolderNoFollow(c.folder, LinkPolicy::FollowSystemLinks);
        ASSERT_EQ(walked.has_value(), c.passedWhenSystemLinksAre);
        if (walked)
            EXPECT_EQ(inodeOf(walked->get()), inodeOf(c.folder));
        else
            EXPECT_EQ(walked.error().code, ELOOP) << walked.error().reason;
    }
    // The last component of an item is never followed: it is named, not entered.
    auto item = openItemInFolder(root / "home/alice/linked", LinkPolicy::FollowSystemLinks);
    ASSERT_TRUE(item) << item.error().reason;
    EXPECT_EQ(item->name, "linked");
}

TEST(FolderWalkTest, RemovingATreeRemovesLinksNeverTheirTargets)
{
    testing::TempDir root;
    const fs::path kept = root.writeFile("outside/kept", "bytes");
    fs::create_directories(root / "tree/inner");
    root.writeFile("tree/inner/file", "x");
    fs::create_symlink(root / "outside", root / "tree/folder-link");
    fs::create_symlink(kept, root / "tree/inner/file-link");
    auto item = openItemInFolder(root / "tree");
    ASSERT_TRUE(item);
    bool removedAny = false;
    ASSERT_TRUE(removeTree(item->folder.get(), item->name, removedAny));
    EXPECT_TRUE(removedAny);
    EXPECT_FALSE(fs::exists(root / "tree"));
    EXPECT_EQ(testing::readFile(kept), "bytes");
}

}  // namespace
}  // namespace ov
