// The per-database steps of an update run: deciding what a database needs, fetching and applying
// its increments, rebuilding and checking the container, installing files and copying the lists
// out of the product's own container.
#include "definitions/OVDefsUpdater.h"

#include "definitions/DatabaseHeader.h"
#include "foundation/data/OVFileDigest.h"
#include "foundation/OVUtils.h"
#include "platform/log/Log.h"
#include "platform/process/Process.h"
#include "platform/session/UserDatabase.h"
#include "platform/testhook/TestHook.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace ov {
namespace {

// Owner and group may write and others may read. prepareInstalledAttributes sets this mode on
// files but leaves a folder's mode alone.
constexpr mode_t kInstalledFileMode = 0664;
constexpr std::string_view kArchiveName = "Orvanta.tar.gz";
constexpr std::string_view kScriptsFolderName = "scripts";
constexpr std::string_view kListsFolderName = "lists";

bool itemExists(const std::filesystem::path& path)
{
    // symlink_status does not follow links, so a link whose target is gone still counts as an
    // item. A path that cannot be examined, for instance for lack of rights, counts as absent,
    // because the error makes the result false.
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found && !error;
}

// True when both files are missing, or both exist with the same bytes.
bool sameContents(const std::filesystem::path& a, const std::filesystem::path& b)
{
    const bool hasA = itemExists(a);
    const bool hasB = itemExists(b);
    // With one file missing the answer is false, and with both missing it is true. That lets
    // copyListsUnlessTheyBelongToTheContainer accept a list that is absent both from the container
    // and from the database folder.
    if (!hasA || !hasB)
        return hasA == hasB;
    std::ifstream left(a, std::ios::binary);
    std::ifstream right(b, std::ios::binary);
    // A file that exists but cannot be opened counts as different, so the caller copies the lists
    // again instead of relying on an unread one.
    if (!left || !right)
        return false;
    std::vector<char> bufferA(64 * 1024), bufferB(64 * 1024);
    while (true) {
        // Both files are read in step, 65536 bytes at a time. Two equal files of 65546 bytes match
        // in a full block, then in a block of 10 bytes that sets eof on both, and the result is
        // true. If one file is a byte longer, the two gcount values differ in the last round and
        // the result is false.
        left.read(bufferA.data(), static_cast<std::streamsize>(bufferA.size()));
        right.read(bufferB.data(), static_cast<std::streamsize>(bufferB.size()));
        const auto readA = left.gcount();
        if (readA != right.gcount() || !std::equal(bufferA.begin(), bufferA.begin() + readA, bufferB.begin()))
            return false;
        if (readA == 0 || left.eof() || right.eof())
            return left.eof() == right.eof();
    }
}

std::string baseName(std::string_view name)
{
    // stem() drops the last extension, so "daily.cvd" gives "daily" and "Orvanta.cud" gives
    // "Orvanta". Increment names, ".info" names and the other forms of a database are built from
    // this base.
    return std::filesystem::path(name).stem().string();
}

bool isEngineDatabase(std::string_view base)
{
    return base.starts_with("main") || base.starts_with("daily") || base.starts_with("bytecode");
}

std::optional<uid_t> userID(const std::string& name)
{
    const auto user = session::userNamed(name);
    if (!user)
        return std::nullopt;
    return user->uid;
}

std::optional<gid_t> groupID(const std::string& name)
{
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    // getgrnam_r returns 0 with a null result for an unknown group, so both must be tested. An
    // entry that does not fit the buffer is an error and also gives nullopt, which the caller logs
    // as a missing user or group.
    if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->gr_gid;
}

}  // namespace

// ---- Work folders, tools, installation -----------------------------------------------------------

std::optional<WorkFolder> OVDefsUpdater::makeWorkFolder()
{
    // During a run databaseFolder() is the staged folder, so files built here can later be renamed
    // into it. The caller must keep the returned WorkFolder for as long as it uses paths inside
    // it.
    auto folder = WorkFolder::create(databaseFolder());
    if (folder)
        return std::move(*folder);
    const auto path = WorkFolder::parentFor(databaseFolder()).string();
    messages_ += fmt::format("Couldn't create temp dir {} {}\n", path, folder.error().reason);
    // The recorded error makes the run end as failed. The callers add their own log line and
    // return 2, also when they are only counting.
    recordError(DefsUpdaterErrorKind::Failed, fmt::format("Couldn't create temp dir {}", path));
    return std::nullopt;
}

