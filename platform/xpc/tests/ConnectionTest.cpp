/*
 * Runs Connection and Listener end to end over Unix sockets in a temporary folder, against a
 * service in this process, a separate peer program, or raw sockets on which the test writes its
 * own bytes. In-process services, and the clients of the first fixture, have their handlers on the
 * main dispatch queue, which the test thread drives while it waits in waitFor. An asynchronous
 * call's answer lands in an Outcome, which the test waits for before checking it. Raw-socket tests
 * go through or break the greeting exchange, send bad or excessive input, then check how the
 * connection ends and what was logged. The last fixture gives the client a queue of its own, so
 * that callers can block on other threads while the test thread keeps the service running.
 */
#include "platform/dispatch/Dispatch.h"
#include "platform/xpc/Connection.h"
#include "platform/xpc/Listener.h"
#include "platform/xpc/XpcError.h"
#include "platform/xpc/tests/TestInterface.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

extern char** environ;

namespace ov::xpc {
namespace {

using namespace ov::xpc::testing;
using std::chrono::seconds;

// An upper bound for waits, not a delay: a wait ends as soon as its condition holds, so a long
// limit costs time only when a test fails. It also bounds blocking calls and the poll on a raw
// socket.
constexpr auto kTimeLimit = std::chrono::milliseconds(20000);

// Runs queued work on the test thread between checks of the condition and returns false when the
// time limit passes first. Handlers on the main queue make progress in here, so a test that
// blocked in some other way would stall its own service.
bool waitFor(const std::function<bool()>& condition)
{
    return dispatch::runMainUntil(condition, kTimeLimit);
}

// Errors carry their code as a plain integer, so the enum value needs a cast before the two can be
// compared.
std::int64_t codeOf(XpcErrorCode code)
{
    return static_cast<std::int64_t>(code);
}

// Replaces the queue and keeps the other options, so a test's bound such as maxQueuedFrames = 64
// survives the call.
ConnectionOptions onMainQueue(ConnectionOptions options = {})
{
    options.queue = &dispatch::mainQueue();
    return options;
}

// An in-process service speaking the test interface; all its state lives on the main queue.
class Service {
public:
    // Puts both the accept callback and the handlers of accepted connections on the main queue. If
    // the listener can't be created, the test is marked failed and listener_ stays null.
    explicit Service(std::filesystem::path path, ConnectionOptions connectionOptions = {}) : path_(std::move(path))
    {
        ListenerOptions options;
        options.queue = &dispatch::mainQueue();
        options.connection = onMainQueue(std::move(connectionOptions));
        // The callback holds a raw pointer to this object, so a Service has to stay at its address
        // for as long as the listener lives.
        auto listener = Listener::create(path_, [this](std::unique_ptr<Connection> connection) { accept(std::move(connection)); },
                                         options);
        EXPECT_TRUE(listener) << listener.error().reason;
        if (listener)
            listener_ = std::move(*listener);
    }

    // Read when a connection is accepted, so setting it affects later connections and leaves
    // earlier ones alone.
    bool refuse = false;
    // Accepted connections are kept unresumed, for the test to resume.
    bool holdAcceptance = false;
    // Arguments of the record calls in the order they ran. Tests that expect a call to be refused
    // check that this is still empty.
    std::vector<std::int64_t> recorded;
    // Replies held back to keep their calls open. Destroying one unanswered would answer the
    // caller with ReplyDropped, as the kDrop method shows.
    std::vector<Reply> parked;
    // Kept in order of acceptance and not removed when they end, so a test can index them: [0] is
    // the first client, [1] the second.
    std::vector<std::unique_ptr<Connection>> connections;
    // Results of the events sent by kSubscribe. Its loop stops at the first failed send, so back()
    // tells whether the latest run was cut short.
    std::vector<Expected<void>> eventResults;

private:
    // Gives the connection its exports before resuming it, because calls can arrive from then on
    // and need their handlers in place.
    void accept(std::unique_ptr<Connection> connection)
    {
        if (refuse) {
            // The connection is ended without having been resumed and is destroyed on return. The
            // client must see this as Invalidated, not as an interruption it could recover from.
            connection->invalidate();
            return;
        }
        Connection* self = connection.get();  // owned by connections, which outlives its handlers
        // Handlers read their arguments without checking count or type. That relies on calls being
        // matched against the method's declaration first: a mismatch is answered with BadMessage
        // and doesn't reach a handler.
        Exports exports;
        exports.on(kEcho, [](IncomingCall call) { call.reply.send({call.arguments[0]}); });
        exports.on(kAdd, [](IncomingCall call) {
            call.reply.send({*call.arguments[0].asInteger() + *call.arguments[1].asInteger()});
        });
        exports.on(kRecord, [this](IncomingCall call) { recorded.push_back(*call.arguments[0].asInteger()); });
        // Answers with one value that is itself an array, so callers look at element 0 of the
        // reply. With nothing recorded, that element is an empty array.
        exports.on(kRecorded, [this](IncomingCall call) {
            WireArray values(recorded.begin(), recorded.end());
            call.reply.send({std::move(values)});
        });
        // The handler returns at once and the reply moves into the callback of the nested call.
        // The connection can therefore run other calls while the client's answer is outstanding.
        exports.on(kAskClient, [self](IncomingCall call) {
            self->call(kWhoAreYou, {}, [reply = std::move(call.reply)](Expected<WireArray> answer) mutable {
                // A failed nested call is turned into text, so the outer caller still gets a
                // successful reply that says what went wrong.
                reply.send({answer ? (*answer)[0] : WireValue("no answer: " + answer.error().reason)});
            });
        });
        // Moving the reply out of the call is what keeps it open after the handler returns.
        exports.on(kHang, [this](IncomingCall call) { parked.push_back(std::move(call.reply)); });
        // The reply dies with the call when the handler returns, which the caller sees as
        // ReplyDropped.
        exports.on(kDrop, [](IncomingCall) {});
        // An integer is not what this method declares as its reply, so the caller gets BadMessage
        // instead of the value.
        exports.on(kBadReply, [](IncomingCall call) { call.reply.send({42}); });
        exports.on(kReadFile, [](IncomingCall call) {
            char buffer[64];
            // Reads from offset 0 whatever the descriptor's own position is, and takes at most 64
            // bytes.
            const ssize_t count = ::pread(call.arguments[0].asFileDescriptor()->get(), buffer, sizeof buffer, 0);
            // A failed read returns -1, which the clamp turns into 0, so the reply is then empty
            // data instead of a range that ends before it starts.
            call.reply.send({ov::Data(buffer, buffer + std::max<ssize_t>(count, 0))});
        });
        // Sends its events in one go without giving the main queue back, so a client that doesn't
        // read fills the outgoing queue. The first refused send ends the loop: asking for 20
        // normally gives 20 results, asking for 100000 ends early once the queue is full.
        exports.on(kSubscribe, [this, self](IncomingCall call) {
            for (std::int64_t i = 0; i < *call.arguments[0].asInteger(); ++i) {
                eventResults.push_back(self->send(kEvent, {ov::Data(1024, 7)}));
                if (!eventResults.back())
                    break;
            }
        });
        // Answers with the size of the array, which shows that the objects inside it were accepted
        // and decoded.
        exports.on(kItems, [](IncomingCall call) {
            call.reply.send({static_cast<std::int64_t>(call.arguments[0].asArray()->size())});
        });
        connection->setExports(std::move(exports));
        // When acceptance is held, the connection is stored unresumed and the test calls resume()
        // itself through connections.
        if (!holdAcceptance)
            connection->resume();
        connections.push_back(std::move(connection));
    }

