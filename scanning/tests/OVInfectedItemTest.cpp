/*
 * Drives infected items through coding, quarantine, restore and trash with real files in temporary
 * folders, and checks state, path, disk contents and what the delegate was told. A delegate double
 * stands for the privileged side: it records the call at once and answers moves and system
 * removals from the global queue. The fixture gives its items that shared delegate and an
 * environment whose quarantine root, mail folder and trash lie in temporary folders. Where the
 * outcome comes later, a test starts the action and runs the main queue until the state leaves its
 * old value. The user's own files reach the trash before the call returns, so those checks do not
 * wait.
 */
#include "scanning/OVInfectedItem.h"

#include "platform/dispatch/Dispatch.h"
#include "scanning/FreedesktopTrash.h"
#include "scanning/PathText.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using State = OVInfectedItemState;

// Sets or clears the immutable flag: a file that root itself cannot move or rename.
bool setImmutable(const fs::path& file, bool on)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    // The flags are read first and written back whole, so the file's other flags survive. When the
    // read fails, the short circuit below skips the write and the caller gets false.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

// The daemon's part as the tests need it: moves that never overwrite, made from a background
// queue like replies over the IPC layer. With `privileged` it first lifts the immutable flag, as
// only a privileged mover could.
struct MovingDelegate final : OVInfectionItemDelegate {
    bool privileged = false;
    // The answer to deleteSystemInfection; nullopt means the removal succeeded.
    std::optional<Error> systemRemovalError;
    bool mailResult = true;
    // Requests in the order they were made, noted on the caller's thread before any background
    // work starts.
    std::vector<std::string> calls;
    // ID, path and state number of each report. Reports about system infections carry the prefix
    // "system " on the ID, so one list can tell both kinds apart.
    std::vector<std::tuple<std::string, std::string, std::int64_t>> updates;

    // Trashing is expected to reach the delegate as moveFile with a destination already chosen, so
    // a call here fails the test.
    void trashItem(const fs::path&, TrashReply) override { ADD_FAILURE() << "never sent"; }
    void moveFile(const fs::path& source, const fs::path& destination, ErrorReply reply) override
    {
        calls.push_back("move");
        // The block runs after moveFile has returned, so the paths are captured by value. The
        // delegate itself is captured as a bare pointer and must live until the block has run.
        dispatch::globalQueue().async([=, this, reply = std::move(reply)]() mutable {
            if (privileged)
                setImmutable(source, false);
            // The error is dropped on purpose: if the parent folder is still missing, the rename
            // below fails and its errno is what gets reported.
            std::error_code made;
            fs::create_directories(destination.parent_path(), made);
            // RENAME_NOREPLACE makes the kernel check and move in one step. A name that is already
            // taken comes back as an error, and the file there keeps its contents.
            if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
                reply(Error::posix(errno, "move"));
                return;
            }
            reply(std::nullopt);
        });
    }
    void deleteSystemInfection(const std::string& id, ErrorReply reply) override
    {
        calls.push_back("delete " + id);
        // The error is copied when the request is made, so a test may set the next answer without
        // changing one still in the queue.
        dispatch::globalQueue().async([error = systemRemovalError, reply = std::move(reply)]() mutable { reply(error); });
    }
    void helperUpdatedInfectedItem(const std::string& id, const std::string& path, std::int64_t state) override
    {
        // Item updates have to arrive on the main queue, where the tests also read `updates`; that
        // is why the list has no lock.
        EXPECT_TRUE(dispatch::mainQueue().isCurrent());
        updates.emplace_back(id, path, state);
    }
    void helperDeletedSystemInfection(const std::string& id, const std::string& path, std::int64_t state) override
    {
        updates.emplace_back("system " + id, path, state);
    }
    // Both mail methods answer directly with a bool, unlike the moves. The item still changes its
    // state later, as the mail test checks.
    bool quarantineInfectedEmailItem(OVInfectedItem&) override
    {
        calls.push_back("mail quarantine");
        return mailResult;
    }
    bool deleteInfectedEmailItem(OVInfectedItem&) override
    {
        calls.push_back("mail delete");
        return mailResult;
    }
};

