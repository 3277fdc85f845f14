/*
 * Replaces the installed scanning engine with one unpacked from an archive whose detached
 * signature checks out. Copying, checking, unpacking and configuring all happen in a private
 * folder beside the installation, so a failure there leaves the running engine alone. Only then is
 * the old engine stopped, its databases moved across if wanted, the two folders swapped and the
 * unit file installed and started. A failure between the stop and the swap starts the old engine
 * again. Callers get a numbered error, while the underlying reason goes to the log.
 */
#include "helper-daemon/EngineInstaller.h"

#include "foundation/downloads/OVSignatureVerifier.h"
#include "helper-daemon/UIHelperAgent.h"
#include "platform/fd/UniqueFd.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/FolderWalk.h"
#include "platform/files/ReadWholeFile.h"
#include "platform/files/TempFolder.h"
#include "platform/install/StagedExecutable.h"
#include "platform/log/Log.h"
#include "platform/process/ProcessSweep.h"
#include "platform/zip/ZipArchive.h"
#include "scanning/EngineArchive.h"
#include "scanning/EngineInstallation.h"
#include "scanning/EngineUnit.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#ifndef OV_VENDOR_PREFIX
#define OV_VENDOR_PREFIX "com.orvanta"
#endif

namespace ov {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{1} << 30;
constexpr std::uint64_t kMaxSignatureBytes = 64 * 1024;
constexpr std::size_t kMaxUnitFileBytes = 1024 * 1024;
// With the default prefix this is "com.orvanta.Orvanta.Engine". installUnit derives from it both
// the unit's place in the system and the name of the file it looks for in the new engine.
constexpr std::string_view kEngineUnitLabel = OV_VENDOR_PREFIX ".Orvanta.Engine";

Error installerError(std::int64_t code, std::string reason)
{
    return Error{std::string(kEngineInstallerErrorDomain), code, std::move(reason)};
}

// Code 6 also covers failures around the unpack: making the work folder, writing the
// configuration, moving the databases and the swap. This form logs nothing, so use it only where
// the reason has already been logged.
Error unpackFailed(const fs::path& archive)
{
    return installerError(6, "Failed to unpack scanning engine from " + archive.string());
}

// The same, once it has logged why.
Error unpackFailed(const fs::path& archive, std::string_view reason)
{
    log::log("Failed to unpack scanning engine from {}: {}", log::loggable(archive.string()), reason);
    return unpackFailed(archive);
}

// Uses lstat, so a symbolic link to a folder does not count as a folder.
bool isFolder(const fs::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// True for an entry of any kind, even a dangling link. An lstat that fails for whatever reason
// reads as absent.
bool isPresent(const fs::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The root-only folder the install works in, removed with everything in it (the old installation
// after the swap) when the install ends.
class WorkFolder {
public:
    explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    // Runs on every return from install, so nothing that must survive may still lie below this
    // path by then.
    ~WorkFolder()
    {
        if (auto removed = removeTreeAt(path_); !removed)
            log::log("Failed to remove {}: {}", path_.string(), removed.error().reason);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Appends one line to the engine daemon's error log; a link there is not followed, and only a
// regular file is written.
void appendLine(const fs::path& file, std::string_view line)
{
    // O_NONBLOCK keeps the open from waiting when a named pipe lies here; the S_ISREG check then
    // rejects whatever opened but is not a regular file.
    const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        // Once the open has succeeded errno may say nothing about a wrong file type, so EINVAL
        // stands in for it.
        log::log("Failed to write to {}: {}", file.string(), Error::posix(fd ? EINVAL : errno, "").reason);
        return;
    }
    std::string text(line);
    text += '\n';
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        log::log("Failed to write to {}: {}", file.string(), Error::posix(errno, "").reason);
}

}  // namespace

// The manager must not be null, since the methods below use it unchecked. Hooks may be left empty;
// each is tested before its call.
EngineInstaller::EngineInstaller(Paths paths, EngineInstallerHooks hooks, std::chrono::milliseconds unpackTimeLimit,
                                 std::unique_ptr<services::ServiceManager> manager)
    : paths_(std::move(paths)), hooks_(std::move(hooks)), unpackTimeLimit_(unpackTimeLimit),
      manager_(std::move(manager))
{
}

// Returns nothing on success. After the swap, trouble with the old folder or the unit is only
// logged; the one error still possible is the missing engine folder at the end.
std::optional<Error> EngineInstaller::install(const UserIdentity& caller, const fs::path& archive, bool keepExistingDB)
{
    const EngineInstallation installation(paths_);
    const fs::path engine = installation.prefix();
    std::error_code ignored;
    fs::create_directories(engine.parent_path(), ignored);
    // Beside the installation, so that the swap is a rename within one file system.
    auto made = makePrivateTempFolder("." + engine.filename().string() + "-install", engine.parent_path());
    if (!made)
        return unpackFailed(archive, made.error().reason);
    const WorkFolder work(*made);

    // 1. What is checked and unpacked is the copy: the caller's file may change at any time.
    const fs::path copy = work.path() / "engine.zip";
    // Every copy failure reaches the caller as code 4, with the cause only in the log.
    if (auto copied = install::copyAsUser(caller, archive, copy, kMaxArchiveBytes, O_RDONLY); !copied) {
        log::log("Can't find scanning engine archive {}: {}", log::loggable(archive.string()), copied.error().reason);
        return installerError(4, "Can't find scanning engine archive " + archive.string());
    }
    // 2. The detached signature, read as text from the copy of "<archive>.signature".
    const fs::path signatureCopy = engineArchiveSignaturePath(copy);
    // One result carries three steps: copying the signature, reading it and checking it against
    // the archive's copy. A missing or unreadable signature therefore ends as code 5, just like a
    // wrong one.
    Expected<void> trusted = install::copyAsUser(caller, engineArchiveSignaturePath(archive), signatureCopy,
                                                 kMaxSignatureBytes, O_RDONLY | O_NOFOLLOW);
    if (trusted) {
        auto text = readRegularFileNoFollow(signatureCopy, kMaxSignatureBytes);
        trusted = text ? OVSignatureVerifier::validateFile(
                             copy, std::string_view(reinterpret_cast<const char*>(text->data()), text->size()),
                             OVSignatureVerifier::builtInPublicKey())
                       : Expected<void>(std::unexpected(text.error()));
    }
    if (!trusted) {
        log::log("Sorry, we don't trust this new scanning engine ({})", trusted.error().reason);
        return installerError(5, "New engine bundle is not signed properly");
    }

    // 3. The unpack, in the work folder: nothing outside it changes yet.
    const UniqueFd archiveFd(::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!archiveFd)
        return unpackFailed(archive, Error::posix(errno, copy.string()).reason);
    const auto deadline = std::chrono::steady_clock::now() + unpackTimeLimit_;
    if (auto unpacked = extractEngineArchive(archiveFd.get(), work.path(), engine.filename().string(), deadline);
        !unpacked) {
        // The domain is compared as well as the code, because another domain may use the same
        // number. Only a timeout becomes code 10; other extraction errors become 6.
        if (unpacked.error().domain == zip::kZipErrorDomain &&
            unpacked.error().code == static_cast<std::int64_t>(zip::ZipErrorKind::TimedOut)) {
            log::log("Unpack engine timed out");
            return installerError(10, "Timed out unpacking scanning engine from " + archive.string());
        }
        return unpackFailed(archive, unpacked.error().reason);
    }
    const fs::path fresh = work.path() / engine.filename();
    // Extraction can succeed without yielding a folder of the engine's name. This must be found
    // out before the stops, while the old engine still runs.
    if (!isFolder(fresh)) {
        log::log("Failed to find engine directory after unpacking");
        return installerError(7, "Failed to find engine directory after unpacking");
    }
    // What belongs to this machine: the engine daemon's configuration names this root's places,
    // and freshclam belongs to the engine account, which no archive records.
    const fs::path freshConfiguration = fresh / installation.clamdConfiguration().lexically_relative(engine);
    // The text is made for the final prefix, not for the work folder, so its paths hold once the
    // swap is done.
    if (auto configured = writeFileAtomically(freshConfiguration, installation.clamdConfigurationText(), 0664);
        !configured)
        return unpackFailed(archive, configured.error().reason);
    if (auto given = giveFreshclamToEngineAccount(fresh / installation.freshclam().lexically_relative(engine)); !given)
        return unpackFailed(archive, given.error().reason);

    // 4. The stops.
    stopEngine();
    if (hooks_.keepAlive)
        hooks_.keepAlive();

    // 5. The databases, the swap, the old installation removed.
    const fs::path databases = installation.databases();
    // Maps a place in the live engine to the same place in the new one: if the engine were
    // /x/engine and the databases /x/engine/db, the relative part "db" would give
    // <work>/engine/db.
    const fs::path freshDatabases = fresh / databases.lexically_relative(engine);
    const fs::path shippedDatabases = work.path() / "shipped-databases";
    bool movedDatabases = false;
    // If the databases path is missing or is a link, nothing is carried over and the engine keeps
    // what the archive shipped.
    if (keepExistingDB && isFolder(databases)) {
        log::log("copying the backup DB from {}", databases.string());
        fs::create_directories(freshDatabases.parent_path(), ignored);
        // A folder cannot be renamed onto one that has content, so shipped databases step aside
        // first. They stay in the work folder and vanish with it.
        const bool shippedAside = !isPresent(freshDatabases) || ::rename(freshDatabases.c_str(), shippedDatabases.c_str()) == 0;
        // If either rename fails, the live databases have not moved, so the old engine can start
        // again with them.
        if (!shippedAside || ::rename(databases.c_str(), freshDatabases.c_str()) != 0) {
            log::log("Failed to move the databases into the new engine: {}", Error::posix(errno, databases.string()).reason);
            startOldEngine();
            return unpackFailed(archive);
        }
        movedDatabases = true;
    }
    if (hooks_.keepAlive)
        hooks_.keepAlive();
    const bool replacing = isPresent(engine);
    // RENAME_EXCHANGE needs both names to exist, hence the plain rename for a first install. The
    // exchange is atomic: the engine's path never goes missing between old and new.
    const int swapped = replacing ? ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, engine.c_str(), RENAME_EXCHANGE)
                                  : ::rename(fresh.c_str(), engine.c_str());
    if (swapped != 0) {
        log::log("Failed to put the new engine in place: {}", Error::posix(errno, engine.string()).reason);
        // The old engine needs its databases back before startOldEngine runs.
        if (movedDatabases && ::rename(freshDatabases.c_str(), databases.c_str()) != 0)
            log::log("Failed to move the databases back from {}: {}", freshDatabases.string(),
                     Error::posix(errno, databases.string()).reason);
        startOldEngine();
        return unpackFailed(archive);
    }
    // The old installation now lies where the new one was unpacked.
    if (replacing) {
        // Anything that cannot be removed here is tried again when the work folder is removed.
        if (auto removed = removeTreeAt(fresh); !removed)
            log::log("Failed to remove the old engine: {}", removed.error().reason);
    }
    if (hooks_.keepAlive)
        hooks_.keepAlive();

    // 6. The unit.
    installUnit();
    if (hooks_.installed)
        hooks_.installed();
    if (hooks_.keepAlive)
        hooks_.keepAlive();
    if (!isFolder(engine)) {
        log::log("Failed to find engine directory after unpacking");
        return installerError(7, "Failed to find engine directory after unpacking");
    }
    log::log("Installed the scanning engine from {}", log::loggable(archive.string()));
    return std::nullopt;
}

// Scans end first, then the unit through its manager, and only then are leftover processes killed,
// so that the manager does not take a killed daemon for a crash. Failures are logged and the
// install goes on.
void EngineInstaller::stopEngine()
{
    const EngineInstallation installation(paths_);
    if (hooks_.stopScans)
        hooks_.stopScans();
    if (auto stopped = manager_->stopUnit(engineUnit(paths_)); !services::isDoneOrUnmanaged(stopped))
        log::log("Stopping {}: {}", engineUnit(paths_).name, stopped.error().reason);
    // The launchers exec the system's engine programs under their own paths as argv[0].
    const process::SweepResult swept = process::killProcessesRunningFrom(installation.prefix());
    if (swept.signalled > 0)
        log::log("Stopped {} engine processes ({} ended)", swept.signalled, swept.ended);
    // ENOENT is no failure: the daemon may have removed its socket itself or never have run.
    if (::unlink(installation.clamdSocket().c_str()) != 0 && errno != ENOENT)
        log::log("Failed to remove {}: {}", installation.clamdSocket().string(), Error::posix(errno, "").reason);
    stopUIHelperAgentsAndRemoveJobFile(*manager_, paths_);
}

// For failures after stopEngine but before a completed swap, while the old folder is still in
// place. A failed start is only logged, since install already returns its own error.
void EngineInstaller::startOldEngine()
{
    if (auto started = manager_->startUnit(engineUnit(paths_)); !services::isDoneOrUnmanaged(started))
        log::log("Starting {} again: {}", engineUnit(paths_).name, started.error().reason);
}

// Moves the unit file out of the new engine into the system's unit folder, then reloads, enables
// and starts. Each of these last three is tried even if the one before failed.
void EngineInstaller::installUnit()
{
    const services::Unit unit = engineUnit(paths_);
    const fs::path target = paths_.systemUnit(kEngineUnitLabel);
    const fs::path shipped = paths_.engine() / target.filename();
    auto text = readRegularFileNoFollow(shipped, kMaxUnitFileBytes);
    if (text) {
        std::error_code ignored;
        fs::create_directories(target.parent_path(), ignored);
        // The shipped file is unlinked only after the target is written, so a failed write does
        // not lose it.
        if (auto written = writeFileAtomically(target, *text, 0644); !written)
            log::log("Failed to install {}: {}", target.string(), written.error().reason);
        else
            (void)::unlink(shipped.c_str());
    } else {
        log::log("The new engine has no unit file {}: {}", shipped.string(), text.error().reason);
    }
    // A unit left by an earlier install is still used when the new engine brings none; with
    // neither there is nothing to start.
    if (!isPresent(target))
        return;
    // Written before the start, so the line precedes what the new daemon logs.
    appendLine(paths_.logs() / kClamdErrorLogName, kEngineReinstallLine);
    // The reload comes before enabling and starting, or the manager could act on the unit text it
    // read earlier.
    if (auto reloaded = manager_->reloadUnitFiles(services::Unit::Scope::System); !services::isDoneOrUnmanaged(reloaded))
        log::log("Reloading the unit files: {}", reloaded.error().reason);
    if (auto enabled = manager_->enableUnit(unit); !services::isDoneOrUnmanaged(enabled))
        log::log("Enabling {}: {}", unit.name, enabled.error().reason);
    if (auto started = manager_->startUnit(unit); !services::isDoneOrUnmanaged(started))
        log::log("Starting {}: {}", unit.name, started.error().reason);
}

}  // namespace ov
