// Whether the system services that a daemon test needs are there (scripts/start-test-services):
// the test user, polkit, and the product's polkit actions. Without them such a test is skipped,
// or fails on CI (CI set in the environment), where they must be there.
//
// Header-only, beside DaemonTestSupport.h (whose test user it asks for). Any thread.
#pragma once

#include "platform/security/authorization/Polkit.h"
#include "testsupport/DaemonTestSupport.h"

#include <gtest/gtest.h>

#include <pwd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace ov::daemon_test {

// Why the test services are missing, the product's action `right` among them; empty when
// everything is there.
inline std::string missingTestServices(std::string_view right)
{
    if (!::getpwnam(kTestUser))
        return "the test user ovtest does not exist";
    if (!authorization::PolkitAuthority().isAvailable())
        return "polkit is not running";
    if (auto granted = authorization::PolkitRightsDatabase().getRight(right); !granted || !*granted)
        return "the product's polkit actions are not installed";
    return "";
}

}  // namespace ov::daemon_test

// Skips the test (fails it on CI) when missingTestServices(right) says something is missing.
#define OV_SKIP_WITHOUT_TEST_SERVICES(right)                                                     \
    do {                                                                                         \
        if (const std::string why = ::ov::daemon_test::missingTestServices(right); !why.empty()) { \
            if (std::getenv("CI"))                                                               \
                FAIL() << why << " (scripts/start-test-services sets it up)";                    \
            GTEST_SKIP() << why << "; run scripts/start-test-services to test it";               \
        }                                                                                        \
    } while (false)
