#include "helper-daemon/DiagnosticsService.h"

#include "foundation/commands/Common.h"
#include "helper-daemon/DaemonCommandTable.h"
#include "platform/dispatch/MainQueueObject.h"
#include "foundation/data/OVDataAES.h"
#include "foundation/logstore/OVLogger.h"
#include "foundation/OVUtils.h"
#include "foundation/data/SqliteDatabase.h"
#include "helper-daemon/DiagnosticsTexts.h"
#include "helper-daemon/FileServices.h"
#include "platform/files/ReadWholeFile.h"
#include "platform/files/TempFolder.h"
#include "platform/fd/UniqueFd.h"
#include "platform/log/Log.h"
#include "platform/plist/PropertyList.h"
#include "platform/plist/Utf8.h"
#include "platform/process/Process.h"
#include "platform/security/authorization/CallerPermissions.h"
#include "platform/session/Users.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#ifndef OV_VENDOR_PREFIX
#error "OV_VENDOR_PREFIX (the build's ORVANTA_VENDOR_PREFIX) must be defined for the daemon library"
#endif

namespace ov {
namespace {

namespace fs = std::filesystem;

// Copies stream through one buffer of this size.
constexpr std::size_t kCopyPieceBytes = 1u << 20;
// "authdb.plist" is read back with this cap; polkit's descriptions of the product's actions take
// a few kilobytes.
constexpr std::size_t kMaxAuthDBBytes = 4u << 20;
// The private folders below the temporary folder.
constexpr std::string_view kPrivateFolderPrefix = "OrvantaDiagnostics";
// What zip runs with: nothing of the daemon's own environment (ZIPOPT, for one, changes options).
const std::vector<std::string> kToolEnvironment = {"LC_ALL=C", "PATH=/usr/bin:/bin"};

std::unexpected<Error> diagnosticsError(std::int64_t code, std::string reason)
{
    return fail(std::string(kCollectDiagnosticsErrorDomain), code, std::move(reason));
}

// "256 MiB", or "1000 bytes" for a size that is no whole number of MiB.
std::string sizeText(std::uint64_t bytes)
{
    if (bytes != 0 && bytes % (1u << 20) == 0)
        return fmt::format("{} MiB", bytes >> 20);
    return fmt::format("{} bytes", bytes);
}

// The entry names of an open folder (without "." and ".."), sorted; empty when it cannot be listed.
std::vector<std::string> namesIn(int folder)
{
    std::vector<std::string> names;
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return names;
    DIR* listing = ::fdopendir(copy);
    if (listing == nullptr) {
        ::close(copy);
        return names;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(listing);
    // In name order, so that what a cap leaves out does not depend on the file system.
    std::sort(names.begin(), names.end());
    return names;
}

UniqueFd openFolderAt(int parent, const std::string& name)
{
    return UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Writes `bytes` to a new file `name` of the open folder (which only root can write).
Expected<void> writeNewFile(int folder, const std::string& name, std::span<const std::uint8_t> bytes)
{
    UniqueFd out(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        return failPosix("create " + name);
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t n = ::write(out.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0)
            return failPosix("write " + name);
        written += static_cast<std::size_t>(n);
    }
    if (out.close() != 0)
        return failPosix("write " + name);
    return {};
}

// Removes a folder and everything in it, never following a link out of it.
void removeFolder(const fs::path& folder)
{
    if (auto emptied = emptyFolder(folder, std::nullopt); !emptied)
        log::log("Cannot empty {}: {}", log::loggable(folder.string()), emptied.error().reason);
    if (::rmdir(folder.c_str()) != 0)
        log::log("Cannot remove {}: {}", log::loggable(folder.string()), Error::posix(errno, "rmdir").reason);
}

// A folder made for one request, removed with everything in it when the request ends (unless
// kept).
class ScopedFolder {
public:
    explicit ScopedFolder(fs::path path) : path_(std::move(path)) {}
    ~ScopedFolder()
    {
        if (!path_.empty())
            removeFolder(path_);
    }
    ScopedFolder(const ScopedFolder&) = delete;
    ScopedFolder& operator=(const ScopedFolder&) = delete;

    const fs::path& path() const { return path_; }
    // The folder stays when the request ends.
    void keep() { path_.clear(); }

private:
    fs::path path_;
};

// "diagnosticserror.txt" of one request: every failure and cap of the collection, one line each.
// Lines that come before the working folder exists wait in memory.
class Journal {
public:
    // Opens the journal in the working folder and writes what waited.
    [[nodiscard]] Expected<void> open(int workFolder)
    {
        const std::string name(kDiagnosticsErrorFileName);
        fd_.reset(::openat(workFolder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                           0600));
        if (!fd_)
            return failPosix("create " + name);
        for (const std::string& line : waiting_)
            put(line);
        waiting_.clear();
        return {};
    }

    // A line of outside text, logged too (the first kMaxLoggedFailures of a request: a tree of
    // many unreadable entries must not flood the daemon's log).
    void failure(std::string_view text)
    {
        if (logged_ < kMaxLoggedFailures)
            log::log("Diagnostics: {}", log::loggable(text));
        else if (logged_ == kMaxLoggedFailures)
            log::log("Diagnostics: further failures of this collection are only in its {}", kDiagnosticsErrorFileName);
        ++logged_;
        line(text);
    }

    void line(std::string_view text)
    {
        std::string entry = log::loggable(text);
        if (!fd_) {
            waiting_.push_back(std::move(entry));
            return;
        }
        put(entry);
    }

private:
    void put(const std::string& entry)
    {
        const std::string text = entry + "\n";
        // A journal that cannot be written loses only its own lines; the collection goes on.
        (void)!::write(fd_.get(), text.data(), text.size());
    }

    static constexpr std::size_t kMaxLoggedFailures = 100;

    UniqueFd fd_;
    std::vector<std::string> waiting_;
    std::size_t logged_ = 0;
};

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;

    static std::optional<FileIdentity> of(const fs::path& path)
    {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0)
            return std::nullopt;
        return FileIdentity{info.st_dev, info.st_ino};
    }
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The scan-log store's files. The daemon holds the store open through SQLite, whose locks are
// POSIX locks of the process: closing any other descriptor of those files in the daemon would
// drop them, and a reader elsewhere could then reset the store under the daemon. So the database
// is copied as a snapshot made through SQLite (which keeps its locks across connections), and
// its -wal and -shm files, which the snapshot takes in, are not copied. Found by identity, so a
// requested path or a link to them is caught as well. Taken with lstat only, never opened.
struct LogStoreFiles {
    fs::path database;
    std::optional<FileIdentity> databaseIdentity;
    std::vector<FileIdentity> sidecars;

    static LogStoreFiles at(const fs::path& database)
    {
        LogStoreFiles files{database, FileIdentity::of(database), {}};
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
            if (auto sidecar = FileIdentity::of(database.string() + suffix))
                files.sidecars.push_back(*sidecar);
        }
        return files;
    }
};

// The copies of one request, with their caps.
class Copier {
public:
    // `privateFolder`, which holds the working folder, is never copied into itself (a request for
    // the temporary folder).
    Copier(const DiagnosticsLimits& limits, Journal& journal, fs::path workPath, LogStoreFiles store,
           std::optional<FileIdentity> privateFolder)
        : limits_(limits), journal_(journal), workPath_(std::move(workPath)), store_(std::move(store)),
          privateFolder_(privateFolder), buffer_(kCopyPieceBytes)
    {
    }

