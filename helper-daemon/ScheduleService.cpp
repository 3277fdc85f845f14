/*
 * Turns stored settings into running timers: one repeating timer for definitions updates and a
 * one-shot wall-clock timer for each scheduled scan. The service's state belongs to the main
 * queue; timers fire on a background queue and hop back before they touch it. A fired scan timer
 * is removed, its scan is started, and the next start is computed from the settings stored at that
 * moment, so each run arms its successor. Volume and source scans read their settings and check
 * their target off the main queue, then go to the scan service, whose answer decides whether
 * clients are told. The scan registry holds the path and settings tables that these steps share.
 */
#include "helper-daemon/ScheduleService.h"

#include "foundation/exclusions/OVPathClasses.h"
#include "foundation/settings/OVSettingsKeys.h"
#include "foundation/OVUtils.h"
#include "helper-daemon/ClientRelay.h"
#include "helper-daemon/ScanRegistry.h"
#include "helper-daemon/ScanService.h"
#include "helper-daemon/SettingsService.h"
#include "helper-daemon/SystemScanService.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/MainQueueObject.h"
#include "platform/dispatch/SequenceCheck.h"
#include "platform/dispatch/WallClockTimer.h"
#include "platform/log/Log.h"
#include "platform/session/UserDatabase.h"
#include "scanning/OVScanRequest.h"
#include "scanning/OVSystemScanner.h"

#include <unistd.h>

#include <ctime>

namespace ov {
namespace {

constexpr std::string_view kScanLogName = "Orvanta-scan.log";

// A start as the log shows it: local time with its offset.
std::string localText(std::chrono::system_clock::time_point moment)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // The format gives 25 characters, as in "2025-03-30 03:30:00 +0200", so 64 bytes leave room
    // for the terminator.
    char text[64] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
    return text;
}

// No user stands for the forced settings, which belong to nobody; the log shows them as "(null)".
std::string userText(const std::optional<std::string>& user) { return user ? *user : "(null)"; }

// The settings in force for a scan ID: its own entry of ScanSettings, else the "Default" one.
const Dictionary* entryInForce(const Dictionary& scanSettings, std::string_view scanID)
{
    // The entries are not merged: a scan ID with its own entry takes nothing from "Default", even
    // for keys its own entry lacks. The result points into `scanSettings` and lives no longer than
    // it.
    if (const Dictionary* own = scanSettings.dictionaryFor(scanID))
        return own;
    return scanSettings.dictionaryFor(kDefaultScanSettingsID);
}

// The user the forced settings' scans run as: the daemon's own.
std::string daemonUserName()
{
    const auto user = session::userWithUid(::geteuid());
    // An effective uid without an account record still needs a name to run as.
    return user ? user->name : "root";
}

Error refusedArgument(const std::string& argument)
{
    return Error{std::string(kScanServiceErrorDomain), kAdditionalArgumentRefused, "Refused engine argument " + argument};
}

// What a scheduled scan runs with, read from the settings of its user (or the forced ones), or why
// it does not run. Off the main queue: the target check runs a child process as the scan user.
Expected<OVScanRequest> scheduledRequest(const std::string& scanID, const std::string& path,
                                         const std::optional<std::string>& user, const std::string& scanUser,
                                         const Dictionary& settings, const Paths& paths, std::string callerApp)
{
    OVScanRequest request;
    request.scanID = scanID;
    request.files = {path};
    // The conditional yields an Array by value, and the loop keeps that temporary alive while it
    // runs. A missing key gives an empty Array and so no arguments.
    for (const Value& argument : settings.arrayFor(kAdditionalCmdLineArgsKey) ? *settings.arrayFor(kAdditionalCmdLineArgsKey)
                                                                              : Array{}) {
        const std::string* text = argument.asString();
        // One unusable argument refuses the whole scan instead of being dropped, so a scan never
        // runs with fewer options than its settings ask for.
        if (!text)
            return std::unexpected(refusedArgument("of a type other than text"));
        if (!isAllowedAdditionalArgument(*text))
            return std::unexpected(refusedArgument(*text));
        request.additionalArgs.push_back(*text);
    }
    request.includeEmail = isSettingFlagSet(settings, kScanEmailKey);
    request.loggingCleanFiles = isSettingFlagSet(settings, kLogCleanFilesKey);
    request.suppressingSummary = isSettingFlagSet(settings, kSuppressSummaryKey);
    const Dictionary* scanSettings = settings.dictionaryFor(kScanSettingsKey);
    // Null when the settings hold no scan entries, or neither an own nor a "Default" one; the
    // exclusions below are then built from an empty dictionary.
    const Dictionary* entry = scanSettings ? entryInForce(*scanSettings, scanID) : nullptr;
    const std::optional<std::string_view> owner = user ? std::optional<std::string_view>(*user) : std::nullopt;
    // Reads `includeEmail`, so that flag must be set on the request before this call.
    request.excludingPatterns = OVUtils::exclusionPatternsFromScanSettings(
        entry ? *entry : Dictionary{}, request.includeEmail, owner, OVPathClasses::build(paths), paths);
    request.excludingTypes = entry ? OVUtils::exclusionTypesFromScanSettings(*entry) : Dictionary{};
    request.usingClamd = false;
    request.delegateWantsUpdates = true;
    request.callerApp = std::move(callerApp);
    // The engine reads as root: the user's schedule scans only what the user may read.
    if (::geteuid() == 0 && scanUser != daemonUserName()) {
        OV_TRY_ASSIGN(unreadable, firstTargetUnreadableBy(scanUser, request.files));
        if (unreadable)
            return fail(std::string(kScanServiceErrorDomain), kScanTargetUnreadable, "The scan user may not read " + path);
    }
    // The scan service opens the log with the user's rights.
    if (auto home = Paths::homeFolderOfUser(scanUser, paths.etcRoot()))
        request.loggingTo = Paths::userLogs(*home) / kScanLogName;
    return request;
}

}  // namespace

