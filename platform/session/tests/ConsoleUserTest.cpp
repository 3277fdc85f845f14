/*
 * Checks which user consoleUserName reports for given sources, and which login records the utmp
 * source counts. The first test uses scripted sources and counts their calls; the second writes
 * records to a temporary file and passes the real source through consoleUserName too, so the
 * greeter rule applies there as well. Liveness comes from the record's pid: the test process
 * stands for a running login, a reaped child for one that is gone.
 */
#include "platform/session/ConsoleUser.h"

#include "testsupport/TempDir.h"

#include <array>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

namespace {

using ov::session::ConsoleSession;
using ov::session::ConsoleSessionSource;

// Stands in for a login manager, which cannot run in a test.
class FakeSource final : public ConsoleSessionSource {
public:
    explicit FakeSource(ov::Expected<std::optional<ConsoleSession>> answer) : answer_(std::move(answer)) {}
    ov::Expected<std::optional<ConsoleSession>> activeSession() const override
    {
        ++calls;
        return answer_;
    }
    // Mutable because activeSession is const; the count shows whether the fallback was asked at
    // all.
    mutable int calls = 0;

private:
    ov::Expected<std::optional<ConsoleSession>> answer_;
};

// An error means the source cannot tell, and the next one is asked. An empty optional is an
// answer, nobody, and ends the search.
ov::Expected<std::optional<ConsoleSession>> cannotTell()
{
    return ov::fail("ov.session", ENOSYS, "no login manager");
}

TEST(ConsoleUserTest, GreeterAndEmptySeatMeanNobody)
{
    struct Case {
        const char* name;
        ov::Expected<std::optional<ConsoleSession>> first;
        ov::Expected<std::optional<ConsoleSession>> second;
        std::optional<std::string> expected;
        // 0 where the first source's answer is final, even when that answer is nobody; 1 where it
        // failed.
        int secondCalls;
    };
    const ConsoleSession alice{"alice", 1000, "user"};
    const ConsoleSession bob{"bob", 1001, ""};
    const Case cases[] = {
        {"user session", std::optional(alice), std::optional(bob), "alice", 0},
        {"greeter class", std::optional(ConsoleSession{"alice", 1000, "greeter"}), std::optional(bob), std::nullopt, 0},
        {"display manager account", std::optional(ConsoleSession{"Debian-gdm", 117, "user"}), std::optional(bob),
         std::nullopt, 0},
        {"lightdm account", std::optional(ConsoleSession{"lightdm", 118, ""}), std::optional(bob), std::nullopt, 0},
        {"seat without active session", std::optional<ConsoleSession>{}, std::optional(bob), std::nullopt, 0},
        {"fallback when the first cannot tell", cannotTell(), std::optional(bob), "bob", 1},
        {"greeter rule holds for the fallback too", cannotTell(), std::optional(ConsoleSession{"sddm", 119, ""}),
         std::nullopt, 1},
        {"no source can tell", cannotTell(), cannotTell(), std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSource first(c.first);
        FakeSource second(c.second);
        const std::array<const ConsoleSessionSource*, 2> sources = {&first, &second};
        EXPECT_EQ(ov::session::consoleUserName(sources), c.expected);
        EXPECT_EQ(second.calls, c.secondCalls);
    }
}

utmpx loginRecord(short type, const char* user, const char* line, const char* host, pid_t pid, long seconds)
{
    utmpx record{};
    record.ut_type = type;
    record.ut_pid = pid;
    // strncpy fills the rest of each field with zeros; text as long as the field would get no
    // terminator, which the utmp format allows.
    std::strncpy(record.ut_user, user, sizeof record.ut_user);
    std::strncpy(record.ut_line, line, sizeof record.ut_line);
    std::strncpy(record.ut_host, host, sizeof record.ut_host);
    record.ut_tv.tv_sec = static_cast<decltype(record.ut_tv.tv_sec)>(seconds);
    return record;
}

// The pid of a child that has ended and been waited for. Without the wait it would stay a zombie,
// whose pid still exists for kill(pid, 0).
pid_t deadPid()
{
    pid_t child = ::fork();
    // _exit skips the exit handlers and stream buffers copied from the test process.
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST(ConsoleUserTest, UtmpCountsOnlyLiveLoginsAtTheMachine)
{
    const pid_t alive = ::getpid();
    const pid_t dead = deadPid();
    struct Case {
        const char* name;
        std::vector<utmpx> records;
        std::optional<std::string> expected;
    };
    // In the latest-login case alice is first in the file but has time 30 against dave's 20, so
    // the time decides, not the position. Eve's tty3 record shows that a remote host rules out
    // even a console line.
    const Case cases[] = {
        {"virtual console", {loginRecord(USER_PROCESS, "carol", "tty1", "", alive, 10)}, "carol"},
        {"display wins over a later console",
         {loginRecord(USER_PROCESS, "alice", ":0", ":0", alive, 10),
          loginRecord(USER_PROCESS, "carol", "tty2", "", alive, 20)},
         "alice"},
        {"latest display login",
         {loginRecord(USER_PROCESS, "alice", ":0", "", alive, 30),
          loginRecord(USER_PROCESS, "dave", ":1", "", alive, 20)},
         "alice"},
        {"remote and terminal logins do not count",
         {loginRecord(USER_PROCESS, "eve", "pts/0", "203.0.113.9", alive, 10),
          loginRecord(USER_PROCESS, "eve", "pts/1", "", alive, 11),
          loginRecord(USER_PROCESS, "eve", "tty3", "203.0.113.9", alive, 12)},
         std::nullopt},
        {"ended session", {loginRecord(DEAD_PROCESS, "carol", "tty1", "", alive, 10)}, std::nullopt},
        {"stale record of a dead process", {loginRecord(USER_PROCESS, "carol", "tty1", "", dead, 10)}, std::nullopt},
        {"greeter account on the display", {loginRecord(USER_PROCESS, "lightdm", ":0", "", alive, 10)}, std::nullopt},
        {"no records", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ov::testing::TempDir dir;
        auto file = dir / "utmp";
        std::ofstream out(file, std::ios::binary);
        for (const auto& record : c.records)
            out.write(reinterpret_cast<const char*>(&record), sizeof record);
        // Closed before the source reads, so that no record is still in the stream's buffer.
        out.close();

        auto utmp = ov::session::makeUtmpSource(file);
        const std::array<const ConsoleSessionSource*, 1> sources = {utmp.get()};
        EXPECT_EQ(ov::session::consoleUserName(sources), c.expected);
    }
}

TEST(ConsoleUserTest, MissingUtmpCannotTell)
{
    // A missing file is an error, not an empty answer, so a caller with several sources goes on to
    // the next.
    ov::testing::TempDir dir;
    auto answer = ov::session::makeUtmpSource(dir / "absent")->activeSession();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, ENOENT);
}

}  // namespace
