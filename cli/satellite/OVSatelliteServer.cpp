/*
 * Keeps a connection to the console alive and turns its text messages into log queries, device
 * records or delegate calls. An attempt runs from connect through name lookup, TCP, TLS and
 * WebSocket handshakes to opened, which starts the read loop; a failure or close on the way goes
 * to ended, which schedules the next attempt. Received text moves from the strand to the serial
 * queue, and answers return to the strand through send and queueWrite. Connection state belongs to
 * the strand, while two atomics serve other threads. The destructor stops the connection and joins
 * the I/O thread.
 */
#include "cli/satellite/OVSatelliteServer.h"

#include "definitions/OVDefsUpdater.h"
#include "foundation/logstore/OVLogger.h"
#include "foundation/OVUtils.h"
#include "platform/bundle/InfoList.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/Log.h"
#include "platform/machine/Machine.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

namespace ov::cli {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;

namespace {

// The TCP connection and the TLS handshake of one attempt may take this long; the WebSocket
// handshake has the same limit of its own (Beast's suggested client timeouts), after which the
// connection has no idle limit: the console speaks when it wants to.
constexpr auto kConnectTimeLimit = std::chrono::seconds(30);

using Strand = asio::strand<asio::io_context::executor_type>;
using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The error_code form of make_address reports a host name as an error instead of throwing. The
// answer decides in connect how the certificate is checked and whether SNI is sent.
bool isIPAddress(const std::string& host)
{
    boost::system::error_code error;
    (void)asio::ip::make_address(host, error);
    return !error;
}

// One attempt: its TLS context, its stream and its write queue. Touched on the strand only.
struct Connection {
    Connection(const Strand& strand, ssl::context tls, std::uint64_t generation)
        : context(std::move(tls)), stream(strand, context), resolver(strand), generation(generation)
    {
    }

    // Declared before the stream, which is built from it and must be destroyed first.
    ssl::context context;
    Stream stream;
    asio::ip::tcp::resolver resolver;
    // Holds one message at a time; read empties it before it asks for the next.
    beast::flat_buffer buffer;
    // The front element is the one being written while a write is in flight, so it must stay in
    // place until that write completes.
    std::deque<std::string> writes;
    bool writing = false;
    bool open = false;
    // Set once and never cleared. Handlers test it first, so operations that complete after the
    // socket was closed do nothing more.
    bool ended = false;
    std::uint64_t generation;
};

// A missing setting and one that is not a string both give nullopt; an empty string is returned as
// it is.
std::optional<std::string> globalText(std::string_view key, const Paths& paths)
{
    const auto value = OVUtils::globalPrefsValueForKey(key, paths);
    if (!value || !value->asString())
        return std::nullopt;
    return *value->asString();
}

// Why OpenSSL could not load a CA file: the file's own error, else that it holds no certificate.
std::string unreadableCAFile(const std::string& file)
{
    // The file is opened only to learn errno. O_NONBLOCK keeps the open from waiting for a writer
    // if the path is a FIFO.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::strerror(errno);
    ::close(fd);
    return "it holds no certificate in PEM form";
}

// A handshake refused by the certificate check names the check's finding as well.
std::string handshakeFailure(const boost::system::error_code& error, Stream& stream)
{
    std::string reason = error.message();
    // The result stays X509_V_OK when the handshake failed for another reason, such as a dropped
    // connection; the error's own text then stands alone.
    const long verified = SSL_get_verify_result(stream.next_layer().native_handle());
    if (verified != X509_V_OK)
        reason += std::string(": ") + X509_verify_cert_error_string(verified);
    return reason;
}

}  // namespace

struct OVSatelliteServer::Core : std::enable_shared_from_this<Core> {
    Core(OVSatelliteServerDelegate& delegate, OVSatelliteServerOptions options)
        : delegate(delegate),
          options(std::move(options)),
          storeFile(this->options.paths.logs() / kLogStoreFileName),
          machineUUID(OVUtils::getMachineUUID(this->options.paths))
    {
        // The constructor's parameter has the same name and has been moved from by now, so this->
        // is needed to reach the member.
        if (!this->options.clock)
            this->options.clock = [] { return Date::now(); };
        if (!this->options.version)
            this->options.version = mainInfoList().stringFor("CFBundleShortVersionString");
    }

