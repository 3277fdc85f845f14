/*
 * Runs rotations in temporary folders and judges them by what is left on disk: the set of names,
 * the file types and modes, and the contents. Archives are unpacked by the bzip2 program, which
 * must be on the PATH, so the compressed data is checked by a separate tool. The fixture narrows
 * the umask and supplies rules with a small size limit, so a few kilobytes are enough to trigger a
 * rotation. Comparing the complete set of names also exposes stray temporary files.
 */
#include "platform/log/Rotation.h"

#include "platform/log/Log.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Passed to posix_spawnp below so that bzip2 runs with this process's environment.
extern char** environ;

namespace ov::log {
namespace {

using ov::testing::readFile;
using ov::testing::TempDir;

// The output of `bzip2 -dc -- <file>`, or "<bzip2 failed>" when it does not exit with status 0.
std::string decompressWithTool(const std::filesystem::path& file)
{
    int pipeFds[2];
    // Close-on-exec keeps the original pipe descriptors out of bzip2. The copy that dup2 places on
    // its standard output does not carry the flag and stays open.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return "<pipe failed>";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::string path = file.string();
    // The "--" ends the options, so a path beginning with a dash is still taken as a file. argv
    // wants writable strings, which is why the path is copied into a local string first.
    char* argv[] = {const_cast<char*>("bzip2"), const_cast<char*>("-dc"), const_cast<char*>("--"), path.data(),
                    nullptr};
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, "bzip2", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string output;
    char buffer[65536];
    // Reads to the end of the pipe before waiting for the child: bzip2 would block on a full pipe
    // if nobody read it. The end is only seen because the parent has already closed its own write
    // end. After a failed spawn the loop body never runs.
    for (ssize_t n; spawned == 0 && (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    // The spawn result is tested first because pid names no child when the spawn failed, and
    // waitpid must not be called with it.
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "<bzip2 failed>";
    return output;
}

// Uses lstat, so a symbolic link reports itself and not its target. The type bits stay in the
// result, which lets one comparison check both regular file and permissions; 0 on failure equals
// no mode expected here.
mode_t modeOf(const std::filesystem::path& file)
{
    struct stat status{};
    return ::lstat(file.c_str(), &status) == 0 ? status.st_mode : 0;
}

// A sorted set, because directory iteration has no fixed order. Names starting with a dot are
// included; "." and ".." are not.
std::set<std::string> namesIn(const std::filesystem::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Text of `size` bytes that starts with `tag`, varied enough that compression does real work.
std::string contentOf(const std::string& tag, std::size_t size)
{
    std::string text = tag + "\n";
    // The numbers run 0, 7919, 5831 and so on, and repeat only after 10007 lines. The loop may
    // overshoot, so the text is then cut to exactly the requested size.
    for (std::size_t i = 0; text.size() < size; ++i)
        text += "line " + std::to_string(i * 7919 % 10007) + " of " + tag + "\n";
    text.resize(size);
    return text;
}

// The umask belongs to the whole process, so the old value is restored after each test and later
// tests are not affected.
class RotationTest : public ::testing::Test {
protected:
    // A narrow umask shows that the rotation sets the rule's mode itself.
    void SetUp() override { savedMask_ = ::umask(077); }
    void TearDown() override { ::umask(savedMask_); }

    // The default limit of 4 KiB means a rotation from 4096 bytes on. Fields not set here keep the
    // rule's defaults, among them mode 0644 and no owner.
    RotationRule ruleFor(const std::string& name, int count = 10, int sizeKB = 4) const
    {
        return RotationRule{.file = folder_ / name, .count = count, .sizeKB = sizeKB};
    }

    TempDir folder_;
    mode_t savedMask_ = 0;
};

TEST(RotationRuleTextTest, IsTheHeaderCommentAndOneTabSeparatedRuleLine)
{
    const std::string header = "# logfilename [owner:group] mode count size when flags [/pid_file] [sig_num]\n";
    struct Case {
        const char* name;
        RotationRule rule;
        std::string line;
    };
    // An owner of 0:0 is present and must be printed, while an absent owner drops the whole field
    // instead of leaving an empty one. The mode appears in octal without a leading zero, so 0644
    // becomes 644.
    const std::vector<Case> cases = {
        {"daemon rule as root",
         {.file = "/var/lib/orvanta/Logs/Orvanta-helper.log", .owner = 0, .group = 0},
         "/var/lib/orvanta/Logs/Orvanta-helper.log\t0:0\t644\t10\t5120\t*\tCJNG"},
        {"no owner field", {.file = "/var/log/a.log"}, "/var/log/a.log\t644\t10\t5120\t*\tCJNG"},
        {"spaces become patterns",
         {.file = "/srv/Application Support/Orvanta UI Helper.log", .owner = 501, .group = 20},
         "/srv/Application*Support/Orvanta*UI*Helper.log\t501:20\t644\t10\t5120\t*\tCJNG"},
        {"tab and newline cannot break the line", {.file = "/x/a\tb\nc.log"}, "/x/a*b*c.log\t644\t10\t5120\t*\tCJNG"},
        {"other figures", {.file = "/l", .mode = 0600, .count = 3, .sizeKB = 100, .flags = "J"},
         "/l\t600\t3\t100\t*\tJ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rotationRuleText(c.rule), header + c.line);
    }
}

TEST_F(RotationTest, AFileOverTheSizeBecomesTheNewestArchiveAndANewEmptyFile)
{
    const auto rule = ruleFor("Orvanta-helper.log");
    const std::string first = contentOf("first", 5000);
    // Exactly 4 * 1024 bytes, so the second rotation also checks that reaching the limit is
    // enough.
    const std::string second = contentOf("second", 4096);

    folder_.writeFile("Orvanta-helper.log", first);
    ASSERT_EQ(rotateIfNeeded(rule), true);
    folder_.writeFile("Orvanta-helper.log", second);
    ASSERT_EQ(rotateIfNeeded(rule), true);

    EXPECT_EQ(namesIn(folder_.path()),
              (std::set<std::string>{"Orvanta-helper.log", "Orvanta-helper.log.0.bz2", "Orvanta-helper.log.1.bz2"}));
    EXPECT_EQ(readFile(rule.file), "");
    EXPECT_EQ(decompressWithTool(folder_ / "Orvanta-helper.log.0.bz2"), second);
    // The second rotation moved the first archive from index 0 to index 1 with its content intact.
    EXPECT_EQ(decompressWithTool(folder_ / "Orvanta-helper.log.1.bz2"), first);
    for (const char* name : {"Orvanta-helper.log", "Orvanta-helper.log.0.bz2", "Orvanta-helper.log.1.bz2"}) {
        SCOPED_TRACE(name);
        // Under the fixture's umask of 077, a file merely created with 0644 would end up as 0600.
        EXPECT_EQ(modeOf(folder_ / name), S_IFREG | 0644);
    }
}

TEST_F(RotationTest, NothingHappensBelowTheSize)
{
    struct Case {
        const char* name;
        int sizeKB;
        std::string content;
    };
    // 4095 bytes is one below the 4 KiB limit. The empty file does reach a limit of 0, yet there
    // is nothing to archive, so it must be left alone too.
    const std::vector<Case> cases = {
        {"one byte short", 4, std::string(4095, 'a')},
        {"empty file with no size limit", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rule = ruleFor("small.log", 10, c.sizeKB);
        folder_.writeFile("small.log", c.content);
        EXPECT_EQ(rotateIfNeeded(rule), false);
        EXPECT_EQ(readFile(rule.file), c.content);
        EXPECT_EQ(namesIn(folder_.path()), std::set<std::string>{"small.log"});
    }
}

TEST_F(RotationTest, AMissingLogIsCreatedEmptyWithTheMode)
{
    const auto rule = ruleFor("new.log");
    EXPECT_EQ(rotateIfNeeded(rule), false);
    EXPECT_EQ(modeOf(rule.file), S_IFREG | 0644);
    EXPECT_EQ(readFile(rule.file), "");

    // Only the log file is created on demand, not its folder, so the missing parent comes back as
    // ENOENT.
    auto missingFolder = ruleFor("absent/new.log");
    auto result = rotateIfNeeded(missingFolder);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ENOENT);
}

TEST_F(RotationTest, KeepsAtMostCountArchivesNewestFirst)
{
    struct Case {
        int count;
        std::set<std::string> names;
    };
    // A count of 0 keeps no archive at all, but the log is still emptied and the call still
    // reports a rotation.
    const std::vector<Case> cases = {
        {3, {"capped.log", "capped.log.0.bz2", "capped.log.1.bz2", "capped.log.2.bz2"}},
        {1, {"capped.log", "capped.log.0.bz2"}},
        {0, {"capped.log"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count));
        // A folder of its own for each count, so archives from the previous case cannot distort
        // the set of names.
        TempDir folder;
        const RotationRule rule{.file = folder / "capped.log", .count = c.count, .sizeKB = 1};
        constexpr int kRounds = 6;
        for (int round = 1; round <= kRounds; ++round) {
            folder.writeFile("capped.log", contentOf("round " + std::to_string(round), 1500));
            ASSERT_EQ(rotateIfNeeded(rule), true);
        }
        EXPECT_EQ(namesIn(folder.path()), c.names);  // no temporary file left either
        // After 6 rounds with a count of 3, index 0 holds round 6, index 1 round 5 and index 2
        // round 4; rounds 1 to 3 have dropped out.
        for (int index = 0; index < c.count; ++index)
            EXPECT_EQ(decompressWithTool(folder / ("capped.log." + std::to_string(index) + ".bz2")),
                      contentOf("round " + std::to_string(kRounds - index), 1500));
        EXPECT_EQ(readFile(rule.file), "");
    }
}

TEST_F(RotationTest, RefusesALogPathThatIsNotARegularFile)
{
    // 8 KiB against the 1 KiB limit used below: had the link been followed, the victim would have
    // been large enough to rotate.
    const auto victim = folder_.writeFile("victim", contentOf("victim", 8192));
    ASSERT_EQ(::symlink(victim.c_str(), (folder_ / "link.log").c_str()), 0);
    ASSERT_EQ(::mkfifo((folder_ / "fifo.log").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir((folder_ / "folder.log").c_str(), 0755), 0);

    struct Case {
        const char* name;
        std::string domain;
        int code;
    };
    const std::vector<Case> cases = {
        {"link.log", std::string(kPosixErrorDomain), ELOOP},
        {"fifo.log", std::string(kLogErrorDomain), kNotRegularFile},
        {"folder.log", std::string(kLogErrorDomain), kNotRegularFile},
    };
    const auto before = namesIn(folder_.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = rotateIfNeeded(ruleFor(c.name, 10, 1));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().domain, c.domain);
        EXPECT_EQ(result.error().code, c.code);
    }
    EXPECT_EQ(namesIn(folder_.path()), before);
    // Only the type bits are compared, as the permission bits of a link do not matter; the link
    // itself must still be there.
    EXPECT_EQ(modeOf(folder_ / "link.log") & S_IFMT, static_cast<mode_t>(S_IFLNK));
    EXPECT_EQ(readFile(victim), contentOf("victim", 8192));
}

TEST_F(RotationTest, LinksAtArchiveNamesAreReplacedNeverWrittenThrough)
{
    const auto victim0 = folder_.writeFile("victim0", "zero");
    const auto victim1 = folder_.writeFile("victim1", "one");
    ASSERT_EQ(::symlink(victim0.c_str(), (folder_ / "a.log.0.bz2").c_str()), 0);
    ASSERT_EQ(::symlink(victim1.c_str(), (folder_ / "a.log.1.bz2").c_str()), 0);
    const std::string content = contentOf("content", 2048);
    folder_.writeFile("a.log", content);

    ASSERT_EQ(rotateIfNeeded(ruleFor("a.log", 10, 1)), true);

    EXPECT_EQ(readFile(victim0), "zero");
    EXPECT_EQ(readFile(victim1), "one");
    // No "a.log.1.bz2" remains: the link at index 0 was removed, not moved up like a real archive,
    // and the one at index 1 is gone as well.
    EXPECT_EQ(namesIn(folder_.path()), (std::set<std::string>{"a.log", "a.log.0.bz2", "victim0", "victim1"}));
    EXPECT_EQ(modeOf(folder_ / "a.log.0.bz2"), S_IFREG | 0644);
    EXPECT_EQ(decompressWithTool(folder_ / "a.log.0.bz2"), content);
}

TEST_F(RotationTest, ARuleWithImpossibleFiguresIsRefused)
{
    // Each rule has one bad field: the count, the size or the path. "x.log" does not exist, and a
    // valid rule would simply create it and return false, so the error can only come from the
    // figures.
    for (const RotationRule& rule : {RotationRule{.file = folder_ / "x.log", .count = -1},
                                     RotationRule{.file = folder_ / "x.log", .sizeKB = -5},
                                     RotationRule{.file = ""}}) {
        SCOPED_TRACE(rule.file.string() + " " + std::to_string(rule.count) + " " + std::to_string(rule.sizeKB));
        auto result = rotateIfNeeded(rule);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, kInvalidRule);
    }
}

}  // namespace
}  // namespace ov::log
