/*
 * Tests how the users' scan settings become ExcludePath lines in the engine's clamd configuration.
 * The fixture builds a small machine under a temporary root, and each test puts settings or a
 * configuration there and then runs a fresh ClamdExclusions on it. Most results are checked as
 * text: either the whole rewritten file or the lines returned for one settings dictionary. The
 * last test goes further and has the real daemon and its client scan with the rewritten file.
 * Settings and configuration must be in place before the rewrite, and the rewrite must come before
 * the daemon starts.
 */
#include "helper-daemon/ClamdExclusions.h"

#include "platform/plist/PropertyList.h"
#include "platform/process/Process.h"
#include "platform/regex/Regex.h"
#include "scanning/EngineInstallation.h"
#include "scanning/tests/ScanningTestSupport.h"
#include "testsupport/EngineFixture.h"
#include "testsupport/StandardErrorCapture.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ov {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Creates the parent folders first and replaces any earlier content, so a test can write the same
// file again, as the line-count test does in its loop. Returning the path lets the engine test
// create a file and keep its name in one step.
fs::path writeText(const fs::path& file, std::string_view text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    return file;
}

// One exclusion entry as the settings store it. Without isRegEx the text is literal: a plain
// fragment matches anywhere in a path below the target, while a full path names one item and what
// lies under it.
Dictionary pattern(std::string text, bool isRegEx = false, bool enabled = true)
{
    return Dictionary{{"ExcludeEnabled", enabled}, {"ExcludePattern", std::move(text)}, {"ExcludeRegEx", isRegEx}};
}

// A target's patterns apply to paths below its own folder. VigrelExcluded asks for the whole
// target to be left out, which takes effect for volumes alone.
Dictionary target(std::string path, Array patterns, bool vigrelExcluded = false)
{
    return Dictionary{{"path", std::move(path)}, {"VigrelExcluded", vigrelExcluded}, {"ExcludePatterns", std::move(patterns)}};
}

// A machine under a temporary root: two local users with homes below it, the settings folders and
// the engine's configuration folder.
class ClamdExclusionsTest : public ::testing::Test {
protected:
    void SetUp() override { makeMachine(root_.path()); }

    // Points paths_ at the given root and fills it. SetUp uses the fixture's own root; a test may
    // call it again with another root, after which configuration(), writeScanSettings() and
    // exclusions() all work on that one.
    void makeMachine(const fs::path& root)
    {
        paths_ = Paths(root).withEtcRoot(root / "etc");
        fs::create_directories(root / "etc");
        fs::create_directories(paths_.settingsUsers());
        fs::create_directories(paths_.engineEtc());
        for (const char* user : {"alice", "bob"})
            fs::create_directories(root / "home" / user / "Documents");
        // The homes in this passwd file lie under the temporary root, so a target such as
        // "~/Documents" in bob's settings resolves to home/bob/Documents there and not to a folder
        // of the real machine.
        std::string passwd = "root:x:0:0::/root:/bin/sh\n";
        passwd += "alice:x:1000:1000::" + (root / "home/alice").string() + ":/bin/sh\n";
        passwd += "bob:x:1001:1001::" + (root / "home/bob").string() + ":/bin/sh\n";
        writeText(root / "etc/passwd", passwd);
    }

    void writeScanSettings(const std::string& user, Dictionary scanSettings) const
    {
        const Dictionary settings{{"ScanSettings", std::move(scanSettings)}};
        const fs::path file = user.empty() ? paths_.settings() / "override.plist"
                                           : paths_.settingsUsers() / (user + ".plist");
        ASSERT_TRUE(writePropertyListFile(file, Value(settings), PropertyListFormat::Xml, 0644));
    }

    fs::path configuration() const { return EngineInstallation(paths_).clamdConfiguration(); }
    void writeConfiguration(const std::string& text) const { writeText(configuration(), text); }
    std::string readConfiguration() const { return testing::readFile(configuration()); }

    // Builds a new object for each call, so it uses the current paths_. The callback stands in for
    // the check whether a path is a mounted volume: it compares the exact string with volume_,
    // which is read at the time of the call. It refers to the fixture, so the object must not
    // outlive it.
    ClamdExclusions exclusions() const
    {
        return ClamdExclusions(paths_, [this](std::string_view path) { return path == volume_.string(); });
    }

