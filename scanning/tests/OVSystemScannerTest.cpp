/*
 * Runs the system scanner over a file tree built for each test and compares what it reports with
 * the paths the rules should find. Two routes are used: check() drives the run object directly for
 * one definition and returns at once, while scan() starts a whole scan from a signed definitions
 * file and pumps the main queue until it ends, which also exercises the delegate and the stored
 * scan event. The definitions helper is shared by the suite; the tree, log store and profile
 * listing belong to one test. Traces must be on disk before either route starts, and a definitions
 * file must be written before scan() is given a scanner.
 */
#include "scanning/OVSystemScanner.h"

#include "foundation/logstore/OVLogger.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/plist/PropertyList.h"
#include "scanning/tests/SystemScanTestSupport.h"
#include "testsupport/StandardErrorCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::foundPaths;
using testing::malwareDefinition;
using testing::RecordingSystemScannerDelegate;
using testing::StandardErrorCapture;
using testing::SystemScanMachine;

// Tests build scanners from environment(), which lends them the fixture's logger and a callback
// into the fixture, so a scanner must not outlive the test that made it.
class OVSystemScannerTest : public ::testing::Test {
public:  // the tables' steps reach the fixture through a reference
    // One helper serves the suite; its calls are given the current test's defs folder, so what a
    // test writes goes into its own tree.
    static void SetUpTestSuite() { definitions_ = new testing::SystemScanDefinitions; }
    static void TearDownTestSuite()
    {
        // Clearing the pointer leaves no dangling value behind if the suite is set up again in the
        // same process, as a repeated run does.
        delete definitions_;
        definitions_ = nullptr;
    }

    void SetUp() override
    {
        // The main queue belongs to the process, so blocks left by an earlier test are run here
        // rather than during this test's first wait.
        dispatch::drainMainQueueForTesting();
        OVLoggerOptions options;
        // The store lies inside this test's tree and is opened for writing, because scans add
        // events that scanEvent() later reads back.
        options.storeFile = machine_ / "Orvanta-logs.orvt";
        options.readOnly = false;
        logger_ = OVLogger::create(std::move(options));
    }

    // Builds a fresh value on each call, so a test can change one field, as the profile test does,
    // without affecting other scanners.
    OVSystemScannerEnvironment environment() const
    {
        OVSystemScannerEnvironment result;
        result.paths = machine_.paths();
        // Describes where the definitions file is expected; check() goes through here without
        // writing one, so the file need not exist yet.
        result.definitions = definitions_->file(machine_ / "defs");
        result.logger = logger_.get();
        // The version gate compares against this number: a definition asking for 4265 still runs,
        // one asking for 4300 is skipped.
        result.helperBuildNumber = 4265;
        // The callback reads profiles_ when it is called, not when the environment is built, and
        // it captures this, which ties it to the fixture's lifetime.
        result.installedProfiles = [this] { return profiles_; };
        return result;
    }

    // One scan through the definitions file, waited for on the main queue.
    RecordingSystemScannerDelegate scan(OVSystemScanner& scanner, bool isVigrel = false)
    {
        RecordingSystemScannerDelegate delegate;
        scanner.setDelegate(&delegate);
        // EXPECT is used rather than ASSERT because a fatal assertion returns without a value and
        // so cannot stand in a function that returns the delegate.
        EXPECT_TRUE(scanner.scanSystemForInfectionsFromCallerApp("Orvanta 3.5 (tests)", isVigrel));
        EXPECT_TRUE(dispatch::runMainUntil([&] { return !scanner.scanInProgress(); }, 60s));
        // The scanner holds a plain pointer to this local delegate; clearing it before returning
        // keeps a scanner that is used again from calling a dead object.
        scanner.setDelegate(nullptr);
        return delegate;
    }
    // Writes the definitions first, then scans with a scanner that is gone on return. A test that
    // needs loggerScanEventId() afterwards must make its own scanner and use the other overload.
    RecordingSystemScannerDelegate scan(const Array& definitions, bool isVigrel = false)
    {
        definitions_->write(machine_ / "defs", definitions);
        OVSystemScanner scanner(environment());
        return scan(scanner, isVigrel);
    }

    // The checks of one definition in a new run, as a scan takes them.
    Dictionary check(const Dictionary& definition)
    {
        OVSystemScanner scanner(environment());
        // The run carries the user list into the alias lookup and collects the hits, keyed by
        // definition ID, so aliases have to be worked out from the same run that the checks fill.
        OVSystemScanner::Run run = scanner.newRun();
        scanner.runChecks(definition, scanner.aliasesForMalwareDef(definition, run.users), run);
        return run.foundInfections;
    }

