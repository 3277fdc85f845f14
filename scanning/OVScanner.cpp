#include "scanning/OVScanner.h"

#include "foundation/data/DateDescription.h"
#include "foundation/logstore/OVLogger.h"
#include "foundation/OVUtils.h"
#include "platform/files/ReadWholeFile.h"
#include "platform/files/TempFolder.h"
#include "platform/log/Log.h"
#include "platform/process/Process.h"
#include "platform/random/Random.h"
#include "scanning/DescriptorScanner.h"
#include "scanning/EngineCommandLine.h"
#include "scanning/EngineOutput.h"
#include "scanning/OVScannerFileTypes.h"
#include "scanning/PathText.h"
#include "scanning/ScanTargetWalk.h"

#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace ov {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kDatabaseLinks = {"Orvanta.cud", "Orvanta.fp", "Orvanta.ign2", ""};
constexpr std::array<std::string_view, 3> kEngineDatabases = {"main", "daily", "bytecode"};
// The engine's working folder inside the private folder: empty and the daemon's own, so that
// nothing the engine might take relative to it (never the root folder) names a file.
constexpr std::string_view kEngineWorkingFolderName = "work";
constexpr std::size_t kMaxClamdConfigurationSize = 1024 * 1024;

std::vector<std::string> engineEnvironment()
{
    return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
}

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::string joinedText(const std::vector<std::string>& paths)
{
    std::string text;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0)
            text += '\n';
        text += pathToText(paths[i]);
    }
    return text;
}

std::string joinedArguments(const std::vector<std::string>& arguments)
{
    std::string text;
    for (const std::string& argument : arguments) {
        if (!text.empty())
            text += ' ';
        text += log::loggable(argument);
    }
    return text;
}

}  // namespace

Expected<UniqueFd> openScanLogAsThisProcess(const fs::path& path)
{
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
    if (!fd)
        return failPosix("open scan log " + path.string());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return failPosix(EINVAL, "open scan log " + path.string() + ": not a regular file");
    return fd;
}

OVScanner::OVScanner(OVScannerDelegate& delegate, OVScannerEnvironment environment)
    : delegate_(delegate),
      environment_(std::move(environment)),
      installation_(environment_.paths),
      logger_(environment_.logger ? environment_.logger : &OVLogger::sharedInstance())
{
}

OVScanner::~OVScanner()
{
    // Dropped mid-scan: the engine is killed with its handle and nothing more is reported.
    *alive_ = false;
    walkStop_->store(true);
    progressTimer_.cancel();
    killTimer_.cancel();
    descriptors_.reset();
    process_.reset();
    closeScanLog();
    releaseResources();
}

void OVScanner::runScan(OVScanRequest request)
{
    assert(dispatch::isMainThread() && "OVScanner is used on the main queue only");
    request_ = std::move(request);
    userPressedStop_ = false;
    foundMalwareCount_ = 0;
    scanID_ = request_.scanID;

    // A target that names no file is refused before anything is recorded.
    if (auto checked = checkScanTargets(request_.files); !checked) {
        log::log("Refusing scan {}: {}", log::loggable(scanID_), checked.error().reason);
        delegate_.scanCrashed(scanID_, checked.error());
        return;
    }
    std::vector<std::string> workList = request_.files;

    logScans_ = request_.loggingTo && !request_.loggingTo->empty();
    if (logScans_) {
        const ScanLogOpener& open = environment_.openScanLog ? environment_.openScanLog : ScanLogOpener(openScanLogAsThisProcess);
        auto opened = open(*request_.loggingTo);
        if (opened) {
            scanLogFd_ = std::move(*opened);
        } else {
            log::log("Unable to open the scan log {}: {}", request_.loggingTo->string(), opened.error().reason);
            logScans_ = false;
        }
    }

    // Recorded before anything can fail: a scan that cannot be launched keeps an event with the
    // launch failure's result.
    loggerScanEventId_ = logger_->insertScanEventForItem(joinedText(workList), request_.callerApp, request_.isVigrel);
    if (auto prepared = prepare(workList); !prepared) {
        failLaunch(prepared.error().reason);
        return;
    }

    progressTimer_ = dispatch::Timer::repeating(dispatch::mainQueue(), environment_.progressInterval,
                                                std::chrono::seconds(2), [this] { reportProgress(); });
    if (request_.isVigrel)
        writeToLog(timeStamp() + " Launching clamdscan");

    process::LaunchSpec spec;
    spec.program = program_;
    spec.arguments = arguments_;
    spec.environment = engineEnvironment();
    spec.workingDirectory = workingFolder();
    spec.interruptEscalationDelay = environment_.stopGracePeriod;
    process::ProcessCallbacks callbacks;
    // The callbacks run on the main queue while process_ lives; process_ is reset before this
    // object goes away, and a Process starts no callback after its destructor has returned.
    callbacks.onStandardOutput = [this](std::span<const std::uint8_t> chunk) { handleOutput(chunk); };
    callbacks.onStandardError = [this](std::span<const std::uint8_t> chunk) { handleError(chunk); };
    callbacks.onExit = [this](process::Termination termination) { handleExit(termination); };
    auto launched = process::Process::launch(std::move(spec), std::move(callbacks), dispatch::mainQueue(),
                                             dispatch::mainQueue());
    if (!launched) {
        const auto code = static_cast<process::LaunchErrorCode>(launched.error().code);
        const bool missing = launched.error().domain == process::kProcessErrorDomain &&
                             (code == process::LaunchErrorCode::ProgramNotFound ||
                              code == process::LaunchErrorCode::ProgramNotExecutable);
        failLaunch(missing ? "There is no executable at the path " + program_.string() + "." : launched.error().reason);
        return;
    }
    process_ = std::move(*launched);
    startWalk();
}

