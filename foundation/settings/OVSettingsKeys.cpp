/*
 * Checks stored settings against a fixed table of key types and converts or drops what does not
 * fit. conformSettingTypes walks a dictionary, gets each key's type from typeOfKey and passes the
 * value to conformed, which returns the fitted value or nothing. The flag rule is shared:
 * settingFlag decides the boolean keys here and also serves callers that read flags inside nested
 * entries.
 */
#include "foundation/settings/OVSettingsKeys.h"

#include <array>
#include <cmath>
#include <optional>
#include <utility>

namespace ov {
namespace {

// Integer and Number differ in fractions: a stored 2.5 fits Number but not Integer.
enum class SettingTypeKind { Boolean, Integer, Number, String, Array, Dictionary };

struct KnownKey {
    std::string_view key;
    SettingTypeKind type;
};

// Every key of the global and per-user tables whose type is fixed.
constexpr std::array kKnownKeys{
    KnownKey{kVigrelEnabledKey, SettingTypeKind::Boolean},
    KnownKey{kVigrelScanVolumesKey, SettingTypeKind::Boolean},
    KnownKey{kVigrelQuarantineDisabledKey, SettingTypeKind::Boolean},
    KnownKey{kIncludeCommunityDBKey, SettingTypeKind::Boolean},
    KnownKey{kSendMalwareAnalyticsKey, SettingTypeKind::Boolean},
    KnownKey{kSendEmailAlertKey, SettingTypeKind::Boolean},
    KnownKey{kManagementConsoleURLKey, SettingTypeKind::String},
    KnownKey{kMaxVolumeSizeInGBsKey, SettingTypeKind::Number},
    KnownKey{kLargeVolumeSizeInMBsKey, SettingTypeKind::Number},
    KnownKey{kVerboseScanLoggingKey, SettingTypeKind::Boolean},
    KnownKey{kVigrelSettingMigratedKey, SettingTypeKind::Boolean},
    KnownKey{kRootVolumeUUIDMigratedKey, SettingTypeKind::Boolean},
    KnownKey{kSendMalwareAnalyticsSettingMigratedKey, SettingTypeKind::Boolean},
    KnownKey{kUserConfigurableSettingsKey, SettingTypeKind::Array},
    KnownKey{kSourceListContentsKey, SettingTypeKind::Array},
    KnownKey{kAlertOnDetectKey, SettingTypeKind::Boolean},
    KnownKey{kBadgeDockIconKey, SettingTypeKind::Boolean},
    KnownKey{kUpdateOrvantaOnLaunchKey, SettingTypeKind::Boolean},
    KnownKey{kSUSendProfileInfoKey, SettingTypeKind::Boolean},
    KnownKey{kAnimateVigrelMenubarItemKey, SettingTypeKind::Boolean},
    KnownKey{kLogScansKey, SettingTypeKind::Boolean},
    KnownKey{kLogUpdatesKey, SettingTypeKind::Boolean},
    KnownKey{kAnimateMenuItemKey, SettingTypeKind::Boolean},
    KnownKey{kUpdateDefsOnLaunchKey, SettingTypeKind::Boolean},
    KnownKey{kAlertOnCompletionKey, SettingTypeKind::Boolean},
    KnownKey{kVigrelPromptForLargeVolumesKey, SettingTypeKind::Boolean},
    KnownKey{kVigrelIgnoreNetworkVolumesKey, SettingTypeKind::Boolean},
    KnownKey{kScheduleUpdateFrequencyKey, SettingTypeKind::Integer},
    KnownKey{kShowMenuItemKey, SettingTypeKind::Boolean},
    KnownKey{kScanSettingsKey, SettingTypeKind::Dictionary},
    KnownKey{kVigrelFolderArrayKey, SettingTypeKind::Array},
    KnownKey{kScanEmailKey, SettingTypeKind::Boolean},
    KnownKey{kLogCleanFilesKey, SettingTypeKind::Boolean},
    KnownKey{kSuppressSummaryKey, SettingTypeKind::Boolean},
    KnownKey{kAdditionalCmdLineArgsKey, SettingTypeKind::Array},
    KnownKey{kExtraLoggingForM1Key, SettingTypeKind::Boolean},
    KnownKey{kEnableBetaUpdatesKey, SettingTypeKind::Boolean},
    KnownKey{kAlwaysAlertRegardlessKey, SettingTypeKind::Boolean},
};

// Nullopt means the key is not in the table, which conformSettingTypes takes as leave alone, not
// as a mismatch.
std::optional<SettingTypeKind> typeOfKey(std::string_view key)
{
    for (const auto& known : kKnownKeys)
        if (known.key == key)
            return known.type;
    return std::nullopt;
}

// Booleans count as numbers here, so code that must tell them apart has to test asBool first.
bool isNumber(const Value& value)
{
    switch (value.kind()) {
    case ValueKind::Boolean:
    case ValueKind::Integer:
    case ValueKind::Unsigned:
    case ValueKind::Real:
        return true;
    case ValueKind::Null:
    case ValueKind::String:
    case ValueKind::Data:
    case ValueKind::Date:
    case ValueKind::Array:
    case ValueKind::Dictionary:
        return false;
    }
    return false;
}

// Gives false both for zero and for a value that is no number, so settingFlag calls isNumber first
// to keep the two apart. Reals are not rounded: 0.5 counts as set.
bool isNonZero(const Value& value)
{
    if (const auto* b = value.asBool())
        return *b;
    if (const auto* i = value.asInteger())
        return *i != 0;
    if (const auto* u = value.asUnsigned())
        return *u != 0;
    if (const auto* r = value.asReal())
        return *r != 0;
    return false;
}

// The value brought to `type`, or nullopt when it cannot stand for that type.
std::optional<Value> conformed(const Value& value, SettingTypeKind type)
{
    switch (type) {
    case SettingTypeKind::Boolean:
        // This tests whether there is a flag, not what it says: a stored 0 becomes false and is
        // kept, while a string yields nullopt.
        if (auto flag = settingFlag(&value))
            return Value(*flag);
        return std::nullopt;
    case SettingTypeKind::Integer:
        // An unsigned value is returned as it is, so one too large for a signed integer is not cut
        // down.
        if (value.asInteger() || value.asUnsigned())
            return value;
        if (const auto* b = value.asBool())
            return Value(std::int64_t{*b ? 1 : 0});
        if (const auto* r = value.asReal()) {
            // A whole number written as a real is that integer; anything else is not an integer.
            constexpr double kLimit = 9.2e18;
            // The limit lies just under 2^63, about 9.22e18, because casting a real outside the
            // signed range is undefined. Infinity would pass the trunc comparison, so isfinite has
            // to reject it. For example, 7.0 becomes 7, while 7.5 and 1e19 give nullopt.
            if (std::isfinite(*r) && std::trunc(*r) == *r && std::fabs(*r) < kLimit)
                return Value(static_cast<std::int64_t>(*r));
        }
        return std::nullopt;
    case SettingTypeKind::Number:
        // Must come before isNumber, which also accepts booleans and would let true through
        // unchanged instead of as 1.
        if (const auto* b = value.asBool())
            return Value(std::int64_t{*b ? 1 : 0});
        if (isNumber(value))
            return value;
        return std::nullopt;
    case SettingTypeKind::String:
        return value.asString() ? std::optional<Value>(value) : std::nullopt;
    case SettingTypeKind::Array:
        return value.asArray() ? std::optional<Value>(value) : std::nullopt;
    case SettingTypeKind::Dictionary:
        return value.asDictionary() ? std::optional<Value>(value) : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// A null pointer is accepted, so the result of Dictionary::find can be passed in directly.
std::optional<bool> settingFlag(const Value* value)
{
    if (!value || !isNumber(*value))
        return std::nullopt;
    return isNonZero(*value);
}

bool isSettingFlagSet(const Dictionary& dictionary, std::string_view key)
{
    return settingFlag(dictionary.find(key)).value_or(false);
}

// For example, LogScans = 1, ScanEmail = "yes" and an unknown key with any value: LogScans becomes
// true, ScanEmail is erased and returned, and the unknown key stays untouched.
std::vector<std::string> conformSettingTypes(Dictionary& settings)
{
    std::vector<std::string> removed;
    for (auto& [key, value] : settings) {
        auto type = typeOfKey(key);
        if (!type)
            continue;
        if (auto fitted = conformed(value, *type))
            value = std::move(*fitted);
        else
            removed.push_back(key);
    }
    // Erased only after the walk, since removing entries inside the loop could invalidate its
    // iterators.
    for (const auto& key : removed)
        settings.erase(key);
    return removed;
}

}  // namespace ov
