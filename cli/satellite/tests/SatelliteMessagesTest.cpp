// The console's messages as text: the address, the requests' parameters, the seven messages, the
// log entries and the texts of results and states.
#include "cli/satellite/SatelliteMessages.h"

#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <cctype>
#include <cmath>

namespace ov::cli {
namespace {

TEST(SatelliteMessagesTest, TheConsoleAddressIsTheSettingUnderWssWithItsPort)
{
    EXPECT_EQ(consoleURLText(std::string("console.example:8443")), "wss://console.example:8443/socket");
    EXPECT_EQ(consoleURLText(std::nullopt), "wss:///socket");

    struct Case {
        const char* url;
        std::optional<ConsoleAddress> expected;
    };
    // The expected members are the host, the port, the path, and the host with its port as the URL
    // wrote it. An IPv6 host loses its brackets in the first and keeps them in the last. Without a
    // port the second becomes 443, but the last gains no suffix. A colon with nothing after it is
    // refused, not defaulted, and the ports 0 and 65536 lie just outside the accepted range. User
    // names, blanks, line breaks, an unclosed bracket and any scheme but wss here give an error.
    const Case cases[] = {
        {"wss://localhost:8443/socket", ConsoleAddress{"localhost", "8443", "/socket", "localhost:8443"}},
        {"wss://console.example/socket", ConsoleAddress{"console.example", "443", "/socket", "console.example"}},
        {"wss://[::1]:9443/socket", ConsoleAddress{"::1", "9443", "/socket", "[::1]:9443"}},
        {"wss://10.0.0.5/console/socket", ConsoleAddress{"10.0.0.5", "443", "/console/socket", "10.0.0.5"}},
        {"wss:///socket", std::nullopt},
        {"wss://:8443/socket", std::nullopt},
        {"wss://console.example:/socket", std::nullopt},
        {"wss://console.example:0/socket", std::nullopt},
        {"wss://console.example:65536/socket", std::nullopt},
        {"wss://console.example:1:2/socket", std::nullopt},
        {"wss://ann@console.example/socket", std::nullopt},
        {"wss://console example/socket", std::nullopt},
        {"wss://console.example\n/socket", std::nullopt},
        {"wss://[::1/socket", std::nullopt},
        {"https://console.example/socket", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto address = consoleAddressOfURL(c.url);
        // Both sides must agree on having a value before either is dereferenced: once this holds,
        // an address that parsed guarantees that c.expected can be read.
        ASSERT_EQ(address.has_value(), c.expected.has_value());
        if (address)
            EXPECT_EQ(*address, *c.expected);
        else
            EXPECT_EQ(address.error().domain, kSatelliteErrorDomain);
    }
}

// Parsing is split in two: parseFrameText turns the frame into JSON and consoleRequestOf picks the
// request out of it. Bad text passes through both without an exception and comes out as an empty
// result, so the caller has a single check to make.
TEST(SatelliteMessagesTest, OnlyAJsonObjectIsARequest)
{
    auto request = consoleRequestOf(parseFrameText(R"({"endPoint":"getScanLogs","consoleUUID":"C-1","maxResults":"3"})"));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->endPoint, "getScanLogs");
    EXPECT_EQ(request->consoleUUID, Json("C-1"));
    // The other parameters stay in the object as they arrived, here still a string. Turning "3"
    // into a number is left to maxResultsOfRequest.
    EXPECT_EQ(request->object["maxResults"], Json("3"));

    // A request without a consoleUUID, or with one that is not a string, is answered with null.
    for (const char* text : {R"({"endPoint":"startScan"})", R"({"endPoint":"startScan","consoleUUID":7})"}) {
        SCOPED_TRACE(text);
        request = consoleRequestOf(parseFrameText(text));
        ASSERT_TRUE(request);
        EXPECT_TRUE(request->consoleUUID.is_null());
    }
    // An endPoint of the wrong type does not void the request. It reads as the empty string, which
    // leaves the caller with a request that names no known end point.
    request = consoleRequestOf(parseFrameText(R"({"endPoint":5})"));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->endPoint, "");

