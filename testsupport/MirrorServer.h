// A local download mirror for tests: a real child process (testsupport/mirror_server.py, python3)
// serving a folder over HTTP and HTTPS on 127.0.0.1, each on an ephemeral port. The HTTPS side
// uses a certificate of a private CA that the fixture makes with the openssl command, so the code
// under test keeps TLS peer verification on and trusts caFile(). connectTo() gives libcurl
// CONNECT_TO entries that send a product mirror name to this server, so the product's own URLs are
// served from here; the certificate names those hosts (Options::hostNames), "localhost" and
// 127.0.0.1.
//
// Behaviours per path (a 404, redirects, a connection dropped halfway, a stalled or slow body, a
// body without a length) are set while the server runs; every request is recorded (method, path
// with query, headers, and a POST's body) before it is answered. A POST is answered by a status or
// stall behaviour of its path, else with 200. One test thread uses an object; the process stops
// when the object goes away. Failures to start throw std::runtime_error.
#pragma once

#include "testsupport/TempDir.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace ov::testing {

class MirrorServer {
public:
    struct Options {
        std::filesystem::path root;          // served folder; empty: a fresh folder of the server's own
        std::vector<std::string> hostNames;  // extra names the HTTPS certificate is valid for
    };

    // How the server answers one path (matched without the query string).
    struct Behaviour {
        enum class Kind { Status, Redirect, Drop, Stall, Slow, NoLength };
        Kind kind = Kind::Status;
        int status = 404;
        std::string location;
        std::size_t bytes = 0;
        std::size_t chunk = 0;
        std::chrono::milliseconds delay{0};
        std::string body;

        // Answers `code` with a short text body, or with `body` when it is not empty.
        static Behaviour statusCode(int code, std::string body = {})
        {
            return {Kind::Status, code, {}, 0, 0, {}, std::move(body)};
        }
        // Answers `code` with Location: `location` (a path such as "/b" or a full URL).
        static Behaviour redirect(std::string location, int code = 302)
        {
            return {Kind::Redirect, code, std::move(location), 0, 0, {}, {}};
        }
        // Declares the file's whole length, sends `sent` bytes of it and closes the connection.
        static Behaviour dropAfter(std::size_t sent) { return {Kind::Drop, 200, {}, sent, 0, {}, {}}; }
        // Declares the file's whole length, sends `sent` bytes of it and then nothing for 10 minutes.
        static Behaviour stallAfter(std::size_t sent) { return {Kind::Stall, 200, {}, sent, 0, {}, {}}; }
        // Sends the file in pieces of `chunk` bytes, `delay` apart.
        static Behaviour slow(std::size_t chunk, std::chrono::milliseconds delay)
        {
            return {Kind::Slow, 200, {}, 0, chunk, delay, {}};
        }
        // Sends the file with no Content-Length; closing the connection ends the body.
        static Behaviour withoutLength() { return {Kind::NoLength, 200, {}, 0, 0, {}, {}}; }
    };

    struct Request {
        std::string method;
        std::string path;  // as the client sent it, query included
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;  // a POST's

        // The first header of that name, compared without regard to case.
        std::optional<std::string> header(std::string_view name) const;
    };

    MirrorServer();
    explicit MirrorServer(Options options);
    ~MirrorServer();
    MirrorServer(const MirrorServer&) = delete;
    MirrorServer& operator=(const MirrorServer&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // Writes a file below the served folder (parents made) and returns its path.
    std::filesystem::path writeFile(std::string_view relativePath, std::string_view contents) const;

    int httpPort() const { return httpPort_; }
    int httpsPort() const { return httpsPort_; }
    // "http://127.0.0.1:<port>" + path and "https://localhost:<port>" + path; path starts with "/".
    std::string httpURL(std::string_view path) const;
    std::string httpsURL(std::string_view path) const;
    // PEM file of the CA that issued the HTTPS certificate.
    const std::filesystem::path& caFile() const { return caFile_; }
    // libcurl CONNECT_TO entries sending host:80 and host:443 to this server's two ports.
    std::vector<std::string> connectTo(std::string_view host) const;

    void setBehaviour(std::string_view path, const Behaviour& behaviour);
    void clearBehaviours();
    // Every request so far, in the order they arrived.
    std::vector<Request> requests() const;
    // The requests for one path (query included), in order.
    std::vector<Request> requestsFor(std::string_view path) const;

    // Ends the server process now; its ports then refuse connections.
    void stop();

private:
    void makeCertificates(const std::vector<std::string>& hostNames);
    void launch();
    void writeRules() const;

    TempDir state_{"ovmirror"};
    std::filesystem::path root_;
    std::filesystem::path caFile_;
    std::filesystem::path certificateFile_;
    std::filesystem::path keyFile_;
    std::filesystem::path rulesFile_;
    std::filesystem::path logFile_;
    std::vector<std::pair<std::string, Behaviour>> behaviours_;
    pid_t pid_ = -1;
    int httpPort_ = 0;
    int httpsPort_ = 0;
};

}  // namespace ov::testing
