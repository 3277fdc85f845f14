// Kill points: named places in the code where a test can have the process killed, so that what a
// crash, an OOM kill or a power cut leaves behind is tried at exactly that step instead of at a
// moment found by timing.
//
// A kill point exists only in a build made with the test setting ORVANTA_TEST_HOOKS (on when the
// tests are built, off in a product build, where reached() is an empty inline function). There,
// the environment variable ORVANTA_TEST_KILL_POINT names one point, optionally followed by "#N"
// for its N-th passage (the first by default); when the process passes it that time, it writes
// "Test hook: killed at <point>" to standard error and sends itself SIGKILL. The variable is read
// once, at the first passage of any point. Any thread; never throws.
#pragma once

#include <string_view>

namespace ov::testhook {

#if defined(OV_TEST_HOOKS) && OV_TEST_HOOKS
void reached(std::string_view point);
#else
inline void reached(std::string_view) {}
#endif

// The environment variable that names the point.
inline constexpr std::string_view kKillPointVariable = "ORVANTA_TEST_KILL_POINT";

}  // namespace ov::testhook