    std::filesystem::path path_;
    // Declared last, so it is destroyed first: the listener is gone before the connections and the
    // other state its callback uses.
    std::unique_ptr<Listener> listener_;
};

// A call's outcome, filled in on the main queue.
struct Outcome {
    // Counted apart from the reply, because a second answer would overwrite the first and go
    // unnoticed.
    int calls = 0;
    // Two layers: the optional says whether an answer came, the Expected inside whether it was a
    // success. Hence *reply is tested for success and **reply is the array of values.
    std::optional<Expected<WireArray>> reply;

    // The handler points back at this object, so the Outcome must not move or be destroyed while
    // its call is open. Tests with many calls size their vector first and take the handlers
    // afterwards.
    ReplyHandler handler()
    {
        return [this](Expected<WireArray> result) {
            ++calls;
            reply = std::move(result);
        };
    }
    bool done() const { return reply.has_value(); }
};

// Runs the peer program as a real process, for tests that need another pid or a sudden death. The
// first argument picks its role, for example "server" with the socket path as the second. The
// process is killed and reaped no later than the end of this object.
class ChildProcess {
public:
    ChildProcess(std::vector<std::string> arguments, int handOverFd = -1)
    {
        int input[2];
        // Close-on-exec keeps the write end out of the child. Had the child inherited it, its
        // standard input could not reach end of file when this process closes its own copy.
        EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
        // Kept open for the life of this object, so the child's standard input doesn't end while
        // the test still needs it.
        stdinWrite_ = input[1];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicate on descriptor 0 doesn't carry the close-on-exec flag, so it survives the
        // exec while the original does not.
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        // Descriptor 3 is where socket activation by systemd starts its numbering, right after the
        // three standard streams.
        if (handOverFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, handOverFd, 3);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(XPC_TEST_PEER_PATH));
        // The pointers refer to the by-value parameter's strings, which live until the constructor
        // returns and so outlast the spawn.
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        // A copy of the environment is extended, so the variable added for the child doesn't
        // appear in the test process.
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry)
            environment.emplace_back(*entry);
        // Tells the child how many descriptors were handed over, here the one placed on 3.
        if (handOverFd >= 0)
            environment.emplace_back("LISTEN_FDS=1");
        std::vector<char*> envp;
        // Pointers are taken once the list is complete. Adding a string later could reallocate the
        // vector and leave pointers to short strings dangling.
        for (auto& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, XPC_TEST_PEER_PATH, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
    }
    ~ChildProcess()
    {
        ::close(stdinWrite_);
        // The check matters because kill() leaves pid_ at 0, and signalling pid 0 would hit the
        // test's whole process group.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Waits for the process to be gone before returning, so its sockets are closed by then. pid()
    // is 0 afterwards.
    void kill()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
    int stdinWrite_ = -1;
};

// Probes for a live listener by connecting and closing again. The file's existence would not do: a
// killed server leaves its socket file behind, and connecting to that is refused. The server sees
// the probe as one short extra connection.
bool canConnect(const std::filesystem::path& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds. The address was zeroed, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Standard error redirected to a file for the life of the object.
class StderrCapture {
public:
    // Works on descriptor 2 itself, so output is caught however it is written, including from
    // other threads. The original is kept as a duplicate in saved_.
    explicit StderrCapture(const std::filesystem::path& file) : file_(file)
    {
        saved_ = ::dup(2);
        // O_TRUNC lets successive cases share one file name, each starting from an empty log.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    // Ends the capture before reading, so output written after this call goes to the real standard
    // error and is not in the result.
    std::string text()
    {
        restore();
        return ov::testing::readFile(file_);
    }

private:
    // Runs from both text() and the destructor; setting saved_ to -1 makes the second run do
    // nothing.
    void restore()
    {
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
    }
    std::filesystem::path file_;
    int saved_ = -1;
};

// Counts occurrences, not lines. With "\n" as the needle, that is the number of finished lines.
// The search moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
std::size_t countLines(const std::string& text, std::string_view needle)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// Gives each test a fresh folder and socket path. A Service or client made in the test body is
// destroyed before the folder, which belongs to the fixture.
class XpcConnectionTest : public ::testing::Test {
protected:
    // Resumes at once, so it suits clients without exports or handlers. Tests that need those call
    // Connection::connect themselves and set them before resume().
    std::unique_ptr<Connection> client(ConnectionOptions options = {})
    {
        auto connection = Connection::connect(socket_, onMainQueue(std::move(options)));
        connection->resume();
        return connection;
    }

    // Looks synchronous but drives the main queue while waiting, so the in-process service can
    // answer. Connection::callAndWait, used by the last fixture, blocks the calling thread
    // instead.
    Expected<WireArray> callAndWait(Connection& connection, const MethodSpec& method, WireArray arguments)
    {
        Outcome outcome;
        connection.call(method, std::move(arguments), outcome.handler());
        EXPECT_TRUE(waitFor([&] { return outcome.done(); })) << method.selector;
        // A timeout has already failed the test; returning an error lets callers check the result
        // in the usual way instead of reading an empty optional.
        if (!outcome.done())
            return failXpc(XpcErrorCode::Interrupted, "time limit");
        return std::move(*outcome.reply);
    }

    ov::testing::TempDir temp_;
    // Must stay below temp_, which it is built from. The folders under it don't exist at first, so
    // creating them is left to the listener or to tests that bind the path themselves.
    std::filesystem::path socket_ = temp_ / "run/orvanta/com.example.test";
};

TEST_F(XpcConnectionTest, RoundTripOfEveryValueKind)
{
    Service service(socket_);
    auto connection = client();
    // Values picked for their edges: a null, a negative number, 2^63, which is one more than a
    // signed 64-bit integer can hold, a fraction, text beyond ASCII, and data with both a zero
    // byte and 255.
    const WireValue sample = WireDictionary{{"n", WireValue()}, {"i", -3}, {"u", std::uint64_t{1} << 63}, {"r", 2.5},
                                            {"s", "caf\xc3\xa9"}, {"d", ov::Data{0, 255}}, {"t", ov::Date{1.0}},
                                            {"a", WireArray{true, false}}};
    auto reply = callAndWait(*connection, kEcho, {sample});
    ASSERT_TRUE(reply) << reply.error().reason;
    EXPECT_EQ(*reply, WireArray{sample});

    auto sum = callAndWait(*connection, kAdd, {40, 2});
    ASSERT_TRUE(sum);
    EXPECT_EQ((*sum)[0], WireValue(42));

    // The class name has to be one this method allows. "TestItem" is accepted here, while "Other"
    // ends the connection in the bad-frame test.
    auto items = callAndWait(*connection, kItems, {WireArray{CodedObject{"TestItem", {{"path", "/a"}}}}});
    ASSERT_TRUE(items) << items.error().reason;
    EXPECT_EQ((*items)[0], WireValue(1));
}

TEST_F(XpcConnectionTest, ListenerSetsUpItsFolderAndSocketModes)
{
    ::umask(077);
    // Under umask 077 a folder requested with mode 0777 would come out as 0700. Getting 0755 and
    // 0666 below shows that the listener doesn't leave its modes to the umask.
    Service service(socket_);
    ::umask(022);
    struct stat folder {}, socket {};
    ASSERT_EQ(::lstat(socket_.parent_path().c_str(), &folder), 0);
    ASSERT_EQ(::lstat(socket_.c_str(), &socket), 0);
    // The mask drops the file type bits but keeps set-id and sticky bits, so one of those set by
    // mistake would fail the check too.
    EXPECT_EQ(folder.st_mode & 07777, 0755u);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));
    EXPECT_EQ(socket.st_mode & 07777, 0666u);
}

TEST_F(XpcConnectionTest, ListenerPathProblemsFailClearly)
{
    const auto regular = temp_.writeFile("regular", "x");
    const auto busy = temp_ / "busy";
    // Stays alive through the loop, so that the busy path really has a listener behind it.
    Service running(busy);
    // A Unix socket address holds 108 bytes including the terminating zero, so 107 is the longest
    // path. The 120 characters exceed that on their own.
    const std::string tooLong = (temp_.path() / std::string(120, 'x')).string();
    const struct {
        const char* name;
        std::filesystem::path path;
        const char* reason;
    } cases[] = {
        {"too long", tooLong, "a socket address holds 1 to 107"},
        {"not a socket", regular, "exists and is not a socket"},
        {"someone listening", busy, "another process is listening"},
        {"folder is a file", regular / "socket", "is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto listener = Listener::create(c.path, [](std::unique_ptr<Connection>) {});
        ASSERT_FALSE(listener);
        EXPECT_NE(listener.error().reason.find(c.reason), std::string::npos) << listener.error().reason;
    }
    // The refused path was left alone: a listener may replace a stale socket but must not delete
    // an ordinary file.
    EXPECT_EQ(ov::testing::readFile(regular), "x");
}

TEST_F(XpcConnectionTest, StaleSocketIsReplaced)
{
    {
        // Creates the folder and then goes away, leaving the path for the test's own socket.
        Service first(socket_);
    }
    // A socket file nobody listens on, as a crashed service leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    // Binding fails when the path exists, so this also checks that the first service removed its
    // socket file. Closing the descriptor afterwards doesn't remove the new file, which makes it
    // stale.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    Service second(socket_);
    auto connection = client();
    EXPECT_TRUE(callAndWait(*connection, kAdd, {1, 1}));
}

TEST_F(XpcConnectionTest, ServerCallsTheClientBackAndTheAnswerArrivesLater)
{
    Service service(socket_);
    // Made without client(), because the exports must be in place before the connection is
    // resumed.
    auto connection = Connection::connect(socket_, onMainQueue());
    Exports exports;
    std::optional<Reply> held;
    // Taking the reply out leaves the server's question open after the handler returns, until the
    // test sends the answer below.
    exports.on(kWhoAreYou, [&](IncomingCall call) { held = std::move(call.reply); });
    connection->setExports(std::move(exports));
    connection->resume();

    Outcome outcome;
    connection->call(kAskClient, {}, outcome.handler());
    ASSERT_TRUE(waitFor([&] { return held.has_value(); }));
    // Other calls go on while the server waits for the client's answer.
    EXPECT_TRUE(callAndWait(*connection, kAdd, {2, 3}));
    // Still open, since the server answers this call from the callback of its own call to the
    // client.
    EXPECT_FALSE(outcome.done());
    held->send({"the client"});
    ASSERT_TRUE(waitFor([&] { return outcome.done(); }));
    ASSERT_TRUE(*outcome.reply);
    EXPECT_EQ((**outcome.reply)[0], WireValue("the client"));
}

TEST_F(XpcConnectionTest, EveryCallGetsExactlyOneAnswer)
{
    Service service(socket_);
    auto connection = client();
    const struct {
        const char* name;
        MethodSpec method;
        WireArray arguments;
        XpcErrorCode code;
    } cases[] = {
        {"handler drops the reply", kDrop, {}, XpcErrorCode::ReplyDropped},
        {"reply of the wrong type", kBadReply, {}, XpcErrorCode::BadMessage},
        {"arguments of the wrong type", kAdd, {"a", 1}, XpcErrorCode::BadMessage},
        {"method without a reply", kRecord, {1}, XpcErrorCode::BadMessage},
    };
    // Sized up front, because each handler keeps the address of its element.
    std::vector<Outcome> outcomes(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        connection->call(cases[i].method, cases[i].arguments, outcomes[i].handler());
    ASSERT_TRUE(waitFor([&] { return std::all_of(outcomes.begin(), outcomes.end(), [](auto& o) { return o.done(); }); }));
    // Gives a second answer the chance to arrive before the counts are checked.
    dispatch::drainMainQueueForTesting();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(outcomes[i].calls, 1);
        ASSERT_FALSE(*outcomes[i].reply);
        // The wrong argument types are caught without ending the connection, unlike the same
        // mismatch arriving in a raw frame, so the client refuses the call itself.
        EXPECT_EQ(outcomes[i].reply->error().code, codeOf(cases[i].code)) << outcomes[i].reply->error().reason;
    }
    // The connection is still in use after all of them.
    EXPECT_TRUE(callAndWait(*connection, kAdd, {1, 2}));
}

TEST_F(XpcConnectionTest, DestroyingTheConnectionMidCallAnswersTheCall)
{
    Service service(socket_);
    auto connection = client();
    Outcome outcome;
    connection->call(kHang, {}, outcome.handler());
    // Waits until the service holds the reply, so the connection is really destroyed in the middle
    // of a call.
    ASSERT_TRUE(waitFor([&] { return service.parked.size() == 1; }));
    connection.reset();
    ASSERT_TRUE(waitFor([&] { return outcome.done(); }));
    // The answer still comes through the main queue after the Connection object is gone.
    EXPECT_EQ(outcome.reply->error().code, codeOf(XpcErrorCode::Invalidated));
    // The service's late reply goes nowhere and harms nothing.
    service.parked.front().send({"late"});
    ASSERT_TRUE(waitFor([&] { return service.connections.front()->isInvalidated(); }));
}

TEST_F(XpcConnectionTest, OneClientsCallsRunInOrder)
{
    Service service(socket_);
    auto connection = client();
    for (int i = 0; i < 500; ++i)
        ASSERT_TRUE(connection->send(kRecord, {i}));
    // Queued behind the 500 sends, so its answer shows what had run by then; no separate wait for
    // the sends is needed.
    auto recorded = callAndWait(*connection, kRecorded, {});
    ASSERT_TRUE(recorded);
    WireArray expected;
    for (int i = 0; i < 500; ++i)
        expected.push_back(i);
    EXPECT_EQ(*(*recorded)[0].asArray(), expected);
}

TEST_F(XpcConnectionTest, RefusedConnectionIsInvalidatedNotInterrupted)
{
    Service service(socket_);
    // Set before the client connects, since the service reads it at acceptance.
    service.refuse = true;
    auto connection = Connection::connect(socket_, onMainQueue());
    int interrupted = 0, invalidated = 0;
    connection->setInterruptionHandler([&] { ++interrupted; });
    connection->setInvalidationHandler([&] { ++invalidated; });
    connection->resume();
    Outcome outcome;
    connection->call(kAdd, {1, 2}, outcome.handler());
    // Waits for both, because the test doesn't rely on whether the call's answer or the
    // invalidation handler comes first.
    ASSERT_TRUE(waitFor([&] { return outcome.done() && invalidated == 1; }));
    EXPECT_EQ(outcome.reply->error().code, codeOf(XpcErrorCode::Invalidated));
    EXPECT_TRUE(connection->isInvalidated());
    // Invalidation is final: a later call is still answered through its handler, while a send
    // reports the error as its return value.
    auto later = callAndWait(*connection, kAdd, {1, 2});
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().code, codeOf(XpcErrorCode::Invalidated));
    auto sent = connection->send(kRecord, {1});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, codeOf(XpcErrorCode::Invalidated));
    EXPECT_EQ(interrupted, 0);
}

TEST_F(XpcConnectionTest, ServerKilledMidCallInterruptsAndTheNextCallReconnects)
{
    // A separate process is needed here: the case is a peer that dies without saying
    // "invalidated".
    auto server = std::make_unique<ChildProcess>(std::vector<std::string>{"server", socket_.string()});
    ASSERT_TRUE(waitFor([&] { return canConnect(socket_); }));
    auto connection = Connection::connect(socket_, onMainQueue());
    int interrupted = 0, invalidated = 0;
    connection->setInterruptionHandler([&] { ++interrupted; });
    connection->setInvalidationHandler([&] { ++invalidated; });
    connection->resume();
    const pid_t firstPid = server->pid();
    EXPECT_EQ(connection->peer()->pid, firstPid);

    Outcome hanging;
    connection->call(kHang, {}, hanging.handler());
    // Calls run in order, so once this echo is answered the server holds the hanging call.
    ASSERT_TRUE(callAndWait(*connection, kEcho, {"ready"}));
    EXPECT_FALSE(hanging.done());
    server->kill();
    ASSERT_TRUE(waitFor([&] { return hanging.done() && interrupted == 1; }));
    EXPECT_EQ(hanging.calls, 1);
    // Interrupted, not Invalidated: the connection object stays usable, as the next call shows.
    EXPECT_EQ(hanging.reply->error().code, codeOf(XpcErrorCode::Interrupted));

    // Listens on the same path, where the killed server has left its stale socket file to be
    // replaced.
    server = std::make_unique<ChildProcess>(std::vector<std::string>{"server", socket_.string()});
    ASSERT_TRUE(waitFor([&] { return canConnect(socket_); }));
    // Nothing is done to the client in between: the call itself makes it connect again.
    auto again = callAndWait(*connection, kEcho, {"again"});
    ASSERT_TRUE(again) << again.error().reason;
    EXPECT_EQ((*again)[0], WireValue("again"));
    // The peer's identity follows the reconnection instead of staying with the dead process.
    EXPECT_EQ(connection->peer()->pid, server->pid());
    EXPECT_EQ(interrupted, 1);
    EXPECT_EQ(invalidated, 0);
    dispatch::drainMainQueueForTesting();
    EXPECT_EQ(hanging.calls, 1);
}

TEST_F(XpcConnectionTest, PeerIdentityIsCapturedAtAccept)
{
    Service service(socket_);
    ChildProcess child({"client", socket_.string()});
    ASSERT_TRUE(waitFor([&] { return service.connections.size() == 1; }));
    auto peer = service.connections.front()->peer();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, child.pid());
    EXPECT_EQ(peer->uid, ::getuid());
    EXPECT_EQ(peer->gid, ::getgid());
    // Compared with the canonical path, so a symbolic link on the way to the test binary makes no
    // difference.
    EXPECT_EQ(peer->executable, std::filesystem::canonical(XPC_TEST_PEER_PATH));
    EXPECT_NE(peer->startTime, 0u);
    // A pid can be reused, so the start time is what tells this process from a later one with the
    // same number. The child is still alive here, so its start time can be looked up again.
    EXPECT_EQ(peer->startTime, processStartTime(child.pid()));
}