Expected<void> OVScanner::prepare(std::vector<std::string>& workList)
{
    if (request_.usingClamd) {
        program_ = installation_.clamdscan();
    } else {
        if (!workList.empty())
            estimateFileCount(workList.front());
        program_ = installation_.clamscan();
        writeToLog("\nScanning selected files…\n");
    }

    OV_TRY_ASSIGN(folder, makePrivateTempFolder(kListFilePrefix, environment_.temporaryParent));
    privateFolder_ = folder;
    if (::mkdir(workingFolder().c_str(), 0700) != 0)
        return failPosix("create the engine's working folder " + workingFolder().string());
    listFile_ = privateFolder_ / OVUtils::pathForTemporaryFileWithPrefix(kListFilePrefix).filename();
    if (!request_.usingClamd && !request_.excludingTypes.empty()) {
        temporaryDatabase_ = privateFolder_ / (std::string(kTemporaryDatabasePrefix) + randomHex(8));
        log::log("creat temp db dir {}", temporaryDatabase_->string());
    }

    EngineCommandContext context;
    context.rootExclusions = rootExclusionArguments(environment_.paths);
    if (temporaryDatabase_)
        context.temporaryDatabase = temporaryDatabase_->string();
    context.listFile = listFile_.string();
    OV_TRY_ASSIGN(arguments, ov::engineArguments(request_, workList, context));
    arguments_ = std::move(arguments);

    walkTargets_ = workList;
    std::string listText = listFileText(workList);
    // Saved searches add the files they find; the targets themselves stay in the list.
    for (const std::string& target : workList) {
        std::optional<std::string> searchFile;
        if (target.ends_with("cannedSearch")) {
            const fs::path inBundle = fs::path(target) / "Resources/search.savedSearch";
            std::error_code error;
            searchFile = fs::exists(inBundle, error) ? inBundle.string() : (fs::path(target) / "search.savedSearch").string();
        } else if (target.ends_with("savedSearch")) {
            searchFile = target;
        }
        if (!searchFile)
            continue;
        const auto found = OVUtils::obtainFilesForSavedSearchAtPath(*searchFile);
        if (!found)
            continue;
        std::vector<std::string> acceptable;
        for (const std::string& path : *found) {
            if (checkScanTargets({path}))
                acceptable.push_back(path);
        }
        // The walk takes the ones that the list cannot hold.
        walkTargets_.insert(walkTargets_.end(), acceptable.begin(), acceptable.end());
        const std::string joined = listFileText(acceptable);
        if (joined.size() > 2)
            listText += "\n" + joined;
    }
    if (request_.isVigrel)
        writeToLog(fmt::format("{}: Scanning file list at {} containing the following files: {}", timeStamp(),
                               listFile_.string(), listText));
    const int listFd = ::open(listFile_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (listFd < 0 || !writeAll(listFd, listText + "\n"))
        log::log("Cannot write the scan list {}: {}", listFile_.string(), std::strerror(errno));
    if (listFd >= 0)
        ::close(listFd);

    if (temporaryDatabase_)
        buildTemporaryDatabase();
    removeRuleFilesFromDatabaseFolder();

    // The walk leaves out what the engine leaves out. While the engine's walk never enters a folder
    // whose name holds a control character, a piece of a line that follows a line break inside a
    // name is the rest of that one name and cannot begin with "/": no line can name another file
    // with an absolute path, and a detection line is believed as it stands. Only a daemon client
    // whose clamd.conf lacks the exclusion walks into such folders; there every detection is
    // confirmed for the very file it names.
    if (request_.usingClamd) {
        const auto configuration = readWholeFile(installation_.clamdConfiguration(), kMaxClamdConfigurationSize);
        const std::string text = configuration ? std::string(configuration->begin(), configuration->end()) : "";
        walkRules_ = engineWalkRulesFromConfiguration(text);
        confirmDetections_ = !configurationExcludesControlCharacters(text);
    } else {
        walkRules_ = engineWalkRulesFromArguments(arguments_);
    }

    DescriptorScanner::Settings settings;
    settings.clamscan = installation_.clamscan();
    settings.detectionArguments = detectionAffectingArguments(arguments_);
    // The daemon has the installation's databases and no file-type rules: it may judge only scans
    // that use those as they are.
    if (!namesOwnDatabase(arguments_, std::nullopt))
        settings.clamdSocket = environment_.clamdSocket ? *environment_.clamdSocket : installation_.clamdSocket();
    settings.workFolder = privateFolder_;
    settings.workingDirectory = workingFolder();
    settings.environment = engineEnvironment();
    descriptors_ = std::make_unique<DescriptorScanner>(std::move(settings));
    return {};
}

fs::path OVScanner::workingFolder() const
{
    return privateFolder_ / kEngineWorkingFolderName;
}

void OVScanner::estimateFileCount(const std::string& firstTarget)
{
    if (firstTarget != "/" && !Paths::isVolumeMountPoint(firstTarget))
        return;
    struct statvfs info {};
    if (::statvfs(firstTarget.c_str(), &info) != 0)
        return;
    const auto estimate = static_cast<std::int64_t>(info.f_files) - static_cast<std::int64_t>(info.f_ffree);
    log::log("estimated number of files {}", estimate);
    if (estimate > 0 && totalFilesToScan_.load() == kNoTotal) {
        std::uint64_t expected = kNoTotal;
        totalFilesToScan_.compare_exchange_strong(expected, static_cast<std::uint64_t>(estimate));
    }
}

void OVScanner::buildTemporaryDatabase()
{
    const fs::path folder = *temporaryDatabase_;
    const fs::path databases = installation_.databases();
    std::string rules;
    if (isSettingFlagSet(request_.excludingTypes, kIgnoreImagesKey))
        rules += OVScannerFileTypes::imageFileTypes();
    if (isSettingFlagSet(request_.excludingTypes, kIgnorePDFsKey))
        rules += OVScannerFileTypes::pdfFileTypes();

    const auto failed = [&](std::string_view what) {
        log::log("An error occurred creating the temporary database directory ({}): {}", folder.string(), what);
        const std::string argument = "--database=" + folder.string();
        std::erase(arguments_, argument);
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        temporaryDatabase_.reset();
    };
    if (::mkdir(folder.c_str(), 0700) != 0)
        return failed(std::strerror(errno));
    // Only files that exist are linked: a dangling link would make the engine refuse the folder.
    std::vector<std::string> names;
    for (const std::string_view name : kDatabaseLinks) {
        if (!name.empty())
            names.emplace_back(name);
    }
    for (const std::string_view base : kEngineDatabases) {
        const std::string cld = std::string(base) + ".cld";
        std::error_code error;
        names.push_back(fs::exists(databases / cld, error) ? cld : std::string(base) + ".cvd");
    }
    for (const std::string& name : names) {
        const fs::path target = databases / name;
        std::error_code error;
        if (!fs::exists(target, error))
            continue;
        fs::create_symlink(target, folder / name, error);
        if (error)
            return failed(error.message());
    }
    // The engine refuses an empty rule file as a malformed database and would then scan nothing:
    // without rules the folder holds the links alone.
    if (rules.empty())
        return;
    const fs::path ruleFile = folder / kIgnoreRulesFileName;
    const int fd = ::open(ruleFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return failed(std::strerror(errno));
    const bool written = writeAll(fd, rules);
    ::close(fd);
    if (!written)
        return failed("cannot write the rule file");
}

void OVScanner::removeRuleFilesFromDatabaseFolder()
{
    const fs::path databases = installation_.databases();
    const int folder = ::open(databases.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return;
    DIR* listing = ::fdopendir(folder);
    if (listing == nullptr) {
        ::close(folder);
        return;
    }
    std::vector<std::string> doomed;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.size() > 4 && name.ends_with(".ftm"))
            doomed.emplace_back(name);
    }
    for (const std::string& name : doomed) {
        struct stat info {};
        // Files and links only, removed by name inside the opened folder (never followed).
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode))
            ::unlinkat(folder, name.c_str(), 0);
    }
    ::closedir(listing);
}

