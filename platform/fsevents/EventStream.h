// File-system event streams: the files created, removed, renamed and modified below a set of
// folders, coalesced per path over a latency and delivered in batches on a queue.
//
// Two mechanisms serve a stream. As root, fanotify marks each file system a root lies on as a whole
// (FAN_MARK_FILESYSTEM) and reports every change with the handle of the folder and the entry's
// name (FAN_REPORT_DFID_NAME); the handles are resolved to paths as the events are read, and
// folder handles are cached, so events of a folder removed meanwhile still resolve. A file system
// that has no file handles, and every root when fanotify is refused (not root), is watched with
// inotify instead: one watch per folder, added as folders appear (a new folder is also read once,
// so files made in it before its watch existed are reported), never below an excluded path and
// never across into another file system (a file system mounted below a root is a piece of its
// own, served by whichever mechanism it allows).
//
// Every stream of a process shares one reader thread per mechanism; a stream is its subscription
// handle, and destroying it unsubscribes (a batch already queued for it is then dropped).
// start and the destructor may be called on any thread; the handler runs on the given queue.
// Nothing here follows a symbolic link below a root.
#pragma once

#include "platform/dispatch/Dispatch.h"
#include "platform/error/Error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ov::fsevents {

inline constexpr std::string_view kFseventsErrorDomain = "ov.fsevents";
enum FseventsErrorCode : int {
    kInvalidRoot = 1,    // a root that is not an absolute path of an existing folder
    kNoMechanism = 2,    // neither fanotify nor inotify can watch the root
};

// What happened to a path during one latency period; the flags of all its changes are or-ed.
enum EventFlag : std::uint32_t {
    kCreated = 1u << 0,
    kRemoved = 1u << 1,
    kRenamed = 1u << 2,   // moved away from or to the path
    kModified = 1u << 3,  // its contents were written (also through a descriptor kept open)
    kIsFolder = 1u << 4,
    // The folder's contents changed in ways that were not reported one by one (the kernel's queue
    // overflowed, no more watches could be added, or too many paths were waiting): the whole folder
    // must be looked at. Such an event always carries kModified | kIsFolder as well.
    kMustScanSubfolders = 1u << 5,
};

struct Event {
    std::string path;  // absolute; the bytes as the file system holds them (need not be UTF-8)
    std::uint32_t flags = 0;

    friend bool operator==(const Event&, const Event&) = default;
};

// A part of the tree that is never reported (and never watched by inotify). Without a name prefix
// it is the folder and everything below it, by whole components (a sibling "/x/ab" is not inside
// "/x/a"); with one, every entry directly in the folder whose name begins with the prefix, and
// everything below such an entry.
struct Exclusion {
    std::string folder;
    std::string namePrefix;

    static Exclusion subtree(std::string folder) { return {std::move(folder), {}}; }
    static Exclusion namesBeginningWith(std::string folder, std::string prefix)
    {
        return {std::move(folder), std::move(prefix)};
    }
    bool matches(std::string_view path) const;

    friend bool operator==(const Exclusion&, const Exclusion&) = default;
};

// True when `path` is `folder` or lies below it, by whole components.
bool isSameOrBelow(std::string_view path, std::string_view folder);

enum class Mechanism {
    Automatic,  // fanotify where it can watch (root, a file system with file handles), else inotify
    Inotify,    // inotify for every root
};

struct StreamOptions {
    std::vector<std::string> roots;  // absolute folders; events of the roots themselves included
    std::vector<Exclusion> exclusions;
    std::chrono::milliseconds latency{3000};
    // Leaves out changes made by this process. Only fanotify knows who made a change; inotify
    // reports every change.
    bool ignoreSelf = true;
    Mechanism mechanism = Mechanism::Automatic;
};

using Handler = std::function<void(std::vector<Event> batch)>;

class EventStream {
public:
    virtual ~EventStream() = default;

    // True once every root is watched: at once for fanotify, after the first walk for inotify.
    virtual bool isWatching() const = 0;
    // The roots of the pieces served by inotify (roots, or file systems mounted below them, that
    // fanotify cannot watch); empty when fanotify serves everything.
    virtual std::vector<std::string> inotifyPieces() const = 0;
    // Tests: stops (true) or resumes (false) reading the kernel's queues that serve this stream, so
    // they fill up as they would behind a stalled reader.
    virtual void holdReadingForTesting(bool hold) = 0;
};

// Starts a stream. Fails when a root is not an absolute path of an existing folder, or when no
// mechanism can watch one.
[[nodiscard]] Expected<std::unique_ptr<EventStream>> startEventStream(dispatch::Queue& queue, StreamOptions options,
                                                                      Handler handler);

}  // namespace ov::fsevents
