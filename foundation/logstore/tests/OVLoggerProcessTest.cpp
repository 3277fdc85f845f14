// The scan-log store across processes: a writer killed in the middle of its saves, and readers of
// another user while the writer runs and after it has stopped.
#include "foundation/logstore/LogStoreFile.h"
#include "foundation/logstore/OVLogger.h"
#include "foundation/logstore/tests/LogStoreTestSupport.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ov {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// Reads what is left on `fd` until end of file, or until `enough` says to stop; false when the
// time limit passed first.
bool readLines(int fd, std::vector<std::string>& lines, const std::function<bool()>& enough, int timeLimitMs)
{
    std::string pending;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeLimitMs);
    while (!enough()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[4096];
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return true;  // end of file
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            lines.push_back(pending.substr(0, end));
    }
    return true;
}

// The open store keeps SQLite's locks on its files: another process that found the shared-memory
// file unlocked would take the store for unused and reset that file under the writer (which then
// dies of SIGBUS on its next save).
TEST(OVLoggerProcessTest, AnOpenStoreKeepsItsLocksAgainstOtherProcesses)
{
    ov::testing::TempDir dir;
    const auto store = dir / std::string(kLogStoreFileName);
    auto file = LogStoreFile::openReadWrite(store);
    ASSERT_TRUE(file) << file.error().reason;
    for (const char* companion : {"-shm", ""}) {
        SCOPED_TRACE(companion);
        const fs::path locked = store.string() + companion;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int fd = ::open(locked.c_str(), O_RDWR | O_CLOEXEC);
            struct flock probe {};
            probe.l_type = F_WRLCK;
            probe.l_whence = SEEK_SET;
            if (fd < 0 || ::fcntl(fd, F_GETLK, &probe) != 0)
                ::_exit(2);
            ::_exit(probe.l_type == F_UNLCK ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "another process finds " << locked << " unlocked";
    }
}

TEST(OVLoggerProcessTest, KilledWriterLosesNoCompletedSaveAndHalfOfNone)
{
    ov::testing::TempDir dir;
    const auto store = dir / std::string(kLogStoreFileName);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = OV_LOGSTORE_WRITER;
    std::string storeArgument = store.string();
    std::string count = "1000000";
    char* argv[] = {program.data(), storeArgument.data(), count.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    std::vector<std::string> lines;
    bool inTime = readLines(out[0], lines, [&] { return lines.size() >= 300; }, 60000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(inTime) << "the writer printed " << lines.size() << " lines";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended before it was killed";
    readLines(out[0], lines, [] { return false; }, 10000);  // what it printed before it died
    ::close(out[0]);

    std::set<std::int64_t> printed;
    for (const auto& line : lines) {
        std::istringstream fields(line);
        std::int64_t scanID = 0, updateID = 0;
        fields >> scanID >> updateID;
        ASSERT_EQ(scanID, updateID) << line;
        printed.insert(scanID);
    }

    // A reader opens the store as the killed writer left it.
    auto reader = OVLogger::sharedInstanceReadOnlyFromPath(store);
    ASSERT_TRUE(reader->hasStore());
    auto scans = reader->getAllScanEventsAscending(true, std::nullopt, std::nullopt);
    auto updates = reader->getAllDefsUpdateEventsAscending(true, std::nullopt, std::nullopt);
    ASSERT_TRUE(scans && updates);
    std::set<std::int64_t> storedScans, storedUpdates;
    for (const auto& scan : *scans) {
        EXPECT_EQ(scan.scanResult, 1) << scan.description();  // never the insert without its update
        EXPECT_EQ(scan.scanDuration, 3);
        storedScans.insert(scan.logID);
    }
    for (const auto& update : *updates)
        storedUpdates.insert(update.logID);
    EXPECT_EQ(storedScans.size(), scans->size()) << "a log ID was stored twice";
    EXPECT_EQ(storedScans, storedUpdates) << "a save was written in part";
    EXPECT_TRUE(std::ranges::includes(storedScans, printed)) << "a completed save is missing";
    auto unprinted = storedScans.size() - printed.size();
    EXPECT_LE(unprinted, 1u) << "only the save in flight may be stored without its line";
    if (unprinted == 1) {
        EXPECT_EQ(*storedScans.rbegin(), *printed.rbegin() + 1);
    }

    // The next writer keeps the file and never issues a stored ID again.
    OVLoggerOptions options;
    options.storeFile = store;
    options.readOnly = false;
    auto writer = OVLogger::create(std::move(options));
    ASSERT_TRUE(writer->hasStore());
    EXPECT_FALSE(fs::exists(store.string() + ".BAD"));
    EXPECT_GT(writer->nextScanID(), *storedScans.rbegin());
    EXPECT_GT(writer->nextDefsUpdateID(), *storedUpdates.rbegin());
}

// Opens the store read-only in a child process running as `uid` and returns what it found.
std::string readAsUser(uid_t uid, const fs::path& store)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        std::string result;
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
            result = "could not switch user";
        } else {
            auto reader = OVLogger::sharedInstanceReadOnlyFromPath(store);
            auto scans = reader->getAllScanEvents();
            result = !reader->hasStore() ? "open failed: " + reader->storeError()->reason
                     : !scans            ? "query failed: " + scans.error().reason
                                         : std::to_string(scans->size()) + " scans";
        }
        (void)!::write(out[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string result;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        result.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return result;
}

TEST(OVLoggerProcessTest, ReaderOfAnotherUserWhileTheWriterRunsAndAfter)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching to another user needs root";
    ov::testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the Logs folder is traversable by everyone
    const auto store = dir / std::string(kLogStoreFileName);
    {
        OVLoggerOptions options;
        options.storeFile = store;
        options.readOnly = false;
        auto writer = OVLogger::create(std::move(options));
        ASSERT_TRUE(writer->hasStore());
        for (int i = 0; i < 3; ++i) {
            auto id = writer->insertScanEventForItem("/home/ann", "3.5", false);
            writer->updateScanEvent(id, 0, 1);
        }
        ov::testing::settleMainQueue();
        EXPECT_EQ(readAsUser(kNobody, store), "3 scans");
        auto id = writer->insertScanEventForItem("/home/bob", "3.5", false);
        writer->updateScanEvent(id, 0, 1);
        ov::testing::settleMainQueue();
        EXPECT_EQ(readAsUser(kNobody, store), "4 scans");
    }
    EXPECT_TRUE(fs::exists(store.string() + "-wal"));
    EXPECT_TRUE(fs::exists(store.string() + "-shm"));
    EXPECT_EQ(readAsUser(kNobody, store), "4 scans");
}

}  // namespace
}  // namespace ov
