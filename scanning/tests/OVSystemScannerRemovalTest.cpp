/*
 * Exercises OVSystemScanner::deleteInfectionWithID on a made-up machine tree and checks which
 * files, units, processes and settings are gone, which survive, and what error and log come back.
 * A test lays out files, then usually passes malware definitions and an ID to the fixture's
 * remove(), which writes the definitions, builds a fresh scanner and runs the removal. The
 * scanner's contact with service units and installed profiles goes through the environment, where
 * a recorder and a callback stand in for the real system. The definitions helper is shared by the
 * suite, while the tree, the recorder and the profile list belong to one test. Some tests hand
 * files to another user, so they need the right to change ownership.
 */
#include "scanning/OVSystemScanner.h"

#include "platform/dispatch/Dispatch.h"
#include "platform/plist/PropertyList.h"
#include "platform/process/Process.h"
#include "scanning/tests/SystemScanTestSupport.h"
#include "testsupport/StandardErrorCapture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::malwareDefinition;
using testing::StandardErrorCapture;
using testing::SystemScanMachine;

// Records what it is asked to do to units; changes nothing.
struct RecordingServiceManager final : services::ServiceManager {
    // Entries stay in call order and duplicates are kept, so a test can compare the whole sequence
    // and not just the set of units touched.
    std::vector<std::string> calls;
    Expected<void> stopUnit(const services::Unit& unit) override { return record("stop", unit); }
    Expected<void> disableUnit(const services::Unit& unit) override { return record("disable", unit); }
    Expected<void> startUnit(const services::Unit& unit) override { return record("start", unit); }
    // Backs the three overrides. It returns success, so the scanner carries on as if the unit had
    // obeyed.
    Expected<void> record(const char* operation, const services::Unit& unit)
    {
        const char* scope = unit.scope == services::Unit::Scope::System ? "system"
                            : unit.scope == services::Unit::Scope::User ? "user"
                                                                        : "all users";
        // The user is added only when it is set: a system unit reads "stop evil.service (system)",
        // one of alice's reads "stop evil.service (user alice)".
        calls.push_back(std::string(operation) + " " + unit.name + " (" + scope +
                        (unit.user.empty() ? "" : " " + unit.user) + ")");
        return {};
    }
};

// Bundles what a rewrite of a file could lose, so that one comparison covers user, group and
// permission bits.
struct Owner {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    friend bool operator==(const Owner&, const Owner&) = default;
};

// Uses lstat, so a link would report itself and not its target. The mask drops the file type bits:
// a regular file's 0100640 becomes 0640. A failed lstat marks the test failed but does not stop
// it.
Owner ownerOf(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return Owner{info.st_uid, info.st_gid, info.st_mode & 07777};
}