TEST_F(XpcConnectionTest, ServesASocketHandedOverByTheServiceManager)
{
    // The test plays the service manager: it binds and listens itself, then passes the listening
    // socket to the child.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    std::filesystem::create_directories(socket_.parent_path());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    // The client connects before the service even runs; its call waits in the socket.
    auto connection = client();
    Outcome outcome;
    connection->call(kEcho, {"queued"}, outcome.handler());
    // The child gets its own copy as descriptor 3, so the test can close its descriptor right
    // afterwards without ending the listening socket.
    ChildProcess server({"systemd-server", socket_.string()}, fd);
    ::close(fd);
    ASSERT_TRUE(waitFor([&] { return outcome.done(); }));
    ASSERT_TRUE(*outcome.reply) << outcome.reply->error().reason;
    EXPECT_EQ((**outcome.reply)[0], WireValue("queued"));
}

TEST_F(XpcConnectionTest, DescriptorsPassWhereDeclared)
{
    Service service(socket_);
    auto connection = client();
    const auto file = temp_.writeFile("content", "passed along");
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    auto reply = callAndWait(*connection, kReadFile, {FileDescriptor::adopt(fd)});
    ASSERT_TRUE(reply) << reply.error().reason;
    // Written as single characters so that no terminating zero slips into the comparison. The 12
    // bytes fit well within the service's buffer of 64.
    const ov::Data expected{'p', 'a', 's', 's', 'e', 'd', ' ', 'a', 'l', 'o', 'n', 'g'};
    EXPECT_EQ((*reply)[0], WireValue(expected));
}