bool OVDefsUpdater::runTool(const std::filesystem::path& program, std::vector<std::string> arguments,
                            const std::filesystem::path& workingDirectory, std::string* output)
{
    process::LaunchSpec spec;
    spec.program = program;
    spec.arguments = std::move(arguments);
    // The tool gets just these two variables and nothing from the daemon's own environment. The C
    // locale keeps its messages untranslated, which matters to passesEngineCheck, as it searches
    // the output for an English phrase.
    spec.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    spec.workingDirectory = workingDirectory;
    spec.timeLimit = settings_.toolTimeLimit;
    auto result = process::run(std::move(spec));
    if (!result) {
        log::log("Unable to run {}: {}", program.string(), result.error().reason);
        return false;
    }
    // The output is handed over before the exit status is judged, so a caller can read what a tool
    // printed even when this method returns false. passesEngineCheck depends on that.
    if (output)
        *output = std::move(result->standardOutput);
    // A tool ended by a signal has not exited in this sense and counts as failed, whatever its
    // exit code field holds.
    return result->termination.exited && result->termination.exitCode == 0;
}

void OVDefsUpdater::prepareInstalledAttributes(const std::filesystem::path& file)
{
    // Owner and mode are changed through this one descriptor, so they reach the very item that was
    // opened even if the name is replaced meanwhile. O_NOFOLLOW makes the open fail when the last
    // path component is a symbolic link. Failures in this method are logged and do not stop the
    // installation.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        log::log("Unable to set the owner and mode of {}: {}", file.string(), Error::posix(errno, "open").reason);
        return;
    }
    struct stat status{};
    // A folder must not get mode 0664: without the execute bits nobody but root could enter it. It
    // is given the owner and group and keeps its own mode.
    const bool isFolder = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
    const auto uid = userID(settings_.databaseOwner);
    const auto gid = groupID(settings_.databaseGroup);
    // The ownership change is attempted only when both ids were found, so a missing group does not
    // lead to a file with just its user changed.
    if (!uid || !gid || ::fchown(fd, *uid, *gid) != 0)
        log::log("Unable to give {} to {}:{}: {}", file.string(), settings_.databaseOwner, settings_.databaseGroup,
                 (!uid || !gid) ? std::string("no such user or group") : Error::posix(errno, "chown").reason);
    if (!isFolder && ::fchmod(fd, kInstalledFileMode) != 0)
        log::log("Unable to set the mode of {}: {}", file.string(), Error::posix(errno, "chmod").reason);
    ::close(fd);
}

Expected<void> OVDefsUpdater::installIntoDatabaseFolder(const std::filesystem::path& source, std::string_view name)
{
    // The file gets its owner and mode before it appears under its name, and replaces the old one
    // in one rename: there is never a moment without a database or with a half-installed one.
    prepareInstalledAttributes(source);
    const auto destination = databaseFolder() / name;
    // rename works only within one file system, which is why sources are prepared in a work folder
    // beside the database folder. A failure is returned and not recorded here, since callers
    // differ: some fall back, some record an error and the lists merely log it.
    if (::rename(source.c_str(), destination.c_str()) != 0)
        return failPosix(destination.string());
    // The name is noted only after the rename succeeded. removeDeferredOldFiles spares the names
    // in this set, so noting a failed installation would keep an old file in a "remove first" run.
    installedThisRun_.emplace(name);
    if (stage_)
        stage_->noteInstalled(name);
    testhook::reached(fmt::format("defs-installed {}", name));
    return {};
}

bool OVDefsUpdater::removeFromDatabaseFolder(std::string_view name)
{
    std::error_code error;
    const bool removed = std::filesystem::remove(databaseFolder() / name, error);
    // remove() returns false both for a missing file and for an error, so the stage hears only of
    // files that really went.
    if (removed && stage_)
        stage_->noteRemoved(name);
    return removed;
}

void OVDefsUpdater::removeAbandonedWorkFolders()
{
    for (const auto& folder : WorkFolder::removeAbandoned(installedDatabaseFolder()))
        log::log("Removed the definitions work folder {}, which no update owned", folder.string());
}

