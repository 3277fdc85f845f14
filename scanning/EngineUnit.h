// The engine daemon's unit, <vendor prefix>.Orvanta.Engine (Paths::systemUnit): clamd of the engine
// installation, with its errors in <Logs>/clamd_err.log. Under systemd the unit file says so; where
// systemd does not run, the direct backend of platform/services starts the installation's
// sbin/clamd itself (the launcher gives it etc/clamd.conf, whose "Foreground yes" keeps it the
// process that was started) and records it in the product's run folder. Any thread; the
// operations of the manager block (ServiceManager.h), so never on the main queue.
#pragma once

#include "platform/paths/Paths.h"
#include "platform/services/ServiceManager.h"
#include "scanning/EngineInstallation.h"

#include <memory>

namespace ov {

inline constexpr std::string_view kClamdErrorLogName = "clamd_err.log";

// The system unit "<vendor prefix>.Orvanta.Engine.service".
services::Unit engineUnit(const Paths& paths);
// What the direct backend runs for it.
services::DirectUnit engineDirectUnit(const EngineInstallation& installation);
// The machine's manager (systemctl where systemd runs), whose direct backend knows the engine unit.
std::unique_ptr<services::ServiceManager> makeEngineServiceManager(const Paths& paths);

}  // namespace ov
