// Everything an OVDefsUpdater depends on that a test or the daemon must control: the product's
// locations, the download mirrors and their URL-signing secret, the downloads' network settings,
// the global community-definitions setting, the log store, the clock and the tools. The defaults
// are the product's own (the mirror labels, the domain and the two secrets are build settings).
// Plain value type; the secrets in it are never logged.
#pragma once

#include "foundation/OVDefinitionsFile.h"
#include "foundation/OVFileDownloader.h"
#include "platform/paths/Paths.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ov {

class OVLogger;

struct DownloadMirror {
    std::string label;      // joined with "." to the download domain: the mirror's host
    bool takesSignedURLs = false;
};

struct OVDefsUpdaterSettings {
    Paths paths = Paths::system();

    std::string downloadDomain;
    // Tried in this order for the version file; the first and third plain, the second signed.
    std::array<DownloadMirror, 3> mirrors;
    std::string urlSigningSecret;
    // The password used when there is no delegate to ask (the daemon's delegate supplies its setting).
    std::string defaultArchivePassword;

    // Connect-to map, CA file and the DSA public key of every download and signature check.
    OVFileDownloaderSettings downloads;
    // The definitions plist's location and keys; its file is <engineDatabases>/Orvanta.database.
    OVDefinitionsFile definitionsFile;
    // The global IncludeCommunityDB setting, read each time the run needs it; empty: off.
    std::function<bool()> shouldGetClamAVDefs;
    // The log store written by the runs; null: OVLogger::sharedInstance().
    OVLogger* logger = nullptr;
    // The clock of signed URLs, the run's dates and its duration; empty: the system clock.
    std::function<std::chrono::system_clock::time_point()> clock;
    // nullopt: "Orvanta Helper/<CFBundleVersion> (Macintosh; Intel Mac OS X <OS version>) ".
    std::optional<std::string> userAgentString;

    // Owner and group of every installed file and of a database folder the run makes.
    std::string databaseOwner = "clamav";
    std::string databaseGroup = "clamav";

    std::filesystem::path tarProgram = "/usr/bin/tar";
    std::filesystem::path mvProgram = "/bin/mv";
    // The longest a database tool, the scanner or the archiver may run.
    std::chrono::milliseconds toolTimeLimit = std::chrono::minutes(30);
    // More increments than this for one database (a broken or hostile version file) take the full file.
    std::int64_t maximumIncrements = 500;

    // The product's settings: the built-in mirrors, secrets and keys under Paths::system().
    static OVDefsUpdaterSettings productDefaults();
    // The same locations and built-in values under another root.
    static OVDefsUpdaterSettings productDefaults(const Paths& paths);
};

// The built-in default of the offline container's password (a build setting); the daemon's
// setting of that password starts from it.
std::string builtInArchivePassword();

}  // namespace ov
