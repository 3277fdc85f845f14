/*
 * Runs one child process for each kill point setting and checks from its wait status whether it
 * died by SIGKILL at the named passage or came through all three.
 */
#include "platform/testhook/TestHook.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace ov {
namespace {

struct ChildEnd {
    bool killed = false;
    int passagesSurvived = 0;
};

// Passes "other" once and "point" three times in a child whose kill point is `setting`; the
// child reports through its exit status how many passages of "point" it survived.
ChildEnd runChild(const char* setting)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // Set in the child only, and before the first passage, so the test process and the next
        // case keep an unchanged environment.
        if (setting)
            ::setenv(std::string(testhook::kKillPointVariable).c_str(), setting, 1);
        testhook::reached("other");
        int survived = 0;
        for (int i = 0; i < 3; ++i) {
            testhook::reached("point");
            ++survived;
        }
        ::_exit(survived);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    ChildEnd end;
    end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    // A killed child gives -1, which can't be mistaken for a count of 0 to 3.
    end.passagesSurvived = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return end;
}

TEST(TestHookTest, KillsAtTheNamedPassageOnlyInATestBuild)
{
#if defined(OV_TEST_HOOKS) && OV_TEST_HOOKS
    const bool hooks = true;
#else
    const bool hooks = false;
#endif
    struct Case {
        const char* setting;
        bool killed;
    };
    // "point#4" names a passage after the last of the three, "poin" is only a prefix and "point#x"
    // has no number, so none of these may kill.
    for (const Case& c : {Case{nullptr, false}, Case{"point", hooks}, Case{"point#2", hooks}, Case{"point#4", false},
                          Case{"poin", false}, Case{"point#x", false}}) {
        SCOPED_TRACE(c.setting ? c.setting : "(unset)");
        const ChildEnd end = runChild(c.setting);
        EXPECT_EQ(end.killed, c.killed);
        if (!c.killed) {
            EXPECT_EQ(end.passagesSurvived, 3);
        }
    }
}

}  // namespace
}  // namespace ov
