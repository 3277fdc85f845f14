// The satellite mode's parts as this program is built: it has no client of the management console
// and no certificate generator, so both report that and fail.
#include "cli/SatelliteLink.h"

#include "cli/TerminalOutput.h"

namespace ov::cli {
namespace {

constexpr std::string_view kSatelliteDomain = "Quarn.Satellite";

class AbsentSatelliteClient final : public SatelliteClient {
public:
    Expected<void> runSatelliteServer() override
    {
        return fail(std::string(kSatelliteDomain), 1, "this Quarn has no client of the management console");
    }
    void systemScanFinishedWithResults(const Dictionary&) override {}
    void updateProgressForDefsUpdateWithPercentDone(protocols::Number, const std::optional<std::string>&) override {}
    void defsUpdateFinishedWithResult(std::uint64_t) override {}
};

}  // namespace

std::unique_ptr<SatelliteClient> makeSatelliteClient(OVSatelliteServerDelegate&)
{
    return std::make_unique<AbsentSatelliteClient>();
}

int generateCertForCommonName(const std::string&)
{
    printLine("Cannot generate the certificate: this Quarn has no certificate generator");
    return 1;
}

}  // namespace ov::cli
