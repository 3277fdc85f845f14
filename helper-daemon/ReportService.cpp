/*
 * Turns two daemon events, a detected item and a finished definitions update, into multipart form
 * uploads. Each event arrives on the main queue through an installed hook and moves at once to a
 * background queue, where the settings are read, the form is built and the upload is handed over.
 * The background task holds a shared pointer, so the service outlives the work. A form is sent
 * whole or not at all: when a required field cannot be filled, the builder returns an error and
 * that upload is dropped with a log line.
 */
#include "helper-daemon/ReportService.h"

#include "definitions/OVDefsUpdater.h"
#include "definitions/OVDefsUpdaterSettings.h"
#include "foundation/data/OVFileDigest.h"
#include "foundation/settings/OVSettingsKeys.h"
#include "foundation/OVUtils.h"
#include "helper-daemon/HelperTool.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/SequenceCheck.h"
#include "platform/fd/UniqueFd.h"
#include "platform/log/Log.h"
#include "platform/plist/Value.h"
#include "scanning/OVEngineChecker.h"

#include <fmt/format.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>

namespace ov {
namespace {

bool isOn(const std::optional<Value>& value)
{
    // An absent value, or one that cannot be read as a switch, counts as not on.
    return value && value->switchValue().value_or(false);
}

bool isOff(const std::optional<Value>& value)
{
    // Not the plain opposite of isOn(): an absent value is neither on nor off. A value that is
    // present but unreadable as a switch counts as off.
    return value && !isOn(value);
}

Error missing(std::string_view field)
{
    // Callers pass the form's own field name, so the log line shows which fact the machine could
    // not give.
    return Error{std::string(kReportUploadErrorDomain), 3, fmt::format("The field {} cannot be filled.", field)};
}

// "host" or "host:port" (a bracketed IPv6 address as the host): what the management console's
// address may be, so that it can only name the host of the notice's URL.
bool isHostAndPort(std::string_view text)
{
    if (text.empty())
        return false;
    std::string_view host = text;
    std::string_view port;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos)
            return false;
        // For "[::1]:8443" the bracket closes at 4, so the host is "::1", the rest ":8443" and the
        // port "8443".
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        // After the bracket comes either nothing or a colon with at least one character: "[::1]x"
        // and "[::1]:" are both refused.
        if (!rest.empty() && (!rest.starts_with(':') || rest.size() == 1))
            return false;
        port = rest.empty() ? rest : rest.substr(1);
        if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
            return false;
    } else {
        // Splits at the first colon, so an IPv6 address without brackets fails: "fe80::1" gives
        // the port ":1", which the digit check at the end refuses.
        const auto colon = text.find(':');
        if (colon != std::string_view::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            if (port.empty())
                return false;
        }
        // The set has no "/", "@", "?" or "#", so the text cannot add a user name, path or query
        // to the URL it is put into.
        if (host.empty() || host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
                                std::string_view::npos)
            return false;
    }
    // An empty port means that none was given, since a colon with nothing after it has been
    // refused by now.
    return port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
}

// Seconds since 1970, rounded, without a fraction.
std::string timestampNow()
{
    const double seconds =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return fmt::format("{:.0f}", seconds);
}

// Now, in medium date and medium time style, in the daemon's locale and time zone.
std::string humanTimestampNow()
{
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kMedium, icu::DateFormat::kMedium, icu::Locale::getDefault()));
    // Without a formatter the result is an empty string, and the form is still sent with that
    // field empty.
    if (!format)
        return {};
    icu::UnicodeString text;
    // ICU counts dates in milliseconds since 1970, not in the seconds timestampNow() uses.
    const double milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    format->format(milliseconds, text);
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