    TempDir root_{"ovcc"};
    Paths paths_{root_.path()};
    fs::path volume_;
};

// Expected lines need the same escaping as the written ones, because a path is placed in a regular
// expression and a dot in it would otherwise match any character.
std::string escaped(const fs::path& path)
{
    return regex::escapeLiteral(path.string());
}

TEST_F(ClamdExclusionsTest, TheBlockAfterTheMarkerFollowsEveryUsersScanSettings)
{
    const fs::path data = root_ / "data";
    fs::create_directories(data / "tmp");
    volume_ = root_ / "media/Archive";
    fs::create_directories(volume_);
    // Covers the ways an entry can yield no line of its own: "off" is disabled, "gone" names a
    // missing folder, and "z" is dropped because its whole volume is already excluded. The
    // volume's path ends in a slash, yet volume_ has none, so the slash must be removed before the
    // callback is asked.
    writeScanSettings("alice", Dictionary{
        {"data", target(data.string(), Array{Value(pattern("x.log")), Value(pattern((data / "tmp").string())),
                                             Value(pattern("\\.bak$", true)), Value(pattern("off", false, false))})},
        {"gone", target((root_ / "missing").string(), Array{Value(pattern("y"))})},
        {"volume", target(volume_.string() + "/", Array{Value(pattern("z"))}, true)},
        // Outside a volume the flag excludes no folder; only the patterns count.
        {"flagged", target(data.string(), Array{Value(pattern("w"))}, true)},
    });
    writeScanSettings("bob", Dictionary{{"home", target("~/Documents", Array{Value(pattern(".*\\.tmp", true))})}});
    writeConfiguration("LocalSocket /x.sock\nExcludePath [[:cntrl:]]\nExcludePath ^/old/before\n"
                       "#OrvantaExcludeMarker do not delete\nExcludePath ^/old/after\nLogTime yes\n");
    ::chmod(configuration().c_str(), 0600);

    exclusions().configureClamdExclusions();
    const std::string d = "ExcludePath ^" + escaped(data);
    // Lines keep the order of the settings, alice's before bob's. The literal x.log becomes
    // .*.*x\.log.*, the full path data/tmp becomes tmp(/.*)?$ relative to its target, and the
    // expression \.bak$ only gains a leading .* of its own. Old ExcludePath lines go from both
    // sides of the marker, except the [[:cntrl:]] one, and LogTime stays behind the new block.
    const std::string expected = "LocalSocket /x.sock\nExcludePath [[:cntrl:]]\n#OrvantaExcludeMarker do not delete\n" +
                                 d + "/(.*.*x\\.log.*)\n" + d + "/(tmp(/.*)?$)\n" + d + "/(.*\\.bak$)\n" +
                                 "ExcludePath ^" + escaped(volume_) + "(/|$)\n" + d + "/(.*.*w.*)\n" + "ExcludePath ^" +
                                 escaped(root_ / "home/bob/Documents") + "/(.*.*\\.tmp)\n" + "LogTime yes\n";
    EXPECT_EQ(readConfiguration(), expected);
    struct stat info {};
    ASSERT_EQ(::stat(configuration().c_str(), &info), 0);
    // The file had mode 0600 before the rewrite, so 0664 shows that the mode is set and not
    // carried over. The owner checks hold only when the test runs as root.
    EXPECT_EQ(info.st_mode & 07777, 0664U);
    EXPECT_EQ(info.st_uid, 0U);
    EXPECT_EQ(info.st_gid, 0U);
    exclusions().configureClamdExclusions();
    EXPECT_EQ(readConfiguration(), expected) << "a rewrite replaces the block it wrote";

    // A readable override replaces every user's settings, also when it has no scan settings.
    ASSERT_TRUE(writePropertyListFile(paths_.settings() / "override.plist", Value(Dictionary{}), PropertyListFormat::Xml, 0644));
    // With the empty override in place neither alice's nor bob's file counts, so the old block is
    // removed and nothing takes its place.
    exclusions().configureClamdExclusions();
    EXPECT_EQ(readConfiguration(), "LocalSocket /x.sock\nExcludePath [[:cntrl:]]\n#OrvantaExcludeMarker do not delete\n"
                                   "LogTime yes\n");
}

