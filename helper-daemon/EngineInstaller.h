// EngineInstaller: the steps of installScanningEngineFromURL:keepExistingDB:withReply:, run on the
// installers' serial queue, never on the main queue. In this order:
//   1. the archive and "<archive>.signature" are copied with the caller's rights into a fresh
//      root-only folder beside the installation (nothing at the path or unreadable: code 4);
//      everything after reads the copies;
//   2. the copy's detached signature is checked with the built-in DSA key (missing or not
//      holding: "Sorry, we don't trust this new scanning engine", code 5);
//   3. the archive is unpacked in-process into that folder (EngineArchive.h) within the time
//      limit (code 10 past it, 6 for any other failure); the configuration for this root and
//      freshclam's owner are put in;
//   4. only now is anything stopped: the daemon's own scans, the engine's unit, every process
//      running a program of the installation, the engine daemon's socket, the UI helper agent of
//      every user whose manager runs (its unit file and autostart entry removed);
//   5. with keepExistingDB, the installed databases move into the new installation; the new one
//      and the old are swapped with one renameat2(RENAME_EXCHANGE) (a plain rename when there is
//      no old one), and the old is removed;
//   6. the unit file goes to Paths::systemUnit, the line "---------------------reinstall---------------"
//      to <Logs>/clamd_err.log, and the unit is reloaded, enabled and started.
// Steps 1 to 3 change nothing on the system. A failure in step 5 puts the databases back into the
// old installation, which stays in place, and starts its unit again: no road loses the databases.
// The main application gets progress (0, "") after the stops, the databases and the swap, and at
// the end. Every child process goes through platform/process.
#pragma once

#include "platform/error/Error.h"
#include "platform/paths/Paths.h"
#include "platform/services/ServiceManager.h"
#include "platform/session/UserIdentity.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace ov {

class ScanService;

inline constexpr std::string_view kEngineInstallerErrorDomain = "OrvantaHelperTool.EngineInstaller";
inline constexpr std::chrono::milliseconds kEngineUnpackTimeLimit = std::chrono::seconds(30);
inline constexpr std::string_view kEngineReinstallLine = "---------------------reinstall---------------";

// What the daemon object hands the engine installer (DaemonServices.h).
struct EngineInstallSteps {
    std::weak_ptr<ScanService> scans;
    // The engine daemon's exclusions written again (main queue).
    std::function<void()> writeEngineExclusions;
    std::chrono::milliseconds unpackTimeLimit = kEngineUnpackTimeLimit;
};

// The engine installer's calls out, each from the installers' queue.
struct EngineInstallerHooks {
    std::function<void()> stopScans;  // returns once the scans are stopped (or a time limit passed)
    std::function<void()> keepAlive;  // progress (0, "") to the main application
    std::function<void()> installed;  // a new installation is in place
};

class EngineInstaller {
public:
    EngineInstaller(Paths paths, EngineInstallerHooks hooks, std::chrono::milliseconds unpackTimeLimit,
                    std::unique_ptr<services::ServiceManager> manager);

    // The whole install: nullopt, or the one error to reply.
    std::optional<Error> install(const UserIdentity& caller, const std::filesystem::path& archive, bool keepExistingDB);

private:
    void stopEngine();
    void startOldEngine();
    void installUnit();

    const Paths paths_;
    EngineInstallerHooks hooks_;
    const std::chrono::milliseconds unpackTimeLimit_;
    std::unique_ptr<services::ServiceManager> manager_;
};

}  // namespace ov
