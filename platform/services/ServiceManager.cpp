#include "platform/services/ServiceManager.h"

#include "platform/process/Process.h"

#include <sys/stat.h>

namespace ov::services {
namespace {

std::unexpected<Error> servicesError(ServicesErrorCode code, std::string reason)
{
    return fail(std::string(kServicesErrorDomain), code, std::move(reason));
}

bool isUsableName(std::string_view name, std::string_view forbidden)
{
    return !name.empty() && name.find('\0') == std::string_view::npos &&
           name.find_first_of(forbidden) == std::string_view::npos;
}

std::string_view verb(UnitOperation operation)
{
    switch (operation) {
    case UnitOperation::Stop: return "stop";
    case UnitOperation::Disable: return "disable";
    }
    return "stop";
}

class SystemctlServiceManager final : public ServiceManager {
public:
    explicit SystemctlServiceManager(std::filesystem::path program) : program_(std::move(program)) {}

    Expected<void> stopUnit(const Unit& unit) override { return run(UnitOperation::Stop, unit); }
    Expected<void> disableUnit(const Unit& unit) override { return run(UnitOperation::Disable, unit); }

private:
    Expected<void> run(UnitOperation operation, const Unit& unit) const
    {
        OV_TRY_ASSIGN(arguments, systemctlArguments(operation, unit));
        process::LaunchSpec spec;
        spec.program = program_;
        spec.arguments = std::move(arguments);
        spec.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8"};
        spec.timeLimit = kSystemctlTimeLimit;
        spec.standardErrorToOutput = true;
        auto result = process::run(std::move(spec), 64 * 1024);
        if (!result)
            return servicesError(kCommandFailed, "systemctl could not be run: " + result.error().reason);
        const process::Termination& end = result->termination;
        if (!end.exited || end.exitCode != 0) {
            std::string output = result->standardOutput;
            while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
                output.pop_back();
            return servicesError(kCommandFailed,
                                 "systemctl " + std::string(verb(operation)) + " " + unit.name + " failed" +
                                     (end.timedOut ? " (timed out)" : "") + (output.empty() ? "" : ": " + output));
        }
        return {};
    }

    std::filesystem::path program_;
};

class DirectServiceManager final : public ServiceManager {
public:
    Expected<void> stopUnit(const Unit& unit) override { return unmanaged("stopped", unit); }
    Expected<void> disableUnit(const Unit& unit) override { return unmanaged("disabled", unit); }

private:
    static Expected<void> unmanaged(std::string_view what, const Unit& unit)
    {
        return servicesError(kNoServiceManager, "No service manager runs this machine, so " + unit.name +
                                                    " was not " + std::string(what) + ".");
    }
};

}  // namespace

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
        arguments = {"--user", "--machine=" + unit.user + "@"};
        break;
    case Unit::Scope::AllUsers:
        if (operation == UnitOperation::Stop)
            return servicesError(kInvalidUnit, "A unit of every user is stopped for each user: " + unit.name);
        arguments = {"--global"};
        break;
    }
    arguments.emplace_back(verb(operation));
    arguments.emplace_back("--");
    arguments.push_back(unit.name);
    return arguments;
}

std::unique_ptr<ServiceManager> makeSystemctlServiceManager(std::filesystem::path program)
{
    return std::make_unique<SystemctlServiceManager>(std::move(program));
}

std::unique_ptr<ServiceManager> makeDirectServiceManager()
{
    return std::make_unique<DirectServiceManager>();
}

bool isSystemdRunning(const std::filesystem::path& runRoot)
{
    struct stat info {};
    const auto folder = runRoot / "systemd" / "system";
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::unique_ptr<ServiceManager> makeServiceManager()
{
    if (isSystemdRunning())
        return makeSystemctlServiceManager();
    return makeDirectServiceManager();
}

}  // namespace ov::services
