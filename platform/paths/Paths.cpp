/*
 * Builds the product's file locations by joining fixed relative paths to a root folder, so a whole
 * tree moves when that root changes. Most functions only compose a path and do not check that it
 * exists; looking up a home folder and testing for a mount point do ask the system. system() sets
 * up one shared instance from the environment, and the with...Root functions derive changed copies
 * from an existing one. The static lists of absolute folders do not follow the root.
 */
#include "platform/paths/Paths.h"
#include "platform/session/UserDatabase.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ov {
namespace {

// Makes `relative` a child of the root ("/" / "var/lib" is "/var/lib").
std::filesystem::path under(const std::filesystem::path& root, std::string_view relative)
{
    // `relative` must not begin with a slash: joining an absolute path discards the root, so
    // "/test" / "/tmp" would be "/tmp".
    return root / relative;
}

// Unset, empty and relative values all give nullopt, so callers move on to their next source. An
// empty string fails the slash test because its first character is the terminator.
std::optional<std::filesystem::path> absoluteFromEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || value[0] != '/')
        return std::nullopt;
    return std::filesystem::path(value);
}

// An empty home counts as none; joined with a subfolder it would give a path relative to the
// working folder.
std::optional<std::filesystem::path> passwdHomeOfUid(uid_t uid)
{
    const auto user = session::userWithUid(uid);
    if (!user || user->home.empty())
        return std::nullopt;
    return user->home;
}

}  // namespace

const Paths& Paths::system()
{
    // The environment is read once, on the first call from whichever thread gets there first.
    // Changing the variables later has no effect on this object.
    static const Paths paths = [] {
        Paths made(rootFromEnvironment(std::getenv("ORVANTA_ROOT")));
        if (auto etc = absoluteFromEnvironment("ORVANTA_ETC_ROOT"))
            made = made.withEtcRoot(std::move(*etc));
        return made;
    }();
    return paths;
}

// A relative value is treated like an unset one: "test" gives "/", not a folder below the working
// directory.
std::filesystem::path Paths::rootFromEnvironment(const char* value)
{
    if (!value || value[0] != '/')
        return "/";
    return value;
}

Paths::Paths(std::filesystem::path root) : root_(std::move(root)) {}

std::filesystem::path Paths::productSupport() const { return under(root_, "var/lib/orvanta"); }
std::filesystem::path Paths::settings() const { return productSupport() / "Settings"; }
std::filesystem::path Paths::settingsUsers() const { return settings() / "Users"; }
std::filesystem::path Paths::logs() const { return productSupport() / "Logs"; }
std::filesystem::path Paths::quarantine() const { return productSupport() / "Quarantine"; }
std::filesystem::path Paths::ostrellCertificates() const { return productSupport() / "Ostrell" / "Certificates"; }

std::filesystem::path Paths::engine() const { return under(root_, "usr/local/Orvanta3"); }
std::filesystem::path Paths::engineEtc() const { return engine() / "etc"; }
std::filesystem::path Paths::engineDatabases() const { return engine() / "share" / "clamav"; }
std::filesystem::path Paths::engineBin() const { return engine() / "bin"; }

std::filesystem::path Paths::privilegedHelperTools() const { return under(root_, "usr/local/libexec/orvanta"); }
std::filesystem::path Paths::mainApplication() const { return under(root_, "Applications/Orvanta.app"); }
std::filesystem::path Paths::commandLineProgram() const { return under(root_, "usr/local/bin/Quarn"); }
std::filesystem::path Paths::polkitActions() const { return under(root_, "usr/share/polkit-1/actions"); }

// The dot is added here, so label "a.b" with suffix "timer" gives a.b.timer. The folder hangs from
// root_, so withEtcRoot does not move it.
std::filesystem::path Paths::systemUnit(std::string_view label, std::string_view suffix) const
{
    std::string name(label);
    name += '.';
    name += suffix;
    return under(root_, "etc/systemd/system") / name;
}

