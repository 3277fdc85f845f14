// The engine of a daemon under test (DaemonTestSupport.h): the installation laid out below the
// daemon's root with the test build's engine launcher, as engine 1.4.6, and a signature container
// of the default test signatures (EngineFixture.h) as its database, so a scan through the daemon
// finds the test marker.
//
// Header-only: the test program defines ORVANTA_TEST_ENGINE_LAUNCHER (the engine launcher program)
// and links the scanning and test-support libraries.
#pragma once

#include "platform/error/Error.h"
#include "platform/paths/Paths.h"
#include "scanning/EngineInstallation.h"
#include "testsupport/EngineFixture.h"

namespace ov::daemon_test {

// A failure to lay out the installation is returned; the container builder's own failures throw.
[[nodiscard]] inline Expected<void> installEngineWithTestSignatures(const Paths& paths)
{
    auto laidOut = layOutEngineInstallation(EngineInstallation(paths), {ORVANTA_TEST_ENGINE_LAUNCHER, "1.4.6"});
    if (!laidOut)
        return laidOut;
    ov::testing::ContainerSpec spec;
    spec.files = {{"Orvanta.ndb", ov::testing::ndbText(ov::testing::defaultTestSignatures())}};
    ov::testing::buildSignatureContainer(paths.engineDatabases(), spec);
    return {};
}

}  // namespace ov::daemon_test
