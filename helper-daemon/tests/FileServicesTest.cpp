// The file operations on detected items, on real files: no move ever replaces anything, names are
// chosen free, a folder swapped for a link redirects nothing, a move to another file system (a
// tmpfs mounted for the test) keeps bytes, owner, mode, times and attributes, a read-only source
// is left whole, and emptying removes only what it should.
#include "helper-daemon/FileServices.h"
#include "platform/xattr/ExtendedAttributes.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ov {
namespace {

namespace fs = std::filesystem;
using ov::testing::readFile;

// Describes a symbolic link itself, not what it points to, because it uses lstat. On failure it
// records an expectation and hands back a zeroed struct, so the caller's later comparisons still
// run, but on zeros.
struct stat statOf(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// A dangling link counts as present here, which fs::exists would deny because it follows links.
// Whatever makes lstat fail, not just a missing name, reads as absent.
bool somethingAt(const fs::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The ASSERT keeps error() from being read on a result that holds no error. In a helper it ends
// just the helper, so the calling test goes on.
void expectPosix(const Expected<void>& result, int code)
{
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().domain, kPosixErrorDomain);
    EXPECT_EQ(result.error().code, code) << result.error().reason;
}

// A tmpfs mounted for one test, unmounted at its end; `mounted` is false where none can be made.
class TmpfsMount {
public:
    // The default member initialisers run before this body, so dir already exists as the mount
    // point and the result replaces the initial false.
    TmpfsMount() { mounted = ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=16m,mode=0755") == 0; }
    ~TmpfsMount()
    {
        // This body runs before dir is destroyed, so the folder is a plain one again by then.
        // MNT_DETACH lets the unmount succeed even while something still holds a file open in it.
        if (mounted)
            ::umount2(dir.path().c_str(), MNT_DETACH);
    }
    bool remountReadOnly()
    {
        // MS_REMOUNT changes the flags of the existing mount and keeps its files. What a test
        // needs there has to be written before this call.
        return ::mount("tmpfs", dir.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    ov::testing::TempDir dir{"ovfs"};
    bool mounted = false;
};

class FileServicesTest : public ::testing::Test {
protected:
    ov::testing::TempDir dir_;
    // Has to stay declared after dir_, from which it is initialised. The folder is not created
    // here; tests that put nothing in it rely on the move to make it.
    const fs::path quarantine_ = dir_ / "Quarantine";
};

TEST_F(FileServicesTest, AMoveOntoAnExistingNameFailsAndLosesNeitherFile)
{
    const fs::path source = dir_.writeFile("source", "mine");
    const fs::path target = dir_.writeFile("target", "theirs");
    // A plain rename would replace the target without a word; EEXIST shows that the move asked for
    // a free name.
    expectPosix(moveFileToURL(source, target), EEXIST);
    EXPECT_EQ(readFile(source), "mine");
    EXPECT_EQ(readFile(target), "theirs");
}

TEST_F(FileServicesTest, ItemsOfOneNameGetTheFirstFreeNames)
{
    // With "evil" and "evil.1" taken, the first move gets suffix 2. That name is then taken too,
    // so the second move gets 3.
    dir_.writeFile("Quarantine/evil", "0");
    dir_.writeFile("Quarantine/evil.1", "1");
    const fs::path a = dir_.writeFile("a/evil", "a");
    const fs::path b = dir_.writeFile("b/evil", "b");
    auto first = moveIntoFolderUnderFreeName(a, quarantine_);
    auto second = moveIntoFolderUnderFreeName(b, quarantine_);
    ASSERT_TRUE(first) << first.error().reason;
    ASSERT_TRUE(second) << second.error().reason;
    EXPECT_EQ(*first, quarantine_ / "evil.2");
    EXPECT_EQ(*second, quarantine_ / "evil.3");
    EXPECT_EQ(readFile(quarantine_ / "evil"), "0");
    EXPECT_EQ(readFile(quarantine_ / "evil.2"), "a");
    EXPECT_EQ(readFile(quarantine_ / "evil.3"), "b");

    // The name of an unfinished copy is never an item's own.
    const std::string partialName = ".orvanta-copy-00112233445566778899aabbccddeeff";
    // Guards the rest of the case: if this name no longer had the form of a partial copy, the
    // suffix expected below would prove nothing.
    ASSERT_TRUE(isPartialCopyName(partialName));
    EXPECT_FALSE(isPartialCopyName(partialName + ".1"));
    auto odd = moveIntoFolderUnderFreeName(dir_.writeFile("c/" + partialName, "c"), quarantine_);
    ASSERT_TRUE(odd) << odd.error().reason;
    // Nothing in the folder has this name, so the ".1" comes from the form of the name and not
    // from a collision.
    EXPECT_EQ(*odd, quarantine_ / (partialName + ".1"));
}

TEST_F(FileServicesTest, AFolderSwappedForALinkMovesNothingOutside)
{
    dir_.writeFile("user/evil", "detected");
    // Has the same name as the detected file, so that a move following the link would find
    // something to take.
    dir_.writeFile("outside/evil", "root's own");
    // Between detection and move, the folder becomes a link to another place.
    fs::rename(dir_ / "user", dir_ / "user-old");
    fs::create_symlink(dir_ / "outside", dir_ / "user");
    auto moved = moveIntoFolderUnderFreeName(dir_ / "user/evil", quarantine_);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code, ELOOP) << moved.error().reason;
    EXPECT_EQ(readFile(dir_ / "outside/evil"), "root's own");
    EXPECT_FALSE(somethingAt(quarantine_ / "evil"));
    // The same for a destination below a link, and a link where the folder should be.
    fs::create_symlink(dir_ / "outside", dir_ / "to-outside");
    // "sub" does not exist behind the link. A move that followed the link while making missing
    // folders would leave it there, which the last check of this test would show.
    expectPosix(moveFileToURL(dir_ / "user-old/evil", dir_ / "to-outside/sub/evil"), ELOOP);
    auto notFolder = moveFileToURL(dir_ / "user-old/evil", dir_ / "to-outside/evil2");
    ASSERT_FALSE(notFolder);
    // Here the link is itself the direct parent of the target, and the answer is the move's own
    // error instead of ELOOP.
    EXPECT_EQ(notFolder.error(), (Error{std::string(kMoveFileErrorDomain), kMoveFolderNotAFolderCode,
                                        "Quarantine path exists but it's not a folder"}));
    EXPECT_EQ(readFile(dir_ / "user-old/evil"), "detected");
    EXPECT_FALSE(somethingAt(dir_ / "outside/sub"));
}

TEST_F(FileServicesTest, MoveFileMakesMissingFoldersAndRefusesAFileAsTheFolder)
{
    const fs::path source = dir_.writeFile("source", "bytes");
    const fs::path file = dir_.writeFile("file", "");
    // The parent of the target is a regular file. The source has to survive this refusal, since
    // the next move uses it.
    auto refused = moveFileToURL(source, file / "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().domain, kMoveFileErrorDomain);
    EXPECT_EQ(refused.error().code, kMoveFolderNotAFolderCode);
    ASSERT_TRUE(moveFileToURL(source, dir_ / "new/deeper/moved"));
    EXPECT_EQ(readFile(dir_ / "new/deeper/moved"), "bytes");
    EXPECT_FALSE(somethingAt(source));
}

TEST_F(FileServicesTest, AMoveFromAnotherFileSystemKeepsEverythingAndRemovesTheSource)
{
    TmpfsMount other;
    if (!other.mounted)
        GTEST_SKIP() << "no tmpfs can be mounted here (not root, or no mount rights)";
    // On a single device a rename would do and the copying would go untested, so differing devices
    // are a precondition.
    ASSERT_NE(statOf(other.dir.path()).st_dev, statOf(dir_.path()).st_dev) << "the devices differ";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);

    // A file with owner, mode, times and an attribute; a folder tree with a link in it.
    const fs::path file = other.dir.writeFile("evil.bin", std::string(200000, 'e') + "tail");
    ASSERT_EQ(::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    const std::string value = "kept";
    ASSERT_TRUE(xattr::set(file, "test.mark", std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size())));
    // The first entry is the access time, the second the modification time. The odd nanoseconds
    // expose a copy that keeps whole seconds only.
    const timespec times[2] = {{1000000, 5}, {2000000, 7}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    other.dir.writeFile("Tool.app/Contents/Info.plist", "<plist/>");
    other.dir.writeFile("Tool.app/Contents/Linux/tool", "tool bytes");
    // The target does not exist, so a copy that tried to follow the link would find nothing to
    // read. The relative text has to arrive unchanged.
    fs::create_symlink("../../../outside-target", other.dir / "Tool.app/Contents/Linux/link");

    auto moved = moveIntoFolderUnderFreeName(file, quarantine_);
    ASSERT_TRUE(moved) << moved.error().reason;
    // The content is 200,004 bytes long and its end differs from the rest, so a lost or misplaced
    // last piece shows.
    EXPECT_EQ(readFile(*moved), std::string(200000, 'e') + "tail");
    const struct stat copy = statOf(*moved);
    EXPECT_EQ(copy.st_uid, nobody->pw_uid);
    EXPECT_EQ(copy.st_gid, nobody->pw_gid);
    // The mask drops the file type but keeps the set-id and sticky bits, so an added special bit
    // would fail the comparison too.
    EXPECT_EQ(copy.st_mode & 07777, 0640u);
    EXPECT_EQ(copy.st_mtim.tv_sec, 2000000);
    EXPECT_EQ(copy.st_mtim.tv_nsec, 7);
    auto mark = xattr::get(*moved, "test.mark");
    ASSERT_TRUE(mark);
    EXPECT_EQ(std::string(mark->begin(), mark->end()), "kept");
    EXPECT_FALSE(somethingAt(file));

    auto tree = moveIntoFolderUnderFreeName(other.dir / "Tool.app", quarantine_);
    ASSERT_TRUE(tree) << tree.error().reason;
    EXPECT_EQ(readFile(*tree / "Contents/Linux/tool"), "tool bytes");
    EXPECT_EQ(readFile(*tree / "Contents/Info.plist"), "<plist/>");
    EXPECT_TRUE(fs::is_symlink(*tree / "Contents/Linux/link")) << "a link moves as a link";
    EXPECT_EQ(fs::read_symlink(*tree / "Contents/Linux/link"), "../../../outside-target");
    EXPECT_FALSE(somethingAt(other.dir / "Tool.app"));
    EXPECT_TRUE(fs::is_empty(other.dir.path())) << "nothing of the folder is left beside it";
    for (const auto& entry : fs::directory_iterator(quarantine_))
        EXPECT_FALSE(isPartialCopyName(entry.path().filename().string())) << "every copy has its name";
}

TEST_F(FileServicesTest, ASourceThatCannotBeRemovedStaysAndTheCopyGoes)
{
    TmpfsMount other;
    if (!other.mounted)
        GTEST_SKIP() << "no tmpfs can be mounted here (not root, or no mount rights)";
    const fs::path file = other.dir.writeFile("evil.bin", "on a read-only medium");
    // The file had to be written first. From here on it can be read and copied, but not unlinked.
    ASSERT_TRUE(other.remountReadOnly());
    auto moved = moveIntoFolderUnderFreeName(file, quarantine_);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().domain, kMoveFileErrorDomain);
    EXPECT_EQ(moved.error().code, kMoveSourceNotRemovedCode) << moved.error().reason;
    EXPECT_EQ(readFile(file), "on a read-only medium");
    // is_empty throws for a missing folder and counts hidden names, so this also shows that the
    // folder was made and that no partial copy remains.
    EXPECT_TRUE(fs::is_empty(quarantine_)) << "no copy is left behind";
}

TEST_F(FileServicesTest, EmptyingRemovesOnlyWhatItShouldAndKeepsTheFolder)
{
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    dir_.writeFile("Quarantine/root-item", "r");
    dir_.writeFile("Quarantine/nobody-item", "n");
    dir_.writeFile("Quarantine/nobody-tree/inner", "n");
    // Giving a file to another user takes root's rights; an ordinary user's run stops here.
    ASSERT_EQ(::chown((quarantine_ / "nobody-item").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // Only the top folder changes hands, "inner" keeps its owner. That the whole tree goes below
    // shows that the owner of the top item decides.
    ASSERT_EQ(::chown((quarantine_ / "nobody-tree").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const fs::path outside = dir_.writeFile("outside/kept", "k");
    fs::create_symlink(dir_ / "outside", quarantine_ / "link-out");
    // lchown changes the link itself, where chown would change the folder outside.
    ASSERT_EQ(::lchown((quarantine_ / "link-out").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // An unusual mode, so that a folder made anew with a common one would not match afterwards.
    ASSERT_EQ(::chmod(quarantine_.c_str(), 0751), 0);
    const struct stat before = statOf(quarantine_);

    ASSERT_TRUE(emptyFolder(quarantine_, nobody->pw_uid));
    EXPECT_TRUE(somethingAt(quarantine_ / "root-item")) << "another user's item stays";
    EXPECT_FALSE(somethingAt(quarantine_ / "nobody-item"));
    EXPECT_FALSE(somethingAt(quarantine_ / "nobody-tree"));
    EXPECT_FALSE(somethingAt(quarantine_ / "link-out"));
    EXPECT_EQ(readFile(outside), "k") << "a link out of the folder is removed, never followed";

    ASSERT_TRUE(emptyFolder(quarantine_, std::nullopt));
    EXPECT_TRUE(fs::is_empty(quarantine_));
    const struct stat after = statOf(quarantine_);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    // The same inode means that the folder was emptied in place, not deleted and made again.
    EXPECT_EQ(after.st_ino, before.st_ino);
}

}  // namespace
}  // namespace ov
