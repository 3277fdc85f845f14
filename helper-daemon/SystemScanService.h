// SystemScanService: the commands of the rule-driven system scan: a scan asked for by a client
// application, and the removal of a system infection it found. Owned by the daemon object. The
// system scanner answers neither command: a scan request is logged ("runSystemScanFromCallerApp:
// from <caller>: the system scan does not start") and dropped, and a removal replies its failure
// (OrvantaHelperTool.DeleteInfection, code 1). Connection queues.
#pragma once

#include "helper-daemon/DaemonServices.h"
#include "platform/error/Error.h"
#include "xpc/ProtocolCoding.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ov {

class SystemScanService final {
public:
    SystemScanService() = default;
    SystemScanService(const SystemScanService&) = delete;
    SystemScanService& operator=(const SystemScanService&) = delete;

    void runSystemScanFromCallerApp(std::string callerApp);
    void deleteSystemInfectionID(std::int64_t systemInfectionID, protocols::Reply<std::optional<Error>> reply);
};

}  // namespace ov
