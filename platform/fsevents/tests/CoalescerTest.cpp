/*
 * Checks the store that gathers changes per path until a deadline, and the text rules by which an
 * exclusion matches a path. The store is given its times as arguments, so deadlines are compared
 * exactly and nothing sleeps. The exclusions are checked on plain strings, with no files behind
 * them.
 */
#include "platform/fsevents/Coalescer.h"
#include "platform/fsevents/EventStream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace ov::fsevents {
namespace {

using internal::Coalescer;
using namespace std::chrono_literals;

TEST(CoalescerTest, KeepsEachPathOnceInFirstSeenOrderWithItsFlagsMerged)
{
    Coalescer pending(3000ms, 100);
    const auto start = Coalescer::Clock::now();
    EXPECT_FALSE(pending.deadline());
    ASSERT_TRUE(pending.add("/t/b", kCreated, start));
    ASSERT_TRUE(pending.add("/t/a", kModified, start + 1s));
    // Merges into the first entry, so "/t/b" stays ahead of "/t/a" although its last change is the
    // later one.
    ASSERT_TRUE(pending.add("/t/b", kRemoved, start + 2s));
    // The period runs from the first change, however many follow.
    EXPECT_EQ(pending.deadline(), start + 3000ms);
    const std::vector<Event> expected = {{"/t/b", kCreated | kRemoved}, {"/t/a", kModified}};
    EXPECT_EQ(pending.take(), expected);
    EXPECT_TRUE(pending.empty());
    ASSERT_TRUE(pending.add("/t/c", kCreated, start + 5s));
    // take() ended the first period; the new one runs from this change, 5 s + 3 s = 8 s.
    EXPECT_EQ(pending.deadline(), start + 8s);
}

TEST(CoalescerTest, RefusesNewPathsWhenFullButStillMergesKnownOnes)
{
    Coalescer pending(10ms, 2);
    const auto now = Coalescer::Clock::now();
    ASSERT_TRUE(pending.add("/a", kCreated, now));
    ASSERT_TRUE(pending.add("/b", kCreated, now));
    EXPECT_FALSE(pending.add("/c", kCreated, now));
    EXPECT_TRUE(pending.add("/a", kModified, now));
    // A third path in a store of two: addAlways() passes the limit that refused "/c", so a full
    // store can still carry a scan request.
    pending.addAlways("/", kMustScanSubfolders, now);
    const std::vector<Event> expected = {{"/a", kCreated | kModified}, {"/b", kCreated}, {"/", kMustScanSubfolders}};
    EXPECT_EQ(pending.take(), expected);
}

TEST(ExclusionTest, MatchesWholeComponentsOrNamesBeginningWithThePrefix)
{
    struct Case {
        Exclusion exclusion;
        std::string path;
        bool matches;
    };
    // The refused cases are near misses: "/x/ab" shares the text but not the component,
    // "/tmp/x/Orvanta.Ab12Cd" has the name one level too deep, and "/tmpOrvanta" lacks the slash.
    const std::vector<Case> cases = {
        {Exclusion::subtree("/x/a"), "/x/a", true},
        {Exclusion::subtree("/x/a"), "/x/a/b/c", true},
        {Exclusion::subtree("/x/a"), "/x/ab", false},
        {Exclusion::subtree("/x/a"), "/x", false},
        {Exclusion::subtree("/"), "/anything", true},
        {Exclusion::namesBeginningWith("/tmp", "Orvanta"), "/tmp/Orvanta.Ab12Cd", true},
        {Exclusion::namesBeginningWith("/tmp", "Orvanta"), "/tmp/Orvanta.Ab12Cd/list", true},
        {Exclusion::namesBeginningWith("/tmp", "Orvanta"), "/tmp/x/Orvanta.Ab12Cd", false},
        {Exclusion::namesBeginningWith("/tmp", "Orvanta"), "/tmpOrvanta", false},
        {Exclusion::namesBeginningWith("/tmp", "Orvanta"), "/tmp", false},
        {Exclusion::namesBeginningWith("/", ".Orvanta"), "/.Orvantadefs.1/x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exclusion.folder + " + '" + c.exclusion.namePrefix + "' against " + c.path);
        EXPECT_EQ(c.exclusion.matches(c.path), c.matches);
    }
}

}  // namespace
}  // namespace ov::fsevents
