// OVDefsUpdater keeps the engine's databases and the product's own definitions current. An online
// run fetches the version file from the first of three download mirrors that delivers it, counts
// what is out of date, fetches each out-of-date database as a chain of increments or as the full
// file, checks it with the engine's tools and installs it in the engine's database folder; an
// offline run installs the same files from a password-protected container. Each run ends by
// telling the delegate, recording itself in the log store and the update log, and having the
// engine daemon reload.
//
// Only the helper daemon makes one (with itself as delegate) and keeps it for its lifetime; other
// programs use only the class operations that read the installed files and the stored dates.
//
// Threads: a run executes synchronously on the calling thread and must not be the main queue's
// (its log-store writes go there). stopUpdatingVirusDefs(), cancelled() and the in-progress flag
// may be used from any thread; everything else belongs to the thread running the updates. Runs
// never overlap: the daemon claims the in-progress flag (tryBeginUpdate) before it starts one.
//
// Installation never leaves a window without a database, nor one with files of different runs:
// a run stages the whole database folder beside it (StagedDatabaseFolder), checks every file in a
// private work folder on the same file system, gives it owner "clamav" and mode 0664 and renames
// it into the staged folder; at the run's end the staged folder replaces the installed one in a
// single step, so the product's container, its lists, the definitions plist and its signature and
// the engine's databases of one run become current together, or (after a crash) not at all.
// Files are removed only once their replacement is in place (or, for the "remove first" mode,
// once the whole run has succeeded). Tools run with argument vectors, never a shell; the
// URL-signing secret and the container password are never logged.
#pragma once

#include "definitions/DefsVersionFile.h"
#include "definitions/OVDefsUpdaterDelegate.h"
#include "definitions/OVDefsUpdaterSettings.h"
#include "definitions/StagedDatabaseFolder.h"
#include "definitions/UpdateLog.h"
#include "definitions/WorkFolder.h"
#include "foundation/downloads/OVFileDownloader.h"
#include "foundation/downloads/OVFileDownloaderDelegate.h"
#include "platform/error/Error.h"
#include "platform/plist/Value.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

namespace ov {

class OVLogger;

// Error domain of the runs' errors (the daemon's name, a point and a word).
inline constexpr std::string_view kDefsUpdaterErrorDomain = "OrvantaHelperTool.DefsUpdater";

// Codes of kDefsUpdaterErrorDomain.
enum class DefsUpdaterErrorKind : std::int64_t {
    Cancelled = 2,         // "User cancelled the update"
    Failed = 3,            // a version file, download, check, container or work-folder failure
    SignatureMove = 4,     // a signature file could not be moved into the database folder
    FileMove = 5,          // the definitions plist or a container file could not be moved there
};

// Fixed names in the engine's database folder and on the mirrors.
inline constexpr std::string_view kProductDatabaseName = "Orvanta.cud";
inline constexpr std::string_view kPlistDatabaseName = "Orvanta.database";
inline constexpr std::string_view kIgnoreListName = "Orvanta.ign2";
inline constexpr std::string_view kFalsePositiveListName = "Orvanta.fp";
inline constexpr std::string_view kTestDatabaseName = "Eicar.hdb";
inline constexpr std::string_view kUpdateLogName = "Orvanta-update.log";
inline constexpr std::string_view kDefsDownloadLocation = "/Orvanta2/Scripted/";
inline constexpr std::string_view kClamavDefsDownloadLocation = "/";
inline constexpr std::string_view kPlistDownloadLocation = "/Orvanta2/";
inline constexpr std::string_view kLastAttemptedDefsUpdateKey = "LastAttemptedDefsUpdate";
inline constexpr std::string_view kLastSuccessfulDefsUpdateKey = "LastSuccessfulDefsUpdate";

class OVDefsUpdater final : public OVFileDownloaderDelegate {
public:
    // (error or none, status 0-4, the definitions version string). Called once, at the end of a run.
    using Reply = std::move_only_function<void(std::optional<Error>, unsigned, std::string)>;