    // Two kinds of failure share one outcome: "[1,2]" and "\"startScan\"" are valid JSON but not
    // objects, while the others do not parse at all.
    for (const char* text : {"not json", "[1,2]", "\"startScan\"", "", "{\"endPoint\":"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(consoleRequestOf(parseFrameText(text)));
    }
}

TEST(SatelliteMessagesTest, MaxResultsIsANumberOrTen)
{
    struct Case {
        const char* request;
        std::uint64_t expected;
    };
    // The string has to be numeric to its end, so "12abc" falls back to 10 and does not count as
    // 12. A fraction is cut, not rounded: "2.9" gives 2. Zero is a valid answer and must not be
    // mistaken for a missing value, whereas negative numbers, as string or as number, fall back to
    // 10.
    const Case cases[] = {
        {R"({})", 10},          {R"({"maxResults":"0"})", 0},     {R"({"maxResults":"3"})", 3},
        {R"({"maxResults":"abc"})", 10}, {R"({"maxResults":"12abc"})", 10}, {R"({"maxResults":""})", 10},
        {R"({"maxResults":"-5"})", 10},  {R"({"maxResults":"2.9"})", 2},    {R"({"maxResults":7})", 7},
        {R"({"maxResults":null})", 10},  {R"({"maxResults":true})", 10},    {R"({"maxResults":-1})", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(maxResultsOfRequest(Json::parse(c.request)), c.expected);
    }
}

TEST(SatelliteMessagesTest, TheLogRangeDefaultsToTheLastEightDaysAndABadDateLeavesItOpen)
{
    const Date now = Date::fromUnixTime(1'700'000'000);
    const Date start = Date::fromUnixTime(1'690'000'000);
    // The date parser is handed in, as is the current time, so the cases depend neither on the
    // clock nor on a date format. Only "good" parses; every other string stands for an unreadable
    // date.
    const auto parse = [&](const std::string& text) -> std::optional<Date> {
        if (text == "good")
            return start;
        return std::nullopt;
    };
    struct Case {
        const char* request;
        LogRange expected;
    };
    // 691,200 seconds are 8 × 86,400, the eight days. Null counts as absent and takes the default,
    // but a value of another type, such as 12, counts as a bad date and opens that end. The
    // default start is reckoned from now, not from the given end: with only endDate "good" the
    // range runs from 1,699,308,800 to 1,690,000,000, and the two are not swapped.
    const Case cases[] = {
        {R"({})", {Date::fromUnixTime(1'700'000'000 - 691'200), now}},
        {R"({"startDate":null,"endDate":null})", {Date::fromUnixTime(1'700'000'000 - 691'200), now}},
        {R"({"startDate":"good"})", {start, now}},
        {R"({"startDate":"bad"})", {std::nullopt, now}},
        {R"({"endDate":"good"})", {Date::fromUnixTime(1'700'000'000 - 691'200), start}},
        {R"({"startDate":"bad","endDate":"bad"})", {std::nullopt, std::nullopt}},
        {R"({"startDate":12})", {std::nullopt, now}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(logRangeOfRequest(Json::parse(c.request), now, parse), c.expected);
    }
}

TEST(SatelliteMessagesTest, SentDatesCarryTheSystemZonesOffsetAndReadBack)
{
    // The second and third instants fall in November and July, so in a zone with daylight saving
    // time they carry different offsets. The .75 shows that fractions of a second are dropped.
    for (double unix : {0.0, 1'700'000'000.0, 1'720'000'000.75}) {
        SCOPED_TRACE(unix);
        const std::string text = sentDateText(Date::fromUnixTime(unix));
        // yyyy-MM-ddTHH:mm:ss and a signed four-digit offset.
        const std::string shape = "dddd-dd-ddTdd:dd:dd+dddd";
        // The loop below indexes the text by the shape's positions, so unequal lengths have to end
        // the test here.
        ASSERT_EQ(text.size(), shape.size()) << text;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            if (shape[i] == 'd')
                EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[i]))) << text;
            else if (shape[i] == '+')
                EXPECT_TRUE(text[i] == '+' || text[i] == '-') << text;
            else
                EXPECT_EQ(text[i], shape[i]) << text;
        }
        UErrorCode status = U_ZERO_ERROR;
        // ICU reads the text back as an independent check that the local time and the offset
        // belong together: an offset one hour off would miss the expected instant by 3600 seconds.
        // The fixed locale keeps the machine's own language settings out of the parse.
        icu::SimpleDateFormat format(icu::UnicodeString("yyyy-MM-dd'T'HH:mm:ssZ"), icu::Locale("en_US_POSIX"), status);
        ASSERT_TRUE(U_SUCCESS(status));
        icu::ParsePosition position(0);
        const UDate parsed = format.parse(icu::UnicodeString::fromUTF8(text), position);
        // UDate counts milliseconds, hence the division, and floor matches the dropped fraction:
        // 1,720,000,000.75 comes back as 1,720,000,000.
        EXPECT_EQ(parsed / 1000.0, std::floor(unix));
    }
}

TEST(SatelliteMessagesTest, ResultAndStateTexts)
{
    EXPECT_EQ(scanResultText(0), "ok");
    EXPECT_EQ(scanResultText(1), "infected");
    EXPECT_EQ(scanResultText(2), "issueDetected");
    EXPECT_EQ(scanResultText(32767), "scanning");
    // An unknown scan code keeps its number in the text, so the console can still tell 130 from
    // -3. Update codes other than 0 and 1 are all expected as "error" below, without the number.
    EXPECT_EQ(scanResultText(130), "unavailable: 130");
    EXPECT_EQ(scanResultText(-3), "unavailable: -3");
    EXPECT_EQ(updateResultText(0), "alreadyUpToDate");
    EXPECT_EQ(updateResultText(1), "success");
    EXPECT_EQ(updateResultText(3), "error");
    EXPECT_EQ(updateResultText(32767), "error");

    OVLoggerScanEvent systemScan;
    // Only 0 and 1 map to themselves. A scan still running (32767) or one with an unknown code
    // (130) gives 2, so neither makes the machine look "ok".
    const std::pair<std::int16_t, unsigned> states[] = {{0, 0}, {1, 1}, {2, 2}, {32767, 2}, {130, 2}};
    for (const auto& [result, state] : states) {
        SCOPED_TRACE(result);
        systemScan.scanResult = result;
        EXPECT_EQ(machineStateOfLastSystemScan(systemScan), state);
    }
    // A machine without any system scan on record is in state 2 as well, not 0.
    EXPECT_EQ(machineStateOfLastSystemScan(std::nullopt), 2u);
    EXPECT_EQ(machineStateText(0), "ok");
    EXPECT_EQ(machineStateText(1), "infected");
    EXPECT_EQ(machineStateText(2), "issueDetected");
}

// Whether the file exists is passed in as a flag, so no path here has to be present on disk. The
// location is judged before the flag: a path in quarantine or trash keeps that state even when the
// file is gone, and "delete" is left for missing files elsewhere. An existing file elsewhere gets
// the empty text.
TEST(SatelliteMessagesTest, TheInfectionStateTellsQuarantineTrashDeletedAndPresent)
{
    const std::filesystem::path quarantine = "/var/lib/orvanta/Quarantine";
    struct Case {
        const char* path;
        bool exists;
        const char* expected;
    };
    // Matching goes by whole path components, not by text prefix or substring. QuarantineX
    // therefore is not inside Quarantine, and My.Trash is no trash directory. The quarantine
    // directory itself does not count as an item in it.
    const Case cases[] = {
        {"/var/lib/orvanta/Quarantine/evil", true, "quarantine"},
        {"/var/lib/orvanta/Quarantine/evil", false, "quarantine"},
        {"/var/lib/orvanta/QuarantineX/evil", true, ""},
        {"/var/lib/orvanta/Quarantine", true, ""},
        {"/home/ann/.local/share/Trash/files/evil", true, "trash"},
        {"/media/usb/.Trash-1000/files/evil", false, "trash"},
        {"/home/ann/Downloads/.Trash/evil", true, "trash"},
        {"/home/ann/Downloads/My.Trash/evil", true, ""},
        {"/home/ann/Downloads/evil", true, ""},
        {"/home/ann/Downloads/evil", false, "delete"},
        {"", false, "delete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(infectionStateText(c.path, quarantine, c.exists), c.expected);
    }
}

TEST(SatelliteMessagesTest, TheSatellitesAddressIsTheLastDottedOneButTheLoopback)
{
    EXPECT_EQ(satelliteIPv4Address({"127.0.0.1", "192.168.1.4", "10.0.0.2"}), "10.0.0.2");
    EXPECT_EQ(satelliteIPv4Address({"192.168.1.4", "127.0.0.1"}), "192.168.1.4");
    EXPECT_EQ(satelliteIPv4Address({"127.0.0.1"}), std::nullopt);
    EXPECT_EQ(satelliteIPv4Address({"fe80::1", "127.0.0.1"}), std::nullopt);
    EXPECT_EQ(satelliteIPv4Address({}), std::nullopt);
}

TEST(SatelliteMessagesTest, TheSevenMessagesHaveTheirFields)
{
    const std::optional<std::string> machine = std::string("4f1c");
    ConsoleRequest request = *consoleRequestOf(parseFrameText(R"({"endPoint":"startScan","consoleUUID":"C-9"})"));
    ConsoleRequest anonymous = *consoleRequestOf(parseFrameText(R"({"endPoint":"getScanLogs"})"));

    DeviceRecord device;
    device.hostName = "Ann's laptop";
    device.machineUUID = machine;
    device.dbVersion = "4.12";
    device.modelName = "ThinkPad";
    device.version = "3.5";
    device.state = 1;
    // Copied before the serial number and address are set, so device still lacks both and the two
    // cases differ in just these fields.
    DeviceRecord complete = device;
    complete.serialNumber = "PF3X";
    complete.ipAddress = "10.0.0.2";
    // Left untouched to pin the defaults: its state must read as "issueDetected", so a record
    // nobody filled in does not claim to be "ok".
    DeviceRecord bare;

    struct Case {
        const char* name;
        Json message;
        const char* expected;
    };
    // Three rules for consoleUUID show here: scan answers and log answers echo the request's,
    // device information carries a fixed text, and the update acknowledgement and both completion
    // messages send null. Answers hold "result" with "error" beside it, while completions hold
    // "params" with "error" inside. A missing serial number or address is left out of the device
    // object; the other missing facts are written as null.
    const Case cases[] = {
        {"startScan answer", startScanAnswer(machine, request, true),
         R"({"endPoint":"startScan","machineUUID":"4f1c","consoleUUID":"C-9","result":{"started":true},"error":null})"},
        {"startScan refused", startScanAnswer(machine, request, false),
         R"({"endPoint":"startScan","machineUUID":"4f1c","consoleUUID":"C-9","result":{"started":false},"error":null})"},
        {"device information without serial number and address", deviceInfoMessage(device),
         R"({"endPoint":"requestDeviceInfo","machineUUID":"4f1c","consoleUUID":"DrassenServer","result":{"device":{
             "hostName":"Ann's laptop","machineUUID":"4f1c","dbVersion":"4.12","macModelName":"ThinkPad",
             "version":"3.5","status":"infected"}},"error":null})"},
        {"device information with every fact", deviceInfoMessage(complete),
         R"({"endPoint":"requestDeviceInfo","machineUUID":"4f1c","consoleUUID":"DrassenServer","result":{"device":{
             "serialNumber":"PF3X","hostName":"Ann's laptop","machineUUID":"4f1c","dbVersion":"4.12",
             "ipAddress":"10.0.0.2","macModelName":"ThinkPad","version":"3.5","status":"infected"}},"error":null})"},
        {"device information of a machine that tells nothing", deviceInfoMessage(bare),
         R"({"endPoint":"requestDeviceInfo","machineUUID":null,"consoleUUID":"DrassenServer","result":{"device":{
             "hostName":null,"machineUUID":null,"dbVersion":null,"macModelName":null,"version":null,
             "status":"issueDetected"}},"error":null})"},
        {"startUpdate acknowledgement", startUpdateAcknowledgement(machine),
         R"({"endPoint":"startUpdate","machineUUID":"4f1c","consoleUUID":null,"result":{"started":true},"error":null})"},
        {"scan log", logAnswer(kGetScanLogsEndPoint, machine, request, Json::array({1})),
         R"({"endPoint":"getScanLogs","machineUUID":"4f1c","consoleUUID":"C-9","result":{"logs":[1]},"error":null})"},
        {"update log without consoleUUID", logAnswer(kGetUpdateLogsEndPoint, machine, anonymous, Json::array()),
         R"({"endPoint":"getUpdateLogs","machineUUID":"4f1c","consoleUUID":null,"result":{"logs":[]},"error":null})"},
        {"scanComplete clean", scanCompleteMessage(machine, false),
         R"({"endPoint":"scanComplete","machineUUID":"4f1c","consoleUUID":null,"params":{"status":"ok","error":null}})"},
        {"scanComplete infected", scanCompleteMessage(machine, true),
         R"({"endPoint":"scanComplete","machineUUID":"4f1c","consoleUUID":null,"params":{"status":"infected","error":null}})"},
        {"updateComplete current", updateCompleteMessage(machine, 0),
         R"({"endPoint":"updateComplete","machineUUID":"4f1c","consoleUUID":null,"params":{"status":"alreadyUpToDate","error":null}})"},
        {"updateComplete updated", updateCompleteMessage(machine, 1),
         R"({"endPoint":"updateComplete","machineUUID":"4f1c","consoleUUID":null,"params":{"status":"success","error":null}})"},
        {"updateComplete other", updateCompleteMessage(machine, 7),
         R"({"endPoint":"updateComplete","machineUUID":"4f1c","consoleUUID":null,"params":{"status":"error","error":null}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison is between parsed values, so the order of keys and the layout of the
        // expected text do not matter.
        EXPECT_EQ(c.message, Json::parse(c.expected));
        // What goes out is the same object, pretty-printed.
        const std::string text = messageText(c.message);
        EXPECT_NE(text.find('\n'), std::string::npos);
        EXPECT_EQ(Json::parse(text), c.message);
    }
}

