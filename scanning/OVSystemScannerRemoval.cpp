// The removal of a system infection: deleteInfectionWithID and the removal steps of the rule kinds.
#include "scanning/OVSystemScanner.h"

#include "foundation/OVUtils.h"
#include "platform/bundle/InfoList.h"
#include "platform/files/FileFlags.h"
#include "platform/files/FolderEntries.h"
#include "platform/files/FolderWalk.h"
#include "platform/log/Log.h"
#include "platform/process/Process.h"
#include "platform/xattr/ExtendedAttributes.h"
#include "scanning/PathText.h"
#include "scanning/SystemScanRules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>

namespace ov {
namespace {

namespace fs = std::filesystem;
using Trace = OVSystemScanner::Run::Trace;

constexpr std::string_view kRemovalFailedLine = "Live System Infection not removed";
constexpr std::string_view kNotDeletedFullyReason = "Infection not deleted fully";
constexpr std::string_view kRemove = "/bin/rm";
constexpr std::chrono::milliseconds kRemoveTimeLimit = std::chrono::seconds(60);
// The launch folders that hold systemd's units, by their ending, and the files of units, by theirs.
constexpr std::string_view kSystemUnitFolderEnding = "/systemd/system";
constexpr std::string_view kUserUnitFolderEnding = "systemd/user";
constexpr std::array<std::string_view, 11> kUnitSuffixes = {".service", ".socket", ".timer", ".path",  ".target", ".mount",
                                                            ".automount", ".swap", ".slice", ".scope", ".device"};

std::string loggable(std::string_view text)
{
    return log::loggable(text);
}

std::unexpected<Error> deleteError(std::int64_t code, std::string reason)
{
    return fail(std::string(kDeleteInfectionErrorDomain), code, std::move(reason));
}

bool isUnitFileName(std::string_view name)
{
    return std::any_of(kUnitSuffixes.begin(), kUnitSuffixes.end(),
                       [&](std::string_view suffix) { return name.size() > suffix.size() && name.ends_with(suffix); });
}

// The folder `file` lies in as a unit: the folder itself, or the one above a ".wants" or
// ".requires" folder that links the unit in.
bool liesInUnitFolder(const fs::path& file, const fs::path& folder)
{
    const fs::path parent = file.parent_path();
    if (parent == folder.lexically_normal())
        return true;
    const std::string name = parent.filename().string();
    return (name.ends_with(".wants") || name.ends_with(".requires")) && parent.parent_path() == folder.lexically_normal();
}

// Calls `visit` with a descriptor of each regular file and folder at and below `name` in `folder`,
// never following a link; links, devices and FIFOs are passed over (opening a device could act on
// it).
void forEachFileBelow(int folder, const std::string& name, const std::function<void(int)>& visit)
{
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
        return;
    UniqueFd fd(::openat(folder, name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (S_ISDIR(info.st_mode) ? O_DIRECTORY : 0)));
    if (!fd)
        return;
    visit(fd.get());
    if (!S_ISDIR(info.st_mode))
        return;
    auto entries = folderEntryNames(fd.get());
    if (!entries)
        return;
    for (const std::string& entry : *entries)
        forEachFileBelow(fd.get(), entry, visit);
}

void forEachFileAt(const std::string& path, const std::function<void(int)>& visit)
{
    auto item = openItemInFolder(path, LinkPolicy::FollowSystemLinks);
    if (item)
        forEachFileBelow(item->folder.get(), item->name, visit);
}

// No user can change what the path names: every folder on the way is root's and writable by no
// one else, and a link on the way (the system's own) is root's in such a folder.
bool isRootControlledPath(const std::string& path)
{
    const auto isRootsOwn = [](const std::string& folder) {
        struct stat info {};
        if (::lstat(folder.c_str(), &info) != 0 || info.st_uid != 0)
            return false;
        // A link on the way is the system's own (root's, in a folder checked before it); the
        // folders it leads to are checked as the path goes on through it.
        return S_ISLNK(info.st_mode) || (S_ISDIR(info.st_mode) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0);
    };
    if (!isRootsOwn("/"))
        return false;
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (!isRootsOwn(path.substr(0, slash)))
            return false;
    }
    return true;
}

}  // namespace

