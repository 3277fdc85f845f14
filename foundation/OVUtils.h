// OVUtils: the shared foundation's utility class. Class operations in sections, each section
// implemented in its own OVUtils<Section>.cpp, plus one shared instance that keeps the few facts
// read once per process. Every operation may be called from any thread; none keeps state between
// calls, none throws, and a fact that cannot be read is answered with nullopt.
//
// Operations that read the system take an optional `Paths` whose proc, sys, etc and tmp roots they
// read from (and write to), so tests point them at fixtures; without it they use Paths::system().
#pragma once

#include "foundation/OVDefinitionsFile.h"
#include "foundation/OVPathClasses.h"
#include "platform/plist/Value.h"
#include "platform/volumes/Volumes.h"

#include <compare>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace ov {

class Paths;
namespace codesign {
class TrustAnchor;
}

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

public:
    // ---- Exclusions, path classes and volume scan IDs (OVUtilsExclusions.cpp) --------------

    // The on-access monitor's exclusions: the paths of the entries that name an existing file or
    // folder, and the entries' expressions joined as alternatives.
    struct VigrelExclusionSettings {
        std::vector<std::filesystem::path> excludedURLs;
        std::string excludedRegEx;
        friend bool operator==(const VigrelExclusionSettings&, const VigrelExclusionSettings&) = default;
    };

    // The path classes of this process, built once on first use from Paths::system()'s users.
    const OVPathClasses& pathClasses() const;
    bool fileIsFoundInBrowserCacheAtPath(std::string_view path) const;
    bool fileLooksLikeEmailAtPath(std::string_view path) const;
    bool fileLooksLikeVirtualMachineImageAtPath(std::string_view path) const;

    // The mount points of the mounted volumes (platform/volumes), without /net and /dev; empty when
    // the mount table cannot be read.
    static std::vector<std::string> listOfMountedVolumes();
    static std::vector<std::string> listOfMountedVolumes(const volumes::VolumeRoots& roots);

    // Linux has no saved-search queries: logs "SPOTLIGHT_PROBLEM: <file name>" and answers nullopt,
    // as when a query cannot run.
    static std::optional<std::vector<std::string>> obtainFilesForSavedSearchAtPath(std::string_view path);

    // A volume's scan ID: nullopt for an empty path; "orvanta-uuid-/" for "/"; the UUID of the
    // file system mounted at the path (or, when nothing is mounted exactly there, of the one holding
    // it); else the mount's device or share with "." as "_"; else "orvanta-uuid-" and the path
    // trimmed of punctuation and blanks at both ends, "." as "_". A mount source that many mounts
    // share ("tmpfs", "overlay", "none") is never an ID. nullopt (and a log line) when the mount
    // table cannot be read.
    static std::optional<std::string> getUUIDStringForVolume(std::string_view path);
    static std::optional<std::string> getUUIDStringForVolume(std::string_view path, const volumes::VolumeRoots& roots);

    // The text with every "\" doubled and then "[", "]", "^", "$", ".", "|", "?", "*", "+", "(",
    // ")" preceded by "\". Braces are left as they are.
    static std::string escapeSpecialChars(std::string_view text);

    // {IgnoreImages: true} and/or {IgnorePDFs: true}, each only when set to true in the settings.
    static Dictionary exclusionTypesFromScanSettings(const Dictionary& scanSettings);
    // The same for the scan target's settings (scanSettingsForID, with its "Default" fallback).
    static Dictionary exclusionTypesForScanID(std::string_view scanID);
    static Dictionary exclusionTypesForScanID(std::string_view scanID, std::optional<std::string_view> user);
    static Dictionary exclusionTypesForScanID(std::string_view scanID, std::optional<std::string_view> user,
                                              const Paths& paths);

    // The scanning engine's arguments for a scan target's settings, in order: one per usable entry
    // of ExcludePatterns, the user's Trash folder, every user's mail folders unless scanEmail, and
    // the default exclusions (the quarantine first). Absolute paths and the fixed folders become
    // escaped expressions anchored at the start and ending at a component boundary
    // ("^/x/Quarantine(/|$)"); a relative path entry is escaped and matched anywhere; an expression
    // entry is used as written, without "(?i)" (the engine has no inline flags). An expression
    // entry that does not compile in both dialects is left out, with one log line.
    static std::vector<std::string> exclusionPatternsFromScanSettings(const Dictionary& scanSettings, bool scanEmail,
                                                                      std::optional<std::string_view> user,
                                                                      const OVPathClasses& classes, const Paths& paths);
    // The same for the scan target's settings, with the user's ScanEmail setting (prefsValueForKey)
    // and this process's path classes.
    static std::vector<std::string> exclusionPatternsForScanID(std::string_view scanID,
                                                               std::optional<std::string_view> user);
    static std::vector<std::string> exclusionPatternsForScanID(std::string_view scanID,
                                                               std::optional<std::string_view> user,
                                                               const OVPathClasses& classes, const Paths& paths);

    // One expression per usable entry, each meaning the same searched for (POSIX) and matched
    // against a whole path (ICU): an absolute path (folder or not) "^<escaped>(/.*)?$", a relative
    // path ".*<escaped>.*", an expression naming an existing folder "<it>/.*", any other expression
    // as written without "(?i)". Invalid expression entries are left out with one log line.
    static std::vector<std::string> exclusionPatternAsArrayFromSettings(const Array& entries,
                                                                        std::optional<std::string_view> user);
    static std::vector<std::string> exclusionPatternAsArrayFromSettings(const Array& entries,
                                                                        std::optional<std::string_view> user,
                                                                        const Paths& paths);
    // The array joined with "|" (empty for no entries).
    static std::string exclusionPatternAsRegExFromSettings(const Array& entries, std::optional<std::string_view> user);
    static std::string exclusionPatternAsRegExFromSettings(const Array& entries, std::optional<std::string_view> user,
                                                           const Paths& paths);
    static std::string exclusionPatternAsRegExForScanID(std::string_view scanID, std::optional<std::string_view> user);
    static std::string exclusionPatternAsRegExForScanID(std::string_view scanID, std::optional<std::string_view> user,
                                                        const Paths& paths);
    static VigrelExclusionSettings getVigrelExclusionSettingsFromScanIDSettings(const Array& entries,
                                                                                std::optional<std::string_view> user);
    static VigrelExclusionSettings getVigrelExclusionSettingsFromScanIDSettings(const Array& entries,
                                                                                std::optional<std::string_view> user,
                                                                                const Paths& paths);

