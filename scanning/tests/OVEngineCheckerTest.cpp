// The engine checker: version lines against the carried version, the version query's output and
// exit with a scanner that says little or nothing, and a real installation laid out as the product
// does it, with its own engine daemon running, checked as root and as the test user, then spoilt
// one row, one signature or one daemon at a time.
#include "scanning/OVEngineChecker.h"

#include "definitions/OVDefsUpdater.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/plist/PropertyList.h"
#include "platform/process/Process.h"
#include "platform/security/codesign/CodeSignature.h"
#include "platform/security/codesign/tests/CodesignTestSupport.h"
#include "platform/session/UserDatabase.h"
#include "scanning/EngineVersion.h"
#include "scanning/tests/ScanningTestSupport.h"
#include "testsupport/EngineFixture.h"
#include "testsupport/StandardErrorCapture.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EngineFixture;
using testing::TempDir;

// Upper bound for one wait or one child process; the probe run as the test user gets twice this.
constexpr auto kTimeLimit = 60s;
// Where the machine lacks this account, the part run as another user is skipped and the
// wrong-owner case falls back to uid 65534.
constexpr const char* kTestUser = "ovtest";

// Compared as a whole, so one unexpected flag is enough to fail a test. The tables fill it by
// position: {true, false, true, false, "0.102.4"} means found, no definitions update, engine
// update wanted, no repair.
struct Outcome {
    bool engineFound = false;
    bool dbNeedsUpdated = false;
    bool engineNeedsUpdated = false;
    bool engineNeedsRepaired = false;
    std::string versionString;

    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Besides explaining failures, this text is the format in which the separate probe program reports
// its result. The probe's standard output is compared with it plus a newline, so field order and
// spelling must stay the same on both sides.
std::string describe(const Outcome& outcome)
{
    return fmt::format("engineFound={:d} dbNeedsUpdated={:d} engineNeedsUpdated={:d} engineNeedsRepaired={:d} "
                       "versionString={}",
                       outcome.engineFound, outcome.dbNeedsUpdated, outcome.engineNeedsUpdated,
                       outcome.engineNeedsRepaired, outcome.versionString);
}

Outcome outcomeOf(const OVEngineChecker& checker)
{
    return {checker.engineFound(), checker.dbNeedsUpdated(), checker.engineNeedsUpdated(),
            checker.engineNeedsRepaired(), checker.versionString()};
}

// What one check told: its outcome, how often "Engine Check Complete" came and the log.
struct Checked {
    Outcome outcome;
    int notifications = 0;
    // True even when there was no scanner to ask. In the cases below it is false when the scanner
    // cannot run, or when it is silent and the version file holds a plain version.
    bool outputProcessed = false;
    std::string log;
};

// Runs one check to its end: the notification and, when a query ran, its exit (which logs first
// thing, and after which only a check without a version line has work left, ending in the
// notification).
Checked runCheck(OVEngineCheckerOptions options)
{
    // A centre of its own limits the count to this one check. It is declared before the checker,
    // which gets a pointer to it, and so outlives it.
    NotificationCenter center;
    int notifications = 0;
    auto observation = center.addObserver(std::string(kEngineCheckCompleteNotification),
                                          [&](const Dictionary&) { ++notifications; });
    options.notificationCenter = &center;
    // The two-piece script below pauses for 0.3 seconds, longer than this wait, so the two values
    // have to be changed together.
    options.outputWait = 200ms;
    Checked checked;
    // Capturing begins before the checker is built, so that nothing logged from its construction
    // on is lost.
    testing::StandardErrorCapture capture;
    {
        // The checker lives only in this block. Its results are copied out before it ends, while
        // the notification count and the log are read afterwards and so include whatever its
        // destruction still causes.
        OVEngineChecker checker(std::move(options));
        checker.startCheck();
        // Without a task there is no exit line to wait for, and waiting for one would run into the
        // time limit.
        const bool queried = checker.engineCheckTask() != nullptr;
        EXPECT_TRUE(dispatch::runMainUntil(
            [&] {
                // The two events come in either order: a version line can post the notification
                // while the scanner still runs, whereas a silent scanner exits first and the
                // notification follows from the fallback.
                return notifications > 0 &&
                       (!queried || capture.peek().find("Engine Check Complete: exit code") != std::string::npos);
            },
            kTimeLimit));
        checked.outcome = outcomeOf(checker);
        checked.outputProcessed = checker.outputProcessed();
    }
    checked.notifications = notifications;
    checked.log = capture.text();
    return checked;
}

bool contains(const std::string& text, std::string_view part)
{
    return text.find(part) != std::string::npos;
}

// The system engine's version as its scanner tells it ("1.4.6").
std::string systemEngineVersion()
{
    // A scanner that cannot be run gives an empty string, which SetUp turns into a fatal failure.
    process::LaunchSpec spec;
    spec.program = "/usr/bin/clamscan";
    spec.arguments = {"-V"};
    spec.environment = {"PATH=/usr/bin:/bin"};
    spec.timeLimit = kTimeLimit;
    const auto result = process::run(std::move(spec));
    if (!result)
        return {};
    // Only the first output line is parsed, and a database part is dropped: "ClamAV
    // 1.4.6/27512/..." becomes "1.4.6".
    return parseEngineVersionLine(engineVersionFromText(result->standardOutput)).version;
}

void writeScript(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement. The script is then complete and
    // no longer open for writing, which matters because Linux refuses to execute a file that still
    // has a writer.
    std::ofstream(file, std::ios::trunc) << text;
    fs::permissions(file, fs::perms(0755));
}

// ---- version lines ---------------------------------------------------------------------------

TEST(OVEngineCheckerTest, VersionLinesAreJudgedAgainstTheCarriedVersion)
{
    struct Case {
        const char* name;
        const char* line;
        // The first line is the carried version and an optional second line names an update
        // marker, trimmed before use. When the marker file exists, the version string comes from
        // its name without "update_": engine_update_1.4.6 shows as engine_1.4.6. An empty text
        // counts as version 0, so 0.0.1 is not older than it.
        const char* carried;
        // Decides between two rows that are otherwise alike: a version line without a database
        // part asks for definitions only when the community ones are wanted.
        bool communityWanted;
        bool markerPresent;
        // An outdated engine ends the judgement before the integrity test, so no row expects both
        // an engine update and a repair.
        Outcome expected;
    };
    // An empty installation: whatever reaches the integrity test fails it.
    const Case cases[] = {
        {"an older engine", "ClamAV 0.102.4/25000/Mon Jan 13 09:00:00 2025", "0.103.0", false, false,
         {true, false, true, false, "0.102.4"}},
        {"a minor read as one number", "ClamAV 0.103.10/26000/Mon Jan 13 09:00:00 2025", "0.103.2", false, false,
         {true, false, true, false, "0.103.10"}},
        {"no database, community definitions wanted", "ClamAV 1.4.6", "1.4", true, false,
         {true, true, false, true, "1.4.6"}},
        {"no database, community definitions not wanted", "ClamAV 1.4.6", "1.4", false, false,
         {true, false, false, true, "1.4.6"}},
        {"a database, community definitions wanted", "ClamAV 1.4.6/27000/x", "1.4", true, false,
         {true, false, false, true, "1.4.6"}},
        {"the update marker missing", "ClamAV 1.4.6/27000/x", "1.4\nengine_update_1.4.6 \n", false, false,
         {true, false, true, false, "1.4.6"}},
        {"the update marker present", "ClamAV 1.4.6/27000/x", "1.4\nengine_update_1.4.6 \n", false, true,
         {true, false, false, true, "engine_1.4.6"}},
        {"a short marker is none", "ClamAV 1.4.6/27000/x", "1.4\nab", false, false,
         {true, false, false, true, "ab"}},
        {"an empty resource", "ClamAV 0.0.1/27000/x", "", false, false, {true, false, false, true, "0.0.1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new root, so a settings file or marker from one row cannot influence
        // the next.
        TempDir root("ovec");
        const Paths paths(root.path());
        if (c.communityWanted) {
            fs::create_directories(paths.settings());
            ASSERT_TRUE(writePropertyListFile(paths.settings() / "global.plist",
                                              Value(Dictionary{{"IncludeCommunityDB", Value(true)}}),
                                              PropertyListFormat::Xml));
        }
        if (c.markerPresent)
            root.writeFile("usr/local/Orvanta3/engine_update_1.4.6", "");
        NotificationCenter center;
        int notifications = 0;
        auto observation = center.addObserver(std::string(kEngineCheckCompleteNotification),
                                              [&](const Dictionary&) { ++notifications; });
        OVEngineCheckerOptions options;
        options.paths = paths;
        options.bundledEngineVersion = c.carried;
        options.notificationCenter = &center;
        OVEngineChecker checker(options);
        // Handing the same flag to both calls is what makes the two lines belong to one check.
        std::atomic<bool> sent{false};
        testing::StandardErrorCapture capture;
        // No scanner process is involved and the main queue is not run here, so the notification
        // must already have been delivered when the count is compared below.
        checker.processEngineVersionInfo(c.line, sent);
        // A second line of the same check posts nothing more.
        checker.processEngineVersionInfo(c.line, sent);
        const std::string log = capture.text();
        EXPECT_EQ(outcomeOf(checker), c.expected) << describe(outcomeOf(checker)) << "\n" << log;
        EXPECT_EQ(notifications, 1);
        EXPECT_TRUE(sent.load());
        EXPECT_TRUE(checker.outputProcessed());
        EXPECT_TRUE(contains(log, "Installed Engine: ")) << log;
        // In this empty installation an integrity test would log a "File ... missing" line, so the
        // absence of "File " shows that the test was not reached.
        if (c.expected.engineNeedsUpdated) {
            EXPECT_FALSE(contains(log, "File ")) << "no integrity test after an update is called for";
        }
    }
}

TEST(OVEngineCheckerTest, TheVersionFileIsReadWithoutRunningAnything)
{
    TempDir root("ovec");
    const Paths paths(root.path());
    EXPECT_EQ(OVEngineChecker::quickEngineVersionString(paths), kEngineVersionUnknown);
    // The byte 0xff cannot occur in valid UTF-8. Such a file is treated like a missing one instead
    // of having its bytes passed on as a version.
    root.writeFile("usr/local/Orvanta3/version.txt", "\xff\xfe not text\n");
    EXPECT_EQ(OVEngineChecker::quickEngineVersionString(paths), kEngineVersionUnknown);
    root.writeFile("usr/local/Orvanta3/version.txt", " 1.4.1\t\nsecond\n");
    EXPECT_EQ(OVEngineChecker::quickEngineVersionString(paths), "1.4.1");
    // The built-in text keeps its newline, and nothing follows it, so it names no update marker.
    EXPECT_EQ(OVEngineChecker::builtInBundledEngineVersion(), "1.4\n");
}

// ---- the version query -------------------------------------------------------------------------

TEST(OVEngineCheckerTest, AQueryThatSaysLittleOrNothingEndsInOneNotification)
{
    // A line is judged only once its newline has arrived. "ClamAV 1.4" is kept, joined with ".6"
    // and read as 1.4.6; judged early it would have told 1.4. Without a newline the kept text is
    // never used, even when it looks complete.
    struct Case {
        const char* name;
        const char* script;  // bin/clamscan; null: none; "" : a file that cannot run
        const char* versionFile;  // null: none
        bool databases;
        Outcome expected;
        bool outputProcessed;
        // Each fragment must occur somewhere in the log; their order is not checked.
        std::vector<std::string> lines;
    };
    // With a silent scanner the version file decides. "1.4.6_update_2" is taken as 1.4.6 and goes
    // on to the integrity test, which fails in this nearly empty root. A plain "1.4.6" ends the
    // check with every flag false, and no file at all calls for a repair with no engine found.
    const Case cases[] = {
        {"no scanner", nullptr, "1.4.6\n", false, {}, true, {"Scanning engine not found"}},
        {"a scanner that cannot run", "", "1.4.6\n", false, {}, false, {"Exception running task "}},
        {"a version line in two pieces", "printf 'ClamAV 1.4'; sleep 0.3; printf '.6\\n'", "1.4.6\n", false,
         {true, false, false, true, "1.4.6"}, true,
         {"keep it for next time: ClamAV 1.4", "Installed Engine: 1.4.6"}},
        {"no output, an update version with databases", "exit 0", "1.4.6_update_2\n", true,
         {true, false, false, true, "1.4.6"}, true,
         {"Engine Check Complete: exit code 0", "I guess the tool exited before we finished processing its output.",
          "Waiting for engine check to finish - received output ",
          "Version check exited without producing any output. Give up waiting and use other methods.",
          "Installed Engine: 1.4.6"}},
        {"no output, an update version without databases", "exit 3", "1.4.6_update_2\n", false,
         {true, false, false, true, "1.4.6"}, true, {"Engine Check Complete: exit code 3"}},
        {"no output, a plain version", "exit 0", "1.4.6\n", false, {}, false,
         {"Version check exited without producing any output."}},
        {"no output, no version file", "exit 0", nullptr, false, {false, false, false, true, ""}, true,
         {"Version check exited without producing any output."}},
        {"an unterminated last line is never a version line", "printf 'ClamAV 1.4.6'", nullptr, false,
         {false, false, false, true, ""}, true,
         {"keep it for next time: ClamAV 1.4.6", "received output \n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root("ovec");
        const Paths paths(root.path());
        if (c.script) {
            writeScript(paths.engineBin() / "clamscan", std::string("#!/bin/sh\n") + c.script + "\n");
            // Without any execute bit the launch itself fails, for root as well, which is a
            // different path from a script that starts and says nothing.
            if (std::string_view(c.script).empty())
                fs::permissions(paths.engineBin() / "clamscan", fs::perms(0644));
        }
        if (c.versionFile)
            root.writeFile("usr/local/Orvanta3/version.txt", c.versionFile);
        // The contents are plain words and not real databases, so this case can rest only on the
        // files being present.
        if (c.databases) {
            root.writeFile("usr/local/Orvanta3/share/clamav/main.cvd", "main");
            root.writeFile("usr/local/Orvanta3/share/clamav/daily.cld", "daily");
        }
        OVEngineCheckerOptions options;
        options.paths = paths;
        options.bundledEngineVersion = "1.4";
        const Checked checked = runCheck(options);
        EXPECT_EQ(checked.outcome, c.expected) << describe(checked.outcome) << "\n" << checked.log;
        EXPECT_EQ(checked.notifications, 1) << checked.log;
        EXPECT_EQ(checked.outputProcessed, c.outputProcessed);
        for (const std::string& line : c.lines)
            EXPECT_TRUE(contains(checked.log, line)) << line << "\n" << checked.log;
    }
}

// ---- a real installation -------------------------------------------------------------------------

class EngineCheckerInstallationTest : public ::testing::Test {
protected:
    // Builds the good state from which each test spoils something. A fatal failure here keeps the
    // test body from running.
    void SetUp() override
    {
        engineVersion_ = systemEngineVersion();
        ASSERT_FALSE(engineVersion_.empty());
        // The engine carried is the installed one's major and minor number.
        carried_ = engineVersion_.substr(0, engineVersion_.find('.', engineVersion_.find('.') + 1));
        engine_ = std::make_unique<EngineFixture>(testing::layOutProductEngine);
        paths_ = Paths(engine_->root());
        // The engine daemon's unit, as the service layer installs it, and the product's
        // definitions beside its database.
        const fs::path unit = paths_.systemUnit(OV_TEST_VENDOR_PREFIX ".Orvanta.Engine");
        fs::create_directories(unit.parent_path());
        std::ofstream(unit) << "[Service]\nExecStart=" << (paths_.engine() / "sbin/clamd").string() << "\n";
        // The mode is set outright so that the umask does not decide it: the unit's attributes are
        // among those the checker compares.
        fs::permissions(unit, fs::perms(0644));
        std::ofstream(engine_->databases() / "Orvanta.database") << "definitions";
        // A running daemon is part of a good installation; without it even intact files lead to a
        // repair.
        engine_->startClamd();
        // Asked after the definitions file has been written, because good() expects this text
        // behind the engine version.
        definitionsVersion_ = OVDefsUpdater::getCurrentDefsVersionString(false, paths_);
    }

    OVEngineCheckerOptions options() const
    {
        OVEngineCheckerOptions options;
        options.paths = paths_;
        options.bundledEngineVersion = carried_;
        return options;
    }

    // Only a passing check appends the definitions version, so engine 1.4.6 is told as "1.4.6", a
    // space and that version. An outcome calling for a repair carries the engine version alone.
    Outcome good() const { return {true, false, false, false, engineVersion_ + " " + definitionsVersion_}; }
    Outcome repair() const { return {true, false, false, true, engineVersion_}; }

    std::string engineVersion_;
    // Cut at the second dot of engineVersion_: in "1.4.6" the dots are at 1 and 3, which leaves
    // "1.4". A version with a single dot is kept whole. The installed 4.6 is then not below the
    // carried 4, so no update is called for.
    std::string carried_;
    std::string definitionsVersion_;
    std::unique_ptr<EngineFixture> engine_;
    // Names the machine's real root until SetUp puts the fixture's in, so nothing may use it
    // earlier.
    Paths paths_{"/"};
};

TEST_F(EngineCheckerInstallationTest, AGoodInstallationPassesForRootAndForAnotherUser)
{
    // This check runs inside the test process and therefore has its identity; it covers root only
    // when the tests themselves are started as root.
    const Checked asRoot = runCheck(options());
    EXPECT_EQ(asRoot.outcome, good()) << describe(asRoot.outcome) << "\n" << asRoot.log;
    EXPECT_EQ(asRoot.notifications, 1);
    for (const char* line : {"Permissions look good on the scanning engine", "Codesigning looks good on the scanning engine"})
        EXPECT_TRUE(contains(asRoot.log, line)) << asRoot.log;

    // The skip comes after the first half has been judged, so a failure there is still reported.
    if (!session::userNamed(kTestUser))
        GTEST_SKIP() << "no test user " << kTestUser << " (scripts/start-test-services)";
    // The user must reach the installation: the folders above it are this test's private ones.
    ::chmod(engine_->root().c_str(), 0755);
    process::LaunchSpec spec;
    spec.program = "/usr/bin/setpriv";
    // Clearing the supplementary groups matters: the probe would otherwise keep those of the test
    // process and might read files that the user alone cannot.
    spec.arguments = {"--reuid=" + std::string(kTestUser), "--regid=" + std::string(kTestUser), "--clear-groups", "--",
                      ORVANTA_TEST_ENGINE_CHECK_PROBE, paths_.root().string(), carried_};
    spec.environment = {"PATH=/usr/bin:/bin"};
    // The child's environment is put together by hand, so sanitizer settings reach the probe only
    // if they are copied into it.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = std::getenv(name))
            spec.environment.push_back(std::string(name) + "=" + value);
    spec.timeLimit = 2 * kTimeLimit;
    const auto probe = process::run(std::move(spec));
    ASSERT_TRUE(probe) << probe.error().reason;
    EXPECT_EQ(probe->termination, (process::Termination{.exited = true, .exitCode = 0})) << probe->standardError;
    EXPECT_EQ(probe->standardOutput, describe(good()) + "\n") << probe->standardError;
}

TEST_F(EngineCheckerInstallationTest, EachWrongRowCallsForARepair)
{
    // This checker is never started. It only supplies the table, so the rows spoilt here are the
    // very ones the checks compare.
    OVEngineChecker reader(options());
    // The uid must differ from the row's real owner, or the owner case would change nothing.
    const uid_t otherUid = session::userNamed(kTestUser) ? session::userNamed(kTestUser)->uid : 65534;
    for (const EngineIntegrityRow& row : reader.integrityTable()) {
        struct stat before {};
        ASSERT_EQ(::lstat(row.path.c_str(), &before), 0) << row.path;
        // The owner goes back before the mode because changing ownership can clear the set-user-ID
        // and set-group-ID bits, which the chmod then brings back. A failed ASSERT inside these
        // lambdas leaves only the lambda, not the test.
        const auto restore = [&] {
            ASSERT_EQ(::lchown(row.path.c_str(), before.st_uid, before.st_gid), 0);
            ASSERT_EQ(::chmod(row.path.c_str(), before.st_mode & 07777), 0);
        };
        // Each entry changes one attribute. Flipping 0020 toggles group write, so 0755 becomes
        // 0775 and 0644 becomes 0664, and an id of -1 leaves that half of the ownership as it was.
        const struct {
            const char* name;
            std::function<void()> spoil;
        } spoilers[] = {
            {"mode", [&] { ASSERT_EQ(::chmod(row.path.c_str(), (before.st_mode & 07777) ^ 0020), 0); }},
            {"owner", [&] { ASSERT_EQ(::lchown(row.path.c_str(), otherUid, -1), 0); }},
            {"group", [&] { ASSERT_EQ(::lchown(row.path.c_str(), -1, 65534), 0); }},
        };
        for (const auto& spoiler : spoilers) {
            SCOPED_TRACE(row.path.string() + " " + spoiler.name);
            spoiler.spoil();
            const Checked checked = runCheck(options());
            // Put back before the result is judged, so the next spoiler starts from a good row
            // whatever this one showed.
            restore();
            EXPECT_EQ(checked.outcome, repair()) << describe(checked.outcome) << "\n" << checked.log;
            EXPECT_TRUE(contains(checked.log, "Must repair attributes on " + row.path.string())) << checked.log;
        }
    }

    // The unit missing, or a link in its place that points at a good file.
    const fs::path unit = paths_.systemUnit(OV_TEST_VENDOR_PREFIX ".Orvanta.Engine");
    // Renaming keeps content, owner and mode, so moving the file back later restores the unit
    // exactly.
    const fs::path aside = unit.string() + ".aside";
    fs::rename(unit, aside);
    Checked checked = runCheck(options());
    EXPECT_EQ(checked.outcome, repair()) << checked.log;
    EXPECT_TRUE(contains(checked.log, "File " + unit.string() + " missing")) << checked.log;
    // The target still has the right attributes and would pass if the link were followed. The
    // expected repair shows that the link itself is examined.
    fs::create_symlink(aside, unit);
    checked = runCheck(options());
    EXPECT_EQ(checked.outcome, repair()) << checked.log;
    EXPECT_TRUE(contains(checked.log, "Must repair attributes on " + unit.string())) << checked.log;
    fs::remove(unit);
    fs::rename(aside, unit);
    // Passing again shows that everything was put back, so the repairs above came from the single
    // change made each time.
    EXPECT_EQ(runCheck(options()).outcome, good());
}

TEST_F(EngineCheckerInstallationTest, AnOutdatedEngineOrMissingDefinitionsAreToldApart)
{
    OVEngineCheckerOptions newer = options();
    // A carried major of 99 makes an installed 1.x engine the older one. The installation is
    // otherwise good, so a missing permissions line means that the integrity test was skipped, not
    // that it failed.
    newer.bundledEngineVersion = "99.0";
    Checked checked = runCheck(newer);
    EXPECT_EQ(checked.outcome, (Outcome{true, false, true, false, engineVersion_})) << checked.log;
    EXPECT_FALSE(contains(checked.log, "Permissions look good")) << "no integrity test for an outdated engine";

    // The engine and its daemon are left alone, so only the definitions flag may rise, and the
    // version string loses its definitions part.
    fs::remove(engine_->databases() / "Orvanta.database");
    checked = runCheck(options());
    EXPECT_EQ(checked.outcome, (Outcome{true, true, false, false, engineVersion_})) << checked.log;
}

TEST_F(EngineCheckerInstallationTest, ATamperedScannerCallsForARepair)
{
    const fs::path scanner = paths_.engineBin() / "clamscan";
    const fs::path signature = codesign::signaturePathFor(scanner);
    const std::string original = testing::readFile(scanner);
    const std::string originalSignature = testing::readFile(signature);
    // Writing in place keeps the mode of an existing file, so in the first two cases the contents
    // are wrong but the attributes stay right.
    const auto put = [](const fs::path& file, const std::string& bytes) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    };
    TempDir work("ovec");
    // Another chain, with the product's team identifier in its leaf, signs the scanner's bytes.
    const auto otherChain = testing::makeSigningChain(work / "other", std::string(codesign::builtInTeamIdentifier()),
                                                      "Orvanta Other");
    // The copy holds the scanner's exact bytes, so its signature fits the contents and names the
    // right team. What differs is the root of the chain.
    const fs::path copy = work / "clamscan";
    fs::copy_file(scanner, copy);
    testing::signWithTool(copy, otherChain.identity);

    // Three separate causes, changed contents, a foreign chain and no signature at all, must lead
    // to the same repair and the same warning.
    struct Case {
        const char* name;
        std::function<void()> tamper;
    } cases[] = {
        {"a byte added", [&] { put(scanner, original + std::string(1, '\0')); }},
        {"another chain's signature", [&] { put(signature, testing::readFile(codesign::signaturePathFor(copy))); }},
        {"no signature", [&] { fs::remove(signature); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.tamper();
        const Checked checked = runCheck(options());
        // Both files are rewritten whichever one was changed, so the cases do not build on each
        // other.
        put(scanner, original);
        fs::permissions(scanner, fs::perms(0755));
        put(signature, originalSignature);
        // After the last case the signature is created anew, and its mode would otherwise follow
        // the umask.
        fs::permissions(signature, fs::perms(0644));
        EXPECT_EQ(checked.outcome, repair()) << describe(checked.outcome) << "\n" << checked.log;
        EXPECT_TRUE(contains(checked.log, "Warning: The scanning engine has been tampered with and has no code "
                                          "signature."))
            << checked.log;
    }

    // Signed under the anchor the checker trusts, by a team that is not the product's.
    const auto teamChain = testing::makeSigningChain(work / "team", "OTHERTEAM", "Orvanta Other Team");
    auto anchor = codesign::TrustAnchor::fromPEM(testing::readFile(teamChain.rootCertificate));
    ASSERT_TRUE(anchor) << anchor.error().reason;
    fs::copy_file(scanner, work / "team-copy");
    testing::signWithTool(work / "team-copy", teamChain.identity);
    put(signature, testing::readFile(codesign::signaturePathFor(work / "team-copy")));
    OVEngineCheckerOptions underAnchor = options();
    // Only a pointer is handed over, so the anchor must stay alive until the check has returned.
    // With this root trusted, the chain holds and the team identifier is what remains to be
    // refused, hence the different warning that names the signer.
    underAnchor.trustAnchor = &*anchor;
    const Checked checked = runCheck(underAnchor);
    put(signature, originalSignature);
    EXPECT_EQ(checked.outcome, repair()) << checked.log;
    EXPECT_TRUE(contains(checked.log, "Warning: The scanning engine has been tampered with - it's signed by "
                                      "<Orvanta Other Team> which is not us. Please send this message to "))
        << checked.log;
    // The original files under the default anchor pass again, so the failures above came from the
    // tampering and not from damage left behind.
    EXPECT_EQ(runCheck(options()).outcome, good());
}

TEST_F(EngineCheckerInstallationTest, WithoutItsEngineDaemonTheInstallationCallsForARepair)
{
    // The files and the unit stay untouched. The permissions line still appears, so the repair is
    // owed to the stopped daemon and not to a failed row.
    engine_->stopClamd();
    const Checked checked = runCheck(options());
    EXPECT_EQ(checked.outcome, repair()) << checked.log;
    EXPECT_TRUE(contains(checked.log, "Permissions look good on the scanning engine")) << checked.log;
    EXPECT_TRUE(contains(checked.log, "LaunchDaemon in place, but clamd not running.")) << checked.log;
}

}  // namespace
}  // namespace ov