// The MD5 of the file now at `path`, read only when it is a regular file: the path is opened without
// following a link and without blocking, so a link or a named pipe put there is never read or
// waited on.
Expected<std::string> md5OfDetectedFile(const std::string& path)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return failPosix("open " + path);
    struct stat info {};
    // The status comes from the open descriptor, not the path, so the file checked here is the
    // same one that is hashed below, even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0)
        return failPosix("stat " + path);
    if (!S_ISREG(info.st_mode))
        return failPosix(EINVAL, path + " is not a regular file");
    return OVFileDigest::md5(fd.get(), path);
}

std::string_view scanTypeText(std::int64_t scanType)
{
    switch (scanType) {
    case 0:
        return "System";
    case 1:
        return "ClamAV";
    default:
        return "Unknown";
    }
}

std::string_view startedByText(const DetectedItemReport& detection)
{
    // Tested first, so it wins over the schedule: a detection with both flags set is reported as
    // "Vigrel".
    if (detection.isVigrelScan)
        return "Vigrel";
    return detection.startedBySchedule ? "Schedule" : "Manual";
}

}  // namespace

ReportServiceOptions ReportServiceOptions::forRoot(const Paths& paths, std::string versionAndBuild,
                                                   ReportEndpoints endpoints)
{
    ReportServiceOptions options;
    options.paths = paths;
    options.versionAndBuild = std::move(versionAndBuild);
    options.endpoints = std::move(endpoints);
    // The routing file is read into the downloader's settings type, but only its connection target
    // and CA file are taken over for uploads.
    OVFileDownloaderSettings routing;
    applyRoutingFile(paths.settings() / kReportRoutingFileName, "report routing", routing);
    options.routing = UploadRouting{std::move(routing.connectTo), std::move(routing.caFile)};
    return options;
}

std::shared_ptr<ReportService> ReportService::create(ReportServiceOptions options)
{
    // The service must be owned by a shared pointer, because both event methods call
    // shared_from_this().
    return std::shared_ptr<ReportService>(new ReportService(std::move(options)));
}

// The uploader is built from the stored options, not from the moved-from parameter, so options_
// has to be declared before uploads_ in the class.
ReportService::ReportService(ReportServiceOptions options) : options_(std::move(options)), uploads_(options_.routing)
{
}

void ReportService::installHooks(HelperToolHooks& hooks, std::shared_ptr<ReportService> reports)
{
    // Both hooks capture the shared pointer, so the service lives at least as long as the hooks
    // do.
    hooks.performCustomActionOnMalwareDetection =
        [reports](HelperTool& tool, const std::string& infectionName, const std::string& scanID,
                  const std::string& path, const std::string& currentPath, bool isVigrelScan, std::int64_t scanType,
                  std::int64_t /*state*/) {
            // Whether the scan was scheduled is asked here, while the tool is at hand; the
            // background task gets only the answer and never touches the tool.
            reports->performCustomActionOnMalwareDetection(DetectedItemReport{
                infectionName, scanID, path, currentPath, isVigrelScan, scanType, tool.isScheduledScan(scanID)});
        };
    hooks.performCustomActionOnDefsUpdateComplete = [reports](HelperTool&, unsigned status) {
        reports->performCustomActionOnDefsUpdateCompleteWithStatus(status);
    };
}

std::string ReportService::definitionsVersion() const
{
    // A function given in the options replaces the lookup of the installed definitions.
    if (options_.definitionsVersion)
        return options_.definitionsVersion();
    return OVDefsUpdater::getCurrentDefsVersionString(OVUtils::shouldGetClamAVDefs(options_.paths), options_.paths);
}

// ---- detections ---------------------------------------------------------------------------------

void ReportService::performCustomActionOnMalwareDetection(DetectedItemReport detection)
{
    OV_CHECK_ON_MAIN_QUEUE();
    dispatch::globalQueue(dispatch::QualityOfService::Background)
        .async([self = shared_from_this(), detection = std::move(detection)] {
            self->submitDetection(detection);
            // Counts events dealt with, including those for which the settings or a failed form
            // meant that nothing was sent.
            self->handled_.fetch_add(1);
        });
}

