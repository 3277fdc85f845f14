// UIHelperInstaller: installUIHelperFromURL:withLaunchAgentPlistURL:withReply: without its wire.
// The agent program named by the caller is copied with the caller's rights into a root-only
// staging folder in the engine's bin folder and checked there: its signing certificates must be
// the daemon's own, element by element. Its job file is read with the caller's rights too and
// accepted only when it starts the installed agent and nothing else (agentJobFileProblem). Only
// then are the running agents stopped and the old job file removed (UIHelperAgent.h); the copy is
// renamed with its signature to <engine>/bin/Orvanta UI Helper (root's, mode 0711) and the job file
// written to its place (root's, mode 0644, which every user's manager or session must read).
//
// Runs on the installers' queue, never on the main queue (copies as the caller wait for a child
// process); the look for the installed program a second later is the caller's timer on that queue.
#pragma once

#include "helper-daemon/UIHelperAgent.h"
#include "platform/error/Error.h"
#include "platform/paths/Paths.h"
#include "platform/security/codesign/ClientRequirement.h"
#include "xpc/ProtocolCoding.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

inline constexpr std::string_view kUIHelperInstallerErrorDomain = "OrvantaHelperTool.UIHelperInstaller";
// The largest job file read.
inline constexpr std::size_t kMaxAgentJobFileBytes = 64 * 1024;

// Why `text` may not be the agent's job file of `kind` for the agent at `agent`; nullopt when it
// may. A user unit may hold only the sections [Unit], [Service] and [Install] with a short list of
// keys that start nothing but what ExecStart names (no other Exec line, no environment, no
// continued lines), and exactly one ExecStart, the agent's path in double quotes. A login item may
// hold only the group [Desktop Entry] with the keys of an application's entry, exactly one Exec
// with the agent's path in double quotes, and a TryExec, when it has one, of the agent's path.
// Every user's session runs what this file names: a caller must not be able to have it run
// anything else. Pure.
std::optional<std::string> agentJobFileProblem(std::string_view text, AgentJobKind kind,
                                               const std::filesystem::path& agent);

class UIHelperInstaller final {
public:
    UIHelperInstaller(Paths paths, std::vector<TrustedSigner> codeSigners);

    // Everything but the look: nil once the agent and its job file are in place, else the
    // error the reply carries (nothing is stopped or changed before every check has passed).
    [[nodiscard]] std::optional<Error> install(const protocols::Caller& caller, const std::filesystem::path& application,
                                               const std::filesystem::path& jobFile) const;
    // The look a second after the install: nil when the agent is at its place, else error 11
    // "Failed to find running UI Helper after installing".
    [[nodiscard]] std::optional<Error> lookForInstalledAgent() const;

private:
    const Paths paths_;
    const std::vector<TrustedSigner> codeSigners_;
};

}  // namespace ov
