// OVSettingsCommands: the daemon's two settings commands as a desktop program sends them over its
// daemon connection. The programs implement it over the connection; OVSettingsBridge forwards the
// settings model's delegate calls through it. Calls may be made on any thread; each reply is
// called once, on any thread.
#pragma once

#include "platform/error/Error.h"
#include "platform/plist/Value.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace ov {

class OVSettingsCommands {
public:
    // Why a command did not reach the daemon or got no answer.
    enum class FailureKind {
        Connect,  // no connection to the daemon could be made
        Proxy,    // the connection failed while the command was under way
    };
    struct Failure {
        FailureKind kind;
        Error error;

        friend bool operator==(const Failure&, const Failure&) = default;
    };
    template <class T>
    using Result = std::expected<T, Failure>;

    // The daemon's answer: the dictionary, or nullopt when it has none.
    using GetReply = std::move_only_function<void(Result<std::optional<Dictionary>>)>;
    // The daemon's answer: nullopt on success, else the daemon's error.
    using WriteReply = std::move_only_function<void(Result<std::optional<Error>>)>;

    virtual ~OVSettingsCommands() = default;

    // getSettingsForUser:withReply: with the same argument (nil: the forced settings).
    virtual void getSettingsForUser(const std::optional<std::string>& user, GetReply reply) = 0;
    // writeSettings:forUser:withReply:.
    virtual void writeSettings(const Dictionary& settings, const std::string& user, WriteReply reply) = 0;
};

}  // namespace ov
