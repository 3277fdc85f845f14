/*
 * Checks the command table, its lookups, its translation and the registration of its rights
 * against a second, hand-written copy of the rows. Expected values are derived from expectedRows,
 * while the actual ones come from the process table, from a table built with a test lookup, or
 * from an in-memory rights database after registration. The process table can be built only once,
 * so the tests that install a strings table do so in child processes, and the others rely on
 * untranslated prompts. A change to a row has to be made here as well, along with the counts 32,
 * 31 and 5 where it affects them.
 */
#include "foundation/commands/Common.h"

#include "platform/security/authorization/InMemoryRightsDatabase.h"
#include "testsupport/StandardErrorCapture.h"
#include "testsupport/TempDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using ov::Common;
using ov::CommandRight;
using ov::authorization::InMemoryRightsDatabase;
using ov::authorization::RightDefinition;

// One expected row, held as views of literals. The rows are written out in full and not taken from
// the code under test, so an accidental edit of a selector, right, rule or prompt shows up as a
// difference.
struct ExpectedRow {
    std::string_view selector;
    std::string_view right;
    std::string_view rule;
    std::string_view prompt;  // a sentence, or an upper-case key of the clients' strings tables
};

// The rule names are spelled out here instead of using the library's constants, so a changed
// constant fails the comparison.
constexpr std::string_view kAllow = "allow";
constexpr std::string_view kAdmin = "authenticate-admin";

