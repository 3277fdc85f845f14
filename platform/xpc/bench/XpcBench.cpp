// Round trips per second of a small call with a string reply, from 1 and from 8 clients at once,
// each client on its own connection to one in-process service. Built, and run by hand:
//   ov_bench_xpc --benchmark_filter=RoundTrip
#include "platform/xpc/Connection.h"
#include "platform/xpc/Listener.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

using namespace ov::xpc;

inline constexpr auto kVersion = method("getVersionWithReply:").withReply(kString);

// One service for the whole run; connections are kept for the life of the process.
const std::string& servicePath()
{
    static const std::string* path = [] {
        char folder[] = "/tmp/ovbench.XXXXXX";
        if (!::mkdtemp(folder))
            std::abort();
        auto* socketPath = new std::string(std::string(folder) + "/service");
        static auto* connections = new std::vector<std::unique_ptr<Connection>>;
        static std::mutex mutex;
        auto listener = Listener::create(*socketPath, [](std::unique_ptr<Connection> connection) {
            Exports exports;
            exports.on(kVersion, [](IncomingCall call) { call.reply.send({"Orvanta 3.5(9317)/1.0.0 27000.1"}); });
            connection->setExports(std::move(exports));
            connection->resume();
            std::lock_guard lock(mutex);
            connections->push_back(std::move(connection));
        });
        if (!listener)
            std::abort();
        static auto* kept = listener->release();
        (void)kept;
        return socketPath;
    }();
    return *path;
}

void RoundTrip(benchmark::State& state)
{
    auto connection = Connection::connect(servicePath());
    connection->resume();
    std::mutex mutex;
    std::condition_variable answered;
    for (auto _ : state) {
        bool done = false;
        bool ok = false;
        connection->call(kVersion, {}, [&](ov::Expected<WireArray> reply) {
            std::lock_guard lock(mutex);
            ok = reply.has_value();
            done = true;
            answered.notify_one();
        });
        std::unique_lock lock(mutex);
        answered.wait(lock, [&] { return done; });
        if (!ok) {
            state.SkipWithError("call failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RoundTrip)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
