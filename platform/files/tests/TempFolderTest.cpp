/*
 * Checks how private temporary folders are created: their name, mode and parent, the choice of
 * parent when none is given, and the errors for bad arguments. The tests look at the resulting
 * folders on disk, not only at the returned path. One test changes TMPDIR for the whole process
 * and puts it back at its end.
 */
#include "platform/files/TempFolder.h"

#include "testsupport/TempDir.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

TEST(TempFolderTest, MakesAFreshPrivateFolderInTheParent)
{
    ov::testing::TempDir dir;
    auto first = ov::makePrivateTempFolder("scan", dir.path());
    auto second = ov::makePrivateTempFolder("scan", dir.path());
    ASSERT_TRUE(first && second);
    // The same prefix and parent are used twice, so the names must differ by a part the function
    // adds itself.
    EXPECT_NE(*first, *second);
    for (const auto& folder : {*first, *second}) {
        EXPECT_EQ(folder.parent_path(), dir.path());
        EXPECT_EQ(folder.filename().string().rfind("scan.", 0), 0u) << folder;
        struct stat info {};
        // lstat does not follow links, so a link to a folder would fail the S_ISDIR check.
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // The mask 07777 keeps the set-id and sticky bits as well, so 0700 must be the whole mode.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
}

TEST(TempFolderTest, DefaultParentIsTmpdirWhenAbsolute)
{
    ov::testing::TempDir dir;
    // A copy is kept because the pointer from getenv may become invalid once setenv changes the
    // variable.
    std::optional<std::string> saved;
    if (const char* old = std::getenv("TMPDIR"))
        saved = old;
    struct Case {
        const char* tmpdir;
        fs::path expectedParent;
    };
    const Case cases[] = {{dir.path().c_str(), dir.path()}, {"relative", "/tmp"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpdir);
        ::setenv("TMPDIR", c.tmpdir, 1);
        auto folder = ov::makePrivateTempFolder("ovtf");
        ASSERT_TRUE(folder) << folder.error().reason;
        EXPECT_EQ(folder->parent_path(), c.expectedParent);
        // In the "relative" case the folder lies in /tmp, outside `dir`, so it is removed here.
        fs::remove(*folder);
    }
    // A variable that was not set is unset again, since an empty TMPDIR is not the same as none.
    if (saved)
        ::setenv("TMPDIR", saved->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

TEST(TempFolderTest, Failures)
{
    ov::testing::TempDir dir;
    struct Case {
        const char* name;
        std::string prefix;
        fs::path parent;
        int error;
    };
    const Case cases[] = {
        {"empty prefix", "", dir.path(), EINVAL},
        {"prefix with a slash", "../x", dir.path(), EINVAL},
        {"missing parent", "x", dir / "missing", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto folder = ov::makePrivateTempFolder(c.prefix, c.parent);
        ASSERT_FALSE(folder);
        EXPECT_EQ(folder.error().code, c.error);
    }
    // A refused call must leave nothing behind in the parent.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
