/*
 * Checks that an external form carries its subject through a round trip, and that it is refused
 * when its length is wrong or when the peer presenting it is not the process it names. Most cases
 * use the made-up subject kCaller, since making and parsing a form needs no such process to exist.
 */
#include "platform/security/authorization/ExternalForm.h"

#include "platform/security/authorization/AuthorizationStatus.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace ov::authorization;

const AuthorizationSubject kCaller{4321, 987654321012ull, 1000};

TEST(ExternalFormTest, AFormNamesItsSubjectWithFreshRandomBytes)
{
    auto first = makeExternalForm(kCaller);
    auto second = makeExternalForm(kCaller);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(parseExternalForm(std::span<const std::uint8_t>(*first)).value(), kCaller);
    // Both forms name the same subject, so the difference can come only from the random bytes.
    EXPECT_NE(*first, *second);

    auto own = makeExternalFormForThisProcess();
    ASSERT_TRUE(own);
    auto subject = parseExternalForm(std::span<const std::uint8_t>(*own));
    ASSERT_TRUE(subject);
    EXPECT_EQ(subject->pid, ::getpid());
    EXPECT_EQ(subject->uid, ::getuid());
    // A start time of 0 would leave nothing to tell this process from a later one with its pid.
    EXPECT_NE(subject->startTime, 0u);
}

TEST(ExternalFormTest, OnlyAFormOfExactly32BytesIsRead)
{
    // 31 and 33 are the nearest lengths on either side of 32, catching a check that tests only for
    // too few or too many bytes.
    for (std::size_t size : {0u, 1u, 31u, 33u, 64u}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> bytes(size, 0);
        auto subject = parseExternalForm(std::span<const std::uint8_t>(bytes));
        ASSERT_FALSE(subject);
        EXPECT_EQ(subject.error().domain, "NSOSStatusErrorDomain");
        EXPECT_EQ(subject.error().code, -50);
    }
    // A form that was not sent at all gets the same status as one of the wrong length.
    auto none = subjectOfExternalForm(std::nullopt, kCaller);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, -50);
}

TEST(ExternalFormTest, AFormIsAcceptedOnlyFromTheProcessItNames)
{
    auto form = makeExternalForm(kCaller).value();
    struct Case {
        const char* name;
        AuthorizationSubject peer;
        std::int64_t expected;  // 0: accepted
    };
    // Each refused peer differs from kCaller in exactly one field, so every field is shown to
    // matter by itself. The last one has uid 0: even root cannot present another process's form.
    const Case cases[] = {
        {"the process itself", kCaller, 0},
        {"another pid", {kCaller.pid + 1, kCaller.startTime, kCaller.uid}, kAuthorizationInvalidReference},
        {"a later process with the same pid", {kCaller.pid, kCaller.startTime + 1, kCaller.uid},
         kAuthorizationInvalidReference},
        {"another user", {kCaller.pid, kCaller.startTime, 0}, kAuthorizationInvalidReference},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto subject = subjectOfExternalForm(std::span<const std::uint8_t>(form), c.peer);
        if (c.expected == 0) {
            ASSERT_TRUE(subject) << subject.error().reason;
            EXPECT_EQ(*subject, kCaller);
        } else {
            ASSERT_FALSE(subject);
            EXPECT_EQ(subject.error().domain, "NSOSStatusErrorDomain");
            EXPECT_EQ(subject.error().code, c.expected);
        }
    }
}

}  // namespace
