// The streams on real trees, once with fanotify (as root, where the test tree's file system has
// file handles) and once with inotify. A fanotify mark sees the whole file system, which other
// programs write to at the same time: every assertion names a path of the test's own tree.
#include "platform/fsevents/EventStream.h"

#include "testsupport/Command.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace ov::fsevents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// A failed ASSERT returns from this helper only; the calling test is marked as failed but goes on.
void writeFile(const fs::path& path, std::string_view contents = "x")
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    ::close(fd);
}

// Everything a stream delivered, per path with the flags of all its batches or-ed, plus the batches.
struct Collected {
    std::map<std::string, std::uint32_t> flags;
    // Kept beside the merged flags, which cannot tell when or how often a path arrived.
    std::vector<std::vector<Event>> batches;

    // Gives 0 for a path never reported, and looks it up with find() so that asking adds no entry.
    std::uint32_t of(const fs::path& path) const
    {
        auto it = flags.find(path.string());
        return it == flags.end() ? 0 : it->second;
    }
};

// Runs each test once per mechanism. Batches are delivered on the main queue, which the tests
// drive through runMainUntil(), so a test has to wait through that call before it can see a change
// it has made.
class EventStreamTest : public ::testing::TestWithParam<Mechanism> {
protected:
    // Starts a stream on the tree (or `roots`); skips the fanotify case where fanotify cannot serve it.
    void start(StreamOptions options = {})
    {
        if (options.roots.empty())
            options.roots = {tree_.path().string()};
        options.mechanism = GetParam();
        // A latency of 3000 ms is taken as not chosen by the test and shortened; any other value,
        // such as 1500 ms, is kept.
        if (options.latency == 3000ms)
            options.latency = 150ms;
        // A skip returns from start() alone, so every test has to check IsSkipped() after calling
        // it.
        if (GetParam() == Mechanism::Automatic && ::geteuid() != 0)
            GTEST_SKIP() << "fanotify needs root";
        auto stream = startEventStream(dispatch::mainQueue(), options, [this](std::vector<Event> batch) {
            for (const auto& event : batch)
                collected_.flags[event.path] |= event.flags;
            // Comes after the loop, because the move takes the events out of `batch`.
            collected_.batches.push_back(std::move(batch));
        });
        ASSERT_TRUE(stream) << stream.error().reason;
        stream_ = std::move(*stream);
        // Pieces listed here are served by inotify, so the case named after fanotify would be
        // testing the other mechanism.
        if (GetParam() == Mechanism::Automatic && !stream_->inotifyPieces().empty())
            GTEST_SKIP() << "the test tree's file system has no file handles for fanotify";
        // The test changes files as soon as this returns; a change made before the stream watches
        // could go unseen.
        ASSERT_TRUE(dispatch::runMainUntil([&] { return stream_->isWatching(); }, 20s));
    }

    StreamOptions ownWrites()
    {
        StreamOptions options;
        options.ignoreSelf = false;  // the test writes the files itself
        return options;
    }

    // Waits until all of `flags` have been seen for the path, in one batch or spread over several.
    // Further flags do no harm: kCreated | kModified satisfies a wait for kCreated.
    bool waitFor(const fs::path& path, std::uint32_t flags, std::chrono::milliseconds limit = 20s)
    {
        return dispatch::runMainUntil([&] { return (collected_.of(path) & flags) == flags; }, limit);
    }

    TempDir tree_{"ovfse"};
    Collected collected_;
    // Declared last and so destroyed first: its handler writes to `collected_`, and the tree still
    // exists while it stops.
    std::unique_ptr<EventStream> stream_;
};

TEST_P(EventStreamTest, ReportsCreatedFilesAndWritesThroughAKeptDescriptor)
{
    start(ownWrites());
    if (IsSkipped())
        return;
    const fs::path file = tree_ / "kept";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "a", 1), 1);
    EXPECT_TRUE(waitFor(file, kCreated | kModified));
    // Written again, never closed: the write alone must arrive in a later batch.
    const std::size_t before = collected_.batches.size();
    ASSERT_EQ(::write(fd, "b", 1), 1);
    EXPECT_TRUE(dispatch::runMainUntil(
        [&] {
            // Looks only at batches from `before` on. The merged flags already hold kModified from
            // the first write and would pass at once.
            for (std::size_t i = before; i < collected_.batches.size(); ++i) {
                for (const auto& event : collected_.batches[i]) {
                    if (event.path == file.string() && (event.flags & kModified))
                        return true;
                }
            }
            return false;
        },
        20s));
    ::close(fd);
    // Whatever else the mechanism saw on the file system, nothing from outside the root may have
    // reached the handler.
    for (const auto& [path, flags] : collected_.flags)
        EXPECT_TRUE(isSameOrBelow(path, tree_.path().string())) << path;
}

