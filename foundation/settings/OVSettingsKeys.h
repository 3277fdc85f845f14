// The names of the settings store: its file names, the keys of the global and per-user settings,
// the error record of a refused or failed user write, and the type each known key must have.
// Constants and one pure function; any thread.
#pragma once

#include "platform/plist/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

// ---- Files of the settings folder -------------------------------------------------------------

inline constexpr std::string_view kForcedSettingsFileName = "override.plist";
inline constexpr std::string_view kGlobalSettingsFileName = "global.plist";
// A user's file is Users/<short name> with this extension.
inline constexpr std::string_view kUserSettingsFileExtension = ".plist";

// ---- Global keys ------------------------------------------------------------------------------

inline constexpr std::string_view kVigrelEnabledKey = "VigrelEnabled";  // also a per-user key
inline constexpr std::string_view kVigrelScanVolumesKey = "VigrelScanVolumes";  // also a per-user key
inline constexpr std::string_view kVigrelQuarantineDisabledKey = "VigrelQuarantineDisabled";
inline constexpr std::string_view kIncludeCommunityDBKey = "IncludeCommunityDB";
inline constexpr std::string_view kSendMalwareAnalyticsKey = "SendMalwareAnalytics";
inline constexpr std::string_view kSendEmailAlertKey = "SendEmailAlert";
inline constexpr std::string_view kManagementConsoleURLKey = "ManagementConsoleURL";
inline constexpr std::string_view kMaxVolumeSizeInGBsKey = "MaxVolumeSizeInGBs";
inline constexpr std::string_view kLargeVolumeSizeInMBsKey = "LargeVolumeSizeInMBs";
inline constexpr std::string_view kVerboseScanLoggingKey = "VerboseScanLogging";
inline constexpr std::string_view kVigrelSettingMigratedKey = "VigrelSettingMigrated";
inline constexpr std::string_view kRootVolumeUUIDMigratedKey = "RootVolumeUUIDMigrated";
inline constexpr std::string_view kSendMalwareAnalyticsSettingMigratedKey = "SendMalwareAnalyticsSettingMigrated";

// ---- Keys of the forced file ------------------------------------------------------------------

// Array of the key names a user may still change while forced values exist.
inline constexpr std::string_view kUserConfigurableSettingsKey = "UserConfigurableSettings";

// ---- Per-user keys ----------------------------------------------------------------------------

inline constexpr std::string_view kSourceListContentsKey = "SourceListContents";
inline constexpr std::string_view kAlertOnDetectKey = "AlertOnDetect";
inline constexpr std::string_view kBadgeDockIconKey = "BadgeDockIcon";
inline constexpr std::string_view kUpdateOrvantaOnLaunchKey = "UpdateOrvantaOnLaunch";
inline constexpr std::string_view kSUSendProfileInfoKey = "SUSendProfileInfo";
inline constexpr std::string_view kAnimateVigrelMenubarItemKey = "AnimateVigrelMenubarItem";
inline constexpr std::string_view kLogScansKey = "LogScans";
inline constexpr std::string_view kLogUpdatesKey = "LogUpdates";
inline constexpr std::string_view kAnimateMenuItemKey = "AnimateMenuItem";
inline constexpr std::string_view kUpdateDefsOnLaunchKey = "UpdateDefsOnLaunch";
inline constexpr std::string_view kAlertOnCompletionKey = "AlertOnCompletion";
inline constexpr std::string_view kVigrelPromptForLargeVolumesKey = "VigrelPromptForLargeVolumes";
inline constexpr std::string_view kVigrelIgnoreNetworkVolumesKey = "VigrelIgnoreNetworkVolumes";
inline constexpr std::string_view kScheduleUpdateFrequencyKey = "ScheduleUpdateFrequency";
inline constexpr std::string_view kShowMenuItemKey = "ShowMenuItem";
inline constexpr std::string_view kScanSettingsKey = "ScanSettings";
inline constexpr std::string_view kVigrelFolderArrayKey = "VigrelFolderArray";
inline constexpr std::string_view kScanEmailKey = "ScanEmail";
inline constexpr std::string_view kLogCleanFilesKey = "LogCleanFiles";
inline constexpr std::string_view kSuppressSummaryKey = "SuppressSummary";
inline constexpr std::string_view kAdditionalCmdLineArgsKey = "AdditionalCmdLineArgs";
inline constexpr std::string_view kExtraLoggingForM1Key = "ExtraLoggingForM1";
inline constexpr std::string_view kEnableBetaUpdatesKey = "EnableBetaUpdates";
inline constexpr std::string_view kAlwaysAlertRegardlessKey = "AlwaysAlertRegardless";

