// OVSatelliteServer: the satellite client of the management console. It keeps one WebSocket
// connection over TLS to the console's server at "wss://<ManagementConsoleURL>/socket", answers the
// console's requests (device information, scan and update logs), has its delegate start the quick
// scan and the definitions update on the console's request, and tells the console of every system
// scan and definitions update that the daemon reports as ended. The machine is the client: the
// console speaks first, and nothing is sent on opening.
//
// TLS: the peer's certificate is verified against the system's certificate authorities, or only
// those of the PEM file that the global setting ManagementConsoleCAFile names (the global settings
// are written by root alone, through the daemon); the certificate must name the host (a host name
// or an IP address) and the host name goes out as SNI. There is no trust override and no pinning.
//
// Threads: the connection lives on an I/O thread of its own, every step of it on one strand, so
// nothing of the socket is touched elsewhere. Sends may come from any thread: each is posted to
// the strand into a write queue that keeps one write in flight. A failure or a close of a
// connection schedules one new attempt after the retry delay (30 s), for as long as the object
// lives; a generation counter keeps a connection that has been replaced from scheduling another.
// Requests are handled one at a time, in arrival order, on a serial queue of this object (log
// queries read a fresh read-only store each time); the delegate is called on the main queue.
// Messages produced while there is no open connection are lost, not queued.
//
// The object may be destroyed on any thread but its own I/O thread; it stops the thread first.
// The delegate must outlive it.
#pragma once

#include "cli/satellite/OVSatelliteServerDelegate.h"
#include "cli/satellite/SatelliteMessages.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/error/Error.h"
#include "platform/paths/Paths.h"
#include "platform/plist/Value.h"
#include "xpc/ProtocolCoding.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ov::cli {

// The global settings the satellite reads at each attempt.
inline constexpr std::string_view kManagementConsoleURLKey = "ManagementConsoleURL";
inline constexpr std::string_view kManagementConsoleCAFileKey = "ManagementConsoleCAFile";

struct OVSatelliteServerOptions {
    // The settings, the log store, the quarantine folder, the definitions and the machine facts.
    Paths paths = Paths::system();
    // The wait between a failed or closed connection and the next attempt.
    std::chrono::milliseconds retryDelay{30000};
    // A frame above this size ends the connection (which is then retried).
    std::size_t maximumMessageSize = 1024 * 1024;
    // "Now" of the log requests' default range; Date::now when empty.
    std::function<Date()> clock;
    // The device record's "version"; this program's CFBundleShortVersionString when not set.
    std::optional<std::string> version;
};

class OVSatelliteServer {
public:
    explicit OVSatelliteServer(OVSatelliteServerDelegate& delegate, OVSatelliteServerOptions options = {});
    ~OVSatelliteServer();
    OVSatelliteServer(const OVSatelliteServer&) = delete;
    OVSatelliteServer& operator=(const OVSatelliteServer&) = delete;

    // Connects (connectToWebSocketServer). Any thread; it never fails: a console that cannot be
    // reached is retried.
    [[nodiscard]] Expected<void> runSatelliteServer();
    // Replaces the connection with a new attempt: an existing one is detached and closed first.
    void connectToWebSocketServer();
    // Sends one message as a text frame (any thread); dropped when no connection is open.
    void sendMessageToDrassenServer(const Json& message);

    // ---- daemon events the command line forwards (any thread) ----
    // Message 6 for every system scan that ended, whoever started it.
    void systemScanFinishedWithResults(const Dictionary& results);
    // Message 7 for every definitions update that ended well.
    void defsUpdateFinishedWithResult(std::uint64_t result);
    // Message 3 on the first progress after a startUpdate request (or after start).
    void updateProgressForDefsUpdateWithPercentDone(protocols::Number percentDone,
                                                    const std::optional<std::string>& message);

    // ---- the answers' contents (any thread; they read the store and the machine's files) ----
    Json getScanLogEntries(std::uint64_t maxResults, std::optional<Date> fromDate, std::optional<Date> toDate) const;
    Json getUpdateLogEntries(std::uint64_t maxResults, std::optional<Date> fromDate, std::optional<Date> toDate) const;
    // 0 ok, 1 infected, 2 issue detected (see machineStateOfLastSystemScan).
    unsigned getCurrentState() const;
    DeviceRecord deviceRecord() const;

    // Whether the startUpdate acknowledgement has gone out for the current update.
    bool sentDefsUpdateStartedMessage() const;
    // Whether a connection is open (its WebSocket handshake done and not ended), so that a send
    // goes out.
    bool isConnectedForTesting() const;

    struct Core;

private:
    // The requests' queue, and the state the I/O thread and the queue share.
    std::unique_ptr<dispatch::SerialQueue> requests_;
    std::shared_ptr<Core> core_;
};

}  // namespace ov::cli
