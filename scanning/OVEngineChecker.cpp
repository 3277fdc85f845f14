/*
 * Judges the installed scanning engine, starting from the version line its scanner prints.
 * startCheck() makes a fresh Run and launches the query; handleOutput() cuts the output into lines
 * and hands a version line to processEngineVersionInfo(), which sets the outcome flags and ends in
 * finish(). If the process exits with no version line seen, handleExit() waits a while, then
 * continueAfterWait() turns to fallBack(), which builds a line from the version file. The Run
 * shared by these callbacks ties them to their check, and its atomic flags settle which of the
 * racing paths goes on and which one posts.
 */
#include "scanning/OVEngineChecker.h"

#include "OrvantaScanningResources.h"
#include "definitions/OVDefsUpdater.h"
#include "foundation/OVUtils.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/files/ReadWholeFile.h"
#include "platform/log/Log.h"
#include "platform/plist/Utf8.h"
#include "platform/security/codesign/CodeSignature.h"
#include "platform/session/UserDatabase.h"
#include "scanning/EngineInstallation.h"
#include "scanning/EngineVersion.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <sys/stat.h>

#ifndef OV_VENDOR_PREFIX
// A build may override both macros, but they must stay string literals: they are joined to
// neighbouring literals at compile time, here in integrityTable() for the unit name and below in
// kSupportSentence.
#define OV_VENDOR_PREFIX "com.orvanta"
#endif
#ifndef OV_SUPPORT_ADDRESS
#define OV_SUPPORT_ADDRESS "support@orvanta.com"
#endif

