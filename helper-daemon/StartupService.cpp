/*
 * Carries the daemon through start-up, login, logout, sleep and wake, as hooks that HelperTool
 * calls. migrateSettings converts older settings, each conversion guarded by a global flag, and
 * takes the extra logging from the users' files. A login of the console user or root continues the
 * start-up, which arms a delayed configuration of the schedules and the on-access monitor. Logout
 * and sleep both pause through stopVigrel, and vigrelNeedsRestartedAfterSleep_ tells wakingUp
 * whether there is anything to resume. The hooked members check that they are on the main queue,
 * which is what keeps that flag and the timers free of locks.
 */
#include "helper-daemon/StartupService.h"

#include "foundation/OVUtils.h"
#include "helper-daemon/HelperTool.h"
#include "helper-daemon/ScanService.h"
#include "helper-daemon/SettingsService.h"
#include "helper-daemon/VigrelControlService.h"
#include "platform/dispatch/SequenceCheck.h"
#include "platform/log/Log.h"
#include "platform/plist/Value.h"
#include "platform/session/UserDatabase.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace ov {
namespace {

// The numbers the power notices are written with on standard output.
constexpr unsigned long kMessageSystemWillSleep = 0xe0000280;
constexpr unsigned long kMessageSystemHasPoweredOn = 0xe0000300;
constexpr unsigned long kMessageSystemWillPowerOn = 0xe0000320;

// The key in ScanSettings that migrateRootVolumeSettings moves entries with the path "/" to.
constexpr std::string_view kRootVolumeScanID = "orvanta-uuid-/";

bool isTrue(const Value* value)
{
    return value && value->switchValue().value_or(false);
}

// Not the negation of isTrue: an absent value, or one that does not read as a switch, is neither
// true nor false, because an empty optional never equals false.
bool isFalse(const Value* value)
{
    return value && value->switchValue() == false;
}

// An absent key reads as not true, so a migration whose flag was never written still runs.
bool globalIsTrue(std::string_view key, const Paths& paths)
{
    const std::optional<Value> value = OVUtils::globalPrefsValueForKey(key, paths);
    return isTrue(value ? &*value : nullptr);
}

void migrateVigrelSettings(const Paths& paths, const std::vector<std::string>& users)
{
    // Both switches start on and one user can turn them off for the machine: with one user's
    // VigrelEnabled true and another's absent, the result is false. Users without stored settings
    // have no say, and with no stored settings at all both stay true.
    OVUtils::setGlobalPrefsValue(Value(true), "VigrelEnabled", paths);
    OVUtils::setGlobalPrefsValue(Value(true), "VigrelScanVolumes", paths);
    for (const std::string& user : users) {
        const std::optional<Dictionary> settings = OVUtils::settingsForUser(user, paths);
        if (!settings)
            continue;
        if (!isTrue(settings->find("VigrelEnabled")))
            OVUtils::setGlobalPrefsValue(Value(false), "VigrelEnabled", paths);
        if (!isTrue(settings->find("VigrelScanVolumes")))
            OVUtils::setGlobalPrefsValue(Value(false), "VigrelScanVolumes", paths);
    }
    // Written last, so a run cut short before this point is repeated at the next start. The repeat
    // begins from true again and does not depend on what the first run left.
    OVUtils::setGlobalPrefsValue(Value(true), "VigrelSettingMigrated", paths);
}

void migrateRootVolumeSettings(const Paths& paths, const std::vector<std::string>& users)
{
    for (const std::string& user : users) {
        std::optional<Dictionary> settings = OVUtils::settingsForUser(user, paths);
        const Value* scanSettings = settings ? settings->find("ScanSettings") : nullptr;
        if (!scanSettings || !scanSettings->asDictionary())
            continue;
        // The changes go into a copy because the loop walks the original; erasing from the
        // dictionary being walked could upset the iteration.
        Dictionary converted = *scanSettings->asDictionary();
        bool moved = false;
        for (const Dictionary::Entry& entry : *scanSettings->asDictionary()) {
            const Dictionary* one = entry.second.asDictionary();
            const Value* path = one ? one->find("path") : nullptr;
            if (!path || !path->asString() || *path->asString() != "/" || entry.first == kRootVolumeScanID)
                continue;
            log::logLine("Found settings for root volume. convert them...");
            // The entry keeps its contents and changes only its key. If several entries have the
            // path "/", the last one visited stays under the new ID, also in place of one already
            // there.
            converted.erase(entry.first);
            converted.set(std::string(kRootVolumeScanID), entry.second);
            moved = true;
        }
        if (!moved)
            continue;
        settings->set("ScanSettings", Value(std::move(converted)));
        if (auto written = OVUtils::writeSettings(*settings, user, paths); !written)
            log::log("The root volume's settings of {} stay as they were: {}", log::loggable(user),
                     written.error().reason);
    }
    OVUtils::setGlobalPrefsValue(Value(true), "RootVolumeUUIDMigrated", paths);
}

void migrateAnalyticsSetting(const Paths& paths, const std::vector<std::string>& users)
{
    // Only an explicit false turns the global value off; a missing SUSendProfileInfo leaves it on,
    // unlike the on-access migration, where a missing key counts as off.
    OVUtils::setGlobalPrefsValue(Value(true), "SendMalwareAnalytics", paths);
    for (const std::string& user : users) {
        const std::optional<Dictionary> settings = OVUtils::settingsForUser(user, paths);
        if (settings && isFalse(settings->find("SUSendProfileInfo")))
            OVUtils::setGlobalPrefsValue(Value(false), "SendMalwareAnalytics", paths);
    }
    OVUtils::setGlobalPrefsValue(Value(true), "SendMalwareAnalyticsSettingMigrated", paths);
}

}  // namespace

