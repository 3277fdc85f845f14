/*
 * Carries out unit operations in one of two ways: by running systemctl, or by starting and
 * signalling the programs itself. makeServiceManager chooses once, when the manager is made. On
 * the systemctl path the argument builders check the names and lay out the command, and
 * runArguments launches it and turns a bad end into an error. On the direct path a unit is looked
 * up in the options, and start, stop and the running query all go through runningRecord, which
 * accepts a pid file only while its process is alive. Neither backend remembers running units in
 * memory.
 */
#include "platform/services/ServiceManager.h"

#include "platform/files/AtomicFile.h"
#include "platform/files/ReadWholeFile.h"
#include "platform/process/DetachedProcess.h"
#include "platform/process/Process.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <thread>

namespace ov::services {
namespace {

std::unexpected<Error> servicesError(ServicesErrorCode code, std::string reason)
{
    return fail(std::string(kServicesErrorDomain), code, std::move(reason));
}

// `forbidden` is a set of characters, not a substring: with "/@", both "a/b" and "a@b" are
// refused. NUL is tested separately because a set passed as a string literal ends before its
// terminator, and because a program argument would be cut off at a NUL.
bool isUsableName(std::string_view name, std::string_view forbidden)
{
    return !name.empty() && name.find('\0') == std::string_view::npos &&
           name.find_first_of(forbidden) == std::string_view::npos;
}

std::string_view verb(UnitOperation operation)
{
    switch (operation) {
    case UnitOperation::Start: return "start";
    case UnitOperation::Stop: return "stop";
    case UnitOperation::Disable: return "disable";
    case UnitOperation::Enable: return "enable";
    case UnitOperation::IsActive: return "is-active";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so compilers can
    // warn when a new operation lacks a case.
    return "stop";
}

// Each operation is one run of systemctl. Those on a unit go through run, which builds the
// arguments; a reload names no unit and calls runArguments directly.
class SystemctlServiceManager final : public ServiceManager {
public:
    explicit SystemctlServiceManager(std::filesystem::path program) : program_(std::move(program)) {}

    Expected<void> stopUnit(const Unit& unit) override { return run(UnitOperation::Stop, unit); }
    Expected<void> disableUnit(const Unit& unit) override { return run(UnitOperation::Disable, unit); }
    Expected<void> enableUnit(const Unit& unit) override { return run(UnitOperation::Enable, unit); }
    Expected<void> startUnit(const Unit& unit) override { return run(UnitOperation::Start, unit); }
    Expected<void> reloadUnitFiles(Unit::Scope scope, std::string_view user) override
    {
        OV_TRY_ASSIGN(arguments, systemctlReloadArguments(scope, user));
        return runArguments(std::move(arguments), "daemon-reload");
    }
    Expected<bool> isUnitRunning(const Unit& unit) override
    {
        // is-active answers with its exit status alone: 0 active, anything else not.
        auto answered = run(UnitOperation::IsActive, unit);
        if (answered)
            return true;
        // kCommandFailed covers both a systemctl that answered with a failure and one that never
        // launched, so the text tells them apart. Only the first means "not running"; the second,
        // like a refused name, is passed on as an error.
        if (answered.error().code == kCommandFailed && answered.error().reason.find(kNotRun) == std::string::npos)
            return false;
        return std::unexpected(answered.error());
    }

private:
    // Written by runArguments and searched for by isUnitRunning, so it must stay in the launch
    // error: without it, a systemctl that cannot be launched would be reported as a stopped unit.
    static constexpr std::string_view kNotRun = "systemctl could not be run";

    Expected<void> run(UnitOperation operation, const Unit& unit) const
    {
        OV_TRY_ASSIGN(arguments, systemctlArguments(operation, unit));
        return runArguments(std::move(arguments), std::string(verb(operation)) + " " + unit.name);
    }

    Expected<void> runArguments(std::vector<std::string> arguments, const std::string& what) const
    {
        process::LaunchSpec spec;
        spec.program = program_;
        spec.arguments = std::move(arguments);
        spec.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8"};
        spec.timeLimit = kSystemctlTimeLimit;
        // The failure text below quotes standardOutput alone, so systemctl's complaints on
        // standard error have to be merged into it.
        spec.standardErrorToOutput = true;
        auto result = process::run(std::move(spec), 64 * 1024);
        if (!result)
            return servicesError(kCommandFailed, std::string(kNotRun) + ": " + result.error().reason);
        const process::Termination& end = result->termination;
        // A process that did not exit by itself counts as failed whatever exitCode holds. For
        // example, stopping x.service with the output "Access denied\n" gives "systemctl stop
        // x.service failed: Access denied".
        if (!end.exited || end.exitCode != 0) {
            std::string output = result->standardOutput;
            while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
                output.pop_back();
            return servicesError(kCommandFailed,
                                 "systemctl " + what + " failed" +
                                     (end.timedOut ? " (timed out)" : "") + (output.empty() ? "" : ": " + output));
        }
        return {};
    }

    std::filesystem::path program_;
};

// The pair identifies one process, as a pid alone may later belong to another.
struct PidRecord {
    pid_t pid = -1;
    std::uint64_t startTime = 0;
};

// Accepts exactly what startUnit writes, with the final newline optional. For "412 98765\n" the
// first from_chars stops at the space, the second at the newline, and the rest equals "\n". "412"
// alone, a leading space or anything after the newline is refused.
std::optional<PidRecord> parsePidRecord(std::string_view text)
{
    PidRecord record;
    const char* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, record.pid);
    // Pids of zero or below must not get through: kill would take them as a process group or as
    // every process it may signal.
    if (error != std::errc() || record.pid <= 0 || at == end || *at != ' ')
        return std::nullopt;
    auto [last, timeError] = std::from_chars(at + 1, end, record.startTime);
    if (timeError != std::errc() || (last != end && std::string_view(last, end) != "\n"))
        return std::nullopt;
    return record;
}

class DirectServiceManager final : public ServiceManager {
public:
    explicit DirectServiceManager(DirectBackendOptions options) : options_(std::move(options)) {}