TEST(SatelliteMessagesTest, LogEntriesCarryTheRecordsFields)
{
    OVLoggerScanEvent scan;
    scan.logID = 4;
    scan.scanDate = Date::fromUnixTime(1'700'000'000);
    scan.scanResult = 1;
    scan.scanDuration = 42;
    // Several scanned paths share one string, separated by line breaks, and scanEntry splits them
    // into the scanLocations array.
    scan.scannedItemPath = "/home/ann/Downloads\n/home/ann/Documents";
    scan.versionOfOrvanta = "3.5(9317)";
    OVLoggerInfectedItem item;
    item.infectedItemID = "ITEM-1";
    item.infectionName = "Eicar-Signature";
    item.displayName = "eicar.com";
    item.originalPath = "/home/ann/Downloads/eicar.com";
    item.currentPath = "/var/lib/orvanta/Quarantine/eicar.com";

    // scanEntry embeds finished infection records as given. The caller builds them first with
    // infectionRecord, and also supplies the state text.
    Json infections = Json::array({infectionRecord(item, "quarantine")});
    // The first literal needs the json delimiter because the version ends in a parenthesis
    // followed by a quote, which would close a plain raw string. The date is computed with
    // sentDateText since its text depends on the machine's zone.
    EXPECT_EQ(scanEntry(scan, infections), Json::parse(R"json({"scanLocations":["/home/ann/Downloads","/home/ann/Documents"],
        "scanType":"path","result":"infected","duration":42,"version":"3.5(9317)","scanDate":")json" +
                                                            sentDateText(scan.scanDate) + R"(","infections":[{
        "infectionID":"ITEM-1","infectionName":"Eicar-Signature","fileName":"eicar.com",
        "filePath":"/home/ann/Downloads/eicar.com","currentPath":"/var/lib/orvanta/Quarantine/eicar.com",
        "state":"quarantine"}]})"));

    OVLoggerScanEvent systemScan;
    // This one word in place of a path makes the scan type "system"; it still appears as the
    // single scan location.
    systemScan.scannedItemPath = "System";
    systemScan.scanResult = 32767;
    const Json system = scanEntry(systemScan, Json::array());
    EXPECT_EQ(system["scanLocations"], Json::array({"System"}));
    EXPECT_EQ(system["scanType"], "system");
    EXPECT_EQ(system["result"], "scanning");
    EXPECT_EQ(system["duration"], 0);
    EXPECT_TRUE(system["version"].is_null());
    // An empty path string yields no locations at all, not a list holding one empty string.
    EXPECT_EQ(scanEntry(OVLoggerScanEvent{}, Json::array())["scanLocations"], Json::array());

    OVLoggerDefsUpdateEvent update;
    update.defsUpdateDate = Date::fromUnixTime(1'700'000'500);
    update.defsUpdateResult = 1;
    update.defsUpdateDuration = 12;
    update.dbVersionAfter = "4.13";
    // The notable messages travel as errorLog even when the update succeeded, and dbVersionAfter
    // is what the console sees as the version.
    update.notableMessages = "Orvanta.cud updated";
    EXPECT_EQ(updateEntry(update), Json::parse(R"({"duration":12,"version":"4.13","result":"success",
        "errorLog":"Orvanta.cud updated","updateDate":")" + sentDateText(update.defsUpdateDate) + R"("})"));
    OVLoggerDefsUpdateEvent failed;
    failed.defsUpdateResult = 3;
    EXPECT_EQ(updateEntry(failed)["result"], "error");
    EXPECT_TRUE(updateEntry(failed)["errorLog"].is_null());
}

// File names on Linux may hold bytes that are not valid UTF-8, while JSON text has to be valid.
// The byte 0xff can't occur in UTF-8, so messageText must put U+FFFD, encoded as ef bf bd, in its
// place; a throw would lose the whole message for one odd name.
TEST(SatelliteMessagesTest, TextThatIsNotUtf8IsReplacedNotThrown)
{
    OVLoggerInfectedItem item;
    // The blank after \xff also ends the escape: a hexadecimal digit there would be read as part
    // of it.
    item.currentPath = std::string("/home/ann/bad\xff name");
    const std::string text = messageText(infectionRecord(item, "delete"));
    EXPECT_NE(text.find("\xef\xbf\xbd"), std::string::npos);
}

}  // namespace
}  // namespace ov::cli