void OVScanner::failLaunch(std::string reason)
{
    const Error error{std::string(kScanErrorDomain), kScanLaunchFailedCode, std::move(reason)};
    log::log("Exception running task {}", error.reason);
    if (loggerScanEventId_ != 0)
        logger_->updateScanEvent(loggerScanEventId_, kScanLaunchFailedCode, -1);
    progressTimer_.cancel();
    descriptors_.reset();
    closeScanLog();
    releaseResources();
    finished_ = true;
    // Last: the owner may destroy this scanner from inside the call.
    delegate_.scanCrashed(scanID_, error);
}

void OVScanner::setTotalFilesToScan(std::uint64_t count)
{
    totalFilesToScan_.store(count == 0 ? kNoTotal : count);
}

void OVScanner::stop()
{
    userPressedStop_ = true;
    walkStop_->store(true);
    // The files left to descriptors are dropped with the scan's end, which no longer waits for them.
    if (engineEnded_) {
        finishIfDone();  // may destroy this scanner: nothing may follow
        return;
    }
    if (!process_ || !process_->isRunning())
        return;
    // A stopped process keeps INT and TERM pending, so it is continued as well.
    process_->interrupt();
    (void)process_->resume();
    // The timer is a member: it is cancelled on the main queue before this object goes away.
    killTimer_ = dispatch::Timer::oneShot(dispatch::mainQueue(), environment_.stopGracePeriod, {}, [this] {
        if (process_)
            process_->kill();
    });
}