// The contract: every privileged command with its right, default rule and prompt, texts exactly.
const std::vector<ExpectedRow>& expectedRows()
{
    // Built once and returned by reference, so the loops in the tests share one vector.
    static const std::vector<ExpectedRow> rows = {
        {"countFilesToBeScanned:excluding:forScanWithID:authorization:withReply:", "OrvantaHelperTool.CountFiles",
         kAllow, "Orvanta is trying to count files."},
        {"stopCountingFilesForScanWithID:", "OrvantaHelperTool.CountFiles.Stop", kAllow,
         "Orvanta is trying to stop the file counter."},
        {"runScan:forUser:onFiles:includeEmail:excludingPatterns:excludingTypes:usingClamd:loggingTo:"
         "loggingCleanFiles:delegateWantsUpdates:suppressingSummary:additionalArgs:callerApp:authorization:withReply:",
         "OrvantaHelperTool.ScanFiles", kAllow, "Orvanta is trying to scan files."},
        {"stopScanningFilesForScanWithID:", "OrvantaHelperTool.ScanFiles.Stop", kAllow,
         "Orvanta is trying to stop scanning files."},
        {"suspendScanningFilesForScanWithID:", "OrvantaHelperTool.ScanFiles.Suspend", kAllow,
         "Orvanta is trying to suspend scanning files."},
        {"resumeScanningFilesForScanWithID:", "OrvantaHelperTool.ScanFiles.Resume", kAllow,
         "Orvanta is trying to resume scanning files."},
        {"updateVirusDefsRemoveOldDefsFirst:withReply:", "OrvantaHelperTool.UpdateDefs", kAllow,
         "Orvanta is trying to update its malware database."},
        {"updateDatabaseManuallyFromFile:withReply:", "OrvantaHelperTool.UpdateDefs", kAllow,
         "Orvanta is trying to update its malware database."},
        {"getSettingsForUser:withReply:", "OrvantaHelperTool.GetSettings", kAllow,
         "Orvanta is trying to read preference settings."},
        {"writeSettings:forUser:withReply:", "OrvantaHelperTool.WriteSettings", kAllow,
         "Orvanta is trying to write preference settings."},
        {"trashFile:withReply:", "OrvantaHelperTool.TrashFile", kAllow,
         "Orvanta is trying to move a file to the trash."},
        {"moveFile:toURL:withReply:", "OrvantaHelperTool.MoveFile", kAllow, "Orvanta is trying to move a file."},
        {"emptyQuarantineDir:withReply:", "OrvantaHelperTool.EmptyQuarantineDir", kAllow,
         "Orvanta is trying to empty the quraantine."},
        {"logInfectedItemForScanEvent:withCurrentPath:originalPath:currentState:displayName:infectionName:"
         "systemInfectionID:infectedItemID:",
         "OrvantaHelperTool.Log.InsertInfectedItem", kAllow, "Orvanta is trying to write to the scan log."},
        {"logUpdateInfectedItemWithID:currentPath:currentState:withReply:", "OrvantaHelperTool.Log.UpdateInfectedItem",
         kAllow, "Orvanta is trying to update the scan log."},
        {"installScanningEngineFromURL:keepExistingDB:withReply:", "OrvantaHelperTool.EngineInstaller", kAllow,
         "Orvanta is trying to install the scanning engine."},
        {"quitHelperTool", "OrvantaHelperTool.Quit", kAllow, "Orvanta is trying to quit the helper tool."},
        {"runSystemScanFromCallerApp:", "OrvantaHelperTool.SystemScan", kAllow,
         "Orvanta is trying to run a System Scan."},
        {"deleteSystemInfectionID:withReply:", "OrvantaHelperTool.DeleteInfection", kAllow,
         "Orvanta is trying to delete a System Infection."},
        {"uninstallRemoveSettings:authorization:withReply:", "OrvantaHelperTool.Uninstall", kAdmin,
         "Orvanta is trying to uninstall itself."},
        {"disableVigrelAuthorization:withReply:", "OrvantaHelperTool.DisableVigrel", kAdmin,
         "ORVANTA_DISABLE_VIGREL_AUTH_PROMPT"},
        {"enableVigrelAuthorization:withReply:", "OrvantaHelperTool.EnableVigrel", kAdmin,
         "ORVANTA_ENABLE_VIGREL_AUTH_PROMPT"},
        {"getScansInProgress:", "OrvantaHelperTool.GetScans", kAllow,
         "Orvanta is trying to determine the state of currently running scans."},
        {"doesFileStillExistAtPath:withReply:", "OrvantaHelperTool.DoesFileExist", kAllow,
         "Orvanta is trying to determine whether a file still exists on the filesystem."},
        {"checkFullDiskAccessForPath:withReply:", "OrvantaHelperTool.CheckFullDiskAccess", kAllow,
         "Orvanta is trying to determine whether the helpertool has full disk access."},
        {"installUIHelperFromURL:withLaunchAgentPlistURL:withReply:", "OrvantaHelperTool.InstallUI-Helper", kAllow,
         "Orvanta is trying to install the UI Helper app."},
        {"pruneLogEntriesOlderThan:withReply:", "OrvantaHelperTool.PruneLogEntries", kAllow,
         "Orvanta is trying to prune its log file"},
        {"collectDiagnostics:withAdditionalFiles:andLogFiles:forReference:authorization:withReply:",
         "OrvantaHelperTool.CollectDiagnostics", kAdmin, "ORVANTA_DIAGNOSTICS_AUTH_PROMPT"},
        {"toggleCommunityDefs:withAuthorisation:andReply:", "OrvantaHelperTool.ToggleCommunityDefs", kAdmin,
         "ORVANTA_MODIFY_DB_SETTINGS_AUTH_PROMPT"},
        {"toggleMalwareAnalytics:withAuthorisation:andReply:", "OrvantaHelperTool.ToggleMalwareAnalytics", kAdmin,
         "ORVANTA_MODIFY_DB_SETTINGS_AUTH_PROMPT"},
        {"updateHelperToolUpdater:withReply:", "OrvantaHelperTool.UpdateHelperToolUpdater", kAllow,
         "Orvanta is trying to update its helper tool."},
        {"bindToLowNumberPortAuthorization:withReply:", "OrvantaHelperTool.startWebService", kAllow,
         "RAVU is trying to start its web service."},
    };
    return rows;
}

// Tells a key of the strings tables from a sentence by its two ends:
// "ORVANTA_DIAGNOSTICS_AUTH_PROMPT" is a key, "Orvanta is trying to scan files." is not. The
// comparison is case-sensitive.
bool isPromptKey(std::string_view prompt)
{
    return prompt.starts_with("ORVANTA_") && prompt.ends_with("_AUTH_PROMPT");
}