    // ---- the connection (strand) ----
    void connect();
    void opened(const std::shared_ptr<Connection>& connection);
    void read(const std::shared_ptr<Connection>& connection);
    void queueWrite(std::string text);
    void writeNext(const std::shared_ptr<Connection>& connection);
    void ended(const std::shared_ptr<Connection>& connection, bool closed, const std::string& reason);
    void stop();

    // ---- any thread ----
    void send(const Json& message);
    // The requests' serial queue.
    void handleText(const std::string& text);
    Json scanLogEntries(std::uint64_t maxResults, std::optional<Date> from, std::optional<Date> to) const;
    Json updateLogEntries(std::uint64_t maxResults, std::optional<Date> from, std::optional<Date> to) const;
    unsigned currentState() const;
    DeviceRecord deviceRecord() const;

    OVSatelliteServerDelegate& delegate;
    // Must stay declared before storeFile and machineUUID, whose initializers read its paths.
    OVSatelliteServerOptions options;
    const std::filesystem::path storeFile;
    const std::optional<std::string> machineUUID;
    // Cleared on the requests' queue and set by whichever thread reports progress, hence atomic.
    std::atomic<bool> sentDefsUpdateStartedMessage{false};
    // Mirrors whether `connection` is open, for readers on other threads.
    std::atomic<bool> isOpen{false};
    // Owned by the server object, which stops the I/O thread before it goes.
    dispatch::Queue* requests = nullptr;

