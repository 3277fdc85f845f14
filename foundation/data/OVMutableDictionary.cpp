/*
 * Holds a dictionary and tells its observers about each set and removal, on the main thread. A
 * mutation copies the old value, changes the dictionary, then calls announce, which runs the
 * observers in the order they subscribed. The observer list is owned by the dictionary and held
 * weakly by each Subscription, so a subscription may outlive the dictionary, and destroying it
 * ends the observing.
 */
#include "foundation/data/OVMutableDictionary.h"

#include "platform/dispatch/Dispatch.h"

#include <algorithm>
#include <cassert>
#include <optional>
#include <utility>

namespace ov {

struct OVMutableDictionary::Subscription::Observers {
    struct Entry {
        std::uint64_t id;
        // Shared with announce's snapshot, so an observer that unsubscribes itself while running
        // is not destroyed under its own call.
        std::shared_ptr<Observer> observer;
    };
    std::vector<Entry> entries;
    // Starts at 1 because 0 marks an empty subscription. Ids are not reused, so a removed entry in
    // a snapshot cannot be mistaken for a newer one.
    std::uint64_t nextId = 1;

    bool contains(std::uint64_t id) const
    {
        return std::any_of(entries.begin(), entries.end(), [id](const Entry& entry) { return entry.id == id; });
    }
    void remove(std::uint64_t id)
    {
        std::erase_if(entries, [id](const Entry& entry) { return entry.id == id; });
    }
};

OVMutableDictionary::Subscription::Subscription(std::weak_ptr<Observers> observers, std::uint64_t id)
    : observers_(std::move(observers)), id_(id)
{
}

// The source's id becomes 0, otherwise its destructor would remove the entry that now belongs to
// this object.
OVMutableDictionary::Subscription::Subscription(Subscription&& other) noexcept
    : observers_(std::move(other.observers_)), id_(std::exchange(other.id_, 0))
{
}

OVMutableDictionary::Subscription& OVMutableDictionary::Subscription::operator=(Subscription&& other) noexcept
{
    if (this != &other) {
        // Ends the subscription held until now; without this its entry would stay in the list with
        // nothing left to remove it.
        reset();
        observers_ = std::move(other.observers_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

OVMutableDictionary::Subscription::~Subscription()
{
    reset();
}

void OVMutableDictionary::Subscription::reset()
{
    if (id_ == 0)
        return;
    // The lock fails once the dictionary is gone, and then there is nothing to remove.
    if (auto observers = observers_.lock())
        observers->remove(id_);
    observers_.reset();
    id_ = 0;
}

bool OVMutableDictionary::Subscription::isActive() const
{
    auto observers = observers_.lock();
    return observers && observers->contains(id_);
}

OVMutableDictionary::OVMutableDictionary() : observers_(std::make_shared<Subscription::Observers>()) {}

OVMutableDictionary::OVMutableDictionary(const Dictionary& entries) : OVMutableDictionary()
{
    // Filled directly, as nobody can have subscribed yet.
    for (const auto& [key, value] : entries)
        dictionary_.set(key, value);
}

OVMutableDictionary::~OVMutableDictionary() = default;

void OVMutableDictionary::setObject(Value value, std::string key)
{
    assert(dispatch::isMainThread() && "OVMutableDictionary is main queue only");
    if (value.isNull()) {
        removeObject(key);
        return;
    }
    std::optional<Value> old;
    // Copied before the set overwrites it. Setting an equal value is still announced.
    if (const auto* current = dictionary_.find(key))
        old = *current;
    dictionary_.set(key, std::move(value));
    announce(key, old ? &*old : nullptr, dictionary_.find(key));
}

void OVMutableDictionary::removeObject(std::string_view key)
{
    assert(dispatch::isMainThread() && "OVMutableDictionary is main queue only");
    std::optional<Value> old;
    if (const auto* current = dictionary_.find(key))
        old = *current;
    dictionary_.erase(key);
    // Removing a key that was absent is announced too, with both values null.
    announce(key, old ? &*old : nullptr, nullptr);
}

OVMutableDictionary::Subscription OVMutableDictionary::observe(Observer observer)
{
    assert(dispatch::isMainThread() && "OVMutableDictionary is main queue only");
    const auto id = observers_->nextId++;
    observers_->entries.push_back({id, std::make_shared<Observer>(std::move(observer))});
    // The caller must keep the result: discarding it unsubscribes at once.
    return Subscription(observers_, id);
}

void OVMutableDictionary::announce(std::string_view key, const Value* oldValue, const Value* newValue)
{
    // Observers may subscribe or unsubscribe (any of them) while being called, and may even
    // destroy this dictionary: work from a copy, keep the list alive, and skip the removed.
    auto observers = observers_;
    const auto snapshot = observers->entries;
    // The change points at these copies, so it stays valid when an observer sets the same key
    // again or destroys the dictionary.
    const std::string keyCopy(key);
    const std::optional<Value> oldCopy = oldValue ? std::optional<Value>(*oldValue) : std::nullopt;
    const std::optional<Value> newCopy = newValue ? std::optional<Value>(*newValue) : std::nullopt;
    const Change change{keyCopy, oldCopy ? &*oldCopy : nullptr, newCopy ? &*newCopy : nullptr};
    // An observer added during the calls waits for the next change. If the first of two observers
    // sets a key, the second hears of that inner change before the outer one.
    for (const auto& entry : snapshot)
        if (observers->contains(entry.id))
            (*entry.observer)(change);
}

}  // namespace ov
