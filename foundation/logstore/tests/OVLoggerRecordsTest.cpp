/*
 * Checks the text forms, time stamps and validation messages of the log store's records without
 * opening a store. The tests start from a record that passes validation, change the fields a case
 * is about, and compare the whole result with the expected text or message list. Tables of cases
 * run in a loop, with the case name added to a failure.
 */
#include "foundation/data/DateDescription.h"
#include "foundation/logstore/OVLoggerDefsUpdateEvent.h"
#include "foundation/logstore/OVLoggerInfectedItem.h"
#include "foundation/logstore/OVLoggerScanEvent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace ov {
namespace {

// The fraction of .75 shows that the text forms drop part seconds: the expected text ends in
// 22:13:20, not 22:13:21.
const Date kMoment = Date::fromUnixTime(1700000000.75);  // 2023-11-14 22:13:20.75 UTC

// Has every required field set, so a failure reported after a change comes from that change alone.
OVLoggerScanEvent validScan()
{
    return {.scanDate = kMoment, .logID = 7, .pathToScanLog = "", .scanResult = 1, .scanDuration = 12,
            .scannedItemPath = "/home/ann/My Files", .versionOfOrvanta = "3.5 (9317)", .isVigrel = false};
}

OVLoggerInfectedItem validItem()
{
    return {.infectedItemID = "ITEM-1", .detectionDate = kMoment, .currentPath = "/q/ITEM-1",
            .originalPath = "/home/ann/eicar.com", .currentState = 2, .displayName = "eicar.com",
            .infectionName = "Eicar-Signature", .infectionSeverity = 0, .scanEventID = 7,
            .systemInfectionID = std::nullopt};
}

TEST(OVLoggerRecords, TextForms)
{
    auto scan = validScan();
    auto runningScan = validScan();
    runningScan.scanDuration.reset();
    // A negative result must keep its sign in the text.
    runningScan.scanResult = -5;
    runningScan.scannedItemPath.reset();
    OVLoggerDefsUpdateEvent update{.logID = 3, .defsUpdateDate = kMoment, .defsUpdateResult = 1,
                                   .defsUpdateDuration = 40, .dbVersionBefore = "27000",
                                   .dbVersionAfter = "27001", .notableMessages = "daily.cvd updated"};
    // An update still under way: result 32767, with no duration, new version or messages yet.
    OVLoggerDefsUpdateEvent runningUpdate{.logID = 4, .defsUpdateDate = kMoment, .defsUpdateResult = 32767,
                                          .defsUpdateDuration = std::nullopt, .dbVersionBefore = "27001",
                                          .dbVersionAfter = std::nullopt, .notableMessages = std::nullopt};
    auto item = validItem();
    item.currentState = -2;

    // Holds the text by value because description() returns a temporary string.
    struct Case {
        const char* name;
        std::string text;
        const char* expected;
    };
    // The last case lies a quarter second before the reference date, 2001-01-01 00:00:00 UTC. Its
    // text must be 23:59:59 of the day before, so the fraction is rounded down; cutting -0.25
    // toward zero would give 00:00:00.
    const Case cases[] = {
        {"scan", scan.description(), "Scan 7\t2023-11-14 22:13:20 +0000\t12\t1\t/home/ann/My Files"},
        {"scan without duration and path, negative result", runningScan.description(),
         "Scan 7\t2023-11-14 22:13:20 +0000\t0\t-5\t(null)"},
        {"item with negative state", item.description(), "ITEM-1\t-2\t/q/ITEM-1\t/home/ann/eicar.com"},
        {"update", update.description(),
         "Update 2023-11-14 22:13:20 +0000\t40s\t1\tOld Version: 27000\tVersion: 27001\tMessages: daily.cvd updated"},
        {"running update", runningUpdate.description(),
         "Update 2023-11-14 22:13:20 +0000\t0s\t32767\tOld Version: 27001\tVersion: (null)\tMessages: (null)"},
        {"date just before the reference date", dateDescription(Date{-0.25}), "2000-12-31 23:59:59 +0000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, c.expected);
    }
}

TEST(OVLoggerRecords, LogTimeStampsHaveNoLeadingZeros)
{
    // The update and scan logs' medium styles, in the process's time zone.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const auto at = [](std::int64_t unixTime) { return std::chrono::system_clock::from_time_t(unixTime); };
    // 1704467045 is 15:04:05 UTC, so the hour turns into 3 PM and neither day nor hour is padded,
    // while minutes and seconds keep two digits.
    EXPECT_EQ(mediumDateAndTime(at(1704467045)), "Jan 5, 2024 at 3:04:05 PM");
    EXPECT_EQ(mediumDateAndTime(at(1735603200 + 11 * 3600 + 59 * 60 + 9)), "Dec 31, 2024 at 11:59:09 AM");
    // Midnight is written as hour 12 AM, not 0.
    EXPECT_EQ(mediumDateAndTime(at(1704412800)), "Jan 5, 2024 at 12:00:00 AM");
}

TEST(OVLoggerRecords, Validation)
{
    // Applies one change to a fresh valid scan and returns the messages, so cases can't affect
    // each other.
    auto scanWithout = [](auto change) {
        auto scan = validScan();
        change(scan);
        return validationFailures(scan);
    };
    auto itemWithout = [](auto change) {
        auto item = validItem();
        change(item);
        return validationFailures(item);
    };
    // Validation of an update looks at the log ID alone, so missing versions and messages are no
    // failure here.
    OVLoggerDefsUpdateEvent update{.logID = 2, .defsUpdateDate = kMoment, .defsUpdateResult = 32767,
                                   .defsUpdateDuration = 0, .dbVersionBefore = std::nullopt,
                                   .dbVersionAfter = std::nullopt, .notableMessages = std::nullopt};
    auto badUpdate = update;
    badUpdate.logID = -1;

    using Messages = std::vector<std::string>;
    struct Case {
        const char* name;
        Messages failures;
        Messages expected;
    };
    // Lists are compared whole, so both the order and the absence of further messages are checked.
    // The item without ID and paths expects its three messages in the order in which validation
    // asks for the fields.
    const Case cases[] = {
        {"valid scan", validationFailures(validScan()), {}},
        {"scan with log ID 0", scanWithout([](auto& s) { s.logID = 0; }), {"Scan Log ID must not be less than 1"}},
        {"scan without version", scanWithout([](auto& s) { s.versionOfOrvanta.reset(); }),
         {"versionOfOrvanta is a required value."}},
        {"scan with empty path is valid", scanWithout([](auto& s) { s.scannedItemPath = ""; }), {}},
        {"valid item without system infection", validationFailures(validItem()), {}},
        {"item without infection name", itemWithout([](auto& i) { i.infectionName.reset(); }),
         {"infectionName is a required value."}},
        {"item without ID and paths",
         itemWithout([](auto& i) {
             i.infectedItemID.reset();
             i.currentPath.reset();
             i.originalPath.reset();
         }),
         {"infectedItemID is a required value.", "currentPath is a required value.",
          "originalPath is a required value."}},
        {"valid update with no versions", validationFailures(update), {}},
        {"update with log ID -1", validationFailures(badUpdate), {"Scan Log ID must not be less than 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.failures, c.expected);
    }
}

}  // namespace
}  // namespace ov
