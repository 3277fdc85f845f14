/*
 * Pins the exact paths that Paths hands out and the fallbacks it takes when an environment
 * variable or a passwd entry is missing or unusable. Most tests run a table of cases in a loop,
 * with SCOPED_TRACE naming the row so that a failure points at it. Changes to process-wide state
 * are contained: the fixture saves and restores the environment variables it assigns, and the root
 * that is read once per process is read in a forked child. The last test compares the monitoring
 * lists with each other instead of with literals, so it also covers entries added later.
 */
#include "platform/paths/Paths.h"

#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ov {
namespace {

using ov::testing::TempDir;

TEST(PathsTest, EveryLocationLivesUnderTheRoot)
{
    TempDir folder;
    for (const std::filesystem::path& root : {std::filesystem::path("/"), folder.path()}) {
        const Paths paths(root);
        // The expected strings begin with a slash, so the root "/" needs an empty prefix: with "/"
        // as prefix the tmp row would expect "//tmp".
        const std::string prefix = root == "/" ? "" : root.string();
        struct Case {
            const char* name;
            std::filesystem::path actual;
            std::string expected;
        };
        // The table is rebuilt for each root because the middle column is computed from `paths` as
        // the row is made.
        const std::vector<Case> cases = {
            {"productSupport", paths.productSupport(), "/var/lib/orvanta"},
            {"settings", paths.settings(), "/var/lib/orvanta/Settings"},
            {"settingsUsers", paths.settingsUsers(), "/var/lib/orvanta/Settings/Users"},
            {"logs", paths.logs(), "/var/lib/orvanta/Logs"},
            {"quarantine", paths.quarantine(), "/var/lib/orvanta/Quarantine"},
            {"ostrellCertificates", paths.ostrellCertificates(), "/var/lib/orvanta/Ostrell/Certificates"},
            {"engine", paths.engine(), "/usr/local/Orvanta3"},
            {"engineEtc", paths.engineEtc(), "/usr/local/Orvanta3/etc"},
            {"engineDatabases", paths.engineDatabases(), "/usr/local/Orvanta3/share/clamav"},
            {"engineBin", paths.engineBin(), "/usr/local/Orvanta3/bin"},
            {"privilegedHelperTools", paths.privilegedHelperTools(), "/usr/local/libexec/orvanta"},
            {"systemUnit", paths.systemUnit("OrvantaHelperTool"), "/etc/systemd/system/OrvantaHelperTool.service"},
            {"systemUnit socket", paths.systemUnit("OrvantaHelperToolUpdater", "socket"),
             "/etc/systemd/system/OrvantaHelperToolUpdater.socket"},
            {"userUnit", paths.userUnit("orvanta-ui-helper"), "/etc/systemd/user/orvanta-ui-helper.service"},
            {"systemAutostartEntry", paths.systemAutostartEntry("x.UI-Helper"), "/etc/xdg/autostart/x.UI-Helper.desktop"},
            {"runFolder", paths.runFolder(), "/run/orvanta"},
            {"serviceSocket", paths.serviceSocket("OrvantaHelperTool"), "/run/orvanta/OrvantaHelperTool"},
            {"tmp", paths.tmp(), "/tmp"},
            {"systemScanPlaceholders", paths.systemScanPlaceholders(), "/var/lib/orvanta/System Scan"},
            {"mainApplication", paths.mainApplication(), "/Applications/Orvanta.app"},
            {"commandLineProgram", paths.commandLineProgram(), "/usr/local/bin/Quarn"},
            {"polkitActions", paths.polkitActions(), "/usr/share/polkit-1/actions"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " under " + root.string());
            // Compared as strings on purpose: path equality goes by elements and would take
            // "/run//orvanta" for "/run/orvanta", hiding a doubled separator.
            EXPECT_EQ(c.actual.string(), prefix + c.expected);
        }
        EXPECT_EQ(paths.root(), root);
    }
}

// The function takes the variable's value as an argument, so these rules can be tested without
// touching the environment or the cached system instance.
TEST(PathsTest, RootFromEnvironmentTakesOnlyAnAbsoluteValue)
{
    struct Case {
        const char* name;
        const char* value;
        std::filesystem::path root;
    };
    // A null pointer is what getenv gives for an unset variable. The empty string is a separate
    // row because a variable can be set to nothing; both must end at "/".
    const std::vector<Case> cases = {
        {"unset", nullptr, "/"},
        {"slash", "/", "/"},
        {"absolute", "/tmp/x", "/tmp/x"},
        {"relative", "relative", "/"},
        {"empty", "", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Paths::rootFromEnvironment(c.value), c.root);
    }
}

// Runs in a child so that the one reading of the variable happens under this test's value; no
// other test of this program calls Paths::system().
TEST(PathsTest, SystemReadsTheRootOnce)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("ORVANTA_ROOT", "/tmp/x", 1);
        // The first call to system() fixes the root for the rest of the child's life. The results
        // are kept in bools and passed on through the exit status, since a failed expectation in
        // the child would not be counted by the parent.
        const bool first = Paths::system().root() == "/tmp/x" && Paths::system().logs() == "/tmp/x/var/lib/orvanta/Logs";
        ::setenv("ORVANTA_ROOT", "/elsewhere", 1);
        // The variable now says /elsewhere, so a second reading of it would show up here as a
        // changed root.
        const bool second = Paths::system().root() == "/tmp/x";
        ::_exit(first && second ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WIFEXITED comes first because an exit status has a meaning only after a normal exit; a child
    // ended by a signal fails here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(PathsTest, KernelAndConfigurationRootsIgnoreThePrefixAndCanBeReplaced)
{
    const Paths paths("/srv/sandbox");
    EXPECT_EQ(paths.procRoot(), "/proc");
    EXPECT_EQ(paths.sysRoot(), "/sys");
    EXPECT_EQ(paths.etcRoot(), "/etc");

    // Each call returns a changed copy, so the chain must carry the earlier replacements along:
    // the /proc root set first has to survive the two calls after it.
    const Paths fixture = paths.withProcRoot("/f/proc").withSysRoot("/f/sys").withEtcRoot("/f/etc");
    EXPECT_EQ(fixture.procRoot(), "/f/proc");
    EXPECT_EQ(fixture.sysRoot(), "/f/sys");
    EXPECT_EQ(fixture.etcRoot(), "/f/etc");
    EXPECT_EQ(fixture.root(), "/srv/sandbox");
    // The logs hang on the root alone, so replacing the other three roots must not move them.
    EXPECT_EQ(fixture.logs(), paths.logs());
    EXPECT_EQ(paths.procRoot(), "/proc");  // the original is unchanged
    EXPECT_EQ(paths.withSysRoot("/f/sys").procRoot(), "/proc");
}

// Puts the three variables back after each test, even one that stopped at a fatal assertion, so
// that no assignment leaks into the other tests of this process. The autostart test uses it as
// well.
class OwnUserLogsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order is fixed: TearDown restores by index, 0 for XDG_STATE_HOME, 1 for HOME and 2
        // for XDG_CONFIG_HOME.
        saved_ = {saveVariable("XDG_STATE_HOME"), saveVariable("HOME"), saveVariable("XDG_CONFIG_HOME")};
    }
    void TearDown() override
    {
        restoreVariable("XDG_STATE_HOME", saved_[0]);
        restoreVariable("HOME", saved_[1]);
        restoreVariable("XDG_CONFIG_HOME", saved_[2]);
    }
    // Null removes the variable, while "" leaves it set but empty; the case tables rely on the
    // difference.
    static void assign(const char* name, const char* value)
    {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }

private:
    static std::optional<std::string> saveVariable(const char* name)
    {
        // The pointer leads into the environment and may go stale with the next setenv, so the
        // text is copied at once.
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void restoreVariable(const char* name, const std::optional<std::string>& value)
    {
        // A variable that was unset before the test is unset again, not left behind as an empty
        // one.
        assign(name, value ? value->c_str() : nullptr);
    }

    std::vector<std::optional<std::string>> saved_;
};

TEST_F(OwnUserLogsTest, FollowsTheStateHomeThenHomeThenThePasswdEntry)
{
    const passwd* own = ::getpwuid(::getuid());
    ASSERT_NE(own, nullptr);
    // The home is copied into a path here because getpwuid returns static storage that a later
    // passwd lookup may overwrite.
    const std::filesystem::path passwdLogs = std::filesystem::path(own->pw_dir) / ".local/state/orvanta";
    struct Case {
        const char* name;
        const char* stateHome;
        const char* home;
        std::filesystem::path expected;
    };
    // The rows go down the ladder one step at a time. A relative or empty value counts as unset:
    // with XDG_STATE_HOME "state" the answer comes from HOME, and with HOME "u" it comes from the
    // passwd entry.
    const std::vector<Case> cases = {
        {"state home", "/state", "/home/u", "/state/orvanta"},
        {"relative state home", "state", "/home/u", "/home/u/.local/state/orvanta"},
        {"empty state home", "", "/home/u", "/home/u/.local/state/orvanta"},
        {"home only", nullptr, "/home/u", "/home/u/.local/state/orvanta"},
        {"relative home", nullptr, "u", passwdLogs},
        {"neither", nullptr, nullptr, passwdLogs},
    };
    // This root turns up in none of the expected values: a user's own logs do not follow the
    // prefix.
    const Paths paths("/srv/sandbox");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        assign("XDG_STATE_HOME", c.stateHome);
        assign("HOME", c.home);
        EXPECT_EQ(paths.ownUserLogs(), c.expected);
    }
    EXPECT_EQ(Paths::userLogs("/home/other"), "/home/other/.local/state/orvanta");
    // These results have no leading slash. Joining an absolute path onto a home folder would
    // discard the home.
    EXPECT_EQ(Paths::userOwnUnitBelowHome("x.Watcher"), ".config/systemd/user/x.Watcher.service");
    EXPECT_EQ(Paths::userOwnAutostartEntryBelowHome("x.Watcher"), ".config/autostart/x.Watcher.desktop");
}

