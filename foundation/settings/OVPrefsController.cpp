#include "foundation/settings/OVPrefsController.h"

#include "foundation/data/AllocatedSize.h"
#include "foundation/settings/OVSettingsKeys.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/Log.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/session/UserDatabase.h"

#include <cassert>
#include <cerrno>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ov {
namespace {

constexpr std::string_view kUnmeasurableSizeText = "??";

void assertMainQueue()
{
    assert(dispatch::isMainThread() && "OVPrefsController is main queue only");
}

Dictionary sourceListEntry(std::string path, std::string_view userName, std::string_view suffix)
{
    return Dictionary{{std::string(kSourceListPathKey), std::move(path)},
                      {std::string(kSourceListUUIDKey), fmt::format("orvanta-uuid-{}-{}", userName, suffix)}};
}

// The type checks the store makes on reading, made again on what a delegate hands over, so that a
// value of the wrong type never reaches the merge.
Dictionary conformed(Dictionary settings, std::string_view source)
{
    for (const auto& key : conformSettingTypes(settings))
        log::log("{}: the value of {} has the wrong type and reads as absent", source, key);
    return settings;
}

// Queues `work` on the main queue, to run only while the model that `alive` belongs to exists. The
// check is made on the main queue, where the model is destroyed, so a raw `this` inside `work` is
// valid whenever it runs. Callable from any thread with a copy of the token.
template <class Work>
void postToMainQueue(std::weak_ptr<int> alive, Work work)
{
    dispatch::mainQueue().async([alive = std::move(alive), work = std::move(work)]() mutable {
        if (!alive.expired())
            work();
    });
}

}  // namespace

struct OVPrefsController::SizeCalculation {
    std::atomic<bool> stop{false};
};

OVPrefsController& OVPrefsController::sharedInstance()
{
    // Never destroyed: replies and calculations may still be on their way while the process exits.
    static OVPrefsController* instance = new OVPrefsController(Paths::system());
    return *instance;
}

OVPrefsController::OVPrefsController(Paths paths, Options options)
    : paths_(std::move(paths)),
      userName_(options.userName.empty() ? processUserName() : std::move(options.userName)),
      calculatingSizeText_(options.calculatingSizeText.empty() ? std::string(kCalculatingSizeKey)
                                                               : std::move(options.calculatingSizeText)),
      userSettings_(std::make_unique<OVMutableDictionary>())
{
}

OVPrefsController::~OVPrefsController()
{
    if (sizeCalculation_)
        sizeCalculation_->stop = true;
}

template <class Work>
void OVPrefsController::onMainQueue(Work work)
{
    postToMainQueue(alive_, std::move(work));
}

std::string OVPrefsController::processUserName()
{
    const uid_t uid = ::geteuid();
    const auto user = session::userWithUid(uid);
    return user && !user->name.empty() ? user->name : std::to_string(uid);
}

Dictionary OVPrefsController::builtInDefaultScanSettings()
{
    // 2001-01-01 00:01:00 +0000: one minute after the reference date.
    return Dictionary{{std::string(kQuarantineInfectedKey), true},
                      {std::string(kVigrelExcludedKey), true},
                      {std::string(kVigrelNeverScanKey), false},
                      {std::string(kScheduleTimeKey), Date{60}}};
}

