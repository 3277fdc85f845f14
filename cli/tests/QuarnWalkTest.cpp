// Quarn's argument walk where no daemon is needed: the usage, the words it refuses before sending
// anything, a daemon that cannot be reached, and the clean-up of old login items.
#include "cli/tests/QuarnTestSupport.h"

#include "platform/paths/Paths.h"

#include <unistd.h>

namespace ov::cli_test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: Quarn [--version] [--update [remove-existing | --file database_file.QRNZ]] [--quick-scan] "
    "[--remove-loginitems] [--parse-logs updates|scans [start-date date] [end-date date]] "
    "[--prune-logs [number of days]]";

// No daemon is started here, so each answer has to come from the walk itself. The records are
// compared whole, and a failed attempt to connect would add a proxyError line and end with 4.
TEST_F(QuarnTest, TheWalkAnswersBadWordsWithoutTheDaemon)
{
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> records;
        // 1 for words Quarn does not accept and 2 for a database path that is missing or not
        // absolute. The usage ends with 0 when nothing was asked and with 1 when the words given
        // name no command.
        int status;
    };
    // 0, -5 and a word without digits get the same message, and --parse-logs without a kind of
    // record prints not even its header line.
    const std::vector<Case> cases = {
        {"no options: the usage", {}, {std::string(kUsage)}, 0},
        {"only a path, which belongs to --update: the usage, instead of waiting for ever", {"/x"}, {std::string(kUsage)}, 1},
        {"only words that belong to --update", {"remove-existing", "--FILE"}, {std::string(kUsage)}, 1},
        {"an unknown word, echoed lower-cased", {"--BOGUS"}, {"Unknown command --bogus"}, 1},
        {"--verbose before --parse-logs", {"--verbose", "--parse-logs", "u"}, {"Unknown command --verbose"}, 1},
        {"a relative database path", {"--update", "--file", "Defs.QRNZ"},
         {"Please supply a full/absolute path to the database file"}, 2},
        {"no database path", {"-u", "--file"}, {"Please supply a full/absolute path to the database file"}, 2},
        {"a day count of 0", {"--prune-logs", "0"}, {"Please enter a number of days > 0"}, 1},
        {"a negative day count", {"--prune-logs", "-5"}, {"Please enter a number of days > 0"}, 1},
        {"a day count without digits", {"--prune-logs", "many"}, {"Please enter a number of days > 0"}, 1},
        {"--logfile with no path after it", {"--parse-logs", "scans", "-l"},
         {"Please supply the path of a log file after -l"}, 1},
        {"--parse-logs alone lists nothing", {"--parse-logs"}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QuarnRun run = runQuarn(c.arguments);
        EXPECT_EQ(run.records, c.records) << run.text();
        EXPECT_EQ(run.status, c.status);
        // The records hold the terminal output only, so standard error is searched on its own.
        EXPECT_EQ(run.errors.find("Could not create default right"), std::string::npos) << run.errors;
    }
}

// Nothing listens at the socket here, so each command fails at connecting and has to end by
// itself.
TEST_F(QuarnTest, ACommandTheDaemonCannotHearEndsWithFour)
{
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        // Lines printed before the connection error: --prune-logs without a number first names its
        // default of 120 days.
        std::vector<std::string> before;
    };
    const std::vector<Case> cases = {
        {"--version", {"--version"}, {}},
        {"--quick-scan", {"-QS"}, {}},
        {"--prune-logs", {"--prune-logs"}, {"Pruning logs older than 120 days"}},
        {"--update", {"--update"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QuarnRun run = runQuarn(c.arguments);
        EXPECT_EQ(run.status, 4) << run.text();
        // This has to stop the test on a mismatch: the std::equal below reads as many records as
        // "before" holds, and back() needs at least one.
        ASSERT_EQ(run.records.size(), c.before.size() + 1) << run.text();
        EXPECT_TRUE(std::equal(c.before.begin(), c.before.end(), run.records.begin()));
        EXPECT_TRUE(run.records.back().starts_with("proxyError: Error Domain=ov.xpc Code=2 \"connecting to " +
                                                   socket().string()))
            << run.text();
    }
}

// The user's own autostart entries whose program names the product go; nothing else does.
TEST_F(QuarnTest, OldLoginItemsAreTheUsersOwnOrvantaEntries)
{
    const fs::path config = root_ / "config";
    const fs::path autostart = config / "autostart";
    const fs::path elsewhere = root_ / "elsewhere";
    // In the file this is \s, the desktop entry escape for a blank, so the program is "Orvanta UI
    // Helper"; --tray, after a plain blank, is an argument.
    root_.writeFile("config/autostart/orvanta-helper.desktop",
                    "[Desktop Entry]\nType=Application\nExec=/usr/local/bin/Orvanta\\sUI\\sHelper --tray\n");
    // The quotes keep the blank inside the program's path. The name counts in a folder and in
    // capitals too.
    root_.writeFile("config/autostart/agent.desktop", "[Desktop Entry]\nExec=\"/opt/My ORVANTA/agent\" -x\n");
    // The name is only in an argument and the program is firefox, so the entry stays.
    root_.writeFile("config/autostart/firefox.desktop", "[Desktop Entry]\nExec=/usr/bin/firefox --orvanta\n");
    // Only the Exec of the [Desktop Entry] group counts; the program of an action does not get the
    // entry removed.
    root_.writeFile("config/autostart/actions.desktop",
                    "[Desktop Entry]\nExec=/usr/bin/true\n[Desktop Action x]\nExec=/usr/bin/orvanta\n");
    root_.writeFile("config/autostart/orvanta.txt", "[Desktop Entry]\nExec=/usr/bin/orvanta\n");
    // A link is neither read nor removed, and what it points to stays.
    const fs::path target = root_.writeFile("elsewhere/orvanta.desktop", "[Desktop Entry]\nExec=/usr/bin/orvanta\n");
    fs::create_symlink(target, autostart / "linked.desktop");

    const QuarnRun first = runQuarn({"--remove-loginitems"}, {"XDG_CONFIG_HOME=" + config.string()});
    // The order is by name: agent was written after orvanta-helper but comes first.
    EXPECT_EQ(first.records, (std::vector<std::string>{"Removing " + (autostart / "agent.desktop").string(),
                                                       "Removing " + (autostart / "orvanta-helper.desktop").string()}))
        << first.text();
    EXPECT_EQ(first.status, 0);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(autostart))
        left.push_back(entry.path().filename().string());
    // directory_iterator gives the entries in no set order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"actions.desktop", "firefox.desktop", "linked.desktop", "orvanta.txt"}));
    EXPECT_TRUE(fs::exists(target));

    // The four entries left do not match, so a second run finds nothing to remove and still ends
    // with 0.
    const QuarnRun second = runQuarn({"--remove-loginitems"}, {"XDG_CONFIG_HOME=" + config.string()});
    EXPECT_EQ(second.records, (std::vector<std::string>{"No login items to remove"}));
    EXPECT_EQ(second.status, 0);
    // No autostart folder at all.
    const QuarnRun none = runQuarn({"--remove-loginitems"}, {"XDG_CONFIG_HOME=" + (root_ / "none").string()});
    EXPECT_EQ(none.records, (std::vector<std::string>{"No login items to remove"}));
    EXPECT_EQ(none.status, 0);
}

}  // namespace
}  // namespace ov::cli_test
