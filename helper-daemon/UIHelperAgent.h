// The per-user UI helper agent as the daemon installs and removes it: its program, its job file
// and the stop of the agents that run. On a machine whose users' sessions systemd runs, the job
// file is a user unit that every user's manager loads (Paths::userUnit); elsewhere it is a login
// item of every desktop session (Paths::systemAutostartEntry). Which of the two is decided under
// the daemon's own root: systemd runs it when <root>/run/systemd/system is a folder.
//
// Any thread but the main queue: stopping an agent waits for systemctl.
#pragma once

#include "platform/paths/Paths.h"
#include "platform/services/ServiceManager.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace ov {

// The agent's program file name, in the engine's bin folder.
inline constexpr std::string_view kUIHelperAgentName = "Orvanta UI Helper";

enum class AgentJobKind { UserUnit, AutostartEntry };

// The agent's label: the vendor prefix followed by ".Orvanta.UI-Helper".
std::string uiHelperAgentLabel();
AgentJobKind agentJobKindFor(const Paths& paths);
// <engine>/bin/Orvanta UI Helper.
std::filesystem::path uiHelperAgentProgram(const Paths& paths);
// The job file of the kind agentJobKindFor(paths) names.
std::filesystem::path uiHelperAgentJobFile(const Paths& paths);

// Stops the agent's unit in the manager of every user of the machine whose own manager runs
// (user@<uid>.service is active). Where no service manager runs there is nothing to stop: an agent
// started by a login item ends with its session. Failures are logged, never fatal.
void stopUIHelperAgentForRunningUsers(services::ServiceManager& manager, const Paths& paths);

// What every installer does before it replaces the agent or the engine it lives in: the agents
// stopped as above, then an existing job file of either kind removed (a failure is logged), so no
// user's manager or session starts an agent while its program changes, also when the machine
// has changed its service manager since the agent was installed.
void stopUIHelperAgentsAndRemoveJobFile(services::ServiceManager& manager, const Paths& paths);

}  // namespace ov
