/*
 * Exercises the user, process, temporary-path and machine facts behind OVUtils, partly on fixture
 * trees and partly on real child processes. fixturePaths turns a TempDir into etc, sys, proc and
 * tmp roots; a test fills them with passwd lines or fake <pid>/exe links and passes the Paths to
 * the call it checks. Killing is observed in two ways: a real Child shows SIGKILL in its wait
 * status, while a fixture process at a pid that cannot exist makes the signal fail and so leaves a
 * line in the removal log. ScopedEnv and Child undo their effects on destruction, so a test that
 * stops at a failed ASSERT still restores the environment and ends its children.
 */
#include "foundation/OVUtils.h"

#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"
#include "testsupport/TempDir.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <vector>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; Child passes it to posix_spawn so that children
// inherit the test's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using ov::OVUtils;
using ov::testing::TempDir;

// Whether `text` is made of the characters of `alphabet` laid out as `pattern`, where 'x' stands for
// one such character and every other character of the pattern for itself. (std::regex trips a
// false -Wmaybe-uninitialized of g++ 12.)
bool matchesPattern(std::string_view text, std::string_view pattern, std::string_view alphabet)
{
    // The loop indexes the pattern by positions of the text, so a longer text would read past the
    // pattern's end and a shorter one would pass as a mere beginning.
    if (text.size() != pattern.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool ok = pattern[i] == 'x' ? alphabet.find(text[i]) != std::string_view::npos : text[i] == pattern[i];
        if (!ok)
            return false;
    }
    return true;
}

// The two alphabets are kept apart so that the letter case is checked too: "A-3" fits the pattern
// "x-x" with kUpperHex, "a-3" does not.
constexpr std::string_view kUpperHex = "0123456789ABCDEF";
constexpr std::string_view kLowerHex = "0123456789abcdef";

// A pid above the kernel's largest (2^22): no process can have it, so signalling it fails safely.
constexpr pid_t kImpossiblePid = 99999999;

// A fixture tree for the roots: <root>/etc, <root>/sys, <root>/proc, and <root>/tmp from the root prefix.
ov::Paths fixturePaths(const TempDir& root)
{
    fs::create_directories(root / "etc");
    fs::create_directories(root / "sys");
    fs::create_directories(root / "proc");
    // The removal log is opened with O_CREAT, which makes the file but not its folder; without
    // this folder a failed kill would leave no line to check.
    fs::create_directories(root / "tmp");
    return ov::Paths(root.path()).withEtcRoot(root / "etc").withSysRoot(root / "sys").withProcRoot(root / "proc");
}

