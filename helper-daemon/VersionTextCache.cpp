#include "helper-daemon/VersionTextCache.h"

#include "definitions/OVDefsUpdater.h"
#include "foundation/OVDefinitionsFile.h"
#include "foundation/OVSettingsKeys.h"
#include "scanning/EngineInstallation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace ov {
namespace {

std::int64_t nanosecondsOf(const timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::vector<VersionTextCache::Stamp> stampsOf(const std::vector<std::filesystem::path>& files)
{
    std::vector<VersionTextCache::Stamp> stamps(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        struct stat status {};
        if (::fstatat(AT_FDCWD, files[i].c_str(), &status, 0) != 0) {
            stamps[i].error = errno;
            continue;
        }
        stamps[i].device = status.st_dev;
        stamps[i].inode = status.st_ino;
        stamps[i].size = status.st_size;
        stamps[i].modifiedNanoseconds = nanosecondsOf(status.st_mtim);
        stamps[i].changedNanoseconds = nanosecondsOf(status.st_ctim);
    }
    return stamps;
}

}  // namespace

std::vector<std::filesystem::path> filesOfVersionText(const Paths& paths)
{
    const OVDefinitionsFile definitions = OVDefinitionsFile::builtIn(paths);
    std::vector<std::filesystem::path> files{
        EngineInstallation(paths).versionFile(), definitions.file, definitions.signatureFile(),
        paths.settings() / kForcedSettingsFileName, paths.settings() / kGlobalSettingsFileName};
    // A database's header is read from its file, or from the local form beside it when it has none.
    for (std::string_view name : {kProductDatabaseName, std::string_view("main.cvd"), std::string_view("daily.cvd"),
                                  std::string_view("bytecode.cvd")}) {
        std::filesystem::path file = paths.engineDatabases() / name;
        files.push_back(file);
        files.push_back(file.replace_extension("cld"));
    }
    return files;
}

VersionTextCache::VersionTextCache(std::vector<std::filesystem::path> files, Make make,
                                   std::chrono::nanoseconds quietPeriod)
    : files_(std::move(files)), make_(std::move(make)), quietPeriod_(quietPeriod)
{
}

std::string VersionTextCache::text()
{
    // Taken before the files are read: a change while they are read shows at the next call.
    std::vector<Stamp> stamps = stampsOf(files_);
    {
        std::lock_guard lock(mutex_);
        if (kept_ && stamps == stamps_)
            return text_;
    }
    std::string made = make_();

    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t quietSince = nanosecondsOf(now) - quietPeriod_.count();
    const bool quiet = std::all_of(stamps.begin(), stamps.end(), [&](const Stamp& stamp) {
        return stamp.error != 0 ||
               (stamp.changedNanoseconds < quietSince && stamp.modifiedNanoseconds < quietSince);
    });
    std::lock_guard lock(mutex_);
    kept_ = quiet;
    if (quiet) {
        stamps_ = std::move(stamps);
        text_ = made;
    }
    return made;
}

}  // namespace ov
