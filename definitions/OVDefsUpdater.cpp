/*
 * Runs an online update of the virus definitions and records how it went. A run opens its log
 * event and a staged folder, takes the version file from the first mirror that answers, counts the
 * files to fetch in one pass and fetches them in a second, then completes the stage, decides the
 * outcome and replies once. The steps share members such as the recorded error, the file counts,
 * the chosen mirror and the messages, so runs must not overlap; tryBeginUpdate lets a caller claim
 * the next one.
 */
#include "definitions/OVDefsUpdater.h"

#include "definitions/DatabaseHeader.h"
#include "definitions/SignedURL.h"
#include "foundation/data/DateDescription.h"
#include "foundation/logstore/OVLogger.h"
#include "foundation/OVUtils.h"
#include "platform/bundle/InfoList.h"
#include "platform/files/AtomicFile.h"
#include "platform/log/Log.h"
#include "platform/plist/PropertyList.h"
#include "platform/plist/Utf8.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <curl/curl.h>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace ov {
namespace {

// Serves both as the limit for connecting and as the time a transfer may stand still.
constexpr long kVersionFileIdleSeconds = 60;
constexpr mode_t kStateFileMode = 0644;
constexpr mode_t kStateFolderMode = 0755;

// The system version comes from the os-release of the updater's own root.
std::string defaultUserAgent(const Paths& paths)
{
    const auto bundleVersion = mainInfoList().stringFor("CFBundleVersion").value_or("");
    const OVUtils system(paths);
    const auto& osVersion = system.macOSVersionString();
    // A version that cannot be read leaves an empty place in the text.
    return fmt::format("Orvanta Helper/{} (Macintosh; Intel Mac OS X {}) ", bundleVersion, osVersion.value_or(""));
}

void initializeCurlOnce()
{
    // A function-local static is initialized once, even when several threads arrive together.
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)result;  // a failed set-up shows as curl_easy_init() failing
}

struct CurlBody {
    std::string text;
    bool tooLarge = false;
};

// Write callback for curl, which ends the transfer when fewer bytes are returned than were
// offered. With 4000 bytes held, a chunk of 96 still fits the limit of 4096 and one of 97 ends the
// transfer.
std::size_t receiveCapped(char* data, std::size_t size, std::size_t count, void* context)
{
    auto& body = *static_cast<CurlBody*>(context);
    const std::size_t length = size * count;
    if (body.text.size() + length > kVersionFileMaximumBytes) {
        // Lets fetchText tell this stop from other write errors.
        body.tooLarge = true;
        return 0;  // ends the transfer
    }
    body.text.append(data, length);
    return length;
}

// A file that is missing, unreadable or not a dictionary at its top gives nullopt.
std::optional<Dictionary> readStateFile(const Paths& paths)
{
    auto value = readPropertyListFile(paths.helperToolStateFile());
    if (!value || !value->asDictionary())
        return std::nullopt;
    return *value->asDictionary();
}

std::optional<Date> storedDate(const Paths& paths, std::string_view key)
{
    const auto state = readStateFile(paths);
    return state ? state->dateFor(key) : std::nullopt;
}

// The version may be stored as an integer or as text; the integer is tried first. A file that
// cannot be read or has no version counts as 0.
std::int64_t plistVersion(const OVDefinitionsFile& definitionsFile)
{
    auto definitions = OVUtils::readPlistDefsFile(definitionsFile);
    if (!definitions)
        return 0;
    if (auto version = definitions->integerFor("Version"))
        return *version;
    if (auto text = definitions->stringFor("Version"))
        return decimalFieldValue(*text);
    return 0;
}

}  // namespace

// ---- Creation and shared state -------------------------------------------------------------------

OVDefsUpdater::OVDefsUpdater(OVDefsUpdaterDelegate* delegate, OVDefsUpdaterSettings settings)
    : delegate_(delegate), settings_(std::move(settings))
{
    userAgentString_ = settings_.userAgentString ? *settings_.userAgentString : defaultUserAgent(settings_.paths);
}

OVDefsUpdater::~OVDefsUpdater() = default;