void OVDefsUpdater::completeStage()
{
    // Removals need a run that was not cancelled, recorded no error and fetched what it counted.
    // With 3 files counted and 3 fetched the old files go; with 2 of 3 fetched they stay.
    const bool succeeding =
        !cancelled_.load() && !defsError_ && totalFilesToDownload_ >= 1 && filesDownloaded_ >= totalFilesToDownload_;
    if (succeeding) {
        // These removals act on databaseFolder(), which is the staged folder while stage_ is set.
        // They must therefore come before makeCurrent, so that they become visible together with
        // the new files.
        if (removingFirstThisRun_)
            removeDeferredOldFiles();
        (void)removeFromDatabaseFolder(kTestDatabaseName);
    }
    // Without a stage the steps have already worked directly in the installed folder, and there is
    // nothing to switch over.
    if (!stage_)
        return;
    // This is reached for cancelled and failed runs too, not just for successful ones. A failure
    // here is recorded as the run's error, so the outcome has to be decided after this method.
    if (auto made = stage_->makeCurrent(); !made) {
        writeToLog("The new definitions couldn't be installed: {}", made.error().reason);
        recordError(DefsUpdaterErrorKind::FileMove,
                    fmt::format("File ({}) couldn't be moved {}", installedDatabaseFolder().string(),
                                made.error().reason));
    }
    // From here on databaseFolder() names the installed folder again, so later reads such as the
    // version string see what is really installed.
    stage_.reset();
}

std::unique_ptr<OVFileDownloader> OVDefsUpdater::makeDownloader(bool quiet, bool verifySignature) const
{
    // The cast is needed because the downloader reports progress to this object through the
    // non-const delegate interface. The updater must outlive the downloader, which holds a pointer
    // to it.
    auto downloader = std::make_unique<OVFileDownloader>(const_cast<OVDefsUpdater*>(this), settings_.downloads);
    downloader->setUserAgentString(userAgentString_);
    downloader->setQuiet(quiet);
    downloader->setVerifyWithSignature(verifySignature);
    return downloader;
}

void OVDefsUpdater::removeOldDBFiles()
{
    for (std::string_view name : {"Orvanta.database", "Orvanta.database.signature", "Orvanta.cud", "main.cvd",
                                  "main.cld", "daily.cvd", "daily.cld", "bytecode.cvd", "bytecode.cld"})
        (void)removeFromDatabaseFolder(name);
}

void OVDefsUpdater::removeDeferredOldFiles()
{
    // An offline run removes the main database too, which no container holds: without the
    // community definitions the engine would otherwise go on loading an old main set.
    for (std::string_view name : {"Orvanta.database", "Orvanta.database.signature", "Orvanta.cud", "main.cvd",
                                  "main.cld", "daily.cvd", "daily.cld", "bytecode.cvd", "bytecode.cld"}) {
        // In a run that installed Orvanta.cud and daily.cvd, those two stay, while daily.cld, the
        // main and bytecode files and an old plist with its signature go.
        if (!installedThisRun_.contains(name))
            (void)removeFromDatabaseFolder(name);
    }
}

bool OVDefsUpdater::passesEngineCheck(const std::filesystem::path& container, std::string_view databaseName)
{
    const auto work = container.parent_path();
    if (databaseName.starts_with("Orvanta")) {
        // The scanner loads the new container as its sole database and scans its own program file.
        // clamscan exits with 0 only if the database loaded and nothing matched, so a container
        // that is broken, or that reports the scanner itself, is rejected.
        const auto scanner = settings_.paths.engineBin() / "clamscan";
        return runTool(scanner, {"--quiet", "--database=" + container.string(), "--", scanner.string()}, work);
    }
    std::string output;
    const bool ran = runTool(settings_.paths.engineBin() / "sigtool", {"--info=" + container.string()}, work, &output);
    (void)ran;  // the verdict is the "Verification OK" line, whatever the exit status
    return output.find("Verification OK") != std::string::npos;
}

