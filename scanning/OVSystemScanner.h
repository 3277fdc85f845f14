// OVSystemScanner runs the system scan (scan ID "System"): instead of reading file contents with
// the scanning engine, it looks in the places where adware and other malware persist (service
// units and autostart entries, files and folders named by the malware's authors, keys of property
// lists, privileged helpers, folders searched with regular expressions, configuration profiles,
// browser extensions) for the traces that the product's system-infection definitions describe,
// and reports what it finds to its delegate and the scan-log store. It also removes one family
// that a user chose to delete (deleteInfectionWithID), through the same checks.
//
// Owned by the helper daemon, which makes one and keeps it for the life of the process; an owner
// keeps it (and its delegate) at least until a scan it started has delivered its results. A scan
// runs on the global background queue: its progress reaches the delegate from there, its
// detections, its results and the completion of its scan event from the main queue. At most one
// scan runs at a time: starting one is an atomic try-start, and the flag is cleared at every end.
// The checks are public so that each rule can be exercised alone; they run on the caller's thread
// and block it while a definition's command runs (five seconds at the most each).
//
// Rule paths are the definitions' data, absolute paths used as written; a candidate that is
// relative or holds a ".." component is never tested. Files at rule paths are read only when they
// are regular files, never through a symbolic link and never from a FIFO or a device.
//
// A removal runs synchronously on its caller's thread (never the main queue) and tells the
// delegate nothing. Every kill and every removal passes one guard first (SystemRemovalGuard.h);
// files are removed and edited through link-free folder walks (a link is removed, never its
// target), edited files keep their format, owner and mode, and the removal reports success only
// when each trace it found is verified gone.
#pragma once

#include "foundation/downloads/OVDefinitionsFile.h"
#include "platform/paths/Paths.h"
#include "platform/plist/Value.h"
#include "platform/regex/Regex.h"
#include "platform/services/ServiceManager.h"
#include "platform/session/Users.h"
#include "scanning/DefinitionCommand.h"
#include "scanning/OVSystemScannerDelegate.h"
#include "scanning/SystemRemovalGuard.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

class OVLogger;

inline constexpr std::string_view kSystemScanID = "System";

// Keys of the definitions and of the results, exactly as the definitions file and the clients
// spell them.
inline constexpr std::string_view kMalwareDefsKey = "MalwareDefs";
inline constexpr std::string_view kMalwareIDKey = "MalwareID";
inline constexpr std::string_view kMinimumHelperVersionKey = "MinimumHelperVersionRequired";
inline constexpr std::string_view kMalwareDetailsKey = "MalwareDetails";
inline constexpr std::string_view kMalwareNameKey = "MalwareName";
inline constexpr std::string_view kInfectedPathsKey = "InfectedPaths";
inline constexpr std::string_view kFoundRequiresRestartKey = "Requires Restart";
inline constexpr std::string_view kLoggerScanEventIDKey = "LoggerScanEventID";
inline constexpr std::string_view kFoundInfectionsKey = "FoundInfections";
inline constexpr std::string_view kInfectedUUIDsForPathsKey = "InfectedUUIDsForPaths";

// The errors of a removal.
inline constexpr std::string_view kDeleteInfectionErrorDomain = "OrvantaHelperTool.DeleteInfection";
inline constexpr std::int64_t kDeleteInfectionDefinitionsUnreadable = 1;
inline constexpr std::int64_t kDeleteInfectionNotDeletedFully = 2;

// The global setting of the start page that a Safari repair writes, and its value when unset.
inline constexpr std::string_view kSafariHomePageURLKey = "SafariHomePageURL";
inline constexpr std::string_view kDefaultSafariHomePageURL = "https://www.orvanta.com/";

struct OVSystemScannerEnvironment {
    Paths paths = Paths::system();  // the users (etc root), the product folders
    // The definitions file and its keys; OVDefinitionsFile::builtIn(paths) when empty.
    std::optional<OVDefinitionsFile> definitions;
    OVLogger* logger = nullptr;  // the scan-log store; the shared read-write instance when null
    // The helper daemon's build number that "MinimumHelperVersionRequired" is compared with; the
    // integer value of the running program's CFBundleVersion when empty.
    std::optional<std::int64_t> helperBuildNumber;
    // The installed-profile listing; OVUtils::getInstalledProfiles when empty.
    std::function<std::optional<std::vector<std::string>>()> installedProfiles;
    std::chrono::milliseconds commandTimeLimit = kDefinitionCommandTimeLimit;
    // Stops and disables service units; the machine's (systemctl where systemd runs) when null.
    services::ServiceManager* serviceManager = nullptr;
    // The start page a Safari repair writes; the global setting "SafariHomePageURL" when empty,
    // else kDefaultSafariHomePageURL.
    std::optional<std::string> safariHomePage;
};

class OVSystemScanner {
public:
    using Aliases = std::optional<std::vector<std::string>>;

