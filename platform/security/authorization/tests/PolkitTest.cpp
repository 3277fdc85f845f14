/*
 * Tests the polkit side of authorization at three levels. Policy text is checked as a string,
 * missing or hanging tools are simulated through PolkitTools, and the LivePolkitTest cases ask the
 * installed polkit about its actions. Subjects are mostly this process under a chosen uid, which
 * lets one run play root and ordinary users. The last test applies the authority to files and
 * users through CallerPermissions.
 */
#include "platform/security/authorization/Polkit.h"
#include "platform/security/authorization/PolkitBusRightsDatabase.h"

#include "platform/dispatch/Dispatch.h"
#include "platform/security/authorization/AuthorizationStatus.h"
#include "platform/security/authorization/CallerPermissions.h"
#include "platform/security/codesign/ProcessHandle.h"
#include "platform/security/codesign/tests/CodesignTestSupport.h"
#include "testsupport/TempDir.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace {

using namespace ov::authorization;
using ov::testing::ChildProcess;

constexpr const char* kTestUser = "ovtest";
constexpr const char* kAllowRight = "OrvantaHelperTool.CountFiles";
constexpr const char* kAdminRight = "OrvantaHelperTool.Uninstall";
// The administration action that the product installs.
constexpr const char* kAdministerAction = "OrvantaHelperTool.Administer";

// The process must be running: value() throws when the handle cannot be opened, which fails the
// test.
std::uint64_t startTimeOf(pid_t pid)
{
    return ov::codesign::ProcessHandle::open(pid).value().startTime();
}

// The pid and start time are real and the uid is only claimed, so a check can be made for root or
// for uid 1000 without switching users.
AuthorizationSubject thisProcessAs(uid_t uid)
{
    return {::getpid(), startTimeOf(::getpid()), uid};
}

// getpwnam returns a pointer into static storage, so the uid is copied out at once. A null result,
// for an unknown name or a failed lookup, becomes nullopt.
std::optional<uid_t> testUserID()
{
    passwd* account = ::getpwnam(kTestUser);
    return account ? std::optional<uid_t>(account->pw_uid) : std::nullopt;
}

TEST(PolkitPolicyTest, EachRightIsOneActionWithItsRuleForEverySession)
{
    // The third action repeats the first with the same rule, which is permitted and must yield a
    // single declaration. The vendor and the prompts hold characters that XML reserves.
    auto policy = makePolkitPolicy("Vendor & Co", {{"Tool.Open", "allow", "Tool wants <this>."},
                                                   {"Tool.Admin", "authenticate-admin", "Tool asks."},
                                                   {"Tool.Open", "allow", "Tool wants <this>."}});
    ASSERT_TRUE(policy) << policy.error().reason;
    EXPECT_NE(policy->find("<vendor>Vendor &amp; Co</vendor>"), std::string::npos);
    // The one description given fills both elements, <description> and <message>, escaped in each.
    EXPECT_NE(policy->find("  <action id=\"Tool.Open\">\n"
                           "    <description>Tool wants &lt;this&gt;.</description>\n"
                           "    <message>Tool wants &lt;this&gt;.</message>\n"
                           "    <defaults>\n"
                           "      <allow_any>yes</allow_any>\n"
                           "      <allow_inactive>yes</allow_inactive>\n"
                           "      <allow_active>yes</allow_active>\n"),
              std::string::npos)
        << *policy;
    EXPECT_NE(policy->find("      <allow_any>auth_admin</allow_any>\n"
                           "      <allow_inactive>auth_admin</allow_inactive>\n"
                           "      <allow_active>auth_admin</allow_active>\n"),
              std::string::npos);
    // The inner find gives the first occurrence and the outer one starts a character later, so
    // npos means the id occurs exactly once.
    EXPECT_EQ(policy->find("Tool.Open", policy->find("Tool.Open") + 1), std::string::npos) << "declared twice";

    struct Case {
        const char* name;
        std::vector<PolkitAction> actions;
    };
    // Each case makes the whole policy fail instead of leaving out the bad action. The second
    // shows that repetition is accepted only with an equal rule; the last two hold ids that would
    // change the meaning of the XML or of a tool's command line.
    const Case refused[] = {
        {"an unknown rule", {{"Tool.A", "deny-everyone", ""}}},
        {"one right with two rules", {{"Tool.A", "allow", ""}, {"Tool.A", "authenticate-admin", ""}}},
        {"an id that breaks out of its attribute", {{"Tool.A\"><action id=\"x", "allow", ""}}},
        {"an id that reads as an option", {{"--help", "allow", ""}}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        auto result = makePolkitPolicy("Vendor", c.actions);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, kAuthorizationInternal);
    }
}