bool OVScanner::suspendScan()
{
    const bool engine = process_ && process_->suspend().has_value();
    const bool descriptors = descriptors_ && descriptors_->suspend();
    return engine || descriptors;
}

bool OVScanner::resumeScan()
{
    const bool engine = process_ && process_->resume().has_value();
    const bool descriptors = descriptors_ && descriptors_->resume();
    return engine || descriptors;
}

void OVScanner::writeToLog(std::string_view text)
{
    if (!logScans_ || !scanLogFd_)
        return;
    std::string entry(text);
    entry += '\n';
    if (!writeAll(scanLogFd_.get(), entry))
        log::log("Unable to write ({}) to log file: {}", log::loggable(text), std::strerror(errno));
}

pid_t OVScanner::enginePidForTesting() const
{
    return process_ ? process_->pid() : -1;
}

void OVScanner::handleLaunch()
{
    delegate_.scanStarted(scanID_);
    if (request_.isVigrel)
        writeToLog(timeStamp() + " Launched clamdscan");
}

void OVScanner::handleOutput(std::span<const std::uint8_t> chunk)
{
    // The engine writes its first line once it has loaded its databases: that is the start.
    if (!started_) {
        started_ = true;
        handleLaunch();
    }
    outputLines_.feed(chunk, [this](std::string_view line) { handleLine(line); });
    if (const std::string_view partial = outputLines_.partialLine(); !partial.empty())
        log::log("data output not terminated by newline character so must be partial output, keep it for next time: {}",
                 log::loggable(partial));
}

