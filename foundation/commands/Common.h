// Common: the one place that pairs every privileged command of the helper daemon with its
// authorization right: the right's name, the rule the rights database gives it when it is created,
// and the prompt shown when the right has to be obtained. Every client registers the rights once at
// start (setupAuthorizationRights); the daemon looks a command's right up when it checks a caller.
//
// Class operations only, no instances. The table is built once per process, on first use, and is
// never changed afterwards; any thread may read it. A broken invariant of the built-in table or a
// call out of order is a programming error and stops the process with an assertion message; a
// selector without a row, which a client can send, is answered with nullopt.
#pragma once

#include "platform/security/authorization/RightsDatabase.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ov {

// One row of the table.
struct CommandRight {
    std::string authRightName;         // name of the right in the rights database
    std::string authRightDefault;      // rule the right gets when it is created: "allow" or "authenticate-admin"
    std::string authRightDescription;  // the prompt, passed through the strings table when the table is built

    friend bool operator==(const CommandRight&, const CommandRight&) = default;
};

// Key: a command's selector text, colons included ("getScansInProgress:").
using CommandTable = std::map<std::string, CommandRight, std::less<>>;

// Looks `key` up in the program's strings table named `table`; nullopt when there is no translation.
using LocalizedStringLookup = std::function<std::optional<std::string>(std::string_view key, std::string_view table)>;

// The strings table in which prompts and their translations are looked up.
inline constexpr std::string_view kLocalizableStringsTable = "Localizable";

// Prompts that are keys only: their texts lie in the clients' strings tables.
inline constexpr std::string_view kDisableVigrelAuthPromptKey = "ORVANTA_DISABLE_VIGREL_AUTH_PROMPT";
inline constexpr std::string_view kEnableVigrelAuthPromptKey = "ORVANTA_ENABLE_VIGREL_AUTH_PROMPT";
inline constexpr std::string_view kDiagnosticsAuthPromptKey = "ORVANTA_DIAGNOSTICS_AUTH_PROMPT";
inline constexpr std::string_view kModifyDatabaseSettingsAuthPromptKey = "ORVANTA_MODIFY_DB_SETTINGS_AUTH_PROMPT";

// The right of an administrator, outside the command rights: who holds it may act for other users
// and on their files (rule "authenticate-admin").
inline constexpr std::string_view kAdministerRightName = "OrvantaHelperTool.Administer";
inline constexpr std::string_view kAdministerRightPrompt = "Orvanta is trying to act for another user.";

// Written to standard error, with the database's status, for each right that could not be created.
inline constexpr std::string_view kCouldNotCreateRightFormat = "Could not create default right ({})\n";

class Common {
public:
    Common() = delete;

    // The command table; the same object on every call, from any thread. The first call builds it
    // with the strings lookup installed by then.
    static const CommandTable& commandInfo();

    // The right name of `selector`'s row; nullopt when the table has no row for it.
    static std::optional<std::string_view> authorizationRightForCommand(std::string_view selector);

    // Calls `block` once for every row with (right name, default rule, prompt), in the table's own
    // order (which means nothing). Checks each row first; a malformed row stops the process.
    static void enumerateRightsUsingBlock(
        const std::function<void(std::string_view rightName, std::string_view defaultRule, std::string_view prompt)>&
            block);

    // Creates in `database` every right of the table that it does not hold, with the row's default
    // rule, its prompt and the strings table kLocalizableStringsTable. A right the database holds is
    // never changed, so an administrator's change of its rule survives every start; a right whose
    // lookup fails otherwise is left alone. A right that cannot be created is reported on standard
    // error (kCouldNotCreateRightFormat with the status) and the next row follows. Runs on the
    // calling thread, one synchronous lookup per row.
    static void setupAuthorizationRights(authorization::RightsDatabase& database);

    // Installs the program's strings table for the prompts. Call it at start, before the table is
    // first used and before other threads run; a call after the table was built stops the process.
    // Without one, a prompt is its own text (or key).
    static void setLocalizedStringLookup(LocalizedStringLookup lookup);

    // Builds a table with `lookup` (empty: no translations). commandInfo() is this, made once.
    static CommandTable makeCommandTable(const LocalizedStringLookup& lookup);
};

}  // namespace ov
