// System and machine facts of OVUtils: the console user, the users of the machine, temporary file
// names, process names, bundle identifiers and builds, the search for processes by executable path,
// the protection status, the machine's identity, and the shared instance's system version.
#include "foundation/system/OVUtilsSystem.h"

#include "foundation/data/OVStringDigest.h"

#include "platform/bundle/InfoList.h"
#include "platform/log/Log.h"
#include "platform/machine/Machine.h"
#include "platform/paths/Paths.h"
#include "platform/random/Random.h"
#include "platform/session/ConsoleUser.h"
#include "platform/session/Users.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <memory>
#include <sys/stat.h>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace ov {
namespace {

constexpr std::string_view kRemovalLogName = "OrvantaMalwareRemoval.log";
constexpr std::string_view kDeletedSuffix = " (deleted)";
// Logged where a value is absent, as the design's log lines print a missing object.
constexpr std::string_view kNil = "(null)";

std::string printableOrNil(const std::optional<std::string>& text)
{
    return text ? ov::log::loggable(*text) : std::string(kNil);
}

// The executable path of a process from <proc>/<pid>/exe; nullopt when the process is gone, is a
// kernel thread, or belongs to someone whose links we may not read.
std::optional<std::string> executablePath(const std::filesystem::path& procRoot, pid_t pid)
{
    auto link = procRoot / std::to_string(pid) / "exe";
    std::array<char, PATH_MAX> buffer{};
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size())
        return std::nullopt;
    std::string path(buffer.data(), static_cast<std::size_t>(n));
    if (path.ends_with(kDeletedSuffix))
        path.resize(path.size() - kDeletedSuffix.size());
    return path;
}

// The info list of the file a process runs. Opening <proc>/<pid>/exe reaches the running file
// itself, not whatever now sits at its path.
Expected<Dictionary> processInfoList(const std::filesystem::path& procRoot, pid_t pid)
{
    auto link = procRoot / std::to_string(pid) / "exe";
    int fd = ::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return failPosix("open " + link.string());
    auto list = readInfoListFromFd(fd);
    ::close(fd);
    return list;
}

std::optional<std::string> infoListString(const std::filesystem::path& procRoot, pid_t pid, std::string_view key)
{
    auto list = processInfoList(procRoot, pid);
    if (!list)
        return std::nullopt;
    return list->stringFor(key);
}

std::optional<pid_t> parsePid(const char* name)
{
    if (*name == '\0')
        return std::nullopt;
    long long value = 0;
    for (const char* p = name; *p; ++p) {
        if (*p < '0' || *p > '9')
            return std::nullopt;
        value = value * 10 + (*p - '0');
        if (value > INT_MAX)
            return std::nullopt;
    }
    return static_cast<pid_t>(value);
}

// Appends one line to <tmp>/OrvantaMalwareRemoval.log. The name is fixed in a folder everyone may
// write, so a link planted there is not followed (O_NOFOLLOW), and the line is written only into a
// plain file with a single name that root or this process's user owns (one we created is ours).
void appendToRemovalLog(const Paths& paths, std::string_view line)
{
    auto file = paths.tmp() / kRemovalLogName;
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        log::log("Could not open {}: {}", file.string(), std::strerror(errno));
        return;
    }
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
        (info.st_uid != 0 && info.st_uid != ::geteuid())) {
        log::log("Not writing to {}: it is not a plain file of ours", file.string());
        ::close(fd);
        return;
    }
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            log::log("Could not write to {}: {}", file.string(), std::strerror(errno));
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    ::close(fd);
}

std::filesystem::path temporaryFolder()
{
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir && tmpdir[0] == '/')
        return tmpdir;
    return "/tmp";
}

// `home` followed by `rest` (which is empty or begins with '/'), without doubling the slash of a
// home folder that is "/".
std::string joinHome(const std::filesystem::path& home, std::string_view rest)
{
    std::string joined = home.string();
    if (joined.ends_with('/') && rest.starts_with('/'))
        rest.remove_prefix(1);
    joined.append(rest);
    return joined;
}

std::optional<std::filesystem::path> homeOfCallingUser(const Paths& paths)
{
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return std::filesystem::path(home);
    return session::homeFolderOfUid(paths.etcRoot(), ::getuid());
}

// True when some process's executable path (from <proc>/<pid>/exe) satisfies `matches`; with
// `kill`, each such process but init and this one is sent SIGKILL at once, and a failure is
// recorded in the removal log.
template <class Matches>
bool findProcesses(const Matches& matches, bool kill, const Paths& paths)
{
    const auto procRoot = paths.procRoot();
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(procRoot.c_str()), &::closedir);
    if (!folder)
        return false;

    const pid_t self = ::getpid();
    bool found = false;
    while (dirent* entry = ::readdir(folder.get())) {
        auto pid = parsePid(entry->d_name);
        if (!pid || *pid == 0)
            continue;
        auto path = executablePath(procRoot, *pid);  // a process that ended meanwhile has none
        if (!path || !matches(*path))
            continue;
        found = true;
        // init and this process itself are never signalled: killing either takes down more than
        // the process that was meant.
        if (!kill || *pid == 1 || *pid == self)
            continue;
        if (::kill(*pid, SIGKILL) != 0) {
            int error = errno;
            appendToRemovalLog(paths, fmt::format("Could not kill process {} ({}): {}\n", *pid, ov::log::loggable(*path),
                                                  std::strerror(error)));
        }
    }
    return found;
}

}  // namespace