    // Declared before the strand, the work guard, the timer and the connection, which all refer to
    // it and so must be destroyed before it. The 1 tells Asio that a single thread runs the loop.
    asio::io_context io{1};
    Strand strand{asio::make_strand(io)};
    // Keeps io.run() from returning while there is nothing to do, as before the first connect. The
    // destructor releases it.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::steady_timer retryTimer{strand};
    // The current attempt, or none after a failure or close until the next one.
    std::shared_ptr<Connection> connection;
    // The number of the newest attempt. A retry is scheduled and carried out only if its own
    // number still equals this one.
    std::uint64_t generation = 0;
    bool stopped = false;
    std::thread thread;
};

// The handlers below capture the raw Core: they run only on the I/O thread, which the server
// object stops and joins before the Core can go away. A connection is held by its handlers.

void OVSatelliteServer::Core::connect()
{
    // A connect that reaches the strand after stop must not open a stream, because its pending
    // operations would keep the I/O thread running and the destructor waiting in join.
    if (stopped)
        return;
    // Cancelling the timer is not enough alone: a timer handler that is already queued still runs
    // without an error. If it belongs to attempt 4 and this call makes the number 5, it sees the
    // difference and returns.
    const std::uint64_t attempt = ++generation;
    retryTimer.cancel();
    if (connection) {
        // The old attempt is detached first, so its end schedules nothing.
        connection->ended = true;
        boost::system::error_code ignored;
        beast::get_lowest_layer(connection->stream).socket().close(ignored);
        connection.reset();
        isOpen.store(false);
    }

    const std::string url = consoleURLText(globalText(kManagementConsoleURLKey, options.paths));
    log::log("Drassen webSocketURL: {}", log::loggable(url));
    // The context is set up completely before the Connection is made, since OpenSSL copies
    // settings such as the verify mode and the lowest protocol version into a session when it is
    // created.
    ssl::context tls(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    tls.set_verify_mode(ssl::verify_peer);
    boost::system::error_code caError;
    // Only remembered here: ended needs a Connection to schedule the retry, and none exists yet
    // for this attempt.
    std::string caFailure;
    // A named file replaces the system's authorities instead of adding to them, and one that fails
    // to load does not fall back to them. An empty setting counts as not set.
    if (const auto caFile = globalText(kManagementConsoleCAFileKey, options.paths); caFile && !caFile->empty()) {
        tls.load_verify_file(*caFile, caError);
        if (caError)
            caFailure = "The certificate authorities of " + *caFile + " cannot be read: " + unreadableCAFile(*caFile);
    } else {
        tls.set_default_verify_paths(caError);
        if (caError)
            caFailure = "The system's certificate authorities cannot be read: " + caError.message();
    }
    auto current = std::make_shared<Connection>(strand, std::move(tls), attempt);
    connection = current;
    log::log("Opening Connection...");

    auto address = consoleAddressOfURL(url);
    // A URL that cannot be used ends the attempt like a network failure does, so the settings are
    // read again after the retry delay and a corrected one takes effect without a restart.
    if (!address)
        return ended(current, false, address.error().reason);
    if (!caFailure.empty())
        return ended(current, false, caFailure);

    // The expected name has to be on the session before the handshake. verify_peer alone checks
    // the chain of authorities, not that the certificate belongs to this host.
    SSL* session = current->stream.next_layer().native_handle();
    X509_VERIFY_PARAM* check = SSL_get0_param(session);
    if (isIPAddress(address->host)) {
        // An address is checked against the certificate's IP entries; SNI carries host names only.
        X509_VERIFY_PARAM_set1_ip_asc(check, address->host.c_str());
    } else {
        // A wildcard must fill a whole label: "*" is accepted as the first label, "w*" is not.
        X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(check, address->host.c_str(), address->host.size());
        SSL_set_tlsext_host_name(session, address->host.c_str());
    }

    // Each step starts the next from its completion handler. The handlers hold the Connection
    // through current, and address is captured by value because the local one is gone once connect
    // returns.
    current->resolver.async_resolve(
        address->host, address->port,
        [this, current, address = *address](const boost::system::error_code& error,
                                            const asio::ip::tcp::resolver::results_type& results) {
            // Comes before the error test, here and in the later handlers: a lookup may succeed
            // after its attempt was replaced, and must not go on to connect.
            if (current->ended)
                return;
            if (error)
                return ended(current, false, error.message());
            auto& tcp = beast::get_lowest_layer(current->stream);
            tcp.expires_after(kConnectTimeLimit);
            tcp.async_connect(results, [this, current, address](const boost::system::error_code& error,
                                                                const asio::ip::tcp::endpoint&) {
                if (current->ended)
                    return;
                if (error)
                    return ended(current, false, error.message());
                // Sets the limit anew, so the TLS handshake gets its own 30 seconds however long
                // the TCP connection took.
                beast::get_lowest_layer(current->stream).expires_after(kConnectTimeLimit);
                current->stream.next_layer().async_handshake(
                    ssl::stream_base::client, [this, current, address](const boost::system::error_code& error) {
                        if (current->ended)
                            return;
                        if (error)
                            return ended(current, false, handshakeFailure(error, current->stream));
                        // From here the WebSocket layer's own timeout applies. Left running, the
                        // lower limit would cut off a quiet connection 30 seconds after the TLS
                        // handshake began.
                        beast::get_lowest_layer(current->stream).expires_never();
                        current->stream.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
                        current->stream.read_message_max(options.maximumMessageSize);
                        // Beast calls this from within a read and answers pings by itself, so only
                        // pongs are logged.
                        current->stream.control_callback([](websocket::frame_type kind, beast::string_view) {
                            if (kind == websocket::frame_type::pong)
                                log::log("WebSocket received pong");
                        });
                        current->stream.async_handshake(address.hostHeader, address.target,
                                                        [this, current](const boost::system::error_code& error) {
                                                            if (current->ended)
                                                                return;
                                                            if (error)
                                                                return ended(current, false, error.message());
                                                            opened(current);
                                                        });
                    });
            });
        });
}

void OVSatelliteServer::Core::opened(const std::shared_ptr<Connection>& current)
{
    log::log("Websocket Connected");
    current->open = true;
    // queueWrite tests the Connection's own flag on the strand; this copy lets other threads ask
    // without touching the connection.
    isOpen.store(true);
    read(current);
}

// Reads one whole message and calls itself from the completion, so there is never more than one
// read pending. The loop stops when the connection ends.
void OVSatelliteServer::Core::read(const std::shared_ptr<Connection>& current)
{
    current->stream.async_read(current->buffer, [this, current](const boost::system::error_code& error, std::size_t) {
        if (current->ended)
            return;
        // A proper WebSocket close and a failure differ only in the log line; both lead to a
        // retry.
        if (error)
            return ended(current, error == websocket::error::closed, error.message());
        if (current->stream.got_text()) {
            // Copied out because the buffer is emptied below, possibly before the queue gets to
            // the message.
            std::string text = beast::buffers_to_string(current->buffer.data());
            // Handling moves off the strand so that slow log queries do not hold up reads and
            // writes. The weak pointer lets a block that runs after the server is gone do nothing.
            requests->async([weak = weak_from_this(), text = std::move(text)] {
                if (auto core = weak.lock())
                    core->handleText(text);
            });
        } else {
            log::log("Ignoring a binary frame of {} bytes from the console", current->buffer.size());
        }
        // Without this the next message would be appended to this one.
        current->buffer.consume(current->buffer.size());
        read(current);
    });
}

void OVSatelliteServer::Core::queueWrite(std::string text)
{
    // Without a connection the message is lost; an attempt that is not open yet refuses it.
    if (!connection)
        return;
    if (!connection->open) {
        log::log("Error sending string. {}", "The connection to the console is not open yet");
        return;
    }
    // With A in flight, B and C are only appended, giving A, B, C. A's completion removes A and
    // starts B, so messages go out in the order they were queued.
    connection->writes.push_back(std::move(text));
    if (!connection->writing)
        writeNext(connection);
}

// Needs a non-empty queue and no write in flight; a WebSocket stream allows one write at a time.
void OVSatelliteServer::Core::writeNext(const std::shared_ptr<Connection>& current)
{
    // One write in flight: the next starts from this one's completion.
    current->writing = true;
    current->stream.text(true);
    // asio::buffer refers to the string without copying it. Appending to a deque leaves references
    // to its elements valid, so later messages may be queued meanwhile.
    current->stream.async_write(asio::buffer(current->writes.front()),
                                [this, current](const boost::system::error_code& error, std::size_t) {
                                    current->writing = false;
                                    if (current->ended)
                                        return;
                                    if (error) {
                                        log::log("Error sending string. {}", error.message());
                                        // Messages still queued are dropped with this Connection
                                        // and are not carried over to the next one.
                                        return ended(current, false, error.message());
                                    }
                                    current->writes.pop_front();
                                    if (!current->writes.empty())
                                        writeNext(current);
                                });
}

// The common end of a failed or closed attempt. A failed write and the pending read may both
// report the same broken connection, but only the first call gets past the flag, so it is logged
// once and retried once.
void OVSatelliteServer::Core::ended(const std::shared_ptr<Connection>& current, bool closed, const std::string& reason)
{
    if (current->ended)
        return;
    // Set before the socket is closed, since closing completes the pending operations with an
    // error and their handlers must find the flag.
    current->ended = true;
    if (closed)
        log::log("WebSocket closed");
    else
        log::log(":( Websocket Failed With Error {}", log::loggable(reason));
    boost::system::error_code ignored;
    current->resolver.cancel();
    beast::get_lowest_layer(current->stream).socket().close(ignored);
    // Clears the shared state only if it still belongs to this attempt, so a newer connection is
    // left alone.
    if (connection == current) {
        connection.reset();
        isOpen.store(false);
    }
    // One retry per attempt, and none for an attempt that a newer one has replaced.
    if (current->generation != generation || stopped)
        return;
    retryTimer.expires_after(options.retryDelay);
    retryTimer.async_wait([this, attempt = current->generation](const boost::system::error_code& error) {
        // A cancelled wait arrives here with an error. The other two tests catch a wait that had
        // already expired when a new attempt or stop came.
        if (error || attempt != generation || stopped)
            return;
        connect();
    });
}

// Runs on the strand, posted by the destructor. It leaves no timer or socket operation pending, so
// that the I/O loop can run out of work, and unlike ended it schedules nothing.
void OVSatelliteServer::Core::stop()
{
    stopped = true;
    retryTimer.cancel();
    if (connection) {
        connection->ended = true;
        boost::system::error_code ignored;
        connection->resolver.cancel();
        beast::get_lowest_layer(connection->stream).socket().close(ignored);
        connection.reset();
        isOpen.store(false);
    }
}

void OVSatelliteServer::Core::send(const Json& message)
{
    // The text is made on the caller's thread, so the posted step does not depend on the message
    // still existing.
    std::string text = messageText(message);
    // JSON escapes every control character inside its strings, so the text is safe in a log line
    // as it stands (its own line breaks are the pretty-printing's).
    log::log("Sending JSON {}", text);
    asio::post(strand, [this, text = std::move(text)]() mutable { queueWrite(std::move(text)); });
}

void OVSatelliteServer::Core::handleText(const std::string& text)
{
    log::log("Received JSON \"{}\"", log::loggable(text));
    Json value = parseFrameText(text);
    // With the default handler, dump throws on invalid UTF-8; replace writes a substitute
    // character instead. This comes before consoleRequestOf because the value is moved into it.
    log::log("Received object: {}",
             value.is_discarded() ? std::string("(null)") : value.dump(-1, ' ', false, Json::error_handler_t::replace));
    auto request = consoleRequestOf(std::move(value));
    if (!request) {
        log::log("Ignoring a message from the console that is not a JSON object");
        return;
    }
    const std::weak_ptr<Core> weak = weak_from_this();
    const std::string& endPoint = request->endPoint;
    if (endPoint == kStartScanEndPoint) {
        // The request is copied because the local one ends with handleText, before the main queue
        // may reach the block.
        dispatch::mainQueue().async([weak, request = *request] {
            auto core = weak.lock();
            if (!core)
                return;
            // The reply may come long after this block, so it takes the weak pointer again and
            // does not keep the Core alive. The error is not passed on; the answer carries only
            // whether the scan started.
            core->delegate.doQuickScanWithReply([weak, request](std::optional<Error>, bool started) {
                if (auto core = weak.lock())
                    core->send(startScanAnswer(core->machineUUID, request, started));
            });
        });
    } else if (endPoint == kRequestDeviceInfoEndPoint) {
        send(deviceInfoMessage(deviceRecord()));
    } else if (endPoint == kStartUpdateEndPoint) {
        // Cleared before the update is handed to the main queue. Cleared later, it could wipe out
        // the mark of a first progress already reported, and the acknowledgement would be sent
        // twice.
        sentDefsUpdateStartedMessage.store(false);
        dispatch::mainQueue().async([weak] {
            if (auto core = weak.lock())
                core->delegate.doUpdateDefsShouldRemoveExistingDB(false);
        });
    } else if (endPoint == kGetScanLogsEndPoint || endPoint == kGetUpdateLogsEndPoint) {
        // The clock is read once for each request, and date texts from the console are parsed by
        // the same function as dates a user enters.
        const LogRange range = logRangeOfRequest(request->object, options.clock(), [](const std::string& text) {
            return OVUtils::parseDateFromUserEnteredString(text);
        });
        const std::uint64_t maxResults = maxResultsOfRequest(request->object);
        Json logs = endPoint == kGetScanLogsEndPoint ? scanLogEntries(maxResults, range.from, range.to)
                                                     : updateLogEntries(maxResults, range.from, range.to);
        send(logAnswer(endPoint, machineUUID, *request, std::move(logs)));
    } else {
        log::log("Ignoring a message from the console with the unknown endPoint \"{}\"", log::loggable(endPoint));
    }
}

Json OVSatelliteServer::Core::scanLogEntries(std::uint64_t maxResults, std::optional<Date> from,
                                            std::optional<Date> to) const
{
    Json logs = Json::array();
    auto store = OVLogger::sharedInstanceReadOnlyFromPath(storeFile);
    auto events = store->getScanEventsAscending(true, from, to, maxResults);
    // A failed query gives an empty list, so the console still gets an answer but cannot tell the
    // failure from a range without scans.
    if (!events)
        return logs;
    const std::filesystem::path quarantine = options.paths.quarantine();
    for (const OVLoggerScanEvent& event : *events) {
        Json infections = Json::array();
        // If the items cannot be read, the scan is still listed, with no infections.
        if (auto items = store->getInfectedItemsForScanEventID(event.logID)) {
            for (const OVLoggerInfectedItem& item : *items) {
                const std::string currentPath = item.currentPath.value_or("");
                struct stat info {};
                // lstat looks at the path itself, so a symbolic link counts as existing even if
                // its target is gone. An empty path is never looked up and counts as not existing.
                const bool exists = !currentPath.empty() && ::lstat(currentPath.c_str(), &info) == 0;
                infections.push_back(infectionRecord(item, infectionStateText(currentPath, quarantine, exists)));
            }
        }
        logs.push_back(scanEntry(event, std::move(infections)));
    }
    return logs;
}

Json OVSatelliteServer::Core::updateLogEntries(std::uint64_t maxResults, std::optional<Date> from,
                                              std::optional<Date> to) const
{
    Json logs = Json::array();
    auto store = OVLogger::sharedInstanceReadOnlyFromPath(storeFile);
    auto events = store->getAllDefsUpdateEventsAscending(true, from, to, maxResults);
    if (!events)
        return logs;
    for (const OVLoggerDefsUpdateEvent& event : *events)
        logs.push_back(updateEntry(event));
    return logs;
}

unsigned OVSatelliteServer::Core::currentState() const
{
    auto store = OVLogger::sharedInstanceReadOnlyFromPath(storeFile);
    auto last = store->getLastScanForPath("System");
    // A failed query is treated like a store that has no system scan.
    return machineStateOfLastSystemScan(last ? *last : std::nullopt);
}

DeviceRecord OVSatelliteServer::Core::deviceRecord() const
{
    const Paths& paths = options.paths;
    DeviceRecord device;
    device.serialNumber = OVUtils::getMachineSerialNumber(paths);
    device.hostName = OVUtils::getMachineHostName(paths);
    // Taken from the value read once at construction, so it is the same in every message of this
    // object; the host name, definitions version and state are looked up afresh.
    device.machineUUID = machineUUID;
    device.dbVersion = OVDefsUpdater::getCurrentDefsVersionString(OVUtils::shouldGetClamAVDefs(paths), paths);
    device.ipAddress = satelliteIPv4Address(machine::ipv4Addresses());
    device.modelName = OVUtils::getMachineModelName(paths);
    device.version = options.version;
    device.state = currentState();
    return device;
}

// ---- the object ----

OVSatelliteServer::OVSatelliteServer(OVSatelliteServerDelegate& delegate, OVSatelliteServerOptions options)
    : requests_(dispatch::SerialQueue::create("Quarn.SatelliteRequests")),
      core_(std::make_shared<Core>(delegate, std::move(options)))
{
    // Set before the thread starts, since read uses it on that thread without a lock.
    core_->requests = requests_.get();
    Core* core = core_.get();
    core_->thread = std::thread([core] {
        // Signals sent to the process are the program's own threads' to handle.
        sigset_t all;
        sigfillset(&all);
        // Changes the mask of this thread only; the threads that existed before keep theirs.
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        // Linux allows 15 characters and a terminating null for a thread name. This one has
        // exactly 15; a longer one would be refused and the thread would keep its old name.
        pthread_setname_np(pthread_self(), "Quarn.Satellite");
        core->io.run();
    });
}

// stop is posted while the guard still holds the loop, then the guard is released and run() can
// return. On the I/O thread itself the join would wait for its own caller.
OVSatelliteServer::~OVSatelliteServer()
{
    Core* core = core_.get();
    asio::post(core->strand, [core] { core->stop(); });
    core->work.reset();
    // The thread ends once the closed connection's handlers have run.
    core->thread.join();
}

// Success means that the attempt was posted, not that the console was reached.
Expected<void> OVSatelliteServer::runSatelliteServer()
{
    connectToWebSocketServer();
    return {};
}

void OVSatelliteServer::connectToWebSocketServer()
{
    Core* core = core_.get();
    // Posting keeps connect on the strand whatever thread calls. Two quick calls make two
    // attempts, the second of which replaces the first.
    asio::post(core->strand, [core] { core->connect(); });
}

void OVSatelliteServer::sendMessageToDrassenServer(const Json& message)
{
    core_->send(message);
}

void OVSatelliteServer::systemScanFinishedWithResults(const Dictionary& results)
{
    // Only whether the results are empty reaches the message; their contents are not looked at.
    core_->send(scanCompleteMessage(core_->machineUUID, !results.empty()));
}

void OVSatelliteServer::defsUpdateFinishedWithResult(std::uint64_t result)
{
    core_->send(updateCompleteMessage(core_->machineUUID, result));
}

void OVSatelliteServer::updateProgressForDefsUpdateWithPercentDone(protocols::Number, const std::optional<std::string>&)
{
    // exchange returns the old value, so among progress reports from several threads just one sees
    // false and sends. The percentage and the text are not used.
    if (!core_->sentDefsUpdateStartedMessage.exchange(true))
        core_->send(startUpdateAcknowledgement(core_->machineUUID));
}

Json OVSatelliteServer::getScanLogEntries(std::uint64_t maxResults, std::optional<Date> fromDate,
                                          std::optional<Date> toDate) const
{
    return core_->scanLogEntries(maxResults, fromDate, toDate);
}

Json OVSatelliteServer::getUpdateLogEntries(std::uint64_t maxResults, std::optional<Date> fromDate,
                                            std::optional<Date> toDate) const
{
    return core_->updateLogEntries(maxResults, fromDate, toDate);
}

unsigned OVSatelliteServer::getCurrentState() const
{
    return core_->currentState();
}

DeviceRecord OVSatelliteServer::deviceRecord() const
{
    return core_->deviceRecord();
}

bool OVSatelliteServer::sentDefsUpdateStartedMessage() const
{
    return core_->sentDefsUpdateStartedMessage.load();
}

bool OVSatelliteServer::isConnectedForTesting() const
{
    // A snapshot: the connection may end before a send that follows reaches the strand, and that
    // message is then lost.
    return core_->isOpen.load();
}

}  // namespace ov::cli
