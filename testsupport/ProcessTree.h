// The processes below a process, read from /proc: for tests and benchmarks that watch what a
// daemon under test starts (its engines stopped in a sleep, its groups killed at the end).
//
// Threads: any. Never follows a symbolic link; a process that ends while it is read is left out.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>

namespace ov::testing {

struct ProcessStat {
    char state = '?';  // as /proc shows it: 'R', 'S', 'D', 'T' when stopped, ...
    pid_t parent = 0;
    pid_t group = 0;
};

// What /proc/<pid>/stat says of `pid`; nothing once it is gone.
std::optional<ProcessStat> readProcessStat(pid_t pid);

// Every process below `ancestor` (its children, theirs, and so on), by pid.
std::map<pid_t, ProcessStat> processesBelow(pid_t ancestor);

}  // namespace ov::testing
