/*
 * Runs a TLS WebSocket server on one background thread and records what clients do for the test
 * threads to read. Each connection passes through accept, TLS handshake, HTTP upgrade and then a
 * read loop, with every step started by the completion of the one before. Requests from test
 * threads are posted to the io_context, so sockets and sessions are touched on the server thread
 * only. Results travel back through two atomics and a set of mutex-guarded records that the
 * getters copy. The constructor makes the certificates before loading them and starts the thread
 * last; the destructor stops the loop and joins it.
 */
#include "testsupport/ConsoleServer.h"

#include "testsupport/Command.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ov::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// One connection. The pending handlers share ownership, so a session lives as long as an operation
// on it is outstanding or it is the current one.
struct Session {
    Session(tcp::socket socket, ssl::context& context) : stream(std::move(socket), context) {}

    websocket::stream<beast::ssl_stream<beast::tcp_stream>> stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // Texts waiting to go out, the front one being in flight while `writing` is set. A deque keeps
    // references to its elements valid on push_back, which the write in progress relies on.
    std::deque<std::string> writes;
    bool writing = false;
    // True from the accepted upgrade until the read loop fails; send, pong and close requests
    // check it on the server thread.
    bool open = false;
};

// Both identities use the same private key and differ only in the certificate.
void loadIdentity(ssl::context& context, const std::filesystem::path& certificate, const std::filesystem::path& key)
{
    context.use_certificate_chain_file(certificate.string());
    context.use_private_key_file(key.string(), ssl::context::pem);
}

}  // namespace

// Everything below runs on the server's one thread but the recorded state, which the mutex guards.
struct ConsoleServer::State {
    // Declared first and so destroyed last, after the acceptor that was made on it.
    asio::io_context io{1};
    // Keeps run() from returning when no operation is pending, for instance after the accept loop
    // has ended on an error.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    tcp::acceptor acceptor{io};
    ssl::context good{ssl::context::tls_server};
    ssl::context wrongHost{ssl::context::tls_server};
    // Written by test threads and read at each accept, hence atomic.
    std::atomic<CertificateKind> kind{CertificateKind::Good};
    std::atomic<bool> connected{false};
    // Server thread only, without a lock; other threads learn of a connection through `connected`.
    std::shared_ptr<Session> current;

    mutable std::mutex mutex;
    std::vector<Handshake> handshakes;
    std::size_t failed = 0;
    std::vector<std::string> messages;
    // Runs parallel to `messages`: entry i is the time at which message i was read.
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    std::optional<std::chrono::steady_clock::time_point> lastEnd;

    std::thread thread;

    void accept();
    void handshake(const std::shared_ptr<Session>& session);
    void read(const std::shared_ptr<Session>& session);
    void writeNext(const std::shared_ptr<Session>& session);
    void ended(const std::shared_ptr<Session>& session);
    void failedHandshake()
    {
        std::lock_guard lock(mutex);
        ++failed;
    }
};

// The handlers capture the raw State: they run on its thread, which ends before the State goes.

void ConsoleServer::State::accept()
{
    acceptor.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
        if (error)
            return;
        // The certificate is picked when the connection is accepted, so a later switch does not
        // affect a handshake already under way.
        ssl::context& context = kind.load() == CertificateKind::Good ? good : wrongHost;
        handshake(std::make_shared<Session>(std::move(socket), context));
        // handshake() only starts an asynchronous operation, so the next accept is armed at once
        // and a slow client does not hold up others.
        accept();
    });
}

// Three nested stages: TLS, the HTTP upgrade request, the WebSocket accept. An error in any of
// them counts one failed handshake and drops the session, as no handler holds it any longer.
void ConsoleServer::State::handshake(const std::shared_ptr<Session>& session)
{
    session->stream.next_layer().async_handshake(ssl::stream_base::server, [this, session](const boost::system::error_code& error) {
        if (error)
            return failedHandshake();
        // The request is read separately instead of letting async_accept do it, so that its target
        // and Host header are still there to record.
        http::async_read(session->stream.next_layer(), session->buffer, session->request,
                         [this, session](const boost::system::error_code& error, std::size_t) {
                             if (error)
                                 return failedHandshake();
                             session->stream.async_accept(session->request, [this, session](const boost::system::error_code& error) {
                                 if (error)
                                     return failedHandshake();
                                 // Null when the client sent no server name, which is recorded as
                                 // an empty string.
                                 const char* name = SSL_get_servername(session->stream.next_layer().native_handle(),
                                                                       TLSEXT_NAMETYPE_host_name);
                                 {
                                     // Recorded before `connected` is set, so a test that sees
                                     // this connection open also finds its handshake. The inner
                                     // scope releases the lock before the reading starts.
                                     std::lock_guard lock(mutex);
                                     handshakes.push_back({std::string(session->request.target()),
                                                           std::string(session->request[http::field::host]),
                                                           name ? name : "", std::chrono::steady_clock::now()});
                                 }
                                 session->open = true;
                                 // The buffer served the HTTP request; it is emptied so that the
                                 // first frame starts clean.
                                 session->buffer.consume(session->buffer.size());
                                 // A newer connection takes over here. The older one is not
                                 // closed: its read loop goes on and its texts are still recorded.
                                 current = session;
                                 connected.store(true);
                                 read(session);
                             });
                         });
    });
}