    // Copies the item at the absolute `path` to the same path below the working folder.
    void copyPath(int workFolder, const std::string& path)
    {
        if (stopped_)
            return;
        std::string trimmed = path;
        while (trimmed.size() > 1 && trimmed.back() == '/')
            trimmed.pop_back();
        const fs::path source(trimmed);
        bool climbs = false;
        for (const fs::path& component : source)
            climbs = climbs || component == "..";
        if (!source.is_absolute() || climbs) {
            copyFailed(fmt::format("{}: not an absolute path without \"..\"", path));
            return;
        }
        auto item = openItemInFolder(source);
        if (!item) {
            copyFailed(item.error().reason);
            return;
        }
        // Nothing is made for a path that is not there.
        struct stat info {};
        if (::fstatat(item->folder.get(), item->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            copyFailed(Error::posix(errno, trimmed).reason);
            return;
        }
        auto destination = makeFoldersBelow(workFolder, source.parent_path());
        if (!destination) {
            copyFailed(fmt::format("{}: {}", path, destination.error().reason));
            return;
        }
        copyItem(item->folder.get(), item->name, destination->get(), trimmed, 0);
    }

private:
    void copyFailed(std::string_view reason) { journal_.failure(fmt::format("error copying file {}", reason)); }

    // Counts one more entry; false (and one line) once the cap of entries is reached.
    bool takeEntry()
    {
        if (entries_ < limits_.maxEntries) {
            ++entries_;
            return true;
        }
        stop(fmt::format("copying stopped: {} entries copied, the most one collection takes", limits_.maxEntries));
        return false;
    }

    void stop(std::string_view why)
    {
        if (!stopped_)
            journal_.failure(why);
        stopped_ = true;
    }

    // The folders of `folder` (absolute) below the working folder, made as needed; the innermost
    // is returned open.
    static Expected<UniqueFd> makeFoldersBelow(int workFolder, const fs::path& folder)
    {
        UniqueFd current(::fcntl(workFolder, F_DUPFD_CLOEXEC, 0));
        if (!current)
            return failPosix("open the working folder");
        for (const fs::path& component : folder.relative_path()) {
            const std::string name = component.string();
            if (name.empty() || name == ".")
                continue;
            if (::mkdirat(current.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
                return failPosix("create the copy's folder " + name);
            UniqueFd next = openFolderAt(current.get(), name);
            if (!next)
                return failPosix("open the copy's folder " + name);
            current = std::move(next);
        }
        return current;
    }

    void copyItem(int from, const std::string& name, int to, const std::string& path, std::size_t depth)
    {
        if (stopped_)
            return;
        struct stat info {};
        if (::fstatat(from, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            copyFailed(Error::posix(errno, path).reason);
            return;
        }
        const FileIdentity identity{info.st_dev, info.st_ino};
        if (S_ISREG(info.st_mode) &&
            std::find(store_.sidecars.begin(), store_.sidecars.end(), identity) != store_.sidecars.end())
            return;
        if (S_ISDIR(info.st_mode) && privateFolder_ == identity)
            return;
        if (!takeEntry())
            return;
        if (S_ISREG(info.st_mode) && store_.databaseIdentity == identity)
            copyStoreSnapshot(path, static_cast<std::uint64_t>(info.st_size));
        else if (S_ISREG(info.st_mode))
            copyFile(from, name, to, path);
        else if (S_ISDIR(info.st_mode))
            copyFolder(from, name, to, path, depth);
        else if (S_ISLNK(info.st_mode))
            copyLink(from, name, to, path, info);
        else
            copyFailed(fmt::format("{}: a named pipe, socket or device is not copied", path));
    }

    // Whether a file of `size` bytes may be copied; a line (or the stop) when it may not.
    bool fitsTheCaps(const std::string& path, std::uint64_t size)
    {
        if (size > limits_.maxFileBytes) {
            copyFailed(fmt::format("{}: {} bytes, more than the {} one file may take", path, size,
                                   sizeText(limits_.maxFileBytes)));
            return false;
        }
        if (bytes_ + size > limits_.maxTotalBytes) {
            stop(fmt::format("copying stopped at {}: the collection has reached its {}", path,
                             sizeText(limits_.maxTotalBytes)));
            return false;
        }
        return true;
    }

    void copyFile(int from, const std::string& name, int to, const std::string& path)
    {
        // O_NONBLOCK: should the file have become a named pipe since it was looked at, the open
        // does not wait for a writer, and fstat below tells.
        UniqueFd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!in) {
            copyFailed(Error::posix(errno, path).reason);
            return;
        }
        struct stat info {};
        if (::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            copyFailed(fmt::format("{}: no longer a regular file", path));
            return;
        }
        const auto size = static_cast<std::uint64_t>(info.st_size);
        if (!fitsTheCaps(path, size))
            return;
        UniqueFd out(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) {
            copyFailed(Error::posix(errno, path).reason);
            return;
        }
        // A file that grows while it is copied is cut at the cap.
        std::uint64_t copied = 0;
        const std::uint64_t cap = std::min(limits_.maxFileBytes, limits_.maxTotalBytes - bytes_);
        while (true) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), cap - copied + 1));
            const ssize_t n = ::read(in.get(), buffer_.data(), want);
            if (n < 0) {
                copyFailed(Error::posix(errno, path).reason);
                break;
            }
            if (n == 0)
                break;
            const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), cap - copied));
            if (!writeAll(out.get(), kept)) {
                copyFailed(Error::posix(errno, path).reason);
                break;
            }
            copied += kept;
            if (kept < static_cast<std::size_t>(n)) {
                copyFailed(fmt::format("{}: grew past {} while it was copied; the copy ends there", path,
                                       sizeText(cap)));
                break;
            }
        }
        bytes_ += copied;
        const std::array<timespec, 2> times = {info.st_atim, info.st_mtim};
        (void)::futimens(out.get(), times.data());  // the times only help the reader
    }

    void copyStoreSnapshot(const std::string& path, std::uint64_t size)
    {
        if (!fitsTheCaps(path, size))
            return;
        const fs::path destination = workPath_ / fs::path(path).relative_path();
        auto database = SqliteDatabase::open(store_.database, SqliteDatabase::OpenMode::ReadOnly, true);
        if (!database) {
            copyFailed(fmt::format("{}: {}", path, database.error().reason));
            return;
        }
        (*database)->setBusyTimeout(std::chrono::seconds(5));
        if (auto kept = (*database)->setNoCheckpointOnClose(true); !kept) {
            copyFailed(fmt::format("{}: {}", path, kept.error().reason));
            return;
        }
        auto vacuum = (*database)->prepare("VACUUM INTO ?1");
        if (!vacuum) {
            copyFailed(fmt::format("{}: {}", path, vacuum.error().reason));
            return;
        }
        (*vacuum)->bind(1, destination.string());
        if (auto made = (*vacuum)->run(); !made) {
            copyFailed(fmt::format("{}: {}", path, made.error().reason));
            return;
        }
        struct stat made {};
        if (::lstat(destination.c_str(), &made) == 0)
            bytes_ += static_cast<std::uint64_t>(made.st_size);
    }

    bool writeAll(int fd, std::size_t size)
    {
        for (std::size_t written = 0; written < size;) {
            const ssize_t n = ::write(fd, buffer_.data() + written, size - written);
            if (n < 0)
                return false;
            written += static_cast<std::size_t>(n);
        }
        return true;
    }

    void copyFolder(int from, const std::string& name, int to, const std::string& path, std::size_t depth)
    {
        if (depth >= limits_.maxFolderDepth) {
            copyFailed(fmt::format("{}: deeper than {} folders below a collected path; not copied", path,
                                   limits_.maxFolderDepth));
            return;
        }
        UniqueFd in = openFolderAt(from, name);
        if (!in) {
            copyFailed(Error::posix(errno, path).reason);
            return;
        }
        // A folder copied before (a path below one collected already) takes the new entries.
        if (::mkdirat(to, name.c_str(), 0700) != 0 && errno != EEXIST) {
            copyFailed(Error::posix(errno, path).reason);
            return;
        }
        UniqueFd out = openFolderAt(to, name);
        if (!out) {
            copyFailed(Error::posix(errno, path).reason);
            return;
        }
        for (const std::string& entry : namesIn(in.get())) {
            if (stopped_)
                return;
            copyItem(in.get(), entry, out.get(), path + "/" + entry, depth + 1);
        }
        struct stat info {};
        if (::fstat(in.get(), &info) == 0) {
            const std::array<timespec, 2> times = {info.st_atim, info.st_mtim};
            (void)::futimens(out.get(), times.data());  // the times only help the reader
        }
    }

    void copyLink(int from, const std::string& name, int to, const std::string& path, const struct stat& info)
    {
        // Linux keeps a link's target within PATH_MAX bytes.
        std::vector<char> target(PATH_MAX + 1);
        const ssize_t length = ::readlinkat(from, name.c_str(), target.data(), target.size() - 1);
        if (length < 0 || static_cast<std::size_t>(length) >= target.size() - 1) {
            copyFailed(Error::posix(length < 0 ? errno : EIO, path).reason);
            return;
        }
        target[static_cast<std::size_t>(length)] = '\0';
        if (::symlinkat(target.data(), to, name.c_str()) != 0) {
            copyFailed(Error::posix(errno, path).reason);
            return;
        }
        const std::array<timespec, 2> times = {info.st_atim, info.st_mtim};
        (void)::utimensat(to, name.c_str(), times.data(), AT_SYMLINK_NOFOLLOW);  // the times only help the reader
    }

    const DiagnosticsLimits& limits_;
    Journal& journal_;
    const fs::path workPath_;
    const LogStoreFiles store_;
    const std::optional<FileIdentity> privateFolder_;
    std::vector<char> buffer_;
    std::uint64_t entries_ = 0;
    std::uint64_t bytes_ = 0;
    bool stopped_ = false;
};

