/*
 * Checks the service managers at three levels: the argument vectors built for systemctl, the
 * backend that hands them to a program, and the direct backend that runs programs itself. The
 * vectors are compared as plain data, while both backends run small shell scripts in a temporary
 * folder, so no real unit is touched. State lives in files there: a call log written by the fake
 * systemctl, and the direct backend's pid record and output log. Several tests depend on the order
 * of their steps, because each step reads what the earlier ones left in those files.
 */
#include "platform/services/ServiceManager.h"

#include "platform/dispatch/Dispatch.h"
#include "platform/process/DetachedProcess.h"
#include "platform/process/Process.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace ov::services {
namespace {

namespace fs = std::filesystem;
using Scope = Unit::Scope;
using Arguments = std::vector<std::string>;

TEST(ServiceManagerTest, SystemctlArgumentVectors)
{
    // One row of the table: the operation and unit go in, and the whole vector is compared, so a
    // missing, extra or misplaced argument fails the row. In the expected vectors the options that
    // choose a manager come first, then the verb, then "--" and the unit name.
    struct Case {
        const char* name;
        UnitOperation operation;
        Unit unit;
        Arguments expected;
    };
    const Case cases[] = {
        {"stop a system unit", UnitOperation::Stop, {"evil.service", Scope::System, ""}, {"stop", "--", "evil.service"}},
        {"disable a system unit", UnitOperation::Disable, {"evil.timer", Scope::System, ""},
         {"disable", "--", "evil.timer"}},
        {"a user's unit", UnitOperation::Stop, {"evil.service", Scope::User, "alice"},
         {"--user", "--machine=alice@", "stop", "--", "evil.service"}},
        {"every user's unit", UnitOperation::Disable, {"evil.service", Scope::AllUsers, ""},
         {"--global", "disable", "--", "evil.service"}},
        {"start a system unit", UnitOperation::Start, {"x.Orvanta.Engine.service", Scope::System, ""},
         {"start", "--", "x.Orvanta.Engine.service"}},
        {"ask about a system unit", UnitOperation::IsActive, {"x.Orvanta.Engine.service", Scope::System, ""},
         {"is-active", "--quiet", "--", "x.Orvanta.Engine.service"}},
        {"start a user's unit", UnitOperation::Start, {"a.service", Scope::User, "alice"},
         {"--user", "--machine=alice@", "start", "--", "a.service"}},
        {"enable a system unit", UnitOperation::Enable, {"x.Orvanta.Engine.service", Scope::System, ""},
         {"enable", "--", "x.Orvanta.Engine.service"}},
        {"enable a unit for every user", UnitOperation::Enable, {"a.service", Scope::AllUsers, ""},
         {"--global", "enable", "--", "a.service"}},
        // A name that looks like an option stays an operand.
        {"an option-like name", UnitOperation::Stop, {"--now.service", Scope::System, ""},
         {"stop", "--", "--now.service"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto arguments = systemctlArguments(c.operation, c.unit);
        // An assertion that ends the test, since the next line dereferences the result.
        ASSERT_TRUE(arguments) << arguments.error().reason;
        EXPECT_EQ(*arguments, c.expected);
    }
    // Units that must be refused before any program could be run: an empty name, a name with a
    // path in it, a user scope with no user, and user names holding "@" or "/". The last one is
    // built with an explicit length of 3, because a plain literal would end at the NUL and become
    // the valid-looking name "x".
    for (const Unit& bad : {Unit{"", Scope::System, ""}, Unit{"../x.service", Scope::System, ""},
                            Unit{"x.service", Scope::User, ""}, Unit{"x.service", Scope::User, "a@b"},
                            Unit{"x.service", Scope::User, "a/b"}, Unit{std::string("x\0y", 3), Scope::System, ""}}) {
        SCOPED_TRACE(bad.name + " of " + bad.user);
        auto refused = systemctlArguments(UnitOperation::Disable, bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().domain, kServicesErrorDomain);
        EXPECT_EQ(refused.error().code, kInvalidUnit);
    }
    // No one manager starts, stops or answers for a unit of every user.
    for (UnitOperation operation : {UnitOperation::Start, UnitOperation::Stop, UnitOperation::IsActive})
        EXPECT_FALSE(systemctlArguments(operation, Unit{"x.service", Scope::AllUsers, ""}));

    // A reload names no unit, so the vector ends at the verb and has no "--".
    EXPECT_EQ(systemctlReloadArguments(Scope::System), Arguments{"daemon-reload"});
    EXPECT_EQ(systemctlReloadArguments(Scope::User, "alice"),
              (Arguments{"--user", "--machine=alice@", "daemon-reload"}));
    // A reload needs one definite manager: all users at once is refused, as is a user scope whose
    // user is empty or contains "@".
    for (const auto& [scope, user] : {std::pair{Scope::AllUsers, ""}, std::pair{Scope::User, ""},
                                      std::pair{Scope::User, "a@b"}}) {
        SCOPED_TRACE(user);
        auto refused = systemctlReloadArguments(scope, user);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, kInvalidUnit);
    }
}

// The systemctl backend hands the vector to the program and reports how it ended.
TEST(ServiceManagerTest, TheSystemctlBackendRunsTheProgramWithTheVector)
{
    testing::TempDir folder;
    const fs::path calls = folder / "calls";
    // Stands in for systemctl. It appends each argument followed by "|" and then a line break, so
    // stop, "--", evil.service is logged as "stop|--|evil.service|". The empty loop leaves the
    // last argument in $last. When that is bad.service the script complains on stderr and exits
    // with 5, otherwise it exits with 0. Logging comes first, so failing calls are recorded too.
    const fs::path program = folder.writeFile(
        "systemctl", "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\" >> '" + calls.string() +
                         "'; done\necho >> '" + calls.string() + "'\nfor last; do :; done\n[ \"$last\" != bad.service ] || { echo 'Unit bad.service not loaded.' >&2; exit 5; }\n");
    // The script is started as a program, so it needs its execute bits.
    fs::permissions(program, fs::perms(0755));
    auto manager = makeSystemctlServiceManager(program);
    EXPECT_TRUE(manager->startUnit(Unit{"engine.service", Scope::System, ""}));
    // The exit status is the answer: 0 means active. Comparing with true or false also requires
    // that there is an answer at all, which an empty result would not satisfy.
    EXPECT_EQ(manager->isUnitRunning(Unit{"engine.service", Scope::System, ""}), true);
    EXPECT_EQ(manager->isUnitRunning(Unit{"bad.service", Scope::System, ""}), false) << "a failed answer: not active";
    EXPECT_TRUE(manager->stopUnit(Unit{"evil.service", Scope::System, ""}));
    EXPECT_TRUE(manager->disableUnit(Unit{"evil.service", Scope::User, "bob"}));
    EXPECT_TRUE(manager->reloadUnitFiles(Scope::System));
    EXPECT_TRUE(manager->enableUnit(Unit{"engine.service", Scope::System, ""}));
    auto failed = manager->stopUnit(Unit{"bad.service", Scope::User, "bob"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, kCommandFailed);
    // The program's own stderr text has to reach the caller inside the error's reason.
    EXPECT_NE(failed.error().reason.find("Unit bad.service not loaded."), std::string::npos) << failed.error().reason;
    // The log must hold exactly the eight calls above in their order, which shows that each method
    // ran the program once and had finished with it before returning. Adding or moving a call
    // above means changing this text as well.
    EXPECT_EQ(testing::readFile(calls), "start|--|engine.service|\nis-active|--quiet|--|engine.service|\n"
                                        "is-active|--quiet|--|bad.service|\n"
                                        "stop|--|evil.service|\n--user|--machine=bob@|disable|--|evil.service|\n"
                                        "daemon-reload|\nenable|--|engine.service|\n"
                                        "--user|--machine=bob@|stop|--|bad.service|\n");

    // A program that cannot be started is reported with the same code as one that ran and failed.
    auto missing = makeSystemctlServiceManager(folder / "no-such-program")->stopUnit(Unit{"x.service", Scope::System, ""});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, kCommandFailed);
    // A systemctl that cannot run gives no answer, not "inactive".
    EXPECT_FALSE(makeSystemctlServiceManager(folder / "no-such-program")->isUnitRunning(Unit{"x.service", Scope::System, ""}));
}

TEST(ServiceManagerTest, TheDirectBackendChangesNothingAndSaysSo)
{
    // Made without options, this backend knows no units.
    auto manager = makeDirectServiceManager();
    // All three calls are made while the list is built, before the first pass of the loop. Each
    // refusal must name the unit in its reason.
    for (auto result : {manager->stopUnit(Unit{"evil.service", Scope::System, ""}), manager->disableUnit(Unit{"evil.service", Scope::System, ""}),
                        manager->enableUnit(Unit{"evil.service", Scope::System, ""})}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().domain, kServicesErrorDomain);
        EXPECT_EQ(result.error().code, kNoServiceManager);
        EXPECT_NE(result.error().reason.find("evil.service"), std::string::npos);
    }
    auto reloaded = manager->reloadUnitFiles(Scope::System);
    ASSERT_FALSE(reloaded);
    EXPECT_EQ(reloaded.error().code, kNoServiceManager);
}

// The direct backend runs a unit's program itself: detached, its output in the unit's log, and
// recorded on disk so that another manager (another process) sees and stops it.
TEST(ServiceManagerTest, TheDirectBackendStartsAndStopsWhatItStarted)
{
    testing::TempDir folder;
    // The script writes "started" to stderr and, on SIGTERM, "ending" to stdout, so the log shows
    // whether both streams arrive in it. It sleeps in steps of 0.05 s because a shell runs a trap
    // only after its current foreground command has ended; one long sleep would delay the stop.
    const fs::path program = folder.writeFile(
        "engine", "#!/bin/sh\necho started >&2\ntrap 'echo ending; exit 0' TERM\nwhile :; do sleep 0.05; done\n");
    fs::permissions(program, fs::perms(0755));
    DirectBackendOptions options;
    options.stateFolder = folder / "run";
    options.units = {DirectUnit{.name = "x.Orvanta.Engine.service", .program = program, .arguments = {}, .environment = {"PATH=/usr/bin:/bin"}, .errorLog = folder / "err.log"}};
    const Unit unit{"x.Orvanta.Engine.service", Scope::System, ""};
    auto manager = makeDirectServiceManager(options);

    // Neither the state folder nor a record has been made by the test yet, and that has to read as
    // "not running" rather than as an error.
    EXPECT_EQ(manager->isUnitRunning(unit), false);
    EXPECT_TRUE(manager->stopUnit(unit)) << "nothing started: nothing to stop";
    ASSERT_TRUE(manager->startUnit(unit));
    const std::string record = testing::readFile(options.stateFolder / "x.Orvanta.Engine.service.pid");
    // stoi stops at the first character that is not a digit, so a record "4321 98765" gives pid
    // 4321.
    const pid_t pid = std::stoi(record);
    // The record is the pid, a space, the process's start time and a line break. The start time is
    // what later tells this process from another one that was given the same pid.
    EXPECT_EQ(record, std::to_string(pid) + " " + std::to_string(*process::processStartTime(pid)) + "\n");
    EXPECT_EQ(::getsid(pid), pid) << "a session of its own";
    EXPECT_EQ(manager->isUnitRunning(unit), true);
    ASSERT_TRUE(manager->startUnit(unit)) << "a running unit stays as it is";
    // An unchanged record, pid and start time included, shows that the second start launched
    // nothing new in its place.
    EXPECT_EQ(testing::readFile(options.stateFolder / "x.Orvanta.Engine.service.pid"), record);
    // The script writes at its own pace, so the log is polled for up to ten seconds instead of
    // being read once.
    EXPECT_TRUE(dispatch::runMainUntil([&] { return testing::readFile(folder / "err.log") == "started\n"; },
                                       std::chrono::seconds(10)));

    // Another manager, with nothing but the file, stops it.
    auto other = makeDirectServiceManager(options);
    // This manager shares only the options with the first one, so what it knows of the running
    // process comes from the state folder.
    EXPECT_EQ(other->isUnitRunning(unit), true);
    ASSERT_TRUE(other->stopUnit(unit));
    // Checked straight after the stop with no waiting: stopUnit has to return only once the
    // process is gone, and its record with it.
    EXPECT_FALSE(process::processStartTime(pid));
    EXPECT_FALSE(fs::exists(options.stateFolder / "x.Orvanta.Engine.service.pid"));
    EXPECT_EQ(manager->isUnitRunning(unit), false);
    // "ending" comes from the script's trap, so the process was asked to end with SIGTERM and had
    // time to do so. A SIGKILL would have left only "started".
    EXPECT_EQ(testing::readFile(folder / "err.log"), "started\nending\n");

    // A unit it has no program for is not its to run.
    auto unknown = manager->startUnit(Unit{"other.service", Scope::System, ""});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, kNoServiceManager);
}