void ConsoleServer::State::read(const std::shared_ptr<Session>& session)
{
    // Each completion handles one whole message and arms the next read. This loop is also how the
    // end of a connection is noticed, whichever side closes it.
    session->stream.async_read(session->buffer, [this, session](const boost::system::error_code& error, std::size_t) {
        if (error)
            return ended(session);
        // Binary messages are consumed without being recorded.
        if (session->stream.got_text()) {
            // Both vectors grow under one lock, so they have equal lengths whenever it is free.
            // The getters lock separately, so a later messageArrivals() may return more entries
            // than an earlier messages().
            std::lock_guard lock(mutex);
            messages.push_back(beast::buffers_to_string(session->buffer.data()));
            arrivals.push_back(std::chrono::steady_clock::now());
        }
        session->buffer.consume(session->buffer.size());
        read(session);
    });
}

// Sends the front of the queue; the queue must not be empty. Beast allows one write at a time on a
// stream, so `writing` marks it busy. With "a" and then "b" queued, "a" is sent and popped on
// completion, and only then does "b" start.
void ConsoleServer::State::writeNext(const std::shared_ptr<Session>& session)
{
    session->writing = true;
    session->stream.text(true);
    // The buffer refers to the queued string without copying it, so the string is popped only
    // after completion.
    session->stream.async_write(asio::buffer(session->writes.front()),
                                [this, session](const boost::system::error_code& error, std::size_t) {
                                    session->writing = false;
                                    if (error)
                                        return;
                                    session->writes.pop_front();
                                    if (!session->writes.empty())
                                        writeNext(session);
                                });
}

void ConsoleServer::State::ended(const std::shared_ptr<Session>& session)
{
    session->open = false;
    // The end of a replaced connection must not clear the newer one. If B arrives while A is open
    // and A then ends, `connected` stays true and `lastEnd` is unchanged.
    if (session != current)
        return;
    connected.store(false);
    current.reset();
    std::lock_guard lock(mutex);
    lastEnd = std::chrono::steady_clock::now();
}

ConsoleServer::ConsoleServer() : state_(std::make_shared<State>())
{
    makeCertificates();
    loadIdentity(state_->good, goodCertificate_, key_);
    loadIdentity(state_->wrongHost, wrongHostCertificate_, key_);
    // Port 0 lets the kernel choose a free port, which is read back once the socket is bound.
    const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(local.protocol());
    state_->acceptor.set_option(asio::socket_base::reuse_address(true));
    state_->acceptor.bind(local);
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
    State* state = state_.get();
    // The first accept is queued before the thread exists, so nothing else touches the State yet.
    // With the thread started last, an exception from an earlier step leaves no running thread
    // behind.
    state->accept();
    state->thread = std::thread([state] { state->io.run(); });
}

ConsoleServer::~ConsoleServer()
{
    // stop() makes run() return without waiting for open connections. The join must follow before
    // the State goes, since handlers use it through a raw pointer.
    state_->io.stop();
    state_->thread.join();
}

