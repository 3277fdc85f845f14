/*
 * Exercises three guards around main-queue objects: a checked method stops the process when called
 * off the main queue, an object whose last reference goes elsewhere is still destroyed on the main
 * queue, and a weak handle answers null once its owner is gone. The tests call runMainUntil with a
 * condition that is already true, so that the test thread is the main thread before the guarded
 * step.
 */
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/MainQueueObject.h"
#include "platform/dispatch/SequenceCheck.h"
#include "platform/dispatch/WeakHandle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ov::dispatch {
namespace {

constexpr auto kTimeLimit = std::chrono::seconds(20);

// A main-queue object that records where it was destroyed.
struct Recorder {
    explicit Recorder(std::atomic<int>* destroyedOnMain) : destroyedOnMain_(destroyedOnMain) {}
    // Stores 1 on the main thread and -1 elsewhere, so 0 still means not destroyed.
    ~Recorder() { destroyedOnMain_->store(isMainThread() ? 1 : -1); }
    void use() const { OV_CHECK_ON_MAIN_QUEUE(); }
    std::atomic<int>* destroyedOnMain_;
};

TEST(SequenceCheckDeathTest, AMainQueueMethodCalledFromAnotherThreadStopsTheProcess)
{
    // The threadsafe style runs the death statement in a freshly started copy of the test program,
    // which suits a statement that starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::atomic<int> destroyed{0};
    Recorder recorder(&destroyed);
    ASSERT_TRUE(runMainUntil([] { return true; }, kTimeLimit));  // this thread is the main thread
    recorder.use();
#ifdef ORVANTA_SEQUENCE_CHECKS
    EXPECT_DEATH(std::thread([&] { recorder.use(); }).join(), "Recorder::use.* runs off the main queue");
#else
    GTEST_SKIP() << "built without ORVANTA_SEQUENCE_CHECKS";
#endif
}

TEST(MainQueueObjectTest, TheLastReferenceDroppedElsewhereDestroysTheObjectOnTheMainQueue)
{
    ASSERT_TRUE(runMainUntil([] { return true; }, kTimeLimit));  // this thread is the main thread
    std::atomic<int> destroyed{0};
    auto object = makeMainQueueObject<Recorder>(&destroyed);
    std::weak_ptr<Recorder> weak = object;
    // The closure holds the only strong reference, since weak does not count; join makes sure it
    // was dropped before the next check.
    std::thread([held = std::move(object)]() mutable { held.reset(); }).join();
    EXPECT_EQ(destroyed.load(), 0) << "not yet: the main queue has not run";
    EXPECT_TRUE(runMainUntil([&] { return destroyed.load() != 0; }, kTimeLimit));
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_TRUE(weak.expired());
}

TEST(WeakHandleTest, AHandleAnswersNullOnceItsObjectIsGone)
{
    struct Owner {
        int value = 7;
        WeakHandleFactory<Owner> handles{this};
    };
    auto owner = std::make_unique<Owner>();
    const WeakHandle<Owner> handle = owner->handles.handle();
    ASSERT_TRUE(runMainUntil([] { return true; }, kTimeLimit));
    ASSERT_NE(handle.get(), nullptr);
    EXPECT_EQ(handle.get()->value, 7);
    owner.reset();
    EXPECT_EQ(handle.get(), nullptr);
}

}  // namespace
}  // namespace ov::dispatch