void ReportService::submitDetection(const DetectedItemReport& detection)
{
    // The two defaults differ: reports go out unless switched off, alerts only when switched on.
    // With neither key set, report is true and alert is false.
    const bool report = !isOff(OVUtils::globalPrefsValueForKey(kSendMalwareAnalyticsKey, options_.paths));
    const bool alert = isOn(OVUtils::globalPrefsValueForKey(kSendEmailAlertKey, options_.paths));
    if (!report)
        log::log("Sending malware analytics is forbidden by the settings");
    if (alert)
        log::log("Sending email alert...");
    // Returns before the detected file is opened, so nothing is hashed when nothing will be sent.
    if (!report && !alert)
        return;
    // One digest serves both uploads.
    const Expected<std::string> md5 = md5OfDetectedFile(detection.currentPath);
    // Each upload succeeds or fails by itself: a missing host name stops the alert but not the
    // report. A failed digest stops both, as both forms need it.
    const auto submit = [&](const std::string& url, bool emailAlert) {
        if (url.empty()) {
            log::log("No address is set for the {}: nothing is sent", emailAlert ? "e-mail alert" : "detection report");
            return;
        }
        auto form = detectionForm(detection, emailAlert, md5);
        if (!form) {
            log::log("Error when sending detection info {}", log::loggable(form.error().reason));
            return;
        }
        post(url, std::move(*form), emailAlert ? UploadKind::EmailAlert : UploadKind::DetectionReport);
    };
    if (report)
        submit(options_.endpoints.detectionAnalytics, false);
    if (alert)
        submit(options_.endpoints.emailAlert, true);
}

Expected<void> ReportService::addVersionFields(OVMultipartForm& form) const
{
    form.addField("appVersion", fmt::format("Orvanta {}/{}", options_.versionAndBuild,
                                            OVEngineChecker::quickEngineVersionString(options_.paths)));
    form.addField("dbVersion", definitionsVersion());
    const OVUtils facts(options_.paths);
    // The system version is required, so its absence fails the whole form of whichever caller
    // asked for these fields.
    if (!facts.macOSVersionString())
        return std::unexpected(missing("osVersion"));
    form.addField("osVersion", *facts.macOSVersionString());
    return {};
}

Expected<OVMultipartForm> ReportService::detectionForm(const DetectedItemReport& detection, bool emailAlert,
                                                       const Expected<std::string>& md5) const
{
    OVMultipartForm form;
    OV_TRY(addVersionFields(form));
    const auto machine = OVUtils::getMachineUUID(options_.paths);
    if (!machine)
        return std::unexpected(missing("installationUUID"));
    form.addField("installationUUID", *machine);
    form.addField("detection", detection.infectionName);
    if (emailAlert) {
        const auto host = OVUtils::getMachineHostName(options_.paths);
        if (!host)
            return std::unexpected(missing("hostName"));
        form.addField("hostName", *host);
        // Virtual machines often give no serial number or model: the alert goes without them.
        form.addField("serialNumber", OVUtils::getMachineSerialNumber(options_.paths).value_or(""));
        form.addField("macModel", OVUtils::getMachineModelName(options_.paths).value_or(""));
        form.addField("infectedFilePath", detection.path);
    } else {
        // Only the alert carries the full path. The report gets the shortened one, which leaves
        // out the name of the user's home folder.
        form.addField("infectedFilePath", abbreviatedPath(detection.path));
    }
    // A digest error surfaces only here, so a missing field above is reported in its place. The
    // partly filled form is discarded.
    if (!md5)
        return std::unexpected(md5.error());
    form.addField("md5", *md5);
    form.addField("timestamp", timestampNow());
    form.addField("timestampHR", humanTimestampNow());
    form.addField("scanType", std::string(scanTypeText(detection.scanType)));
    form.addField("startedBy", std::string(startedByText(detection)));
    return form;
}

