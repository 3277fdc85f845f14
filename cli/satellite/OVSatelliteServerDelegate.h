// OVSatelliteServerDelegate: what the satellite client asks of the command line to carry out the
// management console's requests (OVCommandLineInterface implements it). The satellite calls both
// operations on the main queue; the replies may run on any queue (the daemon connection's).
#pragma once

#include "platform/error/Error.h"

#include <functional>
#include <optional>

namespace ov::cli {

class OVSatelliteServerDelegate {
public:
    virtual ~OVSatelliteServerDelegate() = default;

    // A definitions update in the daemon, removing the installed database files first when asked.
    virtual void doUpdateDefsShouldRemoveExistingDB(bool removeExistingDB) = 0;
    // A system scan in the daemon. `reply` runs with (nil, YES) once the request has been handed to
    // the daemon and, should the request then fail, once more with the error and NO.
    using QuickScanReply = std::function<void(std::optional<Error> error, bool started)>;
    virtual void doQuickScanWithReply(QuickScanReply reply) = 0;
};

}  // namespace ov::cli
