// The satellite client against the test console (a real WebSocket server over TLS on 127.0.0.1
// with a private CA), with a log store of its own under a private root and a delegate that stands
// in for the command line.
#include "cli/satellite/OVSatelliteServer.h"

#include "foundation/logstore/OVLogger.h"
#include "foundation/OVUtils.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/machine/Machine.h"
#include "testsupport/ConsoleServer.h"
#include "testsupport/StandardErrorCapture.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <cmath>
#include <fstream>

namespace ov::cli {
namespace {

namespace fs = std::filesystem;
using testing::ConsoleServer;

constexpr auto kTimeLimit = std::chrono::milliseconds(20000);
constexpr auto kRetryDelay = std::chrono::milliseconds(50);

bool waitFor(const std::function<bool()>& condition)
{
    return dispatch::runMainUntil(condition, kTimeLimit);
}

// Stands in for the command line: records the calls (on the main queue) and answers startScan
// with the reply it is told.
class FakeDelegate : public OVSatelliteServerDelegate {
public:
    void doUpdateDefsShouldRemoveExistingDB(bool removeExistingDB) override
    {
        EXPECT_TRUE(dispatch::isMainThread());
        updates.push_back(removeExistingDB);
    }
    void doQuickScanWithReply(QuickScanReply reply) override
    {
        EXPECT_TRUE(dispatch::isMainThread());
        ++scans;
        for (bool started : scanReplies)
            reply(started ? std::nullopt : std::optional<Error>(Error{"test", 4, "refused"}), started);
    }

