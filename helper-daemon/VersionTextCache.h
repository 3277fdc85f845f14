// The version text of getVersionWithReply:, kept between calls. Making it reads files: the
// engine's version.txt, the definitions file and its signature, the forced and global settings
// (whether the community databases count) and the databases' headers. The text made is kept as
// long as every one of those files shows the same stamps as when it was read: its device, inode,
// size, modification and change times, or the same failure to look (absent), taken with one
// fstatat per file before the files are read (a missing folder answers for the files in it that
// follow the first). A file replaced by another process (a new inode), rewritten in place (a new
// change time) or made or removed is seen at the next call.
//
// The stamps are taken again only when something may have changed: a PathChangeWatch on the files
// and the folders above them is armed before the stamps are taken, and while it has seen nothing
// a call answers the kept text with one read of its descriptor. After it has seen a change it is
// armed again at most every kRearmInterval, and until then every call takes the stamps, so a
// stream of writes (a definitions update) costs no more than the stamps. Where the files cannot
// be watched (no inotify instance left, a symbolic link on the way) every call takes the stamps.
//
// A text made while any of the files changed within the quiet period (2 s) is not kept: a rewrite
// within one step of the file system's clock would leave the stamps as they were, so the text is
// made anew at every call until the files have been quiet that long.
//
// Any thread; calls that find no kept text may make it at the same time (a kept text found out of
// date is let go before it is made anew, and a text made while another call armed the watch again
// is not kept).
#pragma once

#include "platform/files/PathChangeWatch.h"
#include "platform/paths/Paths.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ov {

// The files the version text is made from, under `paths`.
std::vector<std::filesystem::path> filesOfVersionText(const Paths& paths);

class VersionTextCache {
public:
    using Make = std::function<std::string()>;
    static constexpr std::chrono::seconds kQuietPeriod{2};
    static constexpr std::chrono::milliseconds kRearmInterval{100};

    VersionTextCache(std::vector<std::filesystem::path> files, Make make,
                     std::chrono::nanoseconds quietPeriod = kQuietPeriod,
                     std::chrono::nanoseconds rearmInterval = kRearmInterval);

    std::string text();

    // One file's stamps, or the errno of looking at it.
    struct Stamp {
        int error = 0;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modifiedNanoseconds = 0;
        std::int64_t changedNanoseconds = 0;
        bool operator==(const Stamp&) const = default;
    };

private:
    const std::vector<std::filesystem::path> files_;
    const Make make_;
    const std::chrono::nanoseconds quietPeriod_;
    const std::chrono::nanoseconds rearmInterval_;
    std::mutex mutex_;
    PathChangeWatch watch_;
    // Counts the arms of the watch: a text whose stamps were taken before the last arm is not kept.
    std::uint64_t arms_ = 0;
    std::optional<std::chrono::steady_clock::time_point> armedAt_;
    bool kept_ = false;
    std::vector<Stamp> stamps_;
    std::string text_;
};

}  // namespace ov
