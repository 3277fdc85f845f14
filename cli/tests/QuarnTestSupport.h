// The Quarn program under test: run under the test's private root beside the real daemon (or with
// no daemon, or with a service of the test's own that answers as it is told), its terminal output
// read back record by record, and its exit status.
#pragma once

#include "platform/xpc/Listener.h"
#include "testsupport/DaemonTestSupport.h"
#include "xpc/HelperRepliesProtocol.h"
#include "xpc/HelperToolProtocol.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ov::cli_test {

using daemon_test::Program;

// The system bus, for polkit (the daemon under test is kept off it; Quarn is not).
inline std::string systemBusEntry()
{
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return std::string("DBUS_SYSTEM_BUS_ADDRESS=") + (address ? address : "unix:path=/run/dbus/system_bus_socket");
}

// Quarn's terminal output split into what each printLine or printProgress wrote: the erase
// sequence and carriage return removed, a line without its "\n", a progress record keeping its
// closing "\r".
inline std::vector<std::string> recordsOf(std::string_view text)
{
    constexpr std::string_view kErase = "\x1b[2K\r";
    std::vector<std::string> records;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = text.substr(at).starts_with(kErase) ? at + kErase.size() : at;
        std::size_t next = text.find(kErase, start);
        if (next == std::string_view::npos)
            next = text.size();
        std::string record(text.substr(start, next - start));
        if (record.ends_with("\n"))
            record.pop_back();
        records.push_back(std::move(record));
        at = next;
    }
    return records;
}

struct QuarnRun {
    std::vector<std::string> records;
    int status = -1;  // the exit status, or 128 + the signal
    std::string errors;

    bool has(std::string_view text) const
    {
        return std::any_of(records.begin(), records.end(),
                           [&](const std::string& record) { return record.find(text) != std::string::npos; });
    }
    std::string text() const { return fmt::format("{}", fmt::join(records, "\n")) + "\nstderr: " + errors; }
};

inline QuarnRun resultOf(const Program& program)
{
    QuarnRun run;
    run.records = recordsOf(program.output);
    run.errors = program.errors;
    if (program.ended)
        run.status = program.ended->exited ? program.ended->exitCode : 128 + program.ended->signal;
    return run;
}

class QuarnTest : public daemon_test::HelperToolTest {
protected:
    std::unique_ptr<Program> startQuarn(std::vector<std::string> arguments, std::vector<std::string> environment = {},
                                        const std::filesystem::path& program = QUARN_PATH)
    {
        environment.insert(environment.begin(), systemBusEntry());
        return std::make_unique<Program>(program, std::move(arguments), root_.path(), environment);
    }
    // Runs Quarn to its end (within the time limit; then it is killed and the test fails).
    QuarnRun runQuarn(std::vector<std::string> arguments, std::vector<std::string> environment = {},
                      const std::filesystem::path& program = QUARN_PATH)
    {
        auto quarn = startQuarn(std::move(arguments), std::move(environment), program);
        EXPECT_TRUE(daemon_test::waitFor([&] { return quarn->ended.has_value(); })) << logText();
        dispatch::drainMainQueueForTesting();
        return resultOf(*quarn);
    }
    static QuarnRun waitForEnd(Program& quarn)
    {
        EXPECT_TRUE(daemon_test::waitFor([&] { return quarn.ended.has_value(); }));
        dispatch::drainMainQueueForTesting();
        return resultOf(quarn);
    }
};

// A service at the daemon's socket that answers the commands it is given handlers for, asks
// whether the client is the satellite as the daemon does, and records what it was sent. Any
// selector without a handler ends the connection, as the real transport does.
class FakeHelperTool {
public:
    using Handler = std::function<void(xpc::Connection& connection, xpc::IncomingCall call)>;

    explicit FakeHelperTool(std::filesystem::path socket) : socket_(std::move(socket)) {}
    ~FakeHelperTool()
    {
        listener_.reset();
        std::lock_guard lock(mutex_);
        connections_.clear();
    }

    // Before start().
    void on(const xpc::MethodSpec& method, Handler handler) { handlers_.emplace_back(method, std::move(handler)); }

    void start()
    {
        auto listener = xpc::Listener::create(socket_, [this](std::unique_ptr<xpc::Connection> connection) {
            xpc::Connection& accepted = *connection;
            xpc::Exports exports;
            for (const auto& [method, handler] : handlers_) {
                exports.on(method, [this, &accepted, method, handler](xpc::IncomingCall call) {
                    record(std::string(method.selector));
                    handler(accepted, std::move(call));
                });
            }
            accepted.setExports(std::move(exports));
            accepted.resume();
            protocols::HelperRepliesProxy(accepted).determineIfSatellite([this](auto answer) {
                std::lock_guard lock(mutex_);
                satelliteAnswer_ = answer && std::get<1>(*answer);
                asked_ = answer.has_value();
            });
            std::lock_guard lock(mutex_);
            connections_.push_back(std::move(connection));
        });
        ASSERT_TRUE(listener) << listener.error().reason;
        listener_ = std::move(*listener);
    }

    std::vector<std::string> selectors()
    {
        std::lock_guard lock(mutex_);
        return selectors_;
    }
    // Whether the client answered the satellite question, and its answer.
    std::pair<bool, bool> satelliteAnswer()
    {
        std::lock_guard lock(mutex_);
        return {asked_, satelliteAnswer_};
    }

private:
    void record(std::string selector)
    {
        std::lock_guard lock(mutex_);
        selectors_.push_back(std::move(selector));
    }

    std::filesystem::path socket_;
    std::vector<std::pair<xpc::MethodSpec, Handler>> handlers_;
    std::unique_ptr<xpc::Listener> listener_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<xpc::Connection>> connections_;
    std::vector<std::string> selectors_;
    bool asked_ = false;
    bool satelliteAnswer_ = false;
};

}  // namespace ov::cli_test