// What the database holds after a first registration: every right with its row's rule and prompt.
InMemoryRightsDatabase::Rights freshlyRegisteredRights()
{
    // Keyed by right, not by command, so the 32 rows give 31 entries: the second UpdateDefs row
    // overwrites the first with an equal definition.
    InMemoryRightsDatabase::Rights rights;
    for (const auto& row : expectedRows())
        rights.insert_or_assign(std::string(row.right),
                                RightDefinition{std::string(row.rule), std::string(row.prompt), "Localizable"});
    return rights;
}

TEST(CommonTest, TableHoldsEveryCommandWithItsRightRuleAndPrompt)
{
    const auto& table = Common::commandInfo();
    // With the sizes equal and every expected selector found below, the table can hold no extra
    // row. A wrong size ends the test here.
    ASSERT_EQ(table.size(), 32u);
    int promptKeys = 0;
    for (const auto& row : expectedRows()) {
        SCOPED_TRACE(row.selector);
        auto found = table.find(row.selector);
        ASSERT_NE(found, table.end());
        // No strings table is installed in this program, so every prompt is its own text or key.
        EXPECT_EQ(found->second,
                  (CommandRight{std::string(row.right), std::string(row.rule), std::string(row.prompt)}));
        // The bool counts as 0 or 1.
        promptKeys += isPromptKey(row.prompt);
    }
    // Five rows carry a key, though only four keys are distinct: the two toggle commands share the
    // database settings prompt.
    EXPECT_EQ(promptKeys, 5);
}

// Looks at sharing from both sides: the two update selectors give the same name, and the count of
// distinct names shows that no other pair does.
TEST(CommonTest, OnlyTheTwoUpdateCommandsShareARight)
{
    EXPECT_EQ(Common::authorizationRightForCommand("updateVirusDefsRemoveOldDefsFirst:withReply:"),
              "OrvantaHelperTool.UpdateDefs");
    EXPECT_EQ(Common::authorizationRightForCommand("updateDatabaseManuallyFromFile:withReply:"),
              "OrvantaHelperTool.UpdateDefs");
    EXPECT_EQ(Common::authorizationRightForCommand("installUIHelperFromURL:withLaunchAgentPlistURL:withReply:"),
              "OrvantaHelperTool.InstallUI-Helper");

    // A set drops repeats, so its size is the number of distinct rights.
    std::set<std::string> rights;
    for (const auto& [selector, row] : Common::commandInfo()) {
        SCOPED_TRACE(selector);
        EXPECT_TRUE(row.authRightName.starts_with("OrvantaHelperTool."));
        rights.insert(row.authRightName);
    }
    // 32 rows less the one repeated name. Any further sharing would bring the number below 31.
    EXPECT_EQ(rights.size(), 31u);
}

// Near misses of real selectors must find nothing, as the lookup neither trims, folds case nor
// matches prefixes. The last check passes a length of 20: the 19 characters of
// "getScansInProgress:" and the NUL after them, which makes it a different key.
TEST(CommonTest, SelectorWithoutARowHasNoRight)
{
    for (std::string_view selector : {
             "",
             "quitHelperTool:",        // a colon too many
             "getScansInProgress",     // a colon missing
             "GETSCANSINPROGRESS:",    // selectors are case-sensitive
             " getScansInProgress:",   // no trimming
             "moveFile:toURL:",        // a prefix of a selector
             "OrvantaHelperTool.Quit", // a right name is not a selector
         }) {
        SCOPED_TRACE(selector);
        EXPECT_EQ(Common::authorizationRightForCommand(selector), std::nullopt);
    }
    // A NUL is part of the text, not its end.
    EXPECT_EQ(Common::authorizationRightForCommand(std::string_view("getScansInProgress:\0", 20)), std::nullopt);
}