// Each of these would make the engine's client refuse the whole file, reach outside the user's
// target, or exclude everything: it is left out with a log line, and the rest of the target stays.
TEST_F(ClamdExclusionsTest, EntriesTheEngineCannotTakeOrThatReachOutsideTheTargetAreLeftOut)
{
    const fs::path data = root_ / "data";
    fs::create_directories(data);
    fs::create_directories(root_ / "line\nbreak");
    struct Case {
        const char* name;
        std::string target;
        Dictionary entry;
    };
    // The length case counts the whole line: 13 bytes of "ExcludePath ^", the escaped folder,
    // "/(", the added ".*", the pattern and ")". With 1005 less the folder's length that makes
    // 1,023 bytes, and the newline is the 1,024th. In the group case, a)|(.* inside the line's own
    // parentheses would close the group and start an alternative that is not bound to the target.
    // The "beside" case shares the target's leading text but names a sibling folder.
    const std::vector<Case> cases = {
        {"a line break: a directive of its own", data.string(), pattern("a\nLogFile /tmp/x", true)},
        {"a control character", data.string(), pattern("a\x01z")},
        {"a line of 1,024 bytes", data.string(), pattern(std::string(1005 - escaped(data).size(), 'a'), true)},
        {"a path outside the target", data.string(), pattern("/etc/passwd")},
        {"an expression outside the target", data.string(), pattern("^/etc/.*", true)},
        {"an expression beside the target", data.string(), pattern(data.string() + "x/.*", true)},
        {"the root folder", data.string(), pattern("/")},
        {"everything", data.string(), pattern("/.*", true)},
        {"the root or anything", data.string(), pattern("/|x", true)},
        {"anything or the root", data.string(), pattern("x|/", true)},
        {"a group closed early", data.string(), pattern(data.string() + "/a)|(.*", true)},
        {"everything below the root target", "/", pattern("/.*", true)},
        {"a target with a line break", (root_ / "line\nbreak").string(), pattern("x")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::StandardErrorCapture capture;
        // Each bad entry is paired with a good one, so a case shows both that the entry is left
        // out and that its neighbour survives. Only a target whose own path is unusable loses
        // both.
        const Dictionary scanSettings{{"t", target(c.target, Array{Value(c.entry), Value(pattern("kept"))})}};
        const auto lines = exclusions().exclusionLinesForScanSettings(scanSettings, "alice");
        const std::string log = capture.text();
        EXPECT_NE(log.find("Leaving"), std::string::npos) << log;
        ASSERT_LE(lines.size(), 1U);
        if (c.target != (root_ / "line\nbreak").string()) {
            ASSERT_EQ(lines.size(), 1U);
            EXPECT_TRUE(lines[0].ends_with("/(.*.*kept.*)")) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
    // The longest line the engine takes goes in.
    const std::string longest(1004 - escaped(data).size(), 'a');
    const auto lines = exclusions().exclusionLinesForScanSettings(
        Dictionary{{"t", target(data.string(), Array{Value(pattern(longest, true))})}}, "alice");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].size(), 1022U);
}

TEST_F(ClamdExclusionsTest, WithoutTheMarkerTheBlockIsAppendedOnlyToFilesOfMoreThan700Lines)
{
    const fs::path data = root_ / "data";
    fs::create_directories(data);
    writeScanSettings("alice", Dictionary{{"data", target(data.string(), Array{Value(pattern("x"))})}});
    const std::string line = "ExcludePath ^" + escaped(data) + "/(.*.*x.*)\n";
    // The limit counts what is left once the old ExcludePath lines are gone. With 700 filler lines
    // the file starts with 702, but the 700 that remain are not more than 700, so nothing is
    // appended; 701 is the first count that gets the block. The old lines are removed in both
    // cases, and no marker is added.
    for (const std::size_t count : {700U, 701U}) {
        SCOPED_TRACE(count);
        std::string filler;
        for (std::size_t i = 0; i < count; ++i)
            filler += "# line " + std::to_string(i) + "\n";
        writeConfiguration("ExcludePath ^/old\n" + filler + "ExcludePath ^/old/too\n");
        testing::StandardErrorCapture capture;
        exclusions().configureClamdExclusions();
        EXPECT_NE(capture.text().find("OrvantaExcludeMarker not found in clamd.conf file"), std::string::npos);
        EXPECT_EQ(readConfiguration(), count == 700 ? filler : filler + line);
    }
}

TEST_F(ClamdExclusionsTest, AFileThatCannotBeReadIsNotWritten)
{
    // These settings do yield a line, so an unwritten file shows that the failed read stopped the
    // rewrite, not that there was nothing to write.
    writeScanSettings("alice", Dictionary{{"data", target(root_.path().string(), Array{Value(pattern("x"))})}});
    {
        testing::StandardErrorCapture capture;
        exclusions().configureClamdExclusions();
        EXPECT_NE(capture.text().find("Error reading clamd.conf"), std::string::npos);
        EXPECT_FALSE(fs::exists(fs::symlink_status(configuration()))) << "a missing file stays missing";
    }
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
    // plain open would hang the test.
    ASSERT_EQ(::mkfifo(configuration().c_str(), 0644), 0);
    exclusions().configureClamdExclusions();
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(configuration()))) << "a FIFO is neither waited on nor replaced";
}

