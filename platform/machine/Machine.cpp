/*
 * Collects facts about the machine from small files below the given roots and from system calls
 * for the host name and network addresses. Single-value files go through readTrimmed, while
 * machine-info and os-release are read whole and passed to the environment file parser. Failures
 * are not explained to the caller: a fact that cannot be had is nullopt, or an empty list for the
 * addresses.
 */
#include "platform/machine/Machine.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <ifaddrs.h>
#include <limits.h>
#include <netinet/in.h>
#include <unistd.h>

namespace ov::machine {
namespace {

// These files are a few bytes long; anything bigger is not the file we mean.
constexpr std::size_t kMaxFactFileSize = 64 * 1024;

// All or nothing: a read error or too much data discards what was read so far, so callers never
// see a partial file.
std::optional<std::string> readSmallFile(const std::filesystem::path& file)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked after every chunk, so an endless source is abandoned soon after 64 KiB; exactly
        // 64 KiB still passes.
        if (text.size() > kMaxFactFileSize) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    if (!ok)
        return std::nullopt;
    return text;
}

std::optional<std::string> readTrimmed(const std::filesystem::path& file)
{
    auto text = readSmallFile(file);
    if (!text)
        return std::nullopt;
    constexpr std::string_view kWhite = " \t\r\n\v\f";
    std::size_t first = text->find_first_not_of(kWhite);
    // A file with nothing but white space counts as absent, so a returned value is never empty.
    if (first == std::string::npos)
        return std::nullopt;
    std::size_t last = text->find_last_not_of(kWhite);
    return text->substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> machineId(const std::filesystem::path& etcRoot)
{
    return readTrimmed(etcRoot / "machine-id");
}

std::optional<std::string> serialNumber(const std::filesystem::path& sysRoot)
{
    return readTrimmed(sysRoot / "class/dmi/id/product_serial");
}

std::optional<std::string> modelName(const std::filesystem::path& sysRoot)
{
    return readTrimmed(sysRoot / "class/dmi/id/product_name");
}

std::optional<std::string> hostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    // The buffer starts zeroed and its last byte is withheld from the call, so the name stays
    // terminated even if it is cut off.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return std::nullopt;
    return std::string(name);
}

std::optional<std::string> localizedHostName(const std::filesystem::path& etcRoot)
{
    if (auto info = readSmallFile(etcRoot / "machine-info")) {
        auto pretty = environmentFileValue(*info, "PRETTY_HOSTNAME");
        // A missing file, a missing key and an empty value all fall through to the plain host
        // name.
        if (pretty && !pretty->empty())
            return pretty;
    }
    return hostName();
}

std::optional<OsRelease> readOsRelease(const std::filesystem::path& etcRoot)
{
    auto text = readSmallFile(etcRoot / "os-release");
    // With "/etc" as the root this is /usr/lib/os-release. It is tried only when the first file
    // cannot be read, not when that file lacks a key.
    if (!text)
        text = readSmallFile(etcRoot / "../usr/lib/os-release");
    if (!text)
        return std::nullopt;
    return parseOsRelease(*text);
}

std::vector<std::string> ipv4Addresses()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {};
    std::vector<std::string> addresses;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // An interface may have no address at all, so the null test comes first, and the family
        // must be known before the cast below. Loopback addresses are not filtered out.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
            addresses.emplace_back(text);
    }
    ::freeifaddrs(list);
    return addresses;
}

}  // namespace ov::machine
