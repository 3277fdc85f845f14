// OVUtilsSystem: the system and machine facts of OVUtils (its facade, foundation/OVUtils.h, is the
// name callers use): the console user, the users of the machine, temporary file names, process
// names, bundle identifiers and builds, the search for processes by executable path, the
// protection status, the machine's identity, the system version, and the expansion of a leading
// tilde. Every operation may be called from any thread; none keeps state between calls, none
// throws, and a fact that cannot be read is answered with nullopt.
//
// Operations that read the system take an optional `Paths` whose proc, sys, etc and tmp roots they
// read from (and write to), so tests point them at fixtures; without it they use Paths::system().
#pragma once

#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace ov {

class Paths;

// A system version as major and minor, ordered as versions (10.9 < 10.10 < 10.15 < 11.0).
struct SystemVersion {
    int major = 0;
    int minor = 0;

    friend auto operator<=>(const SystemVersion&, const SystemVersion&) = default;
};

class OVUtilsSystem {
public:
    // The system facts of this process, read once on first use (thread-safe) from Paths::system();
    // OVUtils::sharedInstance() holds the same facts.
    static const OVUtilsSystem& sharedInstance();

    // Facts read through `paths`.
    explicit OVUtilsSystem(const Paths& paths);

    // ---- System version (set once when the instance is made, read-only afterwards) ---------

    // VERSION_ID of os-release ("12", "22.04"); nullopt when os-release cannot be read.
    const std::optional<std::string>& macOSVersionString() const { return macOSVersionString_; }

    // The desktop platform's release number. A Linux system has none, so this is 0.0, the value for a
    // version that cannot be read: below 10.15, so code paths meant for that platform's newer
    // releases are not taken on Linux.
    SystemVersion macOSVersionNumber() const { return macOSVersionNumber_; }

    // macOSVersionNumber() is 10.15 or later; false on Linux.
    bool isAtLeastCatalina() const;

    // ---- System and machine facts

    // The short name of the user at the console (sd-login's active session of seat0, else the utmp
    // records); nullopt when nobody is logged in there or the console shows a login screen.
    static std::optional<std::string> getNameOfLoggedInUser();

    // The accounts of <etc>/passwd whose uid is within login.defs' UID_MIN..UID_MAX (1000..60000 when
    // not set), in file order: their names, and their uids in the same order. Empty when none.
    static std::vector<std::string> getListOfUsersOnComputer();
    static std::vector<std::string> getListOfUsersOnComputer(const Paths& paths);
    static std::vector<uid_t> getListOfUserIDsOnComputer();
    static std::vector<uid_t> getListOfUserIDsOnComputer(const Paths& paths);

    // $TMPDIR (when set to an absolute path) or /tmp, joined with "<prefix>-<UUID>" where the UUID is a
    // new random one in upper-case canonical form. The file is not created.
    static std::filesystem::path pathForTemporaryFileWithPrefix(std::string_view prefix);

    // The file name of the process's executable (the last component of the /proc/<pid>/exe link,
    // without the " (deleted)" mark of a removed file); nullopt when it cannot be read. Logs
    // "bundleID: ...   name: ...   path: ...".
    static std::optional<std::string> getProcessNameForProcessId(pid_t pid);
    static std::optional<std::string> getProcessNameForProcessId(pid_t pid, const Paths& paths);

    // CFBundleIdentifier / CFBundleVersion of the info list embedded in the running executable
    // (read through /proc/<pid>/exe, so it is the file the process runs, even when the path has since
    // been replaced); nullopt when there is none. Linux has no bundle folders to look through.
    static std::optional<std::string> getBundleIdForProcessId(pid_t pid);
    static std::optional<std::string> getBundleIdForProcessId(pid_t pid, const Paths& paths);
    static std::optional<std::string> getVersionNumberForProcessId(pid_t pid);
    static std::optional<std::string> getVersionNumberForProcessId(pid_t pid, const Paths& paths);