// Sets an environment variable for the length of a test.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        // The value is copied because the pointer from getenv need not survive the setenv below. A
        // variable that was not set leaves old_ empty, and the destructor then unsets it again.
        if (const char* old = std::getenv(name))
            old_ = old;
        // A null value unsets the variable for the test, which is a different case from setting it
        // to an empty string.
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// A real child process; killed and reaped when the object goes away.
class Child {
public:
    // Starts `program` with `args`; with `pipes`, its standard input and output are pipes to us.
    Child(const fs::path& program, std::vector<std::string> args, bool pipes = false)
    {
        // The full program path becomes argv[0], which is the text isRunningProcessStartedAs
        // compares with.
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // These pointers refer into the strings of argv, so argv must not change between here and
        // the spawn.
        std::vector<char*> raw;
        for (auto& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        if (pipes) {
            // With O_CLOEXEC the child keeps only the copies that dup2 makes on its standard
            // descriptors. Otherwise it would also hold the write end of its own input and could
            // never see that input end.
            EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
            EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
            posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        }
        // glibc's posix_spawn returns once the child has executed the program, so /proc shows it at once.
        int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, raw.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0) << program;
        // The child's ends are closed on our side; while our copy of out[1] stayed open,
        // readAllOutput would never reach the end of the output.
        if (pipes) {
            ::close(in[0]);
            ::close(out[1]);
            stdin_ = in[1];
            stdout_ = out[0];
        }
        // After a failed spawn the stored pid is unspecified, so it is reset to keep the
        // destructor from signalling an unrelated process. After a good one the pidfd gives
        // waitForExit something to poll with a time limit.
        if (rc != 0)
            pid_ = -1;
        else
            pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));  // glibc 2.36's header lacks C linkage
    }
    ~Child()
    {
        if (stdin_ >= 0)
            ::close(stdin_);
        if (stdout_ >= 0)
            ::close(stdout_);
        // Until it is reaped, an ended child still holds its pid, so the signal cannot reach a
        // stranger. Once waitForExit has reaped it the number may be reused, hence the check of
        // reaped_.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (pidfd_ >= 0)
            ::close(pidfd_);
    }
    // A copy would close the same descriptors and signal the same pid a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // The child's wait status once it has ended within the time limit; nullopt when it is still running.
    std::optional<int> waitForExit(std::chrono::milliseconds limit)
    {
        // A pidfd becomes readable when its process ends. poll then returns 1; a timeout gives 0
        // and an error -1, and both are answered with nullopt.
        pollfd fd{pidfd_, POLLIN, 0};
        if (pidfd_ < 0 || ::poll(&fd, 1, static_cast<int>(limit.count())) != 1)
            return std::nullopt;
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_)
            return std::nullopt;
        // Tells the destructor that the pid is no longer ours to kill or wait for.
        reaped_ = true;
        return status;
    }

    // A child found to have ended is reaped here and its status dropped, so a test that needs the
    // status calls waitForExit instead.
    bool isRunning() { return !waitForExit(std::chrono::milliseconds(0)); }

    // Needs a child started with pipes, and blocks until every write end of its output is closed.
    std::string readAllOutput()
    {
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(stdout_, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    bool reaped_ = false;
};

// A copy of the system's sleep program under a name no other process has.
fs::path uniqueSleepCopy(const TempDir& dir, const std::string& name)
{
    // Searches go by executable path and some of them kill, so the program runs from the test's
    // own folder, where no other process has its executable. copy_file throws if the target
    // exists, so a name can be used once per folder.
    auto copy = dir / name;
    fs::copy_file("/bin/sleep", copy);
    fs::permissions(copy, fs::perms::owner_all);
    return copy;
}

// <proc>/<pid>/exe of a fixture proc tree, pointing at `target`.
void addFixtureProcess(const TempDir& root, pid_t pid, const std::string& target)
{
    auto folder = root / "proc" / std::to_string(pid);
    fs::create_directories(folder);
    // The target need not exist: the path search only reads the text of the link.
    fs::create_symlink(target, folder / "exe");
}

// ---- Users -------------------------------------------------------------------------------------

TEST(OVUtilsSystemTest, UsersAndTheirIdsComeInFileOrder)
{
    TempDir root;
    auto paths = fixturePaths(root);
    root.writeFile("etc/passwd",
                   "root:x:0:0:root:/root:/bin/bash\n"
                   "zoe:x:1500:1500::/home/zoe:/bin/bash\n"
                   "sshd:x:105:65534::/run/sshd:/usr/sbin/nologin\n"
                   "alice:x:1000:1000::/home/alice:/bin/bash\n"
                   "big:x:70000:70000::/home/big:/bin/bash\n");
    // With the range 1000 to 69999, root (0) and sshd (105) fall below it and big (70000) lies one
    // above. zoe and alice remain, in the order of the file and not of their uids.
    root.writeFile("etc/login.defs", "UID_MIN 1000\nUID_MAX 69999\n");

    EXPECT_EQ(OVUtils::getListOfUsersOnComputer(paths), (std::vector<std::string>{"zoe", "alice"}));
    EXPECT_EQ(OVUtils::getListOfUserIDsOnComputer(paths), (std::vector<uid_t>{1500, 1000}));

    fs::remove(root / "etc/passwd");
    EXPECT_TRUE(OVUtils::getListOfUsersOnComputer(paths).empty());
}

// ---- Tilde expansion ---------------------------------------------------------------------------

TEST(OVUtilsSystemTest, TildeExpansion)
{
    TempDir root;
    auto paths = fixturePaths(root);
    // The first entry carries this process's own uid, because the fallback without a usable HOME
    // looks the caller up by getuid(). bob has an empty home field, and slash has "/" as home.
    root.writeFile("etc/passwd", "self:x:" + std::to_string(::getuid()) +
                                     ":0::/home/self-in-passwd:/bin/sh\n"
                                     "alice:x:1000:1000::/home/alice:/bin/bash\n"
                                     "bob:x:1001:1001:::/bin/bash\n"
                                     "slash:x:1002:1002::/:/bin/sh\n");
    struct Case {
        const char* name;
        const char* path;
        std::optional<std::string_view> user;
        const char* home;  // $HOME of the calling process, nullptr for unset
        std::string expected;
    };
    // The user cases also set HOME, so a result built on the caller's home would show. With user
    // alice, "~bob/Desktop" has the tilde word "~bob", not "~", and comes back as it was. For
    // slash, home "/" and rest "/etc" join to "/etc" because joinHome drops one of the two
    // slashes.
    const Case cases[] = {
        {"user: tilde slash", "~/Desktop", "alice", "/home/caller", "/home/alice/Desktop"},
        {"user: tilde alone", "~", "alice", "/home/caller", "/home/alice"},
        {"user: absolute path unchanged", "/etc/hosts", "alice", "/home/caller", "/etc/hosts"},
        {"user: tilde later unchanged", "Library/~x", "alice", "/home/caller", "Library/~x"},
        {"user: unknown user unchanged", "~/Desktop", "mallory", "/home/caller", "~/Desktop"},
        {"user: empty home unchanged", "~/Desktop", "bob", "/home/caller", "~/Desktop"},
        {"user: another account unchanged", "~bob/Desktop", "alice", "/home/caller", "~bob/Desktop"},
        {"user: home is the root folder", "~/etc", "slash", "/home/caller", "/etc"},
        {"caller: tilde slash", "~/Desktop", std::nullopt, "/home/caller", "/home/caller/Desktop"},
        {"caller: tilde alone", "~", std::nullopt, "/home/caller", "/home/caller"},
        {"caller: named account", "~alice/Mail", std::nullopt, "/home/caller", "/home/alice/Mail"},
        {"caller: named account alone", "~alice", std::nullopt, "/home/caller", "/home/alice"},
        {"caller: unknown account unchanged", "~mallory/x", std::nullopt, "/home/caller", "~mallory/x"},
        {"caller: no tilde unchanged", "x/~", std::nullopt, "/home/caller", "x/~"},
        {"caller: no HOME uses passwd", "~/Desktop", std::nullopt, nullptr, "/home/self-in-passwd/Desktop"},
        {"caller: relative HOME uses passwd", "~/Desktop", std::nullopt, "relative", "/home/self-in-passwd/Desktop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the previous HOME is back before the next case sets its own.
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(ov::stringByExpandingTildeInPathForUser(c.path, c.user, paths), c.expected);
    }
}

// ---- Temporary paths ---------------------------------------------------------------------------

TEST(OVUtilsSystemTest, TemporaryPathIsPrefixDashNewUuidInTheTemporaryFolder)
{
    TempDir dir;
    struct Case {
        const char* name;
        const char* tmpdir;
        fs::path folder;
    };
    // A TMPDIR that does not begin with '/' is ignored just like a missing one, so both fall back
    // to /tmp.
    const Case cases[] = {
        {"TMPDIR", dir.path().c_str(), dir.path()},
        {"no TMPDIR", nullptr, "/tmp"},
        {"relative TMPDIR", "relative/tmp", "/tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv tmpdir("TMPDIR", c.tmpdir);
        auto first = OVUtils::pathForTemporaryFileWithPrefix("scan");
        auto second = OVUtils::pathForTemporaryFileWithPrefix("scan");
        EXPECT_EQ(first.parent_path(), c.folder);
        auto name = first.filename().string();
        // "scan-" takes 5 characters and a canonical UUID 36, that is 32 digits and 4 hyphens. The
        // test stops here on a wrong size because the substr calls below rely on it.
        ASSERT_EQ(name.size(), 5u + 36u) << name;
        EXPECT_EQ(name.substr(0, 5), "scan-");
        EXPECT_TRUE(matchesPattern(name.substr(5), "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", kUpperHex)) << name;
        EXPECT_NE(first, second);
        EXPECT_FALSE(fs::exists(first));
    }
}

// ---- Processes ---------------------------------------------------------------------------------

TEST(OVUtilsSystemTest, FragmentMatchingNothingFindsNothing)
{
    TempDir dir;
    Child sleeper(uniqueSleepCopy(dir, "ov-bystander"), {"300"});
    // This search walks the machine's real processes with kill set, so the fragment must not occur
    // in any of their paths; the fresh UUID in it sees to that.
    auto fragment = OVUtils::pathForTemporaryFileWithPrefix("no-such-program").string();
    EXPECT_FALSE(OVUtils::isRunningProcessWithPath(fragment, true));
    EXPECT_TRUE(sleeper.isRunning());
}

TEST(OVUtilsSystemTest, KillsEveryProcessWhosePathHoldsTheFragment)
{
    TempDir dir;
    auto program = uniqueSleepCopy(dir, "ov-doomed");
    // Two processes of one program show that the search goes on after its first match.
    Child first(program, {"300"});
    Child second(program, {"300"});
    Child bystander(uniqueSleepCopy(dir, "ov-bystander"), {"300"});

    EXPECT_TRUE(OVUtils::isRunningProcessWithPath(program.string(), false));
    EXPECT_TRUE(first.isRunning());
    EXPECT_TRUE(second.isRunning());

    EXPECT_TRUE(OVUtils::isRunningProcessWithPath(program.string(), true));
    for (Child* child : {&first, &second}) {
        // The search returns once the signals are sent, not once the processes are gone, so the
        // end is awaited with a limit.
        auto status = child->waitForExit(std::chrono::seconds(10));
        ASSERT_TRUE(status) << "process " << child->pid() << " still runs";
        // A sleep that simply finished would have exited normally; only a death by SIGKILL proves
        // that the search ended it.
        EXPECT_TRUE(WIFSIGNALED(*status));
        EXPECT_EQ(WTERMSIG(*status), SIGKILL);
    }
    EXPECT_TRUE(bystander.isRunning());
    // Both children were reaped by waitForExit above, so their /proc entries no longer exist and
    // nothing matches.
    EXPECT_FALSE(OVUtils::isRunningProcessWithPath(program.string(), false));
}

TEST(OVUtilsSystemTest, EmptyFragmentMatchesNothingAndSignalsNothing)
{
    TempDir root;
    auto paths = fixturePaths(root);
    addFixtureProcess(root, kImpossiblePid, "/opt/Evil/evil");
    EXPECT_FALSE(OVUtils::isRunningProcessWithPath("", true, paths));
    // A signal attempt at the impossible pid would have left a line in the removal log.
    EXPECT_FALSE(fs::exists(root / "tmp/OrvantaMalwareRemoval.log"));
}

TEST(OVUtilsSystemTest, InitAndTheCallerAreNeverSignalled)
{
    TempDir root;
    auto paths = fixturePaths(root);
    addFixtureProcess(root, 1, "/opt/Evil/init");
    // Only the proc tree is a fixture. The pid is real, and a signal sent to it would end this
    // test.
    addFixtureProcess(root, ::getpid(), "/opt/Evil/self");
    // Matched (the answer says so), but this test process lives on to check it.
    EXPECT_TRUE(OVUtils::isRunningProcessWithPath("/opt/Evil", true, paths));
    EXPECT_FALSE(fs::exists(root / "tmp/OrvantaMalwareRemoval.log"));
}

TEST(OVUtilsSystemTest, FailedKillIsRecordedInTheRemovalLog)
{
    TempDir root;
    auto paths = fixturePaths(root);
    addFixtureProcess(root, kImpossiblePid, "/opt/Evil/evil");
    addFixtureProcess(root, kImpossiblePid - 1, "/opt/Other/other");

    EXPECT_TRUE(OVUtils::isRunningProcessWithPath("/opt/Evil", true, paths));
    // The second call checks that the log is appended to and not overwritten: two failed kills
    // leave two equal lines. The process under /opt/Other does not match and adds none.
    EXPECT_TRUE(OVUtils::isRunningProcessWithPath("/opt/Evil", true, paths));
    auto log = ov::testing::readFile(root / "tmp/OrvantaMalwareRemoval.log");
    const std::string line = "Could not kill process 99999999 (/opt/Evil/evil): No such process\n";
    EXPECT_EQ(log, line + line);
}

// Found paths and program names stand for whole components, never for a name that merely begins
// alike. Each matched fixture process (at a pid no process has) leaves its line in the removal log.
TEST(OVUtilsSystemTest, PathsAndProgramNamesMatchWholeComponents)
{
    TempDir root;
    auto paths = fixturePaths(root);
    const std::vector<std::pair<pid_t, std::string>> processes = {
        {kImpossiblePid, "/opt/evil/bin/x"},          {kImpossiblePid - 1, "/opt/evil-twin/x"},
        {kImpossiblePid - 2, "/opt/evil"},             {kImpossiblePid - 3, "/usr/lib/firefox-esr/firefox-esr"},
        {kImpossiblePid - 4, "/usr/lib/firefox/plugin-container"}, {kImpossiblePid - 5, "/opt/notfirefox/x"},
    };
    for (const auto& [pid, executable] : processes)
        addFixtureProcess(root, pid, executable);
    const auto killed = [&](const std::function<bool()>& kill) {
        // Each query starts without a log, so the pids read back belong to it alone. Removing a
        // file that does not exist is no error.
        fs::remove(root / "tmp/OrvantaMalwareRemoval.log");
        kill();
        std::vector<pid_t> pids;
        std::istringstream log(ov::testing::readFile(root / "tmp/OrvantaMalwareRemoval.log"));
        for (std::string line; std::getline(log, line);)
            pids.push_back(static_cast<pid_t>(std::stol(line.substr(std::string("Could not kill process ").size()))));
        // readdir promises no order, so the pids are sorted before they are compared; the expected
        // lists are therefore ascending.
        std::sort(pids.begin(), pids.end());
        return pids;
    };
    // The trailing slash is dropped first, leaving nine characters. "/opt/evil" matches whole and
    // "/opt/evil/bin/x" has '/' at index 9, but "/opt/evil-twin/x" has '-' there.
    EXPECT_EQ(killed([&] { return OVUtils::isRunningProcessAtOrBelowPath("/opt/evil/", true, paths); }),
              (std::vector<pid_t>{kImpossiblePid - 2, kImpossiblePid}));
    // Only the folder in "/usr/lib/firefox/plugin-container" is bounded on both sides. In
    // "firefox-esr" a '-' follows the name, and in "notfirefox" a 't' precedes it.
    EXPECT_EQ(killed([&] { return OVUtils::isRunningProcessNamed("firefox", true, paths); }),
              (std::vector<pid_t>{kImpossiblePid - 4}));
    // The name is both folder and file in this path, yet the process is signalled, and logged,
    // once.
    EXPECT_EQ(killed([&] { return OVUtils::isRunningProcessNamed("firefox-esr", true, paths); }),
              (std::vector<pid_t>{kImpossiblePid - 3}));
    EXPECT_FALSE(OVUtils::isRunningProcessAtOrBelowPath("/", false, paths));
    // "usr/lib" does occur in two of the paths, but a name holding a slash is refused before the
    // search begins.
    EXPECT_FALSE(OVUtils::isRunningProcessNamed("usr/lib", false, paths));
    EXPECT_TRUE(OVUtils::isRunningProcessAtOrBelowPath("/opt/evil-twin", false, paths));
}

TEST(OVUtilsSystemTest, RemovalLogIsWrittenOnlyIntoAPlainFileOfOurs)
{
    TempDir root;
    auto paths = fixturePaths(root);
    addFixtureProcess(root, kImpossiblePid, "/opt/Evil/evil");
    auto log = root / "tmp/OrvantaMalwareRemoval.log";
    auto victim = root.writeFile("victim", "precious\n");

    struct Case {
        const char* name;
        std::function<void()> plant;
        bool needsRoot;
    };
    // Each case meets a different obstacle in appendToRemovalLog: O_NOFOLLOW refuses the symbolic
    // link, the hard link shows a link count of 2, a folder cannot be opened for writing, and the
    // last file has a single name but a foreign owner.
    const Case cases[] = {
        {"symbolic link", [&] { fs::create_symlink(victim, log); }, false},
        {"hard link", [&] { fs::create_hard_link(victim, log); }, false},
        {"folder", [&] { fs::create_directory(log); }, false},
        {"file of another user",
         [&] {
             fs::copy_file(victim, log);
             ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0)
            continue;  // only root can give a file away
        c.plant();
        // The answer tells only whether a process matched, so it stays true although the failed
        // kill cannot be recorded.
        EXPECT_TRUE(OVUtils::isRunningProcessWithPath("/opt/Evil", true, paths));
        EXPECT_EQ(ov::testing::readFile(victim), "precious\n");
        // is_regular_file follows links, so this also covers the linked cases; a planted folder is
        // left out.
        if (fs::is_regular_file(log)) {
            EXPECT_EQ(ov::testing::readFile(log), "precious\n");
        }
        // Removes the planted link itself and not what it points to, so the victim is still there
        // for the next case.
        fs::remove_all(log);
    }
}

TEST(OVUtilsSystemTest, AProcessIsFoundByTheProgramItWasStartedAs)
{
    TempDir root;
    auto paths = fixturePaths(root);
    const auto commandLine = [&](pid_t pid, std::string_view text) {
        // The executable link differs from the argv[0] written below, so a match can come only
        // from the command line.
        addFixtureProcess(root, pid, "/usr/sbin/clamd");
        root.writeFile("proc/" + std::to_string(pid) + "/cmdline", text);
    };
    using namespace std::string_literals;
    // The s suffix keeps the embedded NULs; as a plain C string the text would end at the first
    // one.
    commandLine(kImpossiblePid, "/x/usr/local/Orvanta3/sbin/clamd\0--config-file=/x/etc/clamd.conf\0"s);
    commandLine(kImpossiblePid - 1, "/y/usr/local/Orvanta3/sbin/clamdx\0"s);
    commandLine(kImpossiblePid - 2, "/z/usr/local/Orvanta3/sbin/clamd"s);  // no NUL: cut short
    EXPECT_TRUE(OVUtils::isRunningProcessStartedAs("/x/usr/local/Orvanta3/sbin/clamd", paths));
    // For the /y path the byte after the wanted length is 'x' and not NUL, and for the /z path the
    // file is one byte too short. "/usr/sbin/clamd" is only what the executable link names, and an
    // empty program is refused at once.
    for (const char* other : {"/y/usr/local/Orvanta3/sbin/clamd", "/z/usr/local/Orvanta3/sbin/clamd",
                              "usr/local/Orvanta3/sbin/clamd", "/usr/sbin/clamd", ""}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(OVUtils::isRunningProcessStartedAs(other, paths));
    }

    // A real child, as every user sees it.
    TempDir dir;
    auto program = uniqueSleepCopy(dir, "ov-started-as");
    Child child(program, {"300"});
    EXPECT_TRUE(OVUtils::isRunningProcessStartedAs(program));
}

TEST(OVUtilsSystemTest, ProcessNameIsTheExecutableFileName)
{
    TempDir dir;
    // The space in the name shows that the file name comes back whole.
    auto program = uniqueSleepCopy(dir, "ov-name probe");
    Child child(program, {"300"});
    EXPECT_EQ(OVUtils::getProcessNameForProcessId(child.pid()), "ov-name probe");

    // The kernel marks the link of a removed executable; the name stays the file's.
    fs::remove(program);
    // The link text now ends in " (deleted)", which executablePath cuts off before the file name
    // is taken.
    EXPECT_EQ(OVUtils::getProcessNameForProcessId(child.pid()), "ov-name probe");

    EXPECT_EQ(OVUtils::getProcessNameForProcessId(kImpossiblePid), std::nullopt);
}

TEST(OVUtilsSystemTest, BundleIdAndVersionComeFromTheExecutablesInfoList)
{
    // The probe program is built with the rest of the tree.
    fs::path probe = fs::path(ORVANTA_TEST_BINARY_DIR) / "platform/bundle/Orvanta Bundle Probe";
    ASSERT_TRUE(fs::exists(probe)) << probe;

    // The checks below read this process's /proc/<pid>/exe, so the probe must still be running
    // after its output has ended. Its input pipe stays open until the Child is destroyed.
    Child child(probe, {}, true);
    // The probe prints its own info list, so the test compares against what was linked in.
    auto xml = child.readAllOutput();
    auto list = ov::parsePropertyListDictionary(
        std::span(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()));
    ASSERT_TRUE(list) << list.error().reason;
    // Without this check a list lacking the identifier would give nullopt on both sides of the
    // comparison below, and the test would pass without proving anything.
    ASSERT_TRUE(list->stringFor("CFBundleIdentifier"));

    EXPECT_EQ(OVUtils::getBundleIdForProcessId(child.pid()), list->stringFor("CFBundleIdentifier"));
    // Written out here and not taken from the parsed list, so it has to change together with the
    // probe's CFBundleVersion.
    EXPECT_EQ(OVUtils::getVersionNumberForProcessId(child.pid()), "4265");
    EXPECT_EQ(OVUtils::getProcessNameForProcessId(child.pid()), "Orvanta Bundle Probe");

    TempDir dir;
    Child plain(uniqueSleepCopy(dir, "ov-plain"), {"300"});
    // Here the process exists but its program carries no bundle identifier; for the impossible pid
    // further down, the executable cannot even be opened.
    EXPECT_EQ(OVUtils::getBundleIdForProcessId(plain.pid()), std::nullopt);
    EXPECT_EQ(OVUtils::getVersionNumberForProcessId(plain.pid()), std::nullopt);
    EXPECT_EQ(OVUtils::getBundleIdForProcessId(kImpossiblePid), std::nullopt);
}

// ---- Protection status -------------------------------------------------------------------------

TEST(OVUtilsSystemTest, NoProtectionStatusMeansNotEnabled)
{
    // The missing text decides the next answer: isSIPEnabled returns false before it looks for the
    // word "enabled".
    EXPECT_EQ(OVUtils::getSIPStatusText(), std::nullopt);
    EXPECT_FALSE(OVUtils::isSIPEnabled());
}

// ---- Machine identity --------------------------------------------------------------------------

TEST(OVUtilsSystemTest, MachineUuidIsTheSha1OfTheMachineId)
{
    TempDir root;
    auto paths = fixturePaths(root);
    // No machine-id has been written yet, and that must give nullopt and not the digest of an
    // empty text.
    EXPECT_EQ(OVUtils::getMachineUUID(paths), std::nullopt);

    root.writeFile("etc/machine-id", "b08dfa6083e7567a1921a715000001fb\n");
    auto first = OVUtils::getMachineUUID(paths);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "4a7bdf1c3496ae818d9c9e164f309b94f9194d85");
    EXPECT_EQ(OVUtils::getMachineUUID(paths), first);
    EXPECT_TRUE(matchesPattern(*first, std::string(40, 'x'), kLowerHex));

    // One changed character must give another digest, which also shows that the file is read again
    // on each call.
    root.writeFile("etc/machine-id", "b08dfa6083e7567a1921a715000001fc\n");
    EXPECT_EQ(OVUtils::getMachineUUID(paths), "24464e05edfe1a404e49afc5886a02bbdb4fd346");
}

TEST(OVUtilsSystemTest, MachineFactsReadThroughTheRoots)
{
    TempDir root;
    auto paths = fixturePaths(root);
    EXPECT_EQ(OVUtils::getMachineModelName(paths), std::nullopt);
    EXPECT_EQ(OVUtils::getMachineSerialNumber(paths), std::nullopt);

    root.writeFile("sys/class/dmi/id/product_name", "OptiPlex 7090\n");
    root.writeFile("sys/class/dmi/id/product_serial", "8XK2T53\n");
    // The host name has no check before this file is written, since without PRETTY_HOSTNAME the
    // answer would depend on the machine running the test.
    root.writeFile("etc/machine-info", "PRETTY_HOSTNAME=\"Front Desk\"\n");
    EXPECT_EQ(OVUtils::getMachineModelName(paths), "OptiPlex 7090");
    EXPECT_EQ(OVUtils::getMachineSerialNumber(paths), "8XK2T53");
    EXPECT_EQ(OVUtils::getMachineHostName(paths), "Front Desk");
}

// ---- System version ----------------------------------------------------------------------------

TEST(OVUtilsSystemTest, SystemVersionOfTheInstance)
{
    TempDir root;
    auto paths = fixturePaths(root);
    {
        // The version is read in the constructor only, so this instance would not notice the
        // os-release written below; a second one is made for that.
        OVUtils utils(paths);
        EXPECT_EQ(utils.macOSVersionString(), std::nullopt);
    }
    root.writeFile("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n");
    OVUtils utils(paths);
    EXPECT_EQ(utils.macOSVersionString(), "12");
    EXPECT_EQ(utils.macOSVersionNumber(), (ov::SystemVersion{0, 0}));
    // 0.0 orders below 10.15, so the answer is false whatever VERSION_ID says.
    EXPECT_FALSE(utils.isAtLeastCatalina());
}

}  // namespace