std::shared_ptr<ScheduleService> makeScheduleService(const ServiceContext& context, ScheduleServiceParts parts)
{
    // The timers and queued blocks take weak_from_this(), which yields a usable pointer only while
    // a shared_ptr owns the object.
    return dispatch::makeMainQueueObject<ScheduleService>(context, std::move(parts));
}

void configureSchedulesOf(ScheduleService& schedules)
{
    schedules.configureSchedules();
}

// The registry is looked up once, from the scan service alive at construction, and stays null if
// there was none; each use therefore tests it. The lambda reads `parts_`, so that member must be
// declared before `registry_`.
ScheduleService::ScheduleService(const ServiceContext& context, ScheduleServiceParts parts)
    : paths_(context.paths), relay_(context.relay), parts_(std::move(parts)), registry_([this] {
          const auto scans = parts_.scans.lock();
          return scans ? scanRegistryOf(*scans) : nullptr;
      }())
{
}

// Timers and pending blocks hold only weak pointers, so none of them keeps the service alive. The
// last owner must let go on the main queue.
ScheduleService::~ScheduleService()
{
    OV_CHECK_ON_MAIN_QUEUE();
}

// Without a user this asks for the forced settings. The result is empty both when the settings
// service is gone and when it has nothing for that user.
std::optional<Dictionary> ScheduleService::settingsFor(const std::optional<std::string>& user) const
{
    const auto settings = parts_.settings.lock();
    return settings ? settings->settingsForUser(user) : std::nullopt;
}

std::optional<std::string> ScheduleService::pathOf(const std::string& scanID) const
{
    OV_CHECK_ON_MAIN_QUEUE();
    return registry_ ? registry_->pathsByScan().stringFor(scanID) : std::nullopt;
}

void ScheduleService::configureSchedules()
{
    OV_CHECK_ON_MAIN_QUEUE();
    configureDefsUpdateSchedules();
    configureScanSchedules();
}

// All users share one timer, so their frequencies are pooled before one is selected: users with 4
// and 3 together get the six-hourly timer.
void ScheduleService::configureDefsUpdateSchedules()
{
    OV_CHECK_ON_MAIN_QUEUE();
    // The users' stored settings only; the forced settings do not count here.
    std::vector<std::int64_t> frequencies;
    for (const std::string& user : OVUtils::getListOfUsersOnComputer(paths_))
        if (auto settings = settingsFor(user))
            if (auto frequency = settings->integerFor(kScheduleUpdateFrequencyKey))
                frequencies.push_back(*frequency);
    const std::optional<DefsUpdateTimer> selected = defsUpdateTimerFor(frequencies);
    // The same timer keeps running, with its phase.
    if (selected && selected == defsUpdateTimerKind_ && defsUpdateTimer_.isActive())
        return;
    // The kind is cleared along with the timer, so when nothing is selected `armedDefsUpdate`
    // reports no timer.
    defsUpdateTimer_.cancel();
    defsUpdateTimerKind_.reset();
    if (!selected)
        return;
    const std::chrono::nanoseconds interval = defsUpdateInterval(*selected);
    defsUpdateTimer_ = dispatch::Timer::repeating(
        dispatch::globalQueue(dispatch::QualityOfService::Background), interval, kDefsUpdateTimerLeeway,
        [defsUpdates = parts_.defsUpdates] {
            if (auto service = defsUpdates.lock())
                updateDefsViaScheduleOf(*service);
        });
    defsUpdateTimerKind_ = selected;
    // The interval is also the first delay, so this is when the first update is due. It is not
    // moved forward by later fires.
    defsUpdateFirstFire_ = std::chrono::steady_clock::now() + interval;
}