    // Reads back one stored event. Pending main-queue work is run and the store saved first, so
    // that the event of a scan that has just ended is there to be found.
    OVLoggerScanEvent scanEvent(std::int64_t logID)
    {
        dispatch::drainMainQueueForTesting();
        logger_->saveLogDB();
        auto events = logger_->getAllScanEvents();
        EXPECT_TRUE(events.has_value());
        // A failed read gives an empty list, so the loop is skipped and the failure below is
        // added. The conditional makes a temporary copy that lives as long as the loop.
        for (const OVLoggerScanEvent& event : events ? *events : std::vector<OVLoggerScanEvent>{}) {
            if (event.logID == logID)
                return event;
        }
        // The test is already marked as failed here, so the default event returned next merely
        // lets the caller's comparisons go on.
        ADD_FAILURE() << "no scan event " << logID;
        return {};
    }

    std::string at(std::string_view relative) const { return (machine_ / relative).string(); }
    // The relative part must not begin with a slash: joining an absolute path would drop the home
    // folder and name a file outside the test's tree.
    std::string inHome(std::string_view user, std::string_view relative) const
    {
        return (machine_.home(user) / relative).string();
    }

    static testing::SystemScanDefinitions* definitions_;
    // Declared before the logger so that it is destroyed after it: the logger's store file lies in
    // this tree.
    SystemScanMachine machine_;
    std::unique_ptr<OVLogger> logger_;
    // No value stands for no listing, which is different from a listing with no lines in it.
    std::optional<std::vector<std::string>> profiles_;
};

testing::SystemScanDefinitions* OVSystemScannerTest::definitions_ = nullptr;

