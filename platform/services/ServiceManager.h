// The machine's service manager, as the product stops and disables the jobs that programs start
// without being asked. Where systemd runs the machine (it is process 1), units are managed with
// systemctl, given an argument vector; elsewhere (containers, systems without systemd) a direct
// backend changes nothing and says so in its error. Any thread; each operation blocks until
// systemctl has answered, for at most kSystemctlTimeLimit, and never on the main queue.
#pragma once

#include "platform/error/Error.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ov::services {

inline constexpr std::string_view kServicesErrorDomain = "ov.services";
enum ServicesErrorCode : int {
    kNoServiceManager = 1,  // the direct backend: nothing was stopped or disabled
    kInvalidUnit = 2,       // a unit or user name that cannot name a unit
    kCommandFailed = 3,     // systemctl could not be run or answered with a failure
};

inline constexpr std::chrono::milliseconds kSystemctlTimeLimit = std::chrono::seconds(30);

// A unit, named by its file.
struct Unit {
    enum class Scope {
        System,    // a unit of the system's manager
        User,      // a unit of one user's manager
        AllUsers,  // a unit every user's manager loads (the system-wide user unit folders)
    };
    std::string name;  // the unit file's name, such as "x.service"
    Scope scope = Scope::System;
    std::string user;  // Scope::User: the user's short name

    friend bool operator==(const Unit&, const Unit&) = default;
};

enum class UnitOperation { Stop, Disable };

// The arguments of systemctl (after its own path) for one operation:
//   a system unit:      stop|disable -- <name>
//   a user's unit:      --user --machine=<user>@ stop|disable -- <name>
//   every user's unit:  --global disable -- <name>
// A unit of every user has no one manager to stop it in (stop it for each user instead): that
// and a name that is empty, holds "/" or NUL, or a user name that is empty or holds "/", "@" or
// NUL fail with kInvalidUnit.
[[nodiscard]] Expected<std::vector<std::string>> systemctlArguments(UnitOperation operation, const Unit& unit);

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    [[nodiscard]] virtual Expected<void> stopUnit(const Unit& unit) = 0;
    [[nodiscard]] virtual Expected<void> disableUnit(const Unit& unit) = 0;
};

// systemctl at `program` (an absolute path), with a fixed environment.
std::unique_ptr<ServiceManager> makeSystemctlServiceManager(std::filesystem::path program = "/usr/bin/systemctl");
// The backend for a machine without systemd: every operation fails with kNoServiceManager.
std::unique_ptr<ServiceManager> makeDirectServiceManager();
// True when systemd is the machine's service manager: <runRoot>/systemd/system is a folder (the
// test systemd itself documents).
bool isSystemdRunning(const std::filesystem::path& runRoot = "/run");
// The systemctl backend where systemd runs, else the direct one.
std::unique_ptr<ServiceManager> makeServiceManager();

}  // namespace ov::services