// Rebuilds every scan timer from nothing rather than comparing old and new settings. Non-empty
// forced settings replace those of all users; an empty forced dictionary counts as none.
void ScheduleService::configureScanSchedules()
{
    OV_CHECK_ON_MAIN_QUEUE();
    // A fire already on its way from a timer of before this rebuild finds another generation.
    ++generation_;
    for (auto& [id, timer] : scanTimers_)
        timer.holder.cancelSource();
    scanTimers_.clear();

    // The mounted volumes and their scan IDs, read once for every user.
    std::vector<std::pair<std::string, std::string>> volumes;
    // A volume's UUID serves as its scan ID, so a volume without one cannot be scheduled and is
    // left out.
    for (const std::string& volume : OVUtils::listOfMountedVolumes())
        if (auto scanID = OVUtils::getUUIDStringForVolume(volume))
            volumes.emplace_back(*scanID, volume);

    // Both tables are keyed by scan ID alone and filled user by user, so where users share an ID
    // the last one configured decides its entry.
    Dictionary paths;
    Dictionary scanSettings;
    if (auto forced = settingsFor(std::nullopt); forced && !forced->empty()) {
        log::log("overriding settings");
        configureScanScheduleForUser(std::nullopt, *forced, volumes, paths, scanSettings);
    } else {
        for (const std::string& user : OVUtils::getListOfUsersOnComputer(paths_))
            if (auto settings = settingsFor(user))
                configureScanScheduleForUser(user, *settings, volumes, paths, scanSettings);
    }
    // Needed although each user's pass already stores the tables: a pass adds entries after its
    // own store, and with no users at all this is what clears the previous tables.
    if (registry_)
        registry_->replaceScheduleTables(std::move(paths), std::move(scanSettings));
}

void ScheduleService::configureScanScheduleForUser(const std::optional<std::string>& user, const Dictionary& settings,
                                                   const std::vector<std::pair<std::string, std::string>>& volumes,
                                                   Dictionary& paths, Dictionary& scanSettings)
{
    OV_CHECK_ON_MAIN_QUEUE();
    const Dictionary* found = settings.dictionaryFor(kScanSettingsKey);
    const Dictionary userScanSettings = found ? *found : Dictionary{};
    const auto enterInForce = [&](const std::string& scanID) {
        // The erase keeps an entry left by a previously configured user from applying to this one.
        if (const Dictionary* entry = entryInForce(userScanSettings, scanID))
            scanSettings.set(scanID, Value(*entry));
        else
            scanSettings.erase(scanID);
    };
    enterInForce(std::string(kSystemScanID));
    // The system scan is scheduled on its own because the loop below covers only scan IDs that
    // have a path.
    determineAndSetScanSchedule(std::string(kSystemScanID), userScanSettings, user, std::nullopt);

    const std::optional<std::string_view> owner = user ? std::optional<std::string_view>(*user) : std::nullopt;
    if (const Array* sources = settings.arrayFor(kSourceListContentsKey)) {
        for (const Value& source : *sources) {
            const Dictionary* entry = source.asDictionary();
            if (!entry)
                continue;
            // A source needs both UUID and path to be scanned. A leading tilde is expanded for the
            // settings' owner, not for the daemon's user.
            auto uuid = entry->stringFor(kSourceListUUIDKey);
            auto path = entry->stringFor(kSourceListPathKey);
            if (uuid && path)
                paths.set(*uuid, Value(stringByExpandingTildeInPathForUser(*path, owner, paths_)));
        }
    }
    // Volumes are entered after the sources, so where both use the same ID the current mount point
    // wins.
    for (const auto& [scanID, volume] : volumes)
        paths.set(scanID, Value(volume));

    // The paths are entered before the timers, whose log lines name them.
    if (registry_)
        registry_->replaceScheduleTables(paths, scanSettings);
    // The keys include paths entered for earlier users. That arms nothing extra, since a timer
    // needs an entry for the ID in this user's own settings.
    for (const std::string& scanID : paths.keys()) {
        determineAndSetScanSchedule(scanID, userScanSettings, user, std::nullopt);
        enterInForce(scanID);
    }
}