void OVDefsUpdater::correctTotalsOnFallBack(std::int64_t incrementsCounted, std::uint64_t incrementsFetched)
{
    const auto counted = static_cast<std::uint64_t>(std::max<std::int64_t>(incrementsCounted, 0));
    // The counted increments are replaced by one full file, and those already fetched no longer
    // count as progress. With 8 files counted, 5 of them increments, and 3 files fetched, 2 of
    // them increments, the total becomes 8 - 5 + 1 = 4 and the fetched count 3 - 2 = 1. The
    // comparisons keep the unsigned subtractions from wrapping below zero.
    totalFilesToDownload_ = totalFilesToDownload_ >= counted ? totalFilesToDownload_ - counted + 1 : 1;
    filesDownloaded_ = filesDownloaded_ >= incrementsFetched ? filesDownloaded_ - incrementsFetched : 0;
}

// ---- The definitions plist -----------------------------------------------------------------------

std::int64_t OVDefsUpdater::checkAvailableUpdatesForPlistDBWithAvailableVersion(std::int64_t available,
                                                                               bool download, bool quiet)
{
    const std::string name(kPlistDatabaseName);
    const std::string signatureName = name + ".signature";
    // Counting and downloading share the decision below, so the count made before a run and the
    // work done in it follow the same rules. The work folder is made in both modes.
    auto work = makeWorkFolder();
    if (!work) {
        writeToLog("Failed to download {}", name);
        return 2;
    }

    bool installed = false;
    bool current = false;
    // The plist is usable only together with its signature, so if either is missing both are
    // fetched again. A "remove first" run skips the comparison and treats the pair as absent.
    if (!removingFirstThisRun_ && itemExists(databaseFolder() / name) && itemExists(databaseFolder() / signatureName)) {
        const auto local = localDatabaseVersion(name);
        // An unreadable plist has local version 0, which is below a real available version, so it
        // is fetched like an outdated one.
        if (local >= available) {
            if (!quiet)
                writeToLog("{} (version {}) is already up to date", name, available);
            if (!download)
                return 0;
            current = true;
        } else {
            if (!quiet) {
                writeToLog("{} (version {}) version {} available", name, local, available);
                messages_ += fmt::format("Need to download {}\n", name);
            }
        }
    } else if (!quiet) {
        messages_ += fmt::format("Need to download {}\n", name);
    }
    if (!download)
        return 1;

    if (!current) {
        auto downloader = makeDownloader(quiet, true);
        // The signature is installed beside the plist, so the downloader has to leave it in the
        // work folder after verifying.
        downloader->setKeepSignatureFile(true);
        const auto path = std::string(kPlistDownloadLocation) + name;
        const auto url = signedDownloadURL(subdomainToUse_, secureTheURL_, path);
        const auto signatureURL = signedDownloadURL(subdomainToUse_, secureTheURL_, path + ".signature");
        const auto fetched = *work / name;
        if (auto result = downloader->downloadFileFromWithSignatureFile(url, signatureURL, fetched); !result) {
            const auto text = fmt::format("Failed to download and/or verify {}", name);
            writeLineToLog(text);
            recordError(DefsUpdaterErrorKind::Failed, text);
        } else {
            writeToLog("{} (version {}) updated", name, available);
            auto fetchedSignature = fetched;
            fetchedSignature += ".signature";
            if (auto moved = installIntoDatabaseFolder(fetched, name); !moved) {
                writeToLog("File ({}) couldn't be moved", fetched.string());
                recordError(DefsUpdaterErrorKind::FileMove,
                            fmt::format("File ({}) couldn't be moved {}", name, moved.error().reason));
            } else if (auto signatureMoved = installIntoDatabaseFolder(fetchedSignature, signatureName);
                       !signatureMoved) {
                writeToLog("File ({}) couldn't be moved", fetchedSignature.string());
                recordError(DefsUpdaterErrorKind::SignatureMove,
                            fmt::format("File ({}) couldn't be moved {}", (databaseFolder() / signatureName).string(),
                                        signatureMoved.error().reason));
            } else {
                // Plist and signature count as one file, matching the 1 returned when counting,
                // and they count only once both are in place.
                ++filesDownloaded_;
                installed = true;
            }
        }
    }
    // defsError_ belongs to the run and is not cleared in this method, so an error recorded by an
    // earlier step also gives 2 here.
    if (defsError_) {
        writeToLog("Failed to download {}", name);
        return 2;
    }
    return installed ? 1 : 0;
}

// ---- Engine-format databases ---------------------------------------------------------------------