TEST_P(EventStreamTest, ReportsBothNamesOfARenameAndFoldersAsFolders)
{
    start(ownWrites());
    if (IsSkipped())
        return;
    writeFile(tree_ / "old");
    fs::create_directory(tree_ / "folder");
    ASSERT_TRUE(waitFor(tree_ / "old", kCreated));
    fs::rename(tree_ / "old", tree_ / "new");
    EXPECT_TRUE(waitFor(tree_ / "old", kRenamed));
    EXPECT_TRUE(waitFor(tree_ / "new", kRenamed));
    // The folder was made before the rename, but its flags stay collected, so it does not matter
    // which batch brought them.
    EXPECT_TRUE(waitFor(tree_ / "folder", kCreated | kIsFolder));
    // Renamed files and folders both carry kRenamed; only the folder flag tells them apart.
    EXPECT_FALSE(collected_.of(tree_ / "new") & kIsFolder);
}

TEST_P(EventStreamTest, AFileRemovedAndMadeAgainInOneWindowArrivesOnceWithBothFlags)
{
    StreamOptions options = ownWrites();
    // The create, remove and create below must all fall within this window, or the path would
    // arrive in more than one batch.
    options.latency = 1500ms;
    start(options);
    if (IsSkipped())
        return;
    const fs::path file = tree_ / "again";
    writeFile(file);
    fs::remove(file);
    writeFile(file);
    ASSERT_TRUE(waitFor(file, kCreated | kRemoved));
    // Counts events rather than batches, so a path named twice within one batch would also give 2
    // and fail.
    std::size_t batchesNamingIt = 0;
    for (const auto& batch : collected_.batches) {
        for (const auto& event : batch)
            batchesNamingIt += event.path == file.string();
    }
    EXPECT_EQ(batchesNamingIt, 1u);
}

TEST_P(EventStreamTest, AFolderMadeOrMovedInWithFilesReportsItsFiles)
{
    start(ownWrites());
    if (IsSkipped())
        return;
    // Made here: the files follow their folder at once, before inotify can have watched it.
    fs::create_directory(tree_ / "made");
    writeFile(tree_ / "made" / "one");
    writeFile(tree_ / "made" / "two");
    // With inotify, a file may be found by the walk of the new folder, by the folder's new watch,
    // or by both. The flags are merged per path, so each of these satisfies the waits.
    EXPECT_TRUE(waitFor(tree_ / "made", kCreated | kIsFolder));
    EXPECT_TRUE(waitFor(tree_ / "made" / "one", kCreated));
    EXPECT_TRUE(waitFor(tree_ / "made" / "two", kCreated));

    // Moved in with its files: the folder arrives renamed; inotify reads it and reports its files.
    TempDir outside("ovfso");
    // Filled before the move, so inside the watched tree the rename is the only change. Both
    // temporary folders must lie on one file system, since a rename cannot cross to another.
    fs::create_directories(outside / "moved" / "deeper");
    writeFile(outside / "moved" / "deeper" / "three");
    fs::rename(outside / "moved", tree_ / "moved");
    EXPECT_TRUE(waitFor(tree_ / "moved", kRenamed | kIsFolder));
    // The inotify hub walks a folder that arrives and reports what it finds; in the fanotify case
    // only the folder itself is expected.
    if (GetParam() == Mechanism::Inotify) {
        // The file was never created inside the tree: the walk reports each entry it finds as
        // created, here two levels down.
        EXPECT_TRUE(waitFor(tree_ / "moved" / "deeper" / "three", kCreated));
        // Its folders are watched from now on.
        writeFile(tree_ / "moved" / "deeper" / "four");
        EXPECT_TRUE(waitFor(tree_ / "moved" / "deeper" / "four", kCreated | kModified));
    }
    EXPECT_FALSE(outside.path().empty());
}

