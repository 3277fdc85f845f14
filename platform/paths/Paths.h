// Every fixed location of the product, under one root prefix so that tests and a sandboxed
// instance run without touching the machine. A plain value type: copyable, any thread; it only
// builds paths and never touches the file system (except the passwd reads named below).
//
// The system's root comes from $ORVANTA_ROOT, read once: unset, empty or relative means "/" (a
// relative root would make every location depend on the working folder). The kernel and
// configuration roots (/proc, /sys, /etc) do not follow the prefix; each can be replaced on a copy
// so that a test points them at fixtures, and $ORVANTA_ETC_ROOT (absolute) replaces /etc for the
// whole process, so that a sandboxed instance reads its users from a passwd file of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

class Paths {
public:
    // The running system's locations; the root is read from $ORVANTA_ROOT and the /etc folder
    // from $ORVANTA_ETC_ROOT on first use.
    static const Paths& system();
    // The root that a value of $ORVANTA_ROOT (nullptr when unset) stands for.
    static std::filesystem::path rootFromEnvironment(const char* value);

    explicit Paths(std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }

    std::filesystem::path productSupport() const;   // <root>/var/lib/orvanta
    std::filesystem::path settings() const;         // …/Settings
    std::filesystem::path settingsUsers() const;    // …/Settings/Users
    std::filesystem::path logs() const;             // …/Logs
    std::filesystem::path quarantine() const;       // …/Quarantine
    std::filesystem::path ostrellCertificates() const;  // …/Ostrell/Certificates

    std::filesystem::path engine() const;           // <root>/usr/local/Orvanta3
    std::filesystem::path engineEtc() const;        // …/etc
    std::filesystem::path engineDatabases() const;  // …/share/clamav
    std::filesystem::path engineBin() const;        // …/bin

    std::filesystem::path privilegedHelperTools() const;  // <root>/usr/local/libexec/orvanta
    // <root>/Applications/Orvanta.app: the main application's installation.
    std::filesystem::path mainApplication() const;
    // <root>/usr/local/bin/Quarn: the command-line program.
    std::filesystem::path commandLineProgram() const;
    // <root>/usr/share/polkit-1/actions: the folder polkit reads the product's actions from.
    std::filesystem::path polkitActions() const;
    // <root>/etc/systemd/system/<label>.<suffix>
    std::filesystem::path systemUnit(std::string_view label, std::string_view suffix = "service") const;
    // <root>/etc/systemd/user/<label>.service
    std::filesystem::path userUnit(std::string_view label) const;
    // <root>/etc/xdg/autostart/<label>.desktop: a program every user's desktop session starts
    // where no user manager runs it.
    std::filesystem::path systemAutostartEntry(std::string_view label) const;

    std::filesystem::path runFolder() const;                              // <root>/run/orvanta
    std::filesystem::path serviceSocket(std::string_view serviceName) const;  // <root>/run/orvanta/<name>
    // <root>/tmp, for the few fixed names the product keeps in the temporary folder.
    std::filesystem::path tmp() const;
    // <root>/var/spool/cron/crontabs: the users' cron tables (Debian's cron).
    std::filesystem::path cronTables() const;
    // Where crash reports are written: <root>/var/crash (apport) and
    // <root>/var/lib/systemd/coredump (systemd-coredump).
    std::vector<std::filesystem::path> crashReportFolders() const;

    // A user's log folder: <home>/.local/state/orvanta. The home is the user's own, not under the root.
    static std::filesystem::path userLogs(const std::filesystem::path& home);
    // A user's own unit and login item, relative to the home folder, for walks that start at the
    // home: .config/systemd/user/<label>.service and .config/autostart/<label>.desktop.
    static std::filesystem::path userOwnUnitBelowHome(std::string_view label);
    static std::filesystem::path userOwnAutostartEntryBelowHome(std::string_view label);
    // The calling user's log folder: $XDG_STATE_HOME/orvanta when that is set and absolute, else
    // userLogs($HOME), with the passwd home of getuid() when $HOME is unset or not absolute.
    // Empty when no home is known at all.
    std::filesystem::path ownUserLogs() const;
    // The calling user's autostart folder (freedesktop.org Desktop Application Autostart), which
    // holds the user's own login items as .desktop entries: $XDG_CONFIG_HOME/autostart when that
    // is set and absolute, else $HOME/.config/autostart, with the passwd home of getuid() when
    // $HOME is unset or not absolute. Empty when no home is known at all. The system's entries
    // (/etc/xdg/autostart) are never meant: they are no single user's.
    static std::filesystem::path ownAutostartFolder();
    // The home folder of the user `shortName` as <etcRoot>/passwd lists it (the local file, not
    // other name services). Empty for a name holding '/' or "..", an unknown user, or a home that
    // is not absolute. Thread-safe.
    static std::optional<std::filesystem::path> homeFolderOfUser(std::string_view shortName,
                                                                 const std::filesystem::path& etcRoot = "/etc");