std::int64_t OVDefsUpdater::checkAvailableUpdatesFor(std::string_view databaseName, std::int64_t available,
                                                     bool download, bool computeHash, bool quiet)
{
    const std::string name(databaseName);
    const std::string base = baseName(name);
    auto work = makeWorkFolder();
    if (!work) {
        writeToLog("Failed to download {}", name);
        return 2;
    }

    // Applying increments leaves main, daily and bytecode as ".cld" files. When "daily.cvd" is
    // asked for and daily.cld exists, the latter supplies the local version and is the file that
    // gets unpacked.
    std::string installedName = name;
    if (isEngineDatabase(base) && itemExists(databaseFolder() / (base + ".cld")))
        installedName = base + ".cld";

    bool installed = false;
    bool current = false;
    bool fullFile = true;
    if (!removingFirstThisRun_ && itemExists(databaseFolder() / installedName)) {
        const auto local = localDatabaseVersion(installedName);
        // Without a readable version there is no starting point for increments; fullFile stays
        // true and the full file is taken.
        if (local <= 0) {
            messages_ += fmt::format("no local version number for {}\n", base);
        } else if (local >= available) {
            if (!quiet)
                writeToLog("{} DB (version {}) is already up to date", base, available);
            if (!download)
                return 0;
            current = true;
            fullFile = false;
        } else {
            if (!quiet)
                writeToLog("{} DB (version {}) version {} available", base, local, available);
            // Each version step is one increment file. From local version 26 to available version
            // 29 there are 3, for versions 27, 28 and 29, and counting returns that 3 as the
            // number of files to fetch.
            const auto increments = available - local;
            if (increments > settings_.maximumIncrements) {
                // A count like this comes from a broken or hostile version file, not from a real gap.
                writeToLog("{} DB is {} versions behind, more than {} increments; taking the full file", base,
                           increments, settings_.maximumIncrements);
            } else {
                if (!download)
                    return increments;
                fullFile = false;
                switch (applyIncrements(name, installedName, local, available, work->path(), computeHash, quiet)) {
                case IncrementOutcome::Installed:
                    installed = true;
                    break;
                case IncrementOutcome::FallBack:
                    fullFile = true;
                    break;
                // A stop leaves at once, without trying the full file, copying lists or recording
                // an error. The run's end recognises it by the cancelled flag.
                case IncrementOutcome::Stopped:
                    return -1;
                }
            }
        }
    }

    // This is reached when the database is absent, has no readable version, is too many versions
    // behind, or could not be brought up to date by increments. In the last case applyIncrements
    // has already corrected the totals to expect one full file.
    if (fullFile && !current && !installed) {
        if (!quiet)
            messages_ += fmt::format("Need to download the full {}\n", name);
        if (!download)
            return 1;
        installed = installFullFile(name, available, work->path(), quiet);
    }

    // The lists have to match the container now in the database folder, so they are copied after
    // its installation. When the container was already current they are merely compared and
    // repaired if needed, and counting leaves them untouched.
    if (installed && base.starts_with("Orvanta"))
        extractAndCopyFilesFromCudExtractingCudFileFirst(true, work->path());
    else if (current && download && base.starts_with("Orvanta"))
        copyListsUnlessTheyBelongToTheContainer(work->path());
    if (download && defsError_) {
        writeToLog("Failed to download {}", name);
        return 2;
    }
    return installed ? 1 : 0;
}

