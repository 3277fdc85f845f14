// What the command line needs of its satellite mode: the satellite client of the management
// console (--satellite) and the generator of the satellite's certificate (--generate-cert). The
// command line walks both options, forwards the daemon's call-backs to the client and ends with
// the generator's status; the two are made here, the one place that binds them into Quarn.
#pragma once

#include "cli/satellite/OVSatelliteServerDelegate.h"
#include "platform/error/Error.h"
#include "platform/plist/Value.h"
#include "xpc/ProtocolCoding.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ov::cli {

// The satellite client. Made on the main queue; runSatelliteServer runs there; the forwarded
// call-backs arrive on the daemon connection's queue.
class SatelliteClient {
public:
    virtual ~SatelliteClient() = default;

    // Connects to the management console and serves it for the rest of the process's life. A
    // failure to start is returned; the command line then ends with status 1.
    [[nodiscard]] virtual Expected<void> runSatelliteServer() = 0;
    virtual void systemScanFinishedWithResults(const Dictionary& results) = 0;
    virtual void updateProgressForDefsUpdateWithPercentDone(protocols::Number percentDone,
                                                            const std::optional<std::string>& message) = 0;
    virtual void defsUpdateFinishedWithResult(std::uint64_t result) = 0;
};

// The satellite client, serving `delegate` (which outlives it).
std::unique_ptr<SatelliteClient> makeSatelliteClient(OVSatelliteServerDelegate& delegate);

// Makes the satellite's certificate for `commonName`: 0 made, 1 failed, 255 when its PKCS#12 file
// could not be opened. Writes its own lines.
int generateCertForCommonName(const std::string& commonName);

}  // namespace ov::cli