Dictionary OVPrefsController::builtInDefaults(std::string_view userName, const Paths& paths)
{
    Array sourceList;
    sourceList.emplace_back(sourceListEntry("~", userName, "home"));
    const auto savedSearch = paths.savedSearchMyDocuments();
    std::error_code ignored;
    if (std::filesystem::exists(savedSearch, ignored))
        sourceList.emplace_back(sourceListEntry(savedSearch.string(), userName, "mydocs"));
    sourceList.emplace_back(sourceListEntry("~/Documents", userName, "documents"));
    sourceList.emplace_back(sourceListEntry("~/Desktop", userName, "desktop"));
    sourceList.emplace_back(sourceListEntry("~/Downloads", userName, "downloads"));

    Array vigrelFolders{Value(Dictionary{{std::string(kVigrelFolderPathNameKey), "~"},
                                         {std::string(kVigrelFolderWatchSubdirsKey), true}})};

    return Dictionary{
        {std::string(kSourceListContentsKey), std::move(sourceList)},
        {std::string(kAlertOnDetectKey), true},
        {std::string(kBadgeDockIconKey), true},
        {std::string(kUpdateOrvantaOnLaunchKey), true},
        {std::string(kSUSendProfileInfoKey), true},
        {std::string(kAnimateVigrelMenubarItemKey), true},
        {std::string(kLogScansKey), true},
        {std::string(kLogUpdatesKey), true},
        {std::string(kAnimateMenuItemKey), true},
        {std::string(kUpdateDefsOnLaunchKey), true},
        {std::string(kAlertOnCompletionKey), true},
        {std::string(kVigrelPromptForLargeVolumesKey), true},
        {std::string(kVigrelIgnoreNetworkVolumesKey), false},
        {std::string(kVigrelScanVolumesKey), true},
        {std::string(kScheduleUpdateFrequencyKey), 1},
        {std::string(kVigrelEnabledKey), true},
        {std::string(kShowMenuItemKey), true},
        {std::string(kScanSettingsKey),
         Dictionary{{std::string(kDefaultScanSettingsID), builtInDefaultScanSettings()}}},
        {std::string(kVigrelFolderArrayKey), std::move(vigrelFolders)},
    };
}

// ---- Loading ------------------------------------------------------------------------------------

void OVPrefsController::configureSettings()
{
    if (!dispatch::isMainThread()) {
        onMainQueue([this] { configureSettings(); });
        return;
    }
    auto defaults = builtInDefaults(userName_, paths_);
    if (!observation_.isActive())
        log::log("meh");
    observation_.reset();
    userSettings_ = std::make_unique<OVMutableDictionary>(defaults);
    forced_.reset();
    loaded_ = false;
    // What changed in the dictionary just replaced is gone with it.
    changedDuringWrite_ = false;
    const auto load = ++loadGeneration_;

    if (!delegate_)
        return;
    // The replies come on any thread: they only hand over to the main queue.
    delegate_->getSettingsForUser(std::nullopt, [this, alive = std::weak_ptr<int>(alive_),
                                                 load](std::optional<Dictionary> forced) mutable {
        postToMainQueue(std::move(alive), [this, load, forced = std::move(forced)]() mutable {
            handleForcedSettings(load, std::move(forced));
        });
    });
}

void OVPrefsController::handleForcedSettings(std::uint64_t load, std::optional<Dictionary> forced)
{
    if (load != loadGeneration_) {
        log::log("dropped the forced settings of an older load");
        return;
    }
    if (forced) {
        log::log("Forced settings file found");
        forced_ = conformed(std::move(*forced), "forced settings");
        for (const auto& [key, value] : *forced_)
            userSettings_->setObject(value, key);
    } else {
        log::log("no forced preferences");
    }

    currentUser_ = userName_;
    log::log("current user {}", currentUser_);
    if (!delegate_)
        return;
    delegate_->getSettingsForUser(currentUser_, [this, alive = std::weak_ptr<int>(alive_),
                                                 load](std::optional<Dictionary> user) mutable {
        postToMainQueue(std::move(alive), [this, load, user = std::move(user)]() mutable {
            handleUserSettings(load, std::move(user));
        });
    });
}

void OVPrefsController::handleUserSettings(std::uint64_t load, std::optional<Dictionary> user)
{
    if (load != loadGeneration_) {
        log::log("dropped the settings of {} of an older load", currentUser_);
        return;
    }
    if (user) {
        log::log("Found settings for user {}", currentUser_);
        mergeUserSettings(conformed(std::move(*user), "settings of " + currentUser_));
    }

    observation_ = userSettings_->observe([this](const OVMutableDictionary::Change&) { settingsChanged(); });
    loaded_ = true;
    quarantineFolderURL_ = paths_.quarantine();
    NotificationCenter::defaultCenter().post(kPreferencesLoadedNotification);
}

