// A management console for tests: a WebSocket server over TLS on 127.0.0.1 (an ephemeral port),
// in this process, on a thread of its own (Boost.Beast). Its certificates come from a private CA
// that the fixture makes with the openssl command, so the client under test keeps peer
// verification on and trusts caFile(): the good certificate names "localhost" and 127.0.0.1, the
// wrong-host one only "console.invalid", and otherCAFile() is a second CA that issued nothing the
// server presents. The certificate shown to new connections can be switched while it runs.
//
// The server keeps the newest accepted connection as the current one: it records every text frame
// received on it, sends text frames, pongs and a close on request, and counts accepted and failed
// handshakes. Every member may be called from any thread; tests poll the recorded state with a
// time limit. Failures to start throw std::runtime_error.
#pragma once

#include "testsupport/TempDir.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ov::testing {

class ConsoleServer {
public:
    enum class CertificateKind { Good, WrongHost };

    // What one accepted WebSocket handshake asked for.
    struct Handshake {
        std::string target;      // the request target ("/socket")
        std::string host;        // the Host header
        std::string serverName;  // the TLS SNI name; empty when none was sent
        std::chrono::steady_clock::time_point at;
    };

    ConsoleServer();
    ~ConsoleServer();
    ConsoleServer(const ConsoleServer&) = delete;
    ConsoleServer& operator=(const ConsoleServer&) = delete;

    int port() const { return port_; }
    // "localhost:<port>", the form of the ManagementConsoleURL setting.
    std::string address() const;
    const std::filesystem::path& caFile() const { return caFile_; }
    const std::filesystem::path& otherCAFile() const { return otherCAFile_; }

    // The certificate new connections are shown.
    void useCertificate(CertificateKind kind);

    // Every accepted WebSocket handshake, in order.
    std::vector<Handshake> handshakes() const;
    // TLS or WebSocket handshakes that failed.
    std::size_t failedHandshakes() const;
    // Whether the current connection is open.
    bool isConnected() const;
    // The text frames received on any connection, in order, and when each was read.
    std::vector<std::string> messages() const;
    std::vector<std::chrono::steady_clock::time_point> messageArrivals() const;
    // When the current connection was last seen to end (closed by either side).
    std::optional<std::chrono::steady_clock::time_point> lastEnd() const;

    // On the current connection (false when none is open): a text frame, a pong, a normal close.
    bool send(std::string text);
    bool sendPong();
    bool close();

    struct State;

private:
    void makeCertificates();

    TempDir folder_{"ovconsole"};
    std::filesystem::path caFile_;
    std::filesystem::path otherCAFile_;
    std::filesystem::path goodCertificate_;
    std::filesystem::path wrongHostCertificate_;
    std::filesystem::path key_;
    int port_ = 0;
    std::shared_ptr<State> state_;
};

}  // namespace ov::testing
