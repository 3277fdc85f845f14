// HelperToolUpdaterProtocol: what the main application asks of the helper-tool updater daemon.
// Declared once below; the proxy and the updater's dispatch are both made from these constants.
// The updater implements HelperToolUpdaterProtocol; its members run on the calling connection's
// queue and send each Reply exactly once. The proxy may be used from any thread.
#pragma once

#include "xpc/ProtocolCoding.h"

#include <array>

namespace ov::protocols {

namespace helper_tool_updater {

// The Mach service name of the updater: the name of its socket.
inline constexpr std::string_view kServiceName = "OrvantaHelperToolUpdater";

inline constexpr auto kConnectWithEndpoint = xpc::method("connectWithEndpointReply:").withReply(xpc::kEndpoint);
inline constexpr auto kGetVersion = xpc::method("getVersionWithReply:").withReply(xpc::kString);
inline constexpr auto kUpdateHelperTool =
    xpc::method("updateHelperTool:withReply:", xpc::kFileURL.orNull()).withReply(xpc::kBoolean, xpc::kError.orNull());

inline constexpr auto kAllMethods = std::to_array<xpc::MethodSpec>({kConnectWithEndpoint, kGetVersion, kUpdateHelperTool});

}  // namespace helper_tool_updater

class HelperToolUpdaterProtocol {
public:
    virtual ~HelperToolUpdaterProtocol() = default;

    virtual void connectWithEndpoint(const Caller& caller, Reply<xpc::Endpoint> reply) = 0;
    virtual void getVersion(const Caller& caller, Reply<std::string> reply) = 0;
    virtual void updateHelperTool(const Caller& caller, std::optional<std::filesystem::path> newHelperTool,
                                  Reply<bool, std::optional<ov::Error>> reply) = 0;
};

// The updater's dispatch table for one connection; `target` must outlive the connection.
xpc::Exports exportHelperToolUpdaterProtocol(HelperToolUpdaterProtocol& target, Caller caller);

class HelperToolUpdaterProxy {
public:
    explicit HelperToolUpdaterProxy(xpc::Connection& connection) : connection_(connection) {}

    void connectWithEndpoint(Answer<xpc::Endpoint> onAnswer);
    void getVersion(Answer<std::string> onAnswer);
    void updateHelperTool(std::optional<std::filesystem::path> newHelperTool,
                          Answer<bool, std::optional<ov::Error>> onAnswer);

private:
    xpc::Connection& connection_;
};

}  // namespace ov::protocols