// Each rule kind on a real tree: the trace it describes is found, the file that merely looks like
// it is not.
TEST_F(OVSystemScannerTest, EachRuleKindFindsItsTraceAndIgnoresTheLookAlike)
{
    // One table row. The rules function both plants the files and returns the definition's
    // details, so it has to run before the check. Rows share one tree and nothing is removed
    // between them, so a new row needs file names that earlier rows do not leave behind.
    struct Case {
        const char* name;
        std::function<Dictionary(OVSystemScannerTest&)> rules;
        std::function<std::vector<std::string>(OVSystemScannerTest&)> expected;
        // Applies to the infection as a whole: one hit that asks for a restart is enough to set
        // it.
        bool requiresRestart = false;
    };
    // The parent folder is created before the file is written. A failed ASSERT leaves this lambda
    // alone; the row goes on, but the test is marked as failed.
    const auto plist = [](const fs::path& file, const Dictionary& root, PropertyListFormat format) {
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(writePropertyListFile(file, root, format));
    };
    const std::vector<Case> cases = {
        {"launchd files: an alias in each home",
         [](OVSystemScannerTest& t) {
             // With the alias "evil" the rule path becomes ~/.config/systemd/user/evil.service and
             // is tried in the homes: alice has that file, while bob's evilx.service shares just
             // the beginning of the name.
             SystemScanMachine::write(t.inHome("alice", ".config/systemd/user/evil.service"));
             SystemScanMachine::write(t.inHome("bob", ".config/systemd/user/evilx.service"));
             SystemScanMachine::write(t.inHome("bob", ".config/systemd/user/ALIAS.service"));
             // The 17 is not a path; it yields no hit and does not disturb the entry before it.
             return Dictionary{{"Aliases", Array{"evil"}},
                               {"Launchd files", Array{"~/.config/systemd/user/ALIAS.service", 17}}};
         },
         [](OVSystemScannerTest& t) {
             // The entry as written names bob's file literally called "ALIAS.service".
             return std::vector<std::string>{t.inHome("alice", ".config/systemd/user/evil.service"),
                                             t.inHome("bob", ".config/systemd/user/ALIAS.service")};
         }},
        {"launchd files: a trace that needs a restart is recorded without the marker",
         [](OVSystemScannerTest& t) {
             SystemScanMachine::write(t.inHome("bob", ".config/autostart/x.desktop"));
             // The marker stands in front of the tilde, so it has to be cut off before the path
             // can be resolved against a home. The recorded path is then the plain file name and
             // the marker survives as the restart flag.
             return Dictionary{{"Launchd files", Array{"RequiresRestart:~/.config/autostart/x.desktop"}}};
         },
         [](OVSystemScannerTest& t) {
             return std::vector<std::string>{t.inHome("bob", ".config/autostart/x.desktop")};
         },
         true},
        {"files to remove: a path, and a path whose lines must match",
         [](OVSystemScannerTest& t) {
             SystemScanMachine::write(t.at("etc/evil.conf"));
             // Shares its beginning with the listed path, so a hit here would mean that paths are
             // compared by prefix.
             SystemScanMachine::write(t.at("etc/evil.conf.bak"));
             // Alice's second line fits "export EVIL=.*". Bob's file exists too, but its mention
             // of EVIL is a comment without "export", so the path alone does not make it a hit.
             SystemScanMachine::write(t.inHome("alice", ".profile"), "PATH=/bin\nexport EVIL=/opt/evil/bin\n");
             SystemScanMachine::write(t.inHome("bob", ".profile"), "PATH=/bin\n# EVIL=/opt/evil/bin is not set\n");
             return Dictionary{
                 {"Files to Remove",
                  Array{t.at("etc/evil.conf"),
                        Dictionary{{"path to file", "~/.profile"}, {"required pattern", "export EVIL=.*"}}}}};
         },
         [](OVSystemScannerTest& t) {
             return std::vector<std::string>{t.at("etc/evil.conf"), t.inHome("alice", ".profile")};
         }},
        {"files to remove: a pattern never matches a folder",
         [](OVSystemScannerTest& t) {
             // The folder exists and ".*" accepts any line, so the empty result can come only from
             // the folder not being taken as a file to read.
             fs::create_directories(t.at("opt/evil"));
             return Dictionary{
                 {"Files to Remove", Array{Dictionary{{"path to file", t.at("opt/evil")}, {"required pattern", ".*"}}}}};
         },
         [](OVSystemScannerTest&) { return std::vector<std::string>{}; }},
        {"privileged helpers",
         [](OVSystemScannerTest& t) {
             SystemScanMachine::write(t.at("usr/local/libexec/evil-helper"));
             // ALIAS-helper becomes evil-helper, which must match the whole name; the extra 2
             // keeps this file out.
             SystemScanMachine::write(t.at("usr/local/libexec/evil-helper2"));
             return Dictionary{{"Aliases", Array{"evil"}},
                               {"Privileged Helpers", Array{t.at("usr/local/libexec/ALIAS-helper")}}};
         },
         [](OVSystemScannerTest& t) { return std::vector<std::string>{t.at("usr/local/libexec/evil-helper")}; }},
        {"plist keys: the printed value must match; XML and binary files",
         [plist](OVSystemScannerTest& t) {
             plist(t.inHome("alice", "Library/Preferences/com.web.browser.plist"),
                   Dictionary{{"HomePage", "https://search.evil.example/start"}}, PropertyListFormat::Xml);
             plist(t.inHome("bob", "Library/Preferences/com.web.browser.plist"),
                   Dictionary{{"HomePage", "https://www.example.org/"}}, PropertyListFormat::Binary);
             // An array prints over several lines, with elements indented by four spaces. The
             // element "evil tab" appears in quotes and a without them, and the pattern spells out
             // that layout exactly.
             plist(t.at("etc/com.web.browser.plist"), Dictionary{{"Tabs", Array{"a", "evil tab"}}},
                   PropertyListFormat::Binary);
             // Rules name the plist without its extension although the files on disk have one, and
             // the recorded path keeps the rule's form. The expected paths below therefore end in
             // com.web.browser.
             return Dictionary{
                 {"Plist keys to remove",
                  Array{Dictionary{{"path to plist", "~/Library/Preferences/com.web.browser"},
                                   {"plist key", "HomePage"},
                                   {"required pattern", "https://[a-z.]*evil\\.example/.*\\n"},
                                   {"RequiresRestart", true}},
                        Dictionary{{"path to plist", t.at("etc/com.web.browser")},
                                   {"plist key", "Tabs"},
                                   {"required pattern", "\\(\\n    a,\\n    \"evil tab\"\\n\\)\\n"}},
                        // Without a pattern a key is never found.
                        Dictionary{{"path to plist", "~/Library/Preferences/com.web.browser"},
                                   {"plist key", "HomePage"}}}}};
         },
         [](OVSystemScannerTest& t) {
             return std::vector<std::string>{t.inHome("alice", "Library/Preferences/com.web.browser"),
                                             t.at("etc/com.web.browser")};
         },
         true},
        {"dynamic files: the command runs once per user with that user's home",
         [](OVSystemScannerTest& t) {
             // For alice the first command prints her payload and "/", for bob his other file and
             // "/". The bare root exists on disk but is not reported.
             SystemScanMachine::write(t.inHome("alice", ".cache/evil/payload"));
             SystemScanMachine::write(t.inHome("bob", ".cache/evil/other"));
             SystemScanMachine::write(t.at("etc/dyn"));
             return Dictionary{{"Dynamic Files to Remove",
                                Array{Dictionary{{"command", "ls -d ~/.cache/evil/*; echo /"}},
                                      Dictionary{{"command", "echo ~/.cache/evil/payload:" + t.at("missing") + ":" +
                                                                 t.at("etc/dyn")},
                                                 {"path delimiter", ":"}}}}};
         },
         [](OVSystemScannerTest& t) {
             // The second command prints etc/dyn for more than one user, yet it is listed once,
             // while alice's payload is listed twice because both entries produce it. Repeats are
             // dropped within an entry, not between entries.
             return std::vector<std::string>{t.inHome("alice", ".cache/evil/payload"),
                                             t.inHome("bob", ".cache/evil/other"),
                                             t.inHome("alice", ".cache/evil/payload"), t.at("etc/dyn")};
         }},
        {"regular expressions: below the start path only, ignoring case",
         [](OVSystemScannerTest& t) {
             // "ext/evil-[a-z]+\.js" fits this name when case is ignored. In good-evil.js other
             // text stands between "ext/" and "evil", and the file under .local/state lies outside
             // the start path. The pattern that does not compile leaves the valid one working.
             SystemScanMachine::write(t.inHome("alice", ".local/share/ext/EVIL-tracker.js"));
             SystemScanMachine::write(t.inHome("alice", ".local/share/ext/good-evil.js"));
             SystemScanMachine::write(t.inHome("alice", ".local/state/evil-tracker.js"));
             return Dictionary{
                 {"RegEx Patterns",
                  Array{Dictionary{{"Start Path", t.inHome("alice", ".local/share")},
                                   {"Patterns", Array{"ext/evil-[a-z]+\\.js", "(unclosed"}}}}}};
         },
         [](OVSystemScannerTest& t) {
             return std::vector<std::string>{t.inHome("alice", ".local/share/ext/EVIL-tracker.js")};
         }},
        {"safari extensions: a file beginning with an alias and \"-\"",
         [](OVSystemScannerTest& t) {
             // Alias "a" accepts a-helper because a hyphen follows it, but not ab-x, where another
             // letter comes first. Alias "b" is found through the plain substituted name
             // b.safariextz.
             SystemScanMachine::write(t.inHome("bob", "Library/Safari/Extensions/a-helper.safariextz"));
             SystemScanMachine::write(t.inHome("bob", "Library/Safari/Extensions/ab-x.safariextz"));
             SystemScanMachine::write(t.inHome("alice", "Library/Safari/Extensions/b.safariextz"));
             return Dictionary{{"Aliases", Array{"a", "b"}},
                               {"Browser Extensions Safari", Array{"~/Library/Safari/Extensions/ALIAS.safariextz"}}};
         },
         [](OVSystemScannerTest& t) {
             // Alice's hit comes first although it belongs to the second alias, so the result does
             // not simply follow the alias list.
             return std::vector<std::string>{t.inHome("alice", "Library/Safari/Extensions/b.safariextz"),
                                             t.inHome("bob", "Library/Safari/Extensions/a-helper.safariextz")};
         }},
        {"firefox extensions: in the profile that profiles.ini names last",
         [](OVSystemScannerTest& t) {
             const std::string firefox = t.inHome("alice", ".mozilla/firefox/");
             SystemScanMachine::write(firefox + "profiles.ini", "Path=first.default\nPath=second.default\n");
             SystemScanMachine::write(firefox + "first.default/extensions/evil@x.xpi");
             SystemScanMachine::write(firefox + "second.default/extensions/evil@x.xpi");
             SystemScanMachine::write(firefox + "second.default/extensions/evilx@x.xpi");
             return Dictionary{{"Aliases", Array{"evil"}}, {"Browser Extensions Firefox", Array{"ALIAS@x.xpi"}}};
         },
         [](OVSystemScannerTest& t) {
             return std::vector<std::string>{t.inHome("alice", ".mozilla/firefox/second.default/extensions/evil@x.xpi")};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OVSystemScannerTest& self = *this;
        // Evaluated before the check because this call also creates the files on disk.
        const Dictionary definition = malwareDefinition("1001", "Test.Family", c.rules(self));
        const std::vector<std::string> expected = c.expected(self);
        const Dictionary found = check(definition);
        // The lists are compared as they stand, so the order of hits and repeated paths count as
        // well.
        EXPECT_EQ(foundPaths(found, "1001"), expected);
        // A definition without hits has no entry in the result, so there would be nothing to look
        // its name up in.
        if (!expected.empty()) {
            EXPECT_EQ(found.dictionaryFor("1001")->stringFor("MalwareName"), "Test.Family");
            // Without a restart the key is absent, not stored as false.
            EXPECT_EQ(found.dictionaryFor("1001")->boolFor("Requires Restart"),
                      c.requiresRestart ? std::optional<bool>(true) : std::nullopt);
        }
    }
}

TEST_F(OVSystemScannerTest, ConfigurationProfilesComeFromTheListingAndLeavePlaceholders)
{
    // The text before the bracket is the owner: _computerlevel for the whole machine, otherwise a
    // user name. The line for bob fits the first pattern and is left out because it has no
    // bracket, and the last line carries no identifier at all.
    profiles_ = std::vector<std::string>{
        "_computerlevel[1] attribute: profileIdentifier: com.evil.profile",
        "alice[1] attribute: profileIdentifier: com.evil.user",
        "bob attribute: profileIdentifier: com.evil.nobracket",          // no owner: never a hit
        "_computerlevel[2] attribute: profileIdentifier: com.evil/slash",  // a "/" in the identifier
        "_computerlevel[3] attribute: profileIdentifier: com.good.profile",
        "There are 5 configuration profiles installed",
    };
    const Dictionary definition = malwareDefinition(
        "7", "Profile.Family", Dictionary{{"Configuration Profiles", Array{"com\\.evil\\..*", "com\\.evil\\.user", "(x"}}});
    // Capturing must begin before check(), since the messages examined below are written to
    // standard error during it.
    StandardErrorCapture captured;
    const Dictionary found = check(definition);
    const std::string log = captured.text();
    // A profile is not a file, so a hit is reported as the path of a placeholder named "profile."
    // plus the identifier in this folder.
    const fs::path folder = machine_.paths().systemScanPlaceholders();
    // The user's profile matches both patterns: two hits, two entries.
    EXPECT_EQ(foundPaths(found, "7"), (std::vector<std::string>{(folder / "profile.com.evil.profile").string(),
                                                                 (folder / "profile.com.evil.user").string(),
                                                                 (folder / "profile.com.evil.user").string()}));
    EXPECT_EQ(testing::readFile(folder / "profile.com.evil.user"), "Benign file which can safely be ignored");
    EXPECT_NE(log.find("configuration profile com.evil.profile: Profile.Family FOUND"), std::string::npos) << log;
    // For a user's profile the owner goes into the message and into the removal command as -U
    // alice; the message for a machine-wide profile names no user.
    EXPECT_NE(log.find("configuration profile com.evil.user for user alice: Profile.Family FOUND"), std::string::npos);
    EXPECT_NE(log.find("user-level /usr/bin/profiles -R -p com.evil.user -U alice"), std::string::npos);
    // The pattern that cannot be compiled is logged and passed over, while the other two still
    // produce their hits.
    EXPECT_NE(log.find("QuickScan unable to create predicate with regex (x"), std::string::npos);

    // Linux has no configuration profiles: without an injected listing nothing is found.
    OVSystemScannerEnvironment plain = environment();
    // An empty function, unlike one that returns a list, leaves the run's listing without a value.
    // The same definition that matched above then finds nothing.
    plain.installedProfiles = {};
    OVSystemScanner scanner(plain);
    OVSystemScanner::Run run = scanner.newRun();
    EXPECT_FALSE(run.installedProfiles.has_value());
    scanner.checkConfigurationProfiles(definition, run);
    EXPECT_TRUE(run.foundInfections.empty());
}

// The four-definition case: the second needs a newer daemon, keeps its number and gets no progress.
TEST_F(OVSystemScannerTest, TheVersionGateSkipsADefinitionButKeepsItsNumber)
{
    StandardErrorCapture captured;
    // First states no version and Third asks for exactly 4265, so both run. Second asks for 4300,
    // given as text, and is held back. The text "12abc" does not stop Fourth.
    const auto delegate = scan(Array{malwareDefinition("1", "First"), malwareDefinition("2", "Second", {}, Value("4300")),
                                     malwareDefinition("3", "Third", {}, Value(4265)),
                                     malwareDefinition("4", "Fourth", {}, Value("12abc"))});
    const std::string log = captured.text();
    // Progress is position times 100 divided by the number of definitions: 1 of 4 gives 25, 3 of 4
    // gives 75. The skipped second one still counts, so 50 is left out and the later values do not
    // shift.
    EXPECT_EQ(delegate.progress, (std::vector<std::pair<double, std::string>>{{25, "First"}, {75, "Third"}, {100, "Fourth"}}));
    const std::string message = "Support for Second needs Orvanta helper version 4300 or newer. We have 4265. Please update Orvanta.";
    ASSERT_NE(log.find(message), std::string::npos) << log;
    // The first and last occurrence coincide, so the message was logged once.
    EXPECT_EQ(log.find(message), log.rfind(message));
    // Results have two layers: the outer value says that the delegate was told the scan had ended,
    // the inner one whether it could be done. An empty dictionary means a completed scan without
    // hits.
    ASSERT_TRUE(delegate.results.has_value());
    EXPECT_EQ(*delegate.results, Dictionary{});
}

TEST_F(OVSystemScannerTest, ResultsRecordEveryFoundPathAndTheScanEvent)
{
    const std::string job = inHome("alice", ".config/autostart/evil.desktop");
    const std::string helper = at("usr/local/libexec/evil");
    SystemScanMachine::write(job);
    SystemScanMachine::write(helper);
    // The job is found by two rules of one definition.
    const auto delegate = scan(Array{
        malwareDefinition("1001", "Evil.A",
                          Dictionary{{"Launchd files", Array{"~/.config/autostart/evil.desktop"}},
                                     {"Files to Remove", Array{"RequiresRestart:~/.config/autostart/evil.desktop"}}}),
        malwareDefinition("1002", "Evil.B", Dictionary{{"Privileged Helpers", Array{helper}}}),
        malwareDefinition("1003", "Nothing.Here", Dictionary{{"Privileged Helpers", Array{at("usr/local/libexec/none")}}})});

    ASSERT_TRUE(delegate.results.has_value() && delegate.results->has_value());
    const Dictionary& results = **delegate.results;
    // The keys are compared as a list, so their order is part of what is checked.
    EXPECT_EQ(results.keys(), (std::vector<std::string>{"LoggerScanEventID", "FoundInfections", "InfectedUUIDsForPaths"}));
    const std::int64_t logID = *results.integerFor("LoggerScanEventID");
    const Dictionary& found = *results.dictionaryFor("FoundInfections");
    // Definition 1003 found nothing and therefore has no entry.
    EXPECT_EQ(found.keys(), (std::vector<std::string>{"1001", "1002"}));
    // The path stands twice because two rules hit it, and the restart marker of the second rule
    // applies to the whole infection.
    EXPECT_EQ(*found.dictionaryFor("1001"),
              (Dictionary{{"MalwareName", "Evil.A"}, {"InfectedPaths", Array{job, job}}, {"Requires Restart", true}}));
    EXPECT_EQ(*found.dictionaryFor("1002"), (Dictionary{{"MalwareName", "Evil.B"}, {"InfectedPaths", Array{helper}}}));

    // Every found path is logged with a new item ID; a path found twice keeps the later one.
    ASSERT_EQ(delegate.logged.size(), 3u);
    // Three hits but two distinct paths, so this map is smaller than the list of logged items.
    const Dictionary& itemIDs = *results.dictionaryFor("InfectedUUIDsForPaths");
    EXPECT_EQ(itemIDs.size(), 2u);
    EXPECT_EQ(itemIDs.stringFor(job), delegate.logged[1].itemID);
    EXPECT_EQ(itemIDs.stringFor(helper), delegate.logged[2].itemID);
    EXPECT_NE(delegate.logged[0].itemID, delegate.logged[1].itemID);
    const auto& first = delegate.logged[0];
    EXPECT_EQ(first.scanEventID, logID);
    EXPECT_EQ(first.currentPath, job);
    EXPECT_EQ(first.originalPath, job);
    EXPECT_EQ(first.state, 0);
    EXPECT_EQ(first.displayName, "evil.desktop");
    EXPECT_EQ(first.infectionName, "Evil.A");
    EXPECT_EQ(first.systemInfectionID, "1001");
    // 36 characters is the length of a UUID in text form: 32 hexadecimal digits and four hyphens.
    EXPECT_EQ(first.itemID.size(), 36u);
    // Fatal on purpose: the lines below index the third element.
    ASSERT_EQ(delegate.detections.size(), 3u);
    EXPECT_EQ(delegate.detections[2].malwareName, "Evil.B");
    EXPECT_EQ(delegate.detections[2].scanID, "System");
    EXPECT_EQ(delegate.detections[2].path, helper);
    EXPECT_EQ(delegate.detections[2].scanType, 0);
    EXPECT_EQ(delegate.detections[2].state, 0);

    const OVLoggerScanEvent event = scanEvent(logID);
    // The stored result is 1 when something was found; the next test shows 0 for a scan without
    // hits and 2 when the definitions cannot be used.
    EXPECT_EQ(event.scanResult, 1);
    EXPECT_EQ(event.scannedItemPath, "System");
    EXPECT_EQ(event.versionOfOrvanta, "Orvanta 3.5 (tests)");
}

TEST_F(OVSystemScannerTest, NothingFoundAndUnreadableDefinitionsEndTheirScanEvents)
{
    {
        SCOPED_TRACE("nothing found");
        definitions_->write(machine_ / "defs",
                            Array{malwareDefinition("1", "Absent", Dictionary{{"Launchd files", Array{at("etc/none")}}})});
        // The scanner is kept in the test because its event number is needed after the scan has
        // ended.
        OVSystemScanner scanner(environment());
        const auto delegate = scan(scanner);
        ASSERT_TRUE(delegate.results.has_value());
        EXPECT_EQ(*delegate.results, Dictionary{});
        EXPECT_TRUE(delegate.logged.empty());
        EXPECT_EQ(scanEvent(scanner.loggerScanEventId()).scanResult, 0);
        // An on-access monitor's scan is told as such (and, finding nothing, is not stored).
        EXPECT_TRUE(scan(scanner, true).resultsIsVigrel);
    }
    // Each row damages a definitions file that was valid a moment before, so the failure has a
    // single cause.
    struct Case {
        const char* name;
        std::function<void(OVSystemScannerTest&)> spoil;
    };
    const Case cases[] = {
        {"no definitions file", [](OVSystemScannerTest& t) { fs::remove_all(t.machine_ / "defs"); }},
        {"signed by another key",
         [](OVSystemScannerTest& t) {
             // The second signer replaces the signature and leaves the database alone, so the
             // content is still well formed and just the key differs.
             testing::TempDir keys;
             testing::DsaSigner(keys.path()).writeSignatureFile(t.machine_ / "defs/Orvanta.database");
         }},
        {"no definitions in it",
         [](OVSystemScannerTest& t) { definitions_->write(t.machine_ / "defs", Array{}); }},
        {"no MalwareDefs array", [](OVSystemScannerTest& t) {
             definitions_->writeRoot(t.machine_ / "defs", Dictionary{{"MalwareDefs", "not a list"}});
         }}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Writes a valid file again on each pass, which undoes the previous row's damage,
        // including the removal of the whole folder.
        definitions_->write(machine_ / "defs", Array{malwareDefinition("1", "One")});
        c.spoil(*this);
        OVSystemScanner scanner(environment());
        StandardErrorCapture captured;
        const auto delegate = scan(scanner);
        EXPECT_NE(captured.text().find("Unable to read Orvanta System Infection Definitions file " +
                                       (machine_ / "defs/Orvanta.database").string()),
                  std::string::npos);
        ASSERT_TRUE(delegate.results.has_value());
        // Here the inner value is missing, in contrast to the empty dictionary of a scan that
        // found nothing. Callers can thus tell "could not scan" from "no infections".
        EXPECT_FALSE(delegate.results->has_value());
        EXPECT_TRUE(delegate.progress.empty());
        // The event exists even though no definition was checked, so a failed scan is still
        // recorded and closed.
        EXPECT_EQ(scanEvent(scanner.loggerScanEventId()).scanResult, 2);
    }
}

TEST_F(OVSystemScannerTest, OnlyOneScanRunsAtATime)
{
    definitions_->write(machine_ / "defs", Array{malwareDefinition("1", "One")});
    OVSystemScanner scanner(environment());
    RecordingSystemScannerDelegate delegate;
    scanner.setDelegate(&delegate);
    ASSERT_TRUE(scanner.scanSystemForInfectionsFromCallerApp("first", false));
    // The run ends on the main queue, which only this thread drives: it is still in progress here.
    EXPECT_TRUE(scanner.scanInProgress());
    // The refused call returns false at once instead of waiting in line, and the caller name
    // stored below remains "first", so it does not alter the running scan.
    EXPECT_FALSE(scanner.scanSystemForInfectionsFromCallerApp("second", false));
    ASSERT_TRUE(dispatch::runMainUntil([&] { return !scanner.scanInProgress(); }, 60s));
    EXPECT_TRUE(delegate.results.has_value());
    EXPECT_EQ(scanEvent(scanner.loggerScanEventId()).versionOfOrvanta, "first");
    // Once it has ended another may start.
    const auto second = scan(scanner);
    EXPECT_TRUE(second.results.has_value());
}

TEST_F(OVSystemScannerTest, WildcardsAddAliasesThatEveryPatternOfTheGroupConfirms)
{
    // Against com.WILDCARD.agent.desktop the first group yields Foo and Baz, and from the dotted
    // names ".", ".." and an empty text, which must not become aliases.
    const std::string agents = ".config/autostart/";
    for (const char* name : {"com.Foo.agent.desktop", "org.Bar.desktop", "com.Baz.agent.desktop",
                             // Names that would make an alias climb, vanish or stand for itself.
                             "com...agent.desktop", "com....agent.desktop", "com..agent.desktop"})
        SystemScanMachine::write(inHome("alice", agents + name));
    // Baz's group needs a second file that only Foo has.
    SystemScanMachine::write(inHome("alice", ".local/share/Foo/helper"));
    const Dictionary definition = malwareDefinition(
        "9", "Wild",
        Dictionary{{"Aliases", Array{"known"}},
                   {"WildcardPatterns",
                    Array{Array{"~/" + agents + "com.WILDCARD.agent.desktop", "~/.local/share/WILDCARD/helper"},
                          Array{"~/" + agents + "org.WILDCARD.plist"}}},
                   {"Launchd files", Array{"~/.local/share/ALIAS/helper"}}});
    OVSystemScanner scanner(environment());
    const auto users = scanner.newRun().users;
    // The definition's own alias comes first and the confirmed one follows.
    EXPECT_EQ(scanner.aliasesForMalwareDef(definition, users), (std::vector<std::string>{"known", "Foo"}));
    // ALIAS is tried as known, which has no such folder, and then as Foo, which has the helper.
    EXPECT_EQ(foundPaths(check(definition), "9"), (std::vector<std::string>{inHome("alice", ".local/share/Foo/helper")}));

    // Without an alias list of its own the definition's rule paths are used as written.
    Dictionary withoutAliases = definition;
    // The details are copied, changed and put back into a copy, so the original definition stays
    // as it was.
    Dictionary rules = *definition.dictionaryFor("MalwareDetails");
    rules.erase("Aliases");
    withoutAliases.set("MalwareDetails", rules);
    // No value means there is no substitution at all, so the wildcard patterns add nothing and the
    // rule looks for a folder literally called ALIAS.
    EXPECT_EQ(scanner.aliasesForMalwareDef(withoutAliases, users), std::nullopt);
    EXPECT_TRUE(check(withoutAliases).empty());
}

TEST_F(OVSystemScannerTest, NoUsersLeaveOnlyTheRulesThatNeedNoCandidates)
{
    // A service account with a nologin shell does not count as a user, which leaves the run
    // without any.
    machine_.writePasswd("daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n");
    SystemScanMachine::write(at("etc/evil.conf"));
    SystemScanMachine::write(at("var/evil/dropped.js"));
    const Dictionary definition = malwareDefinition(
        "5", "Lonely",
        Dictionary{{"Files to Remove", Array{at("etc/evil.conf")}},
                   {"RegEx Patterns", Array{Dictionary{{"Start Path", at("var")}, {"Patterns", Array{"evil/.*"}}}}}});
    // Paths to remove are tried per user, even absolute ones, so etc/evil.conf is not found
    // although it exists. The regular expression rule brings its own start path and needs no user.
    EXPECT_EQ(foundPaths(check(definition), "5"), (std::vector<std::string>{at("var/evil/dropped.js")}));

    // Root is always one of the machine's users, so system-wide rules run without any person.
    machine_.writePasswd("root:x:0:0:root:" + machine_.home("root").string() + ":/bin/sh\n");
    EXPECT_EQ(foundPaths(check(definition), "5"),
              (std::vector<std::string>{at("etc/evil.conf"), at("var/evil/dropped.js")}));
}

TEST_F(OVSystemScannerTest, HostilePathsAndFilesAreNeverFollowed)
{
    // A FIFO and a link where a rule reads a file: neither hangs the scan nor reads through the link.
    const fs::path target = SystemScanMachine::write(machine_ / "etc/secret", "token=evil\n");
    fs::create_directories(machine_.home("alice") / "cfg");
    fs::create_symlink(target, machine_.home("alice") / "cfg/linked.conf");
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here,
    // so a scanner that simply opened it would hang the test.
    ASSERT_EQ(::mkfifo((machine_.home("alice") / "cfg/fifo.conf").c_str(), 0644), 0);
    fs::create_symlink(target, machine_.home("alice") / "cfg/prefs.plist");
    ASSERT_EQ(::mkfifo((machine_.home("alice") / "cfg/fifo.plist").c_str(), 0644), 0);
    SystemScanMachine::write(at("etc/evil.conf"));
    SystemScanMachine::write(at("etc/cmd"));

    StandardErrorCapture captured;
    const Dictionary found = check(malwareDefinition(
        "3", "Hostile",
        Dictionary{{"Files to Remove",
                    Array{Dictionary{{"path to file", "~/cfg/linked.conf"}, {"required pattern", "token=.*"}},
                          Dictionary{{"path to file", "~/cfg/fifo.conf"}, {"required pattern", ".*"}}, 42}},
                   {"Plist keys to remove",
                    Array{Dictionary{{"path to plist", "~/cfg/prefs"}, {"plist key", "k"}, {"required pattern", ".*"}},
                          Dictionary{{"path to plist", "~/cfg/fifo"}, {"plist key", "k"}, {"required pattern", ".*"}},
                          "not a dictionary"}},
                   {"Dynamic Files to Remove",
                    Array{Dictionary{{"command", "echo etc/cmd; echo " + at("etc/../etc/cmd") + "; echo " +
                                                     at("etc/cmd")}},
                          Value(true)}},
                   // A relative or climbing rule path is never tested.
                   {"Launchd files", Array{"etc/evil.conf", at("etc/x/../evil.conf"), at("etc/evil.conf")}}}));
    const std::string log = captured.text();
    // The command prints etc/cmd as a relative path, as a path with ".." and as a plain absolute
    // path; the last form alone gives the hit. The three launchd entries follow the same rule.
    EXPECT_EQ(foundPaths(found, "3"), (std::vector<std::string>{at("etc/cmd"), at("etc/evil.conf")}));
    // Rule entries of the wrong type are logged with their value and skipped, and the valid
    // entries beside them still run. The boolean true is printed as 1.
    EXPECT_NE(log.find("thisElement is neither NSString nor NSDictionary. This shouldn't happen. 42"), std::string::npos)
        << log;
    EXPECT_NE(log.find("thisElement is neither NSString nor NSDictionary. This shouldn't happen. not a dictionary"),
              std::string::npos);
    EXPECT_NE(log.find("thisElement is not NSDictionary. This shouldn't be happening. 1"), std::string::npos);
    // The error lines show that the link and the FIFO were refused when read, not merely read
    // without a match.
    EXPECT_NE(log.find("Error reading file " + inHome("alice", "cfg/linked.conf")), std::string::npos);
    EXPECT_NE(log.find("Error reading file " + inHome("alice", "cfg/fifo.conf")), std::string::npos);
}

}  // namespace
}  // namespace ov
