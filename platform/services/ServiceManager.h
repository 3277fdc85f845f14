// The machine's service manager, as the product starts, stops and disables units. Where systemd
// runs the machine (it is process 1), units are managed with systemctl, given an argument vector.
// Elsewhere (containers, systems without systemd) a direct backend runs the units it is given a
// program for itself and changes nothing else, saying so in its error. Any thread; each operation
// blocks until systemctl has answered (for at most kSystemctlTimeLimit) or the direct backend's
// process has ended, and never runs on the main queue.
//
// The direct backend starts a unit's program detached (process/DetachedProcess.h), its output
// appended to the unit's error log, and records it in <state folder>/<unit>.pid as "<pid>
// <start time>". It stops only what that file names, and only while /proc shows a process of that
// pid with that start time: a pid reused by another process is never signalled. The file is the
// whole state, so a unit started by one process is seen and stopped by another.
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
    kStartFailed = 4,       // the direct backend could not start or record the unit's program
};

inline constexpr std::chrono::milliseconds kSystemctlTimeLimit = std::chrono::seconds(30);

// Whether a unit operation was done, or failed only with kNoServiceManager: no failure where no
// service manager runs the machine.
inline bool isDoneOrUnmanaged(const Expected<void>& done)
{
    return done || done.error().code == kNoServiceManager;
}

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

enum class UnitOperation { Start, Stop, Disable, Enable, IsActive };

// The arguments of systemctl (after its own path) for one operation:
//   a system unit:      start|stop|disable|enable -- <name>, is-active --quiet -- <name>
//   a user's unit:      --user --machine=<user>@ and the same
//   every user's unit:  --global disable|enable -- <name>
// A unit of every user has no one manager to start, stop or ask it in (do so for each user
// instead): that
// and a name that is empty, holds "/" or NUL, or a user name that is empty or holds "/", "@" or
// NUL fail with kInvalidUnit.
[[nodiscard]] Expected<std::vector<std::string>> systemctlArguments(UnitOperation operation, const Unit& unit);
// The arguments that have a manager read its unit files again: "daemon-reload" for the system's,
// "--user --machine=<user>@ daemon-reload" for a user's (`user`). Every user's managers have no
// one manager to reload (kInvalidUnit), and so has a user name as systemctlArguments refuses it.
[[nodiscard]] Expected<std::vector<std::string>> systemctlReloadArguments(Unit::Scope scope, std::string_view user = {});

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    [[nodiscard]] virtual Expected<void> stopUnit(const Unit& unit) = 0;
    [[nodiscard]] virtual Expected<void> disableUnit(const Unit& unit) = 0;
    // Starts the unit; one that runs already is left as it is. kNoServiceManager unless overridden.
    [[nodiscard]] virtual Expected<void> startUnit(const Unit& unit);
    // Whether the unit runs. kNoServiceManager unless overridden.
    [[nodiscard]] virtual Expected<bool> isUnitRunning(const Unit& unit);
    // Has the unit started at boot (or, for a user's, at the user's login) from now on.
    // kNoServiceManager unless overridden.
    [[nodiscard]] virtual Expected<void> enableUnit(const Unit& unit);
    // Has the manager of `scope` read its unit files again, after one was added or changed.
    // kNoServiceManager unless overridden.
    [[nodiscard]] virtual Expected<void> reloadUnitFiles(Unit::Scope scope, std::string_view user = {});
};

// A unit that the direct backend runs itself: a system unit's program and its arguments.
struct DirectUnit {
    std::string name;  // the unit file's name
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8"};
    std::filesystem::path errorLog;  // its standard output and error are appended here
};

struct DirectBackendOptions {
    std::filesystem::path stateFolder;  // holds the pid files (made when missing, mode 0755)
    std::vector<DirectUnit> units;
    std::filesystem::path procRoot = "/proc";
    // After SIGTERM, how long a stop waits before SIGKILL; after that, how long for the end.
    std::chrono::milliseconds stopTimeLimit = std::chrono::seconds(10);
};

// systemctl at `program` (an absolute path), with a fixed environment.
std::unique_ptr<ServiceManager> makeSystemctlServiceManager(std::filesystem::path program = "/usr/bin/systemctl");
// The backend for a machine without systemd: it starts, stops and asks about the units of
// `options` (stop of one it did not start succeeds and signals nothing); every other operation
// (disable, enable, reloading unit files) fails with kNoServiceManager and changes nothing: it
// keeps no unit files, and runs its units only while it is asked to.
std::unique_ptr<ServiceManager> makeDirectServiceManager(DirectBackendOptions options = {});
// True when systemd is the machine's service manager: <runRoot>/systemd/system is a folder (the
// test systemd itself documents).
bool isSystemdRunning(const std::filesystem::path& runRoot = "/run");
// The systemctl backend where systemd runs, else the direct one (with `direct`).
std::unique_ptr<ServiceManager> makeServiceManager(DirectBackendOptions direct = {});

}  // namespace ov::services