bool OVDefsUpdater::tryBeginUpdate()
{
    bool expected = false;
    // When two callers race, exactly one gets true. That caller has to start a run, because the
    // flag is cleared at the end of one.
    return updateInProgress_.compare_exchange_strong(expected, true);
}

void OVDefsUpdater::stopUpdatingVirusDefs()
{
    // The flag is set before the current download is stopped, so the run finds it when that
    // download returns and starts no further file.
    cancelled_.store(true);
    if (auto downloader = currentDownloadRequest_.load())
        downloader->stopDownloading();
}

std::chrono::system_clock::time_point OVDefsUpdater::now() const
{
    // Run times, stored dates and URL signatures all take their time from here, so a clock given
    // in the settings governs them together.
    return settings_.clock ? settings_.clock() : std::chrono::system_clock::now();
}

bool OVDefsUpdater::includeCommunityDB() const
{
    // With no function set, the community databases count as not wanted.
    return settings_.shouldGetClamAVDefs && settings_.shouldGetClamAVDefs();
}

std::string OVDefsUpdater::host(const DownloadMirror& mirror) const
{
    return mirror.label + "." + settings_.downloadDomain;
}

std::filesystem::path OVDefsUpdater::databaseFolder() const
{
    // While a stage exists, relative names resolve inside it, so a run sees the files as they will
    // be after it; without one they resolve in the installed folder.
    return stage_ ? stage_->path() : installedDatabaseFolder();
}

std::filesystem::path OVDefsUpdater::installedDatabaseFolder() const
{
    return settings_.paths.engineDatabases();
}

OVDefinitionsFile OVDefsUpdater::definitionsFileInDatabaseFolder() const
{
    OVDefinitionsFile file = settings_.definitionsFile;
    // Only the folder changes; the file name and the other settings stay.
    if (stage_)
        file.file = stage_->path() / file.file.filename();
    return file;
}

OVLogger& OVDefsUpdater::logger() const
{
    return settings_.logger ? *settings_.logger : OVLogger::sharedInstance();
}

std::string OVDefsUpdater::signedDownloadURL(std::string_view label, bool isSigned, std::string_view path) const
{
    // Seconds since 1970 with their fraction, the time the URL is signed for.
    const double unixNow = std::chrono::duration<double>(now().time_since_epoch()).count();
    return ov::signedDownloadURL(std::string(label) + "." + settings_.downloadDomain, isSigned, path, unixNow,
                                 settings_.urlSigningSecret);
}

// ---- Log channels and progress -------------------------------------------------------------------

void OVDefsUpdater::writeLineToLog(std::string_view text, std::optional<std::string_view> systemLogLine)
{
    // Turns off all three channels at once: system log, run messages and update log.
    if (!logUpdates_)
        return;
    std::string line(text);
    line += '\n';
    if (systemLogLine)
        log::log("{}", *systemLogLine);
    else
        log::log("{}", line);
    // Collected before the update log is looked at, so the event record gets the line even when
    // the log file could not be opened.
    messages_ += line;
    if (!updateLog_.isOpen())
        return;
    // A failed append is only noted in the system log; the run continues.
    if (auto written = updateLog_.append(line); !written)
        log::log("Unable to write to log file: {}", written.error().reason);
}

void OVDefsUpdater::updateProgressWithPercentDone(double percentDone, std::string_view message)
{
    reportProgress(percentDone, message, filesDownloaded_);
}

// Turns the percent of one file into that of the whole run. With 4 files expected, 1 finished and
// the current one at 50, the result is (50 + 100) / 4 = 37.5. The caller passes the number of
// finished files, so it need not be the current count.
void OVDefsUpdater::reportProgress(double percentDone, std::string_view message, std::uint64_t filesBefore)
{
    if (!delegate_)
        return;
    // A run whose count is 0 fetches nothing it expected; its percent is the step's own.
    const double overall = totalFilesToDownload_ == 0
                               ? std::min(percentDone, 100.0)
                               : (percentDone + 100.0 * static_cast<double>(filesBefore)) /
                                     static_cast<double>(totalFilesToDownload_);
    delegate_->updateProgressForDefsUpdateWithPercentDone(overall, message);
}