// The one number serves as both user and group ID. Ownership is changed first because chown can
// clear set-ID bits, which a chmod before it would lose. A failed ASSERT here leaves this helper
// only; the calling test runs on.
void giveTo(const fs::path& path, uid_t uid, mode_t mode)
{
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

class OVSystemScannerRemovalTest : public ::testing::Test {
public:  // the tables' steps reach the fixture through a reference
    // Runs once before the suite's first test, so the tests share one definitions helper; what
    // differs between them is the directory they pass to it.
    static void SetUpTestSuite() { definitions_ = new testing::SystemScanDefinitions; }
    static void TearDownTestSuite()
    {
        delete definitions_;
        definitions_ = nullptr;
    }

    // The result points back into the fixture, through the captured this and the address of
    // services_, so a scanner built from it must not outlive the test.
    OVSystemScannerEnvironment environment()
    {
        OVSystemScannerEnvironment result;
        result.paths = machine_.paths();
        result.definitions = definitions_->file(machine_ / "defs");
        // BadInputRemovesNothing relies on this number: its definition that asks for 9999 must
        // count as too new for 4265.
        result.helperBuildNumber = 4265;
        // Reads profiles_ at the time of the call, so a test sets the list before it calls
        // remove().
        result.installedProfiles = [this] { return profiles_; };
        result.serviceManager = &services_;
        result.safariHomePage = "https://start.example/";
        return result;
    }

    // The definitions are on disk before the scanner exists, and the scanner lives for this one
    // call. A test can therefore call this repeatedly with different definitions, and whatever a
    // later call finds comes from the tree and not from an earlier scanner.
    Expected<void> remove(const Array& definitions, std::int64_t id)
    {
        definitions_->write(machine_ / "defs", definitions);
        OVSystemScanner scanner(environment());
        return scanner.deleteInfectionWithID(id);
    }

    // Gives the full path inside the made-up tree. Definitions need this form, since a bare
    // "/etc/..." would name the real machine.
    std::string at(std::string_view relative) const { return (machine_ / relative).string(); }
    std::string inHome(std::string_view user, std::string_view relative) const
    {
        return (machine_.home(user) / relative).string();
    }

    static testing::SystemScanDefinitions* definitions_;
    SystemScanMachine machine_;
    RecordingServiceManager services_;
    // Empty unless a test fills it, so by default the scanner gets no profile listing at all,
    // which is distinct from an empty list.
    std::optional<std::vector<std::string>> profiles_;
};

testing::SystemScanDefinitions* OVSystemScannerRemovalTest::definitions_ = nullptr;

TEST_F(OVSystemScannerRemovalTest, RemovalDeletesExactlyTheListedItemsAndStopsTheirUnits)
{
    // One path for each kind of rule in definition 2: unit files, a wants entry, an autostart
    // entry, a helper, a whole folder and a pattern match. The two system paths for evil.service
    // are why its stop and disable pair is expected twice below.
    const std::vector<std::string> removed = {
        at("etc/systemd/system/evil.service"),
        at("etc/systemd/system/multi-user.target.wants/evil.service"),
        inHome("alice", ".config/systemd/user/evil.service"),
        inHome("bob", ".config/autostart/evil.desktop"),
        at("usr/local/libexec/evil-helper"),
        at("opt/evil"),
        inHome("alice", ".local/share/evil/dropped.js"),
    };
    // Near misses: "evil-helper2" and "opt/evil-twin" merely begin like a removed path, and
    // keep.txt sits beside dropped.js but does not end in .js.
    const std::vector<std::string> kept = {
        at("etc/systemd/system/good.service"), at("usr/local/libexec/evil-helper2"), at("opt/evil-twin/file"),
        inHome("alice", ".local/share/evil/keep.txt"), inHome("bob", ".config/autostart/good.desktop")};
    for (const std::string& path : removed) {
        // opt/evil has to be a folder, so it is not written as a file here; the write of
        // opt/evil/bin/tool creates it.
        if (path != at("opt/evil"))
            SystemScanMachine::write(path);
    }
    SystemScanMachine::write(at("opt/evil/bin/tool"));  // a folder with all in it
    for (const std::string& path : kept)
        SystemScanMachine::write(path);

    // ALIAS stands for an entry of "Aliases", so "ALIAS-helper" becomes "evil-helper". The pattern
    // is matched below its start path: "evil/dropped.js" fits, "evil/keep.txt" does not.
    // Definition 1 names good.service, which must survive because ID 2 is the one asked for.
    const Array definitions{
        malwareDefinition("1", "Other.Family", Dictionary{{"Files to Remove", Array{at("etc/systemd/system/good.service")}}}),
        malwareDefinition(
            "2", "Evil.Family",
            Dictionary{{"Aliases", Array{"evil"}},
                       {"Launchd files",
                        Array{at("etc/systemd/system/ALIAS.service"),
                              at("etc/systemd/system/multi-user.target.wants/ALIAS.service"),
                              "~/.config/systemd/user/ALIAS.service", "~/.config/autostart/ALIAS.desktop"}},
                       {"Privileged Helpers", Array{at("usr/local/libexec/ALIAS-helper")}},
                       {"Files to Remove", Array{at("opt/ALIAS")}},
                       {"RegEx Patterns", Array{Dictionary{{"Start Path", inHome("alice", ".local/share")},
                                                           {"Patterns", Array{"evil/.*\\.js"}}}}}})};
    const auto result = remove(definitions, 2);
    ASSERT_TRUE(result) << result.error().reason;
    // symlink_status does not follow links, so a leftover dangling link would still count as
    // present.
    for (const std::string& path : removed)
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    for (const std::string& path : kept)
        EXPECT_TRUE(fs::exists(path)) << path;
    // Units are stopped and disabled by their scope; an autostart entry needs nothing.
    EXPECT_EQ(services_.calls, (std::vector<std::string>{
                                   "stop evil.service (system)", "disable evil.service (system)",
                                   "stop evil.service (system)", "disable evil.service (system)",
                                   "stop evil.service (user alice)", "disable evil.service (user alice)"}));

    // Nothing left: a second removal finds nothing and succeeds; an ID no definition has, too.
    EXPECT_TRUE(remove(definitions, 2));
    EXPECT_TRUE(remove(definitions, 404));
    EXPECT_TRUE(fs::exists(at("etc/systemd/system/good.service")));
}

// A found path kills the processes that run from it or from below it, and no other.
TEST_F(OVSystemScannerRemovalTest, OnlyTheProcessesBelowAFoundPathAreKilled)
{
    // The second folder's name starts with the first one's, so a plain string prefix test on
    // "opt/evil" would wrongly take in "opt/evil-twin".
    const fs::path inside = machine_ / "opt/evil/bin/sleep";
    const fs::path alike = machine_ / "opt/evil-twin/sleep";
    // The processes must run from files inside the tree, because the match goes by the
    // executable's path. Copies of a real program give each process a path of its own.
    for (const fs::path& copy : {inside, alike}) {
        fs::create_directories(copy.parent_path());
        fs::copy_file("/bin/sleep", copy);
        fs::permissions(copy, fs::perms(0755));
    }
    struct Running {
        std::unique_ptr<process::Process> process;
        // Filled by the exit callback; an empty value means that no exit has been delivered yet.
        std::optional<process::Termination> end;
    };
    // The exit callback holds a raw pointer to its Running. Keeping the records behind unique_ptr
    // leaves them in place when the vector grows and moves its elements.
    std::vector<std::unique_ptr<Running>> running;
    for (const fs::path& program : {inside, alike}) {
        auto child = std::make_unique<Running>();
        process::ProcessCallbacks callbacks;
        Running* record = child.get();
        callbacks.onExit = [record](process::Termination end) { record->end = end; };
        process::LaunchSpec spec;
        spec.program = program;
        // Five minutes is far longer than the waits below, so a process that ends during the test
        // was ended from outside.
        spec.arguments = {"300"};
        auto launched = process::Process::launch(std::move(spec), std::move(callbacks), dispatch::mainQueue(),
                                                 dispatch::mainQueue());
        ASSERT_TRUE(launched) << launched.error().reason;
        child->process = std::move(*launched);
        running.push_back(std::move(child));
    }
    // Both run their copies: the executable links name them.
    ASSERT_TRUE(dispatch::runMainUntil(
        [&] {
            // Before a new child has executed its program, this link still names the parent's.
            // Starting the removal that early could miss the process under opt/evil and make the
            // test flaky.
            return fs::read_symlink("/proc/" + std::to_string(running[0]->process->pid()) + "/exe") == inside &&
                   fs::read_symlink("/proc/" + std::to_string(running[1]->process->pid()) + "/exe") == alike;
        },
        10s));
    const auto result =
        remove(Array{malwareDefinition("3", "Evil.Runner", Dictionary{{"Files to Remove", Array{at("opt/evil")}}})}, 3);
    ASSERT_TRUE(result) << result.error().reason;
    // The exit is reported through the main queue, so the queue has to run for end to be set;
    // merely sleeping would never show it.
    ASSERT_TRUE(dispatch::runMainUntil([&] { return running[0]->end.has_value(); }, 10s));
    // The signal shows that the process was killed and did not finish on its own.
    EXPECT_EQ(running[0]->end->signal, SIGKILL);
    // Delivers callbacks already waiting on the queue, so that a wrongly killed second process
    // would show in the next check.
    dispatch::drainMainQueueForTesting();
    EXPECT_FALSE(running[1]->end.has_value()) << "the program merely named alike runs on";
    EXPECT_TRUE(running[1]->process->isRunning());
    EXPECT_FALSE(fs::exists(machine_ / "opt/evil"));
}

TEST_F(OVSystemScannerRemovalTest, LinksInAHomeAreRemovedNeverFollowed)
{
    // A link at a found path is removed; what it points at keeps its bytes.
    const fs::path target = SystemScanMachine::write(machine_ / "etc/precious/data", "kept bytes");
    fs::create_directories(machine_.home("alice") / ".config");
    // The link points at the folder that holds data, so a removal that followed it would take the
    // kept file too.
    fs::create_symlink(target.parent_path(), machine_.home("alice") / ".config/evil");
    // A link on the way to a found path is not passed: the removal fails and says so.
    fs::create_symlink(target.parent_path(), machine_.home("bob") / ".cache");
    StandardErrorCapture captured;
    // "~" is tried in the users' homes. Alice's ".config/evil" is itself a link, while bob's
    // ".cache/data" leads through a link to the same precious file, so one target guards both
    // cases.
    const auto result = remove(
        Array{malwareDefinition("4", "Evil.Links", Dictionary{{"Files to Remove", Array{"~/.config/evil", "~/.cache/data"}}})},
        4);
    const std::string log = captured.text();
    // Looks at the link itself. The removal fails as a whole because of bob's path, yet alice's
    // link is gone: one path that cannot be removed does not hold back the other.
    EXPECT_FALSE(fs::exists(fs::symlink_status(machine_.home("alice") / ".config/evil")));
    EXPECT_EQ(testing::readFile(target), "kept bytes");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().domain, "OrvantaHelperTool.DeleteInfection");
    EXPECT_EQ(result.error().code, 2);
    EXPECT_EQ(result.error().reason, "Infection not deleted fully");
    // The log names the path as the rule reached it through bob's home, not the file the link
    // leads to.
    EXPECT_NE(log.find(inHome("bob", ".cache/data") + " still present"), std::string::npos) << log;
    EXPECT_NE(log.find("Live System Infection not removed"), std::string::npos);
}