// Keys of one SourceListContents entry.
inline constexpr std::string_view kSourceListPathKey = "path";
inline constexpr std::string_view kSourceListUUIDKey = "uuid";
// Keys of one VigrelFolderArray entry.
inline constexpr std::string_view kVigrelFolderPathNameKey = "pathName";
inline constexpr std::string_view kVigrelFolderWatchSubdirsKey = "WatchSubdirs";

// ScanSettings: the entry that serves every scan ID without its own, and the keys of an entry.
inline constexpr std::string_view kDefaultScanSettingsID = "Default";
inline constexpr std::string_view kQuarantineInfectedKey = "QuarantineInfected";
inline constexpr std::string_view kVigrelExcludedKey = "VigrelExcluded";
inline constexpr std::string_view kVigrelNeverScanKey = "VigrelNeverScan";
inline constexpr std::string_view kScheduleTimeKey = "ScheduleTime";
inline constexpr std::string_view kScheduleDayKey = "ScheduleDay";
inline constexpr std::string_view kExcludePatternsKey = "ExcludePatterns";
// Keys of one row of ExcludePatterns.
inline constexpr std::string_view kExcludeEnabledKey = "ExcludeEnabled";
inline constexpr std::string_view kExcludePatternKey = "ExcludePattern";
inline constexpr std::string_view kExcludeRegExKey = "ExcludeRegEx";
inline constexpr std::string_view kIgnoreImagesKey = "IgnoreImages";
inline constexpr std::string_view kIgnorePDFsKey = "IgnorePDFs";

// ---- Errors of a user write -------------------------------------------------------------------

inline constexpr std::string_view kWriteSettingsErrorDomain = "OrvantaHelperTool.WriteSettings";

enum class WriteSettingsErrorCode : std::int64_t {
    UnableToWrite = 1,  // the file could not be written, or the user name is refused
    NoUserName = 2,     // no user name at all
};

inline constexpr std::string_view kUnableToWriteSettingsReason = "Unable to write settings file";
inline constexpr std::string_view kNoUserNameSuppliedReason = "No username supplied for settings file";

// ---- Types of the known keys ------------------------------------------------------------------

// Brings the known top-level keys of a settings dictionary to their types. A number stored for a
// boolean key becomes a boolean (non-zero is YES) and a boolean stored for a number key becomes 0 or
// 1, because the file formats hold both as numbers and readers have always taken either. Any other
// mismatch (a string for a boolean, an array for a dictionary, ...) removes the key: it then reads
// as absent, and the rest of the dictionary stands. Unknown keys are left alone. Returns the removed
// keys, in dictionary order. Pure.
std::vector<std::string> conformSettingTypes(Dictionary& settings);

// A flag as the settings hold it, at the top level or inside an entry (a row of ExcludePatterns, a
// ScanSettings entry): a boolean, or a number, non-zero being YES, by the same rule as the
// top-level boolean keys. Anything else (a string, an absent key) is no flag. Pure.
std::optional<bool> settingFlag(const Value* value);
// The flag `key` of `dictionary`; NO when it is absent or no flag.
bool isSettingFlagSet(const Dictionary& dictionary, std::string_view key);

}  // namespace ov
