// Private to the fsevents layer: the changes of one stream waiting for their latency to pass. Each
// path is kept once, in the order it was first seen, with the flags of all its changes or-ed. The
// period starts with the first change after a delivery and ends `latency` later. Pure; used by one
// reader thread.
#pragma once

#include "platform/fsevents/EventStream.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ov::fsevents::internal {

class Coalescer {
public:
    using Clock = std::chrono::steady_clock;

    Coalescer(std::chrono::milliseconds latency, std::size_t capacity) : latency_(latency), capacity_(capacity) {}

    // Records a change. False when the path is new and `capacity` paths are already waiting: the
    // change is not kept, and the caller must report the folders instead.
    bool add(std::string_view path, std::uint32_t flags, Clock::time_point now);
    // Records a change whatever the number of waiting paths.
    void addAlways(std::string_view path, std::uint32_t flags, Clock::time_point now);

    bool empty() const { return events_.empty(); }
    std::size_t size() const { return events_.size(); }
    // When the current period ends; nullopt when nothing waits.
    std::optional<Clock::time_point> deadline() const;
    // The waiting changes in first-seen order; afterwards nothing waits.
    std::vector<Event> take();

private:
    void record(std::string_view path, std::uint32_t flags, Clock::time_point now);

    std::chrono::milliseconds latency_;
    std::size_t capacity_;
    Clock::time_point periodStart_{};
    std::vector<Event> events_;
    std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace ov::fsevents::internal