// Without polkit, root holds every right and nobody else holds any.
TEST(PolkitAuthorityTest, WithoutPolkitOnlyRootIsGranted)
{
    ov::testing::TempDir dir;
    struct Case {
        const char* name;
        PolkitTools tools;
    };
    PolkitTools noBus;
    // Points the tools at a socket path that does not exist in the fresh folder, so they find no
    // bus even on a machine where polkit runs.
    noBus.environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string());
    PolkitTools noTool;
    // Neither file is created, so starting the tool itself fails.
    noTool.pkcheck = dir / "pkcheck";
    noTool.pkaction = dir / "pkaction";
    const Case cases[] = {{"no polkit on the system bus", noBus}, {"polkit not installed", noTool}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PolkitAuthority authority(c.tools);
        EXPECT_FALSE(authority.isAvailable());
        // The two rights are chosen against their rules: root gets even the one that needs an
        // administrator, while uid 1000 is denied even the one open to anyone. Without polkit the
        // uid alone decides.
        EXPECT_TRUE(authority.checkRight(thisProcessAs(0), kAdminRight));
        auto user = authority.checkRight(thisProcessAs(1000), kAllowRight);
        ASSERT_FALSE(user);
        EXPECT_EQ(user.error().code, kAuthorizationDenied);
    }
}

// A tool that never answers (an authentication nobody completes, a polkit that hangs) is killed
// at its time limit: the check is cancelled and polkit counts as absent for queries.
TEST(PolkitAuthorityTest, ToolsThatDoNotAnswerAreStoppedAtTheirTimeLimit)
{
    ov::testing::TempDir dir;
    PolkitTools hanging;
    for (const char* tool : {"pkcheck", "pkaction"}) {
        const std::filesystem::path script = dir / tool;
        // The exec makes the sleep take over the shell's process, so killing the child leaves no
        // sleeper behind. The temporary stream closes at the end of the statement; a script still
        // open for writing could not be executed.
        std::ofstream(script) << "#!/bin/sh\nexec sleep 60\n";
        std::filesystem::permissions(script, std::filesystem::perms(0755));
    }
    hanging.pkcheck = dir / "pkcheck";
    hanging.pkaction = dir / "pkaction";
    // 300 ms is far below the script's 60 s, so an answer within the test can only come from the
    // time limit.
    hanging.checkTimeLimit = std::chrono::milliseconds(300);
    hanging.queryTimeLimit = std::chrono::milliseconds(300);
    const PolkitAuthority authority(hanging);
    const auto start = std::chrono::steady_clock::now();
    auto checked = authority.checkRight(thisProcessAs(1000), kAllowRight);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, kAuthorizationCanceled) << checked.error().reason;
    // Empty until the answer arrives, which separates "not answered yet" from either outcome.
    std::optional<ov::Expected<void>> later;
    authority.checkRightAsync(thisProcessAs(1000), kAllowRight, ov::dispatch::mainQueue(),
                              [&](ov::Expected<void> answer) { later = std::move(answer); });
    // The answer is delivered on the main queue, which this thread has to run itself; merely
    // blocking here would keep the answer from arriving.
    ASSERT_TRUE(ov::dispatch::runMainUntil([&] { return later.has_value(); }, std::chrono::seconds(10)));
    ASSERT_FALSE(*later);
    EXPECT_EQ(later->error().code, kAuthorizationCanceled) << later->error().reason;
    EXPECT_FALSE(authority.isAvailable());
    auto right = PolkitRightsDatabase(hanging).getRight(kAllowRight);
    ASSERT_FALSE(right);
    // A hanging pkaction must be an error, not nullopt, which would claim that polkit does not
    // know the action.
    EXPECT_EQ(right.error().code, kAuthorizationInternal);
    // Four calls limited to 300 ms take little more than a second; a single one left to the script
    // would take 60 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The checks against the real polkit: it must run, with the product's actions installed and the
