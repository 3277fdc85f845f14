// The rights database of the installed polkit actions as polkit itself lists them over the system
// bus (EnumerateActions of org.freedesktop.PolicyKit1.Authority): one call, made at the first
// lookup, answers that lookup and every later one. A program that registers all its rights at
// start (the clients do, at every launch) thereby asks polkit once, in a few milliseconds, where a
// pkaction run per right (PolkitRightsDatabase) takes a child process and a bus connection each.
//
// A right exists when polkit lists the action; its rule is the action's implicit authorization for
// any session, read as PolkitRightsDatabase reads it ("yes" -> "allow", "auth_admin…" ->
// "authenticate-admin", anything else as polkit names it). Actions come only with the product's
// .policy file, so setRight never creates one (kAuthorizationInternal). When the bus or polkit
// cannot be asked within the time limit, every lookup fails with kAuthorizationInternal and nothing
// is known about any right. Use from one thread at a time.
#pragma once

#include "platform/error/Error.h"
#include "platform/security/authorization/RightsDatabase.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ov::authorization {

struct PolkitBusOptions {
    // A D-Bus address ("unix:path=…"); empty: the process's system bus (DBUS_SYSTEM_BUS_ADDRESS,
    // else the standard socket).
    std::string busAddress;
    // For connecting and the one call together.
    std::chrono::milliseconds timeLimit = std::chrono::seconds(30);
};

class PolkitBusRightsDatabase final : public RightsDatabase {
public:
    explicit PolkitBusRightsDatabase(PolkitBusOptions options = {}) : options_(std::move(options)) {}

    [[nodiscard]] Expected<std::optional<RightDefinition>> getRight(std::string_view name) const override;
    [[nodiscard]] Expected<void> setRight(std::string_view name, const RightDefinition& definition) override;

private:
    using Actions = std::map<std::string, RightDefinition, std::less<>>;
    [[nodiscard]] Expected<Actions> listActions() const;

    PolkitBusOptions options_;
    // The answer of the first lookup, kept for the later ones.
    mutable std::optional<Expected<Actions>> actions_;
};

}  // namespace ov::authorization
