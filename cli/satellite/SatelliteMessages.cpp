/*
 * Translates between the management console's JSON and the satellite's own types. Incoming text
 * goes through parseFrameText and consoleRequestOf, and the resulting request object then feeds
 * maxResultsOfRequest and logRangeOfRequest, which replace missing parameters with defaults.
 * Outgoing messages start from a shared header with three fields and add either a result, for
 * answers, or params, for completion notices; messageText turns them into the text to send. Log
 * entries are built separately and handed to logAnswer as one value. The functions share no
 * mutable state, but number and date texts depend on the process's default ICU locale and time
 * zone.
 */
#include "cli/satellite/SatelliteMessages.h"

#include "scanning/FreedesktopTrash.h"

#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <limits>
#include <memory>

namespace ov::cli {
namespace {

constexpr std::string_view kSentDateFormat = "yyyy-MM-dd'T'HH:mm:ssZ";

// Missing and empty stay distinct: no value becomes null, an empty string is sent as "".
Json textOrNull(const std::optional<std::string>& text)
{
    return text ? Json(*text) : Json(nullptr);
}

// The three fields are set first and so come first in the text, because the JSON type keeps
// insertion order.
Json header(std::string_view endPoint, const std::optional<std::string>& machineUUID, Json consoleUUID)
{
    Json message = Json::object();
    message["endPoint"] = endPoint;
    message["machineUUID"] = textOrNull(machineUUID);
    message["consoleUUID"] = std::move(consoleUUID);
    return message;
}

Json startedResult(bool started)
{
    Json result = Json::object();
    result["started"] = started;
    return result;
}

std::optional<std::uint64_t> wholeCount(double value)
{
    // NaN needs its own test because it compares false with everything and would otherwise reach
    // the cast. Fractions are cut, so 10.9 gives 10, while -0.5 is refused, not rounded to 0.
    if (std::isnan(value) || value < 0)
        return std::nullopt;
    // The maximum, 2^64 - 1, becomes 2^64 as a double. Converting a double that large to 64 bits
    // is undefined, so such values, infinity included, are capped before the cast.
    if (value >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// A decimal number in the current locale's notation (grouping and decimal marks), the whole text.
std::optional<double> localeNumber(const std::string& text)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(icu::Locale::getDefault(), status));
    if (U_FAILURE(status) || !format)
        return std::nullopt;
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    icu::Formattable parsed;
    icu::ParsePosition position(0);
    format->parse(input, parsed, position);
    // ICU stops at the first character it cannot use and still reports success, so the end
    // position must equal the input length. In an English locale "1,000" gives 1000, while "10
    // items" stops at 2 of 8 and is refused.
    if (position.getErrorIndex() >= 0 || position.getIndex() == 0 || position.getIndex() != input.length())
        return std::nullopt;
    status = U_ZERO_ERROR;
    const double value = parsed.getDouble(status);
    if (U_FAILURE(status))
        return std::nullopt;
    return value;
}

}  // namespace

std::string consoleURLText(const std::optional<std::string>& managementConsoleURL)
{
    return "wss://" + managementConsoleURL.value_or("") + "/socket";
}

Expected<ConsoleAddress> consoleAddressOfURL(std::string_view url)
{
    const auto refuse = [](std::string reason) { return fail(std::string(kSatelliteErrorDomain), 1, std::move(reason)); };
    constexpr std::string_view scheme = "wss://";
    if (!url.starts_with(scheme))
        return refuse("The address is not a wss:// address");
    // The whole address is checked because target and Host header are copied from it, and a CR or
    // LF there would break the request's lines. The cast matters: where char is signed, bytes from
    // 0x80 up would be negative and count as control characters.
    for (char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return refuse("The address holds a blank or a control character");
    }
    const std::string_view rest = url.substr(scheme.size());
    const std::size_t authorityEnd = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authorityEnd);
    ConsoleAddress address;
    address.target = authorityEnd == std::string_view::npos ? "/" : std::string(rest.substr(authorityEnd));
    // A request target must begin with a slash, so an address ending in "?a=1" straight after the
    // host gets "/?a=1". front() is valid here, since the target holds at least one character.
    if (address.target.front() != '/')
        address.target.insert(address.target.begin(), '/');
    if (authority.find('@') != std::string_view::npos)
        return refuse("The address holds user information");
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return refuse("The address has an unclosed IPv6 literal");
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':'))
            return refuse("The address has text after its IPv6 literal");
        port = after.empty() ? after : after.substr(1);
    } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        // The first colon splits, so an IPv6 address without brackets does not pass: "fe80::1"
        // gives port ":1", which fails the digit test below.
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty())
        return refuse("The address has no host");
    // A colon after the host promises a port: 1 to 65535 in digits.
    const bool hasPort = authority.find(':', authority.starts_with('[') ? authority.find(']') : 0) != std::string_view::npos;
    // The length and digit tests come before std::stoul, which would throw on empty or non-numeric
    // text; five digits also cannot overflow. "host:" is refused for its empty port, "host:70000"
    // for its range.
    if (hasPort && (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
                    std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535))
        return refuse("The address has a bad port");
    address.host = std::string(host);
    address.port = port.empty() ? "443" : std::string(port);
    address.hostHeader = std::string(authority);
    return address;
}