// test user present (scripts/start-test-services). A developer machine without it skips them;
// CI, where the script has run, fails instead.
class LivePolkitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The conditions go from general to specific, so the message names the first thing
        // missing: without polkit the lookup of the right would fail as well. A lookup that fails
        // and one that finds nothing both count as not installed.
        std::string missing;
        if (!authority.isAvailable())
            missing = "polkit is not running";
        else if (auto right = PolkitRightsDatabase().getRight(kAllowRight); !right || !*right)
            missing = "the product's polkit actions are not installed";
        else if (!testUserID())
            missing = "the test user ovtest does not exist";
        if (missing.empty())
            return;
        // FAIL and GTEST_SKIP both return from SetUp, and googletest then does not run the test
        // body.
        if (std::getenv("CI"))
            FAIL() << missing << " (scripts/start-test-services sets it up)";
        GTEST_SKIP() << missing << "; run scripts/start-test-services to test against polkit";
    }

    // The probe program, running as the test user: a copy in a folder the user may enter (the
    // build folder may lie where it may not).
    ChildProcess startAsTestUser() const
    {
        // The test user is neither owner nor group of this folder, so it needs the read and enter
        // bits for others.
        std::filesystem::permissions(programs.path(), std::filesystem::perms(0755));
        ov::testing::copyExecutable(ov::testing::codesignProbePath(), programs / "probe", false);
        // setpriv changes the ids and then executes the probe in the same process, so the child's
        // pid is that of the probe running as the test user. Changing ids this way needs root.
        return ChildProcess::startAndWaitUntilReady(
            "/usr/bin/setpriv", {},
            {"--reuid=" + std::string(kTestUser), "--regid=" + std::string(kTestUser), "--clear-groups", "--",
             (programs / "probe").string()});
    }

    PolkitAuthority authority;
    // A member, so that the copied program outlives the child, which is a local of the test body.
    ov::testing::TempDir programs;
};

TEST_F(LivePolkitTest, RightsAnswerAsTheirRulesSay)
{
    auto user = startAsTestUser();
    // Taken while the probe runs, since polkit is asked about this pid with this start time and
    // must find a live process that matches.
    const AuthorizationSubject testUser{user.pid(), startTimeOf(user.pid()), *testUserID()};
    const AuthorizationSubject root = thisProcessAs(0);
    struct Case {
        const char* name;
        AuthorizationSubject subject;
        const char* right;
        std::int64_t expected;  // 0: granted
    };
    // The expectations follow from rule and subject: "allow" grants everyone, and root passes an
    // administrator's right without a prompt. The last case adds 1 to the start time of a running
    // process, which stands for a reused pid: even an allow right is then denied.
    const Case cases[] = {
        {"root, an allow right", root, kAllowRight, 0},
        {"root, an authenticate-admin right", root, kAdminRight, 0},
        {"the test user, an allow right", testUser, kAllowRight, 0},
        // No authentication agent runs for the test user, so nobody can be asked.
        {"the test user, an authenticate-admin right", testUser, kAdminRight, kAuthorizationInteractionNotAllowed},
        {"the test user, the administration action", testUser, "OrvantaHelperTool.Administer",
         kAuthorizationInteractionNotAllowed},
        {"an action polkit does not know", testUser, "OrvantaHelperTool.NotInstalled", kAuthorizationDenied},
        {"a later process with the same pid", {testUser.pid, testUser.startTime + 1, testUser.uid}, kAllowRight,
         kAuthorizationDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = authority.checkRight(c.subject, c.right);
        // The check that answers later says the same.
        std::optional<ov::Expected<void>> later;
        authority.checkRightAsync(c.subject, c.right, ov::dispatch::mainQueue(),
                                  [&](ov::Expected<void> answer) { later = std::move(answer); });
        // Waiting inside the loop also keeps `later` alive until the callback, which holds a
        // reference to it, has run.
        ASSERT_TRUE(ov::dispatch::runMainUntil([&] { return later.has_value(); }, std::chrono::seconds(60)));
        // Both answers pass the same expectations; pointers let the loop visit them without
        // copying.
        for (const ov::Expected<void>* answer : {&result, &*later}) {
            if (c.expected == 0) {
                EXPECT_TRUE(*answer) << answer->error().reason;
            } else {
                ASSERT_FALSE(*answer);
                EXPECT_EQ(answer->error().domain, "NSOSStatusErrorDomain");
                EXPECT_EQ(answer->error().code, c.expected) << answer->error().reason;
            }
        }
    }
}

TEST_F(LivePolkitTest, TheRightsDatabaseReadsTheInstalledActions)
{
    // The database that runs pkaction per right and the one that lists every action over the bus
    // once must know the same.
    PolkitRightsDatabase perRight;
    PolkitBusRightsDatabase listed;
    // Both are used through the base class, so one set of expectations covers the two ways of
    // asking.
    const std::pair<const char*, RightsDatabase*> databases[] = {{"pkaction", &perRight}, {"bus", &listed}};
    for (const auto& [name, database] : databases) {
        SCOPED_TRACE(name);
        auto allow = database->getRight(kAllowRight);
        ASSERT_TRUE(allow && *allow);
        EXPECT_EQ((*allow)->rule, "allow");
        // Without a translation, this is the text as the product's .policy file gives it.
        EXPECT_EQ((*allow)->description, "Orvanta is trying to count files.");
        auto admin = database->getRight(kAdminRight);
        ASSERT_TRUE(admin && *admin);
        EXPECT_EQ((*admin)->rule, "authenticate-admin");

        // value() throws on an error, so this line passes only if polkit was asked and does not
        // know the action.
        EXPECT_EQ(database->getRight("OrvantaHelperTool.NotInstalled").value(), std::nullopt);
        // Even a valid definition is refused, because neither database can install an action.
        auto created = database->setRight("OrvantaHelperTool.NotInstalled", RightDefinition{"allow", "x", "y"});
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().code, kAuthorizationInternal);
    }
}