void OVScanner::handleError(std::span<const std::uint8_t> chunk)
{
    writeToLog(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
}

void OVScanner::handleLine(std::string_view line)
{
    const EngineLine meaning = classifyEngineLine(line);
    switch (meaning.kind) {
    case EngineLineKind::Ignored:
        return;
    case EngineLineKind::Progress:
        if (request_.delegateWantsUpdates) {
            if (environment_.verboseScanLogging)
                writeToLog(line);
            ++filesScanned_;
            progressLine_.assign(line);  // keeps its storage: no allocation per line
        }
        return;
    case EngineLineKind::Detection:
        writeToLog(line);
        handleDetection(line);
        return;
    case EngineLineKind::OutOfDate:
        writeToLog(line);
        log::log("DB_OUT_OF_DATE");
        return;
    case EngineLineKind::Duration:
        writeToLog(line);
        if (meaning.durationSeconds) {
            log::log("---{}", log::loggable(line));
            log::log("Scan took {} seconds", *meaning.durationSeconds);
            logger_->updateScanEvent(loggerScanEventId_, -1, *meaning.durationSeconds);
        }
        return;
    case EngineLineKind::Other:
        writeToLog(line);
        return;
    }
}

const std::string* OVScanner::targetOfDetection(const std::string& path, std::string& why) const
{
    if (!path.starts_with('/')) {
        why = "its path is not absolute";
        return nullptr;
    }
    if (holdsControlCharacter(path)) {
        why = "such names are scanned by descriptor";
        return nullptr;
    }
    const std::string* inside = nullptr;
    for (const std::string& target : walkTargets_) {
        if (isInsideTarget(path, target)) {
            inside = &target;
            break;
        }
    }
    if (inside == nullptr) {
        why = "its path is not inside a target of the scan";
        return nullptr;
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        why = "its path names no regular file";
        return nullptr;
    }
    return inside;
}

void OVScanner::handleDetection(std::string_view line)
{
    const auto detection = parseDetectionLine(line);
    std::string why = "it names no path and signature";
    const std::string* target = detection ? targetOfDetection(detection->path, why) : nullptr;
    if (target == nullptr) {
        log::log("Not believing the engine line \"{}\": {}", log::loggable(line), why);
        return;
    }
    if (!confirmDetections_) {
        reportDetection(detection->path, detection->signature);
        return;
    }
    ++pendingDescriptorScans_;
    descriptors_->scan({detection->path, *target},
                       [this, detection = *detection](const DescriptorScanner::Outcome& outcome) {
                           --pendingDescriptorScans_;
                           if (outcome.kind == DescriptorScanner::OutcomeKind::Detected &&
                               outcome.signature == detection.signature)
                               reportDetection(detection.path, detection.signature);
                           else
                               log::log("Not believing the engine line for {} ({}): the engine does not confirm it "
                                        "for that file",
                                        log::loggable(detection.path), log::loggable(detection.signature));
                           finishIfDone();  // may destroy this scanner: nothing may follow
                       });
}

void OVScanner::reportDetection(const std::string& path, const std::string& signature)
{
    ++foundMalwareCount_;
    // The one place where a detected path becomes the text that the daemon, the store and the
    // clients carry (PathText.h).
    delegate_.infectionFound(detectionLine(pathToText(path), signature), scanID_, loggerScanEventId_);
}

void OVScanner::startWalk()
{
    // The walk gets copies only; its findings come back through the main queue and are dropped
    // there when this scanner has gone.
    dispatch::globalQueue().async([targets = walkTargets_, rules = std::move(walkRules_), stop = walkStop_,
                                   alive = std::weak_ptr<bool>(alive_), this]() mutable {
        ScanTargetFindings findings = walkScanTargets(targets, rules, *stop);
        dispatch::mainQueue().async([alive, this, findings = std::move(findings)]() mutable {
            const auto token = alive.lock();
            if (token && *token)
                walkFinished(std::move(findings));
        });
    });
}

void OVScanner::walkFinished(ScanTargetFindings findings)
{
    const auto missed = [this](const std::string& text) {
        log::log("{}", text);
        writeToLog(text);
        missedFiles_ = true;
    };
    for (const std::string& failure : findings.failures)
        missed("Not scanned: " + log::loggable(failure));
    for (const std::string& path : findings.unreachable)
        missed(fmt::format("Not scanned: {} (a path longer than the {} bytes the engine can open)", log::loggable(path),
                           kEngineLongestPath));
    if (findings.unreachableCount > findings.unreachable.size())
        missed(fmt::format("Not scanned: {} more paths longer than the {} bytes the engine can open",
                           findings.unreachableCount - findings.unreachable.size(), kEngineLongestPath));
    if (!finished_) {
        for (ScanTargetFindings::File& file : findings.byDescriptor) {
            ++pendingDescriptorScans_;
            descriptors_->scan({file.path, file.target},
                               [this, path = file.path](const DescriptorScanner::Outcome& outcome) {
                                   --pendingDescriptorScans_;
                                   descriptorOutcome(path, outcome);
                                   finishIfDone();  // may destroy this scanner: nothing may follow
                               });
        }
    }
    walkDone_ = true;
    finishIfDone();  // may destroy this scanner: nothing may follow
}

void OVScanner::descriptorOutcome(const std::string& path, const DescriptorScanner::Outcome& outcome)
{
    // Counted and shown like a file the engine reached itself.
    if (request_.delegateWantsUpdates) {
        if (environment_.verboseScanLogging)
            writeToLog("Scanning " + log::loggable(path));
        ++filesScanned_;
        progressLine_.assign("Scanning ").append(path);
    }
    switch (outcome.kind) {
    case DescriptorScanner::OutcomeKind::Detected:
        writeToLog(log::loggable(path) + ": " + outcome.signature + std::string(kEngineFoundSuffix));
        reportDetection(path, outcome.signature);
        return;
    case DescriptorScanner::OutcomeKind::Clean:
        if (request_.loggingCleanFiles)
            writeToLog(log::loggable(path) + ": OK");
        return;
    case DescriptorScanner::OutcomeKind::Gone:
        return;
    case DescriptorScanner::OutcomeKind::NotScanned: {
        const std::string text = "Not scanned: " + log::loggable(path) + ": " + log::loggable(outcome.reason);
        log::log("{}", text);
        writeToLog(text);
        missedFiles_ = true;
        return;
    }
    }
}

void OVScanner::handleExit(const process::Termination& termination)
{
    // An unterminated last piece of output is a line too.
    outputLines_.flush([this](std::string_view line) { handleLine(line); });
    if (termination.exited)
        exitCode_ = termination.exitCode;
    else if (termination.signal > 0)
        exitCode_ = 128 + termination.signal;
    else
        exitCode_ = kScanLaunchFailedCode;  // reaped elsewhere: how it ended is unknown
    engineEnded_ = true;
    killTimer_.cancel();
    if (request_.isVigrel)
        writeToLog(timeStamp() + " clamdscan exited");
    ::unlink(listFile_.c_str());
    finishIfDone();  // may destroy this scanner: nothing may follow
}

void OVScanner::finishIfDone()
{
    if (!engineEnded_ || finished_)
        return;
    // A stopped scan does not wait for its walk or for the files left to descriptors.
    if (!userPressedStop_ && (!walkDone_ || pendingDescriptorScans_ > 0))
        return;
    finished_ = true;
    if (request_.delegateWantsUpdates)
        delegate_.updateProgressWithPercentDone(100, scanID_);

    std::optional<Error> crash;
    std::int32_t status = 0;
    std::int32_t result = exitCode_;
    if (userPressedStop_) {
        status = kScanStoppedStatus;
    } else if (exitCode_ > 2) {
        crash = Error{std::string(kScanErrorDomain), exitCode_, fmt::format("Crashed with exit code {}.", exitCode_)};
        log::log("Crashed with command line args {} and exit code {}.", joinedArguments(arguments_), exitCode_);
    } else {
        // Having found something is "found". Otherwise an engine that met errors, or files that
        // neither the engine nor the descriptors reached, must not let the scan read as "nothing
        // found".
        const bool found = exitCode_ == 1 || foundMalwareCount_ > 0;
        const bool incomplete = exitCode_ == 2 || missedFiles_;
        status = found ? 1 : incomplete ? 2 : 0;
        result = status;
    }
    logger_->updateScanEvent(loggerScanEventId_, result, -1);
    closeScanLog();
    progressTimer_.cancel();
    descriptors_.reset();
    process_.reset();
    releaseResources();
    // Last: the owner may destroy this scanner from inside either call.
    if (crash)
        delegate_.scanCrashed(scanID_, *crash);
    else
        delegate_.scanFinishedWithStatus(scanID_, status);
}

void OVScanner::reportProgress()
{
    delegate_.updateProgressWithPercentDone(percentDone(filesScanned_.load(), totalFilesToScan_.load()), scanID_);
    if (!progressLine_.empty())
        delegate_.updateProgressWithMessage(progressMessage(), scanID_);
}

std::string OVScanner::progressMessage() const
{
    return log::loggable(progressLine_);
}

void OVScanner::closeScanLog()
{
    if (!scanLogFd_)
        return;
    if (!writeAll(scanLogFd_.get(), "\n"))
        log::log("Unable to write the last line to the scan log: {}", std::strerror(errno));
    scanLogFd_.reset();
}

void OVScanner::releaseResources()
{
    if (privateFolder_.empty())
        return;
    std::error_code ignored;
    fs::remove_all(privateFolder_, ignored);
}

std::string OVScanner::timeStamp() const
{
    return mediumDateAndTime(std::chrono::system_clock::now());
}

}  // namespace ov