    // `delegate` is not owned and must outlive the updater; it may be null.
    explicit OVDefsUpdater(OVDefsUpdaterDelegate* delegate,
                           OVDefsUpdaterSettings settings = OVDefsUpdaterSettings::productDefaults());
    ~OVDefsUpdater() override;
    OVDefsUpdater(const OVDefsUpdater&) = delete;
    OVDefsUpdater& operator=(const OVDefsUpdater&) = delete;

    // ---- Runs

    // An online run from the mirrors; replies at its end.
    void updateVirusDefs(Reply reply);
    // An offline run from the container at `container`, opened with the calling process's rights.
    void updateVirusDefsFromFile(const std::filesystem::path& container, Reply reply);
    // The same from a container already opened for reading by the caller (with a client's rights);
    // `displayName` names it in the messages. The descriptor stays the caller's.
    void updateVirusDefsFromFileDescriptor(int fd, std::string displayName, Reply reply);
    // Asks the running update to stop and stops its increment download in flight; any thread.
    void stopUpdatingVirusDefs();

    // ---- State shared with the daemon (any thread)

    bool updateInProgress() const { return updateInProgress_.load(); }
    void setUpdateInProgress(bool inProgress) { updateInProgress_.store(inProgress); }
    // Claims the in-progress flag: true when no run was in progress (a compare-exchange).
    bool tryBeginUpdate();
    bool cancelled() const { return cancelled_.load(); }
    bool removeOldDatabaseFilesFirst() const { return removeOldDatabaseFilesFirst_.load(); }
    void setRemoveOldDatabaseFilesFirst(bool removeFirst) { removeOldDatabaseFilesFirst_.store(removeFirst); }
    // Whether the next offline runs may install a file older than the installed one. Asked only
    // when a container holds such a file, on the run's thread, so it may wait for an answer (an
    // administrator's check). None, the default: such a container is refused and changes nothing.
    // Set before the run, on the thread that runs it.
    void setOlderSetPermission(std::function<bool()> mayInstallOlderSet)
    {
        mayInstallOlderSet_ = std::move(mayInstallOlderSet);
    }

    // ---- Run state (the updating thread; kept between runs)

    const std::string& subdomainToUse() const { return subdomainToUse_; }
    bool secureTheURL() const { return secureTheURL_; }
    std::uint64_t totalFilesToDownload() const { return totalFilesToDownload_; }
    std::uint64_t filesDownloaded() const { return filesDownloaded_; }
    const std::string& messages() const { return messages_; }
    const std::optional<Error>& defsError() const { return defsError_; }
    const std::string& userAgentString() const { return userAgentString_; }
    const OVDefsUpdaterSettings& settings() const { return settings_; }

    // ---- Operations of a run, public for the daemon and for tests

    // The URL of a file on a mirror, signed for a mirror that takes signed URLs. Logs nothing.
    std::string signedDownloadURL(std::string_view label, bool isSigned, std::string_view path) const;
    // Deletes the installed definitions files now (errors ignored); the lists and Eicar.hdb stay.
    void removeOldDBFiles();
    // Removes the work folders beside the database folder that no run owns (left by a process
    // that was killed), with one log line each. The daemon calls it at its start.
    void removeAbandonedWorkFolders();
    // One line to the run's log channels: the system log, the run's messages and the update log.
    template <class... A>
    void writeToLog(fmt::format_string<A...> format, A&&... args)
    {
        writeLineToLog(fmt::format(format, std::forward<A>(args)...));
    }
    // `systemLogLine`, when given, stands for `line` in the system log (outside text escaped there,
    // kept whole in the messages and the update log).
    void writeLineToLog(std::string_view line, std::optional<std::string_view> systemLogLine = std::nullopt);
    // OVFileDownloaderDelegate: the current file's or step's percent, handed on as overall percent.
    void updateProgressWithPercentDone(double percentDone, std::string_view message) override;

