// The texts a diagnostics collection reads and writes, as pure functions: the lines a cron table
// gives the report, which crash reports are the product's, polkit's description of an action, and
// the kinds and names of the collection's files. No I/O; any thread.
#pragma once

#include "platform/plist/Value.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

// The report's keys and the working folder's files.
inline constexpr std::string_view kConfigurationProfilesKey = "Configuration Profiles";
inline constexpr std::string_view kCronKey = "Cron";
inline constexpr std::string_view kRootHomeListingKey = "/private/var/root";
inline constexpr std::string_view kAuthorisationDBContentsKey = "Authorisation DB contents";
inline constexpr std::string_view kAuthDBFileName = "authdb.plist";
inline constexpr std::string_view kDiagnosticsErrorFileName = "diagnosticserror.txt";
inline constexpr std::string_view kRequestedFilesKind = "RequestedFiles";
inline constexpr std::string_view kDiagnosticsKind = "Diagnostics";

// The file names of the users' console logs, in their log folder.
inline constexpr std::string_view kConsoleLogName = "Orvanta-Console.log";
inline constexpr std::string_view kUIHelperConsoleLogName = "Orvanta-UI-Helper-Console.log";

// "Orvanta3-<kind>-<reference>", the working folder's name and, with ".zip", the archive's.
std::string diagnosticsFolderName(std::string_view kind, std::uint64_t reference);
// "Orvanta Diagnostics <reference>.plist".
std::string diagnosticsReportName(std::uint64_t reference);

// A cron table's lines for the report: the whole text trimmed of white space and line ends, cut
// at line breaks, without every line that starts with one of the three header lines crontab
// writes ("# DO NOT EDIT THIS", "# (/tmp/", "# (Cron version"). Bytes that are not UTF-8 are
// shown as "\xNN". An empty table has no lines.
std::vector<std::string> cronTableLines(std::string_view text);

// Whether an entry below a crash-report folder (its path relative to that folder) is one of the
// product's: a name that begins with "Orvanta", with the vendor prefix followed by ".Orvanta.", or
// with "panic-full"; an apport report of a product program ("<path with / as _>.<uid>.crash",
// the path ending in "_<program>"); or a systemd-coredump file ("core.<name>.<uid>....", the
// program's name cut at 15 bytes as the kernel keeps it, escaped as systemd writes it).
bool isProductCrashReport(std::string_view relativePath, std::string_view vendorPrefix);

// polkit's description of one action from `pkaction --verbose --action-id A`: "description",
// "implicit any", "implicit inactive" and "implicit active", those it names.
Dictionary polkitActionDescription(std::string_view pkactionOutput);

}  // namespace ov