TEST_F(OwnUserLogsTest, TheAutostartFolderFollowsTheConfigHomeThenHomeThenThePasswdEntry)
{
    const passwd* own = ::getpwuid(::getuid());
    ASSERT_NE(own, nullptr);
    const std::filesystem::path passwdAutostart = std::filesystem::path(own->pw_dir) / ".config/autostart";
    struct Case {
        const char* name;
        const char* configHome;
        const char* home;
        std::filesystem::path expected;
    };
    // The same ladder as for the logs, with XDG_CONFIG_HOME as its first step and
    // .config/autostart below the home.
    const std::vector<Case> cases = {
        {"config home", "/config", "/home/u", "/config/autostart"},
        {"relative config home", "config", "/home/u", "/home/u/.config/autostart"},
        {"home only", nullptr, "/home/u", "/home/u/.config/autostart"},
        {"neither", nullptr, nullptr, passwdAutostart},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        assign("XDG_CONFIG_HOME", c.configHome);
        assign("HOME", c.home);
        EXPECT_EQ(Paths::ownAutostartFolder(), c.expected);
    }
}

TEST(PathsTest, HomeFolderOfUserReadsThePasswdFileUnderTheEtcRoot)
{
    TempDir etc;
    // The malformed line stands in the middle so that carol, listed after it, proves that reading
    // goes on. The user x..y has a complete entry with an absolute home, so only the check of the
    // name can refuse it.
    etc.writeFile("passwd",
                  "root:x:0:0:root:/root:/bin/bash\n"
                  "alice:x:1000:1000:Alice Example,,,:/home/alice:/bin/bash\n"
                  "not a passwd line\n"
                  "bob:x:1001:1001::relative/home:/bin/sh\n"
                  "x..y:x:1002:1002::/home/xy:/bin/sh\n"
                  "carol:x:1003:1003::/home/carol:/bin/sh\n");
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> home;
    };
    const std::vector<Case> cases = {
        {"alice", "/home/alice"},
        {"root", "/root"},
        {"carol", "/home/carol"},  // after a malformed line
        {"ali", std::nullopt},     // no prefix match
        {"nobody-here", std::nullopt},
        {"bob", std::nullopt},     // a home that is not absolute
        {"x..y", std::nullopt},    // refused before the lookup
        {"../alice", std::nullopt},
        {"al/ice", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Paths::homeFolderOfUser(c.name, etc.path()), c.home);
    }
    // With no passwd file to open, the answer is the same as for an unknown user.
    EXPECT_EQ(Paths::homeFolderOfUser("alice", etc / "absent"), std::nullopt);
}