TEST_F(OVSystemScannerRemovalTest, GuardedPathsAreNeverRemovedAndTheRemovalSaysSo)
{
    // A file inside the home shows more than the home's survival would: its contents must not have
    // been emptied out either.
    SystemScanMachine::write(inHome("alice", "Documents/letter"), "mine");
    SystemScanMachine::write(machine_.paths().quarantine() / "item", "quarantined");
    StandardErrorCapture captured;
    // The rules name a home, a folder above every home, and a file in the product's folder.
    const auto result = remove(Array{malwareDefinition(
                                   "5", "Greedy", Dictionary{{"Files to Remove",
                                                              Array{"~", at("home"), (machine_.paths().quarantine() / "item").string()}}})},
                               5);
    const std::string log = captured.text();
    EXPECT_EQ(testing::readFile(machine_.home("alice") / "Documents/letter"), "mine");
    EXPECT_EQ(testing::readFile(machine_.paths().quarantine() / "item"), "quarantined");
    ASSERT_FALSE(result);
    // Code 2 means that something found is still there. A guarded path is thus reported as left
    // behind and is not quietly skipped as if it were clean.
    EXPECT_EQ(result.error().code, 2);
    EXPECT_NE(log.find(machine_.home("alice").string() + " still present"), std::string::npos) << log;
    EXPECT_NE(log.find(at("home") + " still present"), std::string::npos);
}