std::filesystem::path Paths::userUnit(std::string_view label) const
{
    return under(root_, "etc/systemd/user") / (std::string(label) + ".service");
}

std::filesystem::path Paths::systemAutostartEntry(std::string_view label) const
{
    return under(root_, "etc/xdg/autostart") / (std::string(label) + ".desktop");
}

std::filesystem::path Paths::runFolder() const { return under(root_, "run/orvanta"); }
// A long root can make this longer than a socket address holds; fitsSocketAddress tells whether it
// fits.
std::filesystem::path Paths::serviceSocket(std::string_view serviceName) const { return runFolder() / serviceName; }
std::filesystem::path Paths::tmp() const { return under(root_, "tmp"); }
std::filesystem::path Paths::cronTables() const { return under(root_, "var/spool/cron/crontabs"); }
std::vector<std::filesystem::path> Paths::crashReportFolders() const
{
    return {under(root_, "var/crash"), under(root_, "var/lib/systemd/coredump")};
}

std::filesystem::path Paths::userLogs(const std::filesystem::path& home)
{
    return home / ".local" / "state" / "orvanta";
}

// The result has no leading slash so that it can be joined to a home folder; an absolute path
// would replace the home in the join.
std::filesystem::path Paths::userOwnUnitBelowHome(std::string_view label)
{
    return std::filesystem::path(".config/systemd/user") / (std::string(label) + ".service");
}

std::filesystem::path Paths::userOwnAutostartEntryBelowHome(std::string_view label)
{
    return std::filesystem::path(".config/autostart") / (std::string(label) + ".desktop");
}

// The first absolute source wins: XDG_STATE_HOME, then HOME, then the account database. The
// variable already stands for .local/state, so /s gives /s/orvanta while a home of /h gives
// /h/.local/state/orvanta. With no source the path is empty, which callers must test before
// appending to it. root_ plays no part.
std::filesystem::path Paths::ownUserLogs() const
{
    if (auto state = absoluteFromEnvironment("XDG_STATE_HOME"))
        return *state / "orvanta";
    if (auto home = absoluteFromEnvironment("HOME"))
        return userLogs(*home);
    if (auto home = passwdHomeOfUid(::getuid()))
        return userLogs(*home);
    return {};
}

// Takes its sources in the same order as ownUserLogs, with XDG_CONFIG_HOME standing for .config:
// /c gives /c/autostart, a home of /h gives /h/.config/autostart. An empty path means that no home
// was found.
std::filesystem::path Paths::ownAutostartFolder()
{
    if (auto config = absoluteFromEnvironment("XDG_CONFIG_HOME"))
        return *config / "autostart";
    if (auto home = absoluteFromEnvironment("HOME"))
        return *home / ".config/autostart";
    if (auto home = passwdHomeOfUid(::getuid()))
        return *home / ".config/autostart";
    return {};
}

