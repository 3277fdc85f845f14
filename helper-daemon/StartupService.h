// StartupService: what the daemon does once the engine installation is there, and around the
// console's session. At every start with an installation: the one-time migrations of old settings
// (the machine-wide monitor switches, the root volume's scan settings, the analytics switch), each
// marked done in the global settings, and the extra on-access logging read again; then the
// start-up continuation. The continuation asks for the user at the console: with one, the mounted
// volumes are listed and, a delay later (10 seconds), the schedules and the on-access monitor are
// configured; with none, nothing is armed until the UI helper agent connects, which comes with the
// first login. The agent's end pauses the monitor and suspends every running scan, as a sleep
// does; the next wake resumes them. A monitor that is disabled, or paused already, is left alone.
//
// Rules of this daemon:
//   - An agent's connection or end counts only when its uid is root's or the console user's: any
//     user may run a program of the agent's name and signature, and must not pause the machine's
//     protection or re-arm it.
//   - Sleep and wake come from logind (platform/power). Without logind no wake ever comes: when a
//     logout left the scans suspended, the next agent connection that counts runs the waking steps.
//   - The sleep notice only flags and signals (logind waits for its inhibitor 5 seconds at most),
//     then lets the sleep go ahead.
//
// Threads: every member runs on the main queue (the daemon's hooks). The object lives as long as
// the daemon's hooks; its timers end with it.
#pragma once

#include "platform/dispatch/Timer.h"
#include "platform/paths/Paths.h"
#include "platform/power/Power.h"

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <vector>

namespace ov {

class HelperTool;
struct HelperToolHooks;

// The wait between a continuation and the configuration of the schedules and the monitor.
inline constexpr std::chrono::milliseconds kStartConfiguringVigrelDelay{10000};

class StartupService {
public:
    explicit StartupService(Paths paths, std::chrono::milliseconds configureDelay = kStartConfiguringVigrelDelay);

    // Sets the hooks migrateSettings, continueStartup, userLoggedIn, userLoggedOut and powerEvent.
    static void installHooks(HelperToolHooks& hooks, std::shared_ptr<StartupService> startup);

    void migrateSettings(HelperTool& tool);
    void continueStartup(HelperTool& tool);
    void userLoggedIn(HelperTool& tool, uid_t uid);
    void userLoggedOut(HelperTool& tool, uid_t uid);
    void powerEvent(HelperTool& tool, power::PowerEventKind kind);
    void stopVigrel(HelperTool& tool);
    void goingToSleep(HelperTool& tool);
    void wakingUp(HelperTool& tool);

private:
    bool isConsoleUserOrRoot(const HelperTool& tool, uid_t uid) const;

    const Paths paths_;
    const std::chrono::milliseconds configureDelay_;
    bool vigrelNeedsRestartedAfterSleep_ = false;
    // Every continuation arms its own configuration; the fired ones are dropped at the next.
    std::vector<dispatch::Timer> configureTimers_;
};

}  // namespace ov
