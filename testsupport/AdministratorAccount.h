// A user of its own for one test, made a member of the administrators' group ("sudo": the daemon's
// ORVANTA_ADMIN_GROUP in the tests' build, and the group polkit takes administrators from) and
// removed, with its own group, at the end. It has no home and cannot log in; with a password it can
// answer an administrator's authentication. Header-only; the test program links the process layer
// and the test-support library.
#pragma once

#include "platform/process/Process.h"
#include "testsupport/Command.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace ov::testing {

class AdministratorAccount {
public:
    explicit AdministratorAccount(std::string prefix = "ovadm", std::optional<std::string> password = std::nullopt)
        : name_(prefix + std::to_string(::getpid())), password_(std::move(password))
    {
        runCommand({"/usr/sbin/useradd", "--no-create-home", "--user-group", "--groups", "sudo", "--shell",
                    "/usr/sbin/nologin", name_});
        if (!password_)
            return;
        process::LaunchSpec spec;
        spec.program = "/usr/sbin/chpasswd";
        spec.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        spec.standardInput = name_ + ":" + *password_ + "\n";
        spec.timeLimit = std::chrono::seconds(30);
        auto set = process::run(std::move(spec));
        EXPECT_TRUE(set && set->termination.exited && set->termination.exitCode == 0)
            << (set ? set->standardError : set.error().reason);
    }
    ~AdministratorAccount()
    {
        try {
            runCommand({"/usr/sbin/userdel", name_});
        } catch (const std::exception& failure) {
            ADD_FAILURE() << "the account " << name_ << " is left: " << failure.what();
        }
    }
    AdministratorAccount(const AdministratorAccount&) = delete;
    AdministratorAccount& operator=(const AdministratorAccount&) = delete;

    const std::string& name() const { return name_; }
    const std::optional<std::string>& password() const { return password_; }

private:
    std::string name_;
    std::optional<std::string> password_;
};

}  // namespace ov::testing