// The real engine daemon and its client read the rewritten file: a file in an excluded folder is
// not reported, the same file beside it is.
TEST_F(ClamdExclusionsTest, TheEngineDaemonsClientLeavesOutWhatTheBlockExcludes)
{
    testing::EngineFixture engine{testing::layOutProductEngine};
    // Moves the fixture onto the engine's own root, so that the configuration rewritten here is
    // the one the daemon loads. The rewrite must come before startClamd(), since clamd reads its
    // exclusions when it starts.
    makeMachine(engine.root());
    const fs::path data = engine.root() / "data";
    const fs::path skipped = writeText(data / "skip.d/bad.txt", std::string(testing::kTestMarker));
    const fs::path reported = writeText(data / "keep/bad.txt", std::string(testing::kTestMarker));
    writeScanSettings("alice", Dictionary{{"data", target(data.string(), Array{Value(pattern((data / "skip.d").string()))})}});
    exclusions().configureClamdExclusions();
    engine.startClamd();

    // The first run names both files directly and the second has the folder walked, so the
    // exclusion is tested on either way a file can reach the daemon.
    for (const std::vector<std::string>& targets : {std::vector<std::string>{skipped.string(), reported.string()},
                                                    std::vector<std::string>{data.string()}}) {
        SCOPED_TRACE(targets.front());
        process::LaunchSpec spec;
        spec.program = EngineInstallation(paths_).clamdscan();
        // With --fdpass the client opens the files and hands the descriptors to the daemon, so the
        // daemon's account needs no access of its own to the temporary folder.
        spec.arguments = {"--no-summary", "--fdpass"};
        spec.arguments.insert(spec.arguments.end(), targets.begin(), targets.end());
        spec.environment = {"PATH=/usr/bin:/bin"};
        spec.timeLimit = std::chrono::seconds(60);
        auto run = process::run(std::move(spec));
        ASSERT_TRUE(run) << run.error().reason;
        // clamdscan exits with 1 when it found something and with 2 on an error, so this also
        // rules out a configuration that the client refused.
        EXPECT_EQ(run->termination.exitCode, 1) << run->standardOutput << run->standardError;
        EXPECT_NE(run->standardOutput.find(reported.string() + ": " + std::string(testing::kTestSignatureName)),
                  std::string::npos)
            << run->standardOutput;
        // A file named on the command line and excluded is answered "OK" unscanned.
        EXPECT_EQ(run->standardOutput.find(skipped.string() + ": " + std::string(testing::kTestSignatureName)),
                  std::string::npos)
            << run->standardOutput;
    }
}

}  // namespace
}  // namespace ov
