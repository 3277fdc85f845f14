// OVEngineChecker: decides whether the installed scanning engine can be used. The desktop
// programs and the tray agent each keep one and run startCheck() when they start and again after
// an engine installation or a definitions update. A check asks the installation's scanner for its
// version ("-V"), compares it with the engine version the program carries, checks owners, groups
// and modes of the installation (without following a symbolic link), that the engine daemon runs
// and that the scanner carries the product's signature, and that the product's definitions are
// there. It publishes the outcome in its flags and versionString and posts "Engine Check
// Complete" once per check.
//
// Main queue only: startCheck, the flags, versionString, processEngineVersionInfo and the post of
// "Engine Check Complete" (whose observers run on the main queue). The version query's output is
// handled on the main queue; its exit arrives on a global queue, which reads only the run's
// atomic flags there, waits (without blocking a thread) at most outputWait for outputProcessed, and
// hands everything else back to the main queue. Never writes, never kills anything.
#pragma once

#include "platform/notifications/NotificationCenter.h"
#include "platform/paths/Paths.h"
#include "platform/process/Process.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace ov {

namespace codesign {
class TrustAnchor;
}

inline constexpr std::string_view kEngineCheckCompleteNotification = "Engine Check Complete";
// The engine version resource the programs carry: line 1 the engine version ("1.4"), line 2, when
// present, the path below the installation of the engine update marker.
inline constexpr std::string_view kBundledEngineVersionFileName = "Orvanta_Scanning_Engine_version.txt";

// One row of the integrity table: a path, its owner and group by name or by ID, and its mode as
// octal text.
struct EngineIntegrityRow {
    std::filesystem::path path;
    std::string owner;
    std::optional<uid_t> ownerID;  // none: only the name can match
    std::string group;
    std::optional<gid_t> groupID;
    std::string mode;
};

struct OVEngineCheckerOptions {
    Paths paths = Paths::system();
    // The text of the engine version resource; the one built into this library when none.
    std::optional<std::string> bundledEngineVersion;
    // The installed definitions' version text; the definitions updater's, with the community
    // definitions when the global settings want them, when empty. Main queue.
    std::function<std::string()> definitionsVersion;
    // Where "Engine Check Complete" is posted; the process's default centre when null.
    NotificationCenter* notificationCenter = nullptr;
    // What the scanner's signature must chain to, and the team its leaf must carry; the product's
    // built-in anchor and team identifier when null or empty.
    const codesign::TrustAnchor* trustAnchor = nullptr;
    std::string teamIdentifier;
    // How long the exit of the version query waits for its output to be handled.
    std::chrono::milliseconds outputWait{1000};
    // The longest the version query may run.
    std::chrono::milliseconds queryTimeLimit{60000};
};

class OVEngineChecker {
public:
    OVEngineChecker();
    explicit OVEngineChecker(OVEngineCheckerOptions options);
    ~OVEngineChecker();
    OVEngineChecker(const OVEngineChecker&) = delete;
    OVEngineChecker& operator=(const OVEngineChecker&) = delete;

    // Runs a check; returns at once. The outcome arrives with "Engine Check Complete". A check
    // started while another runs replaces it: the older one's query is killed and tells nothing.
    void startCheck();

    // Evaluates one version line of the scanner, posts "Engine Check Complete" unless
    // `notificationSent` says it was posted already, and sets it.
    void processEngineVersionInfo(std::string_view line, std::atomic<bool>& notificationSent);

    // True when the installation passes every integrity test: every row of integrityTable(), the
    // engine daemon running, the scanner's signature.
    bool engineIntegrityOK();

    // True when something exists at `path` (not followed when it is a link) and its owner, group
    // and mode match: the owner's account name is `owner`, or its ID is `ownerID`, or its name is
    // `owner` without any "_"; the group alike; the permission bits (set-ID and sticky bits
    // included) equal `mode` read as an octal number.
    bool checkPermissionsOnFile(const std::filesystem::path& path, std::string_view owner, std::optional<uid_t> ownerID,
                                std::string_view group, std::optional<gid_t> groupID, std::string_view mode);

    // The rows the integrity test checks, for this installation.
    std::vector<EngineIntegrityRow> integrityTable() const;

    // The installed engine's version from <engine>/version.txt: its first line read as UTF-8 with
    // spaces and tabs trimmed, or kEngineVersionUnknown when the file cannot be read. Runs
    // nothing; any thread.
    static std::string quickEngineVersionString();
    static std::string quickEngineVersionString(const Paths& paths);

    // The engine version resource built into this library.
    static std::string_view builtInBundledEngineVersion();

    // ---- the outcome (main queue) ----
    bool engineFound() const { return engineFound_; }
    void setEngineFound(bool value) { engineFound_ = value; }
    bool dbNeedsUpdated() const { return dbNeedsUpdated_; }
    void setDbNeedsUpdated(bool value) { dbNeedsUpdated_ = value; }
    bool engineNeedsUpdated() const { return engineNeedsUpdated_; }
    void setEngineNeedsUpdated(bool value) { engineNeedsUpdated_ = value; }
    bool engineNeedsRepaired() const { return engineNeedsRepaired_; }
    void setEngineNeedsRepaired(bool value) { engineNeedsRepaired_ = value; }
    // The current check's flag, which its exit reads on another queue (atomic there).
    bool outputProcessed() const;
    void setOutputProcessed(bool value);
    const std::string& versionString() const { return versionString_; }
    void setVersionString(std::string value) { versionString_ = std::move(value); }
    // The running version query; null when none runs.
    process::Process* engineCheckTask() const { return engineCheckTask_.get(); }

    struct Run;

private:
    void handleOutput(const std::shared_ptr<Run>& run, std::span<const std::uint8_t> bytes);
    static void handleExit(const std::shared_ptr<Run>& run, process::Termination termination,
                           std::chrono::milliseconds outputWait);
    static void continueAfterWait(const std::shared_ptr<Run>& run);
    void fallBack(Run& run);
    void finish(std::atomic<bool>& notificationSent);
    void postCheckComplete(std::atomic<bool>& notificationSent);
    void finishWithoutRun();
    std::string definitionsVersion() const;
    bool codeSigningLooksGood() const;

    OVEngineCheckerOptions options_;
    bool engineFound_ = false;
    bool dbNeedsUpdated_ = false;
    bool engineNeedsUpdated_ = false;
    bool engineNeedsRepaired_ = false;
    std::string versionString_;
    std::shared_ptr<Run> run_;
    std::unique_ptr<process::Process> engineCheckTask_;
};

}  // namespace ov