// Folders 0777 and files 0666 below the open folder (links keep theirs), so that whoever unpacks
// the archive can read everything. Only root can reach these folders.
void openUpModes(int folder, std::size_t depthLeft)
{
    for (const std::string& name : namesIn(folder)) {
        struct stat info {};
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(info.st_mode)) {
            (void)::fchmodat(folder, name.c_str(), 0777, 0);
            if (UniqueFd inner = openFolderAt(folder, name); inner && depthLeft > 0)
                openUpModes(inner.get(), depthLeft - 1);
        } else if (S_ISREG(info.st_mode)) {
            (void)::fchmodat(folder, name.c_str(), 0666, 0);
        }
    }
}

// A regular file below an absolute path, opened without following any link on the way.
Expected<UniqueFd> openRegularFile(const fs::path& path)
{
    OV_TRY_ASSIGN(item, openItemInFolder(path));
    UniqueFd fd(::openat(item.folder.get(), item.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return failPosix(path.string());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return failPosix(path.string());
    if (!S_ISREG(info.st_mode))
        return failPosix(EINVAL, path.string() + " (not a regular file)");
    return fd;
}

// Reads at most `limit` bytes of an open file; EFBIG when it holds more.
Expected<std::string> readAtMost(int fd, std::size_t limit, const std::string& what)
{
    std::string text;
    std::array<char, 65536> piece{};
    while (true) {
        const ssize_t n = ::read(fd, piece.data(), piece.size());
        if (n < 0)
            return failPosix(what);
        if (n == 0)
            return text;
        if (text.size() + static_cast<std::size_t>(n) > limit)
            return failPosix(EFBIG, what);
        text.append(piece.data(), static_cast<std::size_t>(n));
    }
}

// "Cron": every table below the folder, relative path to its lines.
Dictionary cronTables(const fs::path& folder, const DiagnosticsLimits& limits, Journal& journal)
{
    Dictionary tables;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return tables;
    for (const std::string& relative : OVUtils::getContentsOfDirectory(folder.string(), true, false)) {
        const fs::path path = folder / relative;
        auto fd = openRegularFile(path);
        if (!fd) {
            // Folders hold the tables; anything else is not one.
            continue;
        }
        auto text = readAtMost(fd->get(), limits.maxCronTableBytes, path.string());
        if (!text) {
            journal.failure(fmt::format("cron table {} not read: {}", path.string(), text.error().reason));
            continue;
        }
        Array lines;
        for (std::string& line : cronTableLines(*text))
            lines.emplace_back(std::move(line));
        tables.set(displayableUtf8(relative), Value(std::move(lines)));
    }
    return tables;
}

// "/private/var/root": root's home folder listed with full paths, at most the cap of entries.
Array rootHomeListing(const Paths& paths, const DiagnosticsLimits& limits, Journal& journal)
{
    Array listing;
    const auto home = session::homeFolderOfUid(paths.etcRoot(), 0);
    if (!home)
        return listing;
    const std::vector<std::string> entries = OVUtils::getContentsOfDirectory(home->string(), true, true);
    for (const std::string& entry : entries) {
        if (listing.size() == limits.maxEntries) {
            journal.failure(fmt::format("the listing of {} stops after {} of its {} entries", home->string(),
                                        limits.maxEntries, entries.size()));
            break;
        }
        listing.emplace_back(displayableUtf8(entry));
    }
    return listing;
}

// The product's crash reports below `folder`, searched recursively within the caps; a folder any
// user may write (apport's is world-writable) cannot make the search endless.
void addCrashReports(const fs::path& folder, const DiagnosticsLimits& limits, Journal& journal,
                     std::vector<std::string>& paths)
{
    UniqueFd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top)
        return;
    std::uint64_t visited = 0;
    bool capped = false;
    auto search = [&](auto& self, int at, const std::string& prefix, std::size_t depth) -> void {
        for (const std::string& name : namesIn(at)) {
            if (++visited > limits.maxEntries) {
                capped = true;
                return;
            }
            const std::string relative = prefix.empty() ? name : prefix + "/" + name;
            // A matching folder is copied with everything in it, so it is not searched.
            if (isProductCrashReport(relative, OV_VENDOR_PREFIX)) {
                paths.push_back((folder / relative).string());
                continue;
            }
            struct stat info {};
            if (depth + 1 < limits.maxFolderDepth && ::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(info.st_mode)) {
                if (UniqueFd inner = openFolderAt(at, name))
                    self(self, inner.get(), relative, depth + 1);
            }
            if (capped)
                return;
        }
    };
    search(search, top.get(), "", 0);
    if (capped)
        journal.failure(fmt::format("the search of {} for crash reports stops after {} entries", folder.string(),
                                    limits.maxEntries));
}

// "authdb.plist": polkit's description of every action, keyed by action.
Dictionary polkitActions(const DiagnosticsSources& sources, Journal& journal)
{
    Dictionary actions;
    for (const std::string& action : sources.actions) {
        process::LaunchSpec spec;
        spec.program = sources.polkit.pkaction;
        spec.arguments = {"--verbose", "--action-id", action};
        spec.environment = sources.polkit.environment;
        spec.timeLimit = sources.limits.pkactionTimeLimit;
        auto result = process::run(std::move(spec));
        if (!result) {
            journal.failure(fmt::format("pkaction for {} could not run: {}", action, result.error().reason));
            continue;
        }
        const process::Termination& end = result->termination;
        if (end.timedOut) {
            journal.failure(fmt::format("pkaction for {} ran out of its {} ms", action,
                                        sources.limits.pkactionTimeLimit.count()));
            continue;
        }
        if (!end.exited || end.exitCode != 0) {
            const std::string_view error = result->standardError;
            journal.failure(fmt::format("pkaction for {} failed: {}", action, error.substr(0, error.find('\n'))));
            continue;
        }
        actions.set(action, Value(polkitActionDescription(result->standardOutput)));
    }
    return actions;
}

// Step 5: "authdb.plist" written, then read back into the report.
void addAuthorizationDatabase(const DiagnosticsSources& sources, int workFolder, const fs::path& workPath,
                              Dictionary& report, Journal& journal)
{
    const std::string name(kAuthDBFileName);
    auto bytes = serializePropertyList(Value(polkitActions(sources, journal)), PropertyListFormat::Xml);
    if (!bytes) {
        journal.failure(fmt::format("{} not written: {}", name, bytes.error().reason));
    } else if (auto written = writeNewFile(workFolder, name, *bytes); !written) {
        journal.failure(fmt::format("{} not written: {}", name, written.error().reason));
    }
    auto read = readWholeFile(workPath / name, kMaxAuthDBBytes);
    if (!read) {
        report.set(std::string(kAuthorisationDBContentsKey),
                   Value(fmt::format("Error getting authDB contents: {}", displayableUtf8(read.error().reason))));
        return;
    }
    if (auto contents = dictionaryRepresentation(*read)) {
        report.set(std::string(kAuthorisationDBContentsKey), Value(std::move(*contents)));
        return;
    }
    report.set(std::string(kAuthorisationDBContentsKey),
               Value(std::string("Error getting authDB contents: not a property list dictionary")));
}

// Step 6: the report as an XML property list. A value the format cannot hold (text that is not
// UTF-8, a date beyond its range) is left out with a line; the rest is written.
void writeReport(Dictionary report, int workFolder, const std::string& name, Journal& journal)
{
    auto bytes = serializePropertyList(Value(report), PropertyListFormat::Xml);
    if (!bytes) {
        Dictionary writable;
        for (auto& [key, value] : report) {
            if (auto alone = serializePropertyList(Value(Dictionary{{key, value}}), PropertyListFormat::Xml); !alone) {
                journal.failure(fmt::format("the report's value for {} cannot be written: {}", displayableUtf8(key),
                                            alone.error().reason));
                continue;
            }
            writable.set(key, std::move(value));
        }
        bytes = serializePropertyList(Value(writable), PropertyListFormat::Xml);
    }
    if (!bytes) {
        journal.failure(fmt::format("{} not written: {}", name, bytes.error().reason));
        return;
    }
    if (auto written = writeNewFile(workFolder, name, *bytes); !written)
        journal.failure(fmt::format("{} not written: {}", name, written.error().reason));
}

// Step 11: the archive and its folder become the requester's (archive 0600, folder 0700).
Expected<void> handOver(const fs::path& folder, const std::string& archiveName, const DiagnosticsRequester& requester)
{
    UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folderFd)
        return failPosix("open " + folder.string());
    UniqueFd archive(::openat(folderFd.get(), archiveName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!archive)
        return failPosix("open the archive " + archiveName);
    struct stat info {};
    if (::fstat(archive.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return failPosix(EINVAL, "use the archive " + archiveName);
    if (::fchown(archive.get(), requester.uid, requester.gid) != 0 || ::fchmod(archive.get(), 0600) != 0)
        return failPosix("give the archive to uid " + std::to_string(requester.uid));
    if (::fchown(folderFd.get(), requester.uid, requester.gid) != 0 || ::fchmod(folderFd.get(), 0700) != 0)
        return failPosix("give " + folder.string() + " to uid " + std::to_string(requester.uid));
    return {};
}

}  // namespace

DiagnosticsSources DiagnosticsSources::forPaths(const Paths& paths)
{
    DiagnosticsSources sources;
    sources.paths = paths;
    sources.cronTables = paths.cronTables();
    sources.crashFolders = paths.crashReportFolders();
    std::set<std::string> actions;
    Common::enumerateRightsUsingBlock(
        [&](std::string_view rightName, std::string_view, std::string_view) { actions.emplace(rightName); });
    actions.emplace(kAdministerRightName);
    sources.actions.assign(actions.begin(), actions.end());
    return sources;
}

std::shared_ptr<DiagnosticsService> makeDiagnosticsService(const ServiceContext& context, DaemonCommandTable& table)
{
    auto service = dispatch::makeMainQueueObject<DiagnosticsService>(DiagnosticsSources::forPaths(context.paths));
    // The command's own right, from its authorization form; the archive goes to the caller.
    table.bind<protocols::helper_tool::kCollectDiagnostics, &DiagnosticsService::collectDiagnostics>(
        service, CommandPolicy::rightFromArgument(4));
    return service;
}

DiagnosticsService::DiagnosticsService(DiagnosticsSources sources) : sources_(std::move(sources)) {}

void DiagnosticsService::collectDiagnostics(const protocols::Caller& caller, Dictionary report,
                                            std::optional<std::vector<std::string>> additionalFiles, bool andLogFiles,
                                            const protocols::Number& reference, const std::optional<Data>&,
                                            protocols::Reply<std::optional<Error>, std::optional<std::string>> reply) const
{
    // The reference names the files: only a whole number of at least 0 may.
    const std::optional<std::int64_t> number = reference.integerValue();
    if (!number || *number < 0) {
        log::log("Diagnostics refused for pid {}: the reference {} is not a whole number of at least 0",
                 caller.peer.pid, reference.doubleValue());
        reply.send(diagnosticsError(kDiagnosticsReferenceRefused,
                                    "The reference of a diagnostics collection must be a whole number of at least 0.")
                       .error(),
                   std::nullopt);
        return;
    }
    DiagnosticsRequest request;
    request.report = std::move(report);
    request.requestedFiles = std::move(additionalFiles).value_or(std::vector<std::string>{});
    request.andLogFiles = andLogFiles;
    request.reference = static_cast<std::uint64_t>(*number);
    auto archive = collect(request, DiagnosticsRequester{caller.peer.uid, caller.peer.gid});
    if (!archive) {
        reply.send(std::move(archive.error()), std::nullopt);
        return;
    }
    reply.send(std::nullopt, archive->string());
}

Expected<fs::path> DiagnosticsService::collect(const DiagnosticsRequest& request,
                                               const DiagnosticsRequester& requester) const
{
    const Paths& paths = sources_.paths;
    const DiagnosticsLimits& limits = sources_.limits;
    const std::string_view kind = request.requestedFiles.empty() ? kDiagnosticsKind : kRequestedFilesKind;
    const std::string folderName = diagnosticsFolderName(kind, request.reference);
    log::log("Collecting diagnostics {} for uid {}", folderName, requester.uid);
    Journal journal;

    // The report's own additions.
    Dictionary report = request.report;
    Array profiles;
    for (std::string& line : OVUtils::getInstalledProfiles().value_or(std::vector<std::string>{}))
        profiles.emplace_back(displayableUtf8(line));
    report.set(std::string(kConfigurationProfilesKey), Value(std::move(profiles)));
    report.set(std::string(kCronKey), Value(cronTables(sources_.cronTables, limits, journal)));
    report.set(std::string(kRootHomeListingKey), Value(rootHomeListing(paths, limits, journal)));

    // What to copy: the settings, then the logs and crash reports, then the requested files.
    std::vector<std::string> copies = {paths.settings().string()};
    if (request.andLogFiles) {
        copies.push_back(paths.logs().string());
        for (const session::UserAccount& user : session::usersOfMachine(paths.etcRoot())) {
            const fs::path logs = Paths::userLogs(user.home);
            copies.push_back((logs / kConsoleLogName).string());
            copies.push_back((logs / kUIHelperConsoleLogName).string());
        }
        for (const fs::path& folder : sources_.crashFolders)
            addCrashReports(folder, limits, journal, copies);
    }
    copies.insert(copies.end(), request.requestedFiles.begin(), request.requestedFiles.end());

    // The working folder, inside a private folder of root's.
    auto privatePath = makePrivateTempFolder(kPrivateFolderPrefix, paths.tmp());
    if (!privatePath) {
        log::log("Diagnostics {} failed: {}", folderName, privatePath.error().reason);
        return diagnosticsError(kDiagnosticsFolderFailed, "Cannot make a private folder for the diagnostics: " +
                                                              privatePath.error().reason);
    }
    const ScopedFolder privateFolder(*privatePath);
    const fs::path workPath = privateFolder.path() / folderName;
    UniqueFd workFolder;
    if (::mkdir(workPath.c_str(), 0700) == 0)
        workFolder.reset(::open(workPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!workFolder) {
        const Error failure = Error::posix(errno, "make " + workPath.string());
        log::log("Diagnostics {} failed: {}", folderName, failure.reason);
        return diagnosticsError(kDiagnosticsFolderFailed, failure.reason);
    }
    if (auto opened = journal.open(workFolder.get()); !opened)
        log::log("Diagnostics {}: {}", folderName, opened.error().reason);

    addAuthorizationDatabase(sources_, workFolder.get(), workPath, report, journal);
    writeReport(std::move(report), workFolder.get(), diagnosticsReportName(request.reference), journal);

    Copier copier(limits, journal, workPath, LogStoreFiles::at(paths.logs() / kLogStoreFileName),
                  FileIdentity::of(privateFolder.path()));
    for (const std::string& path : copies) {
        if (!path.empty())
            copier.copyPath(workFolder.get(), path);
    }

    (void)::fchmod(workFolder.get(), 0777);
    openUpModes(workFolder.get(), limits.maxFolderDepth + 64);

    // The requester's folder, root's until the archive in it is complete.
    auto requesterPath = makePrivateTempFolder(folderName, paths.tmp());
    if (!requesterPath) {
        log::log("Diagnostics {} failed: {}", folderName, requesterPath.error().reason);
        return diagnosticsError(kDiagnosticsFolderFailed, "Cannot make a folder for the archive: " +
                                                              requesterPath.error().reason);
    }
    ScopedFolder requesterFolder(*requesterPath);
    const std::string archiveName = folderName + ".zip";
    const fs::path archive = requesterFolder.path() / archiveName;
    journal.line("compressing to file " + archive.string());

    auto compressed = compressFolder(workPath, archive);
    workFolder.reset();
    if (!compressed) {
        log::log("Diagnostics {} failed: {}", folderName, compressed.error().reason);
        return std::unexpected(compressed.error());
    }
    if (auto given = handOver(requesterFolder.path(), archiveName, requester); !given) {
        log::log("Diagnostics {} failed: {}", folderName, given.error().reason);
        return diagnosticsError(kDiagnosticsHandOverFailed, given.error().reason);
    }
    requesterFolder.keep();
    log::log("Diagnostics {} packed into {} for uid {}", folderName, archive.string(), requester.uid);
    return archive;
}

Expected<void> DiagnosticsService::compressFolder(const fs::path& folder, const fs::path& archive) const
{
    process::LaunchSpec spec;
    spec.program = sources_.zip;
    // The archive is an absolute path of the daemon's; "--" ends the options before the folder.
    spec.arguments = {"-9", "-r", "-y", archive.string(), "--", folder.filename().string()};
    spec.environment = kToolEnvironment;
    spec.workingDirectory = folder.parent_path();
    spec.timeLimit = sources_.limits.zipTimeLimit;
    auto ended = process::runDiscardingOutput(std::move(spec));
    if (!ended)
        return diagnosticsError(kDiagnosticsCompressionFailed, "zip could not run: " + ended.error().reason);
    if (ended->timedOut)
        return diagnosticsError(kDiagnosticsCompressionFailed,
                                fmt::format("zip ran out of its {} ms", sources_.limits.zipTimeLimit.count()));
    if (!ended->exited)
        return diagnosticsError(kDiagnosticsCompressionFailed, fmt::format("zip ended by signal {}", ended->signal));
    if (ended->exitCode != 0)
        return diagnosticsError(kDiagnosticsCompressionFailed, fmt::format("zip ended with status {}", ended->exitCode));
    struct stat info {};
    if (::lstat(archive.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return diagnosticsError(kDiagnosticsCompressionFailed, "zip made no archive at " + archive.string());
    return {};
}

}  // namespace ov