    // Whether `path` fits in a Unix socket address (at most 107 bytes, the terminating NUL aside).
    static bool fitsSocketAddress(const std::filesystem::path& path);

    // ---- Per-user locations of mail, trash, browser caches and disk images ----------------
    // The Linux counterparts of the desktop platform's per-user path classes. Pure: they only join
    // names onto the home folder given.

    // The mail stores of Linux mail clients below a home folder, in this order: Thunderbird (its
    // own, Flatpak and Snap profiles), Evolution, KMail, Claws Mail, Geary, and the Maildir and Mail
    // folders of mutt, neomutt and local delivery.
    static std::vector<std::filesystem::path> mailFolders(const std::filesystem::path& home);
    // The user's freedesktop.org Trash folder: <home>/.local/share/Trash.
    static std::filesystem::path trashFolder(const std::filesystem::path& home);
    // Expressions for browser cache files below a home folder, each to follow the (escaped) home
    // folder path: Firefox's cache2 and safebrowsing data, Chrome's and Chromium's Cache folders of
    // every profile. Every one means the same in ICU and POSIX extended expressions.
    static std::vector<std::string> browserCacheExpressionsBelowHome();
    // File name endings of virtual-machine disk images, in lower case: QEMU/KVM (qcow2, qcow),
    // VMware (vmdk), VirtualBox (vdi), Hyper-V and Virtual PC (vhd, vhdx).
    static std::vector<std::string> virtualMachineDiskImageSuffixes();

    // ---- Volumes --------------------------------------------------------------------------------
    // The folders in which volumes are mounted: /media, /mnt and /run/media.
    static std::vector<std::string> volumeMountFolders();
    // Whether `path` is the mount point of a volume: an entry of a volume mount folder, or of a
    // folder inside one (a user's, as in /media/<user>/X or /run/media/<user>/X), on another file
    // system than the folder holding it. Only such paths are examined on disk (two stat calls), so
    // the test is cheap for every other path.
    static bool isVolumeMountPoint(std::string_view path);

    // ---- On-access monitoring -------------------------------------------------------------------
    // The system's folders that the on-access monitor watches: people's and root's homes, the
    // configuration, the temporary folders and the rest of /var, added software, and the package
    // manager's launch folders (which lie outside all of these).
    static std::vector<std::string> onAccessWatchedFolders();
    // Folders watched without the fixed exclusions: locally installed software (/usr/local).
    static std::vector<std::string> onAccessUnexcludedFolders();
    // System folders never watched: the kernel's (/proc, /sys, /dev, /run) and the system's own
    // data, caches and logs in /var. None is, or holds, a launch folder.
    static std::vector<std::string> onAccessExcludedFolders();
    // Folders below each home that are never watched: the user's caches (package caches among
    // them) and Trash.
    static std::vector<std::string> onAccessExcludedBelowHome();
    // The folders (and files) in which jobs are placed that the system starts by itself: systemd's
    // unit folders, XDG autostart, cron. A change in one of them calls for a system scan.
    static std::vector<std::string> launchFolders();
    // The same below each home: the user's systemd units and autostart entries.
    static std::vector<std::string> launchFoldersBelowHome();

    // ---- Saved searches -----------------------------------------------------------------------
    // The saved search "my documents" that the default sidebar lists when it exists:
    // <root>/System/Library/CoreServices/Finder.app/Contents/Resources/MyLibraries/myDocuments.cannedSearch.
    // A Linux system has no such file, so the entry appears only where one has been placed there.
    std::filesystem::path savedSearchMyDocuments() const;

    // ---- State the helper daemon keeps between runs ---------------------------------------------
    // The daemon's own record of facts it keeps from run to run (the dates of the last attempted and
    // the last successful definitions update): <root>/var/lib/orvanta/State/OrvantaHelperTool.plist.
    // Written by root only; the folder holds nothing a user can write.
    std::filesystem::path helperToolStateFile() const;

    // ---- The system scan -------------------------------------------------------------------------
    // The folder of the placeholder files that stand for the configuration profiles a system scan
    // found: <root>/var/lib/orvanta/System Scan. Root's own; a removal deletes its placeholders.
    std::filesystem::path systemScanPlaceholders() const;

    const std::filesystem::path& procRoot() const { return procRoot_; }
    const std::filesystem::path& sysRoot() const { return sysRoot_; }
    const std::filesystem::path& etcRoot() const { return etcRoot_; }
    Paths withProcRoot(std::filesystem::path procRoot) const;
    Paths withSysRoot(std::filesystem::path sysRoot) const;
    Paths withEtcRoot(std::filesystem::path etcRoot) const;

    friend bool operator==(const Paths&, const Paths&) = default;

private:
    std::filesystem::path root_;
    std::filesystem::path procRoot_ = "/proc";
    std::filesystem::path sysRoot_ = "/sys";
    std::filesystem::path etcRoot_ = "/etc";
};

}  // namespace ov
