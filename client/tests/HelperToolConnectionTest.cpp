// The command channel against a real listening socket: one connection however many commands are
// queued before it exists, and a new one after an invalidation. (An interruption, a daemon whose
// process ends, is tested with the real daemon by the command-line program's tests.)
#include "client/HelperToolConnection.h"

#include "platform/dispatch/Dispatch.h"
#include "platform/xpc/Listener.h"
#include "platform/xpc/XpcError.h"
#include "testsupport/TempDir.h"
#include "xpc/HelperToolProtocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

namespace ov::client {
namespace {

using namespace std::chrono_literals;

// Runs the main queue while waiting, for up to 10 seconds. The channel's commands and its
// invalidation are tasks on that queue, so a test that merely slept on the main thread would block
// the very work it waits for.
bool waitFor(const std::function<bool()>& condition)
{
    return dispatch::runMainUntil(condition, 10s);
}

// A service that answers getVersionWithReply: with the number of the connection it came on, and
// can refuse (invalidate) the connections it holds.
class VersionService {
public:
    explicit VersionService(const std::filesystem::path& socket)
    {
        auto listener = xpc::Listener::create(socket, [this](std::unique_ptr<xpc::Connection> connection) {
            std::lock_guard lock(mutex_);
            // Ended connections stay in the vector, so numbers are not reused: the first
            // connection is 1, and the one made after an invalidation is 2.
            const int number = static_cast<int>(connections_.size()) + 1;
            xpc::Exports exports;
            // The number is captured by value because the call comes after this accept callback
            // has returned.
            exports.on(protocols::helper_tool::kGetVersion, [number](xpc::IncomingCall call) {
                call.reply.send(xpc::WireArray{xpc::WireValue(std::to_string(number))});
            });
            connection->setExports(std::move(exports));
            connection->resume();
            // The vector takes ownership; otherwise the connection would be destroyed when the
            // callback returns.
            connections_.push_back(std::move(connection));
        });
        EXPECT_TRUE(listener) << listener.error().reason;
        listener_ = std::move(*listener);
    }
    std::size_t accepted()
    {
        // The accept callback changes the vector under the same lock. The count includes
        // connections that have since ended.
        std::lock_guard lock(mutex_);
        return connections_.size();
    }
    void invalidateAll()
    {
        std::lock_guard lock(mutex_);
        for (auto& connection : connections_)
            connection->invalidate();
    }
private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<xpc::Connection>> connections_;
    // Declared last and so destroyed first, ahead of the mutex and the vector that its callback
    // uses.
    std::unique_ptr<xpc::Listener> listener_;
};

class HelperToolConnectionTest : public ::testing::Test {
protected:
    // Empties the main queue first, so that tasks left by an earlier test do not run in this one.
    void SetUp() override { dispatch::drainMainQueueForTesting(); }

    // Sends getVersionWithReply: as a command and collects its answer.
    void askVersion(HelperToolConnection& channel)
    {
        channel.connectAndExecuteCommandBlock([this](xpc::Connection& connection) {
            protocols::HelperToolProxy(connection).getVersion([this](Expected<std::tuple<std::string>> answer) {
                // Replies arrive on the connection's queue while the test reads on the main
                // thread, hence the lock.
                std::lock_guard lock(mutex_);
                // A failure is stored as text too, so a test waiting for a number of answers goes
                // on and shows the reason instead of running into the time limit.
                answers_.push_back(answer ? std::get<0>(*answer) : "error " + answer.error().reason);
            });
        });
    }
    std::vector<std::string> answers()
    {
        // Hands out a copy, so the caller compares it without holding the lock.
        std::lock_guard lock(mutex_);
        return answers_;
    }

