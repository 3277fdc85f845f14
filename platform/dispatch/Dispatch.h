// Work queues: the main queue, one concurrent global queue per quality of service, serial queues
// and delayed work. Every function here may be called from any thread.
//
// The main queue runs its tasks one at a time, in the order they were queued, on the main thread.
// The main thread is the thread that first touched the main queue (mainQueue(), isMainThread(),
// syncMain(), runMainLoop(), runMainUntil() or drainMainQueueForTesting()); a later runMainLoop()
// on another thread makes that thread the main thread. Only one thread may drive the main queue
// at a time. A Qt program installs setMainQueueExecutor() instead of calling runMainLoop().
//
// Global queues run tasks concurrently on a fixed pool of threads per quality of service and
// give no order; the Default pool's threads also serve descriptor watches (DescriptorWatch.h).
// A serial queue runs its tasks one at a time in the order queued, on the Default pool. An idle
// pool thread waits in the kernel and wakes only for work. The pools, the main queue and the
// timer thread are immortal: they live until the process exits and are never destroyed, so no
// static destructor can race a running task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace ov::dispatch {

using Task = std::move_only_function<void()>;

class Queue {
public:
    virtual ~Queue() = default;

    // Queues `task`; never blocks and never runs it inline.
    virtual void async(Task task) = 0;
    // True when called from a task of this queue (for the main queue: also on the main thread).
    virtual bool isCurrent() const = 0;

    // A poster that queues onto this queue and stays safe to call after the queue is gone (it
    // then destroys the task without running it). Timers and delayed work keep one of these, so
    // a serial queue may be destroyed while work aimed at it is still waiting. The default
    // captures `this`, which suits queues that are never destroyed.
    virtual std::function<void(Task)> poster();

    // For work a descriptor handler read (DescriptorWatch.h): queues `task` like async(), except
    // that a serial queue with nothing queued or running, asked from a worker of the pool it runs
    // on, is claimed for the caller instead of scheduled: then nothing else runs it, and the
    // caller must call runClaimed() on the same thread before it waits on anything (a descriptor
    // handler: in the task it returns). Returns whether the queue was claimed; the other queues
    // never are. Spares waking a second thread for work the woken one can do itself.
    virtual bool asyncOrClaim(Task task);
    // Runs a claimed queue's tasks on the calling thread, as the queue's own turn would.
    virtual void runClaimed();
};

Queue& mainQueue();
bool isMainThread();

// Runs the main queue on the calling thread, which becomes the main thread, until stopMainLoop().
void runMainLoop();
// Makes runMainLoop() return after the task it is running (if any). Tasks still queued stay
// queued and run when the main queue is driven again. A stop issued while nothing drives the
// main queue makes the next runMainLoop() return at once.
void stopMainLoop();

// Runs `task` on the main queue and waits for it. Runs it inline when called on the main thread
// or from a main-queue task, so it never deadlocks against itself.
void syncMain(Task task);

enum class QualityOfService { Default, Background };
// Default: max(4, hardware threads) threads. Background: max(2, hardware threads / 4) threads
// running at nice +10 relative to the process, so background work yields the processor.
Queue& globalQueue(QualityOfService quality = QualityOfService::Default);

class SerialQueue : public Queue {
public:
    // Destroying the queue does not drop what it already holds: queued tasks still run, in order.
    static std::unique_ptr<SerialQueue> create(std::string label);
    // The same on a thread of its own, which lives as long as the process: for a queue that other
    // queues' tasks wait for. On the Default pool, enough such waiters would take every thread the
    // queue itself needs.
    static std::unique_ptr<SerialQueue> createOnThreadOfItsOwn(std::string label);
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(Task task) override;
    bool isCurrent() const override;
    std::function<void(Task)> poster() override;
    bool asyncOrClaim(Task task) override;
    void runClaimed() override;
    const std::string& label() const;

    struct State;

private:
    explicit SerialQueue(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// Queues `task` on `queue` once `delay` has passed (measured on the steady clock).
void after(std::chrono::nanoseconds delay, Queue& queue, Task task);

// Tests: runs main-queue tasks on the calling thread until `condition` holds (checked before each
// task and at least every 10 ms). Returns false when `timeLimit` passes first.
bool runMainUntil(std::function<bool()> condition, std::chrono::milliseconds timeLimit);
// Tests: runs the main-queue tasks queued at the moment of the call (not those they queue).
void drainMainQueueForTesting();

// Routes every main-queue task into another event loop (the Qt program's), in order; the calling
// thread becomes the main thread. `post` is called under the main queue's lock: it must only queue
// the task (for example with QMetaObject::invokeMethod and Qt::QueuedConnection), never run it
// inline. Tasks queued before the call are handed over first. Afterwards runMainLoop(), runMainUntil() and
// drainMainQueueForTesting() have nothing to run. Passing an empty function returns to the
// built-in loop.
void setMainQueueExecutor(std::function<void(Task)> post);

}  // namespace ov::dispatch
