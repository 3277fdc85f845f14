// A rights database held in memory: the stand-in where no system database is installed, and the
// one tests inspect. Holds what it is given and nothing else. Not thread-safe: use it from one
// thread at a time.
#pragma once

#include "platform/security/authorization/RightsDatabase.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace ov::authorization {

class InMemoryRightsDatabase final : public RightsDatabase {
public:
    using Rights = std::map<std::string, RightDefinition, std::less<>>;

    InMemoryRightsDatabase() = default;
    explicit InMemoryRightsDatabase(Rights rights) : rights_(std::move(rights)) {}

    [[nodiscard]] Expected<std::optional<RightDefinition>> getRight(std::string_view name) const override;
    [[nodiscard]] Expected<void> setRight(std::string_view name, const RightDefinition& definition) override;

    const Rights& rights() const { return rights_; }

    // From now on every getRight of `name` fails with `status`.
    void failGetRightForTesting(std::string name, std::int64_t status);
    // From now on every setRight of `name` fails with `status` and changes nothing.
    void failSetRightForTesting(std::string name, std::int64_t status);

private:
    Rights rights_;
    std::map<std::string, std::int64_t, std::less<>> getFailures_;
    std::map<std::string, std::int64_t, std::less<>> setFailures_;
};

}  // namespace ov::authorization
