/*
 * Works out which kind of login job starts the agent on this machine and where its program and job
 * file lie, and clears running agents and old job files away before an installation. All paths
 * derive from one label and the Paths handed in; nothing is kept between calls. The clearing stops
 * the agents first and unlinks the job files after, and it passes over each failure so that the
 * caller's installation goes on.
 */
#include "helper-daemon/UIHelperAgent.h"

#include "platform/files/FolderWalk.h"
#include "platform/log/Log.h"
#include "platform/session/Users.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ov {

std::string uiHelperAgentLabel() { return OV_VENDOR_PREFIX ".Orvanta.UI-Helper"; }

AgentJobKind agentJobKindFor(const Paths& paths)
{
    return services::isSystemdRunning(paths.root() / "run") ? AgentJobKind::UserUnit : AgentJobKind::AutostartEntry;
}

std::filesystem::path uiHelperAgentProgram(const Paths& paths) { return paths.engineBin() / kUIHelperAgentName; }

std::filesystem::path uiHelperAgentJobFile(const Paths& paths)
{
    switch (agentJobKindFor(paths)) {
    case AgentJobKind::UserUnit: return paths.userUnit(uiHelperAgentLabel());
    case AgentJobKind::AutostartEntry: return paths.systemAutostartEntry(uiHelperAgentLabel());
    }
    // Reached only when the kind holds a value outside its enumeration.
    return paths.systemAutostartEntry(uiHelperAgentLabel());
}

void stopUIHelperAgentForRunningUsers(services::ServiceManager& manager, const Paths& paths)
{
    const std::string unit = uiHelperAgentLabel() + ".service";
    for (const session::UserAccount& user : session::usersOfMachine(paths.etcRoot())) {
        auto running = manager.isUnitRunning({"user@" + std::to_string(user.uid) + ".service", services::Unit::Scope::System, ""});
        if (!running || !*running)
            continue;
        if (auto stopped = manager.stopUnit({unit, services::Unit::Scope::User, user.name}); !stopped)
            log::log("Stopping {} for {}: {}", unit, log::loggable(user.name), stopped.error().reason);
    }
}

void stopUIHelperAgentsAndRemoveJobFile(services::ServiceManager& manager, const Paths& paths)
{
    stopUIHelperAgentForRunningUsers(manager, paths);
    for (const std::filesystem::path& jobFile :
         {paths.userUnit(uiHelperAgentLabel()), paths.systemAutostartEntry(uiHelperAgentLabel())}) {
        auto item = openItemInFolder(jobFile);
        if (!item) {
            if (item.error().code != ENOENT)
                log::log("Removing {}: {}", log::loggable(jobFile.string()), item.error().reason);
            continue;
        }
        // Unlinked by name within the opened folder, so a parent folder exchanged after the open
        // can't redirect the removal.
        if (::unlinkat(item->folder.get(), item->name.c_str(), 0) != 0 && errno != ENOENT)
            log::log("Removing {}: {}", log::loggable(jobFile.string()), std::strerror(errno));
    }
}

}  // namespace ov