    std::vector<bool> updates;
    int scans = 0;
    std::vector<bool> scanReplies = {true};
};

// How often `needle` stands in `text`.
std::size_t occurrences(const std::string& text, std::string_view needle)
{
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

std::string utcText(const Date& date)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(icu::UnicodeString("yyyy-MM-dd HH:mm:ssX"), icu::Locale("en_US_POSIX"), status);
    format.adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
    icu::UnicodeString text;
    format.format(date.unixTime() * 1000.0, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

class OVSatelliteServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(paths_.logs());
        fs::create_directories(paths_.settings());
        fs::create_directories(paths_.quarantine());
        setGlobal(kManagementConsoleURLKey, console_->address());
        setGlobal(kManagementConsoleCAFileKey, console_->caFile().string());
        OVLoggerOptions options;
        options.storeFile = paths_.logs() / kLogStoreFileName;
        options.readOnly = false;
        options.clock = [this] { return recordDate_; };
        store_ = OVLogger::create(std::move(options));
    }

    void setGlobal(std::string_view key, std::optional<std::string> value)
    {
        OVUtils::setGlobalPrefsValue(value ? std::optional<Value>(Value(*value)) : std::nullopt, key, paths_);
    }

    void start()
    {
        OVSatelliteServerOptions options;
        options.paths = paths_;
        options.retryDelay = kRetryDelay;
        options.clock = [this] { return now_; };
        options.version = "3.5";
        server_ = std::make_unique<OVSatelliteServer>(delegate_, std::move(options));
        ASSERT_TRUE(server_->runSatelliteServer());
        ASSERT_TRUE(waitFor([&] { return console_->isConnected() && server_->isConnectedForTesting(); }));
    }

    // ---- the store ----
    Date daysAgo(double days) const { return Date{now_.sinceReferenceDate - days * 86400.0}; }
    std::int64_t addScan(const Date& date, std::string path, std::int16_t result, std::int64_t duration = 30)
    {
        recordDate_ = date;
        const std::int64_t id = store_->insertScanEventForItem(std::move(path), "3.5(9317)", false);
        dispatch::drainMainQueueForTesting();
        store_->updateScanEvent(id, result, duration);
        dispatch::drainMainQueueForTesting();
        store_->saveLogDB();
        return id;
    }
    void addItem(std::int64_t scan, const std::string& currentPath, const std::string& id)
    {
        store_->insertInfectedItemForScanEvent(scan, currentPath, "/home/ann/" + id, 1, id, "Eicar-Signature",
                                               std::nullopt, id);
        dispatch::drainMainQueueForTesting();
        store_->saveLogDB();
    }
    void addUpdate(const Date& date, std::int16_t result, std::optional<std::string> version,
                   std::optional<std::string> messages)
    {
        recordDate_ = date;
        const std::int64_t id = store_->insertDefsUpdateEventWithExistingDBVersionString("1.1");
        dispatch::drainMainQueueForTesting();
        store_->updateDefsUpdateEvent(id, result, 5, std::move(version), std::move(messages));
        dispatch::drainMainQueueForTesting();
        store_->saveLogDB();
    }

    // ---- the console ----
    // The messages the satellite has sent so far.
    std::vector<Json> sent() const
    {
        std::vector<Json> messages;
        for (const std::string& text : console_->messages())
            messages.push_back(Json::parse(text));
        return messages;
    }
    // Sends `request` and returns the next message the satellite sends.
    Json ask(const std::string& request)
    {
        const std::size_t before = console_->messages().size();
        EXPECT_TRUE(console_->send(request));
        if (!waitFor([&] { return console_->messages().size() > before; }))
            return Json();
        return Json::parse(console_->messages()[before]);
    }
    // The messages that arrive within a short while after `action` (none expected).
    std::size_t messagesAfter(const std::function<void()>& action)
    {
        const std::size_t before = console_->messages().size();
        action();
        // A request that is answered is answered well before a following one: ask a second and
        // see which answer comes first.
        const Json answer = ask(R"({"endPoint":"getUpdateLogs","consoleUUID":"probe"})");
        EXPECT_EQ(answer["consoleUUID"], "probe");
        return console_->messages().size() - before - 1;
    }

    static std::vector<std::string> locationsOf(const Json& logs)
    {
        std::vector<std::string> locations;
        for (const Json& entry : logs)
            locations.push_back(entry["scanLocations"][0].get<std::string>());
        return locations;
    }

    testing::TempDir root_{"ovsat"};
    Paths paths_{root_.path()};
    Date now_ = Date::fromUnixTime(std::floor(Date::now().unixTime()));
    Date recordDate_ = now_;
    std::unique_ptr<ConsoleServer> console_ = std::make_unique<ConsoleServer>();
    std::unique_ptr<OVLogger> store_;
    FakeDelegate delegate_;
    std::unique_ptr<OVSatelliteServer> server_;
};

TEST_F(OVSatelliteServerTest, EveryRequestIsAnsweredFromTheStore)
{
    // Twelve scans in the last 8 days (the newest last), one older; updates likewise.
    addScan(daysAgo(9), "/old", 0);
    for (int i = 0; i < 12; ++i)
        addScan(daysAgo(7.5 - i * 0.5), fmt::format("/scan{:02}", i), 0);
    const Date fifth = daysAgo(7.5 - 5 * 0.5);
    const Date seventh = daysAgo(7.5 - 7 * 0.5);
    addUpdate(daysAgo(10), 1, "1.1", std::nullopt);
    addUpdate(daysAgo(2), 0, "1.1", "Nothing new");
    addUpdate(daysAgo(1), 1, "1.2", "Orvanta.cud updated");
    addUpdate(daysAgo(0.5), 3, std::nullopt, "The mirrors could not be reached");
    start();

    struct Case {
        const char* name;
        std::string request;
        std::function<void(const Json& answer)> check;
    };
    const auto scans = [](std::vector<std::string> expected) {
        return [expected](const Json& answer) {
            EXPECT_EQ(answer["endPoint"], "getScanLogs");
            EXPECT_EQ(answer["consoleUUID"], "C-1");
            EXPECT_TRUE(answer["error"].is_null());
            EXPECT_EQ(locationsOf(answer["result"]["logs"]), expected);
        };
    };
    std::vector<std::string> lastTen;
    for (int i = 2; i < 12; ++i)
        lastTen.push_back(fmt::format("/scan{:02}", i));
    std::vector<std::string> inRange;
    for (int i = 0; i < 12; ++i)
        inRange.push_back(fmt::format("/scan{:02}", i));
    std::vector<std::string> everything = inRange;
    everything.insert(everything.begin(), "/old");

    const std::vector<Case> cases = {
        {"no parameters: the 10 newest of the last 8 days, oldest first",
         R"({"endPoint":"getScanLogs","consoleUUID":"C-1"})", scans(lastTen)},
        {"maxResults 0: every scan of the range", R"({"endPoint":"getScanLogs","consoleUUID":"C-1","maxResults":"0"})",
         scans(inRange)},
        {"maxResults abc: at most 10", R"({"endPoint":"getScanLogs","consoleUUID":"C-1","maxResults":"abc"})",
         scans(lastTen)},
        {"maxResults 3: the 3 newest", R"({"endPoint":"getScanLogs","consoleUUID":"C-1","maxResults":"3"})",
         scans({"/scan09", "/scan10", "/scan11"})},
        {"a range from start to end date",
         fmt::format(R"({{"endPoint":"getScanLogs","consoleUUID":"C-1","startDate":"{}","endDate":"{}"}})",
                     utcText(fifth), utcText(seventh)),
         scans({"/scan05", "/scan06", "/scan07"})},
        {"a start date that does not parse leaves the range open",
         R"({"endPoint":"getScanLogs","consoleUUID":"C-1","maxResults":"0","startDate":"01/02/2024"})",
         scans(everything)},
        {"the update log",
         R"({"endPoint":"getUpdateLogs","consoleUUID":"U-1"})",
         [&](const Json& answer) {
             EXPECT_EQ(answer["endPoint"], "getUpdateLogs");
             EXPECT_EQ(answer["consoleUUID"], "U-1");
             const Json& logs = answer["result"]["logs"];
             ASSERT_EQ(logs.size(), 3u);
             EXPECT_EQ(logs[0]["result"], "alreadyUpToDate");
             EXPECT_EQ(logs[0]["errorLog"], "Nothing new");
             EXPECT_EQ(logs[1]["result"], "success");
             EXPECT_EQ(logs[1]["version"], "1.2");
             EXPECT_EQ(logs[1]["duration"], 5);
             EXPECT_EQ(logs[2]["result"], "error");
             EXPECT_TRUE(logs[2]["version"].is_null());
             EXPECT_EQ(logs[2]["updateDate"], sentDateText(daysAgo(0.5)));
         }},
        {"a request without consoleUUID is answered with null",
         R"({"endPoint":"getUpdateLogs","maxResults":"1"})",
         [](const Json& answer) {
             EXPECT_TRUE(answer["consoleUUID"].is_null());
             EXPECT_EQ(answer["result"]["logs"].size(), 1u);
         }},
        {"the device information",
         R"({"endPoint":"requestDeviceInfo","consoleUUID":"D-1"})",
         [&](const Json& answer) {
             EXPECT_EQ(answer["endPoint"], "requestDeviceInfo");
             EXPECT_EQ(answer["consoleUUID"], "DrassenServer");
             const auto machine = OVUtils::getMachineUUID(paths_);
             EXPECT_EQ(answer["machineUUID"], machine ? Json(*machine) : Json());
             const Json& device = answer["result"]["device"];
             EXPECT_EQ(device["machineUUID"], answer["machineUUID"]);
             EXPECT_EQ(device["version"], "3.5");
             EXPECT_EQ(device["dbVersion"], "0.0");
             EXPECT_EQ(device["status"], "issueDetected") << "no system scan yet";
             EXPECT_EQ(device["hostName"], Json(*OVUtils::getMachineHostName(paths_)));
             for (const char* key : {"hostName", "machineUUID", "dbVersion", "macModelName", "version", "status"})
                 EXPECT_TRUE(device.contains(key)) << key;
             EXPECT_EQ(device.contains("ipAddress"), satelliteIPv4Address(machine::ipv4Addresses()).has_value());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(ask(c.request));
    }
}

TEST_F(OVSatelliteServerTest, TheMachineStateFollowsTheLastSystemScan)
{
    start();
    const std::pair<std::int16_t, const char*> cases[] = {{1, "infected"}, {0, "ok"}, {32767, "issueDetected"},
                                                          {2, "issueDetected"}};
    double age = 5;
    for (const auto& [result, status] : cases) {
        SCOPED_TRACE(status);
        addScan(daysAgo(age -= 1), "System", result);
        addScan(daysAgo(age - 0.5), "/home/ann", 1);
        const Json answer = ask(R"({"endPoint":"requestDeviceInfo"})");
        EXPECT_EQ(answer["result"]["device"]["status"], status);
    }
}

TEST_F(OVSatelliteServerTest, DetectedItemsTellWhereTheyAre)
{
    const fs::path present = root_.writeFile("home/ann/present.bin", "x");
    const std::int64_t scan = addScan(daysAgo(1), "/home/ann", 1);
    addItem(scan, (paths_.quarantine() / "evil").string(), "QUARANTINED");
    addItem(scan, (root_ / "home/ann/.local/share/Trash/files/evil").string(), "TRASHED");
    addItem(scan, (root_ / "home/ann/gone.bin").string(), "DELETED");
    addItem(scan, present.string(), "PRESENT");
    start();

    const Json answer = ask(R"({"endPoint":"getScanLogs"})");
    const Json& logs = answer["result"]["logs"];
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["result"], "infected");
    EXPECT_EQ(logs[0]["scanType"], "path");
    const Json& infections = logs[0]["infections"];
    ASSERT_EQ(infections.size(), 4u);
    const std::pair<const char*, const char*> expected[] = {
        {"QUARANTINED", "quarantine"}, {"TRASHED", "trash"}, {"DELETED", "delete"}, {"PRESENT", ""}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(infections[i]["infectionID"], expected[i].first);
        EXPECT_EQ(infections[i]["state"], expected[i].second);
        EXPECT_EQ(infections[i]["filePath"], std::string("/home/ann/") + expected[i].first);
    }
}

TEST_F(OVSatelliteServerTest, StartScanAndStartUpdateGoThroughTheDelegate)
{
    start();
    Json answer = ask(R"({"endPoint":"startScan","consoleUUID":"S-1"})");
    EXPECT_EQ(delegate_.scans, 1);
    EXPECT_EQ(answer, startScanAnswer(OVUtils::getMachineUUID(paths_), *consoleRequestOf(answer), true));
    EXPECT_EQ(answer["consoleUUID"], "S-1");
    EXPECT_EQ(answer["result"]["started"], true);

    // The command line answers once when it has sent the request, and again when sending failed.
    delegate_.scanReplies = {true, false};
    const std::size_t before = console_->messages().size();
    ASSERT_TRUE(console_->send(R"({"endPoint":"startScan"})"));
    ASSERT_TRUE(waitFor([&] { return console_->messages().size() == before + 2; }));
    EXPECT_EQ(sent()[before]["result"]["started"], true);
    EXPECT_EQ(sent()[before + 1]["result"]["started"], false);
    EXPECT_TRUE(sent()[before + 1]["consoleUUID"].is_null());

    // The first progress after start acknowledges an update even when none was asked for.
    const auto progress = [&] { server_->updateProgressForDefsUpdateWithPercentDone(protocols::Number::integer(3), "Fetching"); };
    const auto acknowledgements = [&] {
        std::size_t count = 0;
        for (const Json& message : sent())
            count += message["endPoint"] == "startUpdate";
        return count;
    };
    progress();
    ASSERT_TRUE(waitFor([&] { return acknowledgements() == 1; }));
    EXPECT_TRUE(server_->sentDefsUpdateStartedMessage());
    EXPECT_EQ(messagesAfter(progress), 0u) << "later progress sends nothing";

    // Two startUpdate requests during one update: each clears the flag, so the next progress after
    // each sends one more acknowledgement.
    for (int request = 0; request < 2; ++request) {
        SCOPED_TRACE(request);
        EXPECT_EQ(messagesAfter([&] { ASSERT_TRUE(console_->send(R"({"endPoint":"startUpdate","consoleUUID":"U"})")); }), 0u);
        ASSERT_TRUE(waitFor([&] { return delegate_.updates.size() == static_cast<std::size_t>(request + 1); }));
        EXPECT_FALSE(server_->sentDefsUpdateStartedMessage());
        progress();
        progress();
        ASSERT_TRUE(waitFor([&] { return acknowledgements() == static_cast<std::size_t>(request + 2); }));
    }
    EXPECT_EQ(delegate_.updates, (std::vector<bool>{false, false}));
    for (const Json& message : sent()) {
        if (message["endPoint"] == "startUpdate") {
            EXPECT_EQ(message, startUpdateAcknowledgement(OVUtils::getMachineUUID(paths_)));
        }
    }
}

TEST_F(OVSatelliteServerTest, TheDaemonsEndsBecomeUnsolicitedMessages)
{
    start();
    const auto machine = OVUtils::getMachineUUID(paths_);
    struct Case {
        const char* name;
        std::function<void()> event;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"a clean system scan", [&] { server_->systemScanFinishedWithResults({}); }, scanCompleteMessage(machine, false)},
        {"a system scan with findings",
         [&] { server_->systemScanFinishedWithResults(Dictionary{{"LoggerScanEventID", Value(std::int64_t{4})}}); },
         scanCompleteMessage(machine, true)},
        {"an update that found nothing new", [&] { server_->defsUpdateFinishedWithResult(0); },
         updateCompleteMessage(machine, 0)},
        {"an update that installed", [&] { server_->defsUpdateFinishedWithResult(1); }, updateCompleteMessage(machine, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = console_->messages().size();
        c.event();
        ASSERT_TRUE(waitFor([&] { return console_->messages().size() > before; }));
        EXPECT_EQ(sent()[before], c.expected);
    }
}

TEST_F(OVSatelliteServerTest, TheConnectionAsksForTheSocketWithTheHostsNameAndNoPing)
{
    testing::StandardErrorCapture log;
    start();
    const auto handshakes = console_->handshakes();
    ASSERT_EQ(handshakes.size(), 1u);
    EXPECT_EQ(handshakes[0].target, "/socket");
    EXPECT_EQ(handshakes[0].host, console_->address());
    EXPECT_EQ(handshakes[0].serverName, "localhost");
    EXPECT_TRUE(console_->messages().empty()) << "nothing is sent on opening";

    // An address is checked against the certificate's IP entry and sends no name.
    server_.reset();
    setGlobal(kManagementConsoleURLKey, "127.0.0.1:" + std::to_string(console_->port()));
    start();
    ASSERT_EQ(console_->handshakes().size(), 2u);
    EXPECT_EQ(console_->handshakes()[1].serverName, "");

    ASSERT_TRUE(console_->sendPong());
    ASSERT_TRUE(waitFor([&] { return log.peek().find("WebSocket received pong") != std::string::npos; }));
    const std::string text = log.text();
    EXPECT_NE(text.find("Drassen webSocketURL: wss://" + console_->address() + "/socket"), std::string::npos);
    EXPECT_NE(text.find("Opening Connection..."), std::string::npos);
    EXPECT_NE(text.find("Websocket Connected"), std::string::npos);
}

TEST_F(OVSatelliteServerTest, AWrongHostOrAnUntrustedCAIsRefusedThenRetried)
{
    struct Case {
        const char* name;
        std::function<void()> breakIt;
        std::function<void()> mendIt;
        const char* finding;
    };
    const std::vector<Case> cases = {
        {"a certificate for another host",
         [&] { console_->useCertificate(ConsoleServer::CertificateKind::WrongHost); },
         [&] { console_->useCertificate(ConsoleServer::CertificateKind::Good); }, "hostname mismatch"},
        {"a certificate from a CA the satellite does not trust",
         [&] { setGlobal(kManagementConsoleCAFileKey, console_->otherCAFile().string()); },
         [&] { setGlobal(kManagementConsoleCAFileKey, console_->caFile().string()); }, "unable to get local issuer"},
        {"the system's CAs, which do not know the private CA",
         [&] { setGlobal(kManagementConsoleCAFileKey, std::nullopt); },
         [&] { setGlobal(kManagementConsoleCAFileKey, console_->caFile().string()); }, "unable to get local issuer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        console_ = std::make_unique<ConsoleServer>();
        setGlobal(kManagementConsoleURLKey, console_->address());
        setGlobal(kManagementConsoleCAFileKey, console_->caFile().string());
        c.breakIt();
        testing::StandardErrorCapture log;
        OVSatelliteServerOptions options;
        options.paths = paths_;
        options.retryDelay = kRetryDelay;
        server_ = std::make_unique<OVSatelliteServer>(delegate_, std::move(options));
        ASSERT_TRUE(server_->runSatelliteServer());
        // Refused, and tried again after the delay.
        ASSERT_TRUE(waitFor([&] { return console_->failedHandshakes() >= 2; }));
        EXPECT_TRUE(console_->handshakes().empty());
        c.mendIt();
        ASSERT_TRUE(waitFor([&] { return console_->isConnected(); }));
        server_.reset();
        const std::string text = log.text();
        EXPECT_NE(text.find(":( Websocket Failed With Error"), std::string::npos) << text;
        EXPECT_NE(text.find(c.finding), std::string::npos) << text;
    }
}

TEST_F(OVSatelliteServerTest, TheConsoleClosingLeadsToANewConnection)
{
    testing::StandardErrorCapture log;
    start();
    for (std::size_t cycle = 1; cycle <= 3; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_TRUE(console_->close());
        ASSERT_TRUE(waitFor([&] {
            return console_->handshakes().size() == cycle + 1 && console_->isConnected() &&
                   server_->isConnectedForTesting();
        }));
    }
    // The new connection serves requests.
    EXPECT_EQ(ask(R"({"endPoint":"getScanLogs","consoleUUID":"after"})")["consoleUUID"], "after");
    // A console that goes away entirely (its CA file with it) is tried again until it is back.
    const auto failures = [&] { return occurrences(log.peek(), ":( Websocket Failed With Error"); };
    console_.reset();
    ASSERT_TRUE(waitFor([&] { return failures() >= 3; })) << log.peek();
    EXPECT_NE(log.peek().find("No such file or directory"), std::string::npos);
    server_->systemScanFinishedWithResults({});
    console_ = std::make_unique<ConsoleServer>();
    setGlobal(kManagementConsoleURLKey, console_->address());
    setGlobal(kManagementConsoleCAFileKey, console_->caFile().string());
    ASSERT_TRUE(waitFor([&] { return console_->isConnected(); }));
    EXPECT_EQ(messagesAfter([] {}), 0u) << "a message made without a connection is lost, not queued";
    const std::string text = log.text();
    EXPECT_EQ(occurrences(text, "WebSocket closed"), 3u) << text;
}

TEST_F(OVSatelliteServerTest, BadFramesAreIgnoredAndAnOversizedOneEndsTheConnection)
{
    testing::StandardErrorCapture log;
    start();
    for (const char* frame : {"not json", "[1,2]", R"({"endPoint":"bogus","consoleUUID":"X"})", R"({"consoleUUID":"X"})"}) {
        SCOPED_TRACE(frame);
        EXPECT_EQ(messagesAfter([&] { ASSERT_TRUE(console_->send(frame)); }), 0u);
    }
    EXPECT_EQ(console_->handshakes().size(), 1u) << "the connection stays";
    EXPECT_EQ(delegate_.scans, 0);

    // A frame of exactly the limit is read; one byte more ends the connection, which is retried.
    std::string largest = R"({"endPoint":"bogus","pad":")";
    largest += std::string(1024 * 1024 - largest.size() - 2, 'x') + "\"}";
    ASSERT_EQ(largest.size(), 1024u * 1024u);
    EXPECT_EQ(messagesAfter([&] { ASSERT_TRUE(console_->send(largest)); }), 0u);
    EXPECT_EQ(console_->handshakes().size(), 1u);
    ASSERT_TRUE(console_->send(largest + " "));
    ASSERT_TRUE(waitFor([&] { return console_->handshakes().size() == 2 && console_->isConnected(); }));
    EXPECT_EQ(ask(R"({"endPoint":"getScanLogs","consoleUUID":"again"})")["consoleUUID"], "again");

    const std::string text = log.text();
    EXPECT_NE(text.find("Received JSON \"not json\""), std::string::npos);
    EXPECT_NE(text.find("Received object: (null)"), std::string::npos);
    EXPECT_NE(text.find("Received object: [1,2]"), std::string::npos);
    EXPECT_NE(text.find("unknown endPoint \"bogus\""), std::string::npos);
    EXPECT_NE(text.find(":( Websocket Failed With Error"), std::string::npos);
}

TEST_F(OVSatelliteServerTest, WithoutAnAddressTheSatelliteKeepsTrying)
{
    setGlobal(kManagementConsoleURLKey, std::nullopt);
    testing::StandardErrorCapture log;
    OVSatelliteServerOptions options;
    options.paths = paths_;
    options.retryDelay = kRetryDelay;
    server_ = std::make_unique<OVSatelliteServer>(delegate_, std::move(options));
    ASSERT_TRUE(server_->runSatelliteServer());
    const auto attempts = [&] { return occurrences(log.peek(), "The address has no host"); };
    ASSERT_TRUE(waitFor([&] { return attempts() >= 3; }));
    // Messages go nowhere and harm nothing.
    server_->defsUpdateFinishedWithResult(1);
    setGlobal(kManagementConsoleURLKey, console_->address());
    ASSERT_TRUE(waitFor([&] { return console_->isConnected(); }));
    const std::string text = log.text();
    EXPECT_NE(text.find("Drassen webSocketURL: wss:///socket"), std::string::npos);
}

}  // namespace
}  // namespace ov::cli