TEST_F(OVSystemScannerRemovalTest, AnImmutableFileGoesOnTheSecondTry)
{
    const fs::path file = SystemScanMachine::write(machine_ / "opt/locked/evil", "x");
    {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        int flags = 0;
        // Reads the current flags first and adds the immutable one, so that the others the file
        // system has set stay as they are. The second ioctl runs only if the first succeeded.
        const bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
        ::close(fd);
        // Setting the flag needs both a privilege and support from the file system. Without them
        // the first try would simply succeed and the test would prove nothing, so it is skipped.
        if (!set)
            GTEST_SKIP() << "this file system or this process cannot set the immutable flag";
    }
    // Confirms that a plain unlink fails, so a later success must come from the scanner having
    // cleared the flag.
    ASSERT_EQ(::unlink(file.c_str()), -1) << "the flag holds even against root";
    StandardErrorCapture captured;
    const auto result =
        remove(Array{malwareDefinition("6", "Evil.Locked", Dictionary{{"Files to Remove", Array{file.string()}}})}, 6);
    const std::string log = captured.text();
    ASSERT_TRUE(result) << result.error().reason;
    EXPECT_FALSE(fs::exists(file));
    // Error 1 is EPERM, which Linux returns for unlinking an immutable file. This line proves that
    // the first try failed; the absence of "Still unable" below proves that the second did not.
    EXPECT_NE(log.find("Unable to remove file " + file.string() + ". Error: NSPOSIXErrorDomain 1 "), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Still unable to remove file"), std::string::npos);
}

TEST_F(OVSystemScannerRemovalTest, APlistKeyGoesAndTheFileKeepsItsFormatOwnerAndMode)
{
    // Both formats go through the same file path, so the second round starts by writing over what
    // the first one left.
    for (const auto format : {PropertyListFormat::Xml, PropertyListFormat::Binary}) {
        SCOPED_TRACE(format == PropertyListFormat::Xml ? "XML" : "binary");
        const fs::path file = machine_.home("alice") / "Library/Preferences/com.web.browser.plist";
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(writePropertyListFile(
            file, Dictionary{{"HomePage", "https://evil.example/"}, {"Other", 7}}, format));
        // Comes after the write, because the file has to carry an owner and mode that a newly
        // written file would not get by itself; otherwise a rewrite that lost them could pass
        // unnoticed.
        giveTo(file, 1000, 0640);
        const auto result = remove(
            Array{malwareDefinition("7", "Evil.Prefs",
                                    Dictionary{{"Plist keys to remove",
                                                Array{Dictionary{{"path to plist", "~/Library/Preferences/com.web.browser"},
                                                                 {"plist key", "HomePage"},
                                                                 {"required pattern", ".*evil.*"},
                                                                 {"app to kill", "no-such-browser"}}}}})},
            7);
        ASSERT_TRUE(result) << result.error().reason;
        const std::string bytes = testing::readFile(file);
        // Binary property lists start with "bplist". Comparing two booleans checks both
        // directions: binary stays binary, and XML does not turn into it.
        EXPECT_EQ(bytes.starts_with("bplist"), format == PropertyListFormat::Binary);
        auto parsed = parsePropertyListDictionary(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, (Dictionary{{"Other", 7}}));
        EXPECT_EQ(ownerOf(file), (Owner{1000, 1000, 0640}));
    }
    // A FIFO at the path holds nothing up and is left alone.
    const fs::path fifo = machine_.home("bob") / "Library/Preferences/com.web.browser.plist";
    fs::create_directories(fifo.parent_path());
    // Opening a FIFO for reading normally blocks until a writer appears, so a scanner that opened
    // this path like a regular file would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_TRUE(remove(Array{malwareDefinition(
                           "8", "Evil.Fifo",
                           Dictionary{{"Plist keys to remove",
                                       Array{Dictionary{{"path to plist", "~/Library/Preferences/com.web.browser"},
                                                        {"plist key", "HomePage"},
                                                        {"required pattern", ".*"}}}}})},
                       8));
    EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(OVSystemScannerRemovalTest, BrowserExtensionsGoAndEveryUsersBrowsersAreRepaired)
{
    const fs::path firefox = machine_.home("alice") / ".mozilla/firefox";
    // Of the two profiles, the test expects new.default to be the one in use. Both hold the same
    // extension, so the copy left in old.default shows that the other profile was not touched.
    SystemScanMachine::write(firefox / "profiles.ini", "[Profile0]\nPath=old.default\n[Profile1]\nPath=new.default\n");
    SystemScanMachine::write(firefox / "old.default/extensions/evil@ext.xpi");
    SystemScanMachine::write(firefox / "new.default/extensions/evil@ext.xpi");
    SystemScanMachine::write(firefox / "new.default/search.json", "{}");
    // One line for each outcome: the home page is rewritten to about:home, the search engine line
    // is dropped and the unrelated line stays as it is.
    const fs::path prefs = SystemScanMachine::write(
        firefox / "new.default/prefs.js",
        "user_pref(\"browser.startup.homepage\", \"https://evil.example/\");\n"
        "user_pref(\"browser.search.defaultenginename\", \"Evil\");\nuser_pref(\"keep\", 1);\n");
    giveTo(prefs, 1000, 0600);
    // Bob's profile would climb out of his Firefox folder: it is no profile.
    SystemScanMachine::write(machine_.home("bob") / ".mozilla/firefox/profiles.ini", "Path=../../outside\n");
    SystemScanMachine::write(machine_ / "home/outside/extensions/evil@ext.xpi");
    // Root's prefs.js has neither line: it gets none.
    SystemScanMachine::write(machine_.home("root") / ".mozilla/firefox/profiles.ini", "Path=r.default\n");
    const fs::path rootPrefs =
        SystemScanMachine::write(machine_.home("root") / ".mozilla/firefox/r.default/prefs.js", "user_pref(\"a\", 1);\n");

    // The two archives differ by one letter after the alias: "evil-helper" must go and
    // "evilx-helper" must stay, both on disk and in Extensions.plist.
    const fs::path safari = machine_.home("alice") / "Library/Safari/Extensions";
    SystemScanMachine::write(safari / "evil-helper.safariextz");
    SystemScanMachine::write(safari / "evilx-helper.safariextz");
    ASSERT_TRUE(writePropertyListFile(safari / "Extensions.plist",
                                      Dictionary{{"Installed Extensions",
                                                  Array{Dictionary{{"Archive File Name", "evil-helper.safariextz"}},
                                                        Dictionary{{"Archive File Name", "evilx-helper.safariextz"}}}}},
                                      PropertyListFormat::Binary));
    // Three settings that the repair changes and one, "Kept", that it must carry over when it
    // writes the file again.
    const fs::path safariPrefs = machine_.home("alice") / "Library/Preferences/com.apple.Safari.plist";
    fs::create_directories(safariPrefs.parent_path());
    ASSERT_TRUE(writePropertyListFile(safariPrefs,
                                      Dictionary{{"HomePage", "https://evil.example/"},
                                                 {"SearchProviderIdentifier", "com.evil"},
                                                 {"AlwaysRestoreSessionAtLaunch", true},
                                                 {"Kept", "x"}},
                                      PropertyListFormat::Xml));
    giveTo(safariPrefs, 1000, 0644);

    StandardErrorCapture captured;
    const auto result = remove(Array{malwareDefinition("9", "Evil.Browser",
                                                       Dictionary{{"Aliases", Array{"evil"}},
                                                                  {"Browser Extensions Firefox", Array{"ALIAS@ext.xpi"}},
                                                                  {"Browser Extensions Safari", Array{}}})},
                               9);
    const std::string log = captured.text();
    ASSERT_TRUE(result) << result.error().reason;

    EXPECT_FALSE(fs::exists(firefox / "new.default/extensions/evil@ext.xpi"));
    EXPECT_TRUE(fs::exists(firefox / "old.default/extensions/evil@ext.xpi")) << "not the profile in use";
    EXPECT_TRUE(fs::exists(machine_ / "home/outside/extensions/evil@ext.xpi"));
    EXPECT_EQ(testing::readFile(prefs),
              "user_pref(\"browser.startup.homepage\", \"about:home\");\nuser_pref(\"keep\", 1);\n");
    EXPECT_EQ(ownerOf(prefs), (Owner{1000, 1000, 0600}));
    // The stored search data goes along with the search engine line in prefs.js.
    EXPECT_FALSE(fs::exists(firefox / "new.default/search.json"));
    EXPECT_EQ(testing::readFile(rootPrefs), "user_pref(\"a\", 1);\n");

    EXPECT_FALSE(fs::exists(safari / "evil-helper.safariextz"));
    EXPECT_TRUE(fs::exists(safari / "evilx-helper.safariextz"));
    auto list = readPropertyListFile(safari / "Extensions.plist");
    ASSERT_TRUE(list);
    EXPECT_EQ(*list->asDictionary()->arrayFor("Installed Extensions"),
              (Array{Dictionary{{"Archive File Name", "evilx-helper.safariextz"}}}));
    auto settings = readPropertyListFile(safariPrefs);
    ASSERT_TRUE(settings);
    // The home page becomes the one given in environment(), while the search provider and the
    // session restore setting are removed and not replaced.
    EXPECT_EQ(*settings->asDictionary(), (Dictionary{{"HomePage", "https://start.example/"}, {"Kept", "x"}}));
    EXPECT_EQ(ownerOf(safariPrefs), (Owner{1000, 1000, 0644}));
    EXPECT_NE(log.find("Will remove entry for evil-helper.safariextz from Safari Extensions file " +
                       (safari / "evil-helper.safariextz").string()),
              std::string::npos)
        << log;
    // The test writes no Safari files for bob, so this message shows that the repair goes through
    // the users and not just through those with an infected browser.
    EXPECT_NE(log.find("Will reset Safari homepage and search engine for user bob"), std::string::npos);
}

