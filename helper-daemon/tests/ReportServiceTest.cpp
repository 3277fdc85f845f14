// The detection and update reports, captured as real HTTPS POSTs by the local server under the
// endpoints' own names (routed there by a connect-to map, trusted through the server's CA file):
// the report service in this process for every case of the settings, the fields and the detected
// file, and the daemon's test build for a detection of a real scan and the notice after a real
// definitions update.
#include "helper-daemon/ReportService.h"
#include "testsupport/DaemonTestSupport.h"

#include "definitions/DefsVersionFile.h"
#include "definitions/OVDefsUpdater.h"
#include "definitions/OVDefsUpdaterSettings.h"
#include "foundation/data/OVFileDigest.h"
#include "foundation/settings/OVSettingsKeys.h"
#include "foundation/data/OVStringDigest.h"
#include "foundation/OVUtils.h"
#include "platform/plist/PropertyList.h"
#include "platform/security/authorization/ExternalForm.h"
#include "scanning/EngineInstallation.h"
#include "scanning/OVEngineChecker.h"
#include "testsupport/DaemonEngine.h"
#include "testsupport/EngineFixture.h"
#include "testsupport/MirrorServer.h"
#include "testsupport/StandardErrorCapture.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <chrono>
#include <sstream>

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace ov::daemon_test;
using testing::MirrorServer;

// The .test domain is reserved for testing and is not in the public DNS, so requests for this name
// reach the local server only through the connect-to entries built in ReportServer::routing.
constexpr std::string_view kConsoleHost = "console.orvanta.test";
// Written to etc/machine-id by the fixture. The uploads are expected to carry only its SHA-1
// digest, as installationUUID in the reports and as "Machine UUID" in the notice.
constexpr std::string_view kMachineID = "5e1a3c2b9d8f4a6b8c7d6e5f4a3b2c1d";

std::string hostOf(std::string_view url)
{
    url.remove_prefix(url.find("://") + 3);
    return std::string(url.substr(0, url.find('/')));
}

std::string pathOf(std::string_view url)
{
    url.remove_prefix(url.find("://") + 3);
    return std::string(url.substr(url.find('/')));
}

