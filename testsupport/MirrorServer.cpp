/*
 * Construction fills a private state folder with certificates and a rules file, then starts the
 * Python server with the paths of these on its command line. After that the two sides talk through
 * files: the rules file carries behaviours to the child, and the log carries the recorded requests
 * back. The child's standard output is read only at the start, for the two ports on which the URL
 * helpers and connectTo() depend. A change of behaviour rewrites the rules file whole, and
 * requests() parses the log afresh on each call.
 */
#include "testsupport/MirrorServer.h"

#include "testsupport/BenchCleanup.h"
#include "testsupport/Command.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ov::testing {
namespace {

// Limits each wait for output in launch(), not the start as a whole: every partial read begins a
// new 20 seconds.
constexpr int kStartTimeLimitMs = 20000;

// The environment variable wins when it is set and not empty. The fallback uses the path this
// source was compiled under, so it needs the source tree to be still there at run time.
std::filesystem::path scriptPath()
{
    if (const char* source = std::getenv("ORVANTA_SOURCE_DIR"); source && *source)
        return std::filesystem::path(source) / "testsupport" / "mirror_server.py";
    return std::filesystem::path(__FILE__).parent_path() / "mirror_server.py";
}

std::string jsonString(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // Six characters and the terminating zero need seven bytes; c is below 0x20 here, so
            // %04x prints exactly four digits.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Without a default case, a compiler that checks enum switches can point out a Kind added later;
// the last return serves only values outside the enum.
std::string_view kindName(MirrorServer::Behaviour::Kind kind)
{
    using Kind = MirrorServer::Behaviour::Kind;
    switch (kind) {
    case Kind::Status: return "status";
    case Kind::Redirect: return "redirect";
    case Kind::Drop: return "drop";
    case Kind::Stall: return "stall";
    case Kind::Slow: return "slow";
    case Kind::NoLength: return "nolength";
    }
    return "status";
}

// Keeps empty fields, so "a", two tabs and "b" give "a", "" and "b". An empty line gives one empty
// field, which requests() skips as too short.
std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const auto tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

// Expects lower-case digits: "4a" becomes 4 * 16 + 10 = 74. An odd last digit is dropped.
std::string fromHex(std::string_view hex)
{
    const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
    return bytes;
}

}  // namespace

std::optional<std::string> MirrorServer::Request::header(std::string_view name) const
{
    // The four-iterator std::equal also compares lengths, so a prefix of a name does not match.
    // The casts matter because std::tolower is undefined for negative char values.
    const auto same = [&](const std::string& other) {
        return std::equal(other.begin(), other.end(), name.begin(), name.end(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        });
    };
    for (const auto& [key, value] : headers) {
        if (same(key))
            return value;
    }
    return std::nullopt;
}

MirrorServer::MirrorServer() : MirrorServer(Options{}) {}

// root_ may be built from state_, so state_ has to stay declared before it in the class. The
// certificates and the rules file are made before launch(), since the child is handed their paths.
MirrorServer::MirrorServer(Options options)
    : root_(options.root.empty() ? state_ / "root" : options.root),
      rulesFile_(state_ / "rules.json"),
      logFile_(state_ / "requests.log")
{
    std::filesystem::create_directories(root_);
    makeCertificates(options.hostNames);
    writeRules();
    launch();
}

MirrorServer::~MirrorServer()
{
    // stop() waits for the child to end, so the child no longer uses the folder when state_ is
    // destroyed after this body.
    stop();
}

// Makes a self-signed CA, then a key and a request for the server, and has the CA sign that
// request. The keys stay unencrypted (-nodes), so no step asks for a passphrase. Both certificates
// last two days, so they are made anew for each object.
void MirrorServer::makeCertificates(const std::vector<std::string>& hostNames)
{
    caFile_ = state_ / "ca.pem";
    certificateFile_ = state_ / "server.pem";
    keyFile_ = state_ / "server-key.pem";
    const auto caKey = state_ / "ca-key.pem";
    const auto request = state_ / "server.csr";
    const auto extensions = state_ / "server.ext";

    runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", caKey.string(), "-out", caFile_.string(), "-days", "2", "-subj", "/CN=Orvanta Test Mirror CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    runCommand({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                keyFile_.string(), "-out", request.string(), "-subj", "/CN=localhost"});
    // A host name "a.example" appends ",DNS:a.example". Names go in unescaped, so a comma in one
    // would start another entry.
    std::string names = "subjectAltName=DNS:localhost,IP:127.0.0.1";
    for (const auto& host : hostNames)
        names += ",DNS:" + host;
    // The temporary stream is closed at the end of this statement, so openssl finds the whole
    // file. The names are passed this way because "x509 -req" does not take over a request's
    // extensions by default.
    std::ofstream(extensions) << names << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    runCommand({"openssl", "x509", "-req", "-in", request.string(), "-CA", caFile_.string(), "-CAkey", caKey.string(),
                "-CAcreateserial", "-out", certificateFile_.string(), "-days", "2", "-extfile", extensions.string()});
}

void MirrorServer::launch()
{
    int out[2];
    // O_CLOEXEC closes both pipe ends in the child when it executes python3; the copy that adddup2
    // makes as descriptor 1 lacks the flag and stays open.
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("MirrorServer: pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);

    const std::vector<std::string> argv = {"python3", scriptPath().string(), "--root", root_.string(), "--rules",
                                           rulesFile_.string(), "--log", logFile_.string(), "--cert",
                                           certificateFile_.string(), "--key", keyFile_.string()};
    // These pointers lead into the strings of argv, which must stay alive and unchanged until the
    // spawn call returns.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The result is an error number, not -1 with errno. The parent then closes its own write end;
    // otherwise a child that died early would never show as end of file, and the loop below would
    // wait out its limit.
    const int spawned = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        pid_ = -1;
        throw std::runtime_error("MirrorServer: cannot start python3");
    }
    BenchCleanup::killAtEnd(pid_);  // a benchmark's mirror goes even when it fails

    std::string line;
    pollfd readable{out[0], POLLIN, 0};
    // The ready line may come in pieces, so they are gathered up to a newline. A timeout, an error
    // or end of file leaves the loop, and the check below judges whatever has arrived.
    while (line.find('\n') == std::string::npos) {
        if (::poll(&readable, 1, kStartTimeLimitMs) <= 0)
            break;
        char buffer[256];
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        line.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    // "READY 40001 40002" sets the ports to 40001 and 40002. With no output the word stays empty
    // and both ports stay 0, which counts as a failed start.
    std::istringstream ready(line);
    std::string word;
    ready >> word >> httpPort_ >> httpsPort_;
    if (word != "READY" || httpPort_ <= 0 || httpsPort_ <= 0) {
        // The exception leaves the constructor, so the destructor will not run; the child has to
        // be ended and reaped here.
        stop();
        throw std::runtime_error("MirrorServer: the server did not start: " + line);
    }
}

// Waits without a limit for the child to end after SIGTERM, and retries when a signal interrupts
// the wait. Setting pid_ to -1 makes a second call do nothing, which matters because the system
// may reuse the number once the child is reaped.
void MirrorServer::stop()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::filesystem::path MirrorServer::writeFile(std::string_view relativePath, std::string_view contents) const
{
    // The path must be relative: with operator/, an absolute one would replace root_ altogether.
    auto file = root_ / relativePath;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    return file;
}

std::string MirrorServer::httpURL(std::string_view path) const
{
    return "http://127.0.0.1:" + std::to_string(httpPort_) + std::string(path);
}

std::string MirrorServer::httpsURL(std::string_view path) const
{
    return "https://localhost:" + std::to_string(httpsPort_) + std::string(path);
}

std::vector<std::string> MirrorServer::connectTo(std::string_view host) const
{
    const std::string name(host);
    return {name + ":80:127.0.0.1:" + std::to_string(httpPort_), name + ":443:127.0.0.1:" + std::to_string(httpsPort_)};
}

// Keeps one entry per path: a second call for the same path replaces the first behaviour.
void MirrorServer::setBehaviour(std::string_view path, const Behaviour& behaviour)
{
    const auto found = std::find_if(behaviours_.begin(), behaviours_.end(),
                                    [&](const auto& entry) { return entry.first == path; });
    if (found != behaviours_.end())
        found->second = behaviour;
    else
        behaviours_.emplace_back(std::string(path), behaviour);
    writeRules();
}

void MirrorServer::clearBehaviours()
{
    behaviours_.clear();
    writeRules();
}

void MirrorServer::writeRules() const
{
    std::string json = "{";
    for (const auto& [path, b] : behaviours_) {
        if (json.size() > 1)
            json += ",";
        // The delay is written in seconds: 250 ms becomes 0.250000.
        json += jsonString(path) + ":{\"kind\":" + jsonString(kindName(b.kind)) +
                ",\"status\":" + std::to_string(b.status) + ",\"location\":" + jsonString(b.location) +
                ",\"bytes\":" + std::to_string(b.bytes) + ",\"chunk\":" + std::to_string(b.chunk) +
                ",\"delay\":" + std::to_string(static_cast<double>(b.delay.count()) / 1000.0) +
                ",\"body\":" + jsonString(b.body) + "}";
    }
    json += "}";
    // Written beside and renamed, so the server never reads half a file.
    const auto scratch = state_ / "rules.json.new";
    // The temporary stream closes before the rename, so the contents are written out by then. The
    // scratch file lies in the same folder because a rename cannot cross file systems.
    std::ofstream(scratch, std::ios::trunc) << json;
    std::filesystem::rename(scratch, rulesFile_);
}

// A log line holds tab-separated fields: method, path, then "Name: value" headers and, for a body,
// "=" followed by hex digits. A log that cannot be opened gives an empty result.
std::vector<MirrorServer::Request> MirrorServer::requests() const
{
    std::vector<Request> result;
    std::ifstream in(logFile_);
    std::string line;
    while (std::getline(in, line)) {
        auto fields = splitTabs(line);
        if (fields.size() < 2)
            continue;
        Request request{fields[0], fields[1], {}, {}};
        for (std::size_t i = 2; i < fields.size(); ++i) {
            if (fields[i].starts_with('=')) {
                request.body = fromHex(std::string_view(fields[i]).substr(1));
                continue;
            }
            // Splits at the first ": ", so a value may contain another one; a field without it is
            // left out.
            const auto colon = fields[i].find(": ");
            if (colon != std::string::npos)
                request.headers.emplace_back(fields[i].substr(0, colon), fields[i].substr(colon + 2));
        }
        result.push_back(std::move(request));
    }
    return result;
}

std::vector<MirrorServer::Request> MirrorServer::requestsFor(std::string_view path) const
{
    auto all = requests();
    // The match is exact: "/a" does not find a request for "/a?x=1".
    std::erase_if(all, [&](const Request& r) { return r.path != path; });
    return all;
}

}  // namespace ov::testing
