// The real daemon program in foreground mode under a private root, spoken to over its socket by
// this test and by the test clients (separate programs under the client names).
#include "foundation/logstore/OVLogger.h"
#include "testsupport/DaemonTestSupport.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/process/LineSplitter.h"
#include "platform/process/Process.h"
#include "platform/xpc/Connection.h"
#include "platform/xpc/FrameCodec.h"
#include "platform/xpc/XpcError.h"
#include "platform/security/authorization/ExternalForm.h"
#include "testsupport/TempDir.h"
#include "xpc/HelperToolProtocol.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <grp.h>
#include <pwd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <set>

namespace ov {
namespace {

using namespace ov::protocols;
using namespace ov::daemon_test;

TEST_F(HelperToolTest, VersionRoundTripNamesTheProductTheEngineAndTheDefinitions)
{
    startDaemon();
    auto connection = connect();
    EXPECT_EQ(version(*connection), "Orvanta 3.5(9317)/error getting version number 0.0");
    // The engine's version file is read at each request.
    root_.writeFile("usr/local/Orvanta3/version.txt", "  1.0.3\t\nbuilt somewhere\n");
    // Only "1.0.3" of the file reaches the answer: the spaces and the tab around it and the whole
    // second line are dropped. The connection is the same as before, so neither a restart nor a
    // reconnect is needed to see the new version.
    EXPECT_EQ(version(*connection), "Orvanta 3.5(9317)/1.0.3 0.0");
    // await turns the asynchronous reply into a value: empty or failed if no proper answer came,
    // otherwise a tuple of the reply's values. That is why the result is tested before std::get is
    // applied.
    auto endpoint = await<xpc::Endpoint>([&](auto onAnswer) { HelperToolProxy(*connection).connectWithEndpoint(std::move(onAnswer)); });
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(std::get<0>(*endpoint).serviceName, "OrvantaHelperTool");
}

TEST_F(HelperToolTest, StartUpMakesTheProductFoldersAndGoesOnWithoutPowerNotices)
{
    // Made beforehand with mode 0700, so the start has to correct a folder that already exists and
    // not merely create missing ones. The loop below expects 0755 for it as for the others.
    const auto settings = root_ / "var/lib/orvanta/Settings";
    std::filesystem::create_directories(settings);
    ::chmod(settings.c_str(), 0700);
    startDaemon();
    // Without root the daemon cannot give folders to another owner, so ownership is checked for
    // root only. The group check also needs a "sudo" group; getgrnam returns null on systems that
    // have none.
    const bool isRoot = ::geteuid() == 0;
    const group* admin = ::getgrnam("sudo");
    // The empty name stands for the product folder itself, since appending it adds nothing but a
    // trailing slash.
    for (const char* name : {"", "Logs", "Quarantine", "Settings", "Settings/Users"}) {
        SCOPED_TRACE(name);
        struct stat status {};
        ASSERT_EQ(::lstat((root_ / "var/lib/orvanta" / name).c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0755u);
        if (isRoot) {
            EXPECT_EQ(status.st_uid, 0u);
            if (admin) {
                EXPECT_EQ(status.st_gid, admin->gr_gid);
            }
        }
    }
    EXPECT_EQ(logCount("SIP is disabled"), 1u) << logText();
    // The power registration follows the listener: its line may come after "Listening".
    EXPECT_TRUE(waitFor([&] { return logCount("IORegisterForSystemPower failed. Can't register for sleep/wake notifications") == 1; }))
        << logText();
    // Without the engine installation the daemon still serves.
    auto connection = connect();
    EXPECT_TRUE(version(*connection));
}

TEST_F(HelperToolTest, WithoutALogsFolderTheStartGoesOnAndMakesIt)
{
    // Takes the Logs folder away together with its parent, so the daemon has to make the whole
    // chain again.
    std::filesystem::remove_all(root_ / "var/lib/orvanta");
    startDaemon();
    EXPECT_TRUE(std::filesystem::is_directory(root_ / "var/lib/orvanta/Logs"));
    // The output stayed where it was: on the daemon's standard error.
    EXPECT_NE(daemon_->errors.find("All helper tool console output now going to"), std::string::npos);
}

TEST_F(HelperToolTest, ACallBackReachesTheConnectedMainApplication)
{
    startDaemon();
    // A separate program started under the main application's client name, because the daemon
    // files a connection by the program behind it. Its version line shows that it has been served
    // before the log is counted.
    Program app(clientProgram("Orvanta"), {"--socket", socket().string(), "version"}, root_.path());
    ASSERT_TRUE(app.waitForLine("version Orvanta 3.5(9317)/")) << logText();
    EXPECT_EQ(logCount("Received connection from main app"), 1u);
    // A save of the log store is announced to the main application by the report timer.
    auto connection = connect();
    HelperToolProxy daemon(*connection);
    // This call has no reply, and its result tells nothing about the save. The update after it
    // does reply, and since one client's calls run in order, that reply also covers this insert.
    ASSERT_TRUE(daemon.logInfectedItemForScanEvent(1, "/q/a", "/home/a", 0, "a", "Eicar", std::nullopt, "ID-1"));
    auto updated = await<std::optional<Error>>([&](auto onAnswer) {
        daemon.logUpdateInfectedItemWithID("ID-1", "/q/a", 1, std::move(onAnswer));
    });
    // Two layers of failure: an empty result means that no answer arrived, while the optional
    // error inside is the daemon's own verdict on the update.
    ASSERT_TRUE(updated);
    EXPECT_FALSE(std::get<0>(*updated));
    EXPECT_TRUE(app.waitForLine("callback loggerDidSaveDBCalledFromHelperTool")) << logText();
    // The test's own connection is of no stored kind and gets no call-back.
    EXPECT_EQ(logCount("Received connection from unknown app helper_daemon_tests"), 1u) << logText();
    ASSERT_TRUE(app.killAndWait());
    EXPECT_TRUE(waitFor([&] { return logCount("Main App connection invalidated") == 1; })) << logText();
}

TEST_F(HelperToolTest, AnIdleDaemonSleeps)
{
    // No client, no scan, nothing to report: once started, no thread of the daemon wakes.
    startDaemon();
    const pid_t pid = daemon_->process().pid();
    ASSERT_TRUE(waitUntilQuiet(pid, std::chrono::milliseconds(500))) << "the daemon never went quiet\n" << logText();
    const auto before = threadSwitches(pid);
    // An empty table would let the comparison below pass without having looked at a single thread.
    ASSERT_FALSE(before.empty());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The ten seconds are the observation; a wake-up ends it at once with the thread's name.
    dispatch::runMainUntil([&] { return threadSwitches(pid) != before; }, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    const auto after = threadSwitches(pid);
    for (const auto& [thread, switches] : after) {
        SCOPED_TRACE(thread);
        // Has to be an ASSERT, since at() on the next line throws for a thread that was not there
        // before.
        ASSERT_TRUE(before.contains(thread)) << "a thread started";
        EXPECT_EQ(switches, before.at(thread)) << "the thread woke";
    }
}

// The saves of the log store, announced to the main application.
class SaveAnnouncementTest : public HelperToolTest {
protected:
    // Starts the daemon and the main application, and connects this test program; this
    // connection's acceptance (the check of the program's signature) is over when it returns, so
    // that only what follows is timed.
    void startWithMainApplication()
    {
        startDaemon();
        app_ = std::make_unique<Program>(clientProgram("Orvanta"),
                                         std::vector<std::string>{"--socket", socket().string(), "version"}, root_.path());
        ASSERT_TRUE(app_->waitForLine("version Orvanta 3.5(9317)/")) << logText();
        // The version line shows only that the application was served. Announcements go to the
        // stored main application, so the test also waits for the line that says it was recognised
        // as such.
        ASSERT_TRUE(waitFor([&] { return logCount("Received connection from main app") == 1; }));
        connection_ = connect();
        // A full round trip: once the answer is here, the acceptance of this connection can no
        // longer add to a measured time.
        ASSERT_TRUE(await<std::string>(
            [&](auto onAnswer) { HelperToolProxy(*connection_).getVersion(std::move(onAnswer)); }));
    }

    // Members of this class are destroyed before those of the base fixture, so the connection and
    // the application go before the daemon they talk to.
    std::unique_ptr<Program> app_;
    std::unique_ptr<xpc::Connection> connection_;
};

TEST_F(SaveAnnouncementTest, ASaveReachesTheMainApplicationWithinAFifthOfASecondAlsoOnceTheReportTimerHasStopped)
{
    // An ASSERT inside the helper leaves only the helper. Without this wrapper the test would go
    // on and dereference app_ or connection_ while they are still null.
    ASSERT_NO_FATAL_FAILURE(startWithMainApplication());
    Program& app = *app_;
    HelperToolProxy daemon(*connection_);
    const char* const rounds[] = {"first save", "save after the timer has stopped"};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(rounds[round]);
        // Nothing reported for a while: the report timer has found nothing and stopped.
        ASSERT_TRUE(waitUntilQuiet(daemon_->process().pid(), std::chrono::milliseconds(500)));
        // Lines up to here belong to earlier rounds. Starting the search at this index keeps the
        // first round's announcement from being taken for the second's.
        const std::size_t seen = app.lines.size();
        const std::string id = "ID-" + std::to_string(round);
        // Taken before the insert, so the measured span covers both calls and their way to the
        // daemon. It is compared with a time printed by another process, so both have to read the
        // same system-wide monotonic clock.
        const std::uint64_t before = monotonicNanoseconds();
        ASSERT_TRUE(daemon.logInfectedItemForScanEvent(1, "/q/a", "/home/a", 0, "a", "Eicar", std::nullopt, id));
        ASSERT_TRUE(await<std::optional<Error>>([&](auto onAnswer) {
            daemon.logUpdateInfectedItemWithID(id, "/q/a", 1, std::move(onAnswer));
        }));
        std::optional<std::uint64_t> announcedAt;
        ASSERT_TRUE(waitFor([&] {
            // Each poll searches this round's lines from the start, and the loop ends at the first
            // announcement, so a later one cannot replace the time.
            for (std::size_t i = seen; i < app.lines.size() && !announcedAt; ++i) {
                const std::string& line = app.lines[i];
                // The number begins two characters after the position of "t=": a line ending in
                // "t=1234" gives 1234. Without the prefix test, stoull could be handed text that
                // is no number and would throw.
                if (line.starts_with("callback loggerDidSaveDBCalledFromHelperTool t="))
                    announcedAt = std::stoull(line.substr(line.find("t=") + 2));
            }
            return announcedAt.has_value();
        })) << logText();
        // The limit is 200 ms in nanoseconds. The subtraction is unsigned, so a time earlier than
        // the start would wrap to a huge number and fail instead of passing as fast.
        EXPECT_LT(*announcedAt - before, 200'000'000u) << "announced " << (*announcedAt - before) / 1000 << " us after the save";
    }
}

// Ten saves in a burst make no ten messages: the first save after a quiet spell is announced at
// once, and every save after it until the next tick by that one tick, so the main application hears
// of them at most twice.
TEST_F(SaveAnnouncementTest, TenSavesInABurstAreAnnouncedAtMostTwice)
{
    ASSERT_NO_FATAL_FAILURE(startWithMainApplication());
    Program& app = *app_;
    HelperToolProxy daemon(*connection_);
    ASSERT_TRUE(waitUntilQuiet(daemon_->process().pid(), std::chrono::milliseconds(500)));
    const auto announcements = [&] {
        return std::count_if(app.lines.begin(), app.lines.end(), [](const std::string& line) {
            return line.starts_with("callback loggerDidSaveDBCalledFromHelperTool");
        });
    };
    // Each record is saved on its own; the update's reply comes once all ten are.
    for (int i = 0; i < 9; ++i)
        ASSERT_TRUE(daemon.logInfectedItemForScanEvent(1, "/q/a", "/home/a", 0, "a", "Eicar", std::nullopt,
                                                       "ID-" + std::to_string(i)));
    // The tenth save: the nine inserts above used ID-0 to ID-8, and this updates the first of
    // them. Its reply marks the end of the burst, as calls of one client run in arrival order.
    ASSERT_TRUE(await<std::optional<Error>>([&](auto onAnswer) {
        daemon.logUpdateInfectedItemWithID("ID-0", "/q/a", 1, std::move(onAnswer));
    }));
    // Without this wait, a daemon that announced nothing at all would meet the "at most two"
    // below.
    ASSERT_TRUE(waitFor([&] { return announcements() > 0; })) << logText();
    // The timer's next tick finds nothing and stops it: nothing more comes.
    ASSERT_TRUE(waitUntilQuiet(daemon_->process().pid(), std::chrono::milliseconds(500)));
    // Runs what is still waiting on the main queue, so that an announcement already delivered to
    // this process is counted.
    dispatch::drainMainQueueForTesting();
    EXPECT_LE(announcements(), 2);
}

TEST_F(HelperToolTest, TheSatelliteAnswerDecidesTheSlotAndSilenceStoresNothing)
{
    startDaemon();
    struct Case {
        const char* answer;
        const char* acceptedLine;
        const char* endLine;
    };
    // The silent case has to come last: its checks count the lines that the "yes" and "no" cases
    // left in the log. Null pointers mean that no such line is expected.
    const Case cases[] = {
        {"yes", "Connection is from the satellite tool", "Quarn satellite connection invalidated"},
        {"no", "Connection is NOT from the satellite tool", "Quarn connection invalidated"},
        {"silent", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        Program quarn(clientProgram("Quarn"), {"--socket", socket().string(), "--satellite", c.answer, "version"},
                      root_.path());
        ASSERT_TRUE(quarn.waitForLine("asked satellite"));
        // Served while the question is open.
        ASSERT_TRUE(quarn.waitForLine("version Orvanta"));
        if (c.acceptedLine) {
            EXPECT_TRUE(waitFor([&] { return logCount(c.acceptedLine) == 1; })) << logText();
        }
        ASSERT_TRUE(quarn.killAndWait());
        if (c.endLine) {
            EXPECT_TRUE(waitFor([&] { return logCount(c.endLine) == 1; })) << logText();
        } else {
            // Never stored, so its end is nobody's: no handler text, nothing else logged.
            auto connection = connect();
            // The absence of a line cannot be waited for. A round trip on a later connection takes
            // the place of that wait, and shows that the daemon still serves.
            ASSERT_TRUE(version(*connection));
            EXPECT_EQ(logCount("Quarn connection invalidated"), 1u);
            EXPECT_EQ(logCount("Quarn satellite connection invalidated"), 1u);
            // The "yes" and the "no" case each logged one verdict containing these words, which
            // makes two; a third would be a verdict on the silent client. The invalidation lines
            // do not contain the phrase.
            EXPECT_EQ(logCount("satellite tool"), 2u) << logText();
        }
    }
    // Once for each of the three cases, so the kind of the connection is logged whatever the
    // answer to the question is.
    EXPECT_EQ(logCount("Received connection from command line tool"), 3u);
}

TEST_F(HelperToolTest, OnlyRootOrAnAdministratorIsFiledAsTheSatellite)
{
    const passwd* user = ::getpwnam(kTestUser);
    // A missing user skips the test on a developer's machine but fails it where CI is set, so that
    // the check cannot silently drop out there.
    if (!user) {
        if (std::getenv("CI"))
            FAIL() << "the test user ovtest does not exist (scripts/start-test-services sets it up)";
        GTEST_SKIP() << "the test user ovtest does not exist; run scripts/start-test-services to test it";
    }
    // Copied at once, because the record from getpwnam lies in static storage that a later lookup
    // may overwrite.
    const uid_t uid = user->pw_uid;
    startDaemon();
    // Any local user may run the command line and say YES; its connection stays the command line's.
    auto quarn = clientAs(kTestUser, "Quarn", {"--satellite", "yes", "version"});
    ASSERT_TRUE(quarn->waitForLine("asked satellite"));
    ASSERT_TRUE(quarn->waitForLine("version Orvanta"));
    ASSERT_TRUE(waitFor([&] { return logCount("Connection is NOT from the satellite tool") == 1; })) << logText();
    // The expected line contains the client's pid, so clientAs has to hand back the process that
    // actually connects, not one that merely launched it.
    EXPECT_EQ(logCount(fmt::format("The command line tool of uid {} (pid {}) says it is the satellite tool, but only "
                                   "root or an administrator may run it",
                                   uid, quarn->process().pid())),
              1u)
        << logText();
    // The opposite verdict has been waited for above, so the question is already decided when this
    // absence is checked.
    EXPECT_EQ(logCount("Connection is from the satellite tool"), 0u);
    ASSERT_TRUE(quarn->killAndWait());
    EXPECT_TRUE(waitFor([&] { return logCount("Quarn connection invalidated") == 1; })) << logText();
    EXPECT_EQ(logCount("Quarn satellite connection invalidated"), 0u);
}

TEST_F(HelperToolTest, ANewerConnectionOfAKindReplacesTheOlderWhichLeavesItAlone)
{
    startDaemon();
    auto first = std::make_unique<Program>(clientProgram("Orvanta"), std::vector<std::string>{"--socket", socket().string(), "version"},
                                           root_.path());
    ASSERT_TRUE(first->waitForLine("version"));
    Program second(clientProgram("Orvanta"), {"--socket", socket().string(), "version"}, root_.path());
    ASSERT_TRUE(second.waitForLine("version"));
    // The older application ends after the newer one has taken its place. Its end is logged, but
    // must not clear the place, or the call-back awaited below would reach nobody.
    ASSERT_TRUE(first->killAndWait());
    ASSERT_TRUE(waitFor([&] { return logCount("Main App connection invalidated") == 1; }));
    // The newer one is still the stored main application: it gets the next call-back.
    auto connection = connect();
    ASSERT_TRUE(HelperToolProxy(*connection).logInfectedItemForScanEvent(1, "/q", "/o", 0, "n", "X", std::nullopt, "ID-2"));
    ASSERT_TRUE(await<std::optional<Error>>([&](auto onAnswer) {
        HelperToolProxy(*connection).logUpdateInfectedItemWithID("ID-2", "/q", 1, std::move(onAnswer));
    }));
    EXPECT_TRUE(second.waitForLine("callback loggerDidSaveDBCalledFromHelperTool")) << logText();
    EXPECT_FALSE(first->hasLine("callback"));
}

TEST_F(HelperToolTest, OneClientsCallsRunInArrivalOrder)
{
    startDaemon();
    auto connection = connect();
    HelperToolProxy daemon(*connection);
    // A hundred calls, an insert and an update for each item, sent without waiting for any answer,
    // so that a change of order has room to show.
    constexpr int kItems = 50;
    int answers = 0;
    for (int i = 0; i < kItems; ++i) {
        const std::string id = "item-" + std::to_string(i);
        ASSERT_TRUE(daemon.logInfectedItemForScanEvent(7, "/home/f", "/home/f", 0, "f", "Eicar", std::nullopt, id));
        // Runs after its insert only if the calls keep their order.
        daemon.logUpdateInfectedItemWithID(id, "/quarantine/" + std::to_string(i), 1, [&](auto result) {
            EXPECT_TRUE(result);
            ++answers;
        });
    }
    ASSERT_TRUE(waitFor([&] { return answers == kItems; }));
    // Reads the daemon's database file directly, through a read-only store of this process. All
    // the updates have been answered by now, so their results can be expected in the file.
    auto store = OVLogger::sharedInstanceReadOnlyFromPath(root_ / "var/lib/orvanta/Logs/Orvanta-logs.orvt");
    auto items = store->getInfectedItemsForScanEventID(7);
    ASSERT_TRUE(items) << items.error().reason;
    ASSERT_EQ(items->size(), static_cast<std::size_t>(kItems));
    for (const auto& item : *items) {
        SCOPED_TRACE(item.infectedItemID.value_or("?"));
        EXPECT_EQ(item.currentState, 1);
        // rfind with position 0 is a test for the beginning of the string. The insert gave the
        // path /home/f, so the prefix can come only from an update that found its record. A
        // missing path becomes "" and fails.
        EXPECT_EQ(item.currentPath.value_or("").rfind("/quarantine/", 0), 0u);
    }
}

TEST_F(HelperToolTest, EveryCallIsAnsweredOnceAlsoWhenTheDaemonIsKilledMidCall)
{
    startDaemon();
    auto connection = connect();
    bool interrupted = false;
    bool invalidated = false;
    connection->setInterruptionHandler([&] { interrupted = true; });
    connection->setInvalidationHandler([&] { invalidated = true; });
    // Makes sure that the connection is established before the kill, so that the test is about
    // losing a daemon and not about failing to reach one.
    ASSERT_TRUE(version(*connection));
    constexpr int kCalls = 500;
    // One counter for each call, because a sum alone can deceive: one call answered twice and
    // another not at all would still add up to 500.
    std::vector<int> answers(kCalls, 0);
    int replied = 0;
    int failed = 0;
    for (int i = 0; i < kCalls; ++i) {
        HelperToolProxy(*connection).getVersion([&, i](Expected<std::tuple<std::string>> answer) {
            ++answers[static_cast<std::size_t>(i)];
            if (answer) {
                ++replied;
                return;
            }
            ++failed;
            // Calls that the daemon did not get to must fail as interrupted; another code would
            // mean that the loss was reported as something else.
            EXPECT_EQ(answer.error().code, static_cast<std::int64_t>(xpc::XpcErrorCode::Interrupted)) << answer.error().reason;
        });
    }
    ASSERT_TRUE(daemon_->killAndWait());
    // How many calls were served before the kill depends on timing. Only the sum is fixed: 120
    // replies, for example, go with 380 failures.
    ASSERT_TRUE(waitFor([&] { return replied + failed == kCalls; }));
    // The wait above ends at the 500th answer. Running what is still queued gives a surplus answer
    // the chance to be counted before the check.
    dispatch::drainMainQueueForTesting();
    EXPECT_TRUE(std::all_of(answers.begin(), answers.end(), [](int count) { return count == 1; }));
    // A daemon that goes away interrupts; it does not invalidate, and the next call reconnects.
    EXPECT_TRUE(waitFor([&] { return interrupted; }));
    EXPECT_FALSE(invalidated);
    // The old daemon object goes first, since the new one starts under the same root. The
    // connection object is kept on purpose: the next call on it has to reach the new process.
    daemon_.reset();
    startDaemon();
    auto again = version(*connection);
    EXPECT_TRUE(again) << again.error().domain << " " << again.error().code << " " << again.error().reason;
}

TEST_F(HelperToolTest, QuitEndsTheDaemonWithStatusZeroWithoutAReply)
{
    startDaemon();
    auto connection = connect();
    bool interrupted = false;
    connection->setInterruptionHandler([&] { interrupted = true; });
    ASSERT_TRUE(version(*connection));
    ASSERT_TRUE(HelperToolProxy(*connection).quitHelperTool());
    ASSERT_TRUE(waitFor([&] { return daemon_->ended.has_value(); }));
    // Distinguishes a regular exit from death by a signal; only for the former does the exit code
    // below mean anything.
    EXPECT_TRUE(daemon_->ended->exited) << "signal " << daemon_->ended->signal;
    EXPECT_EQ(daemon_->ended->exitCode, 0) << logText();
    EXPECT_TRUE(waitFor([&] { return interrupted; }));
}

// ---- bad input ----

std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& body)
{
    // Puts the body's length in front as four bytes, highest first; each cast keeps the lowest
    // eight bits of its shift. The body "nope" thus becomes 00 00 00 04 followed by its four
    // letters.
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(body.size() >> 24), static_cast<std::uint8_t>(body.size() >> 16),
                                       static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// For messages that are valid as frames but may be wrong in content. If the encoding fails, the
// failure is recorded and an empty vector returned, so the table of cases can still be built.
std::vector<std::uint8_t> frameOf(const xpc::Message& message)
{
    auto frame = xpc::encodeFrame(message, {});
    EXPECT_TRUE(frame);
    return frame ? frame->bytes : std::vector<std::uint8_t>{};
}

TEST_F(HelperToolTest, BadFramesEndOnlyTheirConnectionWithOneLogLine)
{
    startDaemon();
    auto good = connect();
    ASSERT_TRUE(version(*good));
    // The first case is a bare header announcing 0x7fffffff bytes, about 2 GiB, with no body after
    // it, so the refusal has to come from the length alone. The others are complete frames that
    // fail at later stages: decoding, selector and argument types.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* reason;
    } cases[] = {
        {"too large", {0x7f, 0xff, 0xff, 0xff}, "over the limit"},
        {"not a property list", framed({'n', 'o', 'p', 'e'}), "malformed binary"},
        {"unknown selector", frameOf(xpc::Message{xpc::MessageKind::Call, 1, "formatDisk:withReply:", {1}, {}}),
         "unknown selector 'formatDisk:withReply:'"},
        {"wrong types", frameOf(xpc::Message{xpc::MessageKind::Call, 1, "doesFileStillExistAtPath:withReply:", {42}, {}}),
         "value 1: a value of kind"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Remembered so that the check below asks for exactly one new line, whatever the log
        // already held.
        const std::size_t before = logCount(c.reason);
        // A plain socket, because these bytes have to go out exactly as they stand in the table,
        // without a client's encoding in between.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and one byte less than the field is copied, so the path ends in a
        // null even when it is cut to fit.
        std::strncpy(address.sun_path, socket().c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        // Past the daemon's greeting, as a client gets there: its token echoed.
        const timeval limit{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // The header is read first, because only it tells how long the body is. With the receive
        // timeout set above, a greeting that stays away fails the assertion instead of blocking
        // the test for good.
        std::vector<std::uint8_t> greeting(xpc::kFrameHeaderSize);
        ASSERT_EQ(::recv(fd, greeting.data(), greeting.size(), MSG_WAITALL), static_cast<ssize_t>(greeting.size()));
        // The span's fixed extent is kFrameHeaderSize while the count is written as 4, so the two
        // have to stay equal.
        auto length = xpc::frameBodyLength(std::span<const std::uint8_t, xpc::kFrameHeaderSize>(greeting.data(), 4), {});
        ASSERT_TRUE(length);
        // resize keeps the header bytes already read, so the buffer ends up holding the whole
        // greeting and can be sent back unchanged.
        greeting.resize(xpc::kFrameHeaderSize + *length);
        ASSERT_EQ(::recv(fd, greeting.data() + xpc::kFrameHeaderSize, *length, MSG_WAITALL), static_cast<ssize_t>(*length));
        ASSERT_EQ(::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL), static_cast<ssize_t>(greeting.size()));
        ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
        std::vector<std::uint8_t> received;
        // With MSG_DONTWAIT, -1 can simply mean that nothing has arrived yet, and polling goes on.
        // A count of 0 means that the daemon has closed its side, so everything it sent has been
        // collected.
        ASSERT_TRUE(waitFor([&] {
            std::uint8_t buffer[256];
            const ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (count > 0)
                received.insert(received.end(), buffer, buffer + count);
            return count == 0;
        }));
        ::close(fd);
        // The whole traffic after the greeting is this one frame: no reply to the bad call and no
        // second message before the close.
        EXPECT_EQ(received, frameOf(xpc::Message{xpc::MessageKind::Invalidated, 0, {}, {}, {}}));
        EXPECT_TRUE(waitFor([&] { return logCount(c.reason) == before + 1; })) << logText();
        EXPECT_TRUE(version(*good));
    }
    EXPECT_FALSE(daemon_->ended);
}

// ---- the small commands ----

TEST_F(HelperToolTest, DoesFileStillExistFollowsLinks)
{
    startDaemon();
    root_.writeFile("files/regular", "x");
    std::filesystem::create_directories(root_ / "files/folder");
    std::filesystem::create_symlink(root_ / "files/regular", root_ / "files/link");
    std::filesystem::create_symlink(root_ / "files/gone", root_ / "files/dangling");
    // The dangling link is the case that matters: the link itself is there, but the answer
    // concerns its target. A missing file is a plain "no" with no error beside it.
    const struct {
        const char* name;
        bool exists;
    } cases[] = {{"regular", true}, {"folder", true}, {"link", true}, {"dangling", false}, {"missing", false}};
    auto connection = connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = await<bool, std::optional<Error>>([&](auto onAnswer) {
            HelperToolProxy(*connection).doesFileStillExistAtPath((root_ / "files" / c.name).string(), std::move(onAnswer));
        });
        ASSERT_TRUE(answer);
        EXPECT_EQ(std::get<0>(*answer), c.exists);
        EXPECT_FALSE(std::get<1>(*answer).has_value());
    }
}

// Entries of /proc/<pid>/fd are links, and those of sockets read "socket:[number]". A folder that
// cannot be opened gives 0, and a descriptor closed between listing and reading gives an empty
// text that is not counted.
std::size_t socketCount(pid_t pid)
{
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path("/proc") / std::to_string(pid) / "fd", error)) {
        if (std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:"))
            ++count;
    }
    return count;
}

// The commands that carry an authorization refuse a missing or malformed one before anything
// else, with the authorization layer's status.
TEST_F(HelperToolTest, AMalformedAuthorizationIsRefusedByEveryCommandThatCarriesOne)
{
    startDaemon();
    auto connection = connect();
    HelperToolProxy daemon(*connection);
    // The round trip makes sure that this connection's own socket is already open in the daemon
    // when the sockets are counted, so it cannot appear later as an increase.
    ASSERT_TRUE(version(*connection));
    const std::size_t socketsBefore = socketCount(daemon_->process().pid());
    using ErrorAnswer = Answer<std::optional<Error>>;
    // No authorization at all, then one of 31 and one of 33 bytes, on either side of 32, so a
    // length that is off in either direction has to be refused.
    for (const std::optional<Data>& blob : {std::optional<Data>(), std::optional<Data>(Data(31, 7)), std::optional<Data>(Data(33, 7))}) {
        SCOPED_TRACE(blob ? blob->size() : 0);
        // The commands reply with different types, so each entry reduces its answer to the one
        // optional error. For countFiles that is the second value, for the others the first. A
        // failed transport also becomes nullopt, which the loop below rejects. The lambdas refer
        // to blob and have to run within this round.
        std::vector<std::pair<std::string, std::function<void(std::function<void(std::optional<Error>)>)>>> commands = {
            {"countFiles", [&](auto done) { daemon.countFilesToBeScanned({"/"}, std::nullopt, "S", blob, [done](auto a) { done(a ? std::get<1>(*a) : std::nullopt); }); }},
            {"runScan", [&](auto done) { daemon.runScan("S", "u", {"/"}, false, {}, {}, false, std::nullopt, false, false, false, std::nullopt, "t", blob, ErrorAnswer([done](auto a) { done(a ? std::get<0>(*a) : std::nullopt); })); }},
            {"uninstall", [&](auto done) { daemon.uninstallRemoveSettings(true, blob, [done](auto a) { done(a ? std::get<0>(*a) : std::nullopt); }); }},
            {"diagnostics", [&](auto done) { daemon.collectDiagnostics({}, std::nullopt, false, Number::integer(1), blob, [done](auto a) { done(a ? std::get<0>(*a) : std::nullopt); }); }},
            {"disableVigrel", [&](auto done) { daemon.disableVigrelAuthorization(blob, [done](auto a) { done(a ? std::get<0>(*a) : std::nullopt); }); }},
            {"enableVigrel", [&](auto done) { daemon.enableVigrelAuthorization(blob, [done](auto a) { done(a ? std::get<0>(*a) : std::nullopt); }); }},
            {"communityDefs", [&](auto done) { daemon.toggleCommunityDefs(true, blob, [done](auto a) { done(a ? std::get<0>(*a) : std::nullopt); }); }},
            {"malwareAnalytics", [&](auto done) { daemon.toggleMalwareAnalytics(true, blob, [done](auto a) { done(a ? std::get<0>(*a) : std::nullopt); }); }},
            {"bindToLowNumberPort", [&](auto done) {
                 // The two descriptors are checked here because done passes on only the error; a
                 // refusal must not carry a socket.
                 daemon.bindToLowNumberPortAuthorization(blob, [done](auto a) {
                     EXPECT_TRUE(a && !std::get<1>(*a) && !std::get<2>(*a)) << "no handles";
                     done(a ? std::get<0>(*a) : std::nullopt);
                 });
             }},
        };
        for (auto& [name, command] : commands) {
            SCOPED_TRACE(name);
            // The outer optional says whether an answer came, the inner one whether it held an
            // error. With a single level, "no answer yet" and "succeeded" would look alike.
            std::optional<std::optional<Error>> refusal;
            command([&](std::optional<Error> error) { refusal = std::move(error); });
            ASSERT_TRUE(waitFor([&] { return refusal.has_value(); }));
            ASSERT_TRUE(refusal->has_value());
            EXPECT_EQ((*refusal)->domain, "NSOSStatusErrorDomain");
            EXPECT_EQ((*refusal)->code, -50);
        }
    }
    // Compared once after all 27 refusals, nine commands with three blobs, so even one socket left
    // open by any of them shows.
    EXPECT_EQ(socketCount(daemon_->process().pid()), socketsBefore) << "no socket was opened";
}

TEST_F(HelperToolTest, BindToLowNumberPortHandsOverAnIPv4AndAnIPv6OnlySocket)
{
    startDaemon();
    auto connection = connect();
    auto answer = await<std::optional<Error>, std::optional<xpc::FileDescriptor>, std::optional<xpc::FileDescriptor>>(
        [&](auto onAnswer) { HelperToolProxy(*connection).bindToLowNumberPortAuthorization(ownForm(), std::move(onAnswer)); });
    ASSERT_TRUE(answer);
    const auto& [failure, ipv4, ipv6] = *answer;
    // Port 80 may be in use, or need rights that this run lacks; just these two errors skip the
    // test. A different error fails at the next check.
    if (failure && failure->domain == "NSPOSIXErrorDomain" && (failure->code == EADDRINUSE || failure->code == EACCES))
        GTEST_SKIP() << "port 80 is not available here: " << failure->reason;
    ASSERT_FALSE(failure) << failure->reason;
    ASSERT_TRUE(ipv4 && ipv4->isValid() && ipv6 && ipv6->isValid());
    sockaddr_in address4{};
    // getsockname and getsockopt take the buffer's size here and write the actual size back, which
    // is why length is set again before each call.
    socklen_t length = sizeof address4;
    ASSERT_EQ(::getsockname(ipv4->get(), reinterpret_cast<sockaddr*>(&address4), &length), 0);
    EXPECT_EQ(address4.sin_family, AF_INET);
    EXPECT_EQ(ntohs(address4.sin_port), 80);
    sockaddr_in6 address6{};
    length = sizeof address6;
    ASSERT_EQ(::getsockname(ipv6->get(), reinterpret_cast<sockaddr*>(&address6), &length), 0);
    EXPECT_EQ(address6.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(address6.sin6_port), 80);
    int v6only = 0;
    length = sizeof v6only;
    ASSERT_EQ(::getsockopt(ipv6->get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length), 0);
    // An IPv6 socket bound to all addresses would otherwise claim the IPv4 port as well and
    // collide with the first socket.
    EXPECT_EQ(v6only, 1);
}

// The installer refuses what it is not given, a write for no user fails as the settings store
// says, and the state commands answer from the daemon's empty tables.
TEST_F(HelperToolTest, CommandsAnswerTheirOwnFailuresAndTheTablesTheirState)
{
    startDaemon();
    auto connection = connect();
    HelperToolProxy daemon(*connection);
    auto engine = await<std::optional<Error>>([&](auto a) { daemon.installScanningEngineFromURL(std::nullopt, true, std::move(a)); });
    // Checks both layers before the dereference below: that an answer came, and that it holds an
    // error.
    ASSERT_TRUE(engine && std::get<0>(*engine));
    EXPECT_EQ(*std::get<0>(*engine), (Error{"OrvantaHelperTool.EngineInstaller", 9, "Install called with no path to engine archive"}));
    auto settings = await<std::optional<Error>>([&](auto a) { daemon.writeSettings({}, std::nullopt, std::move(a)); });
    ASSERT_TRUE(settings && std::get<0>(*settings));
    EXPECT_EQ(*std::get<0>(*settings), (Error{"OrvantaHelperTool.WriteSettings", 2, "No username supplied for settings file"}));
    auto scans = await<xpc::WireDictionary, Dictionary, Dictionary, bool>([&](auto a) { daemon.getScansInProgress(std::move(a)); });
    ASSERT_TRUE(scans);
    EXPECT_TRUE(std::get<0>(*scans).empty());
    EXPECT_FALSE(std::get<3>(*scans)) << "no system scan runs";
    auto vigrel = await<bool, bool>([&](auto a) { daemon.getVigrelStatus(std::move(a)); });
    ASSERT_TRUE(vigrel);
    // The comparison covers both flags at once; the daemon has just started under its private
    // root, where nothing has enabled either of them.
    EXPECT_EQ(*vigrel, std::make_tuple(false, false));
}

}  // namespace
}  // namespace ov
