// A stand-in for logind's sleep interface on a private bus (PrivateBus): it owns the name
// org.freedesktop.login1, answers Manager.Inhibit with the write end of a pipe (as logind hands
// out a delay inhibitor) and emits Manager.PrepareForSleep when a test says so. Whether an
// inhibitor is still held is seen on the pipe's read end: it hangs up once every copy of the write
// end is closed.
//
// Threads: any. One thread of its own serves the bus; the members take its lock.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>


namespace ov::testing {

class FakeLogind {
public:
    // Connects to the bus at `address` and takes the name; null (with a line on standard error)
    // when it cannot.
    static std::unique_ptr<FakeLogind> start(const std::string& address);
    ~FakeLogind();
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    // PrepareForSleep(sleeping); false when the signal cannot be sent. `sentAt`, when given, is
    // set to the moment right before the signal goes out (the serving thread may hold the lock
    // for a while before that).
    bool prepareForSleep(bool sleeping, std::chrono::steady_clock::time_point* sentAt = nullptr);
    // The inhibitors handed out so far, and whether the latest one is still held.
    std::size_t inhibitorsTaken() const;
    bool latestInhibitorHeld() const;
    // Waits up to `limit` until the latest inhibitor is released (its pipe hangs up) and tells
    // whether it was, returning as soon as the hang-up comes (one poll, no steps).
    bool waitUntilLatestInhibitorReleased(std::chrono::milliseconds limit) const;

private:
    FakeLogind() = default;
    static int onInhibit(sd_bus_message* message, void* self, sd_bus_error* error);
    void serve();

    mutable std::mutex mutex_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    std::vector<int> readEnds_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace ov::testing
