/*
 * Copies sleep into two folders with similar names, runs both copies and the system's own sleep,
 * then sweeps one folder and checks which of the three died. launch() starts a program and stores
 * its exit in a Running, which the exit callback fills on the main queue. The test therefore has
 * to pump that queue before it reads ended.
 */
#include "platform/process/ProcessSweep.h"

#include "platform/dispatch/Dispatch.h"
#include "platform/process/Process.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>

namespace ov::process {
namespace {

namespace fs = std::filesystem;

struct Running {
    std::unique_ptr<Process> process;
    std::optional<Termination> ended;
};

void launch(Running& running, const fs::path& program)
{
    LaunchSpec spec;
    spec.program = program;
    spec.arguments = {"60"};
    ProcessCallbacks callbacks;
    // The callback keeps a reference, so the Running must stay in place for as long as an exit can
    // still be delivered.
    callbacks.onExit = [&running](Termination termination) { running.ended = termination; };
    auto launched = Process::launch(std::move(spec), std::move(callbacks), dispatch::mainQueue(), dispatch::mainQueue());
    ASSERT_TRUE(launched) << launched.error().reason;
    running.process = std::move(*launched);
}

// A program run from inside the folder ends; one from beside it (a folder whose name only begins
// the same) and one from elsewhere keep running.
TEST(ProcessSweepTest, KillsWhatRunsFromBelowTheFolderAlone)
{
    testing::TempDir folder;
    fs::create_directories(folder / "engine/bin");
    fs::create_directories(folder / "engine-other");
    fs::copy_file("/bin/sleep", folder / "engine/bin/sleep");
    fs::copy_file("/bin/sleep", folder / "engine-other/sleep");
    Running inside, beside, elsewhere;
    launch(inside, folder / "engine/bin/sleep");
    launch(beside, folder / "engine-other/sleep");
    launch(elsewhere, "/bin/sleep");
    // The sweep waits until /proc names the copy as the running program. A link that can't be read
    // yields an empty path and counts as not yet.
    ASSERT_TRUE(dispatch::runMainUntil(
        [&] {
            std::error_code error;
            return fs::read_symlink("/proc/" + std::to_string(inside.process->pid()) + "/exe", error) ==
                   folder / "engine/bin/sleep";
        },
        std::chrono::seconds(10)));

    const SweepResult result = killProcessesRunningFrom(folder / "engine");
    EXPECT_EQ(result.signalled, 1u);
    EXPECT_EQ(result.ended, 1u);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return inside.ended.has_value(); }, std::chrono::seconds(10)));
    EXPECT_EQ(inside.ended->signal, SIGKILL);
    // Runs exits already queued, so a wrongly killed neighbour would show below.
    dispatch::drainMainQueueForTesting();
    EXPECT_FALSE(beside.ended);
    EXPECT_FALSE(elsewhere.ended);
    EXPECT_EQ(killProcessesRunningFrom("/").signalled, 0u) << "the root folder is no program folder";
    for (Running* running : {&beside, &elsewhere}) {
        running->process->kill();
        EXPECT_TRUE(dispatch::runMainUntil([&] { return running->ended.has_value(); }, std::chrono::seconds(10)));
    }
}

}  // namespace
}  // namespace ov::process