    // The per-database steps. With `download` false they count: 0 current, 1 the full file, n
    // increments (2 when the work folder cannot be made). With `download` true they fetch and
    // install: 1 installed, 0 not, 2 failed, -1 stopped.
    std::int64_t checkAvailableUpdatesForPlistDBWithAvailableVersion(std::int64_t available, bool download, bool quiet);
    std::int64_t checkAvailableUpdatesFor(std::string_view databaseName, std::int64_t available, bool download,
                                          bool computeHash, bool quiet);
    // Copies Orvanta.ign2 and Orvanta.fp out of the installed Orvanta.cud (unpacked into a folder
    // below `workFolder` when `extractFirst`).
    void extractAndCopyFilesFromCudExtractingCudFileFirst(bool extractFirst, const std::filesystem::path& workFolder);
    // Whether the installed Orvanta.ign2 and Orvanta.fp are the ones of the installed Orvanta.cud
    // (a list the container lacks must be absent too); when not, copies them out of it with a log
    // line. Part of deciding that the product's database is up to date.
    void copyListsUnlessTheyBelongToTheContainer(const std::filesystem::path& workFolder);
    // 0 when the container opened and Orvanta.cud is among the extracted files, -1 when it is not,
    // 1 when the container cannot be extracted.
    int extractFilesFromQRNZFile(int fd, const std::filesystem::path& workFolder);

    // The installed version of a database file (header field 2; the plist's "Version"); 0 unknown.
    std::int64_t localDatabaseVersion(std::string_view name) const;

    // The header line of a database file: an absolute path as given, else the name in the database
    // folder; either with its extension replaced by "cld" when the file itself is missing. nullopt
    // when none exists or it cannot be read (logged).
    static std::optional<std::string> readDatabaseHeaderLine(std::string_view nameOrPath, const Paths& paths);
    // The nine header fields of that line, or nullopt.
    static std::optional<std::vector<std::string>> databaseHeaderFieldsOfFile(std::string_view nameOrPath,
                                                                              const Paths& paths);

    // ---- Dates of the last runs, in the daemon's state file

    void setTimeOfLastAttemptedDefsUpdate(const Date& date);
    void setTimeOfLastSuccessfulDefsUpdate(const Date& date);
    static std::optional<Date> getTimeOfLastAttemptedDefsUpdate(const Paths& paths = Paths::system());
    static std::optional<Date> getTimeOfLastSuccessfulDefsUpdate(const Paths& paths = Paths::system());

    // ---- The installed definitions version string

    // "<plist>.<Orvanta.cud>" or, with the community definitions, "<plist>.<Orvanta.cud>.<main>.<daily>.<bytecode>";
    // a ".cld" stands in for a missing ".cvd"; 0 for a file missing or unreadable.
    static std::string getCurrentDefsVersionString(bool includeCommunityDB, const Paths& paths = Paths::system());
    static std::string getCurrentDefsVersionString(bool includeCommunityDB, const Paths& paths,
                                                   const OVDefinitionsFile& definitionsFile);
    // The same with this updater's settings.
    std::string currentDefsVersionString() const;

private:
    enum class IncrementOutcome { Installed, FallBack, Stopped };

    struct RunStart {
        std::int64_t eventId = 0;
        std::chrono::system_clock::time_point start;
    };

    RunStart openRun();
    void endRun(RunStart run, std::int32_t storeResult, std::optional<unsigned> delegateResult, Reply reply,
                std::optional<Error> replyError, unsigned replyStatus);
    std::tuple<std::int32_t, std::optional<unsigned>, std::optional<Error>, unsigned> decideOutcome();
    void runOnline(RunStart run, Reply reply);
    void runOffline(int fd, std::string displayName, RunStart run, Reply reply);
    [[nodiscard]] Expected<std::string> fetchVersionFile();
    [[nodiscard]] Expected<std::string> fetchText(const std::string& url);
    void downloadAll(const AvailableVersions& versions);