Json parseFrameText(std::string_view text)
{
    // The final false turns exceptions off: malformed text gives a discarded value, which
    // consoleRequestOf tests for.
    return Json::parse(text.begin(), text.end(), nullptr, false);
}

std::optional<ConsoleRequest> consoleRequestOf(Json value)
{
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    ConsoleRequest request;
    if (const auto endPoint = value.find("endPoint"); endPoint != value.end() && endPoint->is_string())
        request.endPoint = endPoint->get<std::string>();
    if (const auto consoleUUID = value.find("consoleUUID"); consoleUUID != value.end() && consoleUUID->is_string())
        request.consoleUUID = *consoleUUID;
    // The move must come last, because the iterators used above point into `value`.
    request.object = std::move(value);
    return request;
}

// Falls back to the default whenever no count can be derived; a boolean, array or object matches
// none of the branches and ends there too.
std::uint64_t maxResultsOfRequest(const Json& request)
{
    const auto found = request.find("maxResults");
    if (found == request.end())
        return kDefaultMaxResults;
    std::optional<std::uint64_t> count;
    if (found->is_string()) {
        if (auto number = localeNumber(found->get<std::string>()))
            count = wholeCount(*number);
    } else if (found->is_number_unsigned()) {
        // Unsigned integers are taken directly because a double cannot hold every whole number
        // above 2^53. Negative integers go through the double branch, where wholeCount refuses
        // them.
        count = found->get<std::uint64_t>();
    } else if (found->is_number()) {
        count = wholeCount(found->get<double>());
    }
    return count.value_or(kDefaultMaxResults);
}

LogRange logRangeOfRequest(const Json& request, const Date& now,
                           const std::function<std::optional<Date>(const std::string&)>& parseDate)
{
    // Three outcomes per side: absent or null gives the default, a string gives what `parseDate`
    // makes of it, and another type gives nullopt, an open side. A malformed date therefore widens
    // the range instead of restoring the default.
    const auto side = [&](const char* key, const Date& absent) -> std::optional<Date> {
        const auto found = request.find(key);
        if (found == request.end() || found->is_null())
            return absent;
        if (!found->is_string())
            return std::nullopt;
        return parseDate(found->get<std::string>());
    };
    return LogRange{side("startDate", Date{now.sinceReferenceDate - kDefaultLogRangeSeconds}), side("endDate", now)};
}