// A pid file whose start time is not that of the process now holding the pid names a process
// that has ended: the process that took its pid is never signalled.
TEST(ServiceManagerTest, TheDirectBackendSignalsNoProcessWhoseStartTimeDiffers)
{
    testing::TempDir folder;
    // A process that has nothing to do with the unit and sleeps long enough to outlast the checks.
    // Its pid is written into the unit's record below, as if the pid had been reused.
    process::LaunchSpec spec;
    spec.program = "/bin/sleep";
    spec.arguments = {"60"};
    bool exited = false;
    process::ProcessCallbacks callbacks;
    callbacks.onExit = [&](process::Termination) { exited = true; };
    auto stranger = process::Process::launch(std::move(spec), std::move(callbacks), dispatch::mainQueue(),
                                             dispatch::mainQueue());
    ASSERT_TRUE(stranger) << stranger.error().reason;
    const pid_t pid = (*stranger)->pid();
    const auto startTime = process::processStartTime(pid);
    ASSERT_TRUE(startTime);

    DirectBackendOptions options;
    // The temporary folder itself is the state folder, so the e.service.pid files written in the
    // loop are the ones the manager looks up.
    options.stateFolder = folder.path();
    options.units = {DirectUnit{.name = "e.service", .program = "/bin/true", .arguments = {}, .environment = {"PATH=/usr/bin:/bin"}, .errorLog = folder / "err.log"}};
    const Unit unit{"e.service", Scope::System, ""};
    // Three records that do not identify the stranger: a start time one too high (for a process
    // started at 9000, "pid 9001"), a pid with no start time, and text that is no number at all.
    for (const std::string& text : {std::to_string(pid) + " " + std::to_string(*startTime + 1) + "\n",
                                    std::to_string(pid) + "\n", std::string("garbage")}) {
        SCOPED_TRACE(text);
        folder.writeFile("e.service.pid", text);
        // A new manager for each record, so that no answer can rest on the one before.
        auto manager = makeDirectServiceManager(options);
        EXPECT_EQ(manager->isUnitRunning(unit), false);
        // Stopping succeeds, because a unit whose process has already ended leaves nothing to
        // stop. The unchanged start time below shows that the pid still belongs to the same living
        // process.
        EXPECT_TRUE(manager->stopUnit(unit));
        EXPECT_EQ(process::processStartTime(pid), startTime) << "the stranger still runs";
    }
    EXPECT_FALSE(exited);
}

TEST(ServiceManagerTest, SystemdRunsWhereItsRuntimeFolderIs)
{
    testing::TempDir run;
    EXPECT_FALSE(isSystemdRunning(run.path()));
    fs::create_directories(run / "systemd");
    // The link leads to a folder that exists, so a check that followed links would wrongly say yes
    // here.
    fs::create_symlink(run.path(), run / "systemd/system");
    EXPECT_FALSE(isSystemdRunning(run.path())) << "a link is not the folder";
    // Removes the link and not its target, which makes room for a real folder of the same name.
    fs::remove(run / "systemd/system");
    fs::create_directories(run / "systemd/system");
    EXPECT_TRUE(isSystemdRunning(run.path()));
}

}  // namespace
}  // namespace ov::services
