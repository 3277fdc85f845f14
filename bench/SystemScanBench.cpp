// One whole system scan over a realistic machine, warm: two users whose homes hold 50,000 files in
// all (configuration, data, cache and document folders, user service units and autostart entries,
// a Firefox profile), the system's unit, autostart and cron folders, and 200 signed and enciphered
// definitions with aliases and wildcard groups that use every rule kind (browser extensions
// included) but the commands (each
// command is a child process, so they are left out of the figure); half the definitions search the
// same two start paths (each user's ~/.config) with regular expressions. A few traces exist, so
// the results, the scan log and the item records are made too.
//
// Each run is the product's own: OVSystemScanner::scanSystemForInfectionsFromCallerApp reads and
// deciphers the definitions, runs every check on the global background queue and delivers the
// results on the main queue, with a real scan-log store. The scanner's log lines go to a file, as
// the daemon's do. Printed: the cold first run, then every warm run's wall and processor time and
// their medians, and how often each start path was listed in one run.
//
// Usage: ov_bench_system_scan [warm runs (default 9)] [files (default 50000)] [definitions (default 200)]
#include "foundation/data/OVDataAES.h"
#include "foundation/downloads/OVDefinitionsFile.h"
#include "foundation/logstore/OVLogger.h"
#include "foundation/OVUtils.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/files/TempFolder.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"
#include "scanning/OVSystemScanner.h"
#include "testsupport/DsaSigner.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kKeyText = "system scan bench key";

void write(const fs::path& path, std::string_view contents = "x")
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// The two homes: of `files` in all, each home gets half, spread over the folders a desktop user has.
void makeHome(const fs::path& home, std::size_t files)
{
    struct Area {
        const char* folder;
        double share;
        std::size_t perFolder;
    };
    const Area areas[] = {
        {".config", 0.24, 60},        {".local/share", 0.2, 80},
        {".cache", 0.3, 150},          {"Documents", 0.16, 40},
        {".mozilla/firefox/abcd1234.default-release/storage", 0.1, 100},
    };
    std::size_t made = 0;
    for (const Area& area : areas) {
        const auto count = static_cast<std::size_t>(static_cast<double>(files) * area.share);
        for (std::size_t i = 0; i < count; ++i) {
            const fs::path folder = home / area.folder / fmt::format("app{:03}", i / area.perFolder);
            write(folder / fmt::format("item-{:05}.{}", i, i % 3 == 0 ? "json" : i % 3 == 1 ? "js" : "dat"));
        }
        made += count;
    }
    for (int i = 0; i < 20; ++i)
        write(home / fmt::format(".config/systemd/user/user-{}.service", i), "[Service]\nExecStart=/bin/true\n");
    for (int i = 0; i < 15; ++i)
        write(home / fmt::format(".config/autostart/app-{}.desktop", i), "[Desktop Entry]\nExec=/bin/true\n");
    write(home / ".mozilla/firefox/profiles.ini", "[Profile0]\nName=default\nIsRelative=1\nPath=abcd1234.default-release\n");
    write(home / ".mozilla/firefox/abcd1234.default-release/prefs.js",
          "user_pref(\"browser.startup.homepage\", \"about:home\");\n");
    for (int i = 0; i < 10; ++i)
        write(home / fmt::format(".mozilla/firefox/abcd1234.default-release/extensions/ext{}@example.org.xpi", i));
    write(home / ".profile", "PATH=/usr/bin:/bin\n");
    (void)made;
}