std::string sentDateText(const Date& date)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(icu::UnicodeString::fromUTF8(std::string(kSentDateFormat)),
                                 icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status))
        return {};
    // The formatter takes ownership of the zone object, so it is not deleted here.
    format.adoptTimeZone(icu::TimeZone::createDefault());
    icu::UnicodeString text;
    // ICU counts in milliseconds since 1970. Flooring first drops the fraction towards the past:
    // 100.7 s is formatted as 100000 ms, and -0.5 s as -1000 ms.
    format.format(std::floor(date.unixTime()) * 1000.0, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

unsigned machineStateOfLastSystemScan(const std::optional<OVLoggerScanEvent>& lastSystemScan)
{
    if (!lastSystemScan)
        return 2;
    // Results other than 0 and 1, a scan still running among them, count as state 2, the same as
    // having no scan at all.
    switch (lastSystemScan->scanResult) {
    case 0:
        return 0;
    case 1:
        return 1;
    default:
        return 2;
    }
}

std::string_view machineStateText(unsigned state)
{
    switch (state) {
    case 0:
        return "ok";
    case 1:
        return "infected";
    default:
        return "issueDetected";
    }
}

std::string scanResultText(std::int64_t result)
{
    switch (result) {
    case 0:
        return "ok";
    case 1:
        return "infected";
    case 2:
        return "issueDetected";
    case kScanResultRunning:
        return "scanning";
    default:
        return "unavailable: " + std::to_string(result);
    }
}

std::string_view updateResultText(std::int64_t result)
{
    switch (result) {
    case 0:
        return "alreadyUpToDate";
    case 1:
        return "success";
    default:
        return "error";
    }
}

std::string infectionStateText(std::string_view currentPath, const std::filesystem::path& quarantine, bool exists)
{
    // The added slash limits the match to paths below the folder: with "/q" as quarantine, "/q/x"
    // matches and "/q2/x" does not. The location is tested before existence, so an item there
    // reports "quarantine" even when `exists` is false.
    const std::string quarantineFolder = quarantine.string() + "/";
    if (currentPath.starts_with(quarantineFolder))
        return "quarantine";
    if (isInTrashFolder(std::filesystem::path(currentPath)))
        return "trash";
    return exists ? "" : "delete";
}

std::optional<std::string> satelliteIPv4Address(const std::vector<std::string>& addresses)
{
    std::optional<std::string> found;
    for (const std::string& address : addresses) {
        if (address.find('.') != std::string::npos && address != "127.0.0.1")
            found = address;
    }
    return found;
}

Json infectionRecord(const OVLoggerInfectedItem& item, std::string_view state)
{
    Json record = Json::object();
    record["infectionID"] = textOrNull(item.infectedItemID);
    record["infectionName"] = textOrNull(item.infectionName);
    record["fileName"] = textOrNull(item.displayName);
    record["filePath"] = textOrNull(item.originalPath);
    record["currentPath"] = textOrNull(item.currentPath);
    record["state"] = state;
    return record;
}

Json scanEntry(const OVLoggerScanEvent& event, Json infections)
{
    // The scanned paths arrive as one text, one per line. "/a\r\n/b\n" gives "/a", "/b" and a last
    // "", since the text after the final break counts as a line. An empty text gives one empty
    // entry, a missing one an empty array.
    Json locations = Json::array();
    if (event.scannedItemPath) {
        const std::string& paths = *event.scannedItemPath;
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = paths.find_first_of("\r\n", start);
            locations.push_back(paths.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos)
                break;
            // "\r\n" is one line break.
            start = end + (paths.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        }
    }
    Json entry = Json::object();
    entry["scanLocations"] = std::move(locations);
    // Only the exact text "System" marks a system scan; a missing path compares unequal and is
    // reported as "path".
    entry["scanType"] = event.scannedItemPath == std::optional<std::string>("System") ? "system" : "path";
    entry["result"] = scanResultText(event.scanResult);
    entry["duration"] = event.scanDuration.value_or(0);
    entry["version"] = textOrNull(event.versionOfOrvanta);
    entry["scanDate"] = sentDateText(event.scanDate);
    entry["infections"] = std::move(infections);
    return entry;
}

Json updateEntry(const OVLoggerDefsUpdateEvent& event)
{
    Json entry = Json::object();
    entry["duration"] = event.defsUpdateDuration.value_or(0);
    entry["version"] = textOrNull(event.dbVersionAfter);
    entry["result"] = updateResultText(event.defsUpdateResult);
    entry["errorLog"] = textOrNull(event.notableMessages);
    entry["updateDate"] = sentDateText(event.defsUpdateDate);
    return entry;
}

Json startScanAnswer(const std::optional<std::string>& machineUUID, const ConsoleRequest& request, bool started)
{
    Json message = header(request.endPoint, machineUUID, request.consoleUUID);
    message["result"] = startedResult(started);
    // The error is null even when `started` is false, so "started" alone carries the outcome.
    message["error"] = nullptr;
    return message;
}

Json deviceInfoMessage(const DeviceRecord& device)
{
    Json record = Json::object();
    if (device.serialNumber)
        record["serialNumber"] = *device.serialNumber;
    record["hostName"] = textOrNull(device.hostName);
    record["machineUUID"] = textOrNull(device.machineUUID);
    record["dbVersion"] = textOrNull(device.dbVersion);
    if (device.ipAddress)
        record["ipAddress"] = *device.ipAddress;
    record["macModelName"] = textOrNull(device.modelName);
    record["version"] = textOrNull(device.version);
    record["status"] = machineStateText(device.state);
    // The identity goes out twice, in the header and in the record, both times from the same
    // field.
    Json message = header(kRequestDeviceInfoEndPoint, device.machineUUID, Json(kDeviceInfoConsoleUUID));
    Json result = Json::object();
    result["device"] = std::move(record);
    message["result"] = std::move(result);
    message["error"] = nullptr;
    return message;
}

Json startUpdateAcknowledgement(const std::optional<std::string>& machineUUID)
{
    Json message = header(kStartUpdateEndPoint, machineUUID, nullptr);
    message["result"] = startedResult(true);
    message["error"] = nullptr;
    return message;
}

Json logAnswer(std::string_view endPoint, const std::optional<std::string>& machineUUID, const ConsoleRequest& request,
               Json logs)
{
    Json message = header(endPoint, machineUUID, request.consoleUUID);
    Json result = Json::object();
    result["logs"] = std::move(logs);
    message["result"] = std::move(result);
    message["error"] = nullptr;
    return message;
}

Json scanCompleteMessage(const std::optional<std::string>& machineUUID, bool infected)
{
    Json message = header(kScanCompleteEndPoint, machineUUID, nullptr);
    Json params = Json::object();
    params["status"] = infected ? "infected" : "ok";
    params["error"] = nullptr;
    message["params"] = std::move(params);
    return message;
}

Json updateCompleteMessage(const std::optional<std::string>& machineUUID, std::uint64_t result)
{
    Json message = header(kUpdateCompleteEndPoint, machineUUID, nullptr);
    Json params = Json::object();
    // The comparison is made while the value is unsigned, so only 0 and 1 reach the signed
    // conversion; larger values are mapped to 2, which reads "error".
    params["status"] = result > 1 ? updateResultText(2) : updateResultText(static_cast<std::int64_t>(result));
    params["error"] = nullptr;
    message["params"] = std::move(params);
    return message;
}

std::string messageText(const Json& message)
{
    // The replace handler matters because dump by default throws on invalid UTF-8, and file names
    // in the log records may hold arbitrary bytes.
    return message.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace ov::cli
