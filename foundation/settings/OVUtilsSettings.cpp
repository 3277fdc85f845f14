// The settings store of OVUtils: the files of the settings folder, how a value is resolved across
// them, and the writes, which all run on one serial queue.
#include "foundation/settings/OVUtilsSettings.h"

#include "foundation/settings/OVPrefsController.h"
#include "foundation/settings/OVSettingsKeys.h"
#include "foundation/system/OVUtilsSystem.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/Log.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <utility>

namespace ov {
namespace {

namespace fs = std::filesystem;

enum class FileState { Missing, Unreadable, Read };

struct SettingsFile {
    FileState state = FileState::Missing;
    Dictionary dictionary;  // the file's entries as stored, when read
    std::string problem;    // why it could not be read
};

// Reads a settings file as it is stored, without conforming its types.
SettingsFile readSettingsFile(const fs::path& path)
{
    auto value = readPropertyListFile(path);
    if (!value) {
        if (value.error().domain == kPosixErrorDomain && value.error().code == ENOENT)
            return {};
        return {FileState::Unreadable, {}, value.error().reason};
    }
    auto* dictionary = value->asDictionary();
    if (!dictionary)
        return {FileState::Unreadable, {}, path.string() + ": the root is not a dictionary"};
    return {FileState::Read, std::move(*dictionary), {}};
}

// The file's dictionary with its known keys brought to their types; one log line per key that had
// to go.
Dictionary conformedSettings(Dictionary dictionary, const fs::path& path)
{
    for (const auto& key : conformSettingTypes(dictionary))
        log::log("{}: the value of {} has the wrong type and reads as absent", path.string(), key);
    return dictionary;
}

// A forced or user file: its conformed dictionary, or nullopt when missing or unreadable.
std::optional<Dictionary> readOptionalSettings(const fs::path& path)
{
    auto file = readSettingsFile(path);
    switch (file.state) {
    case FileState::Missing:
        return std::nullopt;
    case FileState::Unreadable:
        log::log("{} cannot be read and counts as missing: {}", path.string(), file.problem);
        return std::nullopt;
    case FileState::Read:
        return conformedSettings(std::move(file.dictionary), path);
    }
    return std::nullopt;
}

fs::path forcedFile(const Paths& paths) { return paths.settings() / kForcedSettingsFileName; }
fs::path globalFile(const Paths& paths) { return paths.settings() / kGlobalSettingsFileName; }

fs::path userFile(const Paths& paths, std::string_view user)
{
    std::string name(user);
    name += kUserSettingsFileExtension;
    return paths.settingsUsers() / name;
}

// The queue every write runs on. Never destroyed, so a write waited for while the process exits
// still finds its queue. Writers wait for it from connection and pool queues, so it runs on a
// thread of its own: however many of them wait, it is never left without a thread.
dispatch::SerialQueue& storeQueue()
{
    static dispatch::SerialQueue* queue = dispatch::SerialQueue::createOnThreadOfItsOwn("Orvanta.SettingsStore").release();
    return *queue;
}

// Runs `work` on the store's queue and waits for its result; inline when already there.
template <class Work>
auto onStoreQueue(Work work) -> std::invoke_result_t<Work&>
{
    using Result = std::invoke_result_t<Work&>;
    auto& queue = storeQueue();
    if (queue.isCurrent())
        return work();
    std::promise<Result> promise;
    auto future = promise.get_future();
    // `work` and `promise` live on this frame until future.get() returns, after the task has run.
    queue.async([&work, &promise] {
        if constexpr (std::is_void_v<Result>) {
            work();
            promise.set_value();
        } else {
            promise.set_value(work());
        }
    });
    return future.get();
}

// Moves an unreadable file out of the way under a name that is not yet taken, so the write that
// follows loses nothing. A file that is gone meanwhile needs nothing.
Expected<void> setAside(const fs::path& file)
{
    constexpr int kMaxAttempts = 1000;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        fs::path aside = file;
        aside += attempt == 0 ? std::string(".unreadable") : ".unreadable." + std::to_string(attempt);
        int rc = ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL) {
            // A file system without RENAME_NOREPLACE: a hard link gives the same no-overwrite rule.
            rc = ::link(file.c_str(), aside.c_str());
            if (rc == 0 && ::unlink(file.c_str()) != 0)
                return failPosix("unlink " + file.string());
        }
        if (rc == 0) {
            log::log("{} cannot be read; set aside as {}", file.string(), aside.string());
            return {};
        }
        if (errno == EEXIST)
            continue;
        if (errno == ENOENT)
            return {};
        return failPosix("set aside " + file.string());
    }
    return failPosix(EEXIST, "set aside " + file.string());
}

