/*
 * Checks the log line format and the redirection of standard output and standard error by reading
 * back the file they produced. A successful redirect would take over the test runner's own output,
 * so those tests run it in a forked child and the parent inspects the file after the child has
 * exited. The file's text goes through linesOf, then parseLine, which splits each line into time,
 * pid and text. The refusal test calls the redirect in the test process itself, because each call
 * there must fail and change nothing.
 */
#include "platform/log/Log.h"

#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ov::log {
namespace {

using ov::testing::readFile;
using ov::testing::TempDir;

// Runs `body` in a forked child (which may redirect its own output) and returns the child's pid
// once it has exited with status 0.
pid_t runInChild(const std::function<int()>& body)
{
    // The child leaves through _exit, so it never returns into the test framework and does not
    // flush stdio buffers copied from the parent. The body's return value becomes the exit status,
    // which lets 2 or 3 in the failure message tell which step went wrong.
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return pid;
}

// Splits at line breaks and marks a last piece that has none, so a line cut short cannot pass for
// a whole one. "a\nb" gives "a" and "b<no newline>", "\n" gives one empty line, and empty text
// gives no lines.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no newline>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

struct ParsedLine {
    std::time_t time = 0;
    pid_t pid = 0;
    std::string text;
};

// "YYYY-MM-DD HH:MM:SS.mmm log_tests[<pid>] <text>", the time read back as local time.
std::optional<ParsedLine> parseLine(const std::string& line)
{
    static constexpr std::string_view kTimeShape = "0000-00-00 00:00:00.000 ";  // '0': any digit
    static constexpr std::string_view kName = "log_tests[";
    // This length check must come first: the loop below indexes the line up to the end of the
    // shape without further tests.
    if (line.size() < kTimeShape.size() + kName.size())
        return std::nullopt;
    for (std::size_t i = 0; i < kTimeShape.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (kTimeShape[i] == '0' ? !digit : line[i] != kTimeShape[i])
            return std::nullopt;
    }
    if (line.compare(kTimeShape.size(), kName.size(), kName) != 0)
        return std::nullopt;
    // The shape is 24 characters and the name 10, so the pid starts at index 34. A pid of 123 puts
    // "] " at 37, and the first non-digit must be found at that same index, which rules out an
    // empty or partly numeric pid.
    const std::size_t pidStart = kTimeShape.size() + kName.size();
    const std::size_t pidEnd = line.find("] ", pidStart);
    if (pidEnd == std::string::npos || pidEnd == pidStart ||
        line.find_first_not_of("0123456789", pidStart) != pidEnd)
        return std::nullopt;

    auto number = [&](std::size_t at, std::size_t length) { return std::stoi(line.substr(at, length)); };
    std::tm local{};
    // tm counts years from 1900 and months from 0. The milliseconds are checked for shape only and
    // are not part of the result.
    local.tm_year = number(0, 4) - 1900;
    local.tm_mon = number(5, 2) - 1;
    local.tm_mday = number(8, 2);
    local.tm_hour = number(11, 2);
    local.tm_min = number(14, 2);
    local.tm_sec = number(17, 2);
    // A negative value makes mktime work out whether daylight saving time applies; 0 would shift
    // summer times by an hour in zones that have it.
    local.tm_isdst = -1;
    return ParsedLine{std::mktime(&local), static_cast<pid_t>(number(pidStart, pidEnd - pidStart)),
                      line.substr(pidEnd + 2)};
}

TEST(LogTest, WritesOneTimestampedLinePerCallIntoTheRedirectedFile)
{
    TempDir folder;
    const auto file = folder / "Orvanta-helper.log";
    const std::time_t before = std::time(nullptr);
    const pid_t child = runInChild([&] {
        ::umask(077);  // the file must still get the mode asked for
        if (!redirectOutputToFile(file, 0640))
            return 2;
        log("plain {}", 42);
        log("ends with a newline\n");
        log("outside text: {}", "{} %s {0}");
        logLine("");
        return 0;
    });
    const std::time_t after = std::time(nullptr);

    struct stat status{};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);

    // The cases in order: a formatted argument, a trailing newline that must not produce a second
    // line, braces and percent signs in an argument that must not be expanded again, and an empty
    // text that still gets its prefix.
    const std::vector<std::string> expected = {"plain 42", "ends with a newline", "outside text: {} %s {0}", ""};
    const auto lines = linesOf(readFile(file));
    ASSERT_EQ(lines.size(), expected.size()) << readFile(file);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        auto parsed = parseLine(lines[i]);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->pid, child);
        EXPECT_EQ(parsed->text, expected[i]);
        // One second of slack on both sides, since the line's time is cut to whole seconds and may
        // come from a different clock reading than std::time.
        EXPECT_GE(parsed->time, before - 1);
        EXPECT_LE(parsed->time, after + 1);
    }
}