bool OVSystemScanner::runFamily(std::int64_t systemInfectionID, Run& run, std::string& unreadable)
{
    const std::optional<Array> malwareDefs = readMalwareDefinitions(unreadable);
    if (!malwareDefs) {
        log::log("{}", loggable(unreadable));
        return false;
    }
    const std::int64_t build = helperBuildNumber();
    for (const Value& value : *malwareDefs) {
        const Dictionary* malwareDef = value.asDictionary();
        if (malwareDef == nullptr)
            continue;
        const Value* required = malwareDef->find(kMinimumHelperVersionKey);
        if (required != nullptr && build < integerValueOf(*required))
            continue;
        const Value* id = malwareDef->find(kMalwareIDKey);
        if (id == nullptr || integerValueOf(*id) != systemInfectionID)
            continue;
        runChecks(*malwareDef, aliasesForMalwareDef(*malwareDef, run.users), run);
    }
    return true;
}

Expected<void> OVSystemScanner::deleteInfectionWithID(std::int64_t systemInfectionID, std::optional<RemovalScope> scope)
{
    Run run = newRun(true);
    if (scope) {
        // A caller's own removal repairs, stops and looks for nobody else's.
        std::erase_if(run.users, [&](const session::UserAccount& user) { return user.uid != scope->uid; });
        run.guard.scope = std::move(scope);
    }
    std::string unreadable;
    if (!runFamily(systemInfectionID, run, unreadable))
        return deleteError(kDeleteInfectionDefinitionsUnreadable, unreadable);
    if (run.foundInfections.empty())
        return {};
    // Every trace of every definition that ran is checked, whatever its "MalwareID" text looks like.
    if (tracesStillPresent(run) > 0) {
        log::log("{}", kRemovalFailedLine);
        return deleteError(kDeleteInfectionNotDeletedFully, std::string(kNotDeletedFullyReason));
    }
    return {};
}

Expected<std::vector<OVSystemScanner::Run::Trace>> OVSystemScanner::tracesOfInfectionWithID(std::int64_t systemInfectionID)
{
    Run run = newRun(false);
    std::string unreadable;
    if (!runFamily(systemInfectionID, run, unreadable))
        return deleteError(kDeleteInfectionDefinitionsUnreadable, unreadable);
    return std::move(run.traces);
}

std::size_t OVSystemScanner::tracesStillPresent(const Run& run) const
{
    std::optional<std::vector<std::string>> listing;
    bool listingRead = false;
    std::size_t present = 0;
    for (const Trace& trace : run.traces) {
        bool there = false;
        switch (trace.kind) {
        case Trace::Kind::Path: {
            struct stat info {};
            there = ::lstat(trace.path.c_str(), &info) == 0;
            break;
        }
        case Trace::Kind::PlistKey: there = keyInPlistFileAtPath(trace.key, trace.path, trace.pattern); break;
        case Trace::Kind::Profile:
            // A profile is gone when the listing no longer holds it, whatever became of its placeholder.
            if (!listingRead) {
                listing = environment_.installedProfiles ? environment_.installedProfiles()
                                                         : OVUtils::getInstalledProfiles();
                listingRead = true;
            }
            there = listing && std::any_of(listing->begin(), listing->end(), [&](const std::string& line) {
                const auto parsed = parseProfileListingLine(line);
                return parsed && parsed->owner && parsed->identifier == trace.key;
            });
            break;
        }
        if (there) {
            log::log("{} still present", loggable(trace.path));
            ++present;
        }
    }
    return present;
}

void OVSystemScanner::killAndRemove(const std::string& path, const Run& run) const
{
    log::log("Will remove file at {}", loggable(path));
    if (isProtectedRemovalPath(path, run.guard))
        return;
    (void)OVUtils::isRunningProcessAtOrBelowPath(path, true, environment_.paths);
    removeItemAtPath(path, run.guard);
}