void OVPrefsController::mergeUserSettings(const Dictionary& user)
{
    auto& live = *userSettings_;
    if (forced_) {
        // Forced values stand, except for the keys the forced settings leave to the user: those take
        // the user's value, and a listed key the user's file lacks goes altogether.
        const Array* configurable = forced_->arrayFor(kUserConfigurableSettingsKey);
        if (!configurable || configurable->empty()) {
            log::log("No user-configurable overrides available");
            return;
        }
        for (const auto& entry : *configurable) {
            const std::string* key = entry.asString();
            if (!key)
                continue;
            if (const auto* value = user.find(*key))
                live.setObject(*value, *key);
            else
                live.removeObject(*key);
        }
        return;
    }

    for (const auto& [key, value] : user)
        live.setObject(value, key);
    // The "Default" scan settings always read as built in when nothing is forced.
    Dictionary scanSettings;
    if (const auto* stored = user.dictionaryFor(kScanSettingsKey))
        scanSettings = *stored;
    scanSettings.set(std::string(kDefaultScanSettingsID), builtInDefaultScanSettings());
    live.setObject(std::move(scanSettings), std::string(kScanSettingsKey));
}

// ---- Writing back -------------------------------------------------------------------------------

void OVPrefsController::settingsChanged()
{
    if (writeInFlight_) {
        // Kept in the live dictionary and written once more when the write in flight is answered.
        changedDuringWrite_ = true;
        return;
    }
    if (writeQueued_)
        return;
    // Every change made before the next pass of the main queue goes out in this one write.
    writeQueued_ = true;
    onMainQueue([this, load = loadGeneration_] { writeBack(load); });
}

void OVPrefsController::writeBack(std::uint64_t load)
{
    writeQueued_ = false;
    // A load begun since the change has replaced the dictionary; never write a half-loaded one.
    if (load != loadGeneration_ || !loaded_ || !delegate_)
        return;
    writeInFlight_ = true;
    changedDuringWrite_ = false;
    delegate_->writeSettings(userSettings_->dictionary(), currentUser_,
                             [this, alive = std::weak_ptr<int>(alive_)](std::optional<Error> error) mutable {
                                 postToMainQueue(std::move(alive), [this, error = std::move(error)]() mutable {
                                     handleWriteReply(std::move(error));
                                 });
                             });
}

void OVPrefsController::handleWriteReply(std::optional<Error> error)
{
    writeInFlight_ = false;
    if (error)
        log::log("An error occurred saving preferences {}", error->description());
    else
        log::log("Wrote settings for {}", currentUser_);

    // A load begun meanwhile observes again when it completes.
    if (!loaded_)
        return;
    if (changedDuringWrite_) {
        writeBack(loadGeneration_);
        return;
    }
    configureSettings();
}

// ---- Quarantine folder size ---------------------------------------------------------------------

void OVPrefsController::setQuarantineFolderSizeHandler(std::function<void(const std::string&)> handler)
{
    assertMainQueue();
    sizeHandler_ = std::move(handler);
}

void OVPrefsController::publishQuarantineFolderSize(std::string text)
{
    quarantineFolderSize_ = std::move(text);
    if (sizeHandler_)
        sizeHandler_(quarantineFolderSize_);
}

void OVPrefsController::recalculateQuarantineDirSize()
{
    assertMainQueue();
    if (sizeCalculation_)
        sizeCalculation_->stop = true;
    sizeCalculation_.reset();
    const auto generation = ++sizeGeneration_;

    const auto folder = quarantineFolderURL_;
    std::error_code ignored;
    if (folder.empty() || !std::filesystem::exists(folder, ignored)) {
        publishQuarantineFolderSize(byteCountForFiles(0));
        return;
    }

    publishQuarantineFolderSize(calculatingSizeText_);
    auto calculation = std::make_shared<SizeCalculation>();
    sizeCalculation_ = calculation;
    // The background task touches only its own copies and the shared stop flag.
    dispatch::globalQueue(dispatch::QualityOfService::Background).async([this, folder, calculation, generation,
                                                                         alive = std::weak_ptr<int>(alive_)] {
        auto size = allocatedSizeOfTree(folder, calculation->stop);
        postToMainQueue(alive, [this, generation, size = std::move(size)] {
            if (generation != sizeGeneration_)
                return;
            sizeCalculation_.reset();
            if (!size) {
                log::log("the quarantine folder cannot be measured: {}", size.error().reason);
                publishQuarantineFolderSize(std::string(kUnmeasurableSizeText));
                return;
            }
            if (!*size) {
                log::log("stopped");
                return;
            }
            publishQuarantineFolderSize(byteCountForFiles(**size));
        });
    });
}

void OVPrefsController::stopCalculatingQuarantineDirSize()
{
    assertMainQueue();
    if (sizeCalculation_)
        sizeCalculation_->stop = true;
}

}  // namespace ov
