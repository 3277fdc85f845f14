// DiagnosticsService: collectDiagnostics:withAdditionalFiles:andLogFiles:forReference:authorization:
// withReply:, the files only root may read that support needs, packed into one ZIP archive for the
// administrator who asked. Owned by the daemon object as a main-queue object (DaemonServices.h).
//
// A request, once its right is granted (by its row of the command table, before it gets here) and
// its reference checked, runs these steps:
//   - the caller's report gets "Configuration Profiles" (none on Linux: an empty array), "Cron"
//     (every table below the crontabs folder, its lines without the three header lines crontab
//     writes) and "/private/var/root" (the recursive listing of root's home folder);
//   - the paths to copy: the settings folder; with the log flag also the product's log folder,
//     every user's two console logs and the product's crash reports (apport's and
//     systemd-coredump's, matched by the product's program names); the requested files last;
//   - a private folder (mkdtemp, root, 0700) below the temporary folder holds the working folder
//     "Orvanta3-<kind>-<reference>", never a fixed name in the shared temporary folder;
//   - "authdb.plist": the product's polkit actions as polkit describes them, read back into the
//     report as "Authorisation DB contents";
//   - the report as "Orvanta Diagnostics <reference>.plist", every path copied below the working
//     folder under its full path, the modes opened up (folders 0777, files 0666) inside the
//     private folder, "diagnosticserror.txt" listing every failure;
//   - /usr/bin/zip packs the working folder into "Orvanta3-<kind>-<reference>.zip" in a fresh
//     folder made for the requester (0700), which gets the folder and the archive (0600); the
//     private folder is removed. The reply is the archive's path.
//
// Never follows a symbolic link: source paths are resolved one component at a time without
// following links (a link on the way fails that path), a link is copied as a link, named pipes,
// sockets and devices are skipped, and files are opened O_NOFOLLOW | O_NONBLOCK and checked to be
// regular, so a user's planted link or pipe can neither leak another file nor hold the request.
// Every step has a cap (DiagnosticsLimits); a capped step leaves one line in the journal and the
// collection goes on.
//
// Threads: a request runs wholly on the connection's queue that delivered it and blocks only that
// queue (and so only that client) while it copies and compresses; it touches no state of the
// daemon. Child processes run through platform/process with argument vectors and time limits.
#pragma once

#include "helper-daemon/DaemonServices.h"
#include "platform/error/Error.h"
#include "platform/paths/Paths.h"
#include "platform/plist/Value.h"
#include "platform/security/authorization/Polkit.h"
#include "xpc/HelperToolProtocol.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

inline constexpr std::string_view kCollectDiagnosticsErrorDomain = "OrvantaHelperTool.CollectDiagnostics";
enum CollectDiagnosticsErrorCode : int {
    kDiagnosticsReferenceRefused = 1,    // the reference is not a non-negative integer
    kDiagnosticsFolderFailed = 2,        // the private folder or the requester's folder could not be made
    kDiagnosticsCompressionFailed = 3,   // zip could not run, failed, ran out of time or made no archive
    kDiagnosticsHandOverFailed = 4,      // the archive could not be given to the requester
};

// The caps of one request.
struct DiagnosticsLimits {
    std::chrono::milliseconds pkactionTimeLimit = std::chrono::seconds(10);  // each pkaction
    std::chrono::milliseconds zipTimeLimit = std::chrono::seconds(120);
    std::uint64_t maxFileBytes = 256u << 20;         // one copied file
    std::uint64_t maxTotalBytes = 1u << 30;          // every copied byte
    std::uint64_t maxEntries = 100000;               // every copied entry, and the listing of root's home
    std::size_t maxFolderDepth = 128;                // folders below a copied path
    std::size_t maxCronTableBytes = 1u << 20;        // one cron table read into the report
};

// Where a request reads and what it runs.
struct DiagnosticsSources {
    // The settings, logs and temporary folders; the passwd file of `paths.etcRoot()` names the
    // machine's users and root's home.
    Paths paths = Paths::system();
    std::filesystem::path cronTables;                  // <root>/var/spool/cron/crontabs
    std::vector<std::filesystem::path> crashFolders;   // <root>/var/crash, <root>/var/lib/systemd/coredump
    std::filesystem::path zip = "/usr/bin/zip";
    authorization::PolkitTools polkit;
    // The polkit actions described in "authdb.plist": every right of the command table and the
    // administration action.
    std::vector<std::string> actions;
    DiagnosticsLimits limits;

    static DiagnosticsSources forPaths(const Paths& paths);
};

// What a request asks for, once its form has been checked.
struct DiagnosticsRequest {
    Dictionary report;
    std::vector<std::string> requestedFiles;
    bool andLogFiles = false;
    std::uint64_t reference = 0;
};

// Who gets the archive: the requester's credentials.
struct DiagnosticsRequester {
    uid_t uid = 0;
    gid_t gid = 0;
};

class DiagnosticsService final {
public:
    explicit DiagnosticsService(DiagnosticsSources sources);
    DiagnosticsService(const DiagnosticsService&) = delete;
    DiagnosticsService& operator=(const DiagnosticsService&) = delete;

    // The command, once the caller's right has been granted (a connection's queue, which it
    // blocks until the reply). A reference that is not a non-negative integer is refused
    // (kDiagnosticsReferenceRefused) before anything is collected; the archive goes to the caller.
    void collectDiagnostics(const protocols::Caller& caller, Dictionary report,
                            std::optional<std::vector<std::string>> additionalFiles, bool andLogFiles,
                            const protocols::Number& reference, const std::optional<Data>& authorization,
                            protocols::Reply<std::optional<Error>, std::optional<std::string>> reply) const;

    // Every step after the checks, for `requester`: the archive's path. Any thread.
    [[nodiscard]] Expected<std::filesystem::path> collect(const DiagnosticsRequest& request,
                                                          const DiagnosticsRequester& requester) const;

    // compressFolder:toFileAtPath: zip run in the folder's parent, so the archive's entries begin
    // with the folder's name; links are stored as links. Fails when zip cannot run, ends other
    // than with status 0, runs out of time or leaves no archive.
    [[nodiscard]] Expected<void> compressFolder(const std::filesystem::path& folder,
                                                const std::filesystem::path& archive) const;

private:
    DiagnosticsSources sources_;
};

}  // namespace ov
