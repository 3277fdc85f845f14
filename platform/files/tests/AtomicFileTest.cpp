/*
 * Checks atomic file writing against real folders: the exact mode, replacement by a new inode,
 * symbolic links, failures before and during the write, and writing through a folder descriptor.
 * Besides the target's contents, the tests list the whole folder afterwards, so a temporary file
 * left behind shows up as an extra name. Some tests change state of the whole process (umask, file
 * size limit, signal handling) and put it back before they end.
 */
#include "platform/files/AtomicFile.h"

#include "testsupport/TempDir.h"

#include <algorithm>
#include <fcntl.h>
#include <optional>
#include <span>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> folderEntries(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no particular order; sorting lets callers compare with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

mode_t modeOf(const fs::path& path)
{
    // lstat reports on the path itself, so a link left in place would show its own mode and not
    // its target's.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

TEST(AtomicFileTest, WritesExactlyTheGivenModeWhateverTheUmask)
{
    ov::testing::TempDir dir;
    // A umask of 077 would cut 0644 to 0600 and 0755 to 0700 if the mode were only passed to open,
    // so the file must get its mode in a way the umask does not touch.
    mode_t oldMask = ::umask(077);
    for (mode_t mode : {mode_t{0644}, mode_t{0600}, mode_t{0755}}) {
        SCOPED_TRACE(mode);
        auto file = dir / "file";
        ASSERT_TRUE(ov::writeFileAtomically(file, std::string_view("contents"), mode));
        EXPECT_EQ(ov::testing::readFile(file), "contents");
        EXPECT_EQ(modeOf(file), mode);
    }
    ::umask(oldMask);
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"file"});
}

TEST(AtomicFileTest, ReplacesTheOldFileWithANewOne)
{
    ov::testing::TempDir dir;
    auto file = dir.writeFile("settings", "old contents that are longer");
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // The explicit length keeps the NUL byte; without it the string would end after "a". This
    // shows that contents are written by length and not as text.
    std::string binary("a\0b\xff", 4);
    ASSERT_TRUE(ov::writeFileAtomically(file, binary, 0644));
    EXPECT_EQ(ov::testing::readFile(file), binary);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);  // a new file, renamed in: readers never see a half-written one
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"settings"});
}

TEST(AtomicFileTest, ReplacesASymbolicLinkInsteadOfWritingThroughIt)
{
    ov::testing::TempDir dir;
    auto victim = dir.writeFile("victim", "must stay");
    auto link = dir / "link";
    fs::create_symlink(victim, link);
    // Writing through the link would change `victim`; renaming a new file over the link replaces
    // only the link.
    ASSERT_TRUE(ov::writeFileAtomically(link, std::string_view("new"), 0600));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(ov::testing::readFile(link), "new");
    EXPECT_EQ(ov::testing::readFile(victim), "must stay");
}

TEST(AtomicFileTest, AFailedWriteLeavesTheTargetAndNoTemporary)
{
    ov::testing::TempDir dir;
    dir.writeFile("folder/inside", "kept");
    struct Case {
        const char* name;
        fs::path target;
        int error;
    };
    // Each target fails for its own reason: no folder to write in, a folder where the file should
    // go, and a regular file used as a folder.
    const Case cases[] = {
        {"parent missing", dir / "missing/file", ENOENT},
        {"target is a folder", dir / "folder", EISDIR},
        {"parent is a file", dir / "folder/inside/file", ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = ov::writeFileAtomically(c.target, std::string_view("new"), 0644);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().domain, ov::kPosixErrorDomain);
        EXPECT_EQ(result.error().code, c.error);
        // The reason has to name the parent folder, so that a reader of the error can tell where
        // the write failed.
        EXPECT_NE(result.error().reason.find(c.target.parent_path().string()), std::string::npos)
            << result.error().reason;
        EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"folder"});
        EXPECT_EQ(folderEntries(dir / "folder"), std::vector<std::string>{"inside"});
        EXPECT_EQ(ov::testing::readFile(dir / "folder/inside"), "kept");
    }
}

TEST(AtomicFileTest, AWriteThatFailsHalfwayKeepsTheOldContents)
{
    ov::testing::TempDir dir;
    auto file = dir.writeFile("state", "old contents");
    // A file size limit makes write(2) fail with EFBIG part of the way through the new contents.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit oldLimit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
    // Only the soft limit is lowered, so it can be raised again without privileges. Of the 4096
    // bytes at most 1024 fit. SIGXFSZ is ignored above because its default action would end the
    // test process instead of letting write return an error.
    rlimit small = oldLimit;
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto result = ov::writeFileAtomically(file, std::string(4096, 'x'), 0644);
    ::setrlimit(RLIMIT_FSIZE, &oldLimit);
    std::signal(SIGXFSZ, oldHandler);

    // Checked only after the limit and the handler are restored: a failed ASSERT returns at once
    // and would otherwise leave both changed for later tests.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, EFBIG);
    EXPECT_EQ(ov::testing::readFile(file), "old contents");
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"state"});
}

TEST(AtomicFileTest, AWriteInAnOpenFolderCanKeepAnotherOwner)
{
    ov::testing::TempDir dir;
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    std::string bytes = "the user's file";
    const auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // Giving a file to another user takes root, so other users run the test without an owner. The
    // user and group numbers differ so that swapping them would be noticed.
    const std::optional<std::pair<uid_t, gid_t>> owner =
        ::geteuid() == 0 ? std::optional(std::pair<uid_t, gid_t>{1000, 1001}) : std::nullopt;
    ASSERT_TRUE(ov::writeFileAtomicallyAt(folder, "prefs", span, 0640, owner));
    struct stat info {};
    ASSERT_EQ(::lstat((dir / "prefs").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    if (owner) {
        EXPECT_EQ(info.st_uid, 1000u);
        EXPECT_EQ(info.st_gid, 1001u);
    }
    EXPECT_EQ(ov::testing::readFile(dir / "prefs"), bytes);
    // An empty name, the parent folder and a path with a slash do not name an entry of `folder`.
    // The listing at the end shows that none of them left a file.
    for (const char* bad : {"", "..", "a/b"})
        EXPECT_FALSE(ov::writeFileAtomicallyAt(folder, bad, span, 0644)) << bad;
    ::close(folder);
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"prefs"});
}

}  // namespace
