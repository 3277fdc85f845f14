// The log listings of --parse-logs: the scan-log store's definitions updates and scans as
// tab-separated lines on the terminal (printLine), oldest first, for a date range (an absent bound
// leaves that side open), in short or in full. The store is read only; nothing is sent to the
// daemon. A store that cannot be opened, or a query that fails, lists nothing (the store has
// logged why). Main queue (a read-only store belongs to the thread that made it).
#pragma once

#include "foundation/logstore/OVLogger.h"
#include "foundation/logstore/OVLoggerDefsUpdateEvent.h"
#include "foundation/logstore/OVLoggerInfectedItem.h"
#include "foundation/logstore/OVLoggerScanEvent.h"
#include "platform/plist/Value.h"

#include <filesystem>
#include <optional>
#include <string>

namespace ov::cli {

// "Update started <date>\t Duration: <n>s\t<result text>\tVersion: <version after>", or with
// `verbose` a dump of every field of each record.
void parseLogfileForUpdatesVerbose(bool verbose, OVLogger& logger, std::optional<Date> fromDate,
                                   std::optional<Date> toDate);
// "<date>\t<n> secs\tClean\t<paths>", or "…\tInfections found\t<paths>" followed by one
// "\tInfection <name> FOUND in\t<original path>\t<status>" per detected item; with `verbose` a dump
// of every field of each scan and no items.
void parseLogfileForScansVerbose(bool verbose, OVLogger& logger, std::optional<Date> fromDate,
                                 std::optional<Date> toDate);

// What became of a detected item, judged now: "Deleted" when nothing is at its current path any
// more (only that: a path that cannot be examined for another reason is not called deleted), "Not
// moved", "Quarantined to <path>" below `quarantineFolder`, else "Unknown status, current path <path>".
std::string itemStatusText(const OVLoggerInfectedItem& item, const std::filesystem::path& quarantineFolder);

// Dumps of every field of a record, on one line (stored texts are shown as they are, line breaks
// included).
std::string recordDump(const OVLoggerDefsUpdateEvent& event);
std::string recordDump(const OVLoggerScanEvent& event);

}  // namespace ov::cli
