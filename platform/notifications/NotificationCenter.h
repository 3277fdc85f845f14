// A process-local notification centre: observers register for a name and are called for every
// post of that name with the post's user-info dictionary. Any thread.
//
// Observers run synchronously on the posting thread, in the order they were added. The list is
// copied under the lock and the observers are called outside it, so an observer may post, add
// observers or remove any observer (itself included) without deadlock: one removed during a post
// is not called afterwards in that post, one added during a post is first called by the next.
// Removing an observer from another thread does not wait for a call already running there.
#pragma once

#include "platform/plist/Value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ov {

class NotificationCenter {
public:
    using Observer = std::function<void(const Dictionary& userInfo)>;

    // Keeps one observer registered; destroying it (or remove()) unsubscribes. Move-only.
    class Observation {
    public:
        Observation() = default;
        Observation(Observation&& other) noexcept;
        Observation& operator=(Observation&& other) noexcept;
        ~Observation();

        void remove();
        bool isActive() const { return id_ != 0; }

    private:
        friend class NotificationCenter;
        struct Registry;
        Observation(std::weak_ptr<Registry> registry, std::uint64_t id);

        std::weak_ptr<Registry> registry_;
        std::uint64_t id_ = 0;
    };

    // The process's one centre; it is never destroyed, so handles may outlive main().
    static NotificationCenter& defaultCenter();

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    [[nodiscard]] Observation addObserver(std::string name, Observer observer);
    void post(std::string_view name, const Dictionary& userInfo = {});

private:
    // Shared with the handles through weak references, so that a handle that outlives its centre
    // unsubscribes from nothing instead of touching freed memory.
    std::shared_ptr<Observation::Registry> registry_;
};

}  // namespace ov
