// Identity facts of this machine, read afresh on every call from the files Linux keeps them in.
// The /etc and /sys folders are parameters so tests read fixtures; callers pass the roots of
// platform/paths. Any thread; never writes; a value that cannot be read is nullopt.
#pragma once

#include "platform/machine/EnvironmentFile.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ov::machine {

// <etc>/machine-id, trimmed: the identifier of this installation. Every process, root or not, reads
// the same text (the firmware's product UUID is readable by root only, so it cannot serve).
std::optional<std::string> machineId(const std::filesystem::path& etcRoot);

// <sys>/class/dmi/id/product_serial, trimmed (readable by root only on most machines).
std::optional<std::string> serialNumber(const std::filesystem::path& sysRoot);

// <sys>/class/dmi/id/product_name, trimmed: the firmware's model name ("ThinkPad X1 Carbon Gen 9",
// "Standard PC (Q35 + ICH9, 2009)"). The vendor is not prefixed: the name alone is what identifies
// the model, as a model identifier does.
std::optional<std::string> modelName(const std::filesystem::path& sysRoot);

// The kernel's host name (gethostname).
std::optional<std::string> hostName();

// The name people see for the machine: PRETTY_HOSTNAME of <etc>/machine-info (what hostnamectl
// sets as the pretty name) when present and not empty, else the host name.
std::optional<std::string> localizedHostName(const std::filesystem::path& etcRoot);

// The IPv4 addresses of the host's interfaces in dotted form, in the order the kernel lists the
// interfaces (getifaddrs), loopback included; empty when they cannot be listed.
std::vector<std::string> ipv4Addresses();

// <etc>/os-release, or when that cannot be read <etc>/../usr/lib/os-release (the vendor copy that
// os-release(5) names as the fallback); nullopt when neither can be read.
std::optional<OsRelease> readOsRelease(const std::filesystem::path& etcRoot);

}  // namespace ov::machine
