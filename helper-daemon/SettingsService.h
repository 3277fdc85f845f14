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
//   3. the engine daemon's exclusions are rewritten (hook writeEngineExclusions, main queue, waited);
//   4. the reply;
//   5. the schedules are rebuilt (hook configureSchedules, main queue, waited);
//   6. when asked, the on-access monitor is reconfigured (hook configureVigrel, main queue, waited);
//   7. the global SendMalwareAnalytics takes the dictionary's SUSendProfileInfo (absent removes it).
// Steps 3 to 7 run whatever the outcome of step 1. Waiting for each main-queue step keeps the
// order, so step 7 never runs before the schedules are rebuilt.
//
// A client reaches the two settings commands through the *ForClient members: a caller that is not
// root may read and write only the settings of its own user (the name of its uid in the user
// database, else the uid in decimal, as the settings model names itself). A refused write replies
// code 1 and runs none of the later steps; a refused read replies nil. The daemon's own callers
// (migrations, schedules) use settingsForUser and writeSettings, which check nothing.
//
// Threads: the members run on the calling connection's queue (or any thread that is not the main
// thread, for the write, since it waits for the main queue). The object lives as long as the
// daemon object.
#pragma once

#include "platform/error/Error.h"
#include "platform/paths/Paths.h"
#include "platform/plist/Value.h"
#include "platform/xpc/PeerIdentity.h"
#include "xpc/HelperToolProtocol.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace ov {

class HelperTool;
struct HelperToolHooks;

class SettingsService {
public:
    using WriteReply = std::move_only_function<void(std::optional<Error>)>;

    // `hooks` are the daemon object's; both must outlive the service.
    SettingsService(HelperTool& tool, const Paths& paths, const HelperToolHooks& hooks);

    // getSettingsForUser:withReply: for the daemon itself. nil: the forced settings unchanged (nil
    // without override.plist). Otherwise the user's stored file (nil when absent or the name is
    // refused), in which ExtraLoggingForM1 reads NO unless the file has the key and the daemon's
    // extra logging is on.
    std::optional<Dictionary> settingsForUser(const std::optional<std::string>& user) const;

    // writeSettings:forUser:andReconfigureVigrel:withReply:: the steps above.
    void writeSettings(const Dictionary& settings, const std::optional<std::string>& user, bool reconfigureVigrel,
                       WriteReply reply);

    // The two commands as a client sends them: the caller check, then the members above (the
    // write with the monitor reconfigured).
    void getSettingsForClient(const protocols::Caller& caller, const std::optional<std::string>& user,
                              protocols::Reply<std::optional<Dictionary>> reply) const;
    void writeSettingsForClient(const protocols::Caller& caller, const Dictionary& settings,
                                const std::optional<std::string>& user, protocols::ErrorReply reply);

    // The toggles: the command's own right checked (HelperTool::checkAuthorization), then the
    // global IncludeCommunityDB / SendMalwareAnalytics set. The reply carries the refusal or nil.
    void toggleCommunityDefs(const protocols::Caller& caller, bool enable, const std::optional<Data>& authorization,
                             protocols::ErrorReply reply);
    void toggleMalwareAnalytics(const protocols::Caller& caller, bool enable, const std::optional<Data>& authorization,
                                protocols::ErrorReply reply);

    // The daemon's extra on-access logging (vigrelExtraLogging). Any thread.
    bool extraLogging() const { return extraLogging_.load(); }
    void setExtraLogging(bool on) { extraLogging_.store(on); }

    // Whether a caller may use the settings of `user`: root for any, everyone else for its own user.
    // nil (the forced settings) is open to all.
    static bool mayUseSettingsOf(const xpc::PeerIdentity& caller, const std::optional<std::string>& user);
    // The short name of `uid` in the user database, else the uid in decimal.
    static std::string userNameOf(uid_t uid);

private:
    HelperTool& tool_;
    const Paths& paths_;
    const HelperToolHooks& hooks_;
    std::atomic<bool> extraLogging_{false};
};

}  // namespace ov