// Replaces a settings file (store queue only): sets an unreadable file aside first, then writes
// atomically with mode 0644.
Expected<void> replaceSettingsFile(const fs::path& path, const Dictionary& dictionary, FileState current)
{
    if (current == FileState::Unreadable)
        OV_TRY(setAside(path));
    return writePropertyListFile(path, Value(dictionary), PropertyListFormat::Xml, 0644);
}

std::unexpected<Error> writeSettingsError(WriteSettingsErrorCode code)
{
    auto reason = code == WriteSettingsErrorCode::NoUserName ? kNoUserNameSuppliedReason : kUnableToWriteSettingsReason;
    return fail(std::string(kWriteSettingsErrorDomain), static_cast<std::int64_t>(code), std::string(reason));
}

// ScanSettings' entry for the scan ID, else its "Default" entry.
std::optional<Dictionary> scanSettingsEntry(const Dictionary& scanSettings, std::string_view scanID)
{
    if (const auto* entry = scanSettings.dictionaryFor(scanID))
        return *entry;
    if (const auto* entry = scanSettings.dictionaryFor(kDefaultScanSettingsID))
        return *entry;
    return std::nullopt;
}

}  // namespace

bool OVUtilsSettings::isValidSettingsUserName(std::string_view user)
{
    return !user.empty() && user.find('/') == std::string_view::npos && user.find("..") == std::string_view::npos &&
           user.find('\0') == std::string_view::npos;
}

std::optional<Dictionary> OVUtilsSettings::settingsForForcedOverride()
{
    return settingsForForcedOverride(Paths::system());
}

std::optional<Dictionary> OVUtilsSettings::settingsForForcedOverride(const Paths& paths)
{
    return readOptionalSettings(forcedFile(paths));
}

Dictionary OVUtilsSettings::builtInGlobalSettings()
{
    return Dictionary{{std::string(kVigrelEnabledKey), true}, {std::string(kVigrelScanVolumesKey), true}};
}

Dictionary OVUtilsSettings::settingsForGlobals()
{
    return settingsForGlobals(Paths::system());
}

Dictionary OVUtilsSettings::settingsForGlobals(const Paths& paths)
{
    const auto path = globalFile(paths);
    auto file = readSettingsFile(path);
    switch (file.state) {
    case FileState::Missing:
        return builtInGlobalSettings();
    case FileState::Unreadable:
        log::log("globals.plist is corrupt. using defaults");
        return builtInGlobalSettings();
    case FileState::Read:
        return conformedSettings(std::move(file.dictionary), path);
    }
    return builtInGlobalSettings();
}

std::optional<Dictionary> OVUtilsSettings::settingsForUser(std::optional<std::string_view> user)
{
    return settingsForUser(user, Paths::system());
}

std::optional<Dictionary> OVUtilsSettings::settingsForUser(std::optional<std::string_view> user, const Paths& paths)
{
    std::optional<std::string> name =
        user ? std::optional<std::string>(std::string(*user)) : OVUtilsSystem::getNameOfLoggedInUser();
    if (!name || !isValidSettingsUserName(*name))
        return std::nullopt;
    return readOptionalSettings(userFile(paths, *name));
}

Expected<void> OVUtilsSettings::writeSettings(const Dictionary& settings, std::optional<std::string_view> user)
{
    return writeSettings(settings, user, Paths::system());
}

