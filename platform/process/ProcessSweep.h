// Ending every process that runs a program from a folder: each process whose argv[0] or whose
// executable (/proc/<pid>/exe) lies below the folder is sent SIGKILL, the calling process never.
// Each process is held by a pidfd from before its command line is read to the signal, so a pid
// that a new process takes meanwhile is never signalled on the old one's account. Any thread but
// the main queue: it reads /proc and waits for the ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

namespace ov::process {

struct SweepResult {
    std::size_t signalled = 0;  // processes sent SIGKILL
    std::size_t ended = 0;      // of those, the ones seen ending within the time limit
};

// Kills the processes running from below `folder` (an absolute path) and waits up to `waitLimit`
// for them to end. `procRoot` is /proc.
SweepResult killProcessesRunningFrom(const std::filesystem::path& folder,
                                     std::chrono::milliseconds waitLimit = std::chrono::seconds(5),
                                     const std::filesystem::path& procRoot = "/proc");

}  // namespace ov::process