    IncrementOutcome applyIncrements(std::string_view databaseName, const std::string& installedName,
                                     std::int64_t local, std::int64_t available, const std::filesystem::path& work,
                                     bool computeHash, bool quiet);
    bool installFullFile(std::string_view databaseName, std::int64_t available, const std::filesystem::path& work,
                         bool quiet);
    void correctTotalsOnFallBack(std::int64_t incrementsCounted, std::uint64_t incrementsFetched);
    bool passesEngineCheck(const std::filesystem::path& container, std::string_view databaseName);
    [[nodiscard]] Expected<void> installIntoDatabaseFolder(const std::filesystem::path& source, std::string_view name);
    // Removes `name` from the database folder (the staged one during a run); true when it was there.
    bool removeFromDatabaseFolder(std::string_view name);
    // The folder the lists are unpacked into from the database folder's Orvanta.cud, or nullopt
    // (logged) when the container cannot be unpacked.
    std::optional<std::filesystem::path> unpackLists(const std::filesystem::path& workFolder);
    void installLists(const std::filesystem::path& unpacked);
    // At a run's end: the removals that wait for a successful run, then the staged set made current
    // (a failure to do so is the run's error).
    void completeStage();
    void prepareInstalledAttributes(const std::filesystem::path& file);
    // True when the tool ran and exited with 0; its standard output goes to `output` when given.
    bool runTool(const std::filesystem::path& program, std::vector<std::string> arguments,
                 const std::filesystem::path& workingDirectory, std::string* output = nullptr);
    std::unique_ptr<OVFileDownloader> makeDownloader(bool quiet, bool verifySignature) const;
    // A fresh work folder for a step; on failure the step's messages line and error are recorded.
    std::optional<WorkFolder> makeWorkFolder();
    void recordError(DefsUpdaterErrorKind kind, std::string reason);
    void reportProgress(double percentDone, std::string_view message, std::uint64_t filesBefore);
    void removeDeferredOldFiles();
    // The version of `file`, a copy of the database `name` (read as localDatabaseVersion reads the
    // installed one); 0 unknown.
    std::int64_t databaseVersionOfFile(std::string_view name, const std::filesystem::path& file) const;
    // Whether the container extracted into `workFolder` holds an expected file older than the
    // installed one and may not install it: each such file and the refusal are then logged and
    // recorded as the run's error.
    bool refusesOlderSet(const std::filesystem::path& workFolder);
    void ensureDatabaseFolder();
    void storeDate(std::string_view key, const Date& date);
    std::chrono::system_clock::time_point now() const;
    bool includeCommunityDB() const;
    std::string host(const DownloadMirror& mirror) const;
    // Where the steps read and write the database files: the run's staged folder, else (outside a
    // run, or where the folder cannot be staged) the installed one.
    std::filesystem::path databaseFolder() const;
    std::filesystem::path installedDatabaseFolder() const;
    // The definitions plist of databaseFolder().
    OVDefinitionsFile definitionsFileInDatabaseFolder() const;
    OVLogger& logger() const;

    OVDefsUpdaterDelegate* delegate_;
    OVDefsUpdaterSettings settings_;
    std::string userAgentString_;

    std::atomic<bool> updateInProgress_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> removeOldDatabaseFilesFirst_{false};
    std::function<bool()> mayInstallOlderSet_;
    // The downloader of the increments in flight, reachable from a stopping thread.
    std::atomic<std::shared_ptr<OVFileDownloader>> currentDownloadRequest_;

    std::string subdomainToUse_;
    bool secureTheURL_ = false;
    std::optional<Error> defsError_;
    UpdateLog updateLog_;
    std::string messages_;
    std::uint64_t totalFilesToDownload_ = 1;
    std::uint64_t filesDownloaded_ = 0;
    bool logUpdates_ = true;
    // "Remove the old databases first" of the current run: installed files count as absent, and
    // those not replaced are removed only when the run ends with 1.
    bool removingFirstThisRun_ = false;
    std::set<std::string, std::less<>> installedThisRun_;
    // The run's next state of the database folder, from its opening to its end.
    std::optional<StagedDatabaseFolder> stage_;
};

}  // namespace ov
