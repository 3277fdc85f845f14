/*
 * Describes the engine daemon as a service and builds the manager that runs it. The name comes
 * from engineUnit alone, so the system unit and the directly started one cannot drift apart.
 */
#include "scanning/EngineUnit.h"

namespace ov {

services::Unit engineUnit(const Paths& paths)
{
    return services::Unit{paths.systemUnit(OV_VENDOR_PREFIX ".Orvanta.Engine").filename().string(),
                          services::Unit::Scope::System, ""};
}

services::DirectUnit engineDirectUnit(const EngineInstallation& installation)
{
    services::DirectUnit unit;
    unit.name = engineUnit(installation.paths()).name;
    unit.program = installation.clamd();
    unit.errorLog = installation.paths().logs() / kClamdErrorLogName;
    return unit;
}

std::unique_ptr<services::ServiceManager> makeEngineServiceManager(const Paths& paths)
{
    services::DirectBackendOptions direct;
    direct.stateFolder = paths.runFolder();
    // The direct backend gets its program and log from this list.
    direct.units = {engineDirectUnit(EngineInstallation(paths))};
    return services::makeServiceManager(std::move(direct));
}

}  // namespace ov