TEST_F(OVSystemScannerRemovalTest, BadInputRemovesNothing)
{
    SystemScanMachine::write(at("etc/evil.conf"));
    SystemScanMachine::write(at("etc/other.conf"));
    {
        SCOPED_TRACE("definitions that cannot be read");
        fs::remove_all(machine_ / "defs");
        // Builds the scanner directly, because remove() would write the definitions file that this
        // case needs to be absent.
        OVSystemScanner scanner(environment());
        const auto result = scanner.deleteInfectionWithID(1);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().domain, "OrvantaHelperTool.DeleteInfection");
        // Code 1 is for definitions that could not be read, as opposed to code 2 for an infection
        // not fully removed.
        EXPECT_EQ(result.error().code, 1);
        EXPECT_EQ(result.error().reason,
                  "Unable to read Orvanta System Infection Definitions file " + at("defs/Orvanta.database"));
    }
    {
        SCOPED_TRACE("relative and climbing paths from a command, a definition that needs a newer daemon");
        // The command prints "evil.conf", which is relative, and "etc/x/../other.conf" under the
        // tree, which would come out as etc/other.conf if it were resolved. Neither may be used.
        // The second definition shares ID 10 and names evil.conf outright, but asks for build
        // 9999.
        const auto result = remove(
            Array{malwareDefinition(
                      "10", "Evil.Output",
                      Dictionary{{"Dynamic Files to Remove",
                                  Array{Dictionary{{"command", "cd " + at("etc") + "; echo evil.conf; echo " +
                                                                   at("etc/x/../other.conf")}}}}}),
                  malwareDefinition("10", "Evil.Future", Dictionary{{"Files to Remove", Array{at("etc/evil.conf")}}},
                                    Value(9999))},
            10);
        // With no usable path nothing counts as found, so the removal succeeds; the two checks at
        // the end show that it did so without touching either file.
        EXPECT_TRUE(result);
    }
    EXPECT_TRUE(fs::exists(at("etc/evil.conf")));
    EXPECT_TRUE(fs::exists(at("etc/other.conf")));
}

