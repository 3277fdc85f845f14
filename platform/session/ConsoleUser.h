// Who sits at the machine's console. The answer comes from a chain of sources: the login manager
// (sd-login: the active session of seat0) and, where there is no login manager or no seat (containers,
// systems without systemd), the utmp login records. A session of a display manager's greeter means
// that nobody is logged in. Sources are injectable so the rule can be checked without a real seat.
// Any thread; reads afresh on every call; changes nothing.
#pragma once

#include "platform/error/Error.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>

namespace ov::session {

struct ConsoleSession {
    std::string userName;
    uid_t uid = 0;
    std::string sessionClass;  // sd-login's class ("user", "greeter", ...); empty when the source has none

    friend bool operator==(const ConsoleSession&, const ConsoleSession&) = default;
};

class ConsoleSessionSource {
public:
    virtual ~ConsoleSessionSource() = default;
    // The session in front of the console, nullopt when there is none, or an error when this source
    // cannot tell on this system (the next source of the chain is asked then).
    [[nodiscard]] virtual Expected<std::optional<ConsoleSession>> activeSession() const = 0;
};

// sd-login: the active session of seat0. Cannot tell when the system was not booted with systemd or
// has no seat0.
std::unique_ptr<ConsoleSessionSource> makeLoginManagerSource();

// The utmp login records (read as a file, not through the process-wide getutxent cursor, so calls
// from several threads do not disturb each other). Only logins at the machine itself count: a
// USER_PROCESS record on an X display line (":0") or on a virtual console ("tty1"), with no remote
// host, whose process is still alive; a display wins over a console, and among equals the latest
// login. Terminal emulators and remote logins (pseudo-terminals "pts/N") never make a console user.
// Cannot tell when the file cannot be read.
std::unique_ptr<ConsoleSessionSource> makeUtmpSource(std::filesystem::path utmpFile = "/var/run/utmp");

// True for a session that shows a login screen rather than a user's desktop: class "greeter", or a
// session of one of the display managers' own accounts (gdm, Debian-gdm, lightdm, sddm).
bool isGreeterSession(const ConsoleSession& session);

// The short name of the console user: the first source that can tell decides; a greeter session or
// no session means nobody (nullopt), and so does a chain where no source can tell.
std::optional<std::string> consoleUserName(std::span<const ConsoleSessionSource* const> sources);

// The same with this system's sources: sd-login, then utmp.
std::optional<std::string> consoleUserName();

}  // namespace ov::session
