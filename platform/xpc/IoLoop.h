// The one I/O thread of the IPC layer: an epoll loop that watches every listening and connected
// socket of the process, so that no connection needs a thread of its own and a socket that
// cannot take more bytes never holds up another. Internal to platform/xpc.
//
// Threads: post() may be called from any thread; add(), modify() and remove() only on the loop
// thread (from a posted task or a callback). The loop is immortal (never destroyed), so tasks
// and callbacks may run until the process exits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace ov::xpc::detail {

class IoLoop {
public:
    using Callback = std::function<void(std::uint32_t events)>;
    using Task = std::move_only_function<void()>;

    static IoLoop& shared();

    // Queues `task` to run on the loop thread, in the order posted.
    void post(Task task);
    bool isLoopThread() const;

    // Watches `fd` for the epoll `events`; returns the registration's id. The callback runs on
    // the loop thread. Ids are never reused, so an event for a removed registration is dropped
    // even when its descriptor number is reused.
    std::uint64_t add(int fd, std::uint32_t events, Callback callback);
    void modify(std::uint64_t id, std::uint32_t events);
    // Stops watching; does not close the descriptor. A callback may remove its own registration.
    void remove(std::uint64_t id);

    struct State;

private:
    IoLoop();
    std::unique_ptr<State> state_;
};

}  // namespace ov::xpc::detail