// The removal reports success only for what it verified gone: an ID written with leading zeros is
// verified like any other, a remedy runs after each path, a profile counts by the listing.
TEST_F(OVSystemScannerRemovalTest, EveryRemovalIsVerified)
{
    for (const char* name : {"a", "b", "c"})
        SystemScanMachine::write(machine_ / "var/evil" / name);
    // The shell creates the remedies file when it appends, but not its folder, so etc has to exist
    // beforehand.
    fs::create_directories(machine_ / "etc");
    // The definition says "0011" and the call asks for 11, so the two must be compared as numbers.
    // The shell expands the star, and the command prints the full paths of a, b and c.
    const auto removed = remove(
        Array{malwareDefinition(
            "0011", "Evil.Remedy",
            Dictionary{{"Dynamic Files to Remove",
                        Array{Dictionary{{"command", "ls -d " + at("var/evil") + "/*"},
                                         {"Remedy", "echo done >> " + at("etc/remedies")}}}}})},
        11);
    ASSERT_TRUE(removed) << removed.error().reason;
    EXPECT_FALSE(fs::exists(machine_ / "var/evil/a"));
    // Three users ran the command; the three paths were removed after the first, each with its remedy.
    EXPECT_EQ(testing::readFile(machine_ / "etc/remedies"), "done\ndone\ndone\n");

    // A trace that stays makes the removal fail, whatever the ID looks like.
    SystemScanMachine::write(at("opt/kept/evil"));
    // Bob's home is a guarded path, which makes it a dependable leftover. If "0012" were lost
    // between removal and verification, the call would report success instead.
    const auto kept = remove(
        Array{malwareDefinition("0012", "Evil.Guarded", Dictionary{{"Files to Remove", Array{machine_.home("bob").string()}}})},
        12);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().code, 2);

    // A profile still installed is still there, placeholder or not.
    profiles_ = std::vector<std::string>{"_computerlevel[1] attribute: profileIdentifier: com.evil.profile"};
    StandardErrorCapture captured;
    // The identifier in the listing, com.evil.profile, matches the pattern. The listing callback
    // returns the same text however often it is asked, so the profile still counts as installed
    // after the removal.
    const auto profile = remove(
        Array{malwareDefinition("13", "Evil.Profile", Dictionary{{"Configuration Profiles", Array{"com\\.evil\\..*"}}})}, 13);
    const std::string log = captured.text();
    // A profile is represented by a path in the placeholder folder, so that it can be reported
    // like a file. No such file exists here, yet the log must call it still present: the listing
    // decides, not the disk.
    const fs::path placeholder = machine_.paths().systemScanPlaceholders() / "profile.com.evil.profile";
    EXPECT_FALSE(fs::exists(placeholder));
    ASSERT_FALSE(profile);
    EXPECT_EQ(profile.error().code, 2);
    EXPECT_NE(log.find("Will remove computer-level profile com.evil.profile"), std::string::npos) << log;
    EXPECT_NE(log.find(placeholder.string() + " still present"), std::string::npos);
    profiles_.reset();
}

}  // namespace
}  // namespace ov
