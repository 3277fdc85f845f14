#include "scanning/DefinitionCommand.h"

#include "platform/dispatch/Dispatch.h"
#include "testsupport/StandardErrorCapture.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

namespace ov {
namespace {

using namespace std::chrono_literals;

// True once the process is gone or a zombie nobody waits for any longer.
bool processIsGone(const std::string& pid)
{
    const std::string stat = testing::readFile("/proc/" + pid + "/stat");
    const auto closing = stat.rfind(')');
    return closing == std::string::npos || (closing + 2 < stat.size() && stat[closing + 2] == 'Z');
}

TEST(DefinitionCommandTest, OutputIsOneStreamOfTextOrNothing)
{
    EXPECT_EQ(getOutputFromCommand("echo /one; echo /two >&2; echo /three"), "/one\n/two\n/three\n");
    EXPECT_EQ(getOutputFromCommand("printf '/no/break'"), "/no/break");
    EXPECT_EQ(getOutputFromCommand("exit 3"), "");
    // Not UTF-8: no output at all.
    EXPECT_EQ(getOutputFromCommand("printf '/a\\n/b\\377\\n'"), std::nullopt);
    // More than a pipe holds is read while the command runs.
    const auto large = getOutputFromCommand("head -c 200000 /dev/zero | tr '\\0' 'a'; echo");
    ASSERT_TRUE(large.has_value());
    EXPECT_EQ(*large, std::string(200000, 'a') + "\n");
    // The environment is the runner's own.
    EXPECT_EQ(getOutputFromCommand("echo \"$HOME|$LC_ALL\""), "|C.UTF-8\n");
}

TEST(DefinitionCommandTest, ACommandThatOutlivesItsLimitEndsWithItsBackgroundChildren)
{
    testing::StandardErrorCapture captured;
    const auto started = std::chrono::steady_clock::now();
    // The background child shares the command's group; the unfinished line is not a path.
    const auto output = getOutputFromCommand("sleep 60 & echo $!; printf '/cut/in/the/mid'; sleep 60");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_NE(captured.text().find("OVSystemScanner::getOutputFromCommand timed out"), std::string::npos);
    ASSERT_TRUE(output.has_value());
    ASSERT_FALSE(output->empty());
    EXPECT_EQ(output->back(), '\n');
    EXPECT_EQ(output->find("/cut"), std::string::npos);
    EXPECT_GE(elapsed, 5s);
    const std::string child = output->substr(0, output->size() - 1);
    EXPECT_TRUE(dispatch::runMainUntil([&] { return processIsGone(child); }, 5s)) << child;
}

TEST(DefinitionCommandTest, ShortLimitsAreHonoured)
{
    EXPECT_EQ(getOutputFromCommand("echo /first; sleep 60", 300ms), "/first\n");
}

}  // namespace
}  // namespace ov
