// PathChangeWatch: whether anything has happened to a fixed set of files since the watch was
// armed, answered by one non-blocking read of an inotify descriptor, so a caller that keeps
// something made from the files can skip looking at each of them while they stay as they were.
//
// Arming watches the files themselves (their contents and attributes, through any name they are
// reached by), their folders and every folder above up to the root (entries made, removed or
// renamed, filtered to the names on the files' paths): a file rewritten in place, replaced by a
// rename, made or removed, and a folder on the way made, removed, renamed or swapped, all count.
// Events of other entries in those folders do not. A queue overflow counts as a change.
//
// A path that cannot be watched exactly leaves the watch unarmed: no inotify instance or watch
// left, a folder that exists but cannot be watched, or a symbolic link among the paths (its
// target's folder is not watched). The caller then looks at the files itself.
//
// One thread at a time (the owner's lock); never blocks. The descriptor is close-on-exec.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ov {

class PathChangeWatch {
public:
    // Watches nothing until arm(). `files` are absolute paths.
    explicit PathChangeWatch(const std::vector<std::filesystem::path>& files);
    ~PathChangeWatch();
    PathChangeWatch(const PathChangeWatch&) = delete;
    PathChangeWatch& operator=(const PathChangeWatch&) = delete;

    // Watches the paths as they are now, dropping what was seen before. False when they cannot
    // all be watched; the watch is then unarmed.
    bool arm();
    bool isArmed() const { return fd_ >= 0; }
    // True while armed and nothing has happened to the paths since arm(); once false, false until
    // the next arm().
    bool isQuiet();

private:
    struct Folder {
        std::filesystem::path path;
        // The entries of the folder that lie on the files' paths.
        std::unordered_set<std::string> names;
    };
    // A watch's names: null for a file's own watch (every event counts).
    using Watched = const std::unordered_set<std::string>*;

    void disarm();
    bool isRelevant(int wd, std::string_view name) const;

    std::vector<std::filesystem::path> files_;
    std::vector<Folder> folders_;  // from the root down
    int fd_ = -1;
    bool changed_ = false;
    std::unordered_map<int, Watched> watches_;
};

}  // namespace ov