private:
    mutable std::once_flag pathClassesOnce_;
    mutable std::shared_ptr<const OVPathClasses> pathClasses_;

public:
    // ---- Files, attributes, volume tests, dates, reachability, boundary (OVUtilsFiles.cpp) ----

    // Every entry below the folder (links listed, never entered), sorted by the user's locale without
    // regard to case; full paths or paths relative to the folder. Empty when it cannot be read.
    static std::vector<std::string> getContentsOfDirectory(std::string_view folder, bool recursive,
                                                           bool returningFullPath = true);
    // The paths of all entries below the folder that are not folders (links are not followed), in
    // the order of a depth-first walk, then one empty string. Paths of any length.
    static std::vector<std::string> newGetContentsOfDirectoryRecursively(std::string_view folder);

    // Sets user.<name> on the file itself (a link at the path is not followed) to a string's UTF-8
    // bytes or a data value's bytes; false (and a log line) for other values or a failed write.
    static bool setXattrValue(const Value& value, std::string_view name, std::string_view file);
    // user.<name> as UTF-8 text; nullopt when absent, unreadable, longer than 32768 bytes or not UTF-8.
    static std::optional<std::string> getXattrStringForName(std::string_view name, std::string_view file);

    // Linux has no Time Machine: always false, without running any tool.
    static bool isTimeMachineDestinationForVolume(std::string_view volumePath);
    // True when the path's file system is a network one, or the path cannot be examined; false for
    // no path.
    static bool isNetworkVolumeAtPath(std::optional<std::string_view> path);
    static bool isNetworkVolumeAtPath(std::optional<std::string_view> path, const volumes::VolumeRoots& roots);

    // The last component of the path ("~" expanded), bytes that are not UTF-8 shown as \xNN; empty
    // for no path.
    static std::string displayNameForItemOrBundleAtPath(std::optional<std::string_view> path);

    // Medium date and short time in the process's locale and time zone, "Today"/"Yesterday" words
    // where they apply.
    static std::string relativeDateStringFromDate(const Date& date);
    // "yyyy-MM-dd HH:mm:ssX", "yyyy-MM-dd'T'HH:mm:ss", "yyyy-MM-dd HH:mm:ss" (local time), or a date
    // alone as midnight UTC; nullopt and a log line otherwise.
    static std::optional<Date> parseDateFromUserEnteredString(std::string_view text);

    // Where the reachability probe goes and what it trusts; tests point it at a local server.
    struct ReachabilitySettings {
        std::string url;                     // empty: https://<the product's web host>/reachable.txt
        std::filesystem::path caFile;        // empty: the system's certificate authorities
        std::vector<std::string> connectTo;  // libcurl CONNECT_TO entries
    };
    enum ReachabilityResult : int { kReachable = 1, kNotReachable = 2, kBlockedByFirewall = 3 };
    // An HTTPS GET; any HTTP answer (whatever its status) is kReachable, anything else within the
    // time limit kNotReachable. Blocks the calling thread for up to `timeoutSeconds`.
    static int canReachInternetWithTimeout(double timeoutSeconds);
    static int canReachInternetWithTimeout(double timeoutSeconds, const ReachabilitySettings& settings);

    // "Boundary-" and a new random UUID in upper-case canonical form (45 characters).
    static std::string generateBoundaryString();

    // The global IncludeCommunityDB setting (globalPrefsValueForKey); false when absent.
    static bool shouldGetClamAVDefs();
    static bool shouldGetClamAVDefs(const Paths& paths);