void OVDefsUpdater::recordError(DefsUpdaterErrorKind kind, std::string reason)
{
    // A later error replaces an earlier one; decideOutcome reads whichever stands at the end.
    defsError_ = Error{std::string(kDefsUpdaterErrorDomain), static_cast<std::int64_t>(kind), std::move(reason)};
}

// ---- Dates ---------------------------------------------------------------------------------------

void OVDefsUpdater::storeDate(std::string_view key, const Date& date)
{
    const auto file = settings_.paths.helperToolStateFile();
    // The whole dictionary is read, changed and written back, so the file's other keys survive.
    // Without a readable file it starts empty.
    auto state = readStateFile(settings_.paths).value_or(Dictionary{});
    state.set(std::string(key), date);
    std::error_code folderError;
    // A folder error is not reported here; the write below has its own message.
    std::filesystem::create_directories(file.parent_path(), folderError);
    if (!folderError)
        std::filesystem::permissions(file.parent_path(), static_cast<std::filesystem::perms>(kStateFolderMode),
                                     folderError);
    auto bytes = serializePropertyList(Value(std::move(state)), PropertyListFormat::Xml);
    if (!bytes) {
        log::log("Unable to store {}: {}", key, bytes.error().reason);
        return;
    }
    if (auto written = writeFileAtomically(file, *bytes, kStateFileMode); !written)
        log::log("Unable to store {}: {}", key, written.error().reason);
}

void OVDefsUpdater::setTimeOfLastAttemptedDefsUpdate(const Date& date)
{
    storeDate(kLastAttemptedDefsUpdateKey, date);
}

void OVDefsUpdater::setTimeOfLastSuccessfulDefsUpdate(const Date& date)
{
    storeDate(kLastSuccessfulDefsUpdateKey, date);
}

std::optional<Date> OVDefsUpdater::getTimeOfLastAttemptedDefsUpdate(const Paths& paths)
{
    return storedDate(paths, kLastAttemptedDefsUpdateKey);
}

std::optional<Date> OVDefsUpdater::getTimeOfLastSuccessfulDefsUpdate(const Paths& paths)
{
    return storedDate(paths, kLastSuccessfulDefsUpdateKey);
}

// ---- Installed versions --------------------------------------------------------------------------

