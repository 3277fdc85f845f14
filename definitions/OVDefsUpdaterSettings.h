// Everything an OVDefsUpdater depends on that a test or the daemon must control: the product's
// locations, the download mirrors and their URL-signing secret, the downloads' network settings,
// the global community-definitions setting, the log store, the clock and the tools. The defaults
// are the product's own (the mirror labels, the domain and the two secrets are build settings).
// Plain value type; the secrets in it are never logged.
#pragma once

#include "foundation/downloads/OVDefinitionsFile.h"
#include "foundation/downloads/OVFileDownloader.h"
#include "platform/paths/Paths.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

    // The product's settings: the built-in mirrors, secrets and keys under Paths::system(), with
    // the download routing of kDownloadRoutingFileName applied.
    static OVDefsUpdaterSettings productDefaults();
    // The same locations and built-in values under another root.
    static OVDefsUpdaterSettings productDefaults(const Paths& paths);
};

// The administrator's download routing, a property list in the settings folder (root's to write,
// like the folder): "ConnectTo", an array of libcurl CONNECT_TO entries
// ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT") that send the mirrors' names to another address
// (a local mirror or a caching server), and "CAFile", the absolute path of a PEM file of the
// certificate authorities to trust instead of the system's. The mirror names, the URL-signing
// secret and the key that checks every downloaded file's signature stay the built-in ones, so a
// routed download is accepted only when it is signed as a download from the mirrors is. A missing
// file changes nothing; an unreadable one, or an entry of the wrong type, is logged and ignored.
// productDefaults reads it, so the daemon takes a change at its next start.
inline constexpr std::string_view kDownloadRoutingFileName = "DefinitionsDownloads.plist";
inline constexpr std::string_view kDownloadRoutingConnectToKey = "ConnectTo";
inline constexpr std::string_view kDownloadRoutingCAFileKey = "CAFile";

// Applies the routing file of `paths` to `downloads`.
void applyDownloadRouting(const Paths& paths, OVFileDownloaderSettings& downloads);
// Applies a routing file of this form at `file` (its log lines call it `what`) to `downloads`.
void applyRoutingFile(const std::filesystem::path& file, std::string_view what, OVFileDownloaderSettings& downloads);

// The built-in default of the offline container's password (a build setting); the daemon's
// setting of that password starts from it.
std::string builtInArchivePassword();

}  // namespace ov