    testing::TempDir dir_;
    // The fixture's members outlive the locals of a test body, which meets the channel's demand
    // that the exported object outlive it.
    protocols::HelperRepliesProtocol exported_;
    std::mutex mutex_;
    std::vector<std::string> answers_;
};

TEST_F(HelperToolConnectionTest, CommandsShareOneConnectionAndAnInvalidatedOneIsMadeAgain)
{
    VersionService service(dir_ / "service");
    // A plain int is enough: the handler runs on the main thread, as the check inside it confirms,
    // and the test reads it there.
    int invalidations = 0;
    HelperToolConnection channel(exported_, {.interrupted = {}, .invalidated = [&] {
                                                  EXPECT_TRUE(dispatch::isMainThread());
                                                  ++invalidations;
                                              }},
                                 dir_ / "service");
    // Constructing the channel connects nothing.
    EXPECT_EQ(channel.helperToolConnection(), nullptr);

    // Two commands queued back to back before any connection exists: one connection.
    askVersion(channel);
    askVersion(channel);
    ASSERT_TRUE(waitFor([&] { return answers().size() == 2; }));
    // The service answers with the connection's number, so a second connection would have shown up
    // as "2".
    EXPECT_EQ(answers(), (std::vector<std::string>{"1", "1"}));
    EXPECT_EQ(service.accepted(), 1u);

    service.invalidateAll();
    // Waiting for the handler matters: it runs after the old connection is forgotten, so the next
    // command has to make a new one.
    ASSERT_TRUE(waitFor([&] { return invalidations == 1; }));
    EXPECT_EQ(channel.helperToolConnection(), nullptr);
    askVersion(channel);
    ASSERT_TRUE(waitFor([&] { return answers().size() == 3; }));
    EXPECT_EQ(answers().back(), "2");
    // Two in all, the ended connection and its successor.
    EXPECT_EQ(service.accepted(), 2u);
}

TEST(RequestFailureKindTest, OnlyTheEndOfAStandingConnectionIsLeftToItsHandlers)
{
    // The reason "x" is arbitrary, since the sorting looks only at domain and code.
    const auto xpcError = [](xpc::XpcErrorCode code) { return xpc::xpcError(code, "x"); };
    struct Case {
        const char* name;
        Error error;
        bool wasConnected;
        RequestFailureKind expected;
    };
    // Interrupted appears with both values of wasConnected because it is the one code whose result
    // depends on it. The last row has a foreign domain and must be unreachable whatever its code.
    const Case cases[] = {
        {"no daemon to connect to", xpcError(xpc::XpcErrorCode::Interrupted), false, RequestFailureKind::Unreachable},
        {"the daemon ended while the request waited", xpcError(xpc::XpcErrorCode::Interrupted), true,
         RequestFailureKind::ConnectionEnded},
        {"the daemon refused the connection", xpcError(xpc::XpcErrorCode::Invalidated), false,
         RequestFailureKind::ConnectionEnded},
        {"the reply was dropped", xpcError(xpc::XpcErrorCode::ReplyDropped), true, RequestFailureKind::Unreachable},
        {"the queue overflowed", xpcError(xpc::XpcErrorCode::QueueOverflow), true, RequestFailureKind::Unreachable},
        {"another domain", Error{"OrvantaHelperTool.Scan", 2, "x"}, true, RequestFailureKind::Unreachable},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, as all rows share one expectation.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(requestFailureKind(c.error, c.wasConnected), c.expected);
    }
}

TEST(ErrorTextTest, ErrorsReadAsTheClientsWriteThem)
{
    EXPECT_EQ(errorLogText(Error{"OrvantaHelperTool.MoveFile", 2, "Quarantine path exists but it's not a folder"}),
              "error OrvantaHelperTool.MoveFile / 2 (Quarantine path exists but it's not a folder)");
    // The format brings its own parentheses, so an empty reason shows with two pairs.
    EXPECT_EQ(errorLogText(Error{"NSOSStatusErrorDomain", -60005, ""}), "error NSOSStatusErrorDomain / -60005 ((null))");
    EXPECT_EQ(errorDescription(Error{"ov.xpc", 2, "connecting to /run/orvanta/OrvantaHelperTool: No such file"}),
              "Error Domain=ov.xpc Code=2 \"connecting to /run/orvanta/OrvantaHelperTool: No such file\"");
}

}  // namespace
}  // namespace ov::client
