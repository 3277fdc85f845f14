// OVVigrel: the waiting list that holds files back until their size stops changing, and the
// tripwire that asks for a system scan when a launch folder changes.
#include "scanning/OVVigrel.h"

#include "platform/log/Log.h"

#include <algorithm>
#include <cctype>
#include <sys/stat.h>

namespace ov {
namespace {

struct SizeAndPresence {
    std::uint64_t size = 0;  // 0 when the path cannot be read
    bool exists = false;
};

// The path's own attributes, as given: a link is not followed, a folder has its own size.
SizeAndPresence look(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return {};
    return {static_cast<std::uint64_t>(info.st_size), true};
}

std::string_view fileNameOf(std::string_view path)
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isHex(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) && !std::isupper(c); });
}

}  // namespace

bool OVVigrel::isTripwirePath(std::string_view path) const
{
    const auto holds = [&](const std::string& folder) { return fsevents::isSameOrBelow(path, folder); };
    const bool inLaunchFolder = std::any_of(launchFolders_.begin(), launchFolders_.end(), holds);
    if (!inLaunchFolder)
        return false;
    // The product's own jobs, by their exact names or the temporary name under which a job file
    // is written before it is renamed into place (".<name>.<12 hex digits>"). A name that merely
    // holds the product's name is someone else's job.
    const std::string_view name = fileNameOf(path);
    if (productJobNames_.contains(std::string(name)))
        return false;
    constexpr std::size_t kRandomDigits = 12;
    if (name.starts_with('.') && name.size() > kRandomDigits + 2 && name[name.size() - kRandomDigits - 1] == '.' &&
        isHex(name.substr(name.size() - kRandomDigits)) &&
        productJobNames_.contains(std::string(name.substr(1, name.size() - kRandomDigits - 2))))
        return false;
    return true;
}

void OVVigrel::addToWaitingList(const std::string& path)
{
    if (path.find("Backups.backupdb") != std::string::npos || path == "/")
        log::log("How the heck did this get here? {}", log::loggable(path));
    waitingList_[path] = look(path).size;
    if (isTripwirePath(path)) {
        systemScanTripwireTriggered_ = true;
        systemScanTripwireTriggeredByPath_ = path;
    }
}

void OVVigrel::removeFromWaitingList(const std::string& path)
{
    waitingList_.erase(path);
    std::erase(readyList_, path);
}

void OVVigrel::updateSizesInWaitingList()
{
    std::vector<std::string> paths;
    paths.reserve(waitingList_.size());
    for (const auto& [path, size] : waitingList_)
        paths.push_back(path);
    for (const auto& path : paths) {
        const auto now = look(path);
        auto recorded = waitingList_.find(path);
        if (now.size != recorded->second) {
            recorded->second = now.size;
            continue;
        }
        if (now.exists)
            readyList_.push_back(path);
        waitingList_.erase(recorded);
    }
    if (readyList_.empty())
        return;
    if (delegate_.numberOfConcurrentVigrelScans() > 1)
        return;
    // Paths go as they are: one that the scan list cannot hold (a line break in its name) the
    // runner scans by descriptor.
    delegate_.runScanForVigrelOnFiles(readyList_);
    readyList_.clear();
}

void OVVigrel::checkIfTripWireTriggeredAndRunSystemScan()
{
    if (!systemScanTripwireTriggered_)
        return;
    log::log("ding ding ding - we need to run a system scan (triggered by {})",
             log::loggable(systemScanTripwireTriggeredByPath_));
    if (systemScanInProgress_.load()) {
        log::log("System scan already in progress, so let's wait...");
        return;
    }
    systemScanInProgress_.store(true);
    delegate_.runSystemScanFromVigrel();
    systemScanTripwireTriggered_ = false;
    systemScanTripwireTriggeredByPath_.clear();
}

}  // namespace ov
