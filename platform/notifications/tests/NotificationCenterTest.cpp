/*
 * Checks the notification centre's promises about order, handle lifetime, changes made during a
 * post, and threads. Most tests let observers append a tag to a shared list and compare the whole
 * list, so a missing, extra or misplaced call fails alike. The threaded test records thread ids
 * per sender instead, since the order between threads is not fixed. Local centres keep the tests
 * apart; only the last one touches the default centre.
 */
#include "platform/notifications/NotificationCenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ov {
namespace {

using Observation = NotificationCenter::Observation;

TEST(NotificationCenterTest, ObserversOfTheNameRunInTheOrderAddedWithTheUserInfo)
{
    NotificationCenter center;
    std::vector<std::string> calls;
    // The tag is copied into the observer because the helper's parameter is gone by the time a
    // post runs. A post without a "scan" text shows up as "-", as in "first:-".
    auto observe = [&](std::string name, std::string tag) {
        return center.addObserver(std::move(name), [&calls, tag](const Dictionary& userInfo) {
            calls.push_back(tag + ":" + userInfo.stringFor("scan").value_or("-"));
        });
    };
    Observation first = observe("ScanFinished", "first");
    Observation other = observe("ScanStarted", "other");
    Observation second = observe("ScanFinished", "second");
    Observation third = observe("ScanFinished", "third");

    center.post("ScanFinished", Dictionary{{"scan", "A1"}});
    center.post("Nobody listens");
    center.post("ScanFinished");

    EXPECT_EQ(calls, (std::vector<std::string>{"first:A1", "second:A1", "third:A1", "first:-", "second:-", "third:-"}));
}

TEST(NotificationCenterTest, DestroyingOrReplacingTheHandleUnsubscribes)
{
    NotificationCenter center;
    std::vector<int> calls;
    auto observe = [&](int tag) { return center.addObserver("N", [&calls, tag](const Dictionary&) { calls.push_back(tag); }); };

    Observation kept = observe(1);
    {
        // Leaving the block destroys the handle, so observer 2 is gone before the post.
        Observation dropped = observe(2);
    }
    Observation moved = observe(3);
    Observation target = std::move(moved);  // the moved-from handle no longer unsubscribes anything
    // Assigning over the moved-from handle runs its removal with id 0, which does nothing;
    // observer 3 now belongs to target.
    moved = Observation();
    Observation replaced = observe(4);
    replaced = observe(5);  // assigning removes observer 4
    Observation removed = observe(6);
    removed.remove();
    EXPECT_FALSE(removed.isActive());

    center.post("N");
    // 2 went with its scope, 4 by replacement and 6 by remove(), which leaves 1, 3 and 5 in the
    // order they were added.
    EXPECT_EQ(calls, (std::vector<int>{1, 3, 5}));
}

TEST(NotificationCenterTest, AnObserverMayRemoveAndAddObserversAndPostWhileBeingCalled)
{
    NotificationCenter center;
    std::vector<std::string> calls;
    // Optionals let an observer destroy a handle with reset() in the middle of a call. They are
    // declared after the centre and the list, so they are destroyed before them.
    std::optional<Observation> self, second, third, added, nested;

    self = center.addObserver("N", [&, tag = std::string("self")](const Dictionary&) {
        self.reset();   // destroys this observer's own registration
        third.reset();  // and one that has not run yet in this post
        // The running post has already collected its entries, so this observer waits for the next
        // post of "N".
        added = center.addObserver("N", [&](const Dictionary&) { calls.push_back("added"); });
        center.post("Nested");
        calls.push_back(tag);  // the captured state is still alive after the self-removal
    });
    second = center.addObserver("N", [&](const Dictionary&) { calls.push_back("second"); });
    third = center.addObserver("N", [&](const Dictionary&) { calls.push_back("third"); });
    nested = center.addObserver("Nested", [&](const Dictionary&) { calls.push_back("nested"); });

    center.post("N");
    // "nested" comes first because the inner post finishes before the outer observer records its
    // own tag; "third" was removed before its turn.
    EXPECT_EQ(calls, (std::vector<std::string>{"nested", "self", "second"}));

    calls.clear();
    center.post("N");
    // second keeps its old place and added joins at the end; self and third are gone.
    EXPECT_EQ(calls, (std::vector<std::string>{"second", "added"}));
}

TEST(NotificationCenterTest, PostsFromManyThreadsRunOnThePostingThreadWhileOthersRegister)
{
    NotificationCenter center;
    constexpr int kThreads = 4;
    constexpr int kPostsEach = 500;
    // The centre does not serialise calls: four posting threads can be inside the observer at
    // once, so it must guard the map itself.
    std::mutex mutex;
    std::map<std::int64_t, std::vector<std::thread::id>> callsBySender;
    Observation observation = center.addObserver("Tick", [&](const Dictionary& userInfo) {
        std::lock_guard lock(mutex);
        // A post without an integer sender would land under -1 and make a fifth key, which the
        // size check below catches.
        callsBySender[userInfo.integerFor("sender").value_or(-1)].push_back(std::this_thread::get_id());
    });

    std::atomic<bool> posting = true;
    std::thread churn([&] {
        // Registration and removal race with the posts; none of these observers may break them.
        while (posting) {
            Observation passing = center.addObserver("Tick", [](const Dictionary&) {});
            Observation other = center.addObserver("Other", [](const Dictionary&) {});
        }
    });
    std::vector<std::thread> senders;
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates under them.
    std::vector<std::thread::id> senderIds(kThreads);
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            senderIds[t] = std::this_thread::get_id();
            for (int i = 0; i < kPostsEach; ++i)
                center.post("Tick", Dictionary{{"sender", t}});
        });
    // The senders are joined while churn still runs, so registrations keep racing with the posts
    // to the end. Once churn is joined too, the map can be read without the mutex.
    for (auto& sender : senders)
        sender.join();
    posting = false;
    churn.join();

    ASSERT_EQ(callsBySender.size(), static_cast<std::size_t>(kThreads));
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("sender " + std::to_string(t));
        const auto& threads = callsBySender[t];
        EXPECT_EQ(threads.size(), static_cast<std::size_t>(kPostsEach));
        // All 500 calls must carry the sender's own thread id, which shows that observers run on
        // the posting thread and that no post was lost or doubled.
        EXPECT_EQ(std::count(threads.begin(), threads.end(), senderIds[t]), kPostsEach);
    }
}

TEST(NotificationCenterTest, TheDefaultCenterIsOneObjectAndAHandleMayOutliveItsCenter)
{
    EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());

    // Declared outside the block so that the handle is still active when its centre is destroyed.
    Observation outliving;
    {
        NotificationCenter center;
        outliving = center.addObserver("N", [](const Dictionary&) {});
    }
    outliving.remove();  // the centre is gone: nothing to do, nothing touched
    EXPECT_FALSE(outliving.isActive());
}

}  // namespace
}  // namespace ov
