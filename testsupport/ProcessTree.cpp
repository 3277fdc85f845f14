/*
 * Finds the descendants of a process by reading the stat file of every process in /proc and
 * following the parent numbers. The scan is no atomic snapshot: processes may start or end while
 * it runs, and one whose parent has died appears under its new parent.
 */
#include "testsupport/ProcessTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <set>
#include <string>
#include <string_view>

namespace ov::testing {
namespace {

// Takes a number and the one space after it: "12 34 5" gives 12 and leaves "34 5". A number that
// ends the text is refused, and on failure text is unchanged.
bool takeNumber(std::string_view& text, pid_t& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data() + text.size() || *end != ' ')
        return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
    return true;
}

}  // namespace

std::optional<ProcessStat> readProcessStat(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    char buffer[1024];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got <= 0)
        return std::nullopt;
    std::string_view text(buffer, static_cast<std::size_t>(got));
    // "pid (name) state ppid pgrp ...": the name may hold spaces and parentheses.
    const auto close = text.rfind(')');
    // In "7 (sh) S 1 7 ..." the parenthesis is at 5, the state at 7 and the parent at 9, hence the
    // offsets 2 and 4.
    if (close == std::string_view::npos || close + 4 >= text.size())
        return std::nullopt;
    ProcessStat stat;
    stat.state = text[close + 2];
    text.remove_prefix(close + 4);
    if (!takeNumber(text, stat.parent) || !takeNumber(text, stat.group))
        return std::nullopt;
    return stat;
}

std::map<pid_t, ProcessStat> processesBelow(pid_t ancestor)
{
    std::map<pid_t, ProcessStat> all;
    if (DIR* processes = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(processes)) {
            const std::string_view name = entry->d_name;
            pid_t pid = 0;
            const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
            // Skips entries such as "self" whose name is not a number throughout.
            if (error != std::errc() || end != name.data() + name.size())
                continue;
            // A process that ended since it was listed has no readable stat and is left out.
            if (const auto stat = readProcessStat(pid))
                all[pid] = *stat;
        }
        ::closedir(processes);
    }
    std::set<pid_t> below = {ancestor};
    // Repeats until a pass adds nothing, because the map runs in pid order and a child can have a
    // lower number than its parent. With 30 below 10 and 20 below 30, the first pass adds 30 and
    // the second adds 20.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, stat] : all) {
            if (below.contains(stat.parent) && below.insert(pid).second)
                grew = true;
        }
    }
    std::map<pid_t, ProcessStat> found;
    for (const pid_t pid : below) {
        if (pid != ancestor)
            found[pid] = all[pid];
    }
    return found;
}

}  // namespace ov::testing
