// The engine launcher: the program that the engine installation holds under each engine program's
// name (bin/clamscan, bin/clamdscan, bin/sigtool, sbin/clamd). It finds the
// installation from its own executable (<prefix>/bin/<name> or <prefix>/sbin/<name>), points the
// system's engine program at the installation's databases or configuration unless the caller
// named its own, and replaces itself with that program. argv[0] stays the launcher's own path, so
// the process is found by that path, and since the launcher execs (no child), signals sent to it
// reach the engine itself.
//
// Deliberately free of the product's libraries: it only needs the C library, and it runs before
// every scan.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace {

struct EngineProgram {
    std::string_view name;
    std::string_view systemPath;
    // The option that names the installation's part for this program, and the spellings by which
    // the caller names its own ("" for none).
    std::string_view option;
    std::string_view longSpelling;
    std::string_view shortSpelling;
    bool wantsConfiguration;  // the option names etc/clamd.conf rather than share/clamav
};

constexpr EngineProgram kPrograms[] = {
    {"clamscan", "/usr/bin/clamscan", "--database=", "--database", "-d", false},
    {"sigtool", "/usr/bin/sigtool", "--datadir=", "--datadir", "", false},
    {"clamd", "/usr/sbin/clamd", "--config-file=", "--config-file", "-c", true},
    {"clamdscan", "/usr/bin/clamdscan", "--config-file=", "--config-file", "", true},
};

std::string ownExecutable()
{
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0)
        return {};
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::string_view parentOf(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos || slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

// Whether the caller's arguments already name the option, before a "--" that ends the options.
bool callerNamesOption(int argc, char** argv, const EngineProgram& program)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--")
            return false;
        if (argument == program.longSpelling ||
            (argument.starts_with(program.longSpelling) && argument.size() > program.longSpelling.size() &&
             argument[program.longSpelling.size()] == '='))
            return true;
        if (!program.shortSpelling.empty() && argument.starts_with(program.shortSpelling))
            return true;  // "-d FOLDER" or "-dFOLDER"
    }
    return false;
}

int fail(const char* what, std::string_view detail)
{
    std::fprintf(stderr, "Orvanta engine launcher: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    return 127;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string self = ownExecutable();
    if (self.empty())
        return fail("cannot find its own executable:", std::strerror(errno));
    const std::string_view name = std::string_view(self).substr(parentOf(self).size() + 1);
    const EngineProgram* program = nullptr;
    for (const EngineProgram& candidate : kPrograms) {
        if (candidate.name == name)
            program = &candidate;
    }
    if (program == nullptr)
        return fail("does not know the engine program", name);

    const std::string prefix(parentOf(parentOf(self)));
    std::vector<std::string> added;
    if (!callerNamesOption(argc, argv, *program)) {
        const std::string target = program->wantsConfiguration ? prefix + "/etc/clamd.conf" : prefix + "/share/clamav";
        added.push_back(std::string(program->option) + target);
    }

    std::vector<char*> arguments;
    arguments.push_back(const_cast<char*>(self.c_str()));
    for (std::string& argument : added)
        arguments.push_back(argument.data());
    for (int i = 1; i < argc; ++i)
        arguments.push_back(argv[i]);
    arguments.push_back(nullptr);

    const std::string systemPath(program->systemPath);
    ::execv(systemPath.c_str(), arguments.data());
    return fail("cannot run", systemPath + ": " + std::strerror(errno));
}