void ScheduleService::determineAndSetScanSchedule(const std::string& scanID, const Dictionary& scanSettings,
                                                  const std::optional<std::string>& user,
                                                  std::optional<std::chrono::system_clock::time_point> firedSlot)
{
    OV_CHECK_ON_MAIN_QUEUE();
    // Only the scan ID's own entry schedules it, never "Default".
    const Dictionary* entry = scanSettings.dictionaryFor(scanID);
    if (!entry)
        return;
    // A missing day becomes 0, which is not a scheduled day, so the scan gets no timer.
    const std::int64_t day = entry->integerFor(kScheduleDayKey).value_or(0);
    if (!isScheduledDay(day))
        return;
    std::optional<Date> time = entry->dateFor(kScheduleTimeKey);
    if (!time) {
        // The daemon keeps no settings model, so the "Default" time for no user is never there.
        log::log("Scheduled Time was nil.");
        log::log("Scheduled Time is STILL nil.");
        // Only the hour and minute this instant shows locally matter: 00:01 in UTC, or 01:01 in a
        // zone then one hour ahead.
        time = kFallbackScheduleTime;
    }
    // `firedSlot` keeps a slot from being chosen twice when the clock reads at or before it. For
    // day 2 (Sunday) fired on a Sunday, today's slot counts as passed, the day distance (2 - 1 +
    // 6) % 7 = 0 becomes 7, and the next start is a week later.
    const auto start = nextScheduledScanStart(day, *time, std::chrono::system_clock::now(), firedSlot);
    if (!start)
        return;
    setScheduleForScanID(scanID, *start, user);
}

void ScheduleService::setScheduleForScanID(const std::string& scanID, std::chrono::system_clock::time_point start,
                                           const std::optional<std::string>& user)
{
    OV_CHECK_ON_MAIN_QUEUE();
    log::log("Setting scheduled scan for {} ({}) at {} for user {}", log::loggable(scanID),
             log::loggable(pathOf(scanID).value_or("(null)")), localText(start), log::loggable(userText(user)));
    // Timers are keyed by their own number, not by scan ID, because several users may schedule the
    // same scan.
    const std::uint64_t id = nextTimerID_++;
    auto timer = dispatch::WallClockTimer::at(
        dispatch::globalQueue(dispatch::QualityOfService::Background), start,
        [weak = weak_from_this(), id, generation = generation_] {
            dispatch::mainQueue().async([weak, id, generation] {
                if (auto service = weak.lock())
                    service->scanTimerFired(id, generation);
            });
        });
    if (!timer) {
        log::log("Unable to arm the scheduled scan for {}: {}", log::loggable(scanID), timer.error().reason);
        // Nothing retries here; this schedule stays without a timer until the schedules are
        // configured again.
        return;
    }
    scanTimers_.emplace(id, ScanTimer{scanID, user, start, OVGCDDispatch_source_t(std::move(*timer))});
}

void ScheduleService::scanTimerFired(std::uint64_t timerID, std::uint64_t generation)
{
    OV_CHECK_ON_MAIN_QUEUE();
    auto found = scanTimers_.find(timerID);
    if (generation != generation_ || found == scanTimers_.end())
        return;
    // Copied out because erasing the timer destroys the record, while the scan and the next start
    // still need these values.
    const std::string scanID = found->second.scanID;
    const std::optional<std::string> user = found->second.user;
    const std::chrono::system_clock::time_point slot = found->second.start;
    scanTimers_.erase(found);
    log::log("Starting scheduled scan for {} ({})", log::loggable(scanID), log::loggable(pathOf(scanID).value_or("(null)")));
    startScheduledScan(scanID, user);
    // The next start from the settings stored now, strictly after the slot that fired.
    const std::optional<Dictionary> settings = settingsFor(user);
    const Dictionary* scanSettings = settings ? settings->dictionaryFor(kScanSettingsKey) : nullptr;
    // Without stored settings the empty dictionary has no entry for the scan, so the chain of
    // timers ends here until the next configuration. A scan that fails to start does not end it.
    determineAndSetScanSchedule(scanID, scanSettings ? *scanSettings : Dictionary{}, user, slot);
}

