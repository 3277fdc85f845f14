// A private D-Bus message bus, the anchor the IPC benchmarks measure themselves against: the
// system's dbus-daemon run on a socket in a private temporary folder with a minimal configuration
// (EXTERNAL authentication, everything allowed), and sd-bus clients that call the bus's own
// org.freedesktop.DBus.GetId (a call through the broker that the broker answers itself).
//
// Threads: PrivateBus on any thread. A Client is one sd-bus connection: use it on one thread at a
// time. The bus process and its folder are registered with BenchCleanup, so they go when the
// program ends however it ends; the destructor ends them at once.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

struct sd_bus;

namespace ov::process {
class Process;
}
namespace ov::dispatch {
class SerialQueue;
}

namespace ov::testing {

class PrivateBus {
public:
    class Client {
    public:
        ~Client();
        Client(const Client&) = delete;
        Client& operator=(const Client&) = delete;

        // One synchronous GetId call; false (with a line on standard error) when it fails.
        bool getId();

    private:
        friend class PrivateBus;
        explicit Client(sd_bus* bus) : bus_(bus) {}
        sd_bus* bus_;
    };

    // Starts dbus-daemon and returns once it prints its address; null (with a line on standard
    // error) when it cannot.
    static std::unique_ptr<PrivateBus> start();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // A new connection that has said Hello; null when the bus refuses it.
    std::unique_ptr<Client> connect() const;
    pid_t pid() const;
    // The bus's address, as DBUS_SYSTEM_BUS_ADDRESS takes it.
    const std::string& address() const { return address_; }

private:
    PrivateBus() = default;
    std::filesystem::path folder_;
    std::string address_;
    std::unique_ptr<dispatch::SerialQueue> queue_;
    std::unique_ptr<process::Process> process_;
};

}  // namespace ov::testing
