// The authorization rights database: named rights (such as "Product.DoSomething"), each with the
// name of the rule that decides who obtains it and the prompt shown when it must be obtained.
// Programs register the rights they use; the privileged side later checks a caller against one.
// An implementation says on which threads it may be used; callers make one synchronous call per
// right.
#pragma once

#include "platform/error/Error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov::authorization {

// Rule names a right can be given.
inline constexpr std::string_view kRuleAllow = "allow";                           // anyone, no prompt
inline constexpr std::string_view kRuleAuthenticateAdmin = "authenticate-admin";  // an administrator authenticates

// Failures of the rights database carry this domain and an authorization status as their code.
inline constexpr std::string_view kAuthorizationErrorDomain = "NSOSStatusErrorDomain";
// Status of a request the database refuses.
inline constexpr std::int64_t kAuthorizationDenied = -60005;

// What the database holds for one right.
struct RightDefinition {
    std::string rule;          // a rule name: kRuleAllow, kRuleAuthenticateAdmin
    std::string description;   // the prompt: a text or a key of the strings table below
    std::string stringsTable;  // table in which the program's translations of the prompt are looked up

    friend bool operator==(const RightDefinition&, const RightDefinition&) = default;
};

class RightsDatabase {
public:
    virtual ~RightsDatabase() = default;

    // The definition of the right `name`; nullopt when the database does not hold that right. An
    // error (domain kAuthorizationErrorDomain, the status as its code) is any other failure, in
    // which nothing is known about the right.
    [[nodiscard]] virtual Expected<std::optional<RightDefinition>> getRight(std::string_view name) const = 0;

    // Creates the right `name`, or replaces the definition of a right the database holds. An error
    // carries the status as its code, and the database is then unchanged.
    [[nodiscard]] virtual Expected<void> setRight(std::string_view name, const RightDefinition& definition) = 0;
};

}  // namespace ov::authorization