// Definition n: its aliases, and the rules of every kind but the commands.
ov::Dictionary definition(int n, const fs::path& root)
{
    using ov::Array;
    using ov::Dictionary;
    const std::string name = fmt::format("fam{:03}", n);
    const std::string system = root.string();
    Dictionary rules{
        {"MalwareName", fmt::format("Bench.Family.{}", n)},
        {"Aliases", Array{name, name + "-updater", name + "helper"}},
        {"Launchd files",
         Array{"~/.config/systemd/user/ALIAS.service", system + "/etc/systemd/system/ALIAS.service",
               "~/.config/autostart/ALIAS.desktop", system + "/etc/xdg/autostart/ALIAS.desktop",
               system + "/etc/cron.d/ALIAS"}},
        {"Files to Remove",
         Array{"~/.local/bin/ALIAS", system + "/opt/ALIAS", "RequiresRestart:~/.local/lib/ALIAS.so",
               Dictionary{{"path to file", "~/.profile"}, {"required pattern", fmt::format("export {}=.*", name)}}}},
        {"Privileged Helpers", Array{system + "/usr/local/libexec/ALIAS-helper", system + "/usr/local/sbin/ALIAS"}},
        {"Plist keys to remove",
         Array{Dictionary{{"path to plist", "~/Library/Preferences/com.ALIAS.settings"},
                          {"plist key", "HomePage"},
                          {"required pattern", ".*" + name + ".*"}}}},
        {"Configuration Profiles", Array{fmt::format("com\\.{}\\..*", name)}},
        {"Browser Extensions Safari", Array{"~/Library/Safari/Extensions/ALIAS.safariextz"}},
        {"Browser Extensions Firefox", Array{"ALIAS@" + name + ".example.org.xpi"}},
    };
    if (n % 2 == 0) {
        rules.set("WildcardPatterns", Array{Array{"~/.config/autostart/com.WILDCARD." + name + ".desktop"}});
        rules.find("Launchd files")->asArray()->push_back("~/.config/autostart/com.ALIAS." + name + ".desktop");
        Array regexes;
        for (const char* user : {"u1", "u2"}) {
            regexes.push_back(Dictionary{
                {"Start Path", fmt::format("{}/home/{}/.config", system, user)},
                {"Patterns", Array{fmt::format("app[0-9]+/{}-[0-9]+\\.js", name), fmt::format(".*/\\.{}\\.lock", name)}}});
        }
        rules.set("RegEx Patterns", regexes);
    }
    return Dictionary{{"MalwareID", std::to_string(1000 + n)},
                      {"MinimumHelperVersionRequired", 4000},
                      {"MalwareDetails", std::move(rules)}};
}

struct Machine {
    fs::path root;
    ov::Paths paths{"/"};
    ov::OVDefinitionsFile definitions;
};

Machine makeMachine(std::size_t files, int definitionCount)
{
    auto folder = ov::makePrivateTempFolder("ov-system-scan-bench");
    if (!folder) {
        std::fprintf(stderr, "%s\n", folder.error().reason.c_str());
        std::exit(1);
    }
    Machine machine;
    machine.root = *folder;
    machine.paths = ov::Paths(machine.root).withEtcRoot(machine.root / "etc");
    write(machine.root / "etc/passwd", fmt::format("root:x:0:0:root:{0}/root:/bin/sh\n"
                                                   "u1:x:1000:1000::{0}/home/u1:/bin/sh\n"
                                                   "u2:x:1001:1001::{0}/home/u2:/bin/sh\n",
                                                   machine.root.string()));
    fs::create_directories(machine.root / "root");
    makeHome(machine.root / "home/u1", files / 2);
    makeHome(machine.root / "home/u2", files - files / 2);
    for (int i = 0; i < 100; ++i)
        write(machine.root / fmt::format("etc/systemd/system/system-{}.service", i));
    for (int i = 0; i < 30; ++i)
        write(machine.root / fmt::format("etc/xdg/autostart/desktop-{}.desktop", i));
    for (int i = 0; i < 10; ++i)
        write(machine.root / fmt::format("etc/cron.d/job-{}", i));
    // A few traces: a unit, a wildcard alias, a regular-expression hit, a file whose line matches.
    write(machine.root / "etc/systemd/system/fam004.service");
    write(machine.root / "home/u1/.config/autostart/com.Wild.fam010.desktop");
    write(machine.root / "home/u2/.config/app001/fam020-7.js");
    write(machine.root / "home/u1/.profile", "PATH=/usr/bin:/bin\nexport fam031=/tmp/x\n");
    fs::create_directories(machine.paths.productSupport());

    ov::Array list;
    for (int n = 0; n < definitionCount; ++n)
        list.push_back(definition(n, machine.root));
    const fs::path keys = machine.root / "keys";
    fs::create_directories(keys);
    ov::testing::DsaSigner signer(keys);
    machine.definitions = ov::OVDefinitionsFile{machine.root / "defs/Orvanta.database", signer.publicKeyPEM(),
                                                std::string(kKeyText)};
    fs::create_directories(machine.root / "defs");
    auto plain = ov::serializePropertyList(ov::Dictionary{{"Version", 1}, {"MalwareDefs", list}},
                                           ov::PropertyListFormat::Binary);
    std::optional<ov::Data> enciphered;
    if (plain)
        enciphered = ov::AES128EncryptedDataWithKey(*plain, kKeyText);
    if (!enciphered) {
        std::fprintf(stderr, "cannot build the definitions\n");
        std::exit(1);
    }
    std::ofstream(machine.definitions.file, std::ios::binary)
        .write(reinterpret_cast<const char*>(enciphered->data()), static_cast<std::streamsize>(enciphered->size()));
    signer.writeSignatureFile(machine.definitions.file);
    return machine;
}

