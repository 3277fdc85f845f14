// The administrator's prompt: the test user ovtest asks the real daemon to remove the installed
// definitions first, which only an administrator may. In a terminal (a tmux session of the test's
// own) Quarn runs polkit's text agent, which asks there; an administrator made for the test
// answers with its password and the update runs. Without a terminal nobody can be asked and the
// daemon refuses.
#include "cli/tests/QuarnTestSupport.h"

#include "platform/paths/Paths.h"
#include "platform/process/Process.h"
#include "platform/security/authorization/AuthorizationStatus.h"
#include "platform/security/authorization/Polkit.h"
#include "testsupport/AdministratorAccount.h"
#include "testsupport/Command.h"
#include "testsupport/DaemonDefinitionsMirror.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>


namespace ov::cli_test {
namespace {

namespace fs = std::filesystem;
using daemon_test::DaemonDefinitionsMirror;
using daemon_test::DevelopmentKeys;
using daemon_test::kTestUser;

// A tmux server on a socket of the test's own, holding one session whose screen can be read and
// typed into; killed at the end.
class Terminal {
public:
    Terminal(const fs::path& folder, const std::string& command) : socket_((folder / "tmux").string())
    {
        tmux({"new-session", "-d", "-s", "quarn", "-x", "200", "-y", "50", command});
    }
    ~Terminal()
    {
        try {
            tmux({"kill-server"});
        } catch (const std::exception&) {
            // The server is gone already.
        }
    }
    std::string screen() { return tmux({"capture-pane", "-p", "-J", "-S", "-200", "-t", "quarn"}); }
    void type(const std::string& text)
    {
        tmux({"send-keys", "-t", "quarn", "-l", text});
        tmux({"send-keys", "-t", "quarn", "Enter"});
    }
    bool waitFor(std::string_view text)
    {
        return daemon_test::waitFor([&] { return screen().find(text) != std::string::npos; });
    }

private:
    std::string tmux(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"tmux", "-S", socket_});
        return ov::testing::runCommand(arguments);
    }
    std::string socket_;
};

class QuarnPromptTest : public QuarnTest {
protected:
    void SetUp() override
    {
        QuarnTest::SetUp();
        if (::getpwnam(kTestUser) == nullptr || !authorization::PolkitAuthority().isAvailable()) {
            const std::string missing = "the test user and polkit (scripts/start-test-services)";
            if (std::getenv("CI"))
                FAIL() << "missing " << missing;
            GTEST_SKIP() << "missing " << missing;
        }
        if (!DevelopmentKeys().available())
            GTEST_SKIP() << "the build has no development signing key";
        // The test user must reach the socket through the test's private folders.
        for (const auto& folder : {root_.path(), root_ / "run", root_ / "run/orvanta"}) {
            fs::create_directories(folder);
            ::chmod(folder.c_str(), 0755);
        }
        mirror_ = std::make_unique<DaemonDefinitionsMirror>(root_.path());
        mirror_->publish(2, 2);
        startDaemon();
    }

    // The command line that runs Quarn as the test user with its own group only.
    std::vector<std::string> asTestUser(std::vector<std::string> arguments) const
    {
        std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid=" + std::string(kTestUser),
                                            "--regid=" + std::string(kTestUser), "--clear-groups", "--",
                                            "/usr/bin/env", "ORVANTA_ROOT=" + root_.path().string(), systemBusEntry(),
                                            QUARN_PATH};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return command;
    }

    std::unique_ptr<DaemonDefinitionsMirror> mirror_;
};

// The number the agent lists `name` under (" 2.  Full Name (name)" or " 2.  name", however many
// blanks follow the dot).
std::optional<std::string> identityNumber(const std::string& screen, const std::string& name)
{
    std::size_t at = 0;
    while (at < screen.size()) {
        const std::size_t end = std::min(screen.find('\n', at), screen.size());
        const std::string line = screen.substr(at, end - at);
        at = end + 1;
        const std::size_t digits = line.find_first_not_of(' ');
        const std::size_t dot = line.find(". ");
        if (digits == std::string::npos || dot == std::string::npos || dot <= digits)
            continue;
        const std::string number = line.substr(digits, dot - digits);
        const std::size_t nameAt = line.find_first_not_of(' ', dot + 1);
        const std::string rest = nameAt == std::string::npos ? std::string() : line.substr(nameAt);
        if (number.find_first_not_of("0123456789") == std::string::npos &&
            (rest == name || rest.ends_with("(" + name + ")")))
            return number;
    }
    return std::nullopt;
}

std::string shellWords(const std::vector<std::string>& words)
{
    std::string line;
    for (const std::string& word : words) {
        line += line.empty() ? "'" : " '";
        for (char c : word)
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += "'";
    }
    return line;
}

TEST_F(QuarnPromptTest, AnAdministratorAnswersInTheTerminal)
{
    const ov::testing::AdministratorAccount administrator("ovqa", "Quarn-" + std::to_string(::getpid()) + "-pw");
    Terminal terminal(root_.path(), shellWords(asTestUser({"--update", "remove-existing"})) +
                                        "; echo QUARN-STATUS=$?; sleep 600");
    ASSERT_TRUE(terminal.waitFor("Password:") || terminal.screen().find("Choose identity") != std::string::npos)
        << terminal.screen() << logText();
    std::string screen = terminal.screen();
    EXPECT_NE(screen.find("AUTHENTICATING FOR OrvantaHelperTool.Administer"), std::string::npos) << screen;
    // Other tests may have made administrators of their own: choose this one by its number.
    if (screen.find("Choose identity") != std::string::npos) {
        const auto number = identityNumber(screen, administrator.name());
        ASSERT_TRUE(number) << screen;
        terminal.type(*number);
        ASSERT_TRUE(terminal.waitFor("Password:")) << terminal.screen();
    }
    terminal.type(*administrator.password());
    ASSERT_TRUE(terminal.waitFor("QUARN-STATUS=")) << terminal.screen() << logText();
    screen = terminal.screen();
    EXPECT_NE(screen.find("==== AUTHENTICATION COMPLETE"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Database updated successfully: 2.2"), std::string::npos) << screen << logText();
    EXPECT_NE(screen.find("QUARN-STATUS=0"), std::string::npos) << screen;
}

TEST_F(QuarnPromptTest, WithoutATerminalNobodyIsAskedAndTheDaemonRefuses)
{
    auto command = asTestUser({"--update", "remove-existing"});
    const std::string program = command.front();
    command.erase(command.begin());
    const QuarnRun run = runQuarn(command, {}, program);
    EXPECT_EQ(run.records.back(),
              "Error updating virus defs Error Domain=NSOSStatusErrorDomain Code=-60005 \"Only an administrator may "
              "remove the installed definitions\". Current version string: 1.1")
        << run.text() << logText();
    EXPECT_EQ(run.status, 5);
}

}  // namespace
}  // namespace ov::cli_test