TEST_P(EventStreamTest, EventsOfARemovedFolderDoNotStopTheStream)
{
    start(ownWrites());
    if (IsSkipped())
        return;
    fs::create_directory(tree_ / "parent");
    writeFile(tree_ / "parent" / "seen");
    ASSERT_TRUE(waitFor(tree_ / "parent" / "seen", kCreated));
    // While nothing reads, a folder comes and goes with a file in it: by the time its events are
    // read, its handle is stale and its watch could not be placed.
    stream_->holdReadingForTesting(true);
    fs::create_directory(tree_ / "parent" / "gone");
    writeFile(tree_ / "parent" / "gone" / "inside");
    fs::remove_all(tree_ / "parent" / "gone");
    stream_->holdReadingForTesting(false);
    // With inotify these flags come from the watch on `parent`, which sees the folder made and
    // removed. The file `inside` is not waited for, as its folder was gone before it could be
    // watched.
    EXPECT_TRUE(waitFor(tree_ / "parent" / "gone", kCreated | kRemoved | kIsFolder));
    writeFile(tree_ / "parent" / "after");
    EXPECT_TRUE(waitFor(tree_ / "parent" / "after", kCreated));
    // A folder that can no longer be opened is passed over; it must not turn into a request to
    // scan the whole root.
    EXPECT_FALSE(collected_.of(tree_.path()) & kMustScanSubfolders);
}

TEST_P(EventStreamTest, AnOverflowingQueueAsksForTheWholeRootToBeScanned)
{
    start(ownWrites());
    if (IsSkipped())
        return;
    fs::create_directory(tree_ / "flood");
    ASSERT_TRUE(waitFor(tree_ / "flood", kCreated));
    // With reading held, the events stay in the kernel's queue until it is full.
    stream_->holdReadingForTesting(true);
    // More changes than the kernel's default queue of 16384 events holds.
    for (int i = 0; i < 24000; ++i)
        writeFile(tree_ / "flood" / std::to_string(i));
    stream_->holdReadingForTesting(false);
    // After an overflow the inotify hub reports each of the stream's pieces as a whole. The
    // expected path is the root itself, with the three flags of a folder to be scanned.
    EXPECT_TRUE(waitFor(tree_.path(), kMustScanSubfolders | kModified | kIsFolder, 60s));
    // The stream goes on afterwards.
    writeFile(tree_ / "after");
    EXPECT_TRUE(waitFor(tree_ / "after", kCreated, 60s));
}

TEST_P(EventStreamTest, ExcludedPartsAreNeverReported)
{
    StreamOptions options = ownWrites();
    options.exclusions = {Exclusion::subtree((tree_ / "a").string()),
                          Exclusion::namesBeginningWith(tree_.path().string(), "Orvanta")};
    // Made before the stream starts, so the excluded folder is already there when the tree is
    // first read, while the names with the prefix appear later.
    fs::create_directories(tree_ / "a" / "below");
    start(options);
    if (IsSkipped())
        return;
    writeFile(tree_ / "a" / "below" / "hidden");
    writeFile(tree_ / "Orvanta.x1");
    fs::create_directory(tree_ / "Orvanta.folder");
    writeFile(tree_ / "Orvanta.folder" / "list");
    // Both names must come through: "ab" begins like "a" but is not below it, and "xOrvanta" does
    // not begin with the prefix. Written last, they also show by arriving that the stream has got
    // past the excluded changes.
    writeFile(tree_ / "ab");
    writeFile(tree_ / "xOrvanta");
    ASSERT_TRUE(waitFor(tree_ / "ab", kCreated));
    ASSERT_TRUE(waitFor(tree_ / "xOrvanta", kCreated));
    // The condition is never true, so this just runs the main queue for the full 300 ms, twice the
    // latency set by start().
    dispatch::runMainUntil([] { return false; }, 300ms);  // a latency more for stragglers
    for (const auto& [path, flags] : collected_.flags) {
        EXPECT_FALSE(isSameOrBelow(path, (tree_ / "a").string())) << path;
        // The slash ties the search to the beginning of a name, so "/xOrvanta" is not caught by
        // it.
        EXPECT_EQ(path.find("/Orvanta."), std::string::npos) << path;
    }
}

TEST_P(EventStreamTest, NamesThatAreNotTextArriveByteForByte)
{
    start(ownWrites());
    if (IsSkipped())
        return;
    // A line break, two bytes that are not valid UTF-8, and characters with a meaning in patterns.
    // The length 7 is five letters and two bytes and must change with the text.
    const std::vector<std::string> names = {"line\nbreak", std::string("latin\xe9\xff", 7), "(paren+plus)"};
    for (const auto& name : names)
        writeFile(tree_ / name);
    for (const auto& name : names)
        EXPECT_TRUE(waitFor(tree_ / name, kCreated)) << fmt::format("{:?}", name);
}