class OVInfectedItemTest : public ::testing::Test {
protected:
    // Blocks left on the main queue by an earlier test would otherwise run inside this test's
    // waits.
    void SetUp() override { dispatch::drainMainQueueForTesting(); }

    std::shared_ptr<OVInfectedItem> item(const fs::path& file, std::string id = "ID-1")
    {
        // pathToText gives names that are not UTF-8 a text form that can be turned back into the
        // same bytes.
        auto made = OVInfectedItem::infectedItemWithPath(pathToText(file.string()), "Orvanta.Test.Marker",
                                                         State::NotActioned);
        // Restoring moves the file to the original path, so it has to be set before the first
        // action changes the current one.
        made->setOriginalPath(made->currentPath());
        made->setInfectedItemID(std::move(id));
        made->setDelegate(delegate_);
        OVInfectedItemEnvironment environment;
        environment.paths = Paths(root_.path());
        // A path counts as mail when it begins with the temporary home's Mail folder. The function
        // holds the fixture's pointer, so an item must not use it after the fixture is gone.
        environment.looksLikeEmail = [this](std::string_view path) {
            return path.starts_with((home_.path() / "Mail").string());
        };
        // With this data folder the home trash is .local/share/Trash below home_, away from the
        // real user's trash.
        environment.trashUser = TrashUser{::getuid(), home_.path() / ".local/share"};
        made->setEnvironment(std::move(environment));
        return made;
    }

    // Runs the main queue until the item's state changes from `from`.
    [[nodiscard]] bool waitForChange(const OVInfectedItem& target, State from)
    {
        // `from` must be the state before the action. The result is false when ten seconds pass
        // without a change.
        return dispatch::runMainUntil([&] { return target.currentState() != from; }, 10s);
    }

    TempDir root_{"ovir"};
    TempDir home_{"ovih"};
    std::shared_ptr<MovingDelegate> delegate_ = std::make_shared<MovingDelegate>();
};

TEST_F(OVInfectedItemTest, CodedFormKeepsTheEightEntriesAndNoDelegate)
{
    auto original = item("/t/a.exe");
    original->setSystemInfectionID("1042");
    original->setInfectionSeverity(3);
    original->setCurrentState(State::Quarantined);
    const Dictionary coded = original->encode();
    // The keys are compared as a list, so their order counts as well as their names.
    EXPECT_EQ(coded.keys(), (std::vector<std::string>{"systemInfectionID", "infectedItemID", "currentState",
                                                      "infectionSeverity", "infectionName", "originalPath",
                                                      "currentPath", "displayName"}));
    auto decoded = OVInfectedItem::decode(coded);
    ASSERT_TRUE(decoded.has_value());
    // Equality looks at the items and not the pointers. It holds although one item has a delegate
    // and the other has none.
    EXPECT_EQ(**decoded, *original);
    (*decoded)->moveToQuarantine();
    // No wait is needed: without a delegate the failure is set before moveToQuarantine returns.
    EXPECT_EQ((*decoded)->currentState(), State::ActionFailed) << "a decoded item has no delegate";

    auto plain = item("/t/b.exe");
    // An unset ID is left out of the coded form, which is how it comes back as nullopt and not as
    // an empty string.
    EXPECT_FALSE(plain->encode().contains("systemInfectionID"));
    auto plainDecoded = OVInfectedItem::decode(plain->encode());
    ASSERT_TRUE(plainDecoded.has_value());
    EXPECT_EQ((*plainDecoded)->systemInfectionID(), std::nullopt);

    // Missing entries are accepted and take their defaults, while an entry of the wrong type,
    // tried below, refuses the whole item.
    auto empty = OVInfectedItem::decode(Dictionary{});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ((*empty)->currentState(), State::NotActioned);
    EXPECT_EQ((*empty)->currentPath(), "");

    Dictionary wrong = plain->encode();
    wrong.set("currentPath", std::int64_t{5});
    auto refused = OVInfectedItem::decode(wrong);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().reason, "The coded item's entry \"currentPath\" is not a string.");
}