std::string ReportService::abbreviatedPath(std::string_view path) const
{
    // The first listed user whose home holds the path decides the result. With the home
    // "/home/ann", "/home/ann/x.zip" becomes "~/x.zip".
    for (const std::string& user : OVUtils::getListOfUsersOnComputer(options_.paths)) {
        const auto home = Paths::homeFolderOfUser(user, options_.paths.etcRoot());
        if (!home)
            continue;
        std::string prefix = home->string();
        // Trailing slashes go, so that the character after the prefix can be tested for "/" below;
        // the size check keeps "/" from becoming empty.
        while (prefix.size() > 1 && prefix.ends_with('/'))
            prefix.pop_back();
        // A home of "/" holds every path and abbreviates none.
        if (prefix == "/" || !path.starts_with(prefix))
            continue;
        // The match must end at a folder boundary: for "/home/anna/x.zip" and the home
        // "/home/ann", the character at 9 is "a", so the path is left alone. The home itself
        // becomes "~".
        if (path.size() == prefix.size() || path[prefix.size()] == '/')
            return "~" + std::string(path.substr(prefix.size()));
    }
    return std::string(path);
}

// ---- the update notice ------------------------------------------------------------------------------

void ReportService::performCustomActionOnDefsUpdateCompleteWithStatus(unsigned status)
{
    OV_CHECK_ON_MAIN_QUEUE();
    dispatch::globalQueue(dispatch::QualityOfService::Background).async([self = shared_from_this(), status] {
        self->submitUpdateNotice(status);
        self->handled_.fetch_add(1);
    });
}

void ReportService::submitUpdateNotice(unsigned status)
{
    const auto console = OVUtils::globalPrefsValueForKey(kManagementConsoleURLKey, options_.paths);
    // The pointer refers to text inside console, which must stay in scope while host is used. A
    // value that is not a string gives null and is treated like no console at all.
    const std::string* host = console ? console->asString() : nullptr;
    if (!host || host->empty())
        return;
    // Must come before the URL is built, since the text goes into it unescaped.
    if (!isHostAndPort(*host)) {
        log::log("Ignoring {} {}: a host name with an optional port is expected", kManagementConsoleURLKey,
                 log::loggable(*host));
        return;
    }
    auto form = updateNoticeForm(status);
    if (!form) {
        log::log("Error when sending the update notice {}", log::loggable(form.error().reason));
        return;
    }
    // The scheme and the path are fixed; the setting supplies only the host and port between them.
    post(fmt::format("https://{}/updateComplete", *host), std::move(*form), UploadKind::UpdateNotice);
}

Expected<OVMultipartForm> ReportService::updateNoticeForm(unsigned status) const
{
    OVMultipartForm form;
    OV_TRY(addVersionFields(form));
    const auto machine = OVUtils::getMachineUUID(options_.paths);
    if (!machine)
        return std::unexpected(missing("Machine UUID"));
    // The same value the detection form sends as "installationUUID", under a different field name
    // here.
    form.addField("Machine UUID", *machine);
    form.addField("Status", std::to_string(status));
    return form;
}

// ---- sending ----------------------------------------------------------------------------------------

void ReportService::post(std::string url, OVMultipartForm form, UploadKind kind)
{
    FormUpload upload;
    upload.url = std::move(url);
    upload.userAgent = "Orvanta " + options_.versionAndBuild;
    upload.form = std::move(form);
    // Transport errors and statuses are not examined: an upload is sent once, whatever comes back.
    upload.completion = [kind](Expected<UploadResponse> response) {
        // A notice leaves no log line on completion, whether it arrived or failed.
        if (kind == UploadKind::UpdateNotice)
            return;
        // Logged after a transport error too, so this line does not show that the server accepted
        // anything.
        log::log("Submission completed.");
        if (kind == UploadKind::EmailAlert && response && response->body.size() > 1)
            log::log("Email submission response string: {}", log::loggable(response->body));
    };
    // Raised before the hand-over, so the count already includes this upload whenever its
    // completion runs.
    uploadsStarted_.fetch_add(1);
    uploads_.post(std::move(upload));
}

}  // namespace ov