// Unpacks the installed database, applies the increments to its files, packs them again under a
// new header, and installs the result once it passes the engine's check. Each FallBack return
// first corrects the totals and records no error, so a full download that then succeeds still
// gives a successful run. A new early return has to keep to this.
OVDefsUpdater::IncrementOutcome OVDefsUpdater::applyIncrements(std::string_view databaseName,
                                                               const std::string& installedName, std::int64_t local,
                                                               std::int64_t available,
                                                               const std::filesystem::path& work, bool computeHash,
                                                               bool quiet)
{
    (void)computeHash;  // every rebuilt container carries its real MD5: the engine refuses "X" in some
    const std::string name(databaseName);
    const std::string base = baseName(name);
    const std::int64_t increments = available - local;
    const auto sigtool = settings_.paths.engineBin() / "sigtool";

    if (!runTool(sigtool, {"--unpack=" + (databaseFolder() / installedName).string()}, work)) {
        writeToLog("Couldn't unpack compressed DB file {}", installedName);
        correctTotalsOnFallBack(increments, 0);
        return IncrementOutcome::FallBack;
    }

    std::shared_ptr<OVFileDownloader> downloader = makeDownloader(quiet, name.starts_with("Orvanta"));
    // The shared pointer lets a stopping thread take its own reference, so the downloader stays
    // alive for that thread even if this method returns meanwhile.
    currentDownloadRequest_.store(downloader);
    // The destructor withdraws the downloader on every way out of the method, including the early
    // returns below.
    struct ClearCurrent {
        std::atomic<std::shared_ptr<OVFileDownloader>>& current;
        ~ClearCurrent() { current.store(nullptr); }
    } clearCurrent{currentDownloadRequest_};
    // A stop that arrived before the downloader was reachable still stops its first download.
    if (cancelled_.load())
        return IncrementOutcome::Stopped;

    const auto scripts = work / kScriptsFolderName;
    std::error_code folderError;
    std::filesystem::create_directory(scripts, folderError);
    std::vector<std::filesystem::path> fetched;
    // With base "daily", local 26 and available 28 this fetches daily-27.cdiff and daily-28.cdiff
    // from the mirror's root. For the product's database the names end in ".script" and come from
    // its own folder.
    for (std::int64_t version = local + 1; version <= available; ++version) {
        const auto incrementName =
            fmt::format("{}-{}.{}", base, version, base.starts_with("Orvanta") ? "script" : "cdiff");
        const auto folder = incrementName.starts_with("Orvan") ? kDefsDownloadLocation : kClamavDefsDownloadLocation;
        const auto path = fmt::format("{}{}", folder, incrementName);
        const auto url = signedDownloadURL(subdomainToUse_, secureTheURL_, path);
        const auto signatureURL = signedDownloadURL(subdomainToUse_, secureTheURL_, path + ".signature");
        const auto destination = scripts / incrementName;
        auto result = downloader->downloadFileFromWithSignatureFile(url, signatureURL, destination);
        // The flag is tested before the result because a stopped download may report failure too,
        // and that must not start a download of the full file.
        if (cancelled_.load())
            return IncrementOutcome::Stopped;
        if (!result) {
            writeToLog("Failed to download and verify {}", incrementName);
            correctTotalsOnFallBack(increments, fetched.size());
            updateProgressWithPercentDone(100, "Processing updates…");
            return IncrementOutcome::FallBack;
        }
        fetched.push_back(destination);
        ++filesDownloaded_;
    }

    updateProgressWithPercentDone(0, "Processing updates…");
    // One increment per tool run, in version order: this engine's tool takes a file, not a folder.
    for (const auto& increment : fetched) {
        // The tool runs inside the work folder, so "--datadir=." points at the unpacked files.
        // Each increment builds on the one before it, so the first failure ends the attempt.
        if (!runTool(sigtool, {"--run-cdiff=" + increment.string(), "--datadir=."}, work)) {
            correctTotalsOnFallBack(increments, fetched.size());
            return IncrementOutcome::FallBack;
        }
    }
    // The increments must be gone before the folder is listed, or they would be packed into the
    // new container.
    std::filesystem::remove_all(scripts, folderError);

    const std::string containerName = base + (base.starts_with("Orvanta") ? ".cud" : ".cld");
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(work, folderError))
        entries.push_back(entry.path().filename().string());
    // Sorting makes the order of the archive's entries independent of the order in which the file
    // system lists them.
    std::sort(entries.begin(), entries.end());
    const auto archive = work / kArchiveName;
    // The archive is written into the folder being packed, so it is excluded by name. The "--"
    // keeps an entry whose name starts with a dash from being read as an option.
    std::vector<std::string> tarArguments = {"-czf", archive.string(), "--exclude=" + std::string(kArchiveName), "--"};
    tarArguments.insert(tarArguments.end(), entries.begin(), entries.end());
    if (folderError || entries.empty() || !runTool(settings_.tarProgram, std::move(tarArguments), work)) {
        messages_ += "Repackage failed\n";
        correctTotalsOnFallBack(increments, fetched.size());
        return IncrementOutcome::FallBack;
    }

    // The digest covers the archive alone, since the header that will carry it is written in front
    // of the archive afterwards. An MD5 in hexadecimal has 32 digits, so another length means it
    // could not be computed properly.
    auto md5 = OVFileDigest::md5(archive);
    if (!md5 || md5->size() != 32) {
        writeToLog("Couldn't generate checksum of new compressed db file");
        correctTotalsOnFallBack(increments, fetched.size());
        return IncrementOutcome::FallBack;
    }

    const auto container = work / containerName;
    const auto infoLine = readDatabaseHeaderLine((work / (base + ".info")).string(), settings_.paths);
    bool written = false;
    if (infoLine) {
        const auto header = rebuiltDatabaseHeader(*infoLine, *md5);
        std::ifstream payload(archive, std::ios::binary);
        std::ofstream out(container, std::ios::binary | std::ios::trunc);
        out.write(header.data(), static_cast<std::streamsize>(header.size()));
        out << payload.rdbuf();
        // Flushing brings a late write error, such as a full disk, into the stream's state before
        // it is tested. Both streams close at the end of this block, so the engine's check reads a
        // finished file.
        out.flush();
        written = payload.good() && out.good();
    }
    if (!written) {
        writeToLog("Couldn't write header of new compressed db file");
        correctTotalsOnFallBack(increments, fetched.size());
        return IncrementOutcome::FallBack;
    }

    updateProgressWithPercentDone(0, "Verifying updates…");
    if (!passesEngineCheck(container, name)) {
        writeToLog("DB integrity check failed. Deleting the new compressed db file");
        correctTotalsOnFallBack(increments, fetched.size());
        return IncrementOutcome::FallBack;
    }

    writeToLog("{} DB (version {}) updated", base, available);
    if (auto moved = installIntoDatabaseFolder(container, containerName); !moved) {
        writeToLog("File ({}) couldn't be moved", container.string());
        correctTotalsOnFallBack(increments, fetched.size());
        return IncrementOutcome::FallBack;
    }
    // An update of daily.cvd is installed as daily.cld, so the old daily.cvd goes now that its
    // successor is in place. For Orvanta.cud both names are equal and the rename has already
    // replaced the old file.
    if (containerName != name)
        (void)removeFromDatabaseFolder(name);
    return IncrementOutcome::Installed;
}

