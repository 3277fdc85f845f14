// Helpers of the scanning tests: the product's engine installation under a fixture root, and a
// scanner delegate that records what it is told.
#pragma once

#include "platform/dispatch/Dispatch.h"
#include "platform/paths/Paths.h"
#include "scanning/EngineInstallation.h"
#include "scanning/OVScannerDelegate.h"
#include "testsupport/EngineFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ov::testing {

// The path is fixed at compile time, so a target including this header has to define the macro.
inline std::filesystem::path engineLauncherForTesting()
{
    return ORVANTA_TEST_ENGINE_LAUNCHER;
}

// Lays the product's installation out under `root`, as the engine installer does.
inline void layOutProductEngine(const std::filesystem::path& root)
{
    const auto laidOut = layOutEngineInstallation(EngineInstallation(Paths(root)),
                                                  {engineLauncherForTesting(), "1.4.6"});
    // Throws instead of using a gtest assertion: a failed ASSERT would only return from this
    // helper, and the calling test would go on without an engine.
    if (!laidOut)
        throw std::runtime_error("cannot lay out the engine installation: " + laidOut.error().reason);
}

// Start, end, crash and infection calls share one list, so a test can check their order; progress
// and messages are kept apart from it. The infection lists grow together, so an index in one
// belongs to the same index in the other.
struct RecordingScannerDelegate final : OVScannerDelegate {
    std::vector<std::string> events;  // "started", "finished", "crashed", "infection"
    std::vector<std::string> infections;
    std::vector<std::int64_t> infectionLogIDs;
    std::vector<std::int64_t> percents;
    std::vector<std::string> messages;
    std::optional<std::int32_t> status;
    std::optional<Error> crash;
    // Called inside scanStarted, after "started" is recorded, so a test can act while the scan is
    // under way. May stay empty.
    std::function<void()> onStarted;

    void scanStarted(const std::string&) override
    {
        EXPECT_TRUE(dispatch::mainQueue().isCurrent());
        events.push_back("started");
        if (onStarted)
            onStarted();
    }
    void scanFinishedWithStatus(const std::string&, std::int32_t value) override
    {
        EXPECT_TRUE(dispatch::mainQueue().isCurrent());
        events.push_back("finished");
        status = value;
    }
    void scanCrashed(const std::string&, const Error& error) override
    {
        events.push_back("crashed");
        crash = error;
    }
    void infectionFound(const std::string& line, const std::string&, std::int64_t logID) override
    {
        EXPECT_TRUE(dispatch::mainQueue().isCurrent());
        events.push_back("infection");
        infections.push_back(line);
        infectionLogIDs.push_back(logID);
    }
    void updateProgressWithMessage(const std::string& message, const std::string&) override
    {
        messages.push_back(message);
    }
    // A call here fails the running test, whatever the test itself checks.
    void updateProgressBarForScan(const std::string&) override { ADD_FAILURE() << "never sent"; }
    void updateProgressWithPercentDone(std::int64_t percent, const std::string&) override
    {
        // Holds progress to its order: once a status or a crash is recorded, a further percentage
        // fails the test.
        EXPECT_FALSE(ended()) << "no progress after the end";
        percents.push_back(percent);
    }

    // Asks whether a status is there, not what it is, so a scan finished with status 0 has ended
    // too.
    bool ended() const { return status.has_value() || crash.has_value(); }
    // Runs the main queue while it waits, because the start and finish calls arrive there; a plain
    // blocking wait would keep them from being delivered. The result has to be checked, as the
    // limit may pass before the scan ends.
    [[nodiscard]] bool waitForEnd(std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        return dispatch::runMainUntil([&] { return ended(); }, limit);
    }
};

}  // namespace ov::testing
