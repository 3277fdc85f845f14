/*
 * Merges changes per path: events_ holds them in order, and index_ maps each path to its position
 * there, so the two must change together.
 */
#include "platform/fsevents/Coalescer.h"

#include <utility>

namespace ov::fsevents::internal {

bool Coalescer::add(std::string_view path, std::uint32_t flags, Clock::time_point now)
{
    // A path already waiting is accepted even when full, as merging adds no entry: with capacity 2
    // and a, b waiting, a passes and c is refused.
    if (events_.size() >= capacity_ && !index_.contains(std::string(path)))
        return false;
    record(path, flags, now);
    return true;
}

void Coalescer::addAlways(std::string_view path, std::uint32_t flags, Clock::time_point now)
{
    record(path, flags, now);
}

void Coalescer::record(std::string_view path, std::uint32_t flags, Clock::time_point now)
{
    if (events_.empty())
        periodStart_ = now;
    auto [it, inserted] = index_.try_emplace(std::string(path), events_.size());
    if (inserted) {
        events_.push_back(Event{std::string(path), flags});
        return;
    }
    events_[it->second].flags |= flags;
}

std::optional<Coalescer::Clock::time_point> Coalescer::deadline() const
{
    if (events_.empty())
        return std::nullopt;
    return periodStart_ + latency_;
}

std::vector<Event> Coalescer::take()
{
    std::vector<Event> taken = std::move(events_);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    events_.clear();
    index_.clear();
    return taken;
}

}  // namespace ov::fsevents::internal