void ScheduleService::startScheduledScan(const std::string& scanID, const std::optional<std::string>& user)
{
    OV_CHECK_ON_MAIN_QUEUE();
    if (scanID != kSystemScanID) {
        runScan(scanID, user, true);
        return;
    }
    // Clients hear of a system scan before it is requested; for other scans `runScan` tells them
    // only after the scan service has accepted.
    relay_->send(ClientEventKind::ScheduledScanStarted,
                 [&](protocols::HelperRepliesProxy& client) { return client.scanStarted(scanID); });
    if (auto systemScans = parts_.systemScans.lock())
        systemScans->runSystemScanFromCallerApp(parts_.versionText ? parts_.versionText() : std::string());
    if (registry_)
        registry_->markScheduled(scanID);
}

void ScheduleService::determineAndRunScanScheduleForScanID(const std::string& scanID,
                                                          const std::optional<std::string>& user)
{
    OV_CHECK_ON_MAIN_QUEUE();
    // A scan run on demand takes the same path as a scheduled one and sends the same client event,
    // but is not marked as scheduled in the registry.
    runScan(scanID, user, false);
}

void ScheduleService::runScan(const std::string& scanID, const std::optional<std::string>& user, bool scheduled)
{
    OV_CHECK_ON_MAIN_QUEUE();
    // A volume unmounted since its timer was armed has no path: nothing to scan.
    const std::optional<std::string> path = pathOf(scanID);
    if (!path || path->empty()) {
        log::log("No path for the scan {}: it does not start", log::loggable(scanID));
        return;
    }
    // The settings and the checks are read off the main queue; the scan service answers on it.
    dispatch::globalQueue(dispatch::QualityOfService::Background)
        .async([weak = weak_from_this(), scans = parts_.scans, settingsService = parts_.settings, paths = paths_,
                scanID, user, path = *path, scheduled,
                callerApp = parts_.versionText ? parts_.versionText() : std::string()]() mutable {
            // Either service may have gone while the block waited in the queue. The path and
            // version text were captured on the main queue, so no state of this object is read
            // here.
            const auto service = settingsService.lock();
            const auto scanner = scans.lock();
            if (!service || !scanner)
                return;
            const std::string scanUser = user ? *user : daemonUserName();
            auto request = scheduledRequest(scanID, path, user, scanUser, service->settingsForUser(user).value_or(Dictionary{}),
                                            paths, std::move(callerApp));
            if (!request) {
                log::log("scheduled/vigrel scan error: {}", log::loggable(request.error().description()));
                return;
            }
            // An empty refusal means the scan was accepted. Only a weak pointer is captured, so a
            // pending answer does not prolong the schedule service's life.
            scanner->runScan(std::move(*request), scanUser, [weak, scanID, scheduled](std::optional<Error> refusal) {
                if (refusal) {
                    log::log("scheduled/vigrel scan error: {}", log::loggable(refusal->description()));
                    return;
                }
                const auto schedules = weak.lock();
                if (!schedules)
                    return;
                schedules->relay_->send(ClientEventKind::ScheduledScanStarted,
                                        [&](protocols::HelperRepliesProxy& client) { return client.scanStarted(scanID); });
                if (scheduled && schedules->registry_)
                    schedules->registry_->markScheduled(scanID);
            });
        });
}

std::vector<ScheduleService::ArmedScan> ScheduleService::armedScans() const
{
    OV_CHECK_ON_MAIN_QUEUE();
    std::vector<ArmedScan> armed;
    for (const auto& [id, timer] : scanTimers_)
        armed.push_back(ArmedScan{timer.scanID, timer.user, timer.start});
    return armed;
}

std::optional<ScheduleService::ArmedDefsUpdate> ScheduleService::armedDefsUpdate() const
{
    OV_CHECK_ON_MAIN_QUEUE();
    // Both are tested because a kind may remain recorded for a timer that is no longer active.
    if (!defsUpdateTimerKind_ || !defsUpdateTimer_.isActive())
        return std::nullopt;
    return ArmedDefsUpdate{*defsUpdateTimerKind_, defsUpdateFirstFire_};
}

void determineAndRunScanScheduleOf(ScheduleService& schedules, const std::string& scanID,
                                   const std::optional<std::string>& user)
{
    // Call on the main queue. The reference need only be valid during the call, as the work queued
    // from it holds a weak pointer.
    schedules.determineAndRunScanScheduleForScanID(scanID, user);
}

}  // namespace ov
