/*
 * Runs a dbus-daemon of its own and opens sd-bus connections to it. start() writes a configuration
 * into a fresh folder, launches the daemon and blocks until a callback on the object's queue
 * reports the address or the daemon's exit. connect() then uses the stored address for each new
 * client. Every early return in start() destroys the half-built object, whose destructor ends the
 * process before it removes the folder.
 */
#include "testsupport/PrivateBus.h"

#include "platform/dispatch/Dispatch.h"
#include "platform/process/LineSplitter.h"
#include "platform/process/Process.h"
#include "testsupport/BenchCleanup.h"

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

namespace ov::testing {
namespace {

// The longest that start() waits for the address to be printed.
constexpr auto kStartLimit = std::chrono::seconds(10);

std::string configuration(const std::filesystem::path& socket)
{
    return fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
                       socket.string());
}

}  // namespace

PrivateBus::Client::~Client()
{
    // Writes out queued messages before closing the connection and dropping the reference.
    sd_bus_flush_close_unref(bus_);
}

bool PrivateBus::Client::getId()
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int called = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          "GetId", &error, &reply, "");
    // Points into the reply, so the reply may be released only after the last look at id.
    const char* id = nullptr;
    const bool ok = called >= 0 && sd_bus_message_read(reply, "s", &id) >= 0 && id && *id;
    // error.message stays null when the call succeeded but the reply held no usable id, hence the
    // fallback text.
    if (!ok)
        std::fprintf(stderr, "GetId failed: %s\n", error.message ? error.message : "no reply");
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return ok;
}

std::unique_ptr<PrivateBus> PrivateBus::start()
{
    // The constructor is private, so std::make_unique cannot be used here.
    auto bus = std::unique_ptr<PrivateBus>(new PrivateBus);
    // mkdtemp writes the final name over the X characters, so this must be a writable array; the
    // folder it makes is open to its owner only.
    char folder[] = "/tmp/ovbus.XXXXXX";
    if (!::mkdtemp(folder)) {
        std::perror("PrivateBus: mkdtemp");
        return nullptr;
    }
    // Stored before anything else can fail, so the destructor removes the folder on every later
    // return.
    bus->folder_ = folder;
    BenchCleanup::removeAtEnd(bus->folder_);
    const auto config = bus->folder_ / "bus.conf";
    std::ofstream(config) << configuration(bus->folder_ / "bus");

    // Shared between the waiting caller and the callbacks, under the mutex. It is held by
    // shared_ptr because the callbacks outlive this call: the exit callback may run long after
    // start() has returned.
    struct Started {
        std::mutex mutex;
        std::condition_variable changed;
        std::string address;
        std::string errors;  // shown only when the bus does not start
        bool ended = false;
    };
    auto started = std::make_shared<Started>();
    auto splitter = std::make_shared<process::LineSplitter>();
    process::LaunchSpec spec;
    spec.program = "/usr/bin/dbus-daemon";
    spec.arguments = {"--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address"};
    spec.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    process::ProcessCallbacks callbacks;
    // Output can arrive in arbitrary pieces, so the splitter puts lines together first; only the
    // first line is kept as the address.
    callbacks.onStandardOutput = [started, splitter](std::span<const std::uint8_t> bytes) {
        splitter->feed(bytes, [&](std::string_view line) {
            std::lock_guard lock(started->mutex);
            if (started->address.empty())
                started->address = std::string(line);
            started->changed.notify_all();
        });
    };
    // A bus run as root says it cannot raise its descriptor limit; only a failed start shows it.
    callbacks.onStandardError = [started](std::span<const std::uint8_t> bytes) {
        std::lock_guard lock(started->mutex);
        started->errors.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    // Wakes the waiter at once when the daemon dies early, instead of letting it wait out the
    // limit.
    callbacks.onExit = [started](process::Termination) {
        std::lock_guard lock(started->mutex);
        started->ended = true;
        started->changed.notify_all();
    };
    // The launch takes this queue by reference. queue_ is declared before process_, so it is
    // destroyed after it; keep that order.
    bus->queue_ = dispatch::SerialQueue::create("private bus");
    auto launched = process::Process::launch(std::move(spec), std::move(callbacks), *bus->queue_, *bus->queue_);
    if (!launched) {
        std::fprintf(stderr, "PrivateBus: cannot start dbus-daemon: %s\n", launched.error().reason.c_str());
        return nullptr;
    }
    bus->process_ = std::move(*launched);
    BenchCleanup::killAtEnd(bus->process_->pid());
    std::unique_lock lock(started->mutex);
    // The wait ends on an address, on an exit or at the limit. The second test turns an exit
    // without an address into a failure.
    if (!started->changed.wait_for(lock, kStartLimit, [&] { return !started->address.empty() || started->ended; }) ||
        started->address.empty()) {
        std::fprintf(stderr, "PrivateBus: dbus-daemon did not print its address\n%s", started->errors.c_str());
        return nullptr;
    }
    bus->address_ = started->address;
    return bus;
}

PrivateBus::~PrivateBus()
{
    // The process goes first, so its socket and configuration are not removed while it is still
    // held. The error code form keeps remove_all from throwing file system errors out of a
    // destructor.
    process_.reset();  // kills the bus and reaps it in the background
    std::error_code ignored;
    if (!folder_.empty())
        std::filesystem::remove_all(folder_, ignored);
}

std::unique_ptr<PrivateBus::Client> PrivateBus::connect() const
{
    sd_bus* bus = nullptr;
    // Each step runs only if the one before succeeded, so result keeps the first error. The
    // address and the bus-client flag must be set before sd_bus_start; the flag is what makes the
    // connection say Hello.
    int result = sd_bus_new(&bus);
    if (result >= 0)
        result = sd_bus_set_address(bus, address_.c_str());
    if (result >= 0)
        result = sd_bus_set_bus_client(bus, 1);
    if (result >= 0)
        result = sd_bus_start(bus);
    if (result < 0) {
        std::fprintf(stderr, "PrivateBus: cannot connect: %s\n", std::strerror(-result));
        // Also correct when sd_bus_new failed and bus is still null, as sd_bus_unref accepts null.
        sd_bus_unref(bus);
        return nullptr;
    }
    return std::unique_ptr<Client>(new Client(bus));
}

pid_t PrivateBus::pid() const
{
    return process_ ? process_->pid() : -1;
}

}  // namespace ov::testing