    Expected<void> stopUnit(const Unit& unit) override
    {
        const DirectUnit* own = find(unit);
        if (!own)
            return unmanaged("stopped", unit);
        // No live record means nothing to signal; the stop still succeeds and clears away a stale
        // pid file.
        const auto record = runningRecord(*own);
        if (record) {
            (void)::kill(record->pid, SIGTERM);
            // The result of kill is ignored because this wait decides the outcome. Each of the two
            // waits may take the whole stopTimeLimit, so with the default of 10 seconds a stop can
            // block for about 20.
            if (!waitForEnd(*record)) {
                // Checked once more: the process may have ended, and its pid gone to another.
                if (isAlive(*record))
                    (void)::kill(record->pid, SIGKILL);
                if (!waitForEnd(*record))
                    return servicesError(kCommandFailed, unit.name + " did not end");
            }
        }
        std::error_code ignored;
        // A failed removal does no harm: the file left behind names an ended process, which
        // runningRecord rejects.
        std::filesystem::remove(pidFile(*own), ignored);
        return {};
    }

    Expected<void> disableUnit(const Unit& unit) override { return unmanaged("disabled", unit); }
    Expected<void> enableUnit(const Unit& unit) override { return unmanaged("enabled", unit); }
    Expected<void> reloadUnitFiles(Unit::Scope, std::string_view) override
    {
        return servicesError(kNoServiceManager, "No service manager runs this machine, so no unit files were read.");
    }

    Expected<void> startUnit(const Unit& unit) override
    {
        const DirectUnit* own = find(unit);
        if (!own)
            return unmanaged("started", unit);
        // Starting a second copy would overwrite the pid file, and the first process could then no
        // longer be found or stopped.
        if (runningRecord(*own))
            return {};
        std::error_code error;
        std::filesystem::create_directories(options_.stateFolder, error);
        // Tests the error, not the return value, since create_directories also returns false when
        // the folder exists.
        if (error)
            return servicesError(kStartFailed, "cannot make " + options_.stateFolder.string() + ": " + error.message());
        process::LaunchSpec spec;
        spec.program = own->program;
        spec.arguments = own->arguments;
        spec.environment = own->environment;
        auto child = process::launchDetached(spec, own->errorLog);
        if (!child)
            return servicesError(kStartFailed, "cannot start " + unit.name + ": " + child.error().reason);
        // parsePidRecord reads this format back, so the two must change together.
        const std::string text = std::to_string(child->pid) + " " + std::to_string(child->startTime) + "\n";
        if (auto written = writeFileAtomically(pidFile(*own), text, 0644); !written) {
            (void)::kill(child->pid, SIGKILL);
            return servicesError(kStartFailed, "cannot record " + unit.name + ": " + written.error().reason);
        }
        return {};
    }

    Expected<bool> isUnitRunning(const Unit& unit) override
    {
        const DirectUnit* own = find(unit);
        // An unknown unit is an error and not false, which is kept for a known unit that does not
        // run.
        if (!own)
            return servicesError(kNoServiceManager, "No service manager runs this machine, so " + unit.name +
                                                        " is not known.");
        return runningRecord(*own).has_value();
    }

private:
    static Expected<void> unmanaged(std::string_view what, const Unit& unit)
    {
        return servicesError(kNoServiceManager, "No service manager runs this machine, so " + unit.name +
                                                    " was not " + std::string(what) + ".");
    }

    const DirectUnit* find(const Unit& unit) const
    {
        // The direct backend runs system units only. Refusing "/" also keeps the path that pidFile
        // builds from the name directly inside the state folder.
        if (unit.scope != Unit::Scope::System || !isUsableName(unit.name, "/"))
            return nullptr;
        const auto found = std::find_if(options_.units.begin(), options_.units.end(),
                                        [&](const DirectUnit& own) { return own.name == unit.name; });
        return found == options_.units.end() ? nullptr : &*found;
    }

    std::filesystem::path pidFile(const DirectUnit& unit) const { return options_.stateFolder / (unit.name + ".pid"); }

    bool isAlive(const PidRecord& record) const
    {
        return process::processStartTime(record.pid, options_.procRoot) == record.startTime;
    }