public:
    // ---- Settings store (OVUtilsSettings.cpp) ---------------------------------------------------
    //
    // The settings folder (Paths::settings()) holds "override.plist" (forced values an administrator
    // places), "global.plist" (machine-wide values) and Users/<short name>.plist. Every read goes to
    // the files anew (nothing is cached) and takes XML or binary lists; a file is used only when its
    // root is a dictionary. A known key holding a value of the wrong type reads as absent, with one
    // log line, and the rest of the file stands (conformSettingTypes, OVSettingsKeys.h).
    //
    // Every write replaces the whole file atomically with mode 0644 (clients read the files
    // directly) and runs on the store's one serial queue, waiting there, so read-modify-writes from
    // different threads never lose one another. A file that exists but cannot be read is first set
    // aside as "<name>.unreadable" ("<name>.unreadable.<n>" when that is taken), never overwritten;
    // when it cannot be set aside it is not replaced either. Only the daemon writes.
    //
    // A user short name that is empty or holds '/', ".." or a NUL byte is refused by every
    // operation: a read answers nullopt and a write writes nothing, anywhere. A nil user (nullopt)
    // is not "": the store reads the console user's file for it.

    // Whether `user` may name a settings file.
    static bool isValidSettingsUserName(std::string_view user);

    // The dictionary of "override.plist"; nullopt when the file is missing or cannot be read.
    static std::optional<Dictionary> settingsForForcedOverride();
    static std::optional<Dictionary> settingsForForcedOverride(const Paths& paths);

    // The dictionary of "global.plist"; the built-in defaults when the file is missing, or when it
    // cannot be read ("globals.plist is corrupt. using defaults" is logged on every such read).
    static Dictionary settingsForGlobals();
    static Dictionary settingsForGlobals(const Paths& paths);
    // The built-in global defaults: VigrelEnabled and VigrelScanVolumes, both YES.
    static Dictionary builtInGlobalSettings();

    // The stored dictionary of a user's file, without defaults or forced values. A nil user means
    // the console user (nullopt when nobody is logged in there). nullopt when the file is missing or
    // unreadable, or the name is refused.
    static std::optional<Dictionary> settingsForUser(std::optional<std::string_view> user);
    static std::optional<Dictionary> settingsForUser(std::optional<std::string_view> user, const Paths& paths);

    // Replaces the user's file with `settings`. Fails in kWriteSettingsErrorDomain: NoUserName for a
    // nil user; UnableToWrite for a refused name (nothing written) or a failed write (the old file
    // stays), the reason being the error record's sentence.
    [[nodiscard]] static Expected<void> writeSettings(const Dictionary& settings, std::optional<std::string_view> user);
    [[nodiscard]] static Expected<void> writeSettings(const Dictionary& settings, std::optional<std::string_view> user,
                                                      const Paths& paths);

    // The forced value of `key` when "override.plist" has one, else its value in settingsForGlobals,
    // else nullopt. Both files are read on every call.
    static std::optional<Value> globalPrefsValueForKey(std::string_view key);
    static std::optional<Value> globalPrefsValueForKey(std::string_view key, const Paths& paths);

    // Rewrites "global.plist" with `key` set to `value` (nullopt removes it), starting from the
    // file's own entries as stored (the built-in defaults when it is missing or unreadable).
    // "override.plist" is not touched. A failed write logs "failed to write <path>" and is not
    // reported, as the callers (the daemon's toggles and settings writes) do not report it either.
    static void setGlobalPrefsValue(std::optional<Value> value, std::string_view key);
    static void setGlobalPrefsValue(std::optional<Value> value, std::string_view key, const Paths& paths);

    // With a user: `key` in that user's stored file. With nil: `key` in the live settings of this
    // process's settings model (OVPrefsController::sharedInstance(), main queue only), nullopt
    // before they are loaded.
    static std::optional<Value> prefsValueForKey(std::string_view key);
    static std::optional<Value> prefsValueForKey(std::string_view key, std::optional<std::string_view> user);
    static std::optional<Value> prefsValueForKey(std::string_view key, std::optional<std::string_view> user,
                                                 const Paths& paths);

    // The settings of one scan target: the entry `scanID` of ScanSettings (the user's stored file,
    // or with nil the live settings as above), else its "Default" entry; nullopt when ScanSettings
    // is missing. An entry that is not a dictionary counts as missing.
    static std::optional<Dictionary> scanSettingsForID(std::string_view scanID);
    static std::optional<Dictionary> scanSettingsForID(std::string_view scanID, std::optional<std::string_view> user);
    static std::optional<Dictionary> scanSettingsForID(std::string_view scanID, std::optional<std::string_view> user,
                                                       const Paths& paths);

    // Sets `key` in the live settings of this process's settings model (main queue only), which then
    // writes the user's whole settings back through its delegate. nullopt removes the key.
    static void setPrefsValue(std::optional<Value> value, std::string_view key);

