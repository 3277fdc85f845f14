// The daemon's test build for a benchmark: helper-daemon/test-build/OrvantaHelperTool of the build
// folder that holds the benchmark (bench/<program>), run in foreground mode under a private root.
// Its environment is the benchmark's with the root's entries: ORVANTA_ROOT, ORVANTA_ETC_ROOT
// (<root>/etc), a system bus at no bus (<root>/no-system-bus), so the daemon takes no sleep
// inhibitor of the machine, and TMPDIR (<root>/var/tmp, made here), so its temporary folders go
// with the root; extra entries replace the inherited ones of their names. Its output is
// read and dropped. Its process group is registered with BenchCleanup and killed when the object
// goes.
//
// Threads: any. A failure to start ends the program with a line on standard error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ov::process {
class Process;
}
namespace ov::dispatch {
class SerialQueue;
}

namespace ov::testing {

// The build folder of the running benchmark (the folder above its own).
std::filesystem::path benchBuildFolder();

// Looks at `condition` every 5 ms until it holds (true) or `limit` has passed (false): a
// benchmark's polling, which a test does not do.
bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit);

class BenchDaemon {
public:
    explicit BenchDaemon(const std::filesystem::path& root, const std::vector<std::string>& extraEnvironment = {});
    ~BenchDaemon();
    BenchDaemon(const BenchDaemon&) = delete;
    BenchDaemon& operator=(const BenchDaemon&) = delete;

    pid_t pid() const;
    // The daemon's socket under the root.
    const std::filesystem::path& socket() const { return socket_; }

private:
    std::filesystem::path socket_;
    std::unique_ptr<dispatch::SerialQueue> queue_;
    std::unique_ptr<process::Process> process_;
};

}  // namespace ov::testing