TEST_P(EventStreamTest, StreamsOfOneProcessShareTheReaderButNotTheirEvents)
{
    start(ownWrites());
    if (IsSkipped())
        return;
    TempDir other("ovfsx");
    // Declared before `second`, whose handler refers to it, so that it outlives that stream.
    Collected seen;
    StreamOptions options = ownWrites();
    options.roots = {other.path().string()};
    options.latency = 100ms;
    options.mechanism = GetParam();
    auto second = startEventStream(dispatch::mainQueue(), options, [&](std::vector<Event> batch) {
        for (const auto& event : batch)
            seen.flags[event.path] |= event.flags;
    });
    ASSERT_TRUE(second);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return (*second)->isWatching(); }, 20s));
    writeFile(other / "theirs");
    writeFile(tree_ / "ours");
    ASSERT_TRUE(waitFor(tree_ / "ours", kCreated));
    ASSERT_TRUE(dispatch::runMainUntil([&] { return seen.of(other / "theirs") & kCreated; }, 20s));
    // Checked only after both streams have delivered their own file, so an empty result does not
    // merely mean that nothing has arrived yet.
    EXPECT_EQ(collected_.of(other / "theirs"), 0u);
    EXPECT_EQ(seen.of(tree_ / "ours"), 0u);
    // Once its handle is gone, a stream reports nothing more, while the other goes on.
    second->reset();
    writeFile(other / "late");
    writeFile(tree_ / "later");
    // "later" is written after "late", so its arrival shows that the remaining stream has read on;
    // the extra 300 ms leave time for a wrong delivery to show.
    ASSERT_TRUE(waitFor(tree_ / "later", kCreated));
    dispatch::runMainUntil([] { return false; }, 300ms);
    EXPECT_EQ(seen.of(other / "late"), 0u);
}

// The automatic choice is named "Fanotify" because start() skips that case when it is not root or
// when inotify serves any piece.
INSTANTIATE_TEST_SUITE_P(Mechanisms, EventStreamTest, ::testing::Values(Mechanism::Automatic, Mechanism::Inotify),
                         [](const auto& info) { return info.param == Mechanism::Automatic ? "Fanotify" : "Inotify"; });

TEST(EventStreamFanotifyTest, LeavesOutTheProcessOwnChangesButNotAChildProcess)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "fanotify needs root";
    TempDir tree("ovfss");
    std::map<std::string, std::uint32_t> seen;
    // `ignoreSelf` keeps its default here, unlike in the tests that use ownWrites(), since leaving
    // out the process's own changes is what is tested.
    StreamOptions options;
    options.roots = {tree.path().string()};
    options.latency = 100ms;
    auto stream = startEventStream(dispatch::mainQueue(), options, [&](std::vector<Event> batch) {
        for (const auto& event : batch)
            seen[event.path] |= event.flags;
    });
    ASSERT_TRUE(stream);
    if (!(*stream)->inotifyPieces().empty())
        GTEST_SKIP() << "the test tree's file system has no file handles for fanotify";
    writeFile(tree / "mine");
    // The command runs as a process of its own, so its change does not count as this process's and
    // has to be reported.
    testing::runCommand({"touch", (tree / "childs").string()});
    // This file is made after "mine". Its arrival proves that the stream works, so the absence of
    // "mine" below is not just silence.
    ASSERT_TRUE(dispatch::runMainUntil([&] { return seen.contains((tree / "childs").string()); }, 20s));
    dispatch::runMainUntil([] { return false; }, 300ms);
    EXPECT_FALSE(seen.contains((tree / "mine").string()));
}

TEST(EventStreamStartTest, RefusesRootsThatAreNotExistingFolders)
{
    TempDir tree("ovfsr");
    writeFile(tree / "file");
    // Three different faults, a relative path, a missing one and a file in place of a folder, all
    // have to give the same error code.
    const std::vector<std::string> roots = {"relative/path", (tree / "missing").string(), (tree / "file").string()};
    for (const std::string& root : roots) {
        SCOPED_TRACE(root);
        StreamOptions options;
        options.roots = {root};
        auto stream = startEventStream(dispatch::mainQueue(), options, [](std::vector<Event>) {});
        // Has to end the test on failure, because a stream that did start has no error to read
        // below.
        ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error().domain, kFseventsErrorDomain);
        EXPECT_EQ(stream.error().code, kInvalidRoot);
    }
}

}  // namespace
}  // namespace ov::fsevents
