// The browser checks of the system scan: Safari and Firefox extensions of a family, found and
// removed, and the browsers' start pages repaired for every user.
#include "scanning/OVSystemScanner.h"

#include "foundation/OVUtils.h"
#include "platform/files/FolderWalk.h"
#include "platform/files/ReadWholeFile.h"
#include "platform/log/Log.h"
#include "platform/plist/PropertyList.h"
#include "scanning/BrowserSettings.h"
#include "scanning/EditedFile.h"
#include "scanning/SystemScanRules.h"

#include <unistd.h>

#include <algorithm>
#include <array>

namespace ov {
namespace {

namespace fs = std::filesystem;

// Finds a family's Safari and Firefox extensions by testing candidate paths built from the
// definition's entries, the aliases and the homes in the run, and records each one that exists. In
// a removal the same loop then deletes the item and repairs browser settings for every user of the
// run, not just the one whose home held it. Both checks gather their candidates first, then
// filter, record and consult the removal guard before a browser is ended or a file touched. The
// browser is ended before its settings are edited, because a running one can write its own copy
// back over them.
constexpr std::string_view kSafariExtensionsKey = "Browser Extensions Safari";
constexpr std::string_view kFirefoxExtensionsKey = "Browser Extensions Firefox";
// Below each home, the files of the two browsers.
constexpr std::string_view kSafariExtensionsFolder = "Library/Safari/Extensions";
constexpr std::string_view kSafariExtensionsList = "Library/Safari/Extensions/Extensions.plist";
constexpr std::string_view kSafariPreferences = "Library/Preferences/com.apple.Safari.plist";
constexpr std::string_view kFirefoxFolder = ".mozilla/firefox";
constexpr std::string_view kProfilesIni = "profiles.ini";
constexpr std::string_view kSafariProgram = "Safari.app";
constexpr std::array<std::string_view, 3> kFirefoxPrograms = {"firefox", "firefox-esr", "firefox-bin"};
constexpr std::string_view kHomePageKey = "HomePage";
constexpr std::array<std::string_view, 2> kSafariKeysToRemove = {"SearchProviderIdentifier",
                                                                 "AlwaysRestoreSessionAtLaunch"};
constexpr std::size_t kMaxProfilesIniBytes = 1024 * 1024;

std::string loggable(std::string_view text)
{
    return log::loggable(text);
}

// Null means no rules, whether the details are absent or the key holds no array. The pointer
// refers into malwareDef, which must outlive its use.
const Array* rulesOf(const Dictionary& malwareDef, std::string_view key)
{
    const Dictionary* details = malwareDef.dictionaryFor(kMalwareDetailsKey);
    return details ? details->arrayFor(key) : nullptr;
}

}  // namespace

// Candidates come from two sources: the rule entries, expanded with the aliases, and the names
// found in each user's extensions folder that begin with an alias. Entries that are not strings
// are skipped.
void OVSystemScanner::checkSafariBrowserExtensions(const Dictionary& malwareDef, const Aliases& aliases, Run& run)
{
    const Array* entries = rulesOf(malwareDef, kSafariExtensionsKey);
    if (entries == nullptr)
        return;
    OrderedPathSet candidates;
    for (const Value& element : *entries) {
        if (const std::string* path = element.asString())
            addCandidates(candidates, *path, aliases ? &*aliases : nullptr, run.users);
    }
    for (const auto& user : run.users) {
        const std::string folder = (user.home / kSafariExtensionsFolder).string();
        // Without aliases the list is empty, so the loop body, which dereferences aliases, is
        // never entered.
        for (const std::string& name : aliases ? namesInFolder(folder) : std::vector<std::string>{}) {
            // The hyphen is part of the match: alias "Foo" takes "Foo-1.safariextz" but not
            // "Foobar.safariextz". The comparison is case-sensitive.
            const bool ofAnAlias = std::any_of(aliases->begin(), aliases->end(), [&](const std::string& alias) {
                return name.starts_with(alias + "-");
            });
            if (ofAnAlias)
                candidates.add(folder + "/" + name);
        }
    }
    // Existence is tested at each candidate's turn, so an item that went away with an earlier
    // removal is not recorded.
    for (const std::string& candidate : candidates.paths()) {
        if (!isUsableRulePath(candidate) || !pathExists(candidate))
            continue;
        // Recorded before the guard is asked, so a path that a removal refuses to touch still
        // appears among the findings.
        recordFinding(run, malwareDef, candidate, false);
        if (run.remove)
            removeSafariExtension(candidate, run);
    }
}

void OVSystemScanner::removeSafariExtension(const std::string& path, const Run& run) const
{
    log::log("Will remove file at {}", loggable(path));
    // Asked before anything else happens: a refused path leaves Safari running and every user's
    // settings as they were.
    if (isProtectedRemovalPath(path, run.guard))
        return;
    (void)OVUtils::isRunningProcessNamed(kSafariProgram, true, environment_.paths);
    removeItemAtPath(path, run.guard);
    // Only the last path component identifies the extension in the lists:
    // ".../Extensions/Foo-1.safariextz" is looked up as "Foo-1.safariextz" in every user's list.
    const std::string archiveName = fs::path(path).filename().string();
    for (const auto& user : run.users) {
        if (auto list = EditedFile::open(user.home / kSafariExtensionsList)) {
            auto extensions = parsePropertyListDictionary(list->bytes());
            // A list that cannot be parsed counts as zero entries removed, and so is left
            // unwritten.
            const std::size_t removed = extensions ? removeSafariExtensionEntries(*extensions, archiveName) : 0;
            for (std::size_t i = 0; i < removed; ++i)
                log::log("Will remove entry for {} from Safari Extensions file {}", loggable(archiveName), loggable(path));
            if (removed > 0) {
                // Written in the format the file was opened with. A serialization error is carried
                // into the same result as a failed replace, so one branch logs both.
                auto bytes = serializePropertyList(*extensions, list->propertyListFormat());
                auto replaced = bytes ? list->replace(*bytes) : Expected<void>(std::unexpected(bytes.error()));
                if (!replaced)
                    log::log("Cannot rewrite {}: {}", loggable((user.home / kSafariExtensionsList).string()),
                             loggable(replaced.error().reason));
            }
        }
        // Outside the test for the list, so a user without an extensions list still gets the start
        // page repaired.
        resetHomePageAndSearchForSafariUser(user);
    }
}

// The environment's value wins even when it is an empty string; the global setting counts only as
// a non-empty string, otherwise the default is used.
std::string OVSystemScanner::safariHomePage() const
{
    if (environment_.safariHomePage)
        return *environment_.safariHomePage;
    const std::optional<Value> setting = OVUtils::globalPrefsValueForKey(kSafariHomePageURLKey, environment_.paths);
    if (setting && setting->asString() && !setting->asString()->empty())
        return *setting->asString();
    return std::string(kDefaultSafariHomePageURL);
}

void OVSystemScanner::resetHomePageAndSearchForSafariUser(const session::UserAccount& user) const
{
    log::log("Will reset Safari homepage and search engine for user {}", loggable(user.name));
    const fs::path file = user.home / kSafariPreferences;
    auto preferences = EditedFile::open(file);
    if (!preferences)
        return;
    auto settings = parsePropertyListDictionary(preferences->bytes());
    if (!settings)
        return;
    bool changed = false;
    // Only a start page the user has is set; the others are removed when present.
    if (Value* homePage = settings->find(kHomePageKey)) {
        *homePage = Value(safariHomePage());
        changed = true;
    }
    // The erase stands left of the || on purpose: with the operands swapped, a true flag would
    // short-circuit and leave the remaining keys in place.
    for (std::string_view key : kSafariKeysToRemove)
        changed = settings->erase(key) || changed;
    // Preferences with none of these keys are not rewritten.
    if (!changed)
        return;
    auto bytes = serializePropertyList(*settings, preferences->propertyListFormat());
    auto replaced = bytes ? preferences->replace(*bytes) : Expected<void>(std::unexpected(bytes.error()));
    if (!replaced)
        log::log("Cannot rewrite {}: {}", loggable(file.string()), loggable(replaced.error().reason));
}

std::optional<std::string> OVSystemScanner::getPathToFirefoxProfileForUser(const session::UserAccount& user)
{
    const fs::path folder = user.home / kFirefoxFolder;
    auto text = readRegularFileNoFollow(folder / kProfilesIni, kMaxProfilesIniBytes);
    if (!text)
        return std::nullopt;
    const auto profile =
        firefoxProfileFromProfilesIni(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    if (!profile)
        return std::nullopt;
    // A relative profile is placed below the Firefox folder; an absolute one replaces that folder,
    // as the path operator / defines.
    return (folder / *profile).string();
}

// Users without a readable profile contribute no candidates. Each entry is tried in every profile,
// once per alias with the token replaced and once as written: two aliases and one profile give
// three additions per entry.
void OVSystemScanner::checkFirefoxBrowserExtensions(const Dictionary& malwareDef, const Aliases& aliases, Run& run)
{
    const Array* entries = rulesOf(malwareDef, kFirefoxExtensionsKey);
    if (entries == nullptr)
        return;
    std::vector<std::string> profiles;
    for (const auto& user : run.users) {
        if (auto profile = getPathToFirefoxProfileForUser(user))
            profiles.push_back(std::move(*profile));
    }
    OrderedPathSet candidates;
    for (const Value& element : *entries) {
        const std::string* entry = element.asString();
        if (entry == nullptr)
            continue;
        if (aliases) {
            for (const std::string& alias : *aliases) {
                for (const std::string& profile : profiles)
                    candidates.add(profile + "/extensions/" + replacingEvery(*entry, kAliasToken, alias));
            }
        }
        for (const std::string& profile : profiles)
            candidates.add(profile + "/extensions/" + *entry);
    }
    for (const std::string& candidate : candidates.paths()) {
        if (!isUsableRulePath(candidate) || !pathExists(candidate))
            continue;
        recordFinding(run, malwareDef, candidate, false);
        if (!run.remove)
            continue;
        log::log("Will remove file at {}", loggable(candidate));
        // Skips just this candidate; later ones are still checked and removed.
        if (isProtectedRemovalPath(candidate, run.guard))
            continue;
        killFirefox();
        removeItemAtPath(candidate, run.guard);
        for (const auto& user : run.users)
            resetHomePageAndSearchForFirefoxUser(user);
    }
}

// One call per program name, since the running browser may go by any of them. Results are ignored
// because finding none running is no failure.
void OVSystemScanner::killFirefox() const
{
    for (std::string_view program : kFirefoxPrograms)
        (void)OVUtils::isRunningProcessNamed(program, true, environment_.paths);
}

void OVSystemScanner::resetHomePageAndSearchForFirefoxUser(const session::UserAccount& user) const
{
    // Repeated here because this method can be called on its own, and Firefox saves prefs.js when
    // it exits, which would undo an edit made while it runs. It happens even if the user turns out
    // to have no profile.
    killFirefox();
    const std::optional<std::string> profile = getPathToFirefoxProfileForUser(user);
    if (!profile)
        return;
    // If prefs.js cannot be opened, the search files below are still removed.
    if (auto prefs = EditedFile::open(fs::path(*profile) / "prefs.js")) {
        const std::string repaired = firefoxPrefsWithStartPageReset(prefs->text());
        if (auto replaced = prefs->replace(repaired); !replaced)
            log::log("Cannot rewrite {}/prefs.js: {}", loggable(*profile), loggable(replaced.error().reason));
    }
    // Firefox makes the search state anew; a failure to remove it changes nothing else.
    for (std::string_view name : {"search-metadata.json", "search.json"}) {
        // The name is unlinked relative to the opened folder, so a path changed after the walk
        // cannot redirect the deletion. With flags 0, a link itself is removed and a directory is
        // refused.
        if (auto item = openItemInFolder(fs::path(*profile) / name, LinkPolicy::FollowSystemLinks))
            (void)::unlinkat(item->folder.get(), item->name.c_str(), 0);
    }
}

}  // namespace ov