std::optional<std::string> OVDefsUpdater::readDatabaseHeaderLine(std::string_view nameOrPath, const Paths& paths)
{
    const std::filesystem::path given(nameOrPath);
    const auto file = given.is_absolute() ? given : paths.engineDatabases() / given;
    // The given name wins. If "main.cvd" is absent, "main.cld" beside it is tried, so a database
    // is found in either form.
    auto asLocal = file;
    asLocal.replace_extension("cld");
    std::error_code error;
    const auto* chosen = std::filesystem::exists(file, error) ? &file : nullptr;
    if (!chosen && std::filesystem::exists(asLocal, error))
        chosen = &asLocal;
    if (!chosen)
        return std::nullopt;

    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    const int fd = ::open(chosen->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        log::log("Unable to open file {}", chosen->string());
        return std::nullopt;
    }
    std::uint8_t bytes[kDatabaseHeaderSize];
    std::size_t length = 0;
    // One read may return less than asked for, so this goes on until 512 bytes are there or the
    // file ends. A signal merely repeats the read; another error ends the loop with what has
    // arrived.
    while (length < sizeof bytes) {
        const ssize_t n = ::read(fd, bytes + length, sizeof bytes - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        length += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Reached for an empty file and for a read that failed at once.
    if (length == 0) {
        log::log("Unable to read header for file {}", nameOrPath);
        return std::nullopt;
    }
    return headerLineFromBytes(std::span<const std::uint8_t>(bytes, length));
}

std::optional<std::vector<std::string>> OVDefsUpdater::databaseHeaderFieldsOfFile(std::string_view nameOrPath,
                                                                                  const Paths& paths)
{
    const auto line = readDatabaseHeaderLine(nameOrPath, paths);
    return line ? splitDatabaseHeader(*line) : std::nullopt;
}

std::int64_t OVDefsUpdater::localDatabaseVersion(std::string_view name) const
{
    // The product's own definitions are a property list and carry their version as a key; the
    // other databases carry it in their header line.
    if (name.ends_with("database"))
        return plistVersion(definitionsFileInDatabaseFolder());
    const std::filesystem::path given(name);
    // The path is made complete here because readDatabaseHeaderLine looks up relative names in the
    // installed folder, which would bypass the stage.
    const auto line = readDatabaseHeaderLine((given.is_absolute() ? given : databaseFolder() / given).string(),
                                             settings_.paths);
    return line ? databaseVersionOfHeader(*line) : 0;
}

std::int64_t OVDefsUpdater::databaseVersionOfFile(std::string_view name, const std::filesystem::path& file) const
{
    // The name decides how the file is read, so `file` itself may be called anything.
    if (name.ends_with("database")) {
        OVDefinitionsFile copy = settings_.definitionsFile;
        copy.file = file;
        return plistVersion(copy);
    }
    const auto line = readDatabaseHeaderLine(file.string(), settings_.paths);
    return line ? databaseVersionOfHeader(*line) : 0;
}

std::string OVDefsUpdater::getCurrentDefsVersionString(bool includeCommunityDB, const Paths& paths)
{
    return getCurrentDefsVersionString(includeCommunityDB, paths, OVDefinitionsFile::builtIn(paths));
}

std::string OVDefsUpdater::getCurrentDefsVersionString(bool includeCommunityDB, const Paths& paths,
                                                       const OVDefinitionsFile& definitionsFile)
{
    const auto headerVersion = [&](std::string_view name) {
        // A database that is absent or has an unusable header counts as 0, so the string keeps its
        // number of parts.
        const auto line = readDatabaseHeaderLine(name, paths);
        return line ? databaseVersionOfHeader(*line) : 0;
    };
    const auto plist = plistVersion(definitionsFile);
    const auto product = headerVersion(kProductDatabaseName);
    if (!includeCommunityDB)
        return fmt::format("{}.{}", plist, product);
    // With versions 12, 345, 62 and 27000 and no bytecode database this gives "12.345.62.27000.0";
    // without the community databases it is "12.345".
    return fmt::format("{}.{}.{}.{}.{}", plist, product, headerVersion("main.cvd"), headerVersion("daily.cvd"),
                       headerVersion("bytecode.cvd"));
}

std::string OVDefsUpdater::currentDefsVersionString() const
{
    // Describes the installed files, not the staged ones.
    return getCurrentDefsVersionString(includeCommunityDB(), settings_.paths, settings_.definitionsFile);
}

// ---- Opening and ending a run --------------------------------------------------------------------

void OVDefsUpdater::ensureDatabaseFolder()
{
    const auto folder = installedDatabaseFolder();
    std::error_code error;
    // symlink_status does not follow links, so even a dangling link counts as present and is left
    // as it is.
    if (std::filesystem::symlink_status(folder, error).type() != std::filesystem::file_type::not_found)
        return;
    std::filesystem::create_directories(folder, error);
    if (error) {
        // The run goes on (its installs then fail and it ends with 3); its one reply comes at the end.
        log::log("Unable to create the database folder {}: {}", folder.string(), error.message());
        return;
    }
    // The installed files' owner; the folder also needs search permission for the engine's processes.
    prepareInstalledAttributes(folder);
    // Set last, so 0775 is the mode the folder ends up with.
    std::filesystem::permissions(folder, static_cast<std::filesystem::perms>(0775), error);
}

OVDefsUpdater::RunStart OVDefsUpdater::openRun()
{
    // Also set when the caller had already claimed the run, so a run started without a claim is
    // marked too.
    updateInProgress_.store(true);
    cancelled_.store(false);
    removingFirstThisRun_ = false;
    installedThisRun_.clear();

    RunStart run;
    // Taken before anything is changed, so the event holds the version the run started from.
    run.eventId = logger().insertDefsUpdateEventWithExistingDBVersionString(currentDefsVersionString());
    messages_.clear();
    const auto logFile = settings_.paths.logs() / kUpdateLogName;
    if (auto created = UpdateLog::createIfMissing(logFile); !created)
        log::log("Unable to create the update log: {}", created.error().reason);
    ensureDatabaseFolder();
    // A stage left from before is given up before the new one is made.
    stage_.reset();
    // On failure stage_ stays empty, and databaseFolder() then leads to the installed folder.
    if (auto staged = StagedDatabaseFolder::create(installedDatabaseFolder()))
        stage_.emplace(std::move(*staged));
    else
        log::log("The definitions cannot be staged beside {} ({}); this run installs them in place",
                 installedDatabaseFolder().string(), staged.error().reason);
    if (auto opened = updateLog_.openForAppending(logFile); !opened)
        log::log("Unable to open the update log: {}", opened.error().reason);

    // The duration counts from here, after the preparations.
    run.start = now();
    writeToLog("--------------------------------------");
    writeToLog("Update process started at {}", mediumDateAndTime(run.start));
    writeToLog("--------------------------------------");
    return run;
}

std::tuple<std::int32_t, std::optional<unsigned>, std::optional<Error>, unsigned> OVDefsUpdater::decideOutcome()
{
    // Checked first: stopping a download may have left an error of its own, and the cancellation
    // replaces it. The tuple holds the stored result, the delegate's result, the error and the
    // reply's status.
    if (cancelled_.load()) {
        recordError(DefsUpdaterErrorKind::Cancelled, "User cancelled the update");
        return {2, 2u, defsError_, 2u};
    }
    // The delegate hears 2 here as for a cancellation; only the record and the reply tell the two
    // apart, with 3.
    if (defsError_)
        return {3, 2u, defsError_, 3u};
    // 3 of 3 files gives 1. Nothing to fetch, or 2 of 3 without a recorded error, gives 0.
    if (totalFilesToDownload_ >= 1 && filesDownloaded_ >= totalFilesToDownload_)
        return {1, 1u, std::nullopt, 1u};
    return {0, 0u, std::nullopt, 0u};
}

void OVDefsUpdater::endRun(RunStart run, std::int32_t storeResult, std::optional<unsigned> delegateResult,
                           Reply reply, std::optional<Error> replyError, unsigned replyStatus)
{
    // A run that did not reach completeStage (no mirror answered) changed nothing; its staged
    // folder goes unused.
    stage_.reset();
    // Without a result, as when no mirror answered, the delegate is not told; the reply carries
    // the error.
    if (delegateResult && delegate_)
        delegate_->defsUpdateFinishedWithResult(*delegateResult);
    // A run that found nothing to fetch has status 0 and leaves the date of the last success as it
    // was.
    if (replyStatus == 1)
        setTimeOfLastSuccessfulDefsUpdate(Date::fromTimePoint(now()));

    // Read again now, so the record and the reply name what is installed after the run.
    const auto version = currentDefsVersionString();
    const auto duration = std::chrono::duration_cast<std::chrono::seconds>(now() - run.start).count();
    logger().updateDefsUpdateEvent(run.eventId, storeResult, duration, version, messages_);
    // The engine daemon reloads after every run, whatever its outcome; its exit status is not examined.
    (void)runTool(settings_.paths.engineBin() / "clamdscan", {"--reload"}, "/");
    updateLog_.close();

    // Cleared only once nothing of this run remains to be written, so a run that starts right
    // after cannot lose lines to this one; the reply is the last thing this run does.
    updateInProgress_.store(false);
    reply(std::move(replyError), replyStatus, version);
}

// ---- The online run ------------------------------------------------------------------------------

void OVDefsUpdater::updateVirusDefs(Reply reply)
{
    // The whole run happens inside this call: the reply has been made when it returns.
    auto run = openRun();
    runOnline(run, std::move(reply));
}

void OVDefsUpdater::runOnline(RunStart run, Reply reply)
{
    if (removeOldDatabaseFilesFirst()) {
        // Every file is fetched as if none were installed; the old ones go only once the run succeeds.
        writeToLog("Removing old database files");
        removingFirstThisRun_ = true;
    }
    // Drops the error of an earlier run, which decideOutcome would otherwise take for this one's.
    defsError_.reset();
    // Stored before the first request, so a run that fails still counts as an attempt.
    setTimeOfLastAttemptedDefsUpdate(Date::fromTimePoint(now()));
    messages_ += "Downloading Defs version number\n";

    auto text = fetchVersionFile();
    // No mirror gave a version file: the run ends here with status 3 and does not complete the
    // stage.
    if (!text) {
        endRun(run, 3, std::nullopt, std::move(reply), text.error(), 3);
        return;
    }
    log::log("Downloading from {}", subdomainToUse_);
    messages_ += fmt::format("Downloading from {}\n", subdomainToUse_);

    const auto versions = parseVersionFile(*text);
    if (!versions) {
        const auto secondHost = host(settings_.mirrors[1]);
        const auto url = fmt::format("https://{}.{}{}{}", subdomainToUse_, settings_.downloadDomain,
                                     kDefsDownloadLocation, kVersionFileName);
        const auto head =
            fmt::format("No version information available on {} ({}) response received: ", secondHost, url);
        // The record's messages and the update log keep the mirror's whole text (only bytes that
        // are no UTF-8 are shown escaped, so that it stays text); the system log's line escapes it.
        const std::string line = head + displayableUtf8(*text);
        writeLineToLog(line, head + ov::log::loggable(*text));
        messages_ += line;
        recordError(DefsUpdaterErrorKind::Failed, "No defs version number available on " + secondHost);
    } else {
        messages_ += fmt::format("Version number {}\n", displayableUtf8(*text));
        downloadAll(*versions);
    }
    // Comes before the decision, so an error recorded while completing the stage still counts. It
    // also runs after a failed or cancelled download.
    completeStage();
    auto [storeResult, delegateResult, error, status] = decideOutcome();
    endRun(run, storeResult, delegateResult, std::move(reply), std::move(error), status);
}

void OVDefsUpdater::downloadAll(const AvailableVersions& versions)
{
    // First pass: the calls add up how many files are expected, which the progress and the outcome
    // need before the first download. The second pass below repeats the calls in the same order
    // with the last two flags' roles exchanged for fetching.
    std::int64_t count = checkAvailableUpdatesForPlistDBWithAvailableVersion(versions.definitionsPlist, false, true);
    count += checkAvailableUpdatesFor(kProductDatabaseName, versions.productDatabase, false, true, true);
    if (includeCommunityDB()) {
        count += checkAvailableUpdatesFor("main.cvd", versions.main, false, false, true);
        count += checkAvailableUpdatesFor("daily.cvd", versions.daily, false, false, true);
        count += checkAvailableUpdatesFor("bytecode.cvd", versions.bytecode, false, false, true);
    } else {
        // Unwanted databases are removed in both forms, since either may be present.
        for (std::string_view name : {"main.cvd", "main.cld", "daily.cvd", "daily.cld", "bytecode.cvd", "bytecode.cld"})
            (void)removeFromDatabaseFolder(name);
    }
    // A negative sum becomes 0; converted to unsigned it would be a huge count that no run could
    // reach.
    totalFilesToDownload_ = static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0));
    filesDownloaded_ = 0;

    // Cancellation is looked at before each file. The calls' results are dropped, because the
    // outcome is read later from the recorded error and the two counts.
    if (!cancelled_.load())
        (void)checkAvailableUpdatesForPlistDBWithAvailableVersion(versions.definitionsPlist, true, false);
    if (!cancelled_.load())
        (void)checkAvailableUpdatesFor(kProductDatabaseName, versions.productDatabase, true, true, false);
    if (!includeCommunityDB())
        return;
    if (!cancelled_.load())
        (void)checkAvailableUpdatesFor("main.cvd", versions.main, true, false, false);
    if (!cancelled_.load())
        (void)checkAvailableUpdatesFor("daily.cvd", versions.daily, true, false, false);
    if (!cancelled_.load())
        (void)checkAvailableUpdatesFor("bytecode.cvd", versions.bytecode, true, false, false);
}

