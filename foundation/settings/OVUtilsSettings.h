// OVUtilsSettings: the settings store of OVUtils (its facade, foundation/OVUtils.h, is the name
// callers use): the files of the settings folder, how a value is resolved across them, and the
// writes, which all run on one serial queue.
#pragma once

#include "platform/error/Error.h"
#include "platform/plist/Value.h"

#include <optional>
#include <string_view>

namespace ov {

class Paths;

class OVUtilsSettings {
public:
    // The settings store.
    //
    // The settings folder (Paths::settings()) holds "override.plist" (forced values an administrator
    // places), "global.plist" (machine-wide values) and Users/<short name>.plist. Every read goes to
    // the files anew (nothing is cached) and takes XML or binary lists; a file is used only when its
    // root is a dictionary. A known key holding a value of the wrong type reads as absent, with one
    // log line, and the rest of the file stands (conformSettingTypes, OVSettingsKeys.h).
    //
    // Every write replaces the whole file atomically with mode 0644 (clients read the files
    // directly) and runs on the store's one serial queue, waiting there, so read-modify-writes from
    // different threads never lose one another. A file that exists but cannot be read is first set
    // aside as "<name>.unreadable" ("<name>.unreadable.<n>" when that is taken), never overwritten;
    // when it cannot be set aside it is not replaced either. Only the daemon writes.
    //
    // A user short name that is empty or holds '/', ".." or a NUL byte is refused by every
    // operation: a read answers nullopt and a write writes nothing, anywhere. A nil user (nullopt)
    // is not "": the store reads the console user's file for it.

    // Whether `user` may name a settings file.
    static bool isValidSettingsUserName(std::string_view user);

    // The dictionary of "override.plist"; nullopt when the file is missing or cannot be read.
    static std::optional<Dictionary> settingsForForcedOverride();
    static std::optional<Dictionary> settingsForForcedOverride(const Paths& paths);

    // The dictionary of "global.plist"; the built-in defaults when the file is missing, or when it
    // cannot be read ("globals.plist is corrupt. using defaults" is logged on every such read).
    static Dictionary settingsForGlobals();
    static Dictionary settingsForGlobals(const Paths& paths);
    // The built-in global defaults: VigrelEnabled and VigrelScanVolumes, both YES.
    static Dictionary builtInGlobalSettings();

    // The stored dictionary of a user's file, without defaults or forced values. A nil user means
    // the console user (nullopt when nobody is logged in there). nullopt when the file is missing or
    // unreadable, or the name is refused.
    static std::optional<Dictionary> settingsForUser(std::optional<std::string_view> user);
    static std::optional<Dictionary> settingsForUser(std::optional<std::string_view> user, const Paths& paths);

    // Replaces the user's file with `settings`. Fails in kWriteSettingsErrorDomain: NoUserName for a
    // nil user; UnableToWrite for a refused name (nothing written) or a failed write (the old file
    // stays), the reason being the error record's sentence.
    [[nodiscard]] static Expected<void> writeSettings(const Dictionary& settings, std::optional<std::string_view> user);
    [[nodiscard]] static Expected<void> writeSettings(const Dictionary& settings, std::optional<std::string_view> user,
                                                      const Paths& paths);

    // The forced value of `key` when "override.plist" has one, else its value in settingsForGlobals,
    // else nullopt. Both files are read on every call.
    static std::optional<Value> globalPrefsValueForKey(std::string_view key);
    static std::optional<Value> globalPrefsValueForKey(std::string_view key, const Paths& paths);

    // Rewrites "global.plist" with `key` set to `value` (nullopt removes it), starting from the
    // file's own entries as stored (the built-in defaults when it is missing or unreadable).
    // "override.plist" is not touched. A failed write logs "failed to write <path>" and is not
    // reported, as the callers (the daemon's toggles and settings writes) do not report it either.
    static void setGlobalPrefsValue(std::optional<Value> value, std::string_view key);
    static void setGlobalPrefsValue(std::optional<Value> value, std::string_view key, const Paths& paths);

    // With a user: `key` in that user's stored file. With nil: `key` in the live settings of this
    // process's settings model (OVPrefsController::sharedInstance(), main queue only), nullopt
    // before they are loaded.
    static std::optional<Value> prefsValueForKey(std::string_view key);
    static std::optional<Value> prefsValueForKey(std::string_view key, std::optional<std::string_view> user);
    static std::optional<Value> prefsValueForKey(std::string_view key, std::optional<std::string_view> user,
                                                 const Paths& paths);

    // The settings of one scan target: the entry `scanID` of ScanSettings (the user's stored file,
    // or with nil the live settings as above), else its "Default" entry; nullopt when ScanSettings
    // is missing. An entry that is not a dictionary counts as missing.
    static std::optional<Dictionary> scanSettingsForID(std::string_view scanID);
    static std::optional<Dictionary> scanSettingsForID(std::string_view scanID, std::optional<std::string_view> user);
    static std::optional<Dictionary> scanSettingsForID(std::string_view scanID, std::optional<std::string_view> user,
                                                       const Paths& paths);

    // Sets `key` in the live settings of this process's settings model (main queue only), which then
    // writes the user's whole settings back through its delegate. nullopt removes the key.
    static void setPrefsValue(std::optional<Value> value, std::string_view key);
};

}  // namespace ov
