/*
 * Answers the daemon's small client commands, each through the Reply it is handed, apart from the
 * quit command, which has none. The factory makes one service object and binds its methods in the
 * command table, each with the policy that guards it, so the handlers do no permission checks
 * themselves. They work from the options fixed at construction and keep no other state between
 * calls. The port command builds on a local helper that makes one bound socket per address family
 * and reports the first failing system call as an error.
 */
#include "helper-daemon/HelperToolService.h"

#include "helper-daemon/DaemonCommandTable.h"
#include "platform/dispatch/MainQueueObject.h"
#include "xpc/HelperToolProtocol.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>

namespace ov {
namespace {

namespace commands = protocols::helper_tool;

// A TCP socket of `family` with SO_REUSEADDR, bound to `port` on every address. An IPv6 socket
// takes IPv6 only: otherwise Linux binds it to IPv4 as well and it clashes with the IPv4 one.
Expected<xpc::FileDescriptor> boundTcpSocket(int family, std::uint16_t port)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(Error::posix(errno, "creating a socket"));
    // Adopted before any further call can fail, so each early return below closes the socket
    // through the handle. The raw fd stays usable for the calls but must not be closed by hand.
    auto descriptor = xpc::FileDescriptor::adopt(fd);
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        return std::unexpected(Error::posix(errno, "setting SO_REUSEADDR"));
    if (family == AF_INET6) {
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0)
            return std::unexpected(Error::posix(errno, "setting IPV6_V6ONLY"));
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        // The port goes in network byte order: 80 (0x0050) is stored as the bytes 00 50 on any
        // host.
        address.sin6_port = htons(port);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0)
            return std::unexpected(Error::posix(errno, fmt::format("binding [::]:{}", port)));
        return descriptor;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0)
        return std::unexpected(Error::posix(errno, fmt::format("binding 0.0.0.0:{}", port)));
    // The socket is bound but not listening; whoever receives the descriptor has to call listen
    // itself.
    return descriptor;
}

}  // namespace

std::shared_ptr<HelperToolService> makeHelperToolService(const ServiceContext&, DaemonCommandTable& table,
                                                         HelperToolServiceOptions options)
{
    auto service = dispatch::makeMainQueueObject<HelperToolService>(std::move(options));
    using Service = HelperToolService;
    // The code requirement checked at acceptance guards quitHelperTool: its right is not asked for.
    table.bind<commands::kQuitHelperTool, &Service::quitHelperTool>(service, CommandPolicy::codeRequirement());
    table.bind<commands::kConnectWithEndpoint, &Service::connectWithEndpoint>(service, CommandPolicy::codeRequirement());
    table.bind<commands::kGetVersion, &Service::getVersion>(service, CommandPolicy::codeRequirement());
    table.bind<commands::kDoesFileStillExistAtPath, &Service::doesFileStillExistAtPath>(
        service, CommandPolicy::codeRequirement());
    // Index 0 is the authorization data, the first parameter of the handler. The policy reads it,
    // which is why the handler leaves it unnamed; keep the index in step with the signature.
    table.bind<commands::kBindToLowNumberPortAuthorization, &Service::bindToLowNumberPortAuthorization>(
        service, CommandPolicy::rightFromArgument(0));
    return service;
}

HelperToolService::HelperToolService(HelperToolServiceOptions options) : options_(std::move(options)) {}

void HelperToolService::quitHelperTool()
{
    options_.quit();
}

void HelperToolService::connectWithEndpoint(protocols::Reply<xpc::Endpoint> reply)
{
    reply.send(xpc::Endpoint{std::string(commands::kServiceName)});
}

void HelperToolService::getVersion(protocols::Reply<std::string> reply)
{
    reply.send(options_.versionText());
}

void HelperToolService::doesFileStillExistAtPath(std::string path, protocols::Reply<bool, std::optional<Error>> reply)
{
    struct stat status {};
    // Every stat failure answers false, not just a missing item, and the error slot stays empty.
    reply.send(::stat(path.c_str(), &status) == 0, std::nullopt);
}

void HelperToolService::bindToLowNumberPortAuthorization(
    std::optional<Data>,
    protocols::Reply<std::optional<Error>, std::optional<xpc::FileDescriptor>, std::optional<xpc::FileDescriptor>>
        reply)
{
    auto ipv4 = boundTcpSocket(AF_INET, options_.lowNumberPort);
    if (!ipv4) {
        reply.send(std::move(ipv4.error()), std::nullopt, std::nullopt);
        return;
    }
    auto ipv6 = boundTcpSocket(AF_INET6, options_.lowNumberPort);
    // The IPv4 socket closes on this return, so a client gets both sockets or neither.
    if (!ipv6) {
        reply.send(std::move(ipv6.error()), std::nullopt, std::nullopt);
        return;
    }
    // The message carries its own copies; ours close when these handles go.
    reply.send(std::nullopt, std::move(*ipv4), std::move(*ipv6));
}

}  // namespace ov
