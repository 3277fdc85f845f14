// Acting as a user: the child that takes the user's identity is awaited only for its time limit,
// and a file opened for the user is a regular file or nothing. Run off the main queue, as the
// daemon runs them.
#include "platform/session/UserIdentity.h"

#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `body` on a thread of its own, as the daemon's connection queues do.
template <class F>
void offTheMainQueue(F&& body)
{
    std::thread(std::forward<F>(body)).join();
}

TEST(UserIdentityTest, AChildThatDoesNotAnswerIsKilledAndReapedAtItsTimeLimit)
{
    auto nobody = UserIdentity::forName("nobody");
    ASSERT_TRUE(nobody) << nobody.error().reason;
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const int reportEnd = report[1];
    std::optional<Expected<void>> result;
    std::chrono::steady_clock::duration took{};
    offTheMainQueue([&] {
        const auto start = std::chrono::steady_clock::now();
        result = runAsUser(
            *nobody,
            [reportEnd] {
                const pid_t self = ::getpid();
                (void)!::write(reportEnd, &self, sizeof self);
                ::pause();  // a system call that never returns, as in a file system that does not answer
                return 0;
            },
            "wait", 300ms);
        took = std::chrono::steady_clock::now() - start;
    });
    ::close(report[1]);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().code, ETIMEDOUT) << result->error().reason;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    pid_t child = 0;
    ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(report[0]);
    EXPECT_EQ(::kill(child, 0), -1) << "the child is gone";
    EXPECT_EQ(errno, ESRCH) << "and reaped, not left a zombie";
}

TEST(UserIdentityTest, OnlyARegularFileIsOpenedForTheUserAndNeverWaitedOn)
{
    auto nobody = UserIdentity::forName("nobody");
    ASSERT_TRUE(nobody) << nobody.error().reason;
    ov::testing::TempDir folder("ovuid");
    ::chmod(folder.path().c_str(), 0777);
    const fs::path file = folder.writeFile("file", "text");
    ::chmod(file.c_str(), 0666);
    const fs::path pipe = folder / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
    ::chmod(pipe.c_str(), 0666);
    fs::create_symlink(file, folder / "link");
    struct Case {
        const char* name;
        fs::path path;
        int flags;
        int error;  // 0: opened
    };
    const Case cases[] = {
        {"a regular file", file, O_RDONLY, 0},
        {"a regular file to append to", file, O_WRONLY | O_APPEND | O_NOFOLLOW, 0},
        {"a named pipe for reading", pipe, O_RDONLY, EINVAL},
        {"a named pipe for writing, nobody reading", pipe, O_WRONLY, EINVAL},
        {"a folder", folder.path(), O_RDONLY, EINVAL},
        {"a link, not followed", folder / "link", O_WRONLY | O_NOFOLLOW, ELOOP},
        {"a device", "/dev/null", O_WRONLY, EINVAL},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        std::optional<Expected<UniqueFd>> opened;
        offTheMainQueue([&] { opened = openRegularFileAsUser(*nobody, entry.path, entry.flags); });
        ASSERT_TRUE(opened);
        if (entry.error != 0) {
            ASSERT_FALSE(*opened);
            EXPECT_EQ(opened->error().code, entry.error) << opened->error().reason;
            continue;
        }
        ASSERT_TRUE(*opened) << opened->error().reason;
        const int status = ::fcntl((*opened)->get(), F_GETFL);
        EXPECT_EQ(status & O_NONBLOCK, 0) << "the descriptor blocks again as usual";
        EXPECT_NE(::fcntl((*opened)->get(), F_GETFD) & FD_CLOEXEC, 0);
    }
}

}  // namespace
}  // namespace ov