namespace ov {

// The state of one check. The checker and the main queue own it; the version query's exit, on a
// global queue, reads only its atomic flags and, once the output has ended, the collected output.
struct OVEngineChecker::Run {
    // Main queue only: null once the run has been replaced or its checker is gone, so late tasks
    // of the run change nothing.
    OVEngineChecker* checker = nullptr;
    // Set by finish() after the outcome has been posted, or from outside through
    // setOutputProcessed().
    std::atomic<bool> outputProcessed{false};
    // Turned true by the first post, so the later paths of the same check post nothing.
    std::atomic<bool> notificationSent{false};
    // engineFound as the exit reads it.
    std::atomic<bool> versionLineSeen{false};
    // The exit waits for outputProcessed; the wait ends once, by whichever comes first.
    std::atomic<bool> waiting{false};
    std::atomic<bool> continued{false};
    // Main queue, until the output has ended.
    std::string partialLine;
    // Complete lines, each with "*" in front and without its line break; used only for the log
    // line in handleExit(). Text still in partialLine is not in it.
    std::string collectedOutput;
};

namespace {

constexpr std::size_t kMaxVersionFileBytes = 64 * 1024;
// Serves two texts: in the marker of the bundled resource it is shortened to "_", and in the
// version file it marks where the engine version ends.
constexpr std::string_view kUpdateMarkerWord = "_update_";
constexpr std::string_view kSupportSentence =
    "Please send this message to " OV_SUPPORT_ADDRESS " so that we can look into it.";

// A dangling symbolic link counts as existing, because the link itself is examined. Any lstat
// failure counts as absent, also one caused by a folder that may not be searched.
bool existsWithoutFollowing(const std::filesystem::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Splits at line feeds and drops one carriage return before each. The result has at least one
// element, even for empty text, so callers may use front(); "1.4\r\n" gives "1.4" and "". The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> linesOf(std::string_view text)
{
    std::vector<std::string_view> lines;
    for (std::size_t at = 0;;) {
        const auto end = text.find('\n', at);
        std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            return lines;
        at = end + 1;
    }
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, as an empty string is found at every position and the
// loop would not end.
std::string replacedAll(std::string text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string withoutUnderscores(std::string_view text)
{
    std::string result;
    for (const char c : text)
        if (c != '_')
            result.push_back(c);
    return result;
}

std::string_view kindOf(mode_t mode)
{
    if (S_ISREG(mode))
        return "file";
    if (S_ISDIR(mode))
        return "folder";
    if (S_ISLNK(mode))
        return "symbolic link";
    return "special file";
}

}  // namespace

OVEngineChecker::OVEngineChecker() : OVEngineChecker(OVEngineCheckerOptions{}) {}

// A Run exists from construction on, so run_ is not null even before the first startCheck():
// outputProcessed() and processEngineVersionInfo() use it without a test.
OVEngineChecker::OVEngineChecker(OVEngineCheckerOptions options)
    : options_(std::move(options)), run_(std::make_shared<Run>())
{
    run_->checker = this;
}

OVEngineChecker::~OVEngineChecker()
{
    // The exit callback and the wait timer hold the Run themselves and may outlive the checker; a
    // cleared pointer is how their main queue task learns of it.
    run_->checker = nullptr;
    // Kills a query still running; no callback of it starts after this.
    engineCheckTask_.reset();
}

bool OVEngineChecker::outputProcessed() const
{
    return run_->outputProcessed.load();
}

// Only stores the flag and does not wake an exit that is already waiting; that one goes on when
// its timer fires.
void OVEngineChecker::setOutputProcessed(bool value)
{
    run_->outputProcessed.store(value);
}

std::string_view OVEngineChecker::builtInBundledEngineVersion()
{
    return buildresources::kBundledEngineVersion;
}

std::string OVEngineChecker::quickEngineVersionString()
{
    return quickEngineVersionString(Paths::system());
}

std::string OVEngineChecker::quickEngineVersionString(const Paths& paths)
{
    // A version file is one short line; anything larger is not one.
    auto bytes = readWholeFile(EngineInstallation(paths).versionFile(), kMaxVersionFileBytes);
    if (!bytes)
        return std::string(kEngineVersionUnknown);
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // Read as UTF-8: a file that is not UTF-8 cannot be read as text at all.
    if (!isValidUtf8(text))
        return std::string(kEngineVersionUnknown);
    return engineVersionFromText(text);
}

std::string OVEngineChecker::definitionsVersion() const
{
    if (options_.definitionsVersion)
        return options_.definitionsVersion();
    return OVDefsUpdater::getCurrentDefsVersionString(OVUtils::shouldGetClamAVDefs(options_.paths), options_.paths);
}

// ---- the check ------------------------------------------------------------------------------------

void OVEngineChecker::startCheck()
{
    // A run still going is replaced: killing its query ends its output, and its tasks find the run
    // no longer current.
    run_->checker = nullptr;
    engineCheckTask_.reset();
    run_ = std::make_shared<Run>();
    run_->checker = this;

    const EngineInstallation installation(options_.paths);
    // Tested before launching, so a missing scanner is reported as "not found" without a process
    // being started.
    if (!existsWithoutFollowing(installation.clamscan())) {
        log::log("Scanning engine not found");
        engineFound_ = false;
        postCheckComplete(run_->notificationSent);
        run_->outputProcessed.store(true);
        return;
    }
    engineFound_ = false;
    engineNeedsUpdated_ = false;
    engineNeedsRepaired_ = false;
    dbNeedsUpdated_ = false;

    process::LaunchSpec spec;
    spec.program = installation.clamscan();
    spec.arguments = {"-V"};
    spec.environment = {"PATH=/usr/bin:/bin"};
    spec.timeLimit = options_.queryTimeLimit;
    process::ProcessCallbacks callbacks;
    const std::weak_ptr<Run> weakRun = run_;
    // Locking keeps the Run alive for the whole of handleOutput(), even when an observer starts
    // another check in there and the checker drops its own reference.
    callbacks.onStandardOutput = [weakRun](std::span<const std::uint8_t> bytes) {
        if (auto run = weakRun.lock(); run && run->checker)
            run->checker->handleOutput(run, bytes);
    };
    // Error output is only logged; it does not influence the outcome.
    callbacks.onStandardError = [weakRun](std::span<const std::uint8_t> bytes) {
        if (auto run = weakRun.lock(); run && run->checker)
            log::log("Engine Check error: {}",
                     log::loggable(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    };
    // The exit holds the run (its atomic flags), never the checker.
    callbacks.onExit = [run = run_, wait = options_.outputWait](process::Termination termination) {
        handleExit(run, termination, wait);
    };
    auto launched = process::Process::launch(std::move(spec), std::move(callbacks), dispatch::mainQueue(),
                                             dispatch::globalQueue());
    // A failed launch ends the check here as "engine not found"; engineCheckTask_ stays null from
    // the reset above.
    if (!launched) {
        log::log("Exception running task {}", log::loggable(launched.error().reason));
        engineFound_ = false;
        postCheckComplete(run_->notificationSent);
        return;
    }
    engineCheckTask_ = std::move(*launched);
}

// Output arrives in pieces cut anywhere, so the unfinished tail is kept for the next call. With
// "Clam" and then "AV 1.4\nx", the first call has no line break and keeps "Clam"; the second joins
// "ClamAV 1.4\nx", finds the break at index 10, keeps "x" and handles the 11 characters before it.
void OVEngineChecker::handleOutput(const std::shared_ptr<Run>& run, std::span<const std::uint8_t> bytes)
{
    std::string text = run->partialLine;
    text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    run->partialLine.clear();
    const auto lastBreak = text.rfind('\n');
    const std::size_t complete = lastBreak == std::string::npos ? 0 : lastBreak + 1;
    if (complete < text.size()) {
        run->partialLine = text.substr(complete);
        log::log("data output not terminated by newline character so must be partial output, keep it for next time: {}",
                 log::loggable(run->partialLine));
        text.resize(complete);
    }
    // `text` now ends with a line break, or is empty.
    for (std::size_t at = 0; at < text.size();) {
        // Cannot fail to find a break, since the text was cut right after its last one.
        const auto end = text.find('\n', at);
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        run->collectedOutput += "*" + std::string(line);
        if (isEngineVersionLine(line)) {
            processEngineVersionInfo(line, run->notificationSent);
            // Reads the Run and no member: after the notification the checker itself may be gone,
            // and its destructor clears this pointer.
            if (run->checker != this)
                return;  // an observer started a new check
        }
    }
}

// Works down a ladder and stops at the first finding: engine older than the bundled one, update
// marker missing, integrity test failed, then the definitions. The update and repair flags are
// only ever raised here; startCheck() is what clears them. Each way out goes through finish().
void OVEngineChecker::processEngineVersionInfo(std::string_view line, std::atomic<bool>& notificationSent)
{
    engineFound_ = true;
    // Goes to the current Run, while notificationSent comes from the caller. Both callers in here
    // pass the flag of that same Run, and a new caller should keep the two together.
    run_->versionLineSeen.store(true);
    const EngineVersionLine parsed = parseEngineVersionLine(line);
    // A line that names a database needs no update at this point; otherwise it depends on whether
    // the community definitions are wanted. The last step below may still raise the flag, but does
    // not lower it.
    dbNeedsUpdated_ = parsed.hasDatabase ? false : OVUtils::shouldGetClamAVDefs(options_.paths);
    versionString_ = parsed.version;

    const EngineVersionNumber installed = engineVersionNumber(parsed.version);
    log::log("Installed Engine: {}.{:g}", installed.major, installed.minor);
    const std::string bundled(options_.bundledEngineVersion ? std::string_view(*options_.bundledEngineVersion)
                                                             : builtInBundledEngineVersion());
    // These are views into `bundled`, which therefore has to be a local string that lives to the
    // end of the method.
    const auto lines = linesOf(bundled);
    const EngineVersionNumber carried = engineVersionNumber(lines.front());
    log::log("Bundled Engine: {}.{:g}", carried.major, carried.minor);

    if (isOlderEngineVersion(installed, carried)) {
        engineNeedsUpdated_ = true;
        finish(notificationSent);
        return;
    }
    // A second line names the engine update marker; one of only blanks (the line break that ends
    // the resource) names none.
    if (lines.size() > 1 && !trimmedBlanks(lines[1]).empty()) {
        const std::string marker(trimmedBlanks(lines[1]));
        log::log("Bundled Engine Update: {}", log::loggable(marker));
        // A marker of one or two characters is not looked up on disk, yet it still becomes the
        // version string below.
        if (marker.size() > 2 && !existsWithoutFollowing(options_.paths.engine() / marker)) {
            log::log("{} file is missing so we need to reinstall scanning engine", log::loggable(marker));
            engineNeedsUpdated_ = true;
            finish(notificationSent);
            return;
        }
        // The marker replaces the version the scanner reported: "1.4_update_2" becomes "1.4_2".
        versionString_ = replacedAll(marker, kUpdateMarkerWord, "_");
    }
    if (!engineIntegrityOK()) {
        engineNeedsRepaired_ = true;
        finish(notificationSent);
        return;
    }
    // Both files must be there. If either is missing, the version string stays without a
    // definitions version and an update is asked for, whatever the scanner said about its own
    // database.
    const auto databases = options_.paths.engineDatabases();
    if (existsWithoutFollowing(databases / "Orvanta.database") && existsWithoutFollowing(databases / "Orvanta.cud"))
        versionString_ += " " + definitionsVersion();
    else
        dbNeedsUpdated_ = true;
    finish(notificationSent);
}

void OVEngineChecker::finish(std::atomic<bool>& notificationSent)
{
    // Observers may start a new check or destroy the checker during the post, so the Run is held
    // in a local and no member is touched afterwards.
    const std::shared_ptr<Run> run = run_;
    postCheckComplete(notificationSent);
    // Must come before the test of `waiting`. handleExit() does the reverse, setting `waiting` and
    // then testing this flag, so whichever side is second sees the other and the exit is not left
    // to its timer.
    run->outputProcessed.store(true);
    // An exit waiting for the output goes on now.
    if (run->waiting.load())
        continueAfterWait(run);
}

void OVEngineChecker::postCheckComplete(std::atomic<bool>& notificationSent)
{
    // The exchange marks the post as done before any observer runs, so a nested or later call with
    // the same flag returns here.
    if (notificationSent.exchange(true))
        return;
    NotificationCenter& center =
        options_.notificationCenter ? *options_.notificationCenter : NotificationCenter::defaultCenter();
    center.post(kEngineCheckCompleteNotification);
}

// On a global queue, after the last output has been handled (the launcher hands the exit over
// only then). Only the run's atomic flags and its collected output, which nothing writes any more,
// are read here.
void OVEngineChecker::handleExit(const std::shared_ptr<Run>& run, process::Termination termination,
                                 std::chrono::milliseconds outputWait)
{
    // Death by a signal is logged the way a shell reports it, as 128 plus the signal number:
    // signal 9 gives 137.
    log::log("Engine Check Complete: exit code {}", termination.exited ? termination.exitCode : 128 + termination.signal);
    if (run->versionLineSeen.load())
        return;  // the notification has been posted
    log::log("I guess the tool exited before we finished processing its output.");
    // finish() is reached only after versionLineSeen has been set, so here the flag comes from
    // setOutputProcessed() and there is nothing to wait for.
    if (run->outputProcessed.load()) {
        continueAfterWait(run);
        return;
    }
    log::log("Waiting for engine check to finish - received output {}", log::loggable(run->collectedOutput));
    run->waiting.store(true);
    // The timer holds the Run, so the flags it reads exist even if the checker is gone by then.
    dispatch::after(outputWait, dispatch::globalQueue(), [run] { continueAfterWait(run); });
    // The output may have been handled between the test above and the flag.
    if (run->outputProcessed.load())
        continueAfterWait(run);
}

void OVEngineChecker::continueAfterWait(const std::shared_ptr<Run>& run)
{
    // The timer, the test after it and finish() may all arrive here, on different queues; the
    // first one goes on and the others stop.
    if (run->continued.exchange(true))
        return;
    // The outcome flags belong to the main queue, so the decision is made there, where the pointer
    // to the checker cannot change between the test and its use.
    dispatch::mainQueue().async([run] {
        if (!run->checker)
            return;
        OVEngineChecker& checker = *run->checker;
        if (checker.engineFound_)
            log::log("We got there in the end");
        else
            checker.fallBack(*run);
        // fallBack() may have posted, and an observer may then have replaced this Run or destroyed
        // the checker; in the latter case `checker` no longer refers to anything.
        if (!run->checker)
            return;
        // Completes the check when fallBack() returned without a post; after a post it does
        // nothing.
        checker.postCheckComplete(run->notificationSent);
    });
}

// Judges the engine by its version file. For "1.4_update_2" the marker word is found at index 3,
// the line becomes "1.4", and "ClamAV 1.4" is evaluated as if the scanner had printed it, or
// "ClamAV 1.4/1111/" when the databases are there.
void OVEngineChecker::fallBack(Run& run)
{
    log::log("Version check exited without producing any output. Give up waiting and use other methods.");
    const std::string version = quickEngineVersionString(options_.paths);
    // The word anywhere in the text means the engine needs repair; engineFound_ stays false.
    if (version.find("error") != std::string::npos) {
        engineNeedsRepaired_ = true;
        postCheckComplete(run.notificationSent);
        run.outputProcessed.store(true);
        return;
    }
    const auto update = version.find(kUpdateMarkerWord);
    // Without the marker word nothing is evaluated: engineFound_ stays false and the caller posts
    // the completion.
    if (update == std::string::npos)
        return;
    std::string line = version.substr(0, update);
    const auto databases = options_.paths.engineDatabases();
    const auto either = [&](std::string_view a, std::string_view b) {
        return existsWithoutFollowing(databases / a) || existsWithoutFollowing(databases / b);
    };
    // Needs both databases, each in either of its two forms. The number is fixed text and is not
    // read from the files.
    if (either("main.cvd", "main.cld") && either("daily.cvd", "daily.cld"))
        line += "/1111/";
    // From here the full evaluation runs, so engineFound_ becomes true although the scanner gave
    // no usable line. Its finish() may call continueAfterWait() again, which `continued` stops.
    processEngineVersionInfo("ClamAV " + line, run.notificationSent);
}

// ---- the integrity test --------------------------------------------------------------------------

std::vector<EngineIntegrityRow> OVEngineChecker::integrityTable() const
{
    const EngineInstallation installation(options_.paths);
    // Linux has no "wheel": the group of the installation is root's, gid 0. The engine's own
    // account is Debian's "clamav", whose ID the user database gives (none: only its name matches).
    std::optional<uid_t> clamav;
    // When there is no such account the ID stays empty and the row can match by name only.
    if (const auto account = session::userNamed("clamav"))
        clamav = account->uid;
    const auto rootRow = [](std::filesystem::path path, std::string mode) {
        return EngineIntegrityRow{std::move(path), "root", 0, "root", 0, std::move(mode)};
    };
    // Modes are compared for equality, so a stricter one fails too: 0750 does not pass for 0755.
    // The leading 4 in 4755 is the set-user-ID bit, which makes the program run as its owner.
    return {
        rootRow(installation.prefix(), "0755"),
        rootRow(installation.clamd(), "0755"),
        rootRow(installation.clamscan(), "0755"),
        rootRow(installation.clamdscan(), "0755"),
        EngineIntegrityRow{installation.freshclam(), "_clamav", clamav, "root", 0, "4755"},
        rootRow(options_.paths.engineBin(), "0755"),
        rootRow(options_.paths.engineEtc(), "0775"),
        rootRow(installation.clamdConfiguration(), "0664"),
        rootRow(options_.paths.systemUnit(OV_VENDOR_PREFIX ".Orvanta.Engine"), "0644"),
    };
}

bool OVEngineChecker::engineIntegrityOK()
{
    // Stops at the first row that fails, so the log names one problem at a time.
    for (const EngineIntegrityRow& row : integrityTable()) {
        if (!checkPermissionsOnFile(row.path, row.owner, row.ownerID, row.group, row.groupID, row.mode))
            return false;
    }
    log::log("Permissions look good on the scanning engine");
    // The launcher execs the system's engine daemon under the installation's path as argv[0], so
    // the daemon's executable link names the system's program: it is found by the path it was
    // started as, which every user may read.
    if (!OVUtils::isRunningProcessStartedAs(EngineInstallation(options_.paths).clamd(), options_.paths)) {
        // A stopped daemon fails the test like a wrong mode does, so processEngineVersionInfo()
        // reports it as an engine in need of repair.
        log::log("LaunchDaemon in place, but clamd not running.");
        return false;
    }
    return codeSigningLooksGood();
}

bool OVEngineChecker::codeSigningLooksGood() const
{
    const auto scanner = EngineInstallation(options_.paths).clamscan();
    const codesign::TrustAnchor& anchor = options_.trustAnchor ? *options_.trustAnchor : codesign::TrustAnchor::builtIn();
    const auto signature = codesign::verifyFile(scanner, anchor);
    if (!signature) {
        const Error& error = signature.error();
        // The error domain only selects the log text; the scanner is refused either way.
        if (error.domain == kPosixErrorDomain) {
            log::log("error calling SecStaticCodeCreateWithPath: {} {}", error.code, log::loggable(error.reason));
            return false;
        }
        log::log("error calling SecStaticCodeCheckValidityWithErrors or SecCodeCheckValidityWithErrors: {} {}",
                 error.code, log::loggable(error.reason));
        log::log("Warning: The scanning engine has been tampered with and has no code signature.");
        return false;
    }
    // Has to precede the requirement test, whose failure message takes the first certificate with
    // front().
    if (signature->certificates.empty()) {
        log::log("Warning: The scanning engine has been tampered with - we have a codesignature with no certificates. {}",
                 kSupportSentence);
        return false;
    }
    const std::string_view team =
        options_.teamIdentifier.empty() ? codesign::builtInTeamIdentifier() : std::string_view(options_.teamIdentifier);
    if (!codesign::satisfiesRequirement(*signature, team)) {
        const auto& summary = signature->certificates.front().subjectSummary;
        log::log("Warning: The scanning engine has been tampered with - it's signed by <{}> which is not us. {}",
                 log::loggable(summary.value_or("")), kSupportSentence);
        return false;
    }
    log::log("Codesigning looks good on the scanning engine");
    return true;
}

// An owner or group passes by ID or by name, either being enough. For the wanted name "_clamav",
// an account named "clamav" matches once the underscore is dropped, even without a known ID.
bool OVEngineChecker::checkPermissionsOnFile(const std::filesystem::path& path, std::string_view owner,
                                             std::optional<uid_t> ownerID, std::string_view group,
                                             std::optional<gid_t> groupID, std::string_view mode)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        log::log("File {} missing", log::loggable(path.string()));
        return false;
    }
    // An ID without an account or group entry has no name; then only the ID can match.
    const auto ownerName = session::userWithUid(info.st_uid);
    const auto groupName = session::groupNameOfGid(info.st_gid);
    const auto matches = [](const std::optional<std::string>& name, std::string_view wanted, auto id,
                            const auto& wantedID) {
        if (wantedID && id == *wantedID)
            return true;
        return name && (*name == wanted || *name == withoutUnderscores(wanted));
    };
    const bool ownerMatches = matches(ownerName ? std::optional<std::string>(ownerName->name) : std::nullopt, owner,
                                      info.st_uid, ownerID);
    const bool groupMatches = matches(groupName, group, info.st_gid, groupID);
    char* end = nullptr;
    const std::string modeText(mode);
    const long wantedMode = std::strtol(modeText.c_str(), &end, 8);
    // The whole text must be octal digits, so "" and "075x" match nothing. The mask removes the
    // file type: 0100755 becomes 0755. The type itself is not compared, but on Linux a symbolic
    // link has mode 0777, which no row of the table asks for, so a link in place of an expected
    // path fails.
    const bool modeMatches = end != modeText.c_str() && *end == '\0' && (info.st_mode & 07777) == wantedMode;
    if (ownerMatches && groupMatches && modeMatches)
        return true;
    // Logs what was found, not what was wanted, with "(null)" for an ID that has no name.
    log::log("Must repair attributes on {}: {{owner: {} ({}), group: {} ({}), mode: {:04o}, type: {}}}",
             log::loggable(path.string()), log::loggable(ownerName ? ownerName->name : "(null)"), info.st_uid,
             log::loggable(groupName.value_or("(null)")), info.st_gid, info.st_mode & 07777, kindOf(info.st_mode));
    return false;
}

}  // namespace ov
