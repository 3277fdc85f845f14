// Quarn: the terminal interface of the helper daemon, and the satellite client of the management
// console. The one controller walks the command line; the process ends with the status it decides.
#include "cli/OVCommandLineInterface.h"
#include "platform/security/authorization/Polkit.h"

#include <sys/prctl.h>

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // Before anything else: from here on only root may trace this process or read its memory (the
    // daemon accepts no client that others could).
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    std::vector<std::string> arguments(argv, argv + argc);
    ov::cli::OVCommandLineInterface::Options options;
    options.textAgent = ov::authorization::PolkitTools{}.pkttyagent;
    // Never destroyed: replies and call-backs on the connection's queue may still reach the
    // controller while the process ends. Reachable from here, so not a leak.
    static auto* interface = new ov::cli::OVCommandLineInterface(std::move(options));
    return interface->runWithArgCount(static_cast<std::size_t>(argc), std::move(arguments));
}