// Reads the passwd file below etcRoot itself instead of asking the system's account lookup, so it
// works on a fixture tree, and accounts that exist only in another name service are not found.
std::optional<std::filesystem::path> Paths::homeFolderOfUser(std::string_view shortName,
                                                             const std::filesystem::path& etcRoot)
{
    // Refuses names that could act as a path before any file is opened. The test for ".." looks
    // anywhere in the name, so "a..b" is refused too.
    if (shortName.empty() || shortName.find('/') != std::string_view::npos ||
        shortName.find("..") != std::string_view::npos)
        return std::nullopt;

    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    // The "e" closes the descriptor on exec, so a program started meanwhile does not inherit it.
    // unique_ptr skips its deleter for null, so a failed open never reaches fclose.
    std::unique_ptr<std::FILE, Closer> file(std::fopen((etcRoot / "passwd").c_str(), "re"));
    if (!file)
        return std::nullopt;

    // A line longer than the buffer fails with ERANGE; a passwd line of 64 KiB is not a real entry.
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        // The end of the file and a read error both end the search, so entries after an overlong
        // line are not reached.
        if (::fgetpwent_r(file.get(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
            return std::nullopt;
        if (shortName != entry.pw_name)
            continue;
        // The first entry with the name decides: without an absolute home the answer is nullopt,
        // and later duplicates are not tried.
        if (!entry.pw_dir || entry.pw_dir[0] != '/')
            return std::nullopt;
        // pw_dir points into buffer, which dies with this function, so the text is copied into the
        // path here.
        return std::filesystem::path(entry.pw_dir);
    }
}

bool Paths::fitsSocketAddress(const std::filesystem::path& path)
{
    const std::size_t size = path.native().size();
    // The strict comparison leaves a byte for the terminating null: Linux has 108 bytes in
    // sun_path, so 107 is the longest path that fits. The size counts bytes, not characters.
    return size > 0 && size < sizeof(sockaddr_un::sun_path);
}

// ---- Volumes -----------------------------------------------------------------------------------

std::vector<std::string> Paths::volumeMountFolders()
{
    return {"/media", "/mnt", "/run/media"};
}

// Accepts a path one or two levels below a mount folder, such as /media/usb or
// /run/media/user/usb, and then only if it lies on another device than its parent. Deeper paths
// are refused without asking the file system.
bool Paths::isVolumeMountPoint(std::string_view path)
{
    // Most paths asked about lie nowhere near a mount folder: the text alone settles those.
    if (!path.starts_with("/media/") && !path.starts_with("/mnt/") && !path.starts_with("/run/media/"))
        return false;
    const std::filesystem::path candidate(path);
    const std::filesystem::path parent = candidate.parent_path();
    // With a trailing slash, as in "/media/usb/", the file name is empty and the parent is
    // "/media/usb" itself, so the device comparison below would compare the folder with itself.
    if (candidate.filename().empty() || parent == candidate)
        return false;
    const auto folders = volumeMountFolders();
    const auto isMountFolder = [&](const std::filesystem::path& folder) {
        return std::find(folders.begin(), folders.end(), folder.string()) != folders.end();
    };
    if (!isMountFolder(parent) && !isMountFolder(parent.parent_path()))
        return false;
    struct stat self {};
    struct stat above {};
    // A mounted file system has its own device number, while a plain folder shares its parent's.
    // If either stat fails, as for a path that is gone, the answer is false.
    return ::stat(candidate.c_str(), &self) == 0 && ::stat(parent.c_str(), &above) == 0 && self.st_dev != above.st_dev;
}

// ---- On-access monitoring ---------------------------------------------------------------------

std::vector<std::string> Paths::onAccessWatchedFolders()
{
    // Read together with onAccessExcludedFolders: /var is listed here as a whole, while /var/lib,
    // /var/cache, /var/log and /var/backups are listed there.
    return {"/home", "/root", "/etc", "/tmp", "/var", "/opt", "/usr/lib/systemd/system", "/usr/lib/systemd/user"};
}

std::vector<std::string> Paths::onAccessUnexcludedFolders()
{
    return {"/usr/local"};
}

std::vector<std::string> Paths::onAccessExcludedFolders()
{
    // With the root at "/", /var/lib also contains productSupport(), and with it the logs and the
    // quarantine.
    return {"/proc", "/sys", "/dev", "/run", "/var/lib", "/var/cache", "/var/log", "/var/backups"};
}

std::vector<std::string> Paths::onAccessExcludedBelowHome()
{
    return {".cache", ".local/share/Trash"};
}

std::vector<std::string> Paths::launchFolders()
{
    // Not every entry is a folder: /etc/crontab and /etc/anacrontab are files, so users of the
    // list must handle both. /var/spool/cron covers the crontabs folder that cronTables() names.
    return {
        "/etc/systemd/system",
        "/etc/systemd/user",
        "/usr/lib/systemd/system",
        "/usr/lib/systemd/user",
        "/usr/local/lib/systemd/system",
        "/usr/local/lib/systemd/user",
        "/etc/xdg/autostart",
        "/etc/crontab",
        "/etc/cron.d",
        "/etc/cron.hourly",
        "/etc/cron.daily",
        "/etc/cron.weekly",
        "/etc/cron.monthly",
        "/etc/anacrontab",
        "/var/spool/cron",
    };
}

std::vector<std::string> Paths::launchFoldersBelowHome()
{
    // These are the parent folders of userOwnUnitBelowHome and userOwnAutostartEntryBelowHome; a
    // change there must be repeated here.
    return {".config/systemd/user", ".config/autostart"};
}

// ---- Saved searches ------------------------------------------------------------------------------

std::filesystem::path Paths::savedSearchMyDocuments() const
{
    return under(root_, "System/Library/CoreServices/Finder.app/Contents/Resources/MyLibraries/"
                        "myDocuments.cannedSearch");
}

Paths Paths::withProcRoot(std::filesystem::path procRoot) const
{
    // Works on a copy, so the shared object from system() can serve as the starting point, and
    // calls can be chained to replace several roots.
    Paths copy = *this;
    copy.procRoot_ = std::move(procRoot);
    return copy;
}

Paths Paths::withSysRoot(std::filesystem::path sysRoot) const
{
    Paths copy = *this;
    copy.sysRoot_ = std::move(sysRoot);
    return copy;
}

Paths Paths::withEtcRoot(std::filesystem::path etcRoot) const
{
    Paths copy = *this;
    copy.etcRoot_ = std::move(etcRoot);
    return copy;
}

// ---- Per-user locations of mail, trash, browser caches and disk images ------------------------

std::vector<std::filesystem::path> Paths::mailFolders(const std::filesystem::path& home)
{
    static constexpr std::string_view kMailFolders[] = {
        ".thunderbird",
        ".var/app/org.mozilla.Thunderbird/.thunderbird",
        "snap/thunderbird/common/.thunderbird",
        ".local/share/evolution/mail",
        ".local/share/local-mail",
        ".claws-mail",
        ".local/share/geary",
        "Maildir",
        "Mail",
    };
    // Every candidate is returned whether it exists or not, so callers must expect missing
    // folders.
    std::vector<std::filesystem::path> folders;
    for (auto relative : kMailFolders)
        folders.push_back(home / relative);
    return folders;
}

std::filesystem::path Paths::trashFolder(const std::filesystem::path& home)
{
    return home / ".local/share/Trash";
}

std::vector<std::string> Paths::browserCacheExpressionsBelowHome()
{
    // These are regular expressions, not paths: "\\." in the source is an escaped dot, and [^/]+
    // stands for exactly one folder level, such as a profile. Each starts with a slash so that it
    // can follow a home folder directly.
    return {
        "/\\.cache/mozilla/firefox/[^/]+/cache2/.*",
        "/\\.mozilla/firefox/[^/]+/safebrowsing.*",
        "/\\.cache/google-chrome/[^/]+/Cache/.*",
        "/\\.cache/chromium/[^/]+/Cache/.*",
    };
}

std::vector<std::string> Paths::virtualMachineDiskImageSuffixes()
{
    // The dot is part of each suffix. A name ending in .vhdx does not end in .vhd, so both need an
    // entry, as do .qcow and .qcow2.
    return {".qcow2", ".qcow", ".vmdk", ".vdi", ".vhd", ".vhdx"};
}

// ---- State the helper daemon keeps between runs -------------------------------------------------

std::filesystem::path Paths::helperToolStateFile() const
{
    return productSupport() / "State" / "OrvantaHelperTool.plist";
}

std::filesystem::path Paths::systemScanPlaceholders() const
{
    // The folder name contains a space, so it needs quoting wherever it is passed through a shell.
    return productSupport() / "System Scan";
}

}  // namespace ov
