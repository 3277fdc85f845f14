#include "helper-daemon/VersionTextCache.h"

#include "definitions/OVDefsUpdater.h"
#include "foundation/downloads/OVDefinitionsFile.h"
#include "foundation/settings/OVSettingsKeys.h"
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

VersionTextCache::Stamp stampOf(const std::filesystem::path& file)
{
    VersionTextCache::Stamp stamp;
    struct stat status {};
    if (::fstatat(AT_FDCWD, file.c_str(), &status, 0) != 0) {
        stamp.error = errno;
        return stamp;
    }
    stamp.device = status.st_dev;
    stamp.inode = status.st_ino;
    stamp.size = status.st_size;
    stamp.modifiedNanoseconds = nanosecondsOf(status.st_mtim);
    stamp.changedNanoseconds = nanosecondsOf(status.st_ctim);
    return stamp;
}

// The files' stamps. When a file is absent and its folder is too, the files after it in the same
// folder are absent without looking at each.
std::vector<VersionTextCache::Stamp> stampsOf(const std::vector<std::filesystem::path>& files)
{
    std::vector<VersionTextCache::Stamp> stamps(files.size());
    std::filesystem::path absentFolder;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::filesystem::path folder = files[i].parent_path();
        if (!absentFolder.empty() && folder == absentFolder) {
            stamps[i].error = ENOENT;
            continue;
        }
        absentFolder.clear();
        stamps[i] = stampOf(files[i]);
        const bool sameFolderNext = i + 1 < files.size() && files[i + 1].parent_path() == folder;
        if (stamps[i].error == ENOENT && sameFolderNext) {
            const int folderError = stampOf(folder).error;
            if (folderError == ENOENT || folderError == ENOTDIR)
                absentFolder = folder;
        }
    }
    return stamps;
}

}  // namespace

std::vector<std::filesystem::path> filesOfVersionText(const Paths& paths)
{
    const OVDefinitionsFile definitions = OVDefinitionsFile::builtIn(paths);
    // Grouped by folder, so a missing folder is looked at once.
    std::vector<std::filesystem::path> files{
        EngineInstallation(paths).versionFile(), paths.settings() / kForcedSettingsFileName,
        paths.settings() / kGlobalSettingsFileName, definitions.file, definitions.signatureFile()};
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
                                   std::chrono::nanoseconds quietPeriod, std::chrono::nanoseconds rearmInterval)
    : files_(std::move(files)), make_(std::move(make)), quietPeriod_(quietPeriod), rearmInterval_(rearmInterval),
      watch_(files_)
{
}

std::string VersionTextCache::text()
{
    std::unique_lock lock(mutex_);
    if (kept_ && watch_.isQuiet())
        return text_;
    // Armed before the stamps are taken: a change after them shows in the watch.
    // Also a watch that could not be armed is tried again only that often.
    if (const auto now = std::chrono::steady_clock::now(); !armedAt_ || now - *armedAt_ >= rearmInterval_) {
        (void)watch_.arm();
        armedAt_ = now;
        ++arms_;
    }
    const std::uint64_t arms = arms_;
    // Taken before the files are read: a change while they are read shows at the next call.
    std::vector<Stamp> stamps = stampsOf(files_);
    if (kept_ && stamps == stamps_)
        return text_;
    // The kept text is out of date: a call meanwhile must not take it for the armed watch's.
    kept_ = false;
    lock.unlock();
    std::string made = make_();

    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t quietSince = nanosecondsOf(now) - quietPeriod_.count();
    const bool quiet = std::all_of(stamps.begin(), stamps.end(), [&](const Stamp& stamp) {
        return stamp.error != 0 ||
               (stamp.changedNanoseconds < quietSince && stamp.modifiedNanoseconds < quietSince);
    });
    lock.lock();
    // Armed again meanwhile by another call, whose stamps are newer: the text is not kept, since
    // the watch answers only for what happened after its arm.
    if (arms != arms_)
        return made;
    kept_ = quiet;
    if (quiet) {
        stamps_ = std::move(stamps);
        text_ = made;
    }
    return made;
}

}  // namespace ov
