// The UI helper agent's installer: the job files it accepts, and the real daemon (its test build,
// signed by the test chain) under a private root whose systemd folder says that systemd runs it,
// so the job file is a user unit. The agents offered are the test client built as
// "Orvanta UI Helper" (signed by the daemon's own chain), the product's daemon under that name
// (signed by the build's development identity) and an unsigned copy.
#include "helper-daemon/UIHelperAgent.h"
#include "helper-daemon/UIHelperInstaller.h"
#include "platform/security/codesign/CodeSignature.h"
#include "platform/security/codesign/tests/CodesignTestSupport.h"
#include "testsupport/DaemonTestSupport.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace ov {
namespace {

namespace fs = std::filesystem;

// The command goes in verbatim after ExecStart=, so the caller supplies any quotes. The extra text
// lands inside [Service], ahead of [Install], and must end with its own newline.
std::string unitStarting(const std::string& command, const std::string& extra = "")
{
    return "# The tray agent of every user's session.\n[Unit]\nDescription=Orvanta UI Helper\n"
           "PartOf=graphical-session.target\nAfter=graphical-session.target\n\n[Service]\nExecStart=" +
           command + "\nRestart=on-failure\n" + extra + "\n[Install]\nWantedBy=graphical-session.target\n";
}

// Here the extra text comes last, so it can add keys to [Desktop Entry] or open a further group,
// as the case with an action does.
std::string entryStarting(const std::string& command, const std::string& extra = "")
{
    return "[Desktop Entry]\nType=Application\nName=Orvanta UI Helper\nName[de]=Orvanta UI Helper\nExec=" + command +
           "\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n" + extra;
}

TEST(AgentJobFileTest, OnlyAJobFileThatStartsTheAgentAndNothingElseIsAccepted)
{
    // The space in the file name makes quoting matter: unquoted, systemd would split the command
    // at it and take /usr/local/Orvanta3/bin/Orvanta as the program.
    const fs::path agent = "/usr/local/Orvanta3/bin/Orvanta UI Helper";
    const std::string quoted = "\"" + agent.string() + "\"";
    struct Case {
        const char* name;
        AgentJobKind kind;
        std::string text;
        bool accepted;
    };
    // Most refused rows start from an acceptable file and change one thing, so a wrong result
    // points at one rule. Even a second ExecStart naming the same agent is refused. TryExec takes
    // the bare path while Exec takes the quoted one.
    const Case cases[] = {
        {"the agent's unit", AgentJobKind::UserUnit, unitStarting(quoted), true},
        {"another program", AgentJobKind::UserUnit, unitStarting("/bin/sh -c id"), false},
        {"the agent unquoted", AgentJobKind::UserUnit, unitStarting(agent.string()), false},
        {"the agent with an argument", AgentJobKind::UserUnit, unitStarting(quoted + " --x"), false},
        {"the agent with systemd's prefix", AgentJobKind::UserUnit, unitStarting("-" + quoted), false},
        {"a second command before it", AgentJobKind::UserUnit, unitStarting(quoted, "ExecStartPre=/bin/sh -c id\n"), false},
        {"a library preloaded", AgentJobKind::UserUnit, unitStarting(quoted, "Environment=LD_PRELOAD=/tmp/x.so\n"), false},
        {"a continued line", AgentJobKind::UserUnit, unitStarting(quoted, "Description=a \\\n"), false},
        {"two commands", AgentJobKind::UserUnit, unitStarting(quoted, "ExecStart=" + quoted + "\n"), false},
        {"no command", AgentJobKind::UserUnit, "[Unit]\nDescription=x\n", false},
        {"another section", AgentJobKind::UserUnit, unitStarting(quoted) + "[Socket]\nListenStream=/tmp/x\n", false},
        {"the agent's login item", AgentJobKind::AutostartEntry, entryStarting(quoted, "TryExec=" + agent.string() + "\n"), true},
        {"a login item of another program", AgentJobKind::AutostartEntry, entryStarting("sh -c id"), false},
        {"a login item with an action", AgentJobKind::AutostartEntry,
         entryStarting(quoted, "Actions=x\n[Desktop Action x]\nExec=sh\n"), false},
        {"a login item testing another program", AgentJobKind::AutostartEntry,
         entryStarting(quoted, "TryExec=/bin/sh\n"), false},
        {"a unit given as a login item", AgentJobKind::AutostartEntry, unitStarting(quoted), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty optional means accepted, otherwise it holds the reason. For "/bin/sh -c id" a
        // reason comes back, so !has_value() is false and matches the row's false.
        const auto problem = agentJobFileProblem(c.text, c.kind, agent);
        EXPECT_EQ(!problem.has_value(), c.accepted) << problem.value_or("accepted");
    }
}

// SetUp leaves the daemon stopped, so a test can prepare its offers and job files before it calls
// startDaemon().
class UIHelperInstallerTest : public daemon_test::HelperToolTest {
protected:
    void SetUp() override
    {
        HelperToolTest::SetUp();
        // This folder has to exist before the daemon starts, because it decides which kind of job
        // file is expected.
        fs::create_directories(root_ / "run/systemd/system");
        agent_ = uiHelperAgentProgram(Paths(root_.path()));
    }

    // Every offer carries the same file name, so each gets a folder of its own; sharing one would
    // let a later copy overwrite an earlier one. Without the signature the copy serves as the
    // unsigned offer.
    fs::path offer(const fs::path& program, const std::string& folder, bool withSignature)
    {
        const fs::path copy = root_ / "offer" / folder / std::string(kUIHelperAgentName);
        fs::create_directories(copy.parent_path());
        testing::copyExecutable(program, copy, withSignature);
        return copy;
    }

    // One install request and its answer: 0, or the error code.
    std::int64_t install(xpc::Connection& connection, std::optional<fs::path> application,
                         std::optional<fs::path> jobFile)
    {
        // Waits for the daemon's answer, so calls run one after another and the files can be
        // checked as soon as this returns. An empty optional is passed on as it is, which lets a
        // test leave out either argument.
        return awaitErrorCode(kUIHelperInstallerErrorDomain, [&](auto onAnswer) {
            protocols::HelperToolProxy(connection).installUIHelperFromURL(application, jobFile, std::move(onAnswer));
        });
    }

    // Where the agent ends up under the private root, as opposed to the copies made by offer().
    fs::path agent_;
};

TEST_F(UIHelperInstallerTest, TheDaemonsOwnSignerIsInstalledWithItsUnitAndEveryOtherOfferIsRefused)
{
    const fs::path signedAgent = offer(daemon_test::clientProgram(kUIHelperAgentName), "signed", true);
    // The unit must name the installed path, not the offered copy's, since that is where the agent
    // will be started from.
    const fs::path unit = root_.writeFile("offer/agent.service", unitStarting("\"" + agent_.string() + "\""));
    const fs::path otherUnit = root_.writeFile("offer/other.service", unitStarting("/bin/sh"));
    const fs::path jobFile = uiHelperAgentJobFile(Paths(root_.path()));
    // Fatal on purpose: with another path, the checks below that no job file exists would prove
    // nothing.
    ASSERT_EQ(jobFile.parent_path(), root_ / "etc/systemd/user");
    struct Case {
        const char* name;
        std::optional<fs::path> application;
        std::optional<fs::path> jobFile;
        std::int64_t code;
    };
    // A missing argument gives 13, a path with nothing behind it 10, and an unacceptable signature
    // or job file 11. The last row pairs a good agent with a bad unit, so a valid signature alone
    // is not enough.
    const Case refused[] = {
        {"no agent", std::nullopt, unit, 13},
        {"no job file", signedAgent, std::nullopt, 13},
        {"nothing there", root_ / "offer/missing" / std::string(kUIHelperAgentName), unit, 10},
        {"another chain", offer(RELEASE_HELPER_TOOL_PATH, "other-chain", true), unit, 11},
        {"unsigned", offer(daemon_test::clientProgram(kUIHelperAgentName), "unsigned", false), unit, 11},
        {"a unit that runs another program", signedAgent, otherUnit, 11},
    };
    startDaemon();
    auto connection = connect();
    // The refusals run before the successful install; afterwards both files would exist and their
    // absence could not be tested. One connection serves all requests, so a refusal must leave it
    // usable.
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(install(*connection, c.application, c.jobFile), c.code) << logText();
        EXPECT_FALSE(fs::exists(agent_));
        EXPECT_FALSE(fs::exists(jobFile));
    }
    // Read before the accepted install, so that request cannot be the source of this log text.
    EXPECT_NE(logText().find("bundledUIHelperCerts"), std::string::npos);

    // A job file left by an earlier install is replaced.
    root_.writeFile(jobFile.lexically_relative(root_.path()).string(), "old");
    ASSERT_EQ(install(*connection, signedAgent, unit), 0) << logText();
    EXPECT_EQ(testing::readFile(agent_), testing::readFile(signedAgent));
    EXPECT_TRUE(codesign::verifyFile(agent_, testing::testSigningAnchor())) << "its signature came with it";
    struct stat info {};
    ASSERT_EQ(::stat(agent_.c_str(), &info), 0);
    // The mask keeps the setuid, setgid and sticky bits too, so a mode such as 04711 would fail.
    // With 0711 other users can run the agent but not read it.
    EXPECT_EQ(info.st_mode & 07777, 0711u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(testing::readFile(jobFile), testing::readFile(unit));
    ASSERT_EQ(::stat(jobFile.c_str(), &info), 0);
    // Readable by everyone, because each user's own systemd instance loads the unit, but writable
    // by its owner alone.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
    // A leftover name starting with .staging would mean a temporary copy stayed beside the
    // installed agent.
    for (const auto& entry : fs::directory_iterator(agent_.parent_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".staging")) << entry.path();
}

}  // namespace
}  // namespace ov
