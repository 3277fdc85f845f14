// OVSatelliteServerDelegate: what the satellite client asks of the command line to carry out the
// management console's requests; OVCommandLineInterface implements it. Both operations may be
// called from any thread; their replies run on the daemon connection's queue.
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
    // A system scan in the daemon. `reply` runs with (nil, YES) once the request has been sent and,
    // should the request then fail, once more with the error and NO.
    using QuickScanReply = std::function<void(std::optional<Error> error, bool started)>;
    virtual void doQuickScanWithReply(QuickScanReply reply) = 0;
};

}  // namespace ov::cli