// Without a bus to ask, nothing is known about any right, and the failure is not retried per
// right (a program registering its rights would otherwise wait once for each).
TEST(PolkitBusRightsDatabaseTest, WithoutABusEveryLookupFails)
{
    ov::testing::TempDir dir;
    PolkitBusRightsDatabase database(PolkitBusOptions{.busAddress = "unix:path=" + (dir / "no-bus").string()});
    // The first lookup tries the bus and fails; the second gets the error kept from it, so both
    // must carry the same code and domain.
    for (const char* right : {kAllowRight, kAdminRight}) {
        auto looked = database.getRight(right);
        ASSERT_FALSE(looked);
        EXPECT_EQ(looked.error().code, kAuthorizationInternal);
        EXPECT_EQ(looked.error().domain, kAuthorizationErrorDomain);
    }
}

// The rule under test has two halves: whom a caller may act for, and which opened files it may act
// on. In both, the owner, root and an administrator pass.
TEST(CallerPermissionsTest, ACallerActsOnItsOwnFilesAndUserUnlessAnAdministrator)
{
    auto testUser = testUserID();
    if (!testUser)
        GTEST_SKIP() << "the test user ovtest does not exist; run scripts/start-test-services";
    ov::testing::TempDir dir;
    auto own = dir.writeFile("own", "x");
    // Giving a file to another user needs root, so the test must run as root; that also makes
    // "roots" and the link belong to root.
    ASSERT_EQ(::chown(own.c_str(), *testUser, *testUser), 0);
    auto roots = dir.writeFile("roots", "x");
    // A link of root's to the user's file is judged as itself: it is never followed.
    std::filesystem::create_symlink(own, dir / "link");

    PolkitAuthority authority;
    // The two objects differ only in the group that counts as administrators, so a different
    // answer for the same user and file comes from membership alone.
    const CallerPermissions permissions(authority, AdministratorPolicy{"sudo", kAdministerAction});
    // Here the user's own group stands for the administrators' group.
    const CallerPermissions groupAdmins(authority, AdministratorPolicy{kTestUser, kAdministerAction});
    const AuthorizationSubject user = thisProcessAs(*testUser);
    const AuthorizationSubject root = thisProcessAs(0);
    struct Case {
        const char* name;
        const CallerPermissions& permissions;
        AuthorizationSubject caller;
        std::filesystem::path file;
        bool allowed;
    };
    // The second and the last case are the same user and file with opposite results, decided by
    // the group. The link is refused because root owns it, although the user owns its target.
    const Case cases[] = {
        {"the user, its own file", permissions, user, own, true},
        {"the user, root's file", permissions, user, roots, false},
        {"the user, root's link to its file", permissions, user, dir / "link", false},
        {"root, the user's file", permissions, root, own, true},
        {"a member of the administrators' group, root's file", groupAdmins, user, roots, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The check works on an open descriptor, so it judges the object that was opened and not
        // whatever the path names later.
        auto fd = CallerPermissions::openForCheck(c.file);
        ASSERT_TRUE(fd);
        auto result = c.permissions.mayActOnOpenedFile(c.caller, fd->get());
        EXPECT_EQ(result.has_value(), c.allowed);
        // Reads the error only where there is one; a wrong grant has already been reported by the
        // line above.
        if (!c.allowed && !result) {
            EXPECT_EQ(result.error().code, kAuthorizationDenied);
        }
    }
    EXPECT_TRUE(permissions.mayActForUser(user, *testUser));
    EXPECT_TRUE(permissions.mayActForUser(root, *testUser));
    // uid 0 is the target here: an ordinary user may not act for root, while the same user as a
    // member of the administrators' group may, as the last line shows.
    auto other = permissions.mayActForUser(user, 0);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code, kAuthorizationDenied);
    EXPECT_TRUE(groupAdmins.mayActForUser(user, 0));
}

}  // namespace
