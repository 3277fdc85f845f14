// The satellite mode's parts as Quarn is built: the satellite library's client of the management
// console and its certificate generator, under the system's paths.
#include "cli/SatelliteLink.h"

#include "cli/satellite/OVSatelliteServer.h"
#include "cli/satellite/OVx509CertGenerator.h"
#include "platform/paths/Paths.h"

namespace ov::cli {
namespace {

// Adapter that keeps the concrete server type out of the header: each override hands its arguments
// unchanged to the one server held by value and returns on the caller's thread, with no queueing
// or locking added here.
class LinkedSatelliteClient final : public SatelliteClient {
public:
    explicit LinkedSatelliteClient(OVSatelliteServerDelegate& delegate) : server_(delegate) {}

    Expected<void> runSatelliteServer() override { return server_.runSatelliteServer(); }
    void systemScanFinishedWithResults(const Dictionary& results) override
    {
        server_.systemScanFinishedWithResults(results);
    }
    void updateProgressForDefsUpdateWithPercentDone(protocols::Number percentDone,
                                                    const std::optional<std::string>& message) override
    {
        server_.updateProgressForDefsUpdateWithPercentDone(percentDone, message);
    }
    void defsUpdateFinishedWithResult(std::uint64_t result) override { server_.defsUpdateFinishedWithResult(result); }

private:
    // Reached from two queues: the main queue starts it, while the daemon's call-backs come in on
    // the connection's queue. It is destroyed together with this adapter.
    OVSatelliteServer server_;
};

}  // namespace

std::unique_ptr<SatelliteClient> makeSatelliteClient(OVSatelliteServerDelegate& delegate)
{
    // The delegate is passed on by reference and ownership of it is not taken, whereas the
    // returned client belongs to the caller.
    return std::make_unique<LinkedSatelliteClient>(delegate);
}

int generateCertForCommonName(const std::string& commonName)
{
    // The generator's status is returned unmapped, so 255 stays distinct from 1 when the process
    // ends with it.
    return OVx509CertGenerator::generateCertForCommonName(commonName, Paths::system());
}

}  // namespace ov::cli