TEST_F(OVInfectedItemTest, TheDisplayNameOfANameThatIsNotUtf8IsText)
{
    // The byte E9 followed by a dot is not valid UTF-8. The display name shows it as the four
    // characters \xE9, while the path text still leads back to the single byte.
    const std::string bytes = "/t/caf\xE9.exe";
    auto odd = OVInfectedItem::infectedItemWithPath(pathToText(bytes), "Sig", State::NotActioned);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->displayName(), "caf\\xE9.exe");
    EXPECT_EQ(pathFromText(odd->currentPath()), bytes) << "the path keeps its bytes";
    EXPECT_EQ(item("/t/plain.exe")->displayName(), "plain.exe");
}

TEST_F(OVInfectedItemTest, QuarantineTakesTheFirstFreeNameAndRestoreBringsItBack)
{
    TempDir found("ovif");
    const std::string name = std::string("caf\xE9-invoice.exe");  // not UTF-8
    const fs::path file = found.writeFile(name, "payload");
    // Both the plain name and the one ending in .1 are taken, so the first free name ends in .2.
    root_.writeFile("var/lib/orvanta/Quarantine/" + name, "older");
    root_.writeFile("var/lib/orvanta/Quarantine/" + name + ".1", "older still");
    const fs::path expected = Paths(root_.path()).quarantine() / (name + ".2");

    auto detected = item(file);
    detected->moveToQuarantine();
    ASSERT_TRUE(waitForChange(*detected, State::NotActioned));
    EXPECT_EQ(detected->currentState(), State::Quarantined);
    EXPECT_EQ(pathFromText(detected->currentPath()), expected.string());
    EXPECT_EQ(testing::readFile(expected), "payload");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(detected->currentPath().starts_with("file://"));
    ASSERT_EQ(delegate_->updates.size(), 1U);
    // Quarantined is reported as state number 1, together with the new path.
    EXPECT_EQ(delegate_->updates.back(), std::make_tuple(std::string("ID-1"), detected->currentPath(), std::int64_t{1}));

    EXPECT_FALSE(detected->fileAlreadyExistsAtOriginalLocation());
    detected->restoreToOriginalLocation();
    ASSERT_TRUE(waitForChange(*detected, State::Quarantined));
    EXPECT_EQ(detected->currentState(), State::NotActioned);
    EXPECT_EQ(testing::readFile(file), "payload");
    EXPECT_EQ(detected->currentPath(), detected->originalPath());

    // Quarantine again, then put a new file where it came from: the restore must not replace it.
    detected->moveToQuarantine();
    ASSERT_TRUE(waitForChange(*detected, State::NotActioned));
    // Kept from before the failing restore, to show below that the item still points at the
    // quarantined file.
    const std::string quarantined = detected->currentPath();
    found.writeFile(name, "a new file");
    EXPECT_TRUE(detected->fileAlreadyExistsAtOriginalLocation());
    const std::size_t updates = delegate_->updates.size();
    detected->restoreToOriginalLocation();
    ASSERT_TRUE(waitForChange(*detected, State::Quarantined));
    EXPECT_EQ(detected->currentState(), State::ActionFailed);
    EXPECT_EQ(detected->currentPath(), quarantined) << "a failed action keeps the path";
    EXPECT_EQ(testing::readFile(file), "a new file");
    EXPECT_EQ(delegate_->updates.size(), updates) << "nothing recorded for a failure";
}