    // What one scan run shares between its checks; nothing of it outlives the run.
    struct Run {
        // Short names and homes of the machine's people and root.
        std::vector<session::UserAccount> users;
        // The found list: "MalwareID" text to {"MalwareName", "InfectedPaths", "Requires Restart"}.
        Dictionary foundInfections;
        // The installed-profile listing, read once per run; nullopt when none is installed.
        std::optional<std::vector<std::string>> installedProfiles;
        // The regular-expression rule's listings by start path, each made once per run.
        struct Listing {
            std::vector<std::string> paths;
            std::vector<regex::IcuText> prepared;
        };
        std::map<std::string, Listing, std::less<>> listingCache;

        // A removal: each finding is removed as soon as it is recorded.
        bool remove = false;
        // What a removal may kill and remove.
        RemovalGuard guard;
        // Each trace as it was found, for the removal to verify.
        struct Trace {
            enum class Kind { Path, PlistKey, Profile };
            Kind kind = Kind::Path;
            std::string path;                    // the found path (a placeholder for a profile)
            std::string key;                     // PlistKey: the key; Profile: the identifier
            std::optional<std::string> pattern;  // PlistKey: the pattern its value matched

            // The file the trace lies in: the found path, or the property list "<path>.plist" of
            // a key.
            std::string file() const;
        };
        std::vector<Trace> traces;
    };

    explicit OVSystemScanner(OVSystemScannerEnvironment environment = {});
    ~OVSystemScanner();
    OVSystemScanner(const OVSystemScanner&) = delete;
    OVSystemScanner& operator=(const OVSystemScanner&) = delete;

    const std::string& scanID() const { return scanID_; }
    // True from the start of a scan until its results have been delivered. Any thread.
    bool scanInProgress() const { return scanInProgress_.load(); }
    // The scan-log ID of the running or the last scan; 0 before the first. Any thread.
    std::int64_t loggerScanEventId() const { return loggerScanEventId_.load(); }
    OVSystemScannerDelegate* delegate() const { return delegate_.load(); }
    // Set before a scan starts; the delegate must outlive every scan it is told about.
    void setDelegate(OVSystemScannerDelegate* delegate) { delegate_.store(delegate); }

    // scanSystemForInfectionsFromCallerApp:isVigrel: starts a scan on the global background queue
    // and returns at once; false (nothing started) while a scan runs. The caller text goes with the
    // scan event (the requesting client's text, or the on-access monitor's).
    bool scanSystemForInfectionsFromCallerApp(std::string callerApp, bool isVigrel);

    // deleteInfectionWithID: removes the family whose "MalwareID" has this integer value (every
    // eligible definition that has it), then verifies each trace gone. Nothing found: success.
    // With a scope (a caller that is neither root nor an administrator) only what lies within it is
    // removed, and the run is limited to the scope's user where it acts for users. Errors:
    // kDeleteInfectionDefinitionsUnreadable when the definitions cannot be read or hold none
    // (nothing is removed), kDeleteInfectionNotDeletedFully when a trace is still there.
    [[nodiscard]] Expected<void> deleteInfectionWithID(std::int64_t systemInfectionID,
                                                       std::optional<RemovalScope> scope = std::nullopt);
    // The traces that family leaves now, found as deleteInfectionWithID finds them, with nothing
    // removed (what a removal for a caller is judged by). Error: kDeleteInfectionDefinitionsUnreadable.
    [[nodiscard]] Expected<std::vector<Run::Trace>> tracesOfInfectionWithID(std::int64_t systemInfectionID);

    // ---- The checks of one definition, in the order a run takes them (any thread) ----

    // A new run's shared state: the users, the profile listing, the removal guard.
    Run newRun(bool remove = false) const;
    // The definition's "Aliases" (none when it has no such list) and, after them, the aliases that
    // its wildcard patterns find on disk.
    Aliases aliasesForMalwareDef(const Dictionary& malwareDef, std::span<const session::UserAccount> users) const;
    // Every check of the definition, in order.
    void runChecks(const Dictionary& malwareDef, const Aliases& aliases, Run& run);

    void checkDynamicFilesToRemove(const Dictionary& malwareDef, Run& run);
    void checkPlistKeysToRemove(const Dictionary& malwareDef, const Aliases& aliases, Run& run);
    void checkLaunchdFiles(const Dictionary& malwareDef, const Aliases& aliases, Run& run);
    void checkFilesToRemove(const Dictionary& malwareDef, const Aliases& aliases, Run& run);
    void checkPrivilegedHelpers(const Dictionary& malwareDef, const Aliases& aliases, Run& run);
    void checkConfigurationProfiles(const Dictionary& malwareDef, Run& run);
    void checkRegExes(const Dictionary& malwareDef, Run& run);
    void checkSafariBrowserExtensions(const Dictionary& malwareDef, const Aliases& aliases, Run& run);
    void checkFirefoxBrowserExtensions(const Dictionary& malwareDef, const Aliases& aliases, Run& run);

    // addWildcardsToAliases:forMalwareDef:withUsersOnComputer: appends the aliases that the
    // definition's "WildcardPatterns" find on disk, each once.
    void addWildcardsToAliases(std::vector<std::string>& aliases, const Dictionary& malwareDef,
                               std::span<const session::UserAccount> users) const;