StartupService::StartupService(Paths paths, std::chrono::milliseconds configureDelay)
    : paths_(std::move(paths)), configureDelay_(configureDelay)
{
}

void StartupService::installHooks(HelperToolHooks& hooks, std::shared_ptr<StartupService> startup)
{
    hooks.migrateSettings = [startup](HelperTool& tool) { startup->migrateSettings(tool); };
    hooks.continueStartup = [startup](HelperTool& tool) { startup->continueStartup(tool); };
    hooks.userLoggedIn = [startup](HelperTool& tool, uid_t uid) { startup->userLoggedIn(tool, uid); };
    hooks.userLoggedOut = [startup](HelperTool& tool, uid_t uid) { startup->userLoggedOut(tool, uid); };
    hooks.powerEvent = [startup](HelperTool& tool, power::PowerEventKind kind) { startup->powerEvent(tool, kind); };
}

void StartupService::migrateSettings(HelperTool& tool)
{
    OV_CHECK_ON_MAIN_QUEUE();
    const std::vector<std::string> users = OVUtils::getListOfUsersOnComputer(paths_);
    if (!globalIsTrue("VigrelSettingMigrated", paths_))
        migrateVigrelSettings(paths_, users);
    // The extra logging is read again at every start.
    bool extraLogging = false;
    // One user with the key on is enough. The files are read directly because
    // SettingsService::settingsForUser masks this key with the very flag that is being worked out
    // here.
    for (const std::string& user : users) {
        const std::optional<Dictionary> settings = OVUtils::settingsForUser(user, paths_);
        if (settings && isTrue(settings->find("ExtraLoggingForM1"))) {
            extraLogging = true;
            log::logLine("enable extra logging");
        }
    }
    tool.settingsService().setExtraLogging(extraLogging);
    if (!globalIsTrue("RootVolumeUUIDMigrated", paths_))
        migrateRootVolumeSettings(paths_, users);
    if (!globalIsTrue("SendMalwareAnalyticsSettingMigrated", paths_))
        migrateAnalyticsSetting(paths_, users);
}

void StartupService::continueStartup(HelperTool& tool)
{
    OV_CHECK_ON_MAIN_QUEUE();
    const std::optional<std::string> user = tool.consoleUserName();
    if (!user) {
        log::logLine("No-one logged in yet. Waiting...");
        return;
    }
    log::log("{} logged in", log::loggable(*user));
    tool.vigrelControlService().establishMountedVolumesList();
    // Each continued start-up adds a timer, so the finished ones are dropped first. One still
    // pending is kept, and a second login within the delay leads to two configurations.
    std::erase_if(configureTimers_, [](const dispatch::Timer& timer) { return !timer.isActive(); });
    // The timers are this object's, which the daemon object's hooks hold: a tick never outlives it.
    configureTimers_.push_back(dispatch::Timer::oneShot(dispatch::mainQueue(), configureDelay_,
                                                        std::chrono::milliseconds(0), [&tool] {
                                                            log::logLine("Configuring the schedules and the "
                                                                         "on-access monitor");
                                                            tool.startConfiguringVigrel();
                                                        }));
}