// ---- bad input from a raw socket ----

int rawConnect(const std::filesystem::path& path)
{
    // The caller owns the returned descriptor and has to close it. The helper uses EXPECT because
    // ASSERT can't be used in a function that returns a value.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// Returns the bytes alone. Descriptors that a message refers to must be given to sendRaw
// separately, which also lets a test send too many or none.
std::vector<std::uint8_t> frameBytes(const Message& message)
{
    auto frame = encodeFrame(message, {});
    EXPECT_TRUE(frame);
    return frame ? frame->bytes : std::vector<std::uint8_t>{};
}

// Puts a length header in front of any body, including ones the encoder would not produce. The
// length is big-endian: the 11 bytes of "hello world" give 00 00 00 0b.
std::vector<std::uint8_t> withHeader(const std::vector<std::uint8_t>& body)
{
    const auto length = static_cast<std::uint32_t>(body.size());
    std::vector<std::uint8_t> bytes(kFrameHeaderSize + body.size());
    bytes[0] = static_cast<std::uint8_t>(length >> 24);
    bytes[1] = static_cast<std::uint8_t>(length >> 16);
    bytes[2] = static_cast<std::uint8_t>(length >> 8);
    bytes[3] = static_cast<std::uint8_t>(length);
    std::copy(body.begin(), body.end(), bytes.begin() + kFrameHeaderSize);
    return bytes;
}

// Sends everything in one sendmsg, with optional descriptors and sender credentials as control
// messages. Keeping them apart from the bytes allows combinations a proper client would not send.
void sendRaw(int fd, const std::vector<std::uint8_t>& bytes, const std::vector<int>& fds,
             std::optional<ucred> credentials)
{
    iovec vector{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    // Has room for both control messages with up to 32 descriptors. It is zeroed because
    // CMSG_NXTHDR may look at the following header, and aligned because headers are written
    // straight into it.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 32)] = {};
    std::size_t used = 0;
    header.msg_control = control;
    // Starts as the full size so that the CMSG macros can step through the buffer; it is cut to
    // the used part before sending.
    header.msg_controllen = sizeof control;
    cmsghdr* message = CMSG_FIRSTHDR(&header);
    if (!fds.empty()) {
        message->cmsg_level = SOL_SOCKET;
        message->cmsg_type = SCM_RIGHTS;
        // CMSG_LEN leaves out the trailing padding and CMSG_SPACE includes it. For one descriptor
        // on 64-bit Linux that is 20 against 24 bytes, and the next header starts after the 24.
        message->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(message), fds.data(), sizeof(int) * fds.size());
        used += CMSG_SPACE(sizeof(int) * fds.size());
        message = CMSG_NXTHDR(&header, message);
    }
    if (credentials) {
        message->cmsg_level = SOL_SOCKET;
        message->cmsg_type = SCM_CREDENTIALS;
        message->cmsg_len = CMSG_LEN(sizeof(ucred));
        std::memcpy(CMSG_DATA(message), &*credentials, sizeof(ucred));
        used += CMSG_SPACE(sizeof(ucred));
    }
    // The kernel parses control data up to this length and rejects the zeroed remainder as a
    // malformed header, so the unused part must not be counted.
    header.msg_controllen = used;
    if (used == 0)
        header.msg_control = nullptr;
    // With MSG_NOSIGNAL a peer that has already closed gives an error here, where SIGPIPE would
    // kill the test program.
    ASSERT_EQ(::sendmsg(fd, &header, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
}

// Reads `count` whole frames from a raw socket, driving the main queue meanwhile.
std::vector<Message> readFrames(int fd, std::size_t count)
{
    std::vector<Message> messages;
    // Kept between passes, because a frame may arrive in pieces and one read may hold several.
    // Bytes beyond the last wanted frame are dropped on return.
    std::vector<std::uint8_t> buffer;
    EXPECT_TRUE(waitFor([&] {
        std::uint8_t chunk[4096];
        ssize_t got;
        // Reads without blocking: the service may run on this same thread, and a blocking read
        // would keep it from writing what is awaited.
        while ((got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
            buffer.insert(buffer.end(), chunk, chunk + got);
        while (messages.size() < count && buffer.size() >= kFrameHeaderSize) {
            auto length = frameBodyLength(std::span<const std::uint8_t, kFrameHeaderSize>(buffer.data(), kFrameHeaderSize), {});
            // The frame isn't complete yet, so its bytes stay in the buffer for the next pass.
            if (!length || buffer.size() < kFrameHeaderSize + *length)
                break;
            auto message = decodeFrameBody(std::span(buffer).subspan(kFrameHeaderSize, *length), {}, {});
            EXPECT_TRUE(message);
            // A frame that can't be decoded has failed the test already; an empty message keeps
            // the count right so that the wait still ends.
            messages.push_back(message ? std::move(*message) : Message{});
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(kFrameHeaderSize + *length));
        }
        // A closed socket ends the wait early, and the count check below then reports the
        // shortfall without running into the time limit.
        return messages.size() == count || got == 0;
    }));
    EXPECT_EQ(messages.size(), count);
    return messages;
}

// The service's greeting on a raw connection (read off the socket).
Message readGreeting(int fd)
{
    auto frames = readFrames(fd, 1);
    EXPECT_FALSE(frames.empty());
    // A failed EXPECT doesn't stop the function, so the empty case needs its own exit before
    // element 0 is read.
    if (frames.empty())
        return {};
    EXPECT_EQ(frames[0].kind, MessageKind::Greeting);
    return frames[0];
}

// A raw connection past the greeting, as a well-behaved client makes it.
int rawGreeted(const std::filesystem::path& path)
{
    const int fd = rawConnect(path);
    // Sending back the greeting with the token it carried is what opens the connection for calls;
    // frames sent without it are refused.
    sendRaw(fd, frameBytes(readGreeting(fd)), {}, {});
    return fd;
}

// Reads until the service closes the socket; true when it said "invalidated" first.
bool readUntilClosedSawInvalidated(int fd)
{
    std::vector<std::uint8_t> received;
    bool closed = false;
    EXPECT_TRUE(waitFor([&] {
        std::uint8_t buffer[4096];
        for (;;) {
            const ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (count > 0) {
                received.insert(received.end(), buffer, buffer + count);
                continue;
            }
            // A reset counts as closed as well as an orderly end, since a socket closed with
            // unread input can report an error to its peer. Only "nothing there yet" keeps the
            // wait going.
            closed = count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            return closed;
        }
    }));
    // Compared with the last bytes received, so frames the service sent earlier don't matter, but
    // nothing may follow this one.
    const auto invalidated = frameBytes(Message{MessageKind::Invalidated, 0, {}, {}, {}});
    return received.size() >= invalidated.size() &&
           std::equal(invalidated.begin(), invalidated.end(), received.end() - static_cast<std::ptrdiff_t>(invalidated.size()));
}

TEST_F(XpcConnectionTest, BadFramesEndOnlyThatConnectionWithOneLogLine)
{
    Service service(socket_);
    // This second client shares the service with the faulty ones and is used after each case to
    // show that the damage stays with one connection.
    auto good = client();
    ASSERT_TRUE(callAndWait(*good, kAdd, {1, 1}));

    auto goodCall = frameBytes(Message{MessageKind::Call, 1, "add:to:withReply:", {1, 2}, {}});
    // Skips the 4 header bytes and the last 10 of the body, then gets a header for the shortened
    // length. The frame is complete on the wire, so the service has to find the damage in the
    // contents instead of waiting for more.
    std::vector<std::uint8_t> cutBody(goodCall.begin() + 4, goodCall.end() - 10);
    WireValue deep = "leaf";
    // 80 arrays around the text, against a permitted depth of 64.
    for (int i = 0; i < 80; ++i)
        deep = WireArray{deep};
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The same descriptor 20 times: more than the receiver's control buffer takes, yet within the
    // 32 that sendRaw has room for.
    std::vector<int> manyFds(20, devNull);
    const ucred otherSender{1, ::getuid(), ::getgid()};
    const bool isRoot = ::geteuid() == 0;

    // In the first case the header 01 00 00 01 announces 16777217 bytes, one over the limit, with
    // a single byte behind it. It must be refused from the header alone, without waiting for the
    // rest.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::vector<int> fds;
        std::optional<ucred> credentials;
        // Null marks a case that can't be run with the present rights, and the loop skips it.
        const char* reason;
    } cases[] = {
        {"too large", {0x01, 0x00, 0x00, 0x01, 'b'}, {}, {}, "over the limit of 16777216"},
        {"too deep", frameBytes(Message{MessageKind::Call, 1, "echo:withReply:", {deep}, {}}), {}, {}, "nested deeper than 64"},
        {"truncated", withHeader(cutBody), {}, {}, "malformed binary property list"},
        {"not a plist", withHeader({'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}), {}, {}, "malformed binary"},
        {"wrong types", frameBytes(Message{MessageKind::Call, 1, "add:to:withReply:", {"a", 2}, {}}), {}, {},
         "value 1: a value of kind 'string' is not of the declared type"},
        {"wrong count", frameBytes(Message{MessageKind::Call, 1, "add:to:withReply:", {1}, {}}), {}, {},
         "1 values where 2 are declared"},
        {"no reply id", frameBytes(Message{MessageKind::Call, 0, "add:to:withReply:", {1, 2}, {}}), {}, {}, "without a reply"},
        {"unknown selector", frameBytes(Message{MessageKind::Call, 1, "noSuchThing:", {1}, {}}), {}, {},
         "unknown selector 'noSuchThing:'"},
        {"class not allowed", frameBytes(Message{MessageKind::Call, 1, "items:withReply:", {WireArray{CodedObject{"Other", {}}}}, {}}),
         {}, {}, "class 'Other' is not allowed"},
        {"reply nobody asked for", frameBytes(Message{MessageKind::Reply, 99, {}, {}, {}}), {}, {}, "not waiting for one"},
        {"descriptor not declared", goodCall, {devNull}, {}, "1 file descriptors received for 0"},
        {"descriptor value not declared",
         frameBytes(Message{MessageKind::Call, 1, "echo:withReply:", {FileDescriptor::adopt(::dup(devNull))}, {}}),
         {devNull}, {}, "value 1: a value of kind 'file descriptor' is not of the declared type"},
        {"truncated control message", goodCall, manyFds, {}, "truncated control message"},
        {"credentials of another process", goodCall, {}, isRoot ? std::optional(otherSender) : std::nullopt,
         isRoot ? "from pid 1" : nullptr},
    };
    for (const auto& c : cases) {
        if (!c.reason)
            continue;  // forging credentials needs root
        SCOPED_TRACE(c.name);
        StderrCapture capture(temp_ / "stderr");
        // Past the greeting already, so the frame under test is the first thing the service can
        // object to.
        const int fd = rawGreeted(socket_);
        sendRaw(fd, c.bytes, c.fds, c.credentials);
        // Waits for the end of the connection before the log is read, so that its line has been
        // written.
        EXPECT_TRUE(readUntilClosedSawInvalidated(fd));
        ::close(fd);
        const std::string log = capture.text();
        EXPECT_EQ(countLines(log, "\n"), 1u) << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        // The other client is still served.
        EXPECT_TRUE(callAndWait(*good, kAdd, {2, 2}));
    }
    ::close(devNull);
}

TEST_F(XpcConnectionTest, ClientThatNeverReadsOverflowsOnlyItsOwnQueue)
{
    ConnectionOptions bounded;
    // A small bound makes the overflow come quickly. It counts frames waiting in the connection,
    // beyond what the socket's own buffer takes.
    bounded.maxQueuedFrames = 64;
    Service service(socket_, bounded);
    auto good = client();
    ASSERT_TRUE(callAndWait(*good, kAdd, {1, 1}));
    ASSERT_EQ(service.connections.size(), 1u);

    StderrCapture capture(temp_ / "stderr");
    const int stuck = rawGreeted(socket_);
    // Asks for 100000 events of 1024 bytes, about 100 MB, which can't fit into the socket buffer
    // and 64 queued frames. Id 0 marks a call that expects no reply.
    sendRaw(stuck, frameBytes(Message{MessageKind::Call, 0, "subscribe:", {100000}, {}}), {}, {});
    ASSERT_TRUE(waitFor([&] { return !service.eventResults.empty() && !service.eventResults.back(); }));
    EXPECT_EQ(service.eventResults.back().error().code, codeOf(XpcErrorCode::QueueOverflow));
    // Index 1 is the stuck client, because the other one was accepted first.
    ASSERT_TRUE(waitFor([&] { return service.connections.size() == 2 && service.connections[1]->isInvalidated(); }));
    // The stuck client's end is logged once; the other client is served as before.
    auto reply = callAndWait(*good, kAdd, {20, 22});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[0], WireValue(42));
    EXPECT_FALSE(service.connections[0]->isInvalidated());
    const std::string log = capture.text();
    EXPECT_EQ(countLines(log, "\n"), 1u) << log;
    EXPECT_NE(log.find("outgoing queue is full"), std::string::npos) << log;
    ::close(stuck);
}


TEST_F(XpcConnectionTest, PeerSendingFasterThanItsCallsRunIsEndedAtTheBound)
{
    ConnectionOptions bounded;
    // Far below the 100 calls in the burst, so the bound is passed while none of them has run.
    bounded.maxQueuedCalls = 16;
    Service service(socket_, bounded);
    auto good = client();
    ASSERT_TRUE(callAndWait(*good, kAdd, {1, 1}));

    const int flooder = rawGreeted(socket_);
    // The accept callback needs the main queue, so it has to be finished before the test stops
    // driving that queue.
    ASSERT_TRUE(waitFor([&] { return service.connections.size() == 2; }));
    StderrCapture capture(temp_ / "stderr");
    // The calls are joined into one write, so they arrive without the main queue running in
    // between.
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < 100; ++i) {
        auto frame = frameBytes(Message{MessageKind::Call, 0, "record:", {i}, {}});
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    sendRaw(flooder, burst, {}, {});
    // The main queue, where this service's calls run, is not driven until the end is seen, so the
    // calls pile up in it.
    std::vector<std::uint8_t> received;
    for (;;) {
        // Waits with poll, not waitFor, because waitFor would run the queued calls and the pile-up
        // under test would not build up.
        pollfd waiting{flooder, POLLIN, 0};
        ASSERT_EQ(::poll(&waiting, 1, static_cast<int>(kTimeLimit.count())), 1) << "the connection was not ended";
        std::uint8_t buffer[4096];
        const ssize_t count = ::recv(flooder, buffer, sizeof buffer, 0);
        if (count <= 0)
            break;
        received.insert(received.end(), buffer, buffer + count);
    }
    // The closing message is all the flooder gets, since the record calls have no replies.
    EXPECT_EQ(received, frameBytes(Message{MessageKind::Invalidated, 0, {}, {}, {}}));
    ::close(flooder);
    // None of the queued calls runs once the connection is over; the other client is served.
    ASSERT_TRUE(callAndWait(*good, kAdd, {2, 3}));
    // Even the calls that were within the bound must not run. The call just above drove the main
    // queue, so they had their chance.
    EXPECT_TRUE(service.recorded.empty());
    const std::string log = capture.text();
    EXPECT_EQ(countLines(log, "\n"), 1u) << log;
    EXPECT_NE(log.find("more than 16 incoming calls are waiting to run"), std::string::npos) << log;
}

TEST_F(XpcConnectionTest, FramesWrittenBeforeAcceptanceAreNeverServed)
{
    Service service(socket_);
    service.holdAcceptance = true;
    // The peer writes well-formed calls while its acceptance is still being decided.
    const int early = rawConnect(socket_);
    // A record call leaves a trace in the service if it runs, which the end of the test looks for.
    auto frames = frameBytes(Message{MessageKind::Call, 0, "record:", {7}, {}});
    auto add = frameBytes(Message{MessageKind::Call, 1, "add:to:withReply:", {1, 2}, {}});
    frames.insert(frames.end(), add.begin(), add.end());
    sendRaw(early, frames, {}, {});
    ASSERT_TRUE(waitFor([&] { return service.connections.size() == 1; }));

    StderrCapture capture(temp_ / "stderr");
    // The early frames are already waiting in the socket when the service starts to read. They
    // can't contain the token, which their sender had not seen.
    service.connections[0]->resume();
    EXPECT_TRUE(readUntilClosedSawInvalidated(early));
    ::close(early);
    ASSERT_TRUE(waitFor([&] { return service.connections[0]->isInvalidated(); }));
    const std::string log = capture.text();
    EXPECT_EQ(countLines(log, "\n"), 1u) << log;
    EXPECT_NE(log.find("a frame without the connection's greeting token"), std::string::npos) << log;

    // Neither call ran; a client that waits for the greeting is served.
    service.holdAcceptance = false;
    auto good = client();
    auto recorded = callAndWait(*good, kRecorded, {});
    ASSERT_TRUE(recorded) << recorded.error().reason;
    EXPECT_EQ((*recorded)[0], WireValue(WireArray{}));
}

TEST_F(XpcConnectionTest, FirstFrameMustEchoTheGreeting)
{
    Service service(socket_);
    auto good = client();
    ASSERT_TRUE(callAndWait(*good, kAdd, {1, 1}));
    const auto call = frameBytes(Message{MessageKind::Call, 0, "record:", {7}, {}});
    // Has the right shape and token size but the wrong token, so the comparison of the token
    // itself is tested.
    const Message otherToken{MessageKind::Greeting, 0, {}, {ov::Data(kGreetingTokenSize, 0x5a)}, {}};
    const struct {
        const char* name;
        // Whether the proper echo goes out before the bytes of the case, which is what makes the
        // third case a second greeting.
        bool echo;
        std::vector<std::uint8_t> bytes;
        const char* reason;
    } cases[] = {
        {"a call instead of the echo", false, call, "a frame without the connection's greeting token"},
        {"another token", false, frameBytes(otherToken), "a frame without the connection's greeting token"},
        {"a second greeting", true, frameBytes(otherToken), "a second greeting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StderrCapture capture(temp_ / "stderr");
        const int fd = rawConnect(socket_);
        const Message greeting = readGreeting(fd);
        ASSERT_EQ(greeting.values.size(), 1u);
        // Makes sure the made-up token really differs from the one received, as the cases depend
        // on it.
        ASSERT_NE(greeting.values[0], otherToken.values[0]);
        auto bytes = c.echo ? frameBytes(greeting) : std::vector<std::uint8_t>{};
        bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
        // A valid record call follows the bad frame in the same write, to show that nothing behind
        // the bad frame is served.
        bytes.insert(bytes.end(), call.begin(), call.end());
        sendRaw(fd, bytes, {}, {});
        EXPECT_TRUE(readUntilClosedSawInvalidated(fd));
        ::close(fd);
        const std::string log = capture.text();
        EXPECT_EQ(countLines(log, "\n"), 1u) << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        auto recorded = callAndWait(*good, kRecorded, {});
        ASSERT_TRUE(recorded);
        EXPECT_EQ((*recorded)[0], WireValue(WireArray{}));
    }
    // Each service greeting has a token of its own.
    const int first = rawConnect(socket_);
    const int second = rawConnect(socket_);
    // Both connections are open to the same service, so a token fixed per service would be caught
    // here as well as a constant one.
    EXPECT_NE(readGreeting(first), readGreeting(second));
    ::close(first);
    ::close(second);
}

// A service played by the test on a raw socket.
class RawService {
public:
    // Creates the folder and listens at once, so the client must be made afterwards. The kernel
    // completes its connection before accept() is called.
    explicit RawService(const std::filesystem::path& path)
    {
        listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        std::filesystem::create_directories(path.parent_path());
        EXPECT_EQ(::bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listening_, 4), 0);
    }
    ~RawService()
    {
        // Stays -1 when the test ends before accept() was reached.
        if (peer_ >= 0)
            ::close(peer_);
        ::close(listening_);
    }
    // The client has connected already (a client connects at resume).
    int accept()
    {
        // Blocks the test thread without driving the main queue, so the client must have been
        // resumed before this is called.
        peer_ = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
        const int on = 1;
        ::setsockopt(peer_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        return peer_;
    }

private:
    int listening_ = -1;
    int peer_ = -1;
};

TEST_F(XpcConnectionTest, ClientWritesNothingBeforeTheGreetingThenEchoesIt)
{
    RawService service(socket_);
    auto connection = client();
    Outcome outcome;
    // Made before the service has said anything, so the client has to hold the call back until the
    // greeting arrives.
    connection->call(kEcho, {"after the greeting"}, outcome.handler());
    const int fd = service.accept();
    ASSERT_GE(fd, 0);
    const Message greeting{MessageKind::Greeting, 0, {}, {ov::Data(kGreetingTokenSize, 0x17)}, {}};
    sendRaw(fd, frameBytes(greeting), {}, {});
    // The echo comes first on the stream, so nothing was written before the greeting.
    auto frames = readFrames(fd, 2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], greeting);
    EXPECT_EQ(frames[1].kind, MessageKind::Call);
    EXPECT_EQ(frames[1].selector, "echo:withReply:");
    // The reply must carry the id of the call just read, which is how the client finds the waiting
    // caller.
    sendRaw(fd, frameBytes(Message{MessageKind::Reply, frames[1].id, {}, {"answered"}, {}}), {}, {});
    ASSERT_TRUE(waitFor([&] { return outcome.done(); }));
    ASSERT_TRUE(*outcome.reply) << outcome.reply->error().reason;
    EXPECT_EQ((**outcome.reply)[0], WireValue("answered"));
}

TEST_F(XpcConnectionTest, ClientEndsAServiceThatDoesNotGreetFirst)
{
    RawService service(socket_);
    auto connection = client();
    Outcome outcome;
    connection->call(kEcho, {"never sent"}, outcome.handler());
    const int fd = service.accept();
    ASSERT_GE(fd, 0);
    StderrCapture capture(temp_ / "stderr");
    // A well-formed event, so the fault is that it comes before the greeting, not its contents.
    sendRaw(fd, frameBytes(Message{MessageKind::Call, 0, "event:", {ov::Data(1, 7)}, {}}), {}, {});
    ASSERT_TRUE(waitFor([&] { return outcome.done(); }));
    ASSERT_FALSE(*outcome.reply);
    EXPECT_EQ(outcome.reply->error().code, codeOf(XpcErrorCode::Invalidated));
    EXPECT_TRUE(connection->isInvalidated());
    // The client wrote nothing at all, not even "invalidated".
    std::uint8_t byte;
    EXPECT_TRUE(waitFor([&] { return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0; }));
    const std::string log = capture.text();
    EXPECT_EQ(countLines(log, "\n"), 1u) << log;
    EXPECT_NE(log.find("a frame before the service's greeting"), std::string::npos) << log;
}

// Connection::callAndWait: callers that wait on their own threads while the service runs on the
// main queue, the client's handlers on the client connection's own queue.
class XpcWaitingCallTest : public XpcConnectionTest {
protected:
    // Takes the exports as a parameter because they have to be set before resume().
    std::unique_ptr<Connection> ownQueueClient(Exports exports = {})
    {
        auto connection = Connection::connect(socket_);
        connection->setExports(std::move(exports));
        connection->resume();
        return connection;
    }
    // Runs `work` on a thread of its own while the main queue runs; its outcome.
    template <typename Work>
    auto onThread(Work work)
    {
        // The shared pointer keeps the task alive for the detached thread. A packaged task also
        // passes an exception on through the future, so it surfaces at get().
        auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
        auto result = task->get_future();
        // Detached, with the future as the link back to the test. Unlike one from std::async, this
        // future doesn't block when destroyed.
        std::thread([task] { (*task)(); }).detach();
        return result;
    }
    template <typename T>
    bool ready(std::future<T>& result)
    {
        // Polls with a wait of zero so the main queue keeps running. Calling get() straight away
        // would block the thread on which the service has to answer.
        return waitFor([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    }
};

TEST_F(XpcWaitingCallTest, ConcurrentWaitingCallersOnOneConnectionEachGetTheirOwnReply)
{
    Service service(socket_);
    auto connection = ownQueueClient();
    constexpr int kThreads = 4;
    constexpr int kCalls = 200;
    std::vector<std::future<int>> workers;
    for (int thread = 0; thread < kThreads; ++thread) {
        workers.push_back(onThread([&connection, thread] {
            int right = 0;
            for (int i = 0; i < kCalls; ++i) {
                // The sums identify their caller: thread 2 with i = 5 expects 2005, and as i stays
                // below 200 the threads' ranges don't overlap. A reply handed to the wrong caller
                // shows up as a wrong sum.
                auto sum = connection->callAndWait(kAdd, {thread * 1000, i}, kTimeLimit);
                right += sum && (*sum)[0] == WireValue(std::int64_t{thread * 1000 + i});
            }
            return right;
        }));
    }
    // Asynchronous calls on the same connection meanwhile keep their order and answers.
    std::vector<Outcome> outcomes(50);
    for (std::size_t i = 0; i < outcomes.size(); ++i)
        connection->call(kEcho, {static_cast<std::int64_t>(i)}, outcomes[i].handler());
    for (auto& worker : workers) {
        ASSERT_TRUE(ready(worker));
        EXPECT_EQ(worker.get(), kCalls);
    }
    ASSERT_TRUE(waitFor([&] { return std::all_of(outcomes.begin(), outcomes.end(), [](auto& o) { return o.done(); }); }));
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_EQ(outcomes[i].calls, 1);
        ASSERT_TRUE(*outcomes[i].reply);
        EXPECT_EQ((**outcomes[i].reply)[0], WireValue(static_cast<std::int64_t>(i)));
    }
}

TEST_F(XpcWaitingCallTest, MessagesArrivingBeforeTheReplyRunOnTheConnectionsQueue)
{
    Service service(socket_);
    std::atomic<int> events{0};
    // Starts true and is combined with each new result, so a single event on the calling thread
    // leaves it false for good.
    std::atomic<bool> eventsOnQueue{true};
    // Until it is set it holds the id of no thread, so it can't match a running one by accident.
    std::atomic<std::thread::id> callerThread;
    Exports exports;
    Connection* self = nullptr;
    exports.on(kEvent, [&](IncomingCall) {
        eventsOnQueue = eventsOnQueue && std::this_thread::get_id() != callerThread.load();
        ++events;
    });
    // The service calls back while the caller waits: the answer must come from the queue.
    exports.on(kWhoAreYou, [&](IncomingCall call) {
        call.reply.send({std::this_thread::get_id() == callerThread.load() ? "the waiting thread" : "the queue"});
    });
    auto connection = ownQueueClient(std::move(exports));
    self = connection.get();
    // A first full round trip, so the main part starts on a connection that is past its greeting.
    auto greeted = onThread([&] { return self->callAndWait(kAdd, {1, 1}, kTimeLimit); });
    ASSERT_TRUE(ready(greeted));
    ASSERT_TRUE(greeted.get());

    Outcome earlier;
    connection->call(kEcho, {"earlier"}, earlier.handler());
    auto answer = onThread([&] {
        // Stored before the subscription is sent, so the event handler has the right thread to
        // compare with.
        callerThread = std::this_thread::get_id();
        // The service sends its events first: calls run in order.
        EXPECT_TRUE(self->send(kSubscribe, {20}));
        return self->callAndWait(kAskClient, {}, kTimeLimit);
    });
    ASSERT_TRUE(ready(answer));
    auto reply = answer.get();
    ASSERT_TRUE(reply) << reply.error().reason;
    EXPECT_EQ((*reply)[0], WireValue("the queue"));
    // The caller's reply doesn't show that these are finished, so they are waited for on their
    // own.
    ASSERT_TRUE(waitFor([&] { return events.load() == 20 && earlier.done(); }));
    EXPECT_TRUE(eventsOnQueue.load());
    ASSERT_TRUE(*earlier.reply);
    EXPECT_EQ((**earlier.reply)[0], WireValue("earlier"));
}

TEST_F(XpcWaitingCallTest, EndsMidCallAnswerTheWaitingCaller)
{
    const struct {
        const char* name;
        bool clientEnds;  // else the service invalidates
        XpcErrorCode code;
    } cases[] = {
        {"the service invalidates", false, XpcErrorCode::Invalidated},
        {"the client invalidates from another thread", true, XpcErrorCode::Invalidated},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // A new service and client for each case, since the case before has ended its connection.
        Service service(socket_);
        auto connection = ownQueueClient();
        auto answer = onThread([&] { return connection->callAndWait(kHang, {}, kTimeLimit); });
        // The service holds the reply by now, so the caller is certainly waiting when the
        // connection is ended.
        ASSERT_TRUE(waitFor([&] { return service.parked.size() == 1; }));
        if (each.clientEnds)
            connection->invalidate();
        else
            service.connections.front()->invalidate();
        ASSERT_TRUE(ready(answer));
        auto reply = answer.get();
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().code, codeOf(each.code)) << reply.error().reason;
    }
}

TEST_F(XpcWaitingCallTest, PeerProcessKilledMidCallInterruptsAndTheNextCallReconnects)
{
    auto server = std::make_unique<ChildProcess>(std::vector<std::string>{"server", socket_.string()});
    ASSERT_TRUE(waitFor([&] { return canConnect(socket_); }));
    auto connection = ownQueueClient();
    // Called straight from the test thread: the server is another process and the client has its
    // own queue, so nothing here needs the main queue.
    ASSERT_TRUE(connection->callAndWait(kEcho, {"ready"}, kTimeLimit));
    auto answer = onThread([&] { return connection->callAndWait(kHang, {}, kTimeLimit); });
    server->kill();
    ASSERT_TRUE(ready(answer));
    auto reply = answer.get();
    ASSERT_FALSE(reply);
    // The blocked caller is released with Interrupted, the same code the asynchronous call gets
    // when its server is killed.
    EXPECT_EQ(reply.error().code, codeOf(XpcErrorCode::Interrupted)) << reply.error().reason;

    server = std::make_unique<ChildProcess>(std::vector<std::string>{"server", socket_.string()});
    ASSERT_TRUE(waitFor([&] { return canConnect(socket_); }));
    auto again = connection->callAndWait(kEcho, {"again"}, kTimeLimit);
    ASSERT_TRUE(again) << again.error().reason;
    EXPECT_EQ((*again)[0], WireValue("again"));
}

TEST_F(XpcWaitingCallTest, TimeLimitAnswersOnceAndTheLateReplyIsDiscarded)
{
    Service service(socket_);
    auto connection = ownQueueClient();
    // A short limit, because here running out is the expected outcome.
    auto answer = onThread([&] { return connection->callAndWait(kHang, {}, std::chrono::milliseconds(300)); });
    ASSERT_TRUE(ready(answer));
    auto reply = answer.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, codeOf(XpcErrorCode::TimedOut)) << reply.error().reason;
    ASSERT_TRUE(waitFor([&] { return service.parked.size() == 1; }));
    // Answers a call whose caller has given up. The client has to tell this from a reply to an id
    // it did not use, which ends the connection when a raw peer sends one.
    service.parked.front().send({"late"});
    // The connection carries on: the late reply ended nothing.
    auto next = onThread([&] { return connection->callAndWait(kAdd, {2, 2}, kTimeLimit); });
    ASSERT_TRUE(ready(next));
    auto sum = next.get();
    ASSERT_TRUE(sum) << sum.error().reason;
    EXPECT_EQ((*sum)[0], WireValue(std::int64_t{4}));
    EXPECT_FALSE(connection->isInvalidated());
    // Checked on both sides, since either end could have treated the late reply as a fault.
    EXPECT_FALSE(service.connections.front()->isInvalidated());
}

}  // namespace
}  // namespace ov::xpc
