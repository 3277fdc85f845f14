/*
 * Runs real directory walks and opens over temporary trees whose names hold newlines and tabs, and
 * checks which files are left to scanning by descriptor. Walk rules reach these tests in two ways,
 * from engine arguments and from configuration text, and in both a rule excluding control
 * characters must not reach the walk, or it would drop the very files the walk is there to find.
 * The last test covers the step after the walk: opening a found path again relative to its target,
 * with links and special files refused.
 */
#include "scanning/ScanTargetWalk.h"

#include "scanning/DescriptorScanner.h"
#include "scanning/EngineCommandLine.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace ov {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Keeps only the paths found for descriptors; failures are not compared here. The stop flag stays
// false, so each walk runs to its end.
std::vector<std::string> listed(const std::vector<std::string>& targets, const std::vector<std::string>& arguments)
{
    const std::atomic<bool> stop{false};
    const ScanTargetFindings findings = walkScanTargets(targets, engineWalkRulesFromArguments(arguments), stop);
    std::vector<std::string> paths;
    for (const auto& file : findings.byDescriptor)
        paths.push_back(file.path);
    // Directory order depends on the file system, so both this result and the expected list are
    // sorted before they are compared.
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST(ScanTargetWalkTest, ListsTheFilesLeftToDescriptorsAndLeavesOutWhatTheEngineLeavesOut)
{
    TempDir tree("ovwk");
    const std::string root = tree.path().string();
    tree.writeFile("plain.txt", "the engine's own");
    const std::string lineBreak = tree.writeFile("new\nline.txt", "x").string();
    // Here the tab is in the folder's name and the file's own name is plain: a control character
    // anywhere in the path is enough.
    const std::string inFolder = tree.writeFile("a\tb/inside.txt", "x").string();
    // Sits in the third folder down, so that a recursion limit of 3 cuts it off while the file one
    // folder down stays.
    const std::string deep = tree.writeFile("d1/d2/d3/deep\n.txt", "x").string();
    const std::string skipped = tree.writeFile("skipped/new\nline.txt", "x").string();
    const std::string log = tree.writeFile("excluded\n.log", "x").string();
    fs::create_directories(tree.path() / "elsewhere");
    tree.writeFile("elsewhere/behind a link\n.txt", "x");
    // The link leads to a folder that is walked anyway. Its file is expected once, under
    // "elsewhere", so a followed link would show up as an extra path under "linked".
    ASSERT_EQ(::symlink((tree.path() / "elsewhere").c_str(), (tree.path() / "linked").c_str()), 0);
    // The pipe's name has a newline too, yet no case expects it: the name alone does not get an
    // entry listed.
    ASSERT_EQ(::mkfifo((tree.path() / "pipe\n").c_str(), 0600), 0);
    const std::vector<std::string> targets = {root + "/"};  // paths as the engine makes them: no "//"

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> listed;
    };
    // Each case takes something away from the six files of the first. With limits 4294967295 and
    // then 3, "deep" would be listed if the first one won. In the second case the folder "a\tb"
    // matches the control-character folder exclusion, yet its file stays. With
    // "--include-dir=nothing" even the target's folder does not match, so the list is empty.
    const std::vector<Case> cases = {
        {"every name with a control character", {"-riv"},
         {inFolder, deep, root + "/elsewhere/behind a link\n.txt", log, lineBreak, skipped}},
        {"the scan's exclusions, and never the control-character one",
         {"--exclude=[[:cntrl:]]", "--exclude-dir=[[:cntrl:]]", "--exclude-dir=/skipped$", "--exclude=\\.log$",
          "--exclude-dir=/elsewhere$"},
         {inFolder, deep, lineBreak}},
        {"the recursion limit, the last one given", {"--max-dir-recursion=4294967295", "--max-dir-recursion=3",
                                                      "--exclude-dir=/(skipped|elsewhere)$"},
         {inFolder, log, lineBreak}},
        {"inclusions", {"--include=inside", "--exclude-dir=/elsewhere$"}, {inFolder}},
        {"folder inclusions, the target's own too", {"--include-dir=nothing"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> expected = c.listed;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listed(targets, c.arguments), expected);
    }

    // A target holding a control character is listed itself, as its own target; one that is not
    // there is a failure; and a stopped walk lists nothing.
    const std::atomic<bool> running{false};
    // One target is there and one is not: the missing one must end up among the failures without
    // costing the other its result.
    const ScanTargetFindings direct =
        walkScanTargets({lineBreak, root + "/gone\n"}, engineWalkRulesFromArguments({}), running);
    ASSERT_EQ(direct.byDescriptor.size(), 1U);
    EXPECT_EQ(direct.byDescriptor[0].path, lineBreak);
    EXPECT_EQ(direct.byDescriptor[0].target, lineBreak);
    ASSERT_EQ(direct.failures.size(), 1U);
    EXPECT_EQ(direct.failures[0], root + "/gone\n: No such file or directory");
    const std::atomic<bool> stopped{true};
    // The flag is set before the walk begins, on the same tree that gives six files above, so the
    // empty list comes from the stop.
    EXPECT_TRUE(walkScanTargets(targets, engineWalkRulesFromArguments({}), stopped).byDescriptor.empty());
}

TEST(ScanTargetWalkTest, TheDaemonClientsRulesComeFromItsConfiguration)
{
    // Holds two active exclusions and a comment line between them. Only the home folder pattern
    // may become a rule, and that one line counts for files and for folders alike.
    const std::string shipped = "LocalSocket /run/x\nMaxDirectoryRecursion 2147483647\nExcludePath [[:cntrl:]]\n"
                                "#OrvantaExcludeMarker do not delete\nExcludePath ^/home/ann/\n";
    const EngineWalkRules rules = engineWalkRulesFromConfiguration(shipped);
    EXPECT_EQ(rules.recursionLimit, 2147483647U);
    ASSERT_EQ(rules.excludedFiles.size(), 1U) << "the control-character exclusion is not the walk's";
    EXPECT_EQ(rules.excludedFiles[0].pattern(), "^/home/ann/");
    EXPECT_EQ(rules.excludedFolders.size(), 1U);
    // Without a MaxDirectoryRecursion line the limit falls back to 15.
    EXPECT_EQ(engineWalkRulesFromConfiguration("LocalSocket /run/x\n").recursionLimit, 15U);
    EXPECT_TRUE(configurationExcludesControlCharacters(shipped));
    // Neither line counts: the first pattern has a further "x" and the second is commented out.
    EXPECT_FALSE(configurationExcludesControlCharacters("ExcludePath [[:cntrl:]]x\n#ExcludePath [[:cntrl:]]\n"));
}

TEST(DescriptorScannerTest, OpensOnlyRegularFilesAndNoLinkBelowTheTarget)
{
    TempDir tree("ovop");
    const std::string root = tree.path().string();
    tree.writeFile("folder/file\n.txt", "x");
    tree.writeFile("elsewhere/file\n.txt", "x");
    ASSERT_EQ(::symlink((tree.path() / "elsewhere").c_str(), (tree.path() / "link").c_str()), 0);
    ASSERT_EQ(::symlink((tree.path() / "folder/file\n.txt").c_str(), (tree.path() / "file link").c_str()), 0);
    ASSERT_EQ(::mkfifo((tree.path() / "pipe").c_str(), 0600), 0);

    struct Case {
        const char* name;
        std::string target;
        std::string path;
        int error;  // 0: opened
    };
    // The same "file link" opens when it is the target itself but gives ELOOP when it lies below
    // the root. The file in the last case does exist, so its EINVAL comes from lying outside the
    // target, not from being absent. An ordinary blocking open of the pipe would hang here, as
    // nothing writes to it.
    const std::vector<Case> cases = {
        {"a file below the target", root, root + "/folder/file\n.txt", 0},
        {"a target with a trailing slash", root + "/", root + "/folder/file\n.txt", 0},
        {"a file target, followed like the engine follows one", root + "/file link", root + "/file link", 0},
        {"a link on the way", root, root + "/link/file\n.txt", ELOOP},
        {"a link as the file", root, root + "/file link", ELOOP},
        {"a named pipe", root, root + "/pipe", EINVAL},
        {"gone", root, root + "/folder/gone", ENOENT},
        {"outside the target", root + "/folder", root + "/elsewhere/file\n.txt", EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = openRegularFileBelowTarget(c.target, c.path);
        if (c.error == 0) {
            // The streamed reason is evaluated only when the check fails, which is when there is
            // an error to read.
            EXPECT_TRUE(opened.has_value()) << opened.error().reason;
            continue;
        }
        // Must be an ASSERT, since the next line reads an error that exists only if the open
        // failed.
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().code, c.error) << opened.error().reason;
    }
}

}  // namespace
}  // namespace ov
