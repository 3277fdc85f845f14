// A handle on one running process: its /proc folder opened once, so every later read (its
// executable, status, mappings) reaches that process and no later one that reuses the pid; such
// reads fail with ESRCH once it has exited. Owned by whoever opened it; not copyable; any thread.
#pragma once

#include "platform/error/Error.h"
#include "platform/process/ProcessStartTime.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace ov::codesign {

class ProcessHandle {
public:
    // Opens /proc/<pid>. With `expectedStartTime` (field 22 of its stat, clock ticks after boot)
    // a process that started at another time is refused (ProcessChanged): the pid was reused.
    [[nodiscard]] static Expected<ProcessHandle> open(pid_t pid, std::optional<std::uint64_t> expectedStartTime = {});

    ProcessHandle(ProcessHandle&& other) noexcept;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ~ProcessHandle();

    pid_t pid() const { return pid_; }
    std::uint64_t startTime() const { return startTime_; }
    // The descriptor of /proc/<pid>, for openat-style reads below it. Owned by the handle.
    int directoryFd() const { return fd_; }

    // Reads a small file below the process folder ("status", "maps"), at most `maxBytes`.
    [[nodiscard]] Expected<std::string> readFile(const char* name, std::size_t maxBytes) const;

private:
    ProcessHandle(pid_t pid, int fd, std::uint64_t startTime) : pid_(pid), fd_(fd), startTime_(startTime) {}

    pid_t pid_ = 0;
    int fd_ = -1;
    std::uint64_t startTime_ = 0;
};

// Field 22 of a /proc/<pid>/stat text (platform/process/ProcessStartTime.h): the one parser that
// acceptance and the connection layer share.
using process::parseStartTime;

}  // namespace ov::codesign