// The fields of a multipart form body, in order, split at the boundary of its Content-Type.
using Fields = std::vector<std::pair<std::string, std::string>>;
// Walks the body with a view that shrinks part by part. The checks are non-fatal because a
// function that returns a value cannot use ASSERT, so a malformed body is recorded as a failure
// and parsing goes on.
Fields formFields(const MirrorServer::Request& request)
{
    const std::string type = request.header("Content-Type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=";
    EXPECT_TRUE(type.starts_with(prefix)) << type;
    const std::string boundary = type.substr(prefix.size());
    EXPECT_TRUE(boundary.starts_with("Boundary-")) << boundary;
    const std::string opening = "--" + boundary + "\r\n";
    const std::string closing = "--" + boundary + "--\r\n";
    EXPECT_TRUE(request.body.ends_with(closing)) << request.body;
    Fields fields;
    std::string_view rest(request.body);
    // The closing line has "--" where an opening line has its line break, so it does not match
    // `opening` and ends the loop.
    while (rest.starts_with(opening)) {
        rest.remove_prefix(opening.size());
        const std::string_view disposition = "Content-Disposition: form-data; name=\"";
        EXPECT_TRUE(rest.starts_with(disposition)) << rest;
        rest.remove_prefix(disposition.size());
        // The name's closing quote has to be followed directly by the blank line. A part with a
        // further parameter or header would get that text into its name and then fail the
        // comparison of names.
        const auto quote = rest.find("\"\r\n\r\n");
        std::string name(rest.substr(0, quote));
        // Five characters are skipped: the quote and the two line breaks of two characters each.
        // `rest` then begins with the value.
        rest.remove_prefix(quote + 5);
        // The search stops at the boundary without its ending, so it finds the next opening line
        // as well as the closing line. The value may contain line breaks of its own.
        const auto end = rest.find("\r\n--" + boundary);
        fields.emplace_back(std::move(name), std::string(rest.substr(0, end)));
        // Only the line break that belongs to the delimiter is dropped. `rest` again begins with
        // "--" and the boundary, as the loop condition and the final comparison need it.
        rest.remove_prefix(end + 2);
    }
    EXPECT_EQ(rest, closing);
    return fields;
}

// Order and duplicates are kept, so comparing the result with an expected list also catches a
// field that moved or was sent twice.
std::vector<std::string> namesOf(const Fields& fields)
{
    std::vector<std::string> names;
    for (const auto& field : fields)
        names.push_back(field.first);
    return names;
}

// Returns the first field of that name. A missing field is recorded as a failure before the empty
// string is returned, so a test that expects an empty value still fails when the field itself is
// absent.
std::string valueOf(const Fields& fields, std::string_view name)
{
    for (const auto& [key, value] : fields)
        if (key == name)
            return value;
    ADD_FAILURE() << "no field " << name;
    return {};
}

// The order counts, because the tests compare these lists with namesOf as they stand. The alert
// has the eleven fields of the report plus hostName, serialNumber and macModel after detection,
// fourteen in all.
const std::vector<std::string> kReportFields = {"appVersion",  "dbVersion", "osVersion",   "installationUUID",
                                                "detection",   "infectedFilePath", "md5", "timestamp",
                                                "timestampHR", "scanType",  "startedBy"};
const std::vector<std::string> kAlertFields = {"appVersion", "dbVersion",   "osVersion", "installationUUID",
                                               "detection",  "hostName",    "serialNumber", "macModel",
                                               "infectedFilePath", "md5", "timestamp", "timestampHR",
                                               "scanType",   "startedBy"};

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t occurrences(const std::string& text, std::string_view part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Builds one line in passwd format, with the user id used as group id too and the comment field
// left empty: "alice:x:1001:1001::<home>:/bin/sh". The home is written exactly as passed,
// including a trailing slash.
std::string passwdLine(std::string_view name, int uid, const fs::path& home)
{
    return fmt::format("{}:x:{}:{}::{}:/bin/sh\n", name, uid, uid, home.string());
}

// The product's definitions mirrors, as the daemon's test build names them.
std::vector<std::string> downloadHosts()
{
    std::vector<std::string> hosts;
    std::istringstream names(ORVANTA_TEST_DOWNLOAD_HOSTS);
    // The names are separated by white space, and an empty list of names yields an empty vector.
    for (std::string host; names >> host;)
        hosts.push_back(host);
    return hosts;
}

// The local server under the report endpoints' names, the console's and the definitions mirrors',
// and the routing of the reports there.
struct ReportServer {
    // Static because the initializer of `mirror` calls it while the ReportServer is still being
    // constructed. It therefore may not depend on any member.
    static std::vector<std::string> hostNames()
    {
        std::vector<std::string> names = {hostOf(ORVANTA_TEST_DETECTION_ANALYTICS_URL),
                                          hostOf(ORVANTA_TEST_EMAIL_ALERT_URL), std::string(kConsoleHost)};
        for (std::string& host : downloadHosts())
            names.push_back(std::move(host));
        return names;
    }

    MirrorServer mirror{MirrorServer::Options{.root = {}, .hostNames = hostNames()}};

    // Built anew from the running server on each call, since the entries carry its actual port.
    // The result goes into the service's options in this process, and its connectTo list into a
    // property list file for the daemon.
    UploadRouting routing() const
    {
        UploadRouting routing;
        for (const std::string& host : {hostOf(ORVANTA_TEST_DETECTION_ANALYTICS_URL),
                                        hostOf(ORVANTA_TEST_EMAIL_ALERT_URL), std::string(kConsoleHost)})
            for (const std::string& entry : mirror.connectTo(host))
                routing.connectTo.push_back(entry);
        // An entry reads host:port:target host:target port. The notice tests set the console to
        // port 8443, and this sends such a request to the server's HTTPS port while the request
        // itself still names 8443 in its Host header.
        routing.connectTo.push_back(fmt::format("{}:8443:127.0.0.1:{}", kConsoleHost, mirror.httpsPort()));
        routing.caFile = mirror.caFile();
        return routing;
    }

    // Requests are told apart by path alone, not by host, so the report and alert endpoints need
    // different paths. The lists grow over a whole test, which is why tests with several cases
    // compare against a size taken beforehand.
    std::vector<MirrorServer::Request> reports() const { return mirror.requestsFor(pathOf(ORVANTA_TEST_DETECTION_ANALYTICS_URL)); }
    std::vector<MirrorServer::Request> alerts() const { return mirror.requestsFor(pathOf(ORVANTA_TEST_EMAIL_ALERT_URL)); }
    // The console setting holds only a host and an optional port. The path is not configured
    // anywhere in these tests, so it is a fixed part of what the service is expected to request.
    std::vector<MirrorServer::Request> notices() const { return mirror.requestsFor("/updateComplete"); }
};

// ---- the report service in this process ------------------------------------------------------------

class ReportServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(waitFor([] { return true; }));  // this thread is the main queue's, where the hooks run
        // The machine: its users (alice's home and a sibling whose name begins alike), identity,
        // system and hardware.
        root_.writeFile("etc/passwd", passwdLine("root", 0, root_ / "roothome") +
                                          passwdLine("alice", 1001, root_ / "home/alice/") +
                                          passwdLine("alicia", 1002, root_ / "home/alice2") +
                                          passwdLine("everyone", 1003, "/"));
        // The file ends in a line break, but the expected digest is that of kMachineID alone, so
        // the service has to strip the line break before hashing.
        root_.writeFile("etc/machine-id", std::string(kMachineID) + "\n");
        // The quotes around the version are part of the file format. The uploads are expected to
        // carry 12 without them.
        root_.writeFile("etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
        root_.writeFile("etc/machine-info", "PRETTY_HOSTNAME=\"Test Machine\"\n");
        root_.writeFile("sys/class/dmi/id/product_serial", "SER-0042\n");
        root_.writeFile("sys/class/dmi/id/product_name", "Model X\n");
        // Becomes the part after the slash in the appVersion field: "Orvanta 3.5(9317)/1.4.6".
        root_.writeFile("usr/local/Orvanta3/version.txt", "1.4.6\n");
        fs::create_directories(paths_.settings());
        // Lies in alice's home, so the report is expected to shorten it to "~/Downloads/evil.bin".
        // The contents need not match any signature, because nothing is scanned here: the tests
        // hand the service a finished detection.
        infected_ = root_.writeFile("home/alice/Downloads/evil.bin", "infected contents");
    }

    // The fixed version strings make the uploaded fields predictable. Settings and machine files
    // are reached through paths_, so a test can change them after this call and the same service
    // is expected to follow.
    std::shared_ptr<ReportService> service(ReportEndpoints endpoints = {ORVANTA_TEST_DETECTION_ANALYTICS_URL,
                                                                        ORVANTA_TEST_EMAIL_ALERT_URL})
    {
        ReportServiceOptions options;
        options.paths = paths_;
        options.versionAndBuild = "3.5(9317)";
        options.endpoints = std::move(endpoints);
        options.routing = server_.routing();
        options.definitionsVersion = [] { return std::string("12.7"); };
        return ReportService::create(std::move(options));
    }

    // The tests call this on a service that already exists and expect the next detection or notice
    // to obey, so the service may not keep settings from its creation. std::nullopt stands for a
    // setting that is absent, which differs from one set to false.
    void setGlobal(std::string_view key, std::optional<Value> value) { OVUtils::setGlobalPrefsValue(value, key, paths_); }

    // The last three values say that it was not found on access, has scan type 1 and was not
    // scheduled. The uploads are expected to show this as scanType "ClamAV" and startedBy
    // "Manual".
    DetectedItemReport detection(const fs::path& file) const
    {
        return DetectedItemReport{"Orvanta.Test.Marker", "Plain", file.string(), file.string(), false, 1, false};
    }

    // Reports one detection and waits until its background work is done; returns the uploads started.
    std::size_t report(ReportService& reports, DetectedItemReport item)
    {
        // Both counters are read before the call, so the result covers this detection only: 0 to
        // 2, one for the report and one for the alert. This holds only while no other detection is
        // in progress on the same service. A started upload may not have reached the server yet,
        // so callers wait for that separately.
        const std::size_t handled = reports.handledForTesting();
        const std::size_t started = reports.uploadsStartedForTesting();
        reports.performCustomActionOnMalwareDetection(std::move(item));
        EXPECT_TRUE(waitFor([&] { return reports.handledForTesting() > handled; }));
        return reports.uploadsStartedForTesting() - started;
    }

    // Works like report() for the notice after a definitions update: it waits for the handled
    // counter to rise and returns how many uploads were started, at most one in these tests.
    std::size_t notice(ReportService& reports, unsigned status)
    {
        const std::size_t handled = reports.handledForTesting();
        const std::size_t started = reports.uploadsStartedForTesting();
        reports.performCustomActionOnDefsUpdateCompleteWithStatus(status);
        EXPECT_TRUE(waitFor([&] { return reports.handledForTesting() > handled; }));
        return reports.uploadsStartedForTesting() - started;
    }

    ov::testing::TempDir root_{"ovrp"};
    // Members are initialized in the order of declaration, so root_ has to stay above paths_. The
    // etc and sys roots point into the temporary folder, which makes the service read the users,
    // identity and hardware written by SetUp instead of those of the real machine.
    const Paths paths_ = Paths(root_.path()).withEtcRoot(root_ / "etc").withSysRoot(root_ / "sys");
    ReportServer server_;
    fs::path infected_;
};

TEST_F(ReportServiceTest, WithDefaultSettingsADetectionReportGoesAndNoAlert)
{
    auto reports = service();
    ov::testing::StandardErrorCapture capture;
    const auto before = std::chrono::system_clock::now();
    EXPECT_EQ(report(*reports, detection(infected_)), 1u);
    ASSERT_TRUE(waitFor([&] { return server_.reports().size() == 1; }));
    // The request can be at the server before the service has handled the response and logged the
    // end, so the log needs a wait of its own. Without it the text taken next could lack later
    // lines.
    ASSERT_TRUE(waitFor([&] { return capture.peek().find("Submission completed.") != std::string::npos; }));
    const std::string log = capture.text();
    EXPECT_EQ(log.find("Sending email alert..."), std::string::npos) << log;
    EXPECT_TRUE(server_.alerts().empty());

    const auto request = server_.reports().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Host"), hostOf(ORVANTA_TEST_DETECTION_ANALYTICS_URL));
    EXPECT_EQ(request.header("User-Agent"), "Orvanta 3.5(9317)");
    const Fields fields = formFields(request);
    EXPECT_EQ(namesOf(fields), kReportFields);
    EXPECT_EQ(valueOf(fields, "appVersion"), "Orvanta 3.5(9317)/1.4.6");
    EXPECT_EQ(valueOf(fields, "dbVersion"), "12.7");
    EXPECT_EQ(valueOf(fields, "osVersion"), "12");
    EXPECT_EQ(valueOf(fields, "installationUUID"), OVStringDigest::sha1OfString(kMachineID));
    EXPECT_EQ(valueOf(fields, "detection"), "Orvanta.Test.Marker");
    // The passwd entry gives alice's home with a trailing slash. The shortened path must still
    // have its slash after the tilde.
    EXPECT_EQ(valueOf(fields, "infectedFilePath"), "~/Downloads/evil.bin");
    EXPECT_EQ(valueOf(fields, "md5"), *OVFileDigest::md5(infected_));
    // The field has to be whole seconds since the epoch, hence the check for a decimal point. The
    // tolerance of 60 seconds leaves room for a slow run.
    const double timestamp = std::stod(valueOf(fields, "timestamp"));
    EXPECT_EQ(valueOf(fields, "timestamp").find('.'), std::string::npos);
    EXPECT_NEAR(timestamp, std::chrono::duration<double>(before.time_since_epoch()).count(), 60);
    EXPECT_FALSE(valueOf(fields, "timestampHR").empty());
    EXPECT_EQ(valueOf(fields, "scanType"), "ClamAV");
    EXPECT_EQ(valueOf(fields, "startedBy"), "Manual");
}

TEST_F(ReportServiceTest, TheSettingsDecideWhichUploadsGo)
{
    auto reports = service();
    // A recognizable response body, so that the test can check that the service logs what the
    // alert endpoint answered.
    server_.mirror.setBehaviour(pathOf(ORVANTA_TEST_EMAIL_ALERT_URL),
                                MirrorServer::Behaviour::statusCode(200, "Alert queued for admin@example.com"));
    struct Case {
        const char* name;
        std::optional<Value> analytics;
        std::optional<Value> alert;
        std::size_t reports;
        std::size_t alerts;
        const char* line;
    };
    // The two numbers are the expected reports and alerts. Together the rows show the defaults:
    // absent analytics still sends the report, while an absent alert setting sends no alert. The
    // two settings act independently, so with analytics off and the alert on exactly one upload
    // goes.
    const Case cases[] = {
        {"analytics on, alert on", Value(true), Value(true), 1, 1, "Sending email alert..."},
        {"analytics off, alert on", Value(false), Value(true), 0, 1, "Sending malware analytics is forbidden by the settings"},
        {"analytics off, alert absent", Value(false), std::nullopt, 0, 0, "Sending malware analytics is forbidden by the settings"},
        {"analytics absent, alert off", std::nullopt, Value(false), 1, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setGlobal(kSendMalwareAnalyticsKey, c.analytics);
        setGlobal(kSendEmailAlertKey, c.alert);
        const std::size_t reportsBefore = server_.reports().size();
        const std::size_t alertsBefore = server_.alerts().size();
        ov::testing::StandardErrorCapture capture;
        EXPECT_EQ(report(*reports, detection(infected_)), c.reports + c.alerts);
        ASSERT_TRUE(waitFor([&] {
            return server_.reports().size() == reportsBefore + c.reports && server_.alerts().size() == alertsBefore + c.alerts;
        }));
        // The response line is logged only after the server has answered, which can be later than
        // the arrival of the request. Cases without an alert have no such line to wait for.
        if (c.alerts) {
            ASSERT_TRUE(waitFor([&] { return capture.peek().find("Email submission response string:") != std::string::npos; }));
        }
        const std::string log = capture.text();
        if (c.line) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
        if (c.alerts) {
            EXPECT_NE(log.find("Email submission response string: Alert queued for admin@example.com"), std::string::npos)
                << log;
            const Fields fields = formFields(server_.alerts().back());
            EXPECT_EQ(namesOf(fields), kAlertFields);
            EXPECT_EQ(valueOf(fields, "infectedFilePath"), infected_.string()) << "the alert names the whole path";
            EXPECT_EQ(valueOf(fields, "hostName"), "Test Machine");
            EXPECT_EQ(valueOf(fields, "serialNumber"), "SER-0042");
            EXPECT_EQ(valueOf(fields, "macModel"), "Model X");
            EXPECT_EQ(server_.alerts().back().header("Host"), hostOf(ORVANTA_TEST_EMAIL_ALERT_URL));
        }
    }

    // Without readable hardware facts (a virtual machine) the alert still goes, with them empty.
    fs::remove_all(root_ / "sys");
    // With analytics off, the alert is the only upload that can go, so the expected count of 1
    // stands for the alert alone.
    setGlobal(kSendMalwareAnalyticsKey, Value(false));
    setGlobal(kSendEmailAlertKey, Value(true));
    const std::size_t alertsBefore = server_.alerts().size();
    EXPECT_EQ(report(*reports, detection(infected_)), 1u);
    ASSERT_TRUE(waitFor([&] { return server_.alerts().size() == alertsBefore + 1; }));
    const Fields fields = formFields(server_.alerts().back());
    // valueOf reports a missing field as a failure, so these two checks require the fields to be
    // present with an empty value, not left out.
    EXPECT_EQ(valueOf(fields, "serialNumber"), "");
    EXPECT_EQ(valueOf(fields, "macModel"), "");
}

TEST_F(ReportServiceTest, ScanTypeStarterAndAbbreviatedPathFollowTheDetection)
{
    auto reports = service();
    // Belongs to alicia, whose home/alice2 begins with the same characters as alice's home.
    // Matching by characters alone could pick the wrong home and leave a stray "2" in the path.
    const fs::path sibling = root_.writeFile("home/alice2/evil.bin", "x");
    // Begins with the characters of alice's home but lies in no user's own folder. It is expected
    // unshortened, so the home "/" of the user "everyone", which contains every path, must not be
    // replaced by a tilde either.
    const fs::path lookalike = root_.writeFile("home/alicexyz/evil.bin", "x");
    // The home's path again below the home: only the leading one is the home.
    const fs::path repeated = root_.writeFile("home/alice/copy" + (root_ / "home/alice/evil.bin").string(), "x");
    struct Case {
        const char* name;
        fs::path file;
        bool vigrel;
        bool scheduled;
        std::int64_t scanType;
        std::string path;
        const char* startedBy;
        const char* type;
    };
    // The first two rows fix the precedence: a detection on access is reported as "Vigrel" even
    // when it is also marked as scheduled. Scan type 1 is reported as "ClamAV" and 0 as "System";
    // 7 stands for a number the service does not know and must come out as "Unknown". In the last
    // row only the leading home turns into a tilde, and its second occurrence stays in full.
    const std::vector<Case> cases = {
        {"scheduled", infected_, false, true, 1, "~/Downloads/evil.bin", "Schedule", "ClamAV"},
        {"on access, also scheduled", infected_, true, true, 1, "~/Downloads/evil.bin", "Vigrel", "ClamAV"},
        {"system scan", infected_, false, false, 0, "~/Downloads/evil.bin", "Manual", "System"},
        {"unknown scan type", infected_, false, false, 7, "~/Downloads/evil.bin", "Manual", "Unknown"},
        {"another user's home", sibling, false, false, 1, "~/evil.bin", "Manual", "ClamAV"},
        {"a name that merely begins alike", lookalike, false, false, 1, lookalike.string(), "Manual", "ClamAV"},
        {"the home only as a prefix", repeated, false, false, 1,
         "~/copy" + (root_ / "home/alice/evil.bin").string(), "Manual", "ClamAV"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server_.reports().size();
        EXPECT_EQ(report(*reports, DetectedItemReport{"Orvanta.Test.Marker", "Target", c.file.string(),
                                                      c.file.string(), c.vigrel, c.scanType, c.scheduled}),
                  1u);
        ASSERT_TRUE(waitFor([&] { return server_.reports().size() == before + 1; }));
        const Fields fields = formFields(server_.reports().back());
        EXPECT_EQ(valueOf(fields, "infectedFilePath"), c.path);
        EXPECT_EQ(valueOf(fields, "startedBy"), c.startedBy);
        EXPECT_EQ(valueOf(fields, "scanType"), c.type);
    }
}

TEST_F(ReportServiceTest, AFileThatCannotBeReadSafelySendsNothingAndHoldsNothing)
{
    auto reports = service();
    // With the alert on and analytics at its default, both uploads would go for a readable file.
    // Each case below therefore has two uploads to refuse.
    setGlobal(kSendEmailAlertKey, Value(true));
    // Opening a pipe for reading normally blocks until somebody opens it for writing. A service
    // that did so here would never finish the detection, and the wait in report() would run out.
    const fs::path fifo = root_ / "home/alice/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const fs::path link = root_ / "home/alice/link";
    // The target is the readable file used by the other tests, so a refusal can only be due to the
    // path being a link.
    fs::create_symlink(infected_, link);
    const struct {
        const char* name;
        fs::path file;
    } cases[] = {{"a named pipe nobody writes to", fifo}, {"a link to a readable file", link},
                 {"a file gone meanwhile", root_ / "home/alice/gone.bin"}, {"a folder", root_ / "home/alice"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ov::testing::StandardErrorCapture capture;
        EXPECT_EQ(report(*reports, detection(c.file)), 0u);
        const std::string log = capture.text();
        // One line for the report and one for the alert: each is given up with an error of its
        // own.
        EXPECT_EQ(occurrences(log, "Error when sending detection info "), 2u) << log;
    }
    // Nothing waits on the pipe: the next detection goes as ever.
    EXPECT_EQ(report(*reports, detection(infected_)), 2u);
    // The server's lists cover the whole test, so exactly one entry in each also proves that none
    // of the four refused files led to a request.
    EXPECT_TRUE(waitFor([&] { return server_.reports().size() == 1 && server_.alerts().size() == 1; }));
}

TEST_F(ReportServiceTest, WithoutAnEndpointNothingIsSent)
{
    auto reports = service({"", ""});
    // Switched on so that the settings allow both uploads and the missing address is the only
    // thing that stops them.
    setGlobal(kSendEmailAlertKey, Value(true));
    ov::testing::StandardErrorCapture capture;
    EXPECT_EQ(report(*reports, detection(infected_)), 0u);
    const std::string log = capture.text();
    EXPECT_NE(log.find("No address is set for the detection report: nothing is sent"), std::string::npos) << log;
    EXPECT_NE(log.find("No address is set for the e-mail alert: nothing is sent"), std::string::npos) << log;
}

TEST_F(ReportServiceTest, TheUpdateNoticeGoesToTheConsoleThatIsSet)
{
    auto reports = service();
    EXPECT_EQ(notice(*reports, 1), 0u) << "no console, no notice";

    // The setting has to be a plain host with an optional port. These values have a path and
    // query, a user name, a colon without a port, or nothing at all, and each must stop the notice
    // before an upload starts.
    for (const char* bad : {"console.orvanta.test/path?x=", "user@console.orvanta.test", "console.orvanta.test:", ""}) {
        SCOPED_TRACE(bad);
        setGlobal(kManagementConsoleURLKey, Value(bad));
        EXPECT_EQ(notice(*reports, 1), 0u);
    }

    setGlobal(kManagementConsoleURLKey, Value(std::string(kConsoleHost) + ":8443"));
    // The status is passed on unchanged as decimal text. Two different values show that it is not
    // a constant.
    for (const unsigned status : {1u, 3u}) {
        SCOPED_TRACE(status);
        const std::size_t before = server_.notices().size();
        EXPECT_EQ(notice(*reports, status), 1u);
        ASSERT_TRUE(waitFor([&] { return server_.notices().size() == before + 1; }));
        const auto request = server_.notices().back();
        EXPECT_EQ(request.header("Host"), std::string(kConsoleHost) + ":8443");
        EXPECT_EQ(request.header("User-Agent"), "Orvanta 3.5(9317)");
        const Fields fields = formFields(request);
        // Compares names, values and order at once, so an additional field would fail as well.
        EXPECT_EQ(fields, (Fields{{"appVersion", "Orvanta 3.5(9317)/1.4.6"},
                                  {"dbVersion", "12.7"},
                                  {"osVersion", "12"},
                                  {"Machine UUID", OVStringDigest::sha1OfString(kMachineID)},
                                  {"Status", std::to_string(status)}}));
    }

    // A field that cannot be filled drops the notice.
    fs::remove(root_ / "etc/machine-id");
    // The console is still set, so only the removed machine-id can stop this notice. The same
    // service sent notices just before, which means that the identity has to be read again each
    // time and not remembered.
    ov::testing::StandardErrorCapture capture;
    EXPECT_EQ(notice(*reports, 1), 0u);
    EXPECT_NE(capture.text().find("Error when sending the update notice "), std::string::npos);
}

// ---- the daemon -----------------------------------------------------------------------------------

class ReportDaemonTest : public HelperToolTest {
protected:
    void SetUp() override
    {
        // The base class has to be set up first. Everything after it has to be in place before
        // startDaemon, which each test calls itself so that it can add files of its own
        // beforehand.
        HelperToolTest::SetUp();
        ::chmod(root_.path().c_str(), 0755);
        const auto engine = daemon_test::installEngineWithTestSignatures(paths_);
        ASSERT_TRUE(engine) << engine.error().reason;
        fs::create_directories(paths_.settings());
        // The daemon is a process of its own and cannot be given a routing object as the service
        // above is. It finds its routing in this file in the settings folder instead.
        writeRouting(paths_.settings() / kReportRoutingFileName, server_.routing().connectTo);
    }

    // Writes the same form of property list for reports and for definitions downloads; only the
    // file name and the entries differ. The CA file is always that of the local server.
    void writeRouting(const fs::path& file, const std::vector<std::string>& entries)
    {
        Array connectTo;
        for (const std::string& entry : entries)
            connectTo.emplace_back(entry);
        Dictionary routing;
        routing.set(std::string(kDownloadRoutingConnectToKey), Value(std::move(connectTo)));
        routing.set(std::string(kDownloadRoutingCAFileKey), Value(server_.mirror.caFile().string()));
        // A fatal assertion leaves only this function. The failure is recorded, but the calling
        // test or SetUp continues.
        ASSERT_TRUE(writePropertyListFile(file, Value(routing), PropertyListFormat::Xml));
    }

    // Built from the root_ of the base class, which is fully constructed before the members here
    // are initialized.
    const Paths paths_{root_.path()};
    ReportServer server_;
};

TEST_F(ReportDaemonTest, ADetectionOfARealScanIsReported)
{
    startDaemon();
    auto connection = connect();
    protocols::HelperToolProxy proxy(*connection);
    // The marker makes the file match the test signature installed in SetUp, so this detection
    // comes from the engine and is not made up by the test. The file lies outside the users'
    // homes, so its path is expected in full.
    const fs::path infected = root_.writeFile("files/evil.bin", "infected " + std::string(ov::testing::kTestMarker));
    auto answer = await<std::optional<Error>>([&](auto onAnswer) {
        proxy.runScan("Plain", "", {infected.string()}, false, {}, {}, false, std::nullopt, false, true, false,
                      std::nullopt, "tests", ownForm(), std::move(onAnswer));
    });
    // The first check is that an answer arrived at all, the second that it carries no error. A
    // scan that finds something still counts as successful.
    ASSERT_TRUE(answer);
    EXPECT_FALSE(std::get<0>(*answer));
    // The report is sent in the background and may arrive after the scan's answer, so both the
    // request and the log line are waited for.
    ASSERT_TRUE(waitFor([&] { return server_.reports().size() == 1; })) << logText();
    ASSERT_TRUE(waitFor([&] { return logCount("Submission completed.") == 1; })) << logText();
    EXPECT_EQ(logCount("Sending email alert..."), 0u);
    const auto request = server_.reports().front();
    EXPECT_EQ(request.header("User-Agent"), "Orvanta 3.5(9317)");
    const Fields fields = formFields(request);
    EXPECT_EQ(namesOf(fields), kReportFields);
    EXPECT_EQ(valueOf(fields, "appVersion"), "Orvanta 3.5(9317)/1.4.6");
    EXPECT_EQ(valueOf(fields, "detection"), ov::testing::kTestSignatureName);
    EXPECT_EQ(valueOf(fields, "infectedFilePath"), infected.string());
    EXPECT_EQ(valueOf(fields, "md5"), *OVFileDigest::md5(infected));
    EXPECT_EQ(valueOf(fields, "scanType"), "ClamAV");
    EXPECT_EQ(valueOf(fields, "startedBy"), "Manual");
}

TEST_F(ReportDaemonTest, EveryDefinitionsUpdateEndsInANoticeToTheConsole)
{
    // The definitions mirrors' names go to the same server, whose version file holds no versions:
    // the run fails with its result told (2).
    std::vector<std::string> mirrors;
    for (const std::string& host : downloadHosts())
        for (const std::string& entry : server_.mirror.connectTo(host))
            mirrors.push_back(entry);
    // Downloads have a routing file of their own beside the one for reports that SetUp wrote. The
    // daemon needs both: one to reach the mirrors, the other to reach the console.
    writeRouting(paths_.settings() / kDownloadRoutingFileName, mirrors);
    // The download location begins with a slash. Dropping it makes the name relative to the folder
    // that the server serves.
    server_.mirror.writeFile(std::string(kDefsDownloadLocation.substr(1)) + std::string(kVersionFileName),
                             "no versions here\n");
    OVUtils::setGlobalPrefsValue(Value(std::string(kConsoleHost) + ":8443"), kManagementConsoleURLKey, paths_);
    startDaemon();
    auto connection = connect();
    protocols::HelperToolProxy proxy(*connection);
    auto answer = await<std::optional<Error>, std::uint64_t, std::string>(
        [&](auto onAnswer) { proxy.updateVirusDefsRemoveOldDefsFirst(false, std::move(onAnswer)); });
    ASSERT_TRUE(answer);
    // The number in the answer and the Status in the notice are separate values: this run answers
    // 3 to the caller and posts 2 to the console. One must not be adjusted to match the other.
    EXPECT_EQ(std::get<1>(*answer), 3u);
    ASSERT_TRUE(waitFor([&] { return server_.notices().size() == 1; })) << logText();
    const Fields fields = formFields(server_.notices().front());
    EXPECT_EQ(namesOf(fields), (std::vector<std::string>{"appVersion", "dbVersion", "osVersion", "Machine UUID", "Status"}));
    EXPECT_EQ(valueOf(fields, "Status"), "2");
    EXPECT_EQ(valueOf(fields, "appVersion"), "Orvanta 3.5(9317)/1.4.6");
}

}  // namespace
}  // namespace ov
