/*
 * Turns a fixed list of rows into a map from command selector to its right, rule and prompt, and
 * serves lookups and registration from it. The rows pass once through makeCommandTable, which
 * copies them and translates the prompts; commandInfo keeps the result for the life of the
 * process, and both the lookup of a single right and the enumeration behind the registration read
 * that one object. The only changeable state is the strings lookup with its flag, so
 * setLocalizedStringLookup has to come before anything that reaches commandInfo.
 */
#include "foundation/commands/Common.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <unistd.h>
#include <utility>

namespace ov {
namespace {

using authorization::kRuleAllow;
using authorization::kRuleAuthenticateAdmin;

// One line of the built-in list. Its fields are views of string literals, so the list can be a
// compile-time constant and owns no memory; makeCommandTable makes the owning copies.
struct Row {
    std::string_view selector;
    std::string_view rightName;
    std::string_view defaultRule;
    std::string_view prompt;
};

// Every privileged command of the helper daemon. A right is registered for every row, also for
// commands that never check theirs: whether a command asks for its right is the daemon's decision.
// The two definitions-update commands share one right; every other right belongs to one command.
constexpr std::array kRows = {
    Row{"countFilesToBeScanned:excluding:forScanWithID:authorization:withReply:", "OrvantaHelperTool.CountFiles",
        kRuleAllow, "Orvanta is trying to count files."},
    Row{"stopCountingFilesForScanWithID:", "OrvantaHelperTool.CountFiles.Stop", kRuleAllow,
        "Orvanta is trying to stop the file counter."},
    Row{"runScan:forUser:onFiles:includeEmail:excludingPatterns:excludingTypes:usingClamd:loggingTo:"
        "loggingCleanFiles:delegateWantsUpdates:suppressingSummary:additionalArgs:callerApp:authorization:withReply:",
        "OrvantaHelperTool.ScanFiles", kRuleAllow, "Orvanta is trying to scan files."},
    Row{"stopScanningFilesForScanWithID:", "OrvantaHelperTool.ScanFiles.Stop", kRuleAllow,
        "Orvanta is trying to stop scanning files."},
    Row{"suspendScanningFilesForScanWithID:", "OrvantaHelperTool.ScanFiles.Suspend", kRuleAllow,
        "Orvanta is trying to suspend scanning files."},
    Row{"resumeScanningFilesForScanWithID:", "OrvantaHelperTool.ScanFiles.Resume", kRuleAllow,
        "Orvanta is trying to resume scanning files."},
    Row{"updateVirusDefsRemoveOldDefsFirst:withReply:", "OrvantaHelperTool.UpdateDefs", kRuleAllow,
        "Orvanta is trying to update its malware database."},
    Row{"updateDatabaseManuallyFromFile:withReply:", "OrvantaHelperTool.UpdateDefs", kRuleAllow,
        "Orvanta is trying to update its malware database."},
    Row{"getSettingsForUser:withReply:", "OrvantaHelperTool.GetSettings", kRuleAllow,
        "Orvanta is trying to read preference settings."},
    Row{"writeSettings:forUser:withReply:", "OrvantaHelperTool.WriteSettings", kRuleAllow,
        "Orvanta is trying to write preference settings."},
    Row{"trashFile:withReply:", "OrvantaHelperTool.TrashFile", kRuleAllow,
        "Orvanta is trying to move a file to the trash."},
    Row{"moveFile:toURL:withReply:", "OrvantaHelperTool.MoveFile", kRuleAllow, "Orvanta is trying to move a file."},
    Row{"emptyQuarantineDir:withReply:", "OrvantaHelperTool.EmptyQuarantineDir", kRuleAllow,
        "Orvanta is trying to empty the quraantine."},
    Row{"logInfectedItemForScanEvent:withCurrentPath:originalPath:currentState:displayName:infectionName:"
        "systemInfectionID:infectedItemID:",
        "OrvantaHelperTool.Log.InsertInfectedItem", kRuleAllow, "Orvanta is trying to write to the scan log."},
    Row{"logUpdateInfectedItemWithID:currentPath:currentState:withReply:", "OrvantaHelperTool.Log.UpdateInfectedItem",
        kRuleAllow, "Orvanta is trying to update the scan log."},
    Row{"installScanningEngineFromURL:keepExistingDB:withReply:", "OrvantaHelperTool.EngineInstaller", kRuleAllow,
        "Orvanta is trying to install the scanning engine."},
    Row{"quitHelperTool", "OrvantaHelperTool.Quit", kRuleAllow, "Orvanta is trying to quit the helper tool."},
    Row{"runSystemScanFromCallerApp:", "OrvantaHelperTool.SystemScan", kRuleAllow,
        "Orvanta is trying to run a System Scan."},
    Row{"deleteSystemInfectionID:withReply:", "OrvantaHelperTool.DeleteInfection", kRuleAllow,
        "Orvanta is trying to delete a System Infection."},
    Row{"uninstallRemoveSettings:authorization:withReply:", "OrvantaHelperTool.Uninstall", kRuleAuthenticateAdmin,
        "Orvanta is trying to uninstall itself."},
    Row{"disableVigrelAuthorization:withReply:", "OrvantaHelperTool.DisableVigrel", kRuleAuthenticateAdmin,
        kDisableVigrelAuthPromptKey},
    Row{"enableVigrelAuthorization:withReply:", "OrvantaHelperTool.EnableVigrel", kRuleAuthenticateAdmin,
        kEnableVigrelAuthPromptKey},
    Row{"getScansInProgress:", "OrvantaHelperTool.GetScans", kRuleAllow,
        "Orvanta is trying to determine the state of currently running scans."},
    Row{"doesFileStillExistAtPath:withReply:", "OrvantaHelperTool.DoesFileExist", kRuleAllow,
        "Orvanta is trying to determine whether a file still exists on the filesystem."},
    Row{"checkFullDiskAccessForPath:withReply:", "OrvantaHelperTool.CheckFullDiskAccess", kRuleAllow,
        "Orvanta is trying to determine whether the helpertool has full disk access."},
    Row{"installUIHelperFromURL:withLaunchAgentPlistURL:withReply:", "OrvantaHelperTool.InstallUI-Helper", kRuleAllow,
        "Orvanta is trying to install the UI Helper app."},
    Row{"pruneLogEntriesOlderThan:withReply:", "OrvantaHelperTool.PruneLogEntries", kRuleAllow,
        "Orvanta is trying to prune its log file"},
    Row{"collectDiagnostics:withAdditionalFiles:andLogFiles:forReference:authorization:withReply:",
        "OrvantaHelperTool.CollectDiagnostics", kRuleAuthenticateAdmin, kDiagnosticsAuthPromptKey},
    Row{"toggleCommunityDefs:withAuthorisation:andReply:", "OrvantaHelperTool.ToggleCommunityDefs",
        kRuleAuthenticateAdmin, kModifyDatabaseSettingsAuthPromptKey},
    Row{"toggleMalwareAnalytics:withAuthorisation:andReply:", "OrvantaHelperTool.ToggleMalwareAnalytics",
        kRuleAuthenticateAdmin, kModifyDatabaseSettingsAuthPromptKey},
    Row{"updateHelperToolUpdater:withReply:", "OrvantaHelperTool.UpdateHelperToolUpdater", kRuleAllow,
        "Orvanta is trying to update its helper tool."},
    Row{"bindToLowNumberPortAuthorization:withReply:", "OrvantaHelperTool.startWebService", kRuleAllow,
        "RAVU is trying to start its web service."},
};

// Writes straight to the descriptor without a stream buffer, so the text is out before check
// aborts the process. A failure is dropped, since this is itself the way errors are reported.
void writeToStandardError(std::string_view text)
{
    // One write may take only part of the text, so the loop goes on until nothing is left. Empty
    // text writes nothing.
    while (!text.empty()) {
        ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        // A signal that interrupts the call before any byte is written is no failure; the same
        // text is tried again.
        if (written < 0 && errno == EINTR)
            continue;
        // Zero ends the loop as well as an error does, because a write that makes no progress
        // would otherwise repeat forever.
        if (written <= 0)
            return;  // nowhere left to report to
        // Drops what was written: of 40 bytes with 15 taken, the next round offers the remaining
        // 25. The cast is sound because negative results have left the loop above.
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// A broken invariant of this file's own table or call order: say which and stop, in every build.
void check(bool condition, std::string_view conditionText)
{
    if (condition)
        return;
    // The condition's text must be written first, as abort ends the process without returning or
    // running destructors.
    writeToStandardError(fmt::format("Assertion failed: {}\n", conditionText));
    std::abort();
}

// What the strings lookup and the table's construction share. Only the flag is atomic; the lookup
// itself has no lock, which is why it must be installed before other threads run.
struct Localization {
    LocalizedStringLookup lookup;
    // Goes from false to true when construction of the process table begins and is never reset.
    std::atomic<bool> tableBuilt = false;
};

// The state is created on the first call rather than at program load, so it is ready even for a
// caller that runs during static initialization of another source file.
Localization& localization()
{
    static Localization state;
    return state;
}

}  // namespace

// Depends on nothing but the rows and its argument, and leaves the process table and the flag
// alone, so it can be called at any time and with different lookups.
CommandTable Common::makeCommandTable(const LocalizedStringLookup& lookup)
{
    CommandTable table;
    for (const Row& row : kRows) {
        // A missing translation leaves the prompt as it stands.
        std::optional<std::string> translated;
        // Calling an empty std::function throws, so without a lookup this step is skipped and the
        // prompt keeps its own text.
        if (lookup)
            translated = lookup(row.prompt, kLocalizableStringsTable);
        // try_emplace leaves an entry that is already there unchanged and reports false, so a
        // repeated selector is noticed instead of silently replacing the earlier row. A
        // translation is used whenever the lookup returns one, even an empty string.
        auto [_, inserted] = table.try_emplace(
            std::string(row.selector),
            CommandRight{std::string(row.rightName), std::string(row.defaultRule),
                         translated ? std::move(*translated) : std::string(row.prompt)});
        // Only selectors must be unique. The two rows that share OrvantaHelperTool.UpdateDefs have
        // different selectors and both go in.
        check(inserted, "every selector has one row");
    }
    return table;
}

const CommandTable& Common::commandInfo()
{
    // A function-local static is built exactly once, also under concurrent first calls.
    static const CommandTable table = [] {
        Localization& state = localization();
        // Set before the rows are read, so a strings table that arrives while the build is under
        // way is refused too. The lookup must not call commandInfo itself: entering the
        // initialization of a static again from within it is undefined behaviour.
        state.tableBuilt = true;
        return makeCommandTable(state.lookup);
    }();
    return table;
}

void Common::setLocalizedStringLookup(LocalizedStringLookup lookup)
{
    Localization& state = localization();
    // Tested before the assignment, since a later lookup could no longer change prompts that are
    // already copied into the table.
    check(!state.tableBuilt, "the strings table is installed before the command table is first used");
    // Several calls before the table is built are allowed; the last one wins.
    state.lookup = std::move(lookup);
}

// The result is a view into the process table, not a copy, so it stays usable after the call and
// the caller frees nothing.
std::optional<std::string_view> Common::authorizationRightForCommand(std::string_view selector)
{
    const CommandTable& table = commandInfo();
    // The map's transparent comparison takes the view directly, without building a string. The
    // match is exact, byte for byte.
    auto row = table.find(selector);
    if (row == table.end())
        return std::nullopt;
    return row->second.authRightName;
}

// Walks the map, so rows come in ascending order of selector. A right shared by two commands is
// passed twice, once for each, and the block has to cope with that.
void Common::enumerateRightsUsingBlock(
    const std::function<void(std::string_view rightName, std::string_view defaultRule, std::string_view prompt)>&
        block)
{
    // A row's shape and the types of its name and prompt are fixed by CommandRight; what is left
    // to check is that the rule is there.
    for (const auto& [selector, right] : commandInfo()) {
        check(!right.authRightDefault.empty(), "authRightDefault != nil");
        // The three views point into the process table, and the block runs before the next row is
        // looked at.
        block(right.authRightName, right.authRightDefault, right.authRightDescription);
    }
}

// Running it again is harmless, as rights created by an earlier run are then found and skipped.
// The same happens within one run: after the first UpdateDefs row has created its right, the
// second finds it held.
void Common::setupAuthorizationRights(authorization::RightsDatabase& database)
{
    enumerateRightsUsingBlock([&](std::string_view rightName, std::string_view defaultRule, std::string_view prompt) {
        // The answer has two layers: the outer one is empty of a value when the lookup failed, the
        // inner one when the lookup worked but there is no such right. Only the second case goes
        // on to the creation below.
        auto held = database.getRight(rightName);
        // Only a right the database reports missing is created: one it holds keeps its rule and
        // prompt, and after any other failure nothing is known about it.
        if (!held || held->has_value())
            return;
        auto created = database.setRight(rightName, authorization::RightDefinition{
                                                        std::string(defaultRule), std::string(prompt),
                                                        std::string(kLocalizableStringsTable)});
        // The failure is printed and the block returns normally, so the remaining rows still get
        // their turn. Status -60005 gives "Could not create default right (-60005)".
        if (!created)
            writeToStandardError(fmt::format(kCouldNotCreateRightFormat, created.error().code));
    });
}

}  // namespace ov
