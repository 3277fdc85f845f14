/*
 * Keeps the observers in a registry that the centre owns and that each handle reaches through a
 * weak pointer. Registering stores an entry under a fresh number and returns a handle with that
 * number, which the handle later uses to take the entry out. Posting collects the matching entries
 * under the mutex and calls them after releasing it. The removed flag carries a removal over to
 * posts that have already collected the entry.
 */
#include "platform/notifications/NotificationCenter.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace ov {

struct NotificationCenter::Observation::Registry {
    struct Entry {
        std::uint64_t id;
        std::string name;
        Observer observer;
        // Atomic because post() reads it without the mutex while another thread may be setting it
        // in remove().
        std::atomic<bool> removed{false};
    };

    std::mutex mutex;
    // Entries are shared with posts in progress: an observer that removes itself is still alive
    // until its call returns.
    std::vector<std::shared_ptr<Entry>> entries;
    // Incremented before use, so the first observer gets 1 and 0 stays free to mark a handle
    // without a registration.
    std::uint64_t lastId = 0;

    void remove(std::uint64_t id)
    {
        // Dropping the last reference destroys what the observer captured. That may include
        // another Observation, whose own removal locks this same non-recursive mutex and would
        // deadlock if it were still held.
        std::shared_ptr<Entry> removed;  // destroyed after the lock is released
        std::lock_guard lock(mutex);
        auto it = std::find_if(entries.begin(), entries.end(), [id](const auto& entry) { return entry->id == id; });
        if (it == entries.end())
            return;
        (*it)->removed = true;
        removed = std::move(*it);
        entries.erase(it);
    }
};

NotificationCenter::Observation::Observation(std::weak_ptr<Registry> registry, std::uint64_t id)
    : registry_(std::move(registry)), id_(id)
{
}

NotificationCenter::Observation::Observation(Observation&& other) noexcept
    : registry_(std::move(other.registry_)), id_(std::exchange(other.id_, 0))
{
}

NotificationCenter::Observation& NotificationCenter::Observation::operator=(Observation&& other) noexcept
{
    // Without this test, assigning a handle to itself would unsubscribe its observer.
    if (this != &other) {
        remove();
        registry_ = std::move(other.registry_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

NotificationCenter::Observation::~Observation()
{
    remove();
}

void NotificationCenter::Observation::remove()
{
    if (id_ == 0)
        return;
    if (auto registry = registry_.lock())
        registry->remove(id_);
    registry_.reset();
    id_ = 0;
}

NotificationCenter& NotificationCenter::defaultCenter()
{
    // Deliberately never destroyed: observers held by other statics or by threads still running at
    // exit must not find a destroyed centre.
    static NotificationCenter* const center = new NotificationCenter;
    return *center;
}

NotificationCenter::NotificationCenter() : registry_(std::make_shared<Observation::Registry>()) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter::Observation NotificationCenter::addObserver(std::string name, Observer observer)
{
    using Entry = Observation::Registry::Entry;
    std::lock_guard lock(registry_->mutex);
    const std::uint64_t id = ++registry_->lastId;
    // Entry has no constructor: the arguments fill its members in declaration order, so reordering
    // the members breaks this call.
    registry_->entries.push_back(std::make_shared<Entry>(id, std::move(name), std::move(observer)));
    return Observation(registry_, id);
}

void NotificationCenter::post(std::string_view name, const Dictionary& userInfo)
{
    std::vector<std::shared_ptr<Observation::Registry::Entry>> matching;
    {
        std::lock_guard lock(registry_->mutex);
        for (const auto& entry : registry_->entries)
            if (entry->name == name)
                matching.push_back(entry);
    }
    // The flag is tested just before each call, so an observer removed by an earlier one in this
    // loop is skipped. An exception from an observer leaves post() and the rest are not called.
    for (const auto& entry : matching)
        if (!entry->removed.load())
            entry->observer(userInfo);
}

}  // namespace ov