public:
    // ---- Code-signing checks (OVUtilsCodeSigning.cpp) -----------------------------------------
    //
    // A program of the product carries a detached signature beside it ("<file>.sig",
    // platform/security/codesign). A signature is valid only when its chain ends at the product's
    // built-in trust anchor (or the anchor the caller names, where an overload takes one): code
    // signed by anyone else is never valid, so neither a certificate that names a trusted team nor
    // one named "Software Signing" makes it trusted without that chain. Linux has no ad-hoc signatures: code without certificates is not signed. Failures are
    // logged with the error's code and reason as the status and its message.

    // The code whose signature is read: a file on disk, or a running process (its bytes are read
    // through /proc/<pid>/exe, so they are those it runs).
    struct CodeObject {
        std::optional<std::filesystem::path> file;
        pid_t pid = 0;  // the process, when there is no file

        static CodeObject forFile(std::filesystem::path path) { return CodeObject{std::move(path), 0}; }
        static CodeObject forProcess(pid_t processID) { return CodeObject{std::nullopt, processID}; }
    };
    // The certificates of a valid signature as DER bytes, leaf first, ending with the anchor. Two
    // chains are the same signer when they are equal element by element.
    using CertificateChain = std::vector<Data>;

    // The chain of the code's signature; nullopt when the signature is not valid.
    static std::optional<CertificateChain> getCodesignCertsFromSecStaticCodeRef(CodeObject code);
    // The chain of a running process; nullopt (and a log line when the process cannot be opened)
    // otherwise.
    static std::optional<CertificateChain> getCodesigningCertsForAppWithPID(pid_t pid);
    // The chain of a file; nullopt (and a log line when the file cannot be opened) otherwise.
    static std::optional<CertificateChain> getCodesigningCertsForItemAtURL(const std::filesystem::path& file);
    // The same two against `anchor` instead of the built-in one (a test build's own chain).
    static std::optional<CertificateChain> getCodesigningCertsForAppWithPID(pid_t pid, const codesign::TrustAnchor& anchor);
    static std::optional<CertificateChain> getCodesigningCertsForItemAtURL(const std::filesystem::path& file,
                                                                           const codesign::TrustAnchor& anchor);
    // {"TeamID": the leaf's subject OU or "no team ID", "CommonName": the leaf's subject summary or
    // "No common name"}; nullopt (and a log line) when the signature is not valid.
    static std::optional<Dictionary> getTeamInfoFromSecStaticCodeRef(const CodeObject& code);
    // {"Trusted": bool, "ErrorText" when not trusted, "TeamInfo" when the signature is valid}. Trusted
    // when the signature is valid and its TeamID is one of `trustedIDs`, or its CommonName is
    // "Software Signing" without a team identifier.
    static Dictionary checkSignatureForFileAtURL(const std::filesystem::path& file,
                                                 const std::vector<std::string>& trustedIDs);
    // The same against `anchor` instead of the built-in one.
    static Dictionary checkSignatureForFileAtURL(const std::filesystem::path& file,
                                                 const std::vector<std::string>& trustedIDs,
                                                 const codesign::TrustAnchor& anchor);
    // The same for the regular file open as `fd` whose path is `file`: its bytes are read from the
    // descriptor only, and its signature file is opened without following a link or blocking.
    static Dictionary checkSignatureForOpenFile(int fd, const std::filesystem::path& file,
                                                const std::vector<std::string>& trustedIDs);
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