// Compares addresses rather than contents, because equal copies would not prove that there is a
// single table.
TEST(CommonTest, EveryThreadGetsTheOneTable)
{
    // Sized before the threads start, so the slots do not move; each thread writes only its own
    // slot and no lock is needed.
    std::vector<const ov::CommandTable*> seen(8);
    {
        // The inner block ends the life of these threads: a jthread joins when destroyed, so all
        // eight slots are filled before they are read.
        std::vector<std::jthread> threads;
        for (auto& slot : seen)
            threads.emplace_back([&slot] { slot = &Common::commandInfo(); });
    }
    for (const auto* table : seen)
        EXPECT_EQ(table, &Common::commandInfo());
}

// The order of the visits is not part of the contract, so both sides are gathered into sorted
// containers before they are compared.
TEST(CommonTest, EnumerationVisitsEveryRowOnce)
{
    // A multiset keeps duplicates. The two UpdateDefs rows give identical triples, and a plain set
    // would hide it if one of them were skipped or visited twice.
    std::multiset<std::tuple<std::string, std::string, std::string>> visited;
    Common::enumerateRightsUsingBlock([&](std::string_view name, std::string_view rule, std::string_view prompt) {
        // Copies the views into strings, so the record does not depend on how long the
        // enumeration's arguments live.
        visited.emplace(name, rule, prompt);
    });
    std::multiset<std::tuple<std::string, std::string, std::string>> expected;
    for (const auto& row : expectedRows())
        expected.emplace(row.right, row.rule, row.prompt);
    EXPECT_EQ(visited, expected);
}

// Builds a table of its own with a test lookup, which leaves the process table and its
// untranslated prompts as the other tests expect them.
TEST(CommonTest, PromptsPassThroughTheLocalizableStringsTable)
{
    std::vector<std::string> tablesAsked;
    auto table = Common::makeCommandTable([&](std::string_view key,
                                              std::string_view tableName) -> std::optional<std::string> {
        // Records the table name of every request, whether or not a translation follows.
        tablesAsked.emplace_back(tableName);
        if (key == "Orvanta is trying to scan files.")
            return "Orvanta möchte Dateien prüfen.";
        if (key == "ORVANTA_DIAGNOSTICS_AUTH_PROMPT")
            return "Orvanta möchte Diagnosedaten sammeln.";
        return std::nullopt;
    });

    // One request per row, 32 in all, each naming the same strings table. Prompts that occur twice
    // are asked for twice.
    EXPECT_EQ(tablesAsked, std::vector<std::string>(32, "Localizable"));
    EXPECT_EQ(table.at("runScan:forUser:onFiles:includeEmail:excludingPatterns:excludingTypes:usingClamd:loggingTo:"
                       "loggingCleanFiles:delegateWantsUpdates:suppressingSummary:additionalArgs:callerApp:"
                       "authorization:withReply:")
                  .authRightDescription,
              "Orvanta möchte Dateien prüfen.");
    // A key is translated in the same way as a sentence.
    EXPECT_EQ(table.at("collectDiagnostics:withAdditionalFiles:andLogFiles:forReference:authorization:withReply:")
                  .authRightDescription,
              "Orvanta möchte Diagnosedaten sammeln.");
    // Without a translation the text or key stands as it is.
    EXPECT_EQ(table.at("moveFile:toURL:withReply:").authRightDescription, "Orvanta is trying to move a file.");
    EXPECT_EQ(table.at("disableVigrelAuthorization:withReply:").authRightDescription,
              "ORVANTA_DISABLE_VIGREL_AUTH_PROMPT");
}