// ---- Shared instance ---------------------------------------------------------------------------

const OVUtilsSystem& OVUtilsSystem::sharedInstance()
{
    static const OVUtilsSystem instance(Paths::system());
    return instance;
}

OVUtilsSystem::OVUtilsSystem(const Paths& paths)
{
    if (auto release = machine::readOsRelease(paths.etcRoot()))
        macOSVersionString_ = release->versionId;
    // macOSVersionNumber_ stays 0.0: Linux has no release of the desktop platform.
}

bool OVUtilsSystem::isAtLeastCatalina() const
{
    return macOSVersionNumber_ >= SystemVersion{10, 15};
}

// ---- Users -------------------------------------------------------------------------------------

std::optional<std::string> OVUtilsSystem::getNameOfLoggedInUser()
{
    return session::consoleUserName();
}

std::vector<std::string> OVUtilsSystem::getListOfUsersOnComputer()
{
    return getListOfUsersOnComputer(Paths::system());
}

std::vector<std::string> OVUtilsSystem::getListOfUsersOnComputer(const Paths& paths)
{
    std::vector<std::string> names;
    for (auto& account : session::usersOfMachine(paths.etcRoot()))
        names.push_back(std::move(account.name));
    return names;
}

std::vector<uid_t> OVUtilsSystem::getListOfUserIDsOnComputer()
{
    return getListOfUserIDsOnComputer(Paths::system());
}

std::vector<uid_t> OVUtilsSystem::getListOfUserIDsOnComputer(const Paths& paths)
{
    std::vector<uid_t> uids;
    for (const auto& account : session::usersOfMachine(paths.etcRoot()))
        uids.push_back(account.uid);
    return uids;
}

// ---- Temporary files ---------------------------------------------------------------------------

std::filesystem::path OVUtilsSystem::pathForTemporaryFileWithPrefix(std::string_view prefix)
{
    std::string name(prefix);
    name += '-';
    name += randomUuidString();
    return temporaryFolder() / name;
}

// ---- Processes ---------------------------------------------------------------------------------

std::optional<std::string> OVUtilsSystem::getProcessNameForProcessId(pid_t pid)
{
    return getProcessNameForProcessId(pid, Paths::system());
}

std::optional<std::string> OVUtilsSystem::getProcessNameForProcessId(pid_t pid, const Paths& paths)
{
    auto path = executablePath(paths.procRoot(), pid);
    std::optional<std::string> name;
    if (path)
        name = std::filesystem::path(*path).filename().string();
    auto bundleId = getBundleIdForProcessId(pid, paths);
    log::log("bundleID: {}   name: {}   path: {}", printableOrNil(bundleId), printableOrNil(name), printableOrNil(path));
    return name;
}

std::optional<std::string> OVUtilsSystem::getBundleIdForProcessId(pid_t pid)
{
    return getBundleIdForProcessId(pid, Paths::system());
}

std::optional<std::string> OVUtilsSystem::getBundleIdForProcessId(pid_t pid, const Paths& paths)
{
    // Linux has no bundle folders, so the executable's own info list is the only place to look.
    if (auto bundleId = infoListString(paths.procRoot(), pid, "CFBundleIdentifier"))
        return bundleId;
    log::log("No bundle {} {}", "getBundleIdForProcessId", __LINE__);
    log::log("No bundleID {} {}", "getBundleIdForProcessId", __LINE__);
    return std::nullopt;
}

std::optional<std::string> OVUtilsSystem::getVersionNumberForProcessId(pid_t pid)
{
    return getVersionNumberForProcessId(pid, Paths::system());
}

std::optional<std::string> OVUtilsSystem::getVersionNumberForProcessId(pid_t pid, const Paths& paths)
{
    if (auto version = infoListString(paths.procRoot(), pid, "CFBundleVersion")) {
        log::log("Found versionToReturn {} {} {}", ov::log::loggable(*version), "getVersionNumberForProcessId", __LINE__);
        return version;
    }
    // There is no application bundle whose location could be named here.
    log::log("No versionToReturn {} {} {}", kNil, "getVersionNumberForProcessId", __LINE__);
    return std::nullopt;
}

bool OVUtilsSystem::isRunningProcessWithPath(std::string_view fragment, bool kill)
{
    return isRunningProcessWithPath(fragment, kill, Paths::system());
}

bool OVUtilsSystem::isRunningProcessWithPath(std::string_view fragment, bool kill, const Paths& paths)
{
    // Every path contains the empty text; taking it literally would kill every process.
    if (fragment.empty())
        return false;
    return findProcesses([&](const std::string& path) { return path.find(fragment) != std::string::npos; }, kill,
                         paths);
}

