#include "platform/services/ServiceManager.h"

#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ov::services {
namespace {

namespace fs = std::filesystem;
using Scope = Unit::Scope;
using Arguments = std::vector<std::string>;

TEST(ServiceManagerTest, SystemctlArgumentVectors)
{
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
        // A name that looks like an option stays an operand.
        {"an option-like name", UnitOperation::Stop, {"--now.service", Scope::System, ""},
         {"stop", "--", "--now.service"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto arguments = systemctlArguments(c.operation, c.unit);
        ASSERT_TRUE(arguments) << arguments.error().reason;
        EXPECT_EQ(*arguments, c.expected);
    }
    for (const Unit& bad : {Unit{"", Scope::System, ""}, Unit{"../x.service", Scope::System, ""},
                            Unit{"x.service", Scope::User, ""}, Unit{"x.service", Scope::User, "a@b"},
                            Unit{"x.service", Scope::User, "a/b"}, Unit{std::string("x\0y", 3), Scope::System, ""}}) {
        SCOPED_TRACE(bad.name + " of " + bad.user);
        auto refused = systemctlArguments(UnitOperation::Disable, bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().domain, kServicesErrorDomain);
        EXPECT_EQ(refused.error().code, kInvalidUnit);
    }
    // No one manager stops a unit of every user.
    EXPECT_FALSE(systemctlArguments(UnitOperation::Stop, Unit{"x.service", Scope::AllUsers, ""}));
}

// The systemctl backend hands the vector to the program and reports how it ended.
TEST(ServiceManagerTest, TheSystemctlBackendRunsTheProgramWithTheVector)
{
    testing::TempDir folder;
    const fs::path calls = folder / "calls";
    const fs::path program = folder.writeFile(
        "systemctl", "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\" >> '" + calls.string() +
                         "'; done\necho >> '" + calls.string() + "'\nfor last; do :; done\n[ \"$last\" != bad.service ] || { echo 'Unit bad.service not loaded.' >&2; exit 5; }\n");
    fs::permissions(program, fs::perms(0755));
    auto manager = makeSystemctlServiceManager(program);
    EXPECT_TRUE(manager->stopUnit(Unit{"evil.service", Scope::System, ""}));
    EXPECT_TRUE(manager->disableUnit(Unit{"evil.service", Scope::User, "bob"}));
    auto failed = manager->stopUnit(Unit{"bad.service", Scope::User, "bob"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, kCommandFailed);
    EXPECT_NE(failed.error().reason.find("Unit bad.service not loaded."), std::string::npos) << failed.error().reason;
    EXPECT_EQ(testing::readFile(calls), "stop|--|evil.service|\n--user|--machine=bob@|disable|--|evil.service|\n"
                                        "--user|--machine=bob@|stop|--|bad.service|\n");

    auto missing = makeSystemctlServiceManager(folder / "no-such-program")->stopUnit(Unit{"x.service", Scope::System, ""});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, kCommandFailed);
}

TEST(ServiceManagerTest, TheDirectBackendChangesNothingAndSaysSo)
{
    auto manager = makeDirectServiceManager();
    for (auto result : {manager->stopUnit(Unit{"evil.service", Scope::System, ""}), manager->disableUnit(Unit{"evil.service", Scope::System, ""})}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().domain, kServicesErrorDomain);
        EXPECT_EQ(result.error().code, kNoServiceManager);
        EXPECT_NE(result.error().reason.find("evil.service"), std::string::npos);
    }
}

TEST(ServiceManagerTest, SystemdRunsWhereItsRuntimeFolderIs)
{
    testing::TempDir run;
    EXPECT_FALSE(isSystemdRunning(run.path()));
    fs::create_directories(run / "systemd");
    fs::create_symlink(run.path(), run / "systemd/system");
    EXPECT_FALSE(isSystemdRunning(run.path())) << "a link is not the folder";
    fs::remove(run / "systemd/system");
    fs::create_directories(run / "systemd/system");
    EXPECT_TRUE(isSystemdRunning(run.path()));
}

}  // namespace
}  // namespace ov::services