TEST(LogTest, RedirectAppendsToAnExistingFileForBothStreamsAndKeepsItsMode)
{
    TempDir folder;
    const auto file = folder.writeFile("existing.log", "earlier line\n");
    // Set explicitly so the starting mode does not depend on the umask, and different from the
    // 0644 requested below, so a redirect that changed the mode would show.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    runInChild([&] {
        if (!redirectOutputToFile(file, 0644))
            return 2;
        std::string out = "to standard output\n";
        // Written straight to the descriptor: text left in a stdio buffer would be lost at _exit,
        // and could land after the log line.
        if (::write(STDOUT_FILENO, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
            return 3;
        log("to standard error");
        return 0;
    });

    struct stat status{};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    const auto lines = linesOf(readFile(file));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_EQ(lines[1], "to standard output");
    ASSERT_TRUE(parseLine(lines[2]));
    EXPECT_EQ(parseLine(lines[2])->text, "to standard error");
}

TEST(LogTest, RedirectRefusesAnythingButARegularFileAndLeavesTheStreamsAlone)
{
    TempDir folder;
    const auto victim = folder.writeFile("victim", "keep me\n");
    ASSERT_EQ(::symlink(victim.c_str(), (folder / "link.log").c_str()), 0);
    ASSERT_EQ(::mkdir((folder / "folder.log").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((folder / "fifo.log").c_str(), 0644), 0);

    struct Case {
        const char* name;
        std::filesystem::path file;
        std::string domain;
        int code;
    };
    const std::string posix(kPosixErrorDomain);
    // The link, folder and FIFO fail with a system error, while /dev/null can be opened and has to
    // be turned away by its file type. Opening a FIFO for writing without a reader gives ENXIO
    // only in non-blocking mode; a blocking open would hang here.
    const std::vector<Case> cases = {
        {"symbolic link", folder / "link.log", posix, ELOOP},
        {"folder", folder / "folder.log", posix, EISDIR},
        {"FIFO without a reader", folder / "fifo.log", posix, ENXIO},
        {"character device", "/dev/null", std::string(kLogErrorDomain), kNotRegularFile},
    };
    struct stat before{};
    ASSERT_EQ(::fstat(STDERR_FILENO, &before), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = redirectOutputToFile(c.file);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().domain, c.domain);
        EXPECT_EQ(result.error().code, c.code);
        struct stat now{};
        ASSERT_EQ(::fstat(STDERR_FILENO, &now), 0);
        // Inode and device together identify the file behind standard error, so equal pairs mean
        // the stream was not switched.
        EXPECT_EQ(now.st_ino, before.st_ino);
        EXPECT_EQ(now.st_dev, before.st_dev);
    }
    EXPECT_EQ(readFile(victim), "keep me\n");
}

TEST(LogTest, LinesFromManyThreadsAndOverlongLinesStayWhole)
{
    TempDir folder;
    const auto file = folder / "threads.log";
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 250;
    const std::string longText(100'000, 'x');
    runInChild([&] {
        if (!redirectOutputToFile(file))
            return 2;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < kLinesEach; ++i)
                    log("thread {} line {} {}", t, i, std::string(200, static_cast<char>('a' + t)));
            });
        // Logged while the workers may still be writing, so the very long line competes with the
        // short ones.
        log("{}", longText);
        for (auto& thread : threads)
            thread.join();
        return 0;
    });

    const auto lines = linesOf(readFile(file));
    // 4 threads with 250 lines each plus the long one make 1001; a split or merged line would
    // change the count.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesEach + 1));
    std::vector<int> next(kThreads, 0);
    int longLines = 0;
    for (const auto& line : lines) {
        auto parsed = parseLine(line);
        ASSERT_TRUE(parsed) << line.substr(0, 200);
        if (parsed->text == longText) {
            ++longLines;
            continue;
        }
        int t = -1;
        int i = -1;
        int textStart = 0;
        ASSERT_EQ(std::sscanf(parsed->text.c_str(), "thread %d line %d %n", &t, &i, &textStart), 2) << parsed->text;
        ASSERT_TRUE(t >= 0 && t < kThreads) << parsed->text;
        EXPECT_EQ(parsed->text.substr(static_cast<std::size_t>(textStart)), std::string(200, static_cast<char>('a' + t)));
        EXPECT_EQ(i, next[t]++);  // each thread's lines in its own order
    }
    EXPECT_EQ(longLines, 1);
}

}  // namespace
}  // namespace ov::log
