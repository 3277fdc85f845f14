/*
 * Finds the user at the console by asking a chain of sources in order. Each source answers in one
 * of three ways: a session, no session, or an error meaning that it cannot tell. Only the error
 * passes the question on, so the utmp records are consulted when the login manager fails, not when
 * it reports an empty seat. The session that comes back is then checked for being a login screen,
 * which counts as nobody. Nothing is kept between calls.
 */
#include "platform/session/ConsoleUser.h"
#include "platform/session/UserDatabase.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <utmpx.h>
#include <vector>

namespace ov::session {
namespace {

constexpr std::string_view kDomain = "ov.session";

// Frees what sd-login hands out with malloc.
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

std::optional<std::string> userNameOfUid(uid_t uid)
{
    const auto user = userWithUid(uid);
    if (!user)
        return std::nullopt;
    return user->name;
}

// Asks sd-login for the active session of seat0 and looks its user's name up in the account
// database.
class LoginManagerSource final : public ConsoleSessionSource {
public:
    Expected<std::optional<ConsoleSession>> activeSession() const override
    {
        // Zero means another init system and a negative value a failed check; both become an
        // error, so the chain moves on.
        if (::sd_booted() <= 0)
            return fail(std::string(kDomain), ENOSYS, "The system was not booted with systemd");
        char* rawSession = nullptr;
        uid_t uid = 0;
        int rc = ::sd_seat_get_active("seat0", &rawSession, &uid);
        // Takes ownership before rc is looked at, so every return below frees the string. It is
        // null when the call set nothing.
        CString session(rawSession);
        if (rc == -ENODATA)
            return std::optional<ConsoleSession>{};  // the seat exists and nobody is active on it
        // sd-login returns minus an errno value, so -ENXIO is reported with code ENXIO.
        if (rc < 0)
            return fail(std::string(kDomain), -rc, std::string("No active session on seat0: ") + std::strerror(-rc));

        ConsoleSession result;
        result.uid = uid;
        char* rawClass = nullptr;
        // A class that cannot be read is no failure: it stays empty, and isGreeterSession can
        // still go by the account name.
        if (::sd_session_get_class(session.get(), &rawClass) >= 0) {
            CString sessionClass(rawClass);
            result.sessionClass = sessionClass.get();
        }
        // An error rather than "nobody": someone is active, so the next source gets the chance to
        // name them.
        auto name = userNameOfUid(uid);
        if (!name)
            return fail(std::string(kDomain), ENOENT, "The user of the active session has no name");
        result.userName = std::move(*name);
        return std::optional(std::move(result));
    }
};

// Which kind of line a login record is on; a higher rank is preferred.
int consoleRank(std::string_view line)
{
    // Empty text is not a number, so a bare "tty" or ":" gets rank 0. In full: ":0" gives 2,
    // "tty1" gives 1, while "ttyS0", ":0.0" and "pts/3" give 0.
    auto allDigits = [](std::string_view text) {
        if (text.empty())
            return false;
        for (char c : text) {
            if (c < '0' || c > '9')
                return false;
        }
        return true;
    };
    if (line.size() > 1 && line[0] == ':' && allDigits(line.substr(1)))
        return 2;  // an X display of this machine
    if (line.starts_with("tty") && allDigits(line.substr(3)))
        return 1;  // a virtual console
    return 0;
}

bool isAlive(pid_t pid)
{
    // To kill, 0 means the caller's own process group and -1 every process it may signal, so such
    // a pid would look alive.
    if (pid <= 0)
        return false;
    // Signal 0 only tests for existence. EPERM means that the process exists but belongs to
    // someone else.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// A utmp field that is filled completely has no closing NUL, so the length is bounded by the
// field's size.
std::string fieldText(const char* field, std::size_t size)
{
    return std::string(field, ::strnlen(field, size));
}

class UtmpSource final : public ConsoleSessionSource {
public:
    explicit UtmpSource(std::filesystem::path file) : file_(std::move(file)) {}

    Expected<std::optional<ConsoleSession>> activeSession() const override
    {
        int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            return failPosix("open " + file_.string());

        std::optional<ConsoleSession> best;
        int bestRank = 0;
        std::int64_t bestTime = 0;
        utmpx record{};
        // utmp is a sequence of fixed-size records; a short last record is an unfinished write.
        constexpr std::size_t kMaxRecords = 1 << 16;
        // The limit of 65536 passes keeps the loop finite whatever the file holds. Skipped records
        // and interrupted reads count too.
        for (std::size_t count = 0; count < kMaxRecords; ++count) {
            ssize_t n = ::read(fd, &record, sizeof record);
            if (n < 0 && errno == EINTR)
                continue;
            if (n != static_cast<ssize_t>(sizeof record))
                break;
            if (record.ut_type != USER_PROCESS)
                continue;
            std::string line = fieldText(record.ut_line, sizeof record.ut_line);
            std::string host = fieldText(record.ut_host, sizeof record.ut_host);
            int rank = consoleRank(line);
            // A host that starts with ":" names a local display and is accepted; any other
            // non-empty host is a remote login.
            if (rank == 0 || (!host.empty() && host[0] != ':') || !isAlive(record.ut_pid))
                continue;
            // Microseconds in 64 bits, widened before multiplying because tv_sec may have only 32:
            // 2 s and 500 us give 2000500.
            std::int64_t time = static_cast<std::int64_t>(record.ut_tv.tv_sec) * 1000000 + record.ut_tv.tv_usec;
            // Rank decides before time, so ":0" from time 100 beats "tty1" from time 900. With
            // equal rank and time the later record in the file wins.
            if (best && (rank < bestRank || (rank == bestRank && time < bestTime)))
                continue;
            std::string user = fieldText(record.ut_user, sizeof record.ut_user);
            if (user.empty())
                continue;
            // The class stays empty because utmp has none, so a greeter found here is recognised
            // by its account name alone.
            ConsoleSession session;
            session.userName = std::move(user);
            best = std::move(session);
            bestRank = rank;
            bestTime = time;
        }
        ::close(fd);
        if (best) {
            // utmp records a name only; the uid comes from the account database.
            if (const auto user = userNamed(best->userName))
                best->uid = user->uid;
        }
        return best;
    }

private:
    std::filesystem::path file_;
};

}  // namespace

std::unique_ptr<ConsoleSessionSource> makeLoginManagerSource()
{
    return std::make_unique<LoginManagerSource>();
}

std::unique_ptr<ConsoleSessionSource> makeUtmpSource(std::filesystem::path utmpFile)
{
    return std::make_unique<UtmpSource>(std::move(utmpFile));
}

bool isGreeterSession(const ConsoleSession& session)
{
    if (session.sessionClass == "greeter")
        return true;
    constexpr std::array<std::string_view, 4> kDisplayManagerAccounts = {"gdm", "Debian-gdm", "lightdm", "sddm"};
    for (auto account : kDisplayManagerAccounts) {
        if (session.userName == account)
            return true;
    }
    return false;
}

std::optional<std::string> consoleUserName(std::span<const ConsoleSessionSource* const> sources)
{
    for (const ConsoleSessionSource* source : sources) {
        auto session = source->activeSession();
        // Two levels are told apart: no Expected value means ask on, while a value holding nullopt
        // is a final "nobody".
        if (!session)
            continue;  // this source cannot tell here; ask the next
        if (!*session || isGreeterSession(**session))
            return std::nullopt;
        return (*session)->userName;
    }
    return std::nullopt;
}

std::optional<std::string> consoleUserName()
{
    auto loginManager = makeLoginManagerSource();
    auto utmp = makeUtmpSource();
    // The array only borrows the sources; the two owners above outlive the call. Its order is the
    // order of asking.
    const std::array<const ConsoleSessionSource*, 2> sources = {loginManager.get(), utmp.get()};
    return consoleUserName(sources);
}

}  // namespace ov::session