// Covers the path through the installed lookup and commandInfo, which makeCommandTable alone does
// not exercise. The child reports through its exit code, 0 only when one prompt was translated and
// another left as it was, because the parent sees no expectation that fails in the child.
TEST(CommonDeathTest, InstalledStringsTableServesTheProcessTable)
{
    // This style runs the test program anew for the child instead of only forking. A plain fork
    // would inherit a table that an earlier test may have built, and the installation would then
    // stop the process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh child process, in which the table is not built yet.
    EXPECT_EXIT(
        {
            Common::setLocalizedStringLookup([](std::string_view key, std::string_view) -> std::optional<std::string> {
                if (key == "Orvanta is trying to quit the helper tool.")
                    return "Orvanta möchte das Hilfsprogramm beenden.";
                return std::nullopt;
            });
            const auto& table = Common::commandInfo();
            bool translated =
                table.at("quitHelperTool").authRightDescription == "Orvanta möchte das Hilfsprogramm beenden.";
            bool untouched = table.at("getScansInProgress:").authRightDescription ==
                             "Orvanta is trying to determine the state of currently running scans.";
            std::_Exit(translated && untouched ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Even an empty lookup is refused, as the check looks only at whether the table has been built.
TEST(CommonDeathTest, StringsTableInstalledAfterTheTableIsBuiltStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Passes only if the child dies and its standard error matches the text, so a crash for some
    // other reason does not count.
    EXPECT_DEATH(
        {
            (void)Common::commandInfo();
            Common::setLocalizedStringLookup({});
        },
        "Assertion failed: the strings table is installed before the command table is first used");
}

// Starts from an empty database, so every lookup reports a missing right and each right is
// created.
TEST(CommonTest, RegistrationCreatesEveryMissingRight)
{
    InMemoryRightsDatabase database;
    ov::testing::StandardErrorCapture standardError;
    Common::setupAuthorizationRights(database);
    // Silence shows that no creation failed; the comparison below shows that the right definitions
    // arrived.
    EXPECT_EQ(standardError.text(), "");
    EXPECT_EQ(database.rights(), freshlyRegisteredRights());
}

// Mixes the outcomes a row can have in one run: held, lookup failed, creation failed and created.
// The rows after a failure must still be registered.
TEST(CommonTest, RegistrationKeepsHeldRightsAndGoesOnAfterFailures)
{
    // An administrator changed one rule and prompt; one lookup fails for another reason; two
    // rights cannot be created.
    const RightDefinition changedByAdministrator{"authenticate-admin", "Ask first.", "Custom"};
    // The right is already held with a rule, prompt and table name that all differ from the row's,
    // so overwriting any of them would be seen.
    InMemoryRightsDatabase database({{"OrvantaHelperTool.ScanFiles", changedByAdministrator}});
    // A lookup that fails is not the same as a missing right: this one must be neither created nor
    // reported.
    database.failGetRightForTesting("OrvantaHelperTool.GetScans", -60008);
    database.failSetRightForTesting("OrvantaHelperTool.Quit", ov::authorization::kAuthorizationDenied);
    // The right stays missing after the first failed attempt, so the second command that shares it
    // tries again and fails again.
    database.failSetRightForTesting("OrvantaHelperTool.UpdateDefs", -60002);

    ov::testing::StandardErrorCapture standardError;
    Common::setupAuthorizationRights(database);
    std::string output = standardError.text();

    // Begins with a complete registration and then applies just the differences the prepared
    // failures should cause; every other right must be there unchanged.
    auto expected = freshlyRegisteredRights();
    expected["OrvantaHelperTool.ScanFiles"] = changedByAdministrator;
    expected.erase("OrvantaHelperTool.GetScans");
    expected.erase("OrvantaHelperTool.Quit");
    expected.erase("OrvantaHelperTool.UpdateDefs");
    EXPECT_EQ(database.rights(), expected);

    // One line per failed creation; the shared right is one right, tried once per command row.
    std::multiset<std::string> lines;
    // Cuts the output after each newline and keeps the newline in the piece. The first message is
    // 40 characters long with its newline at index 39, so the piece is characters 0 to 39 and the
    // next search starts at 40.
    for (std::size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
        lines.insert(output.substr(start, end - start + 1));
    // Three lines: one for Quit and two for UpdateDefs, with none for the failed lookup of
    // GetScans. A multiset counts the repeated line and ignores the order of the rows.
    EXPECT_EQ(lines, (std::multiset<std::string>{"Could not create default right (-60005)\n",
                                                 "Could not create default right (-60002)\n",
                                                 "Could not create default right (-60002)\n"}));
    // The loop above passes over text after the last newline, so this check catches an unfinished
    // line. It also fails on empty output.
    EXPECT_TRUE(output.ends_with('\n'));
}

}  // namespace
