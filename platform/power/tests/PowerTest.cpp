/*
 * Points the system bus address at a socket path where nothing exists, then checks that creating a
 * monitor fails with a reason and that no event arrives.
 */
#include "platform/power/Power.h"

#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ov::power {
namespace {

// Without a system bus (a container, a minimal system) registering fails clearly and nothing runs.
TEST(PowerMonitorTest, NoSystemBusIsAClearFailure)
{
    ov::testing::TempDir temp;
    const std::string address = "unix:path=" + (temp / "no-bus-here").string();
    const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied before setenv replaces the variable, since the string behind getenv's pointer may not
    // survive that.
    const std::string savedValue = saved ? saved : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    int events = 0;
    auto monitor = PowerMonitor::create([&](PowerEventKind) { ++events; }, dispatch::mainQueue());
    if (saved)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", savedValue.c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_FALSE(monitor);
    EXPECT_EQ(monitor.error().domain, kPowerErrorDomain);
    EXPECT_NE(monitor.error().reason.find("connecting to the system bus"), std::string::npos) << monitor.error().reason;
    // Runs whatever was queued, so an event posted by mistake would be counted.
    dispatch::drainMainQueueForTesting();
    EXPECT_EQ(events, 0);
}

}  // namespace
}  // namespace ov::power