void OVSystemScanner::unloadLaunchFile(const std::string& path, const Run& run) const
{
    if (isProtectedRemovalPath(path, run.guard))
        return;
    const fs::path file(path);
    const std::string name = file.filename().string();
    if (!isUnitFileName(name))
        return;  // an autostart entry or a cron file: removing it is all it takes
    using Scope = services::Unit::Scope;
    using Operation = services::UnitOperation;
    std::vector<std::pair<Operation, services::Unit>> operations;
    // The unit folders among the launch folders, as they lie below this machine's root.
    for (const std::string& launch : Paths::launchFolders()) {
        const fs::path folder = environment_.paths.root() / fs::path(launch).relative_path();
        if (launch.ends_with(kSystemUnitFolderEnding) && liesInUnitFolder(file, folder)) {
            operations = {{Operation::Stop, {name, Scope::System, ""}}, {Operation::Disable, {name, Scope::System, ""}}};
            break;
        }
        if (launch.ends_with(kUserUnitFolderEnding) && liesInUnitFolder(file, folder)) {
            // Every user's manager loads it: stopped for each user, disabled for all.
            for (const auto& user : run.users)
                operations.push_back({Operation::Stop, {name, Scope::User, user.name}});
            operations.push_back({Operation::Disable, {name, Scope::AllUsers, ""}});
            break;
        }
    }
    // Otherwise a unit in a user's own unit folder, for that user.
    for (const std::string& below : Paths::launchFoldersBelowHome()) {
        if (!operations.empty())
            break;
        if (!below.ends_with(kUserUnitFolderEnding))
            continue;
        for (const auto& user : run.users) {
            if (liesInUnitFolder(file, user.home / below)) {
                operations.push_back({Operation::Stop, {name, Scope::User, user.name}});
                operations.push_back({Operation::Disable, {name, Scope::User, user.name}});
            }
        }
    }
    for (const auto& [operation, unit] : operations) {
        auto done = operation == Operation::Stop ? serviceManager().stopUnit(unit) : serviceManager().disableUnit(unit);
        // The removal goes on either way: the unit's file is what matters, and it is removed next.
        if (!done)
            log::log("{}", loggable(done.error().reason));
    }
}

void OVSystemScanner::removeItemAtPath(const std::string& path, const RemovalGuard& guard) const
{
    if (isProtectedRemovalPath(path, guard))
        return;
    auto removed = removeTreeAt(path, LinkPolicy::FollowSystemLinks);
    if (removed)
        return;
    log::log("Unable to remove file {}. Error: {} {} {}", loggable(path), removed.error().domain, removed.error().code,
             loggable(removed.error().reason));
    unlockFileAtPath(path);
    removeXattributesFromFiles(path);
    removed = removeTreeAt(path, LinkPolicy::FollowSystemLinks);
    if (removed)
        return;
    log::log("Still unable to remove file {}. Error: {} {} {}", loggable(path), removed.error().domain,
             removed.error().code, loggable(removed.error().reason));
    forciblyRemoveItemAtPath(path);
}

void OVSystemScanner::unlockFileAtPath(const std::string& path)
{
    forEachFileAt(path, [](int fd) { (void)clearImmutableFlags(fd); });
}

void OVSystemScanner::removeXattributesFromFiles(const std::string& path)
{
    forEachFileAt(path, [](int fd) {
        auto names = xattr::list(fd);
        if (!names)
            return;
        for (const std::string& name : *names)
            (void)xattr::remove(fd, name);
    });
}

void OVSystemScanner::forciblyRemoveItemAtPath(const std::string& path)
{
    const std::optional<std::string> normal = normalizedRemovalPath(path);
    if (!normal || !isRootControlledPath(*normal)) {
        log::log("Not handing {} to {}: a user could change the folders on its way", loggable(path), kRemove);
        return;
    }
    process::LaunchSpec spec;
    spec.program = kRemove;
    spec.arguments = {"-r", "-f", "--", *normal};
    spec.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
    spec.timeLimit = kRemoveTimeLimit;
    // Its status is not looked at: the verification judges what is left.
    (void)process::run(std::move(spec), 64 * 1024);
}

void OVSystemScanner::removeProfileHit(const std::string& identifier, const std::optional<std::string>& user,
                                       const std::string& placeholder) const
{
    // This system installs no configuration profiles, so only the placeholder has to go.
    if (user) {
        log::log("Will remove user-level profile {} for user {}", loggable(identifier), loggable(*user));
        (void)::unlink(placeholder.c_str());
    }
    log::log("Will remove computer-level profile {}", loggable(identifier));
    (void)::unlink(placeholder.c_str());
}

}  // namespace ov