TEST_F(OVInfectedItemTest, TrashFollowsTheFreedesktopLayoutForTheActingUser)
{
    TempDir found("ovit");
    const fs::path trash = home_.path() / ".local/share/Trash";
    // Two files of the same name from different folders make the second one collide in the trash.
    const auto first = found.writeFile("sample.bin", "one");
    const auto second = found.writeFile("again/sample.bin", "two");

    auto a = item(first, "A");
    a->moveToTrash();
    EXPECT_EQ(a->currentState(), State::MovedToTrash) << "the user's own file moves in this process";
    auto b = item(second, "B");
    b->moveToTrash();
    EXPECT_EQ(b->currentState(), State::MovedToTrash);
    // No request went to the delegate, so both moves were made by the item itself; the updates
    // below are reports and are recorded separately.
    EXPECT_TRUE(delegate_->calls.empty());

    EXPECT_EQ(a->currentPath(), (trash / "files/sample.bin").string());
    EXPECT_EQ(b->currentPath(), (trash / "files/sample.bin.1").string());
    EXPECT_EQ(testing::readFile(trash / "files/sample.bin.1"), "two");
    const std::string info = testing::readFile(trash / "info/sample.bin.1.trashinfo");
    // The home trash records the full original path. The comparison stops at the date because its
    // value differs from run to run.
    EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + second.string() + "\nDeletionDate=")) << info;
    struct stat mode {};
    ASSERT_EQ(::stat(trash.c_str(), &mode), 0);
    EXPECT_EQ(mode.st_mode & 0777, 0700U);
    ASSERT_EQ(delegate_->updates.size(), 2U);
    // MovedToTrash is reported as state number 2.
    EXPECT_EQ(delegate_->updates[1], std::make_tuple(std::string("B"), b->currentPath(), std::int64_t{2}));
}

TEST_F(OVInfectedItemTest, TrashFallsBackToThePrivilegedMoveAndGivesTheNameBackOnFailure)
{
    TempDir found("ovip");
    const fs::path trash = home_.path() / ".local/share/Trash";
    // The order matters. The first round leaves locked.bin in the trash, so the second has to
    // reserve locked.bin.1, and the check for its info file looks at that name.
    for (const bool privileged : {true, false}) {
        SCOPED_TRACE(privileged ? "privileged move succeeds" : "privileged move fails");
        const auto file = found.writeFile("locked.bin", "stuck");
        // Setting the flag needs both a privilege and a file system that supports it; without them
        // the test is skipped.
        if (!setImmutable(file, true))
            GTEST_SKIP() << "the immutable flag is not available here";
        delegate_->privileged = privileged;
        auto detected = item(file);
        detected->moveToTrash();
        ASSERT_TRUE(waitForChange(*detected, State::NotActioned));
        EXPECT_EQ(delegate_->calls.back(), "move");
        if (privileged) {
            EXPECT_EQ(detected->currentState(), State::MovedToTrash);
            EXPECT_EQ(testing::readFile(trash / "files/locked.bin"), "stuck");
            EXPECT_TRUE(fs::exists(trash / "info/locked.bin.trashinfo"));
        } else {
            EXPECT_EQ(detected->currentState(), State::ActionFailed);
            EXPECT_EQ(testing::readFile(file), "stuck");
            EXPECT_FALSE(fs::exists(trash / "info/locked.bin.1.trashinfo")) << "the reserved name is given back";
            // The failed move left the flag set, and an immutable file would keep the temporary
            // folder from being removed. In the other round the delegate cleared it.
            setImmutable(file, false);
        }
    }
}

