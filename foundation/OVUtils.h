// OVUtils: the shared foundation's utility class. Class operations in sections, each section
// implemented in its own OVUtils<Section>.cpp, plus one shared instance that keeps the few facts
// read once per process. Every operation may be called from any thread; none keeps state between
// calls, none throws, and a fact that cannot be read is answered with nullopt.
//
// Operations that read the system take an optional `Paths` whose proc, sys, etc and tmp roots they
// read from (and write to), so tests point them at fixtures; without it they use Paths::system().
#pragma once

#include "foundation/OVDefinitionsFile.h"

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

class OVUtils {
public:
    // ---- Shared instance -------------------------------------------------------------------

    // The process's one instance, made on first use (thread-safe) from Paths::system().
    static OVUtils& sharedInstance();

    // An instance reading its facts through `paths`; the shared instance is one of these.
    explicit OVUtils(const Paths& paths);
    OVUtils(const OVUtils&) = delete;
    OVUtils& operator=(const OVUtils&) = delete;

    // ---- System version (set once when the instance is made, read-only afterwards) ---------

    // VERSION_ID of os-release ("12", "22.04"); nullopt when os-release cannot be read.
    const std::optional<std::string>& macOSVersionString() const { return macOSVersionString_; }

    // The desktop platform's release number. A Linux system has none, so this is 0.0, the value for a
    // version that cannot be read: below 10.15, so code paths meant for that platform's newer
    // releases are not taken on Linux.
    SystemVersion macOSVersionNumber() const { return macOSVersionNumber_; }

    // macOSVersionNumber() is 10.15 or later; false on Linux.
    bool isAtLeastCatalina() const;

    // ---- System and machine facts (OVUtilsSystem.cpp) --------------------------------------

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
    // new random one in upper-case canonical form. The file is not created. Failing to make a UUID
    // stops the process with an assertion message.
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

    // ---- Definitions file, configuration profiles, notifications (OVUtilsDefinitions.cpp) ----

    // True when the definitions file and its signature file both exist and the signature holds.
    static bool plistDefsFileIsValid();
    static bool plistDefsFileIsValid(const OVDefinitionsFile& definitions);

    // The definitions dictionary: the file is read once, its signature checked over those bytes,
    // and the same bytes deciphered and parsed. nullopt (and one log line) when the file or its
    // signature is missing, the signature does not hold, or the file does not decipher to a
    // dictionary. Nothing is cached: read it once per task.
    static std::optional<Dictionary> getPlistDefsFile();
    static std::optional<Dictionary> getPlistDefsFile(const OVDefinitionsFile& definitions);
    // The same with the reason of a failure, not logged.
    [[nodiscard]] static Expected<Dictionary> readPlistDefsFile(const OVDefinitionsFile& definitions);

    // Linux has no configuration profiles, so the listing is always nullopt ("none installed").
    static std::optional<std::vector<std::string>> getInstalledProfiles();

    // Shows a notification through the installed OVUserNotificationBackend (none: dropped). Without
    // a message nothing happens. A scan ID goes into the user info as {"ScanID": id}; only the
    // scan ID "System" gets an action button. No sound name: no sound.
    static void postToNotificationCenterWithTitle(std::string_view title, std::optional<std::string_view> message,
                                                  std::optional<std::string_view> soundName,
                                                  std::optional<std::string_view> scanID);

private:
    // Data of the shared instance.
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

}  // namespace ov