bool OVUtilsSystem::isRunningProcessAtOrBelowPath(std::string_view path, bool kill, const Paths& paths)
{
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    if (path.empty() || path == "/")
        return false;
    return findProcesses(
        [&](const std::string& executable) {
            return executable.starts_with(path) && (executable.size() == path.size() || executable[path.size()] == '/');
        },
        kill, paths);
}

bool OVUtilsSystem::isRunningProcessNamed(std::string_view name, bool kill, const Paths& paths)
{
    if (name.empty() || name.find('/') != std::string_view::npos)
        return false;
    return findProcesses(
        [&](const std::string& executable) {
            for (std::size_t at = executable.find(name); at != std::string::npos; at = executable.find(name, at + 1)) {
                const std::size_t end = at + name.size();
                if ((at == 0 || executable[at - 1] == '/') && (end == executable.size() || executable[end] == '/'))
                    return true;
            }
            return false;
        },
        kill, paths);
}

// ---- Protection status -------------------------------------------------------------------------

std::optional<std::string> OVUtilsSystem::getSIPStatusText()
{
    return std::nullopt;
}

bool OVUtilsSystem::isSIPEnabled()
{
    auto text = getSIPStatusText();
    if (!text)
        return false;
    std::string lower;
    for (char c : *text)
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return lower.find("enabled") != std::string::npos;
}

// ---- Machine identity --------------------------------------------------------------------------

std::optional<std::string> OVUtilsSystem::getMachineUUID()
{
    return getMachineUUID(Paths::system());
}

std::optional<std::string> OVUtilsSystem::getMachineUUID(const Paths& paths)
{
    auto id = machine::machineId(paths.etcRoot());
    if (!id)
        return std::nullopt;
    return OVStringDigest::sha1OfString(*id);
}

std::optional<std::string> OVUtilsSystem::getMachineHostName()
{
    return getMachineHostName(Paths::system());
}

std::optional<std::string> OVUtilsSystem::getMachineHostName(const Paths& paths)
{
    return machine::localizedHostName(paths.etcRoot());
}

std::optional<std::string> OVUtilsSystem::getMachineModelName()
{
    return getMachineModelName(Paths::system());
}

std::optional<std::string> OVUtilsSystem::getMachineModelName(const Paths& paths)
{
    return machine::modelName(paths.sysRoot());
}

std::optional<std::string> OVUtilsSystem::getMachineSerialNumber()
{
    return getMachineSerialNumber(Paths::system());
}

std::optional<std::string> OVUtilsSystem::getMachineSerialNumber(const Paths& paths)
{
    return machine::serialNumber(paths.sysRoot());
}

// ---- Processes by the program they were started as ------------------------------------------------

bool OVUtilsSystem::isRunningProcessStartedAs(const std::filesystem::path& program)
{
    return isRunningProcessStartedAs(program, Paths::system());
}

bool OVUtilsSystem::isRunningProcessStartedAs(const std::filesystem::path& program, const Paths& paths)
{
    const std::string wanted = program.string();
    if (wanted.empty())
        return false;
    const auto procRoot = paths.procRoot();
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(procRoot.c_str()), &::closedir);
    if (!folder)
        return false;
    // argv[0] and its NUL; a longer first argument is not the path wanted.
    std::vector<char> buffer(wanted.size() + 1);
    while (dirent* entry = ::readdir(folder.get())) {
        auto pid = parsePid(entry->d_name);
        if (!pid || *pid == 0)
            continue;
        const auto file = procRoot / std::to_string(*pid) / "cmdline";
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;  // ended meanwhile
        std::size_t filled = 0;
        while (filled < buffer.size()) {
            const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            filled += static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (filled == buffer.size() && buffer.back() == '\0' &&
            std::string_view(buffer.data(), wanted.size()) == wanted)
            return true;
    }
    return false;
}

// ---- String operations -------------------------------------------------------------------------

std::string stringByExpandingTildeInPathForUser(std::string_view path, std::optional<std::string_view> user)
{
    return stringByExpandingTildeInPathForUser(path, user, Paths::system());
}

std::string stringByExpandingTildeInPathForUser(std::string_view path, std::optional<std::string_view> user,
                                                const Paths& paths)
{
    if (!path.starts_with('~'))
        return std::string(path);
    std::size_t slash = path.find('/');
    std::string_view tildeWord = path.substr(0, slash);  // "~" or "~name"
    std::string_view rest = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);

    std::optional<std::filesystem::path> home;
    if (user) {
        if (tildeWord != "~")
            return std::string(path);
        home = Paths::homeFolderOfUser(*user, paths.etcRoot());
    } else if (tildeWord == "~") {
        home = homeOfCallingUser(paths);
    } else {
        home = Paths::homeFolderOfUser(tildeWord.substr(1), paths.etcRoot());
    }
    if (!home)
        return std::string(path);
    return joinHome(*home, rest);
}

std::string stringByExpandingTildeInPathWithHome(std::string_view path, const std::filesystem::path& home)
{
    if (path != "~" && !path.starts_with("~/"))
        return std::string(path);
    return joinHome(home, path.substr(1));
}

}  // namespace ov