Expected<void> OVUtilsSettings::writeSettings(const Dictionary& settings, std::optional<std::string_view> user,
                                              const Paths& paths)
{
    if (!user)
        return writeSettingsError(WriteSettingsErrorCode::NoUserName);
    if (!isValidSettingsUserName(*user))
        return writeSettingsError(WriteSettingsErrorCode::UnableToWrite);
    const auto path = userFile(paths, *user);
    return onStoreQueue([&]() -> Expected<void> {
        auto written = replaceSettingsFile(path, settings, readSettingsFile(path).state);
        if (!written) {
            log::log("could not write {}: {}", path.string(), written.error().reason);
            return writeSettingsError(WriteSettingsErrorCode::UnableToWrite);
        }
        return {};
    });
}

std::optional<Value> OVUtilsSettings::globalPrefsValueForKey(std::string_view key)
{
    return globalPrefsValueForKey(key, Paths::system());
}

std::optional<Value> OVUtilsSettings::globalPrefsValueForKey(std::string_view key, const Paths& paths)
{
    if (auto forced = settingsForForcedOverride(paths))
        if (const auto* value = forced->find(key))
            return *value;
    auto globals = settingsForGlobals(paths);
    if (const auto* value = globals.find(key))
        return *value;
    return std::nullopt;
}

void OVUtilsSettings::setGlobalPrefsValue(std::optional<Value> value, std::string_view key)
{
    setGlobalPrefsValue(std::move(value), key, Paths::system());
}

void OVUtilsSettings::setGlobalPrefsValue(std::optional<Value> value, std::string_view key, const Paths& paths)
{
    const auto path = globalFile(paths);
    onStoreQueue([&] {
        // The stored entries as they are (a wrong-typed one an administrator wrote stays in the
        // file), or the built-in defaults when there is nothing readable.
        auto file = readSettingsFile(path);
        Dictionary globals = file.state == FileState::Read ? std::move(file.dictionary) : builtInGlobalSettings();
        if (value && !value->isNull())
            globals.set(std::string(key), std::move(*value));
        else
            globals.erase(key);
        if (auto written = replaceSettingsFile(path, globals, file.state); !written)
            log::log("failed to write {} ({})", path.string(), written.error().reason);
    });
}

std::optional<Value> OVUtilsSettings::prefsValueForKey(std::string_view key)
{
    return prefsValueForKey(key, std::nullopt, Paths::system());
}

std::optional<Value> OVUtilsSettings::prefsValueForKey(std::string_view key, std::optional<std::string_view> user)
{
    return prefsValueForKey(key, user, Paths::system());
}

std::optional<Value> OVUtilsSettings::prefsValueForKey(std::string_view key, std::optional<std::string_view> user,
                                                       const Paths& paths)
{
    if (!user) {
        assert(dispatch::isMainThread() && "the live settings are main queue only");
        const auto* value = OVPrefsController::sharedInstance().userSettings().objectForKey(key);
        return value ? std::optional<Value>(*value) : std::nullopt;
    }
    auto stored = settingsForUser(user, paths);
    if (!stored)
        return std::nullopt;
    if (const auto* value = stored->find(key))
        return *value;
    return std::nullopt;
}

std::optional<Dictionary> OVUtilsSettings::scanSettingsForID(std::string_view scanID)
{
    return scanSettingsForID(scanID, std::nullopt, Paths::system());
}

std::optional<Dictionary>
OVUtilsSettings::scanSettingsForID(std::string_view scanID, std::optional<std::string_view> user)
{
    return scanSettingsForID(scanID, user, Paths::system());
}

std::optional<Dictionary>
OVUtilsSettings::scanSettingsForID(std::string_view scanID, std::optional<std::string_view> user,
                                   const Paths& paths)
{
    auto scanSettings = prefsValueForKey(kScanSettingsKey, user, paths);
    if (!scanSettings || !scanSettings->asDictionary())
        return std::nullopt;
    return scanSettingsEntry(*scanSettings->asDictionary(), scanID);
}

void OVUtilsSettings::setPrefsValue(std::optional<Value> value, std::string_view key)
{
    assert(dispatch::isMainThread() && "the live settings are main queue only");
    auto& settings = OVPrefsController::sharedInstance().userSettings();
    if (value)
        settings.setObject(std::move(*value), std::string(key));
    else
        settings.removeObject(key);
}

}  // namespace ov
