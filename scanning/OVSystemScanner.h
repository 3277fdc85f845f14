// OVSystemScanner runs the system scan (scan ID "System"): instead of reading file contents with
// the scanning engine, it looks in the places where adware and other malware persist (service
// units and autostart entries, files and folders named by the malware's authors, keys of property
// lists, privileged helpers, folders searched with regular expressions, configuration profiles)
// for the traces that the product's system-infection definitions describe, and reports what it
// finds to its delegate and the scan-log store.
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
#pragma once

#include "foundation/OVDefinitionsFile.h"
#include "platform/paths/Paths.h"
#include "platform/plist/Value.h"
#include "platform/regex/Regex.h"
#include "platform/session/Users.h"
#include "scanning/DefinitionCommand.h"
#include "scanning/OVSystemScannerDelegate.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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
    };

    explicit OVSystemScanner(OVSystemScannerEnvironment environment = {});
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

    // ---- The checks of one definition, in the order a run takes them (any thread) ----

    // A new run's shared state: the users, the profile listing.
    Run newRun() const;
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
    // key:inPlistFileAtPath:hasContentsMatchingPattern:deleteIfFound: with NO: the key of the
    // property list "<path>.plist", printed as DefaultsReadText.h shows it, matches the pattern.
    static bool keyInPlistFileAtPath(std::string_view key, const std::string& path,
                                     const std::optional<std::string>& pattern);
    // getOutputFromCommand: see DefinitionCommand.h.
    std::optional<std::string> getOutputFromCommand(std::string_view command) const;

private:
    const Dictionary* detailsOf(const Dictionary& malwareDef) const;
    std::int64_t helperBuildNumber() const;
    OVLogger& logger() const;
    void performScan(std::string callerApp, bool isVigrel);
    // Records one found path in the run's found list; `logFound` writes the "FOUND" line first.
    void recordFinding(Run& run, const Dictionary& malwareDef, const std::string& path, bool requiresRestart,
                       bool logFound = true) const;
    static void finishScan(OVSystemScanner* scanner, Dictionary foundInfections, std::int64_t logID,
                           std::chrono::steady_clock::time_point started, bool isVigrel);

    OVSystemScannerEnvironment environment_;
    std::string scanID_{kSystemScanID};
    std::atomic<bool> scanInProgress_{false};
    std::atomic<std::int64_t> loggerScanEventId_{0};
    std::atomic<OVSystemScannerDelegate*> delegate_{nullptr};
};

}  // namespace ov