// Makes two self-signed CAs, then one server key and request from which the first CA issues both
// server certificates. The order matters: issuing reads the CA files and the request. A failing
// openssl command throws out of runCommand.
void ConsoleServer::makeCertificates()
{
    caFile_ = folder_ / "ca.pem";
    otherCAFile_ = folder_ / "other-ca.pem";
    goodCertificate_ = folder_ / "good.pem";
    wrongHostCertificate_ = folder_ / "wrong-host.pem";
    key_ = folder_ / "server-key.pem";
    const auto caKey = folder_ / "ca-key.pem";
    const auto request = folder_ / "server.csr";
    // Arguments shared by all key-making commands: a new P-256 key, left unencrypted by -nodes so
    // that no passphrase is asked for.
    const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    const auto makeCA = [&](const std::filesystem::path& certificate, const std::filesystem::path& key,
                            const std::string& name) {
        std::vector<std::string> command = {"openssl", "req", "-x509"};
        command.insert(command.end(), ecKey.begin(), ecKey.end());
        command.insert(command.end(), {"-keyout", key.string(), "-out", certificate.string(), "-days", "2", "-subj",
                                       "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                       "keyUsage=critical,keyCertSign,cRLSign"});
        runCommand(command);
    };
    makeCA(caFile_, caKey, "Orvanta Test Console CA");
    makeCA(otherCAFile_, folder_ / "other-ca-key.pem", "Orvanta Test Other CA");
    std::vector<std::string> command = {"openssl", "req"};
    command.insert(command.end(), ecKey.begin(), ecKey.end());
    command.insert(command.end(), {"-keyout", key_.string(), "-out", request.string(), "-subj", "/CN=console"});
    runCommand(command);
    const auto issue = [&](const std::filesystem::path& certificate, const std::string& names) {
        // The names come from an extension file given at signing, as the request holds only a
        // subject. For good.pem the file is good.ext.
        const auto extensions = folder_ / (certificate.stem().string() + ".ext");
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before openssl reads it.
        std::ofstream(extensions) << "subjectAltName=" << names << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        runCommand({"openssl", "x509", "-req", "-in", request.string(), "-CA", caFile_.string(), "-CAkey", caKey.string(),
                    "-CAcreateserial", "-out", certificate.string(), "-days", "2", "-extfile", extensions.string()});
    };
    issue(goodCertificate_, "DNS:localhost,IP:127.0.0.1");
    issue(wrongHostCertificate_, "DNS:console.invalid");
}

std::string ConsoleServer::address() const
{
    return "localhost:" + std::to_string(port_);
}

void ConsoleServer::useCertificate(CertificateKind kind)
{
    state_->kind.store(kind);
}

std::vector<ConsoleServer::Handshake> ConsoleServer::handshakes() const
{
    std::lock_guard lock(state_->mutex);
    return state_->handshakes;
}

std::size_t ConsoleServer::failedHandshakes() const
{
    std::lock_guard lock(state_->mutex);
    return state_->failed;
}

bool ConsoleServer::isConnected() const
{
    return state_->connected.load();
}

std::vector<std::string> ConsoleServer::messages() const
{
    std::lock_guard lock(state_->mutex);
    return state_->messages;
}

std::vector<std::chrono::steady_clock::time_point> ConsoleServer::messageArrivals() const
{
    std::lock_guard lock(state_->mutex);
    return state_->arrivals;
}

std::optional<std::chrono::steady_clock::time_point> ConsoleServer::lastEnd() const
{
    std::lock_guard lock(state_->mutex);
    return state_->lastEnd;
}

// True means that the text was handed to the server thread, not that it was sent: if the
// connection ends before the posted handler runs, the text is dropped.
bool ConsoleServer::send(std::string text)
{
    if (!isConnected())
        return false;
    State* state = state_.get();
    asio::post(state->io, [state, text = std::move(text)]() mutable {
        // Looked up when the handler runs, so the text goes to whichever connection is current
        // then.
        const auto session = state->current;
        if (!session || !session->open)
            return;
        session->writes.push_back(std::move(text));
        // While a write is in flight, its completion picks up the new text, so starting another
        // here would overlap the two.
        if (!session->writing)
            state->writeNext(session);
    });
    return true;
}

bool ConsoleServer::sendPong()
{
    if (!isConnected())
        return false;
    State* state = state_.get();
    asio::post(state->io, [state] {
        // Beast lets a pong overlap a message write, so this bypasses the queue. The handler holds
        // the session until the pong is done.
        if (const auto session = state->current; session && session->open)
            session->stream.async_pong({}, [session](const boost::system::error_code&) {});
    });
    return true;
}

bool ConsoleServer::close()
{
    if (!isConnected())
        return false;
    State* state = state_.get();
    asio::post(state->io, [state] {
        // The close handler changes no state: the pending read then fails, and ended() clears the
        // connection. isConnected() can therefore stay true for a while after this call.
        if (const auto session = state->current; session && session->open)
            session->stream.async_close(websocket::close_code::normal, [session](const boost::system::error_code&) {});
    });
    return true;
}

}  // namespace ov::testing