TEST(PathsTest, FitsSocketAddressAllowsAtMost107Bytes)
{
    struct Case {
        const char* name;
        std::filesystem::path path;
        bool fits;
    };
    // The slash is one byte, so 1 + 106 = 107 is the longest path that fits and 1 + 107 = 108 the
    // first that does not: Linux gives the address 108 bytes, of which the NUL takes one. The
    // empty path is short enough but is refused.
    const std::vector<Case> cases = {
        {"107 bytes", "/" + std::string(106, 's'), true},
        {"108 bytes", "/" + std::string(107, 's'), false},
        {"empty", "", false},
        {"daemon socket", Paths("/").serviceSocket("OrvantaHelperTool"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Paths::fitsSocketAddress(c.path), c.fits);
    }
}

// Covers the refusals: the mount folders themselves, a name that merely begins like one (/mediax),
// a path one level too deep (/media/alice/stick/deeper) and a trailing slash with no entry after
// it (/mnt/).
TEST(PathsTest, OnlyEntriesOfTheMountFoldersOnAnotherFileSystemAreVolumeMountPoints)
{
    // No such path here is a mount point of its own; the real mount is tested with the monitor's
    // loop-mounted volume.
    for (const std::string path : {"/media", "/mnt", "/run/media", "/", "", "/home", "/tmp/x", "/mediax/stick",
                                   "/media/alice/stick/deeper", "/mnt/"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(Paths::isVolumeMountPoint(path));
    }
    TempDir folder;
    EXPECT_FALSE(Paths::isVolumeMountPoint(folder.path().string()));
}

TEST(PathsTest, NoLaunchFolderIsExcludedFromOnAccessMonitoringAndEachIsWatched)
{
    // Adding the slash makes the comparison go by whole names: /var/lib is inside /var, but
    // /variant is not. A folder counts as inside itself.
    const auto inside = [](const std::string& path, const std::string& folder) {
        return path == folder || path.starts_with(folder + "/");
    };
    std::vector<std::string> launch = Paths::launchFolders();
    // The entries below a home are relative, so one sample home turns them into full paths
    // comparable with the others.
    for (const auto& below : Paths::launchFoldersBelowHome())
        launch.push_back("/home/alice/" + below);
    // Folders watched without exclusions are watched all the same, so they count for the final
    // check.
    std::vector<std::string> watched = Paths::onAccessWatchedFolders();
    for (const auto& folder : Paths::onAccessUnexcludedFolders())
        watched.push_back(folder);
    for (const auto& folder : launch) {
        SCOPED_TRACE(folder);
        for (const auto& excluded : Paths::onAccessExcludedFolders()) {
            // Both directions matter: an excluded folder around a launch folder would hide all of
            // it, and one within it would hide a part.
            EXPECT_FALSE(inside(folder, excluded) || inside(excluded, folder)) << excluded;
        }
        for (const auto& below : Paths::onAccessExcludedBelowHome()) {
            EXPECT_FALSE(inside(folder, "/home/alice/" + below)) << below;
        }
        // One watched folder at or above the launch folder is enough, as /etc would be for
        // /etc/systemd/system.
        EXPECT_TRUE(std::any_of(watched.begin(), watched.end(), [&](const auto& w) { return inside(folder, w); }));
    }
}

}  // namespace
}  // namespace ov