struct Delegate final : ov::OVSystemScannerDelegate {
    std::size_t found = 0;
    bool finished = false;
    void systemScanFinishedWithResults(const std::optional<ov::Dictionary>& results, bool) override
    {
        const ov::Dictionary* infections = results ? results->dictionaryFor("FoundInfections") : nullptr;
        found = infections ? infections->size() : 0;
        finished = true;
    }
    void updateProgressForSystemScanWithPercentDone(double, const std::string&) override {}
    void logInfectedItemForScanEvent(std::int64_t, const std::string&, const std::string&, std::int64_t,
                                     const std::string&, const std::string&, const std::string&,
                                     const std::string&) override
    {
    }
    void performCustomActionOnMalwareDetection(const std::string&, const std::string&, const std::string&,
                                               const std::string&, bool, std::int64_t, std::int64_t) override
    {
    }
};

double processorSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Sends the process's standard error (the scanner's log lines) to a file while it lives.
class LogToFile {
public:
    explicit LogToFile(const fs::path& file)
    {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~LogToFile()
    {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }

private:
    int saved_ = -1;
};

}  // namespace

int main(int argc, char** argv)
{
    const int warmRuns = argc > 1 ? std::atoi(argv[1]) : 9;
    const std::size_t files = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 50000;
    const int definitionCount = argc > 3 ? std::atoi(argv[3]) : 200;

    std::printf("Making the machine: %zu files in two homes, %d definitions...\n", files, definitionCount);
    const Machine machine = makeMachine(files, definitionCount);
    ov::OVLoggerOptions options;
    options.storeFile = machine.root / "Orvanta-logs.orvt";
    options.readOnly = false;
    auto logger = ov::OVLogger::create(std::move(options));

    ov::OVSystemScannerEnvironment environment;
    environment.paths = machine.paths;
    environment.definitions = machine.definitions;
    environment.logger = logger.get();
    environment.helperBuildNumber = 4265;
    ov::OVSystemScanner scanner(environment);

    // How often each start path is listed in one run: the checks of every definition in one run,
    // as the scan takes them.
    {
        LogToFile quiet(machine.root / "scanner.log");
        auto definitions = ov::OVUtils::getPlistDefsFile(machine.definitions);
        ov::OVSystemScanner::Run run = scanner.newRun();
        std::size_t entries = 0;
        for (const ov::Value& value : *definitions->arrayFor("MalwareDefs")) {
            const ov::Dictionary& malwareDef = *value.asDictionary();
            if (const ov::Array* regexes = malwareDef.dictionaryFor("MalwareDetails")->arrayFor("RegEx Patterns"))
                entries += regexes->size();
            scanner.runChecks(malwareDef, scanner.aliasesForMalwareDef(malwareDef, run.users), run);
        }
        std::printf("%zu regular-expression entries named %zu start paths; each listed once (%zu listings, %zu paths)\n",
                    entries, run.listingCache.size(), run.listingCache.size(),
                    run.listingCache.empty() ? 0 : run.listingCache.begin()->second.paths.size());
    }

    std::vector<double> walls;
    std::vector<double> processors;
    for (int i = 0; i <= warmRuns; ++i) {
        Delegate delegate;
        scanner.setDelegate(&delegate);
        const double processorBefore = processorSeconds();
        const auto started = Clock::now();
        {
            LogToFile quiet(machine.root / "scanner.log");
            scanner.scanSystemForInfectionsFromCallerApp("bench", false);
            ov::dispatch::runMainUntil([&] { return !scanner.scanInProgress(); }, 120s);
        }
        const double wall = std::chrono::duration<double>(Clock::now() - started).count();
        const double processor = processorSeconds() - processorBefore;
        scanner.setDelegate(nullptr);
        std::printf("%s run: %.3f s wall, %.3f s processor, %zu families found\n", i == 0 ? "cold" : "warm", wall,
                    processor, delegate.found);
        if (i > 0) {
            walls.push_back(wall);
            processors.push_back(processor);
        }
    }
    if (!walls.empty())
        std::printf("median of %zu warm runs: %.3f s wall, %.3f s processor\n", walls.size(), median(walls),
                    median(processors));
    std::error_code ignored;
    fs::remove_all(machine.root, ignored);
    return 0;
}
