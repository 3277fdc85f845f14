// The management console's JSON messages, as the satellite reads and writes them: the requests'
// fields and parameters, the seven messages it sends, the log entries inside the log answers, and
// the texts of results and states. Pure: no I/O, no clock (the callers pass "now"), any thread.
//
// A missing text is sent as JSON null wherever the console expects a value (the machine identity,
// the host name and model, an empty field of a log record); the device record leaves out only
// "serialNumber" and "ipAddress" when they are missing. A request's "consoleUUID" is echoed when it
// is a string and sent as null otherwise.
#pragma once

#include "foundation/logstore/OVLoggerDefsUpdateEvent.h"
#include "foundation/logstore/OVLoggerInfectedItem.h"
#include "foundation/logstore/OVLoggerScanEvent.h"
#include "platform/error/Error.h"
#include "platform/plist/Value.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::cli {

// Objects keep their keys in the order written, so a logged message reads as its table does.
using Json = nlohmann::ordered_json;

inline constexpr std::string_view kStartScanEndPoint = "startScan";
inline constexpr std::string_view kRequestDeviceInfoEndPoint = "requestDeviceInfo";
inline constexpr std::string_view kStartUpdateEndPoint = "startUpdate";
inline constexpr std::string_view kGetScanLogsEndPoint = "getScanLogs";
inline constexpr std::string_view kGetUpdateLogsEndPoint = "getUpdateLogs";
inline constexpr std::string_view kScanCompleteEndPoint = "scanComplete";
inline constexpr std::string_view kUpdateCompleteEndPoint = "updateComplete";
// The consoleUUID of the device information: a fixed text, not the request's.
inline constexpr std::string_view kDeviceInfoConsoleUUID = "DrassenServer";

// The log requests' defaults: at most 10 entries, from 8 days (691,200 s) before now.
inline constexpr std::uint64_t kDefaultMaxResults = 10;
inline constexpr double kDefaultLogRangeSeconds = 691200.0;

inline constexpr std::string_view kSatelliteErrorDomain = "Quarn.Satellite";

// ---- the console's address ----
// "wss://<setting>/socket": the ManagementConsoleURL setting is the host with an optional
// ":port"; a missing setting gives an address without a host.
std::string consoleURLText(const std::optional<std::string>& managementConsoleURL);
// Where a "wss://" address leads: the host to resolve and check the certificate against (an IPv6
// literal without its brackets), the port (443 when none is given), the request target and the
// Host header (the address's host and port as written).
struct ConsoleAddress {
    std::string host;
    std::string port;
    std::string target;
    std::string hostHeader;
    friend bool operator==(const ConsoleAddress&, const ConsoleAddress&) = default;
};
// Fails (kSatelliteErrorDomain, 1) for another scheme, no host, user information, a bad port, or
// blanks or control characters anywhere.
[[nodiscard]] Expected<ConsoleAddress> consoleAddressOfURL(std::string_view url);

// ---- the requests ----
// A request as received: its endPoint (empty when it has none or it is not a string), its
// consoleUUID as sent back (a string, else null) and the whole object.
struct ConsoleRequest {
    std::string endPoint;
    Json consoleUUID;
    Json object;
};

// The JSON value of a text frame; a discarded value when the text is not JSON.
Json parseFrameText(std::string_view text);
// The request in a frame's value; nullopt when the value is not a JSON object.
std::optional<ConsoleRequest> consoleRequestOf(Json value);

// "maxResults": a string holding a number in the current locale (ICU), or a JSON number; its whole
// part is the limit, 0 meaning none. Absent, null, negative or not a number: 10.
std::uint64_t maxResultsOfRequest(const Json& request);

// The range of a log request. "startDate" and "endDate" are read with `parseDate` (the user-entered
// date forms); an absent (or null) start is now minus 8 days, an absent end is now; a value that
// does not parse leaves that side open.
struct LogRange {
    std::optional<Date> from;
    std::optional<Date> to;
    friend bool operator==(const LogRange&, const LogRange&) = default;
};
LogRange logRangeOfRequest(const Json& request, const Date& now,
                           const std::function<std::optional<Date>(const std::string&)>& parseDate);

// "yyyy-MM-dd'T'HH:mm:ssZ" in the locale en_US_POSIX and the system's time zone (ICU), for
// example "2024-05-01T14:03:09+0200".
std::string sentDateText(const Date& date);

// The machine state: 0 ok, 1 infected, 2 issue detected, from the latest system scan's result
// (none: 2).
unsigned machineStateOfLastSystemScan(const std::optional<OVLoggerScanEvent>& lastSystemScan);
// "ok", "infected", "issueDetected".
std::string_view machineStateText(unsigned state);
// A scan's result: 0 "ok", 1 "infected", 2 "issueDetected", 32767 "scanning", else "unavailable: <n>".
std::string scanResultText(std::int64_t result);
// An update's result: 0 "alreadyUpToDate", 1 "success", anything else "error".
std::string_view updateResultText(std::int64_t result);

// A detected item's "state": "quarantine" below the quarantine folder, "trash" in a Trash folder,
// "" when something is still at its path (`exists`), else "delete".
std::string infectionStateText(std::string_view currentPath, const std::filesystem::path& quarantine, bool exists);

// The device record's facts.
struct DeviceRecord {
    std::optional<std::string> serialNumber;
    std::optional<std::string> hostName;
    std::optional<std::string> machineUUID;
    std::optional<std::string> dbVersion;
    std::optional<std::string> ipAddress;
    std::optional<std::string> modelName;
    std::optional<std::string> version;
    unsigned state = 2;
};

// The last address that holds "." and is not 127.0.0.1; nullopt when there is none.
std::optional<std::string> satelliteIPv4Address(const std::vector<std::string>& addresses);

// ---- the log entries ----
Json infectionRecord(const OVLoggerInfectedItem& item, std::string_view state);
Json scanEntry(const OVLoggerScanEvent& event, Json infections);
Json updateEntry(const OVLoggerDefsUpdateEvent& event);

// ---- the seven messages; `machineUUID` is the machine identity ----
// 1: the answer to startScan.
Json startScanAnswer(const std::optional<std::string>& machineUUID, const ConsoleRequest& request, bool started);
// 2: the device information.
Json deviceInfoMessage(const DeviceRecord& device);
// 3: the acknowledgement of startUpdate, on the first progress of an update.
Json startUpdateAcknowledgement(const std::optional<std::string>& machineUUID);
// 4 and 5: the scan log and the update log.
Json logAnswer(std::string_view endPoint, const std::optional<std::string>& machineUUID, const ConsoleRequest& request,
               Json logs);
// 6: a system scan ended; "infected" when its results hold at least one key.
Json scanCompleteMessage(const std::optional<std::string>& machineUUID, bool infected);
// 7: a definitions update ended with `result`.
Json updateCompleteMessage(const std::optional<std::string>& machineUUID, std::uint64_t result);

// A message as sent: pretty-printed JSON; bytes that are not UTF-8 become U+FFFD.
std::string messageText(const Json& message);

}  // namespace ov::cli
