/*
 * Queries the log store for events in a date range and prints each as one line, or as a full dump
 * in verbose mode. For scans in the short form it also fetches the detected items of each event
 * and works out from the file system where every item is now. The helpers turn missing values into
 * a fixed nil text, so a line keeps its shape when a field is absent.
 */
#include "cli/LogListings.h"

#include "cli/ListingDates.h"
#include "cli/TerminalOutput.h"
#include "foundation/logstore/OVLoggerRecordText.h"
#include "platform/paths/Paths.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>

namespace ov::cli {
namespace {

using logger_text::orNil;

std::string_view resultText(std::int16_t result)
{
    switch (result) {
    case 0: return "Already up-to-date";
    case 1: return "Updated successfully";
    default: return "Updated failed";
    }
}

// The nil text is printed without quotes, which tells an absent value from a stored text that
// happens to read the same.
std::string quoted(const std::optional<std::string>& text)
{
    return text ? fmt::format("\"{}\"", *text) : std::string(logger_text::kNilText);
}

std::string durationText(const std::optional<std::int64_t>& duration)
{
    return duration ? std::to_string(*duration) : std::string(logger_text::kNilText);
}

}  // namespace

// The checks run from the strongest fact to the weakest: nothing there, still in its original
// place, inside the quarantine, and last the bare path.
std::string itemStatusText(const OVLoggerInfectedItem& item, const std::filesystem::path& quarantineFolder)
{
    // An item without a current path becomes an empty string, for which stat fails with ENOENT, so
    // it is reported as deleted.
    const std::string current = item.currentPath.value_or("");
    struct stat status {};
    // stat follows links, so a link whose target is gone counts as deleted too. Other failures,
    // such as a folder that may not be entered, fall through to the path comparisons.
    if (::stat(current.c_str(), &status) != 0 && errno == ENOENT)
        return "Deleted";
    if (item.originalPath && *item.originalPath == current)
        return "Not moved";
    // The slash makes this a test for the folder's contents: with a quarantine at /q, the path
    // /q/a matches and /q2/a does not.
    if (current.starts_with(quarantineFolder.string() + "/"))
        return fmt::format("Quarantined to {}", current);
    return fmt::format("Unknown status, current path {}", current);
}

// The doubled braces are fmt's escape for literal ones. The result is dumped as the stored number,
// not in the words of the short listing.
std::string recordDump(const OVLoggerDefsUpdateEvent& event)
{
    return fmt::format("<DefsUpdateEvent logID={}> {{ defsUpdateDate = {}; defsUpdateDuration = {}; "
                       "defsUpdateResult = {}; dbVersionBefore = {}; dbVersionAfter = {}; notableMessages = {}; }}",
                       event.logID, listingDateText(event.defsUpdateDate), durationText(event.defsUpdateDuration),
                       event.defsUpdateResult, quoted(event.dbVersionBefore), quoted(event.dbVersionAfter),
                       quoted(event.notableMessages));
}

std::string recordDump(const OVLoggerScanEvent& event)
{
    return fmt::format("<ScanEvent logID={}> {{ scanDate = {}; scanDuration = {}; scanResult = {}; "
                       "scannedItemPath = {}; versionOfOrvanta = {}; isVigrel = {}; pathToScanLog = {}; }}",
                       event.logID, listingDateText(event.scanDate), durationText(event.scanDuration),
                       event.scanResult, quoted(event.scannedItemPath), quoted(event.versionOfOrvanta),
                       event.isVigrel ? "YES" : "NO", quoted(event.pathToScanLog));
}

void parseLogfileForUpdatesVerbose(bool verbose, OVLogger& logger, std::optional<Date> fromDate,
                                   std::optional<Date> toDate)
{
    auto events = logger.getAllDefsUpdateEventsAscending(true, fromDate, toDate);
    if (!events)
        return;
    for (const OVLoggerDefsUpdateEvent& event : *events) {
        if (verbose) {
            printLine("{}", recordDump(event));
            continue;
        }
        // An absent duration shows as 0 here, while the dump shows the nil text.
        printLine("Update started {}\t Duration: {}s\t{}\tVersion: {}", listingDateText(event.defsUpdateDate),
                  event.defsUpdateDuration.value_or(0), resultText(event.defsUpdateResult), orNil(event.dbVersionAfter));
    }
}

void parseLogfileForScansVerbose(bool verbose, OVLogger& logger, std::optional<Date> fromDate,
                                 std::optional<Date> toDate)
{
    auto events = logger.getAllScanEventsAscending(true, fromDate, toDate);
    if (!events)
        return;
    // Looked up once, as the folder is the same for every item of the listing.
    const std::filesystem::path quarantine = Paths::system().quarantine();
    for (const OVLoggerScanEvent& event : *events) {
        if (verbose) {
            printLine("{}", recordDump(event));
            continue;
        }
        // Items hang on a scan by its logID, so the short form makes one further query per scan;
        // verbose mode has already moved on.
        auto items = logger.getInfectedItemsForScanEventID(event.logID);
        const std::string date = listingDateText(event.scanDate);
        const std::int64_t duration = event.scanDuration.value_or(0);
        if (!items || items->empty()) {
            printLine("{}\t{} secs\tClean\t{}", date, duration, orNil(event.scannedItemPath));
            continue;
        }
        printLine("{}\t{} secs\tInfections found\t{}", date, duration, orNil(event.scannedItemPath));
        for (const OVLoggerInfectedItem& item : *items)
            printLine("\tInfection {} FOUND in\t{}\t{}", orNil(item.infectionName), orNil(item.originalPath),
                      itemStatusText(item, quarantine));
    }
}

}  // namespace ov::cli
