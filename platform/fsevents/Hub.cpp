/*
 * Runs one reader thread that turns a kernel descriptor's events into batches and posts them
 * through each subscription's delivery. Other threads only append commands or set the hold flag
 * under the mutex, then write to an eventfd; the reader takes the commands, polls, lets the
 * derived hub read, and hands over the batches whose deadline has passed. Roots and exclusions are
 * matched as text, by whole components or by a name prefix, without touching the file system. A
 * derived hub must call stopReading() before its own members go, because the reader calls its
 * virtual methods.
 */
#include "platform/fsevents/Hub.h"

#include "platform/dispatch/DetachedThread.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <system_error>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ov::fsevents {

bool isSameOrBelow(std::string_view path, std::string_view folder)
{
    // "/" already ends in the separator: the check below would look for a second one and refuse
    // "/etc".
    if (folder == "/")
        return path.starts_with('/');
    if (!path.starts_with(folder))
        return false;
    // For "/x/a", the path "/x/a/b" has its slash at index 4, while "/x/ab" has 'b' there and
    // fails. The size is tested first so that the index stays in range.
    return path.size() == folder.size() || path[folder.size()] == '/';
}

bool Exclusion::matches(std::string_view path) const
{
    if (namePrefix.empty())
        return isSameOrBelow(path, folder);
    if (!path.starts_with(folder))
        return false;
    // With folder "/tmp" and prefix "Or", "/tmp/Or.1/list" leaves "/Or.1/list", then "Or.1/list",
    // which matches, so everything below a matching name is excluded too. "/tmp" itself leaves
    // nothing and does not match.
    std::string_view rest = path.substr(folder.size());
    if (folder != "/") {
        if (!rest.starts_with('/'))
            return false;
        rest.remove_prefix(1);
    }
    return rest.starts_with(namePrefix);
}

}  // namespace ov::fsevents

namespace ov::fsevents::internal {

bool Subscription::isExcluded(std::string_view path) const
{
    return std::any_of(exclusions.begin(), exclusions.end(), [&](const Exclusion& e) { return e.matches(path); });
}

bool Subscription::covers(std::string_view path) const
{
    return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return isSameOrBelow(path, r); }) &&
           !isExcluded(path);
}

Hub::~Hub() = default;

Expected<void> Hub::startReading(int fd, std::string threadName)
{
    fd_ = fd;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0)
        return failPosix("eventfd");
    // The reader takes none of the process's signals: they belong to the program's own threads.
    // It uses this hub; stopReading() joins it before the hub's members go away.
    try {
        thread_ = dispatch::startSignalFreeThread(std::move(threadName), 0, [this] { run(); });
    } catch (const std::system_error& error) {
        return failPosix(error.code().value(), "start the event reader");
    }
    return {};
}

void Hub::stopReading()
{
    // Set before the wake-up, so the reader finds it at the top of its next turn. After a failed
    // start there is no thread to join and perhaps no eventfd, hence both checks.
    stopping_.store(true);
    if (thread_.joinable()) {
        wake();
        thread_.join();
    }
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
    wakeFd_ = -1;
}

void Hub::wake()
{
    std::uint64_t one = 1;
    // Only an overflowing counter can make the write fail, and the reader drains it every turn.
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
}

void Hub::add(std::shared_ptr<Subscription> subscription)
{
    {
        std::lock_guard lock(mutex_);
        commands_.push_back(Command{std::move(subscription), nullptr});
    }
    wake();
}

void Hub::remove(const Subscription* subscription)
{
    {
        std::lock_guard lock(mutex_);
        // The pointer is only compared with the subscriptions held, never followed; one that is
        // not found is passed over.
        commands_.push_back(Command{nullptr, subscription});
    }
    wake();
}

void Hub::hold(bool held)
{
    {
        std::lock_guard lock(mutex_);
        held_ = held;
    }
    wake();
}

void Hub::runCommands()
{
    std::vector<Command> commands;
    {
        std::lock_guard lock(mutex_);
        // Swapped out under the lock, so that subscribed(), which may walk a whole tree, does not
        // keep add() and remove() waiting.
        commands.swap(commands_);
    }
    for (auto& command : commands) {
        ++generation_;
        if (command.add) {
            subscriptions_.push_back(command.add);
            subscribed(*command.add);
            continue;
        }
        auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                               [&](const auto& s) { return s.get() == command.remove; });
        if (it == subscriptions_.end())
            continue;
        // This copy keeps the subscription alive past the erase, for unsubscribed() still works on
        // it.
        auto removed = *it;
        subscriptions_.erase(it);
        unsubscribed(*removed);
    }
}

void Hub::report(Subscription& subscription, std::string_view path, std::uint32_t flags)
{
    const auto now = Coalescer::Clock::now();
    if (subscription.pending.add(path, flags, now))
        return;
    // Too many paths wait: the pieces stand for every change that can no longer be kept.
    for (const auto& piece : subscription.pieces)
        subscription.pending.addAlways(piece, kMustScanFlags, now);
}

void Hub::reportMustScan(Subscription& subscription, std::string_view folder)
{
    subscription.pending.addAlways(folder, kMustScanFlags, Coalescer::Clock::now());
}

void Hub::flushDue(Coalescer::Clock::time_point now)
{
    for (const auto& subscription : subscriptions_) {
        auto deadline = subscription->pending.deadline();
        if (!deadline || *deadline > now)
            continue;
        auto batch = subscription->pending.take();
        auto delivery = subscription->delivery;
        // The task shares the delivery, so the handler outlives the subscription. `alive` is read
        // when the task runs, so a batch queued before the stream ended is dropped.
        delivery->post([delivery, batch = std::move(batch)]() mutable {
            if (delivery->alive.load())
                delivery->handler(std::move(batch));
        });
    }
}

void Hub::run()
{
    for (;;) {
        if (stopping_.load())
            return;
        runCommands();
        bool held = false;
        {
            std::lock_guard lock(mutex_);
            held = held_;
        }
        int timeout = -1;
        const auto now = Coalescer::Clock::now();
        for (const auto& subscription : subscriptions_) {
            if (auto deadline = subscription->pending.deadline()) {
                // Rounded up: 0.4 ms left becomes 1 ms, where 0 would make the loop spin until the
                // deadline. A deadline already past gives a negative wait, raised to 0 because
                // poll() takes negative as endless.
                auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
                wait = std::max<decltype(wait)>(wait, 0);
                timeout = timeout < 0 ? static_cast<int>(wait) : std::min(timeout, static_cast<int>(wait));
            }
        }
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
        // While held, only the eventfd is polled: commands still run and the kernel's events stay
        // in its queue.
        const int rc = ::poll(fds, held ? 1 : 2, timeout);
        if (rc < 0 && errno != EINTR)
            return;
        if (rc > 0 && (fds[0].revents & POLLIN)) {
            // One read resets the counter, however many wake-ups it holds; left unread, it would
            // make every poll() return at once.
            std::uint64_t count = 0;
            [[maybe_unused]] auto drained = ::read(wakeFd_, &count, sizeof count);
        }
        if (rc > 0 && !held && (fds[1].revents & POLLIN))
            readAvailable();
        flushDue(Coalescer::Clock::now());
    }
}

}  // namespace ov::fsevents::internal