    // ---- The helpers the checks share ----

    // string:matchesPattern: the whole text matches the pattern, case-sensitively; false without a
    // pattern or for one that does not compile.
    static bool stringMatchesPattern(std::string_view text, const std::optional<std::string>& pattern);
    // fileAtPath:hasContentsMatchingPattern: true without a pattern; otherwise some line of the
    // file (a regular file of UTF-8 text) matches the pattern whole, case-sensitively.
    static bool fileAtPathHasContentsMatchingPattern(const std::string& path, const std::optional<std::string>& pattern);
    // key:inPlistFileAtPath:hasContentsMatchingPattern:deleteIfFound: the key of the property list
    // "<path>.plist", printed as DefaultsReadText.h shows it, matches the pattern. With
    // `deleteIfFound` the key is then removed, the file keeping its format, owner and mode.
    static bool keyInPlistFileAtPath(std::string_view key, const std::string& path,
                                     const std::optional<std::string>& pattern, bool deleteIfFound = false);
    // Something is at the path (a link counts, whatever it points at).
    static bool pathExists(const std::string& path);
    // The names in a folder (its direct entries); empty when it cannot be listed.
    static std::vector<std::string> namesInFolder(const std::string& folder);
    // getOutputFromCommand: see DefinitionCommand.h.
    std::optional<std::string> getOutputFromCommand(std::string_view command) const;

    // ---- Removal (the caller's thread) ----

    // removeItemAtPath: removes a file, or a folder with all in it, unless the guard refuses the
    // path; a failure clears the immutable flags and extended attributes and tries again, then
    // falls back on rm. Reports nothing: the verification finds what is left.
    void removeItemAtPath(const std::string& path, const RemovalGuard& guard) const;
    // unlockFileAtPath: clears the immutable and append-only flags of the item and all below it.
    static void unlockFileAtPath(const std::string& path);
    // removeXattributesFromFiles: removes the user extended attributes of the item and all below it.
    static void removeXattributesFromFiles(const std::string& path);
    // forciblyRemoveItemAtPath: /bin/rm -r -f -- <path>, only where no user could redirect it
    // (every folder on the way is root's own and writable by nobody else).
    static void forciblyRemoveItemAtPath(const std::string& path);

    // resetHomePageAndSearchForSafariUser: the user's Safari start page becomes the product's,
    // its search provider and session restore are removed.
    void resetHomePageAndSearchForSafariUser(const session::UserAccount& user) const;
    // getPathToFirefoxProfileForUser: the profile folder that the user's profiles.ini names.
    static std::optional<std::string> getPathToFirefoxProfileForUser(const session::UserAccount& user);
    // resetHomePageAndSearchForFirefoxUser: Firefox is ended, the profile's start page reset and
    // its search-engine choice removed.
    void resetHomePageAndSearchForFirefoxUser(const session::UserAccount& user) const;

private:
    const Dictionary* detailsOf(const Dictionary& malwareDef) const;
    // The definitions file's "MalwareDefs"; nullopt (and the reason) when it cannot be read or holds none.
    std::optional<Array> readMalwareDefinitions(std::string& unreadableReason) const;
    std::int64_t helperBuildNumber() const;
    OVLogger& logger() const;
    void performScan(std::string callerApp, bool isVigrel);
    // Runs the checks of every eligible definition of the family in `run`; false (the reason
    // logged and in `unreadable`) when the definitions cannot be read.
    bool runFamily(std::int64_t systemInfectionID, Run& run, std::string& unreadable);
    // Records one found path in the run's found list; `logFound` writes the "FOUND" line first.
    // `trace` says what a removal verifies; a plain path when empty.
    void recordFinding(Run& run, const Dictionary& malwareDef, const std::string& path, bool requiresRestart,
                       bool logFound = true, std::optional<Run::Trace> trace = std::nullopt) const;
    static void finishScan(OVSystemScanner* scanner, Dictionary foundInfections, std::int64_t logID,
                           std::chrono::steady_clock::time_point started, bool isVigrel);

    services::ServiceManager& serviceManager() const;
    std::string safariHomePage() const;
    // The removal steps of the rule kinds, right after a finding is recorded.
    void killAndRemove(const std::string& path, const Run& run) const;
    void unloadLaunchFile(const std::string& path, const Run& run) const;
    void removeProfileHit(const std::string& identifier, const std::optional<std::string>& user,
                          const std::string& placeholder) const;
    void removeSafariExtension(const std::string& path, const Run& run) const;
    void killFirefox() const;
    // The traces still present after a removal, each logged.
    std::size_t tracesStillPresent(const Run& run) const;

    OVSystemScannerEnvironment environment_;
    std::unique_ptr<services::ServiceManager> ownServiceManager_;
    std::string scanID_{kSystemScanID};
    std::atomic<bool> scanInProgress_{false};
    std::atomic<std::int64_t> loggerScanEventId_{0};
    std::atomic<OVSystemScannerDelegate*> delegate_{nullptr};
};

}  // namespace ov