bool OVDefsUpdater::installFullFile(std::string_view databaseName, std::int64_t available,
                                    const std::filesystem::path& work, bool quiet)
{
    const std::string name(databaseName);
    const std::string base = baseName(name);
    // The product's files are verified by their signature during the download. Engine databases
    // are fetched without that, and sigtool judges them in passesEngineCheck below.
    auto downloader = makeDownloader(quiet, name.starts_with("Orvanta"));
    const auto folder = name.starts_with("Orvan") ? kDefsDownloadLocation : kClamavDefsDownloadLocation;
    const auto path = fmt::format("{}{}", folder, name);
    const auto url = signedDownloadURL(subdomainToUse_, secureTheURL_, path);
    const auto signatureURL = signedDownloadURL(subdomainToUse_, secureTheURL_, path + ".signature");
    const auto fetched = work / name;
    if (auto result = downloader->downloadFileFromWithSignatureFile(url, signatureURL, fetched); !result) {
        const auto text = fmt::format("Failed to download and/or verify {}", name);
        writeLineToLog(text);
        // No other source is left to fall back on, so failures in this method are recorded as the
        // run's error, unlike those in applyIncrements.
        recordError(DefsUpdaterErrorKind::Failed, text);
        return false;
    }
    updateProgressWithPercentDone(100, "Verifying updates…");
    if (!passesEngineCheck(fetched, name)) {
        writeToLog("DB integrity check failed. Deleting the newly downloaded file");
        recordError(DefsUpdaterErrorKind::Failed, fmt::format("Failed to verify integrity of {}", name));
        return false;
    }

    writeToLog("{} DB (version {}) updated", base, available);
    auto moved = installIntoDatabaseFolder(fetched, name);
    bool movedByTool = false;
    if (!moved) {
        // mv can also copy between file systems, where rename fails. The owner and mode were
        // already applied to the source before the rename was tried.
        movedByTool = runTool(settings_.mvProgram, {"--", fetched.string(), (databaseFolder() / name).string()}, "/");
        if (!movedByTool) {
            writeToLog("File ({}) couldn't be moved using either NSFileManager or system 'mv'", fetched.string());
            recordError(DefsUpdaterErrorKind::Failed,
                        fmt::format("File ({}) couldn't be moved {}", name, moved.error().reason));
            return false;
        }
        // mv bypassed installIntoDatabaseFolder, so its bookkeeping is repeated here. Without it a
        // "remove first" run would delete the new file as an old one.
        installedThisRun_.emplace(name);
        if (stage_)
            stage_->noteInstalled(name);
    }
    // The other forms of this database go only now that the new one is in place.
    for (const auto* extension : {".cld", ".cvd", ".cud"}) {
        // After installing daily.cvd this removes daily.cld and daily.cud. A leftover daily.cld
        // would be preferred by the next run's version check, which would then compare and update
        // the wrong file.
        const auto other = base + extension;
        if (other != name)
            (void)removeFromDatabaseFolder(other);
    }
    ++filesDownloaded_;
    if (movedByTool) {
        log::log("NSFileManager move failed, but we got here because the system 'mv' succeeded {}",
                 moved.error().reason);
        const auto listing = [](const std::filesystem::path& folder) {
            return fmt::format("{}", fmt::join(OVUtils::getContentsOfDirectory(folder.string(), true), ", "));
        };
        log::log("files in current tempdir ({}): {}", work.string(), listing(work));
        log::log("files in database dir ({}): {}", databaseFolder().string(), listing(databaseFolder()));
    }
    return true;
}