bool StartupService::isConsoleUserOrRoot(const HelperTool& tool, uid_t uid) const
{
    if (uid == 0)
        return true;
    // The console user is known by name, so the uid comes from the user database. With nobody at
    // the console, or a name without a record, only root passes.
    const std::optional<std::string> console = tool.consoleUserName();
    const auto record = console ? session::userNamed(*console) : std::nullopt;
    return record && record->uid == uid;
}

void StartupService::userLoggedIn(HelperTool& tool, uid_t uid)
{
    OV_CHECK_ON_MAIN_QUEUE();
    if (!isConsoleUserOrRoot(tool, uid)) {
        log::log("The UI helper agent of uid {} is not the console user's: the start-up is not continued", uid);
        return;
    }
    // Without power notifications no wake event will arrive to undo an earlier pause, so the login
    // does it, before the start-up continues.
    if (vigrelNeedsRestartedAfterSleep_ && !tool.hasPowerNotifications())
        wakingUp(tool);
    tool.continueStartup();
}

void StartupService::userLoggedOut(HelperTool& tool, uid_t uid)
{
    OV_CHECK_ON_MAIN_QUEUE();
    if (!isConsoleUserOrRoot(tool, uid)) {
        log::log("The UI helper agent of uid {} is not the console user's: nothing is paused", uid);
        return;
    }
    stopVigrel(tool);
    log::logLine("User logged out.");
}

void StartupService::stopVigrel(HelperTool& tool)
{
    OV_CHECK_ON_MAIN_QUEUE();
    // When the monitor reports no pause, the scans keep running and the flag is left as it was.
    if (!tool.vigrelControlService().pauseUntilWake())
        return;
    tool.scanService().suspendAllScans();
    vigrelNeedsRestartedAfterSleep_ = true;
}

void StartupService::goingToSleep(HelperTool& tool)
{
    OV_CHECK_ON_MAIN_QUEUE();
    stopVigrel(tool);
    log::logLine("Nighty night!");
}

void StartupService::wakingUp(HelperTool& tool)
{
    OV_CHECK_ON_MAIN_QUEUE();
    log::logLine("Wakey wakey!");
    // A wake without an earlier pause resumes nothing. The flag is cleared once both the scans and
    // the monitor have been resumed, so a second wake event does no more than log.
    if (!vigrelNeedsRestartedAfterSleep_)
        return;
    tool.scanService().resumeAllScans();
    tool.vigrelControlService().resumeAfterWake();
    vigrelNeedsRestartedAfterSleep_ = false;
}

void StartupService::powerEvent(HelperTool& tool, power::PowerEventKind kind)
{
    OV_CHECK_ON_MAIN_QUEUE();
    // logind tells no argument; the answer to a sleep is the release of the inhibitor.
    const auto tell = [](unsigned long messageType) {
        std::printf("messageType %08lx, arg %08lx\n", messageType, 0ul);
        // Standard output is buffered in blocks when it is not a terminal; flushing gets the
        // notice out before the machine sleeps.
        std::fflush(stdout);
    };
    switch (kind) {
    case power::PowerEventKind::WillSleep:
        tell(kMessageSystemWillSleep);
        log::logLine("system will sleep notification");
        goingToSleep(tool);
        // Has to follow goingToSleep: releasing the inhibitor earlier would let the machine sleep
        // before the scans and the monitor are paused.
        tool.allowSleep();
        break;
    case power::PowerEventKind::HasPoweredOn:
        tell(kMessageSystemHasPoweredOn);
        log::logLine("System has finished waking up");
        wakingUp(tool);
        break;
    case power::PowerEventKind::WillPowerOn:
        tell(kMessageSystemWillPowerOn);
        // Nothing is resumed this early; that waits for HasPoweredOn.
        log::logLine("System has started the wake up process");
        break;
    }
}

}  // namespace ov