// ---- The version file ----------------------------------------------------------------------------

Expected<std::string> OVDefsUpdater::fetchVersionFile()
{
    // Returned as it stands when the list of mirrors is empty.
    Error last{std::string(kDownloadErrorDomain), static_cast<std::int64_t>(DownloadErrorKind::CannotStart),
               "no download mirror is set"};
    for (const auto& mirror : settings_.mirrors) {
        // Mirrors are tried in the order of the settings. Both members are set before the attempt,
        // so after a success they describe the mirror that answered.
        subdomainToUse_ = mirror.label;
        secureTheURL_ = mirror.takesSignedURLs;
        const auto url = signedDownloadURL(mirror.label, mirror.takesSignedURLs,
                                           std::string(kDefsDownloadLocation) + std::string(kVersionFileName));
        // Any failure, an HTTP status outside 200 to 299 included, moves on to the next mirror.
        auto text = fetchText(url);
        if (text)
            return text;
        log::log("Unable to download from {}: {}", mirror.label, text.error().reason);
        // Only the last mirror's error reaches the caller; the earlier ones are in the system log.
        last = text.error();
    }
    return fail(std::move(last));
}

Expected<std::string> OVDefsUpdater::fetchText(const std::string& url)
{
    const auto downloadError = [](DownloadErrorKind kind, std::string reason) {
        return fail(std::string(kDownloadErrorDomain), static_cast<std::int64_t>(kind), std::move(reason));
    };
    initializeCurlOnce();
    // The owning pointer frees the handle on every return below.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy)
        return downloadError(DownloadErrorKind::CannotStart, "the transfer cannot be set up");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connectTo(nullptr, &curl_slist_free_all);
    for (const auto& entry : settings_.downloads.connectTo) {
        // A null result means the entry could not be added; the list built so far stays owned and
        // valid. From the second entry on curl returns the same head, so reset() without release()
        // would free the list just extended.
        if (curl_slist* extended = curl_slist_append(connectTo.get(), entry.c_str())) {
            (void)connectTo.release();  // the list now continues in `extended`
            connectTo.reset(extended);
        }
    }
    CurlBody body;
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgentString_.c_str());
    // Keeps curl from using signals, which act on the whole process and do not suit a program with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // The second option holds redirects to the same two schemes, so a mirror cannot send the
    // request on to a local file.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kVersionFileIdleSeconds);
    // Less than 1 byte per second for 60 seconds ends the transfer. A slow one that keeps moving
    // has no overall time limit.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kVersionFileIdleSeconds);
    // The certificate must come from an accepted authority and, with the value 2, must also match
    // the host name.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // Nothing cached is ever used: every run asks the mirror.
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
    // Without a file of its own the request uses curl's default authorities.
    if (!settings_.downloads.caFile.empty())
        curl_easy_setopt(handle, CURLOPT_CAINFO, settings_.downloads.caFile.c_str());
    if (connectTo)
        curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connectTo.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &receiveCapped);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);

    const CURLcode result = curl_easy_perform(handle);
    // Asked before the curl result: the size limit also shows there, but only as a write error
    // that would hide the reason.
    if (body.tooLarge)
        return downloadError(DownloadErrorKind::TransferFailed,
                             fmt::format("the version file is longer than {} bytes", kVersionFileMaximumBytes));
    // The buffer starts out empty, so an empty one means curl left no details and its general text
    // for the code is used.
    if (result != CURLE_OK)
        return downloadError(DownloadErrorKind::TransferFailed,
                             errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(result)));
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // Curl reports an HTTP error page as a finished transfer, so a 404 has to be caught here or
    // its page would be taken for version text. After redirects this is the last response's
    // status.
    if (status < 200 || status > 299)
        return downloadError(DownloadErrorKind::HttpStatus, fmt::format("HTTP status {}", status));
    // A member of a local is not moved implicitly on return, so the move is spelled out.
    return std::move(body.text);
}

}  // namespace ov