// ---- The lists of the product's container --------------------------------------------------------

std::optional<std::filesystem::path> OVDefsUpdater::unpackLists(const std::filesystem::path& workFolder)
{
    // The lists are unpacked into a folder of their own, so no file left from another step is taken
    // for one of them.
    const auto folder = workFolder / kListsFolderName;
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    std::filesystem::create_directory(folder, error);
    // The container is read from the database folder, so a new one must be installed before this
    // is called. During a run that is the staged copy.
    const auto installed = databaseFolder() / kProductDatabaseName;
    if (error || !runTool(settings_.paths.engineBin() / "sigtool", {"--unpack=" + installed.string()}, folder)) {
        // A container that cannot be unpacked leaves the present lists as they are and does not
        // fail the run.
        log::log("Couldn't unpack Orvanta.cud to extract additional files");
        return std::nullopt;
    }
    return folder;
}

void OVDefsUpdater::installLists(const std::filesystem::path& unpacked)
{
    for (std::string_view list : {kIgnoreListName, kFalsePositiveListName}) {
        const auto copy = unpacked / list;
        if (!itemExists(copy)) {
            // The new container has no such list any more: the old one must not stay in force.
            (void)removeFromDatabaseFolder(list);
            log::log("error moving file {} {}", copy.string(), Error::posix(ENOENT, "rename").reason);
            continue;
        }
        // The rename moves the list out of the unpacked folder, so one unpacking serves for one
        // installation. A failure is only logged and the other list is still tried.
        if (auto moved = installIntoDatabaseFolder(copy, list); !moved)
            log::log("error moving file {} {}", copy.string(), moved.error().reason);
    }
}

void OVDefsUpdater::extractAndCopyFilesFromCudExtractingCudFileFirst(bool extractFirst,
                                                                     const std::filesystem::path& workFolder)
{
    // With extractFirst false, workFolder itself must already hold the unpacked lists. A list
    // missing there is taken as absent from the container and its installed copy is removed.
    if (!extractFirst) {
        installLists(workFolder);
        return;
    }
    if (const auto unpacked = unpackLists(workFolder))
        installLists(*unpacked);
}

void OVDefsUpdater::copyListsUnlessTheyBelongToTheContainer(const std::filesystem::path& workFolder)
{
    const auto unpacked = unpackLists(workFolder);
    if (!unpacked)
        return;
    // The comparison has to come before installLists, which moves the unpacked files away. If the
    // container has no Orvanta.fp but one is installed, the contents differ and installLists
    // removes the installed one.
    if (sameContents(*unpacked / kIgnoreListName, databaseFolder() / kIgnoreListName) &&
        sameContents(*unpacked / kFalsePositiveListName, databaseFolder() / kFalsePositiveListName))
        return;
    writeToLog("{} and {} are not those of the installed {}; copying them out of it", kIgnoreListName,
               kFalsePositiveListName, kProductDatabaseName);
    installLists(*unpacked);
}

}  // namespace ov
