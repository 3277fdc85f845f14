// A child that runs on its own, as a service manager's job does: in a session of its own (setsid),
// with stdin from /dev/null and its standard output and error appended to a file. It does not end
// with its launcher: the launcher keeps nothing but its pid and start time, by which any process
// may find it again (processStartTime) before it signals it, so a pid reused by a later process
// is never signalled. While the launcher runs, a waiting thread reaps the child once it ends, so
// no zombie stays; after that the system adopts it. Any thread.
#pragma once

#include "platform/error/Error.h"
#include "platform/process/Process.h"

#include <cstdint>
#include <filesystem>
#include <optional>

#include <sys/types.h>

namespace ov::process {

struct DetachedChild {
    pid_t pid = -1;
    std::uint64_t startTime = 0;  // field 22 of /proc/<pid>/stat
};

// Starts spec.program with spec.arguments, spec.environment and spec.workingDirectory (the
// launch's other fields are not used). `outputFile` is opened for appending (made with mode 0640
// when missing; a symbolic link there is refused).
[[nodiscard]] Expected<DetachedChild> launchDetached(const LaunchSpec& spec, const std::filesystem::path& outputFile);

// The start time of the running process `pid` from <procRoot>/<pid>/stat; nullopt when there is no
// such process or it has ended and waits to be reaped.
std::optional<std::uint64_t> processStartTime(pid_t pid, const std::filesystem::path& procRoot = "/proc");

}  // namespace ov::process
