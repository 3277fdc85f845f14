/*
 * Checks the record made from an errno value and the early return of the OV_TRY_ASSIGN macro,
 * using two small fallible functions.
 */
#include "platform/error/Error.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace {

ov::Expected<int> half(int value)
{
    if (value % 2 != 0)
        return ov::fail("test.Half", 1, "odd value");
    return value / 2;
}

ov::Expected<int> quarter(int value)
{
    // For 8, h is 4 and q is 2; for 6, h is 3 and the second half fails, so its error leaves
    // quarter unchanged.
    OV_TRY_ASSIGN(h, half(value));
    OV_TRY_ASSIGN(q, half(h));
    return q;
}

TEST(ErrorTest, PosixErrorCarriesErrnoAndContext)
{
    auto error = ov::Error::posix(ENOENT, "open /x");
    EXPECT_EQ(error.domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_EQ(error.reason, "open /x: No such file or directory");
}

TEST(ErrorTest, TryMacrosReturnTheFirstFailure)
{
    EXPECT_EQ(quarter(8).value(), 2);
    auto odd = quarter(6);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error(), (ov::Error{"test.Half", 1, "odd value"}));
}

}  // namespace
