/*
 * Starts a stream by resolving its roots, splitting them into pieces (the roots and the file
 * systems mounted below them) and giving each piece to fanotify or, failing that, to inotify. Each
 * mechanism in use gets one subscription on its shared hub, and both subscriptions feed the same
 * Delivery, so the handler sees a single stream. The returned object owns the subscriptions and
 * the fanotify marks, and its destructor gives them back.
 */
#include "platform/fsevents/EventStream.h"

#include "platform/fsevents/Hub.h"
#include "platform/volumes/Volumes.h"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

namespace ov::fsevents {
namespace {

using internal::Delivery;
using internal::FanotifyHub;
using internal::InotifyHub;
using internal::Subscription;

// Holds what one stream has taken from the hubs. A hub pointer may be set without a subscription
// while startEventStream is still at work, so the destructor tests the two separately.
class Stream final : public EventStream {
public:
    ~Stream() override
    {
        // Cleared before unsubscribing, so a batch that is already queued finds the stream gone
        // and is dropped.
        delivery->alive.store(false);
        if (fanotify) {
            if (fanotifySubscription)
                internal::asHub(*fanotify).remove(fanotifySubscription.get());
            // There is one key per marked piece, even when two pieces share a file system, so each
            // entry gives back exactly one reference taken by mark().
            for (const auto& key : marks)
                internal::unmarkPiece(*fanotify, key);
        }
        if (inotifySubscription)
            internal::asHub(*inotify).remove(inotifySubscription.get());
    }

    bool isWatching() const override
    {
        // A mechanism without a subscription has nothing to wait for and counts as watching.
        return (!fanotifySubscription || fanotifySubscription->watching.load()) &&
               (!inotifySubscription || inotifySubscription->watching.load());
    }

    std::vector<std::string> inotifyPieces() const override
    {
        return inotifySubscription ? inotifySubscription->pieces : std::vector<std::string>{};
    }

    void holdReadingForTesting(bool hold) override
    {
        if (fanotify)
            internal::asHub(*fanotify).hold(hold);
        if (inotify)
            internal::asHub(*inotify).hold(hold);
    }

    std::shared_ptr<Delivery> delivery;
    std::shared_ptr<FanotifyHub> fanotify;
    std::shared_ptr<Subscription> fanotifySubscription;
    std::vector<std::string> marks;
    std::shared_ptr<InotifyHub> inotify;
    std::shared_ptr<Subscription> inotifySubscription;
};

// Both subscriptions of a stream get the full list of roots but only their own pieces: roots
// decide which paths matter, pieces say what this mechanism has to cover.
std::shared_ptr<Subscription> subscriptionFor(const StreamOptions& options, const std::vector<std::string>& roots,
                                              std::vector<std::string> pieces, std::shared_ptr<Delivery> delivery)
{
    auto subscription = std::make_shared<Subscription>(options.latency, internal::kMaxWaitingPaths);
    subscription->roots = roots;
    subscription->pieces = std::move(pieces);
    subscription->exclusions = options.exclusions;
    subscription->ignoreSelf = options.ignoreSelf;
    subscription->delivery = std::move(delivery);
    return subscription;
}

// Each root, then every file system mounted below one (not excluded), once each.
std::vector<std::string> piecesOf(const std::vector<std::string>& roots, const std::vector<Exclusion>& exclusions)
{
    std::vector<std::string> pieces = roots;
    const auto isExcluded = [&](const std::string& path) {
        return std::any_of(exclusions.begin(), exclusions.end(), [&](const Exclusion& e) { return e.matches(path); });
    };
    // If the mount table cannot be read, the roots alone are the pieces.
    if (auto table = volumes::readMountTable()) {
        for (const auto& entry : *table) {
            for (const auto& root : roots) {
                // With root /data, a mount at /data/usb becomes a piece, while one at /data itself
                // is skipped because the root is already in the list.
                if (entry.mountPoint != root && isSameOrBelow(entry.mountPoint, root) && !isExcluded(entry.mountPoint))
                    pieces.push_back(entry.mountPoint);
            }
        }
    }
    std::vector<std::string> unique;
    for (auto& piece : pieces) {
        // Nested roots can add the same mount twice, so duplicates go here. The stat also drops
        // mount points that are gone or are not folders, such as a file bound over a file.
        struct stat info {};
        if (std::find(unique.begin(), unique.end(), piece) == unique.end() && ::stat(piece.c_str(), &info) == 0 &&
            S_ISDIR(info.st_mode))
            unique.push_back(std::move(piece));
    }
    return unique;
}

}  // namespace

Expected<std::unique_ptr<EventStream>> startEventStream(dispatch::Queue& queue, StreamOptions options, Handler handler)
{
    std::vector<std::string> roots;
    for (const auto& root : options.roots) {
        struct stat info {};
        std::error_code error;
        // Later comparisons are textual, so roots are stored without links or dot components. The
        // leading slash is tested on the caller's string, because canonical would turn a relative
        // path into an absolute one.
        auto real = std::filesystem::canonical(root, error);
        if (!root.starts_with('/') || error || ::stat(real.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return fail(std::string(kFseventsErrorDomain), kInvalidRoot,
                        "Cannot watch " + root + ": it is not an existing folder.");
        // Two spellings of one folder, such as /a and /a/../a, become a single root.
        if (std::find(roots.begin(), roots.end(), real.string()) == roots.end())
            roots.push_back(real.string());
    }

    // From here on the stream owns whatever is acquired: if a later step returns an error, its
    // destructor gives back the marks already taken.
    auto stream = std::make_unique<Stream>();
    stream->delivery = std::make_shared<Delivery>();
    stream->delivery->handler = std::move(handler);
    stream->delivery->post = queue.poster();

    std::vector<std::string> fanotifyPieces;
    std::vector<std::string> inotifyPieces;
    const auto pieces = piecesOf(roots, options.exclusions);
    if (options.mechanism == Mechanism::Automatic) {
        // Where fanotify cannot be used at all, inotify serves every piece.
        if (auto hub = internal::sharedFanotifyHub())
            stream->fanotify = std::move(*hub);
    }
    for (const auto& piece : pieces) {
        if (stream->fanotify) {
            // A failed mark is not an error for the stream; this piece alone falls through to
            // inotify, while the others may stay with fanotify.
            if (auto key = internal::markPiece(*stream->fanotify, piece)) {
                stream->marks.push_back(std::move(*key));
                fanotifyPieces.push_back(piece);
                continue;
            }
        }
        inotifyPieces.push_back(piece);
    }
    // With no piece marked, the hub is let go, so the steps below and the destructor treat
    // fanotify as unused.
    if (fanotifyPieces.empty())
        stream->fanotify.reset();
    if (!inotifyPieces.empty()) {
        auto hub = internal::sharedInotifyHub();
        if (!hub)
            return fail(std::string(kFseventsErrorDomain), kNoMechanism,
                        "Cannot watch " + inotifyPieces.front() + ": " + hub.error().reason);
        stream->inotify = std::move(*hub);
    }
    if (stream->fanotify) {
        stream->fanotifySubscription = subscriptionFor(options, roots, std::move(fanotifyPieces), stream->delivery);
        internal::asHub(*stream->fanotify).add(stream->fanotifySubscription);
    }
    if (stream->inotify) {
        stream->inotifySubscription = subscriptionFor(options, roots, std::move(inotifyPieces), stream->delivery);
        internal::asHub(*stream->inotify).add(stream->inotifySubscription);
    }
    return std::unique_ptr<EventStream>(std::move(stream));
}

}  // namespace ov::fsevents
