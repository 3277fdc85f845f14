// polkit's text authentication agent (pkttyagent) for this process: while it runs, an
// administrator's authentication that the helper daemon asks polkit for on this process's behalf
// (pkcheck --allow-user-interaction with this process as the subject) is asked for on this
// process's terminal. The agent is registered for this process only (--process <pid>,<start
// time>), never as a fallback for the session: with --fallback polkit would answer the daemon's
// check that no agent is available.
//
// The agent joins this process's group, so that it is in the terminal's foreground and may read
// the password with echo off; Ctrl-C reaches both. Its own output goes to this process's standard
// output and error. Main queue only; never waits on the main queue.
#pragma once

#include "platform/process/Process.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

namespace ov::cli {

class PolkitTextAgent {
public:
    // Whether a prompt can reach a person: standard input is a terminal and the process has a
    // controlling terminal (the one the agent opens).
    static bool canPrompt();

    // Starts the agent and calls `ready` on the main queue once it has registered with polkit (it
    // closes the descriptor given to --notify-fd), has ended, or `timeLimit` has passed, whichever
    // comes first; the caller then sends its request. When the agent cannot be started, `ready`
    // is still called (the request then goes without a prompt) and nullptr returned.
    static std::unique_ptr<PolkitTextAgent> start(std::move_only_function<void()> ready,
                                                  std::filesystem::path program,
                                                  std::chrono::milliseconds timeLimit = std::chrono::seconds(10));
    ~PolkitTextAgent();
    PolkitTextAgent(const PolkitTextAgent&) = delete;
    PolkitTextAgent& operator=(const PolkitTextAgent&) = delete;

    // Asks the agent to end (SIGTERM, after which it restores the terminal) without waiting.
    void stop();

private:
    explicit PolkitTextAgent(std::unique_ptr<process::Process> process);
    std::unique_ptr<process::Process> process_;
};

}  // namespace ov::cli