TEST_F(OVInfectedItemTest, FileOnAnotherFileSystemGoesToThatFileSystemsTrash)
{
    struct stat shm {};
    struct stat home {};
    // The device numbers have to differ, since a rename cannot cross file systems and that is the
    // situation under test.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(home_.path().c_str(), &home) != 0 || shm.st_dev == home.st_dev)
        GTEST_SKIP() << "no second file system here";
    const fs::path topTrash = "/dev/shm/.Trash-" + std::to_string(::getuid());
    // Remembered so that the cleanup removes the whole trash folder only when this test brought it
    // into being.
    const bool hadTrash = fs::exists(topTrash);
    // mkdtemp writes the chosen letters over the X's, so this has to be a writable array.
    char pattern[] = "/dev/shm/ovis.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    const fs::path file = folder / "far.bin";
    { std::FILE* out = std::fopen(file.c_str(), "w"); ASSERT_NE(out, nullptr); std::fputs("far", out); std::fclose(out); }

    auto detected = item(file);
    detected->moveToTrash();
    EXPECT_EQ(detected->currentState(), State::MovedToTrash);
    const fs::path trashed = detected->currentPath();
    EXPECT_EQ(trashed.parent_path(), topTrash / "files");
    EXPECT_EQ(testing::readFile(trashed), "far");
    // The info file is found through the name the item really got, because a trash that existed
    // before may already hold a far.bin.
    const std::string info = testing::readFile(topTrash / "info" / (trashed.filename().string() + ".trashinfo"));
    EXPECT_NE(info.find("\nPath=" + folder.filename().string() + "/far.bin\n"), std::string::npos)
        << "relative to the top directory: " << info;
    EXPECT_FALSE(fs::exists(home_.path() / ".local/share/Trash/files/far.bin"));

    // Removal takes an error code, so a file that is already gone does not throw and end the test
    // early.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::remove(trashed, ignored);
    fs::remove(topTrash / "info" / (trashed.filename().string() + ".trashinfo"), ignored);
    if (!hadTrash)
        fs::remove_all(topTrash, ignored);
}

TEST_F(OVInfectedItemTest, SystemInfectionsAndMailFollowTheirOwnActions)
{
    TempDir found("ovim");
    const auto mailFile = home_.writeFile("Mail/V10/INBOX.mbox/1.emlx", "mail");
    // `trash` picks the action and `succeeds` sets the delegate's answer; the other fields are
    // what the item and the delegate must show afterwards.
    struct Case {
        const char* name;
        bool systemInfection;
        bool trash;  // else quarantine
        bool succeeds;
        State state;
        std::string path;  // expected current path; "-" keeps it
        std::string call;
    };
    // The cases share one mail file. The first two rows therefore show that trashing looks at the
    // system infection ID before the mail folder, while quarantine goes by the mail folder even
    // when the ID is set.
    const std::vector<Case> cases = {
        {"system infection removed", true, true, true, State::Deleted, "DELETED", "delete 1042"},
        {"system infection not removed", true, true, false, State::ActionFailed, "-", "delete 1042"},
        {"mail deleted", false, true, true, State::MovedToTrash, "", "mail delete"},
        {"mail not deleted", false, true, false, State::ActionFailed, "-", "mail delete"},
        // A system infection whose path lies in a mail folder is quarantined as mail.
        {"system infection in mail quarantined", true, false, true, State::Quarantined, "", "mail quarantine"},
        {"mail not quarantined", false, false, false, State::ActionFailed, "-", "mail quarantine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        delegate_->calls.clear();
        // Both kinds of answer are set for each case, since the item's own choice decides which of
        // them is asked for.
        delegate_->systemRemovalError =
            c.succeeds ? std::nullopt : std::optional<Error>(Error{"OrvantaHelperTool.SystemScan", 4, "refused"});
        delegate_->mailResult = c.succeeds;
        auto detected = item(mailFile);
        if (c.systemInfection)
            detected->setSystemInfectionID("1042");
        c.trash ? detected->moveToTrash() : detected->moveToQuarantine();
        EXPECT_EQ(detected->currentState(), State::NotActioned) << "the outcome comes later";
        ASSERT_TRUE(waitForChange(*detected, State::NotActioned));
        EXPECT_EQ(detected->currentState(), c.state);
        EXPECT_EQ(detected->currentPath(), c.path == "-" ? mailFile.string() : c.path);
        // Comparing the whole list also shows that no second request, such as a file move, was
        // made.
        EXPECT_EQ(delegate_->calls, std::vector<std::string>{c.call});
    }
    EXPECT_TRUE(fs::exists(mailFile)) << "mail is the mail program's to move";
}

}  // namespace
}  // namespace ov
