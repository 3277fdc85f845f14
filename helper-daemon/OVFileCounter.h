// OVFileCounter counts the items a scan of a list of paths will look at, so that the scan's
// progress has a total. It walks each path with openat/fstatat and never follows a symbolic link
// below it; paths are built as strings of any length, so no path is ever cut short.
//
// Counting rules: "." and ".." are skipped, names beginning with "." are counted like any other,
// symbolic links are skipped, folders are entered but not counted, everything else is counted.
// With an exclusion expression (even an empty one) the walk also leaves out every path the
// expression finds (a folder's whole contents with it), the scan user's Trash, and for "/" the same
// folders the engine's root exclusions leave out; in that walk only items larger than 0 bytes count.
// A list whose walks count nothing (plain files) counts one per path.
//
// Unreadable folders and entries are logged and skipped; they never stop a count. abort() may be
// called from any thread: every walk ends after its current entry. countFilesAtPath runs on one
// thread at a time (the daemon's background queue).
#pragma once

#include "platform/paths/Paths.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ov {

struct OVFileCounterEnvironment {
    Paths paths = Paths::system();  // /proc and /sys of the root exclusions
    // The home of the user the scan runs for: its Trash is left out, and a leading "~" of a path
    // stands for it. Empty: no Trash alternative and "~" is kept as it is.
    std::filesystem::path userHome;
};

class OVFileCounter {
public:
    // Walk results.
    enum WalkResult : int { kWalkDone = 0, kWalkBadPattern = 1, kWalkNameTooLong = 2, kWalkIOError = 3 };

    explicit OVFileCounter(OVFileCounterEnvironment environment = {});

    // The count of `paths`; `excluding` is a POSIX extended expression.
    std::uint64_t countFilesAtPath(const std::vector<std::string>& paths, const std::optional<std::string>& excluding);

    void abort() { stopCounting_.store(true); }
    bool aborted() const { return stopCounting_.load(); }
    std::uint64_t fileCount() const { return fileCount_.load(); }

    // The expression a walk of `path` uses with the exclusion expression `excluding`.
    std::string walkPattern(const std::string& path, const std::string& excluding) const;

private:
    std::atomic<std::uint64_t> fileCount_{0};
    std::atomic<bool> stopCounting_{false};
    OVFileCounterEnvironment environment_;
};

}  // namespace ov
