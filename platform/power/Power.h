// Sleep and wake notices of the machine: logind's PrepareForSleep signal on the system bus, with a
// delay inhibitor so that the owner can finish its work before the machine sleeps. The owner is
// told that the machine will sleep (and then allows the sleep, which releases the inhibitor), and
// after waking that it will power on and has powered on; a fresh inhibitor is taken for the next
// sleep. logind never asks whether the machine may sleep, so that notice does not occur here.
//
// A PowerMonitor is owned by whoever registered; its handler runs on the queue given at creation,
// never on the monitor's own thread. Destroying the monitor stops the notices (a handler already
// queued may still run: the owner keeps what it uses alive, as the handler's queue is its own).
// create() and allowSleep() may be called from any thread.
#pragma once

#include "platform/dispatch/Dispatch.h"
#include "platform/error/Error.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ov::power {

inline constexpr std::string_view kPowerErrorDomain = "ov.power";

enum class PowerEventKind {
    WillSleep,     // the machine is about to sleep; answer with allowSleep()
    WillPowerOn,   // the machine is waking
    HasPoweredOn,  // the machine is awake
};

struct PowerMonitorOptions {
    // Shown by `systemd-inhibit --list`.
    std::string who = "Orvanta";
    std::string why = "Finishing work before the machine sleeps";
};

class PowerMonitor {
public:
    using Handler = std::function<void(PowerEventKind)>;

    // Connects to the system bus and subscribes to logind's sleep signal. Fails when there is no
    // system bus or no logind on it (containers, minimal systems).
    [[nodiscard]] static Expected<std::unique_ptr<PowerMonitor>> create(Handler handler, dispatch::Queue& queue,
                                                                        PowerMonitorOptions options = {});
    ~PowerMonitor();
    PowerMonitor(const PowerMonitor&) = delete;
    PowerMonitor& operator=(const PowerMonitor&) = delete;

    // Lets a pending sleep go ahead: releases the delay inhibitor. Harmless when none is held.
    void allowSleep();

    struct State;

private:
    explicit PowerMonitor(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace ov::power
