// HelperToolUpdater: the root daemon whose one job is to replace the installed helper daemon
// (<privileged helper tools>/OrvantaHelperTool) with a newer build that the main application
// names. It serves HelperToolUpdaterProtocol on its socket (<root>/run/orvanta/
// OrvantaHelperToolUpdater), handed over by systemd's socket unit or bound by itself, to callers
// whose running code satisfies the client requirement.
//
// An update copies the named program and its signature with the caller's own rights into a
// root-only folder beside the installed daemon (install/StagedExecutable.h) and checks that copy:
// a valid signature (else code 4), by a trusted signer (else 5), named and identified
// "OrvantaHelperTool" (else 5), not a lower build than the installed one (else 7). Only then is
// the daemon's unit stopped, the copy and its signature renamed into place (mode 0544, root's),
// and the unit started again; a failed copy, rename or start answers code 6, the old daemon being
// started again. Updates run one at a time on a queue of their own; the process ends 11 s after
// the last update's reply, once no update runs.
//
// The protocol's members run on the connections' queues; everything that changes the system runs
// on the update queue; the listener, the counters and the exit timer belong to the main queue.
#pragma once

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/Timer.h"
#include "platform/error/Error.h"
#include "platform/paths/Paths.h"
#include "platform/security/codesign/ClientRequirement.h"
#include "platform/services/ServiceManager.h"
#include "platform/xpc/Listener.h"
#include "xpc/HelperToolUpdaterProtocol.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ov {

inline constexpr std::string_view kUpdateHelperToolErrorDomain = "OrvantaHelperToolUpdater.UpdateHelperTool";
// The helper daemon the updater replaces: its file name, its bundle identifier and its unit.
inline constexpr std::string_view kHelperToolName = "OrvantaHelperTool";
inline constexpr std::string_view kHelperToolUnit = "OrvantaHelperTool.service";
inline constexpr mode_t kHelperToolMode = 0544;
inline constexpr auto kUpdaterQuitDelay = std::chrono::seconds(11);

struct HelperToolUpdaterOptions {
    Paths paths = Paths::system();
    // Binds the socket itself (--foreground) instead of taking it from systemd.
    bool bindSocket = false;
    // Who may connect; none: the product's own code.
    ClientRequirement clientRequirement;
    // Whose helper daemon is installed; none: the product's own (built-in anchor and team).
    std::vector<TrustedSigner> helperToolSigners;
    // Stops and starts the daemon's unit; null: the machine's (services::makeServiceManager).
    std::unique_ptr<services::ServiceManager> serviceManager;
    // The updater's own CFBundleVersion, which getVersion answers.
    std::string version;
    std::chrono::milliseconds quitDelay = kUpdaterQuitDelay;
};

// The outcome of the signature check of a file: {"Trusted": bool, "TeamInfo": {"TeamID",
// "CommonName"} when the signature is valid, "ErrorText" when not trusted}.
Dictionary checkSignatureForFile(const std::filesystem::path& file, const std::vector<TrustedSigner>& signers);

class HelperToolUpdater final : public protocols::HelperToolUpdaterProtocol {
public:
    explicit HelperToolUpdater(HelperToolUpdaterOptions options);
    ~HelperToolUpdater() override;

    // Listens and runs the main loop until quit(); 0 after quit, 1 when the socket cannot be served.
    int run();
    // Main queue: stops listening and ends the main loop.
    void quit();

    void connectWithEndpoint(const protocols::Caller& caller, protocols::Reply<xpc::Endpoint> reply) override;
    void getVersion(const protocols::Caller& caller, protocols::Reply<std::string> reply) override;
    void updateHelperTool(const protocols::Caller& caller, std::optional<std::filesystem::path> newHelperTool,
                          protocols::Reply<bool, std::optional<ov::Error>> reply) override;

private:
    struct Outcome {
        bool installed = false;
        std::optional<Error> error;
    };

    void accept(std::unique_ptr<xpc::Connection> connection);
    void serve(std::uint64_t id, bool trusted);
    // Update queue.
    Outcome install(const protocols::Caller& caller, const std::optional<std::filesystem::path>& newHelperTool);
    bool ownSignatureIsValid() const;
    // Main queue: one update has replied.
    void updateEnded();

    HelperToolUpdaterOptions options_;
    std::vector<TrustedSigner> helperToolSigners_;
    std::unique_ptr<dispatch::SerialQueue> updateQueue_;
    std::unique_ptr<xpc::Listener> listener_;
    std::map<std::uint64_t, std::unique_ptr<xpc::Connection>> connections_;
    std::uint64_t nextConnectionID_ = 1;
    // Updates asked for and not yet answered (any thread increments, the main queue decrements).
    std::atomic<int> running_{0};
    dispatch::Timer quitTimer_;
    bool quitting_ = false;
};

}  // namespace ov
