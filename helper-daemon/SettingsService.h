// SettingsService: the daemon's settings commands. It reads and writes a user's settings through
// the settings store (OVUtils, foundation/OVUtils.h), brings what depends on the settings up to
// date after every write, and switches the machine-wide community definitions and malware
// analytics for an authorized caller.
//
// A write runs these steps in this order:
//   1. the store writes Users/<user>.plist (a nil user fails with code 2, a refused name or a
//      failed write with code 1, domain kWriteSettingsErrorDomain);
//   2. after a successful write only: ExtraLoggingForM1 of the dictionary (absent = off) becomes
//      the daemon's extra on-access logging, and the UI helper agent is sent
//      reloadPreferencesCalledFromHelperTool: with the user's name;
//   3. the engine daemon's exclusions are rewritten (step writeEngineExclusions, main queue, waited);
//   4. the reply;
//   5. the schedules are rebuilt (step configureSchedules, main queue, waited);
//   6. when asked, the on-access monitor is reconfigured (step configureVigrel, main queue, waited);
//   7. the global SendMalwareAnalytics takes the dictionary's SUSendProfileInfo (absent removes it).
// Steps 3 to 7 run whatever the outcome of step 1. Waiting for each main-queue step keeps the
// order, so step 7 never runs before the schedules are rebuilt.
//
// A client reaches the two settings commands through the *ForClient members, whose rows carry the
// user rule "the caller's own user unless root" (DaemonCommandTable.h): a caller that is not root may
// read and write only the settings of its own user (the name of its uid in the user database, else
// the uid in decimal, as the settings model names itself). A refused write replies code 1 and runs
// none of the later steps; a refused read replies nil. The toggles' rows ask for their own rights.
// The daemon's own callers (migrations, schedules) use settingsForUser and writeSettings, which
// check nothing.
//
// Threads: the members run on the calling connection's queue (or any thread that is not the main
// thread, for the write, since it waits for the main queue). Owned by the daemon object as a
// main-queue object (DaemonServices.h); it holds nothing of the main queue's.
#pragma once

#include "helper-daemon/DaemonServices.h"
#include "platform/error/Error.h"
#include "platform/paths/Paths.h"
#include "platform/plist/Value.h"
#include "platform/xpc/PeerIdentity.h"
#include "xpc/ProtocolCoding.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ov {

class ClientRelay;

class SettingsService {
public:
    using WriteReply = std::move_only_function<void(std::optional<Error>)>;

    SettingsService(Paths paths, std::shared_ptr<ClientRelay> relay, SettingsSteps steps);

    // getSettingsForUser:withReply: for the daemon itself. nil: the forced settings unchanged (nil
    // without override.plist). Otherwise the user's stored file (nil when absent or the name is
    // refused), in which ExtraLoggingForM1 reads NO unless the file has the key and the daemon's
    // extra logging is on.
    std::optional<Dictionary> settingsForUser(const std::optional<std::string>& user) const;

    // writeSettings:forUser:andReconfigureVigrel:withReply:: the steps above.
    void writeSettings(const Dictionary& settings, const std::optional<std::string>& user, bool reconfigureVigrel,
                       WriteReply reply);

    // The two commands as a client sends them, once their rows' user rule has passed: the members
    // above (the write with the monitor reconfigured).
    void getSettingsForClient(std::optional<std::string> user, protocols::Reply<std::optional<Dictionary>> reply);
    void writeSettingsForClient(Dictionary settings, std::optional<std::string> user,
                                protocols::Reply<std::optional<Error>> reply);

    // The toggles, once their rows' rights are granted: the global IncludeCommunityDB /
    // SendMalwareAnalytics set, and nil replied.
    void toggleCommunityDefs(bool enable, std::optional<Data> authorization, protocols::Reply<std::optional<Error>> reply);
    void toggleMalwareAnalytics(bool enable, std::optional<Data> authorization,
                                protocols::Reply<std::optional<Error>> reply);

    // The daemon's extra on-access logging (vigrelExtraLogging). Any thread.
    bool extraLogging() const { return extraLogging_.load(); }
    void setExtraLogging(bool on) { extraLogging_.store(on); }

private:
    void setGlobalSwitch(std::string_view key, bool on) const;

    const Paths paths_;
    const std::shared_ptr<ClientRelay> relay_;
    const SettingsSteps steps_;
    std::atomic<bool> extraLogging_{false};
};

}  // namespace ov