    // True when some process's executable path contains `fragment` (plain, case-sensitive substring).
    // With kill, every such process is sent SIGKILL at once, except init (pid 1) and the calling
    // process, which are never signalled. An empty fragment matches nothing. A failed kill appends
    // the pid and the reason to <tmp>/OrvantaMalwareRemoval.log.
    static bool isRunningProcessWithPath(std::string_view fragment, bool kill);
    static bool isRunningProcessWithPath(std::string_view fragment, bool kill, const Paths& paths);
    // The same for the processes whose executable is `path` or lies below it, by whole components:
    // "/opt/evil" stands for "/opt/evil" and "/opt/evil/bin/x", never "/opt/evil-twin/x". An empty
    // path, or "/", stands for no process.
    static bool isRunningProcessAtOrBelowPath(std::string_view path, bool kill, const Paths& paths);
    // The same for the processes whose executable's path has a component equal to `name` (a
    // program's file name, or a folder it runs from). A name that is empty or holds "/" matches
    // nothing.
    static bool isRunningProcessNamed(std::string_view name, bool kill, const Paths& paths);

    // True when some process was started as `program`: the first argument of its command line
    // (<proc>/<pid>/cmdline, which every user may read, unlike another user's executable link) is
    // exactly that path. A program that execs another one under its own path as argv[0] (the
    // engine launcher) is found this way, while its executable link names the program it became.
    // Any process may name itself so; this only tells, it never signals.
    static bool isRunningProcessStartedAs(const std::filesystem::path& program);
    static bool isRunningProcessStartedAs(const std::filesystem::path& program, const Paths& paths);

    // Linux has no System Integrity Protection and no tool that reports it: the status text is
    // nullopt (the answer when the tool cannot be run), so isSIPEnabled() is false.
    static std::optional<std::string> getSIPStatusText();
    static bool isSIPEnabled();

    // The machine identifier: SHA-1 of <etc>/machine-id's text (trimmed) as 40 lowercase hexadecimal
    // digits; nullopt when machine-id cannot be read. The raw machine-id is never returned.
    static std::optional<std::string> getMachineUUID();
    static std::optional<std::string> getMachineUUID(const Paths& paths);

    // PRETTY_HOSTNAME of <etc>/machine-info when set, else the host name.
    static std::optional<std::string> getMachineHostName();
    static std::optional<std::string> getMachineHostName(const Paths& paths);

    // <sys>/class/dmi/id/product_name (the model name alone, without the vendor).
    static std::optional<std::string> getMachineModelName();
    static std::optional<std::string> getMachineModelName(const Paths& paths);

    // <sys>/class/dmi/id/product_serial (readable by root only).
    static std::optional<std::string> getMachineSerialNumber();
    static std::optional<std::string> getMachineSerialNumber(const Paths& paths);

private:
    // Set once when the instance is made.
    std::optional<std::string> macOSVersionString_;
    SystemVersion macOSVersionNumber_;
};

// ---- String operations ---------------------------------------------------------------------

// Expands a leading tilde of `path`:
// - with no user: for the calling process's user, as a shell does: "~" and "~/..." become its home
//   folder ($HOME, else its passwd entry), and "~name" / "~name/..." become that account's home;
// - with a user: "~" and "~/..." become that user's home folder from passwd;
// - anything else, or a user without a home folder, comes back unchanged. With a user, a path
//   naming another account ("~other/...") is unchanged too rather than joined onto the user's home.
std::string stringByExpandingTildeInPathForUser(std::string_view path, std::optional<std::string_view> user);
std::string stringByExpandingTildeInPathForUser(std::string_view path, std::optional<std::string_view> user,
                                                const Paths& paths);
// The rule of a user's expansion with the home folder already known: "~" and "~/..." become `home`
// followed by the rest; anything else comes back unchanged. Pure, so a task that expands many paths
// for the same users looks their homes up once.
std::string stringByExpandingTildeInPathWithHome(std::string_view path, const std::filesystem::path& home);

}  // namespace ov