    // The process the pid file names, while it runs with the start time recorded.
    std::optional<PidRecord> runningRecord(const DirectUnit& unit) const
    {
        // 64 bytes are ample: a pid of 10 digits, a space, a start time of 20 digits and a newline
        // make 32.
        auto data = readRegularFileNoFollow(pidFile(unit), 64);
        if (!data)
            return std::nullopt;
        auto record = parsePidRecord(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
        // Missing, malformed and stale files all give the same answer: the unit does not run.
        if (!record || !isAlive(*record))
            return std::nullopt;
        return record;
    }

    // Polls instead of using waitpid, because the process may have been started by another one and
    // need not be a child of this one. Life is tested before the deadline, so a process already
    // gone gives true even with a limit of zero.
    bool waitForEnd(const PidRecord& record) const
    {
        const auto deadline = std::chrono::steady_clock::now() + options_.stopTimeLimit;
        while (isAlive(record)) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    DirectBackendOptions options_;
};

}  // namespace

// The scope's options come first, then the verb, then the name. Asking whether x.service runs for
// user ann gives --user --machine=ann@ is-active --quiet -- x.service; starting it for the system
// gives start -- x.service.
Expected<std::vector<std::string>> systemctlArguments(UnitOperation operation, const Unit& unit)
{
    if (!isUsableName(unit.name, "/"))
        return servicesError(kInvalidUnit, "\"" + unit.name + "\" does not name a unit.");
    std::vector<std::string> arguments;
    switch (unit.scope) {
    case Unit::Scope::System: break;
    case Unit::Scope::User:
        if (!isUsableName(unit.user, "/@"))
            return servicesError(kInvalidUnit, "\"" + unit.user + "\" does not name a user.");
        // The "@" separates the user from the machine, and an empty machine part means the local
        // one. A user name with its own "@" would shift that split, hence the check above.
        arguments = {"--user", "--machine=" + unit.user + "@"};
        break;
    case Unit::Scope::AllUsers:
        if (operation != UnitOperation::Disable && operation != UnitOperation::Enable)
            return servicesError(kInvalidUnit, "A unit of every user is " + std::string(verb(operation)) +
                                                   " for each user: " + unit.name);
        arguments = {"--global"};
        break;
    }
    arguments.emplace_back(verb(operation));
    if (operation == UnitOperation::IsActive)
        arguments.emplace_back("--quiet");
    // Ends the options, so a unit name that begins with a dash, such as "-.mount", is still read
    // as a name.
    arguments.emplace_back("--");
    arguments.push_back(unit.name);
    return arguments;
}

Expected<std::vector<std::string>> systemctlReloadArguments(Unit::Scope scope, std::string_view user)
{
    switch (scope) {
    case Unit::Scope::System: return std::vector<std::string>{"daemon-reload"};
    case Unit::Scope::User:
        if (!isUsableName(user, "/@"))
            return servicesError(kInvalidUnit, "\"" + std::string(user) + "\" does not name a user.");
        return std::vector<std::string>{"--user", "--machine=" + std::string(user) + "@", "daemon-reload"};
    case Unit::Scope::AllUsers: break;
    }
    // Reached for AllUsers, which breaks out of the switch instead of returning arguments.
    return servicesError(kInvalidUnit, "Every user's managers are reloaded one by one.");
}

std::unique_ptr<ServiceManager> makeSystemctlServiceManager(std::filesystem::path program)
{
    return std::make_unique<SystemctlServiceManager>(std::move(program));
}

// This and the three defaults below let a manager implement only stopUnit and disableUnit; callers
// of the rest get an error that isDoneOrUnmanaged accepts for operations without a result.
Expected<void> ServiceManager::startUnit(const Unit& unit)
{
    return servicesError(kNoServiceManager, unit.name + " cannot be started here.");
}

Expected<bool> ServiceManager::isUnitRunning(const Unit& unit)
{
    return servicesError(kNoServiceManager, unit.name + " cannot be asked about here.");
}

Expected<void> ServiceManager::enableUnit(const Unit& unit)
{
    return servicesError(kNoServiceManager, unit.name + " cannot be enabled here.");
}

Expected<void> ServiceManager::reloadUnitFiles(Unit::Scope, std::string_view)
{
    return servicesError(kNoServiceManager, "Unit files cannot be read again here.");
}

std::unique_ptr<ServiceManager> makeDirectServiceManager(DirectBackendOptions options)
{
    return std::make_unique<DirectServiceManager>(std::move(options));
}

bool isSystemdRunning(const std::filesystem::path& runRoot)
{
    struct stat info {};
    const auto folder = runRoot / "systemd" / "system";
    // lstat does not follow a symbolic link in the last component, so a link named "system" does
    // not count. Any failure, such as a missing folder, reads as no systemd.
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::unique_ptr<ServiceManager> makeServiceManager(DirectBackendOptions direct)
{
    if (isSystemdRunning())
        return makeSystemctlServiceManager();
    // `direct` matters only here; where systemd runs, its units and folders are ignored.
    return makeDirectServiceManager(std::move(direct));
}

}  // namespace ov::services
