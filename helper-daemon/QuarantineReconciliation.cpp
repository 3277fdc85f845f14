#include "helper-daemon/QuarantineReconciliation.h"

#include "helper-daemon/FileServices.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/files/FolderEntries.h"
#include "platform/log/Log.h"
#include "platform/xattr/ExtendedAttributes.h"
#include "scanning/OVInfectedItem.h"
#include "scanning/PathText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <span>

namespace ov {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxItemIDBytes = 256;

std::optional<struct stat> lstatOf(const fs::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return std::nullopt;
    return info;
}

std::optional<std::string> itemIDOf(const fs::path& path, const std::string& attributeName)
{
    auto value = xattr::get(path, attributeName, kMaxItemIDBytes);
    if (!value || value->empty())
        return std::nullopt;
    return std::string(value->begin(), value->end());
}

std::span<const std::uint8_t> bytesOf(const std::string& text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void removeQuietly(const fs::path& path)
{
    if (auto item = openItemInFolder(path); item)
        (void)removeItem(*item);  // what cannot be removed stays; the log line says what was meant
}

class Reconciliation {
public:
    Reconciliation(const fs::path& quarantine, const std::string& attributeName, OVLogger& reader, OVLogger& writer)
        : quarantine_(quarantine.lexically_normal()), attributeName_(attributeName), reader_(reader), writer_(writer)
    {
    }

    void run()
    {
        auto folder = openFolderNoFollow(quarantine_);
        if (!folder)
            return;  // no quarantine folder yet: nothing was ever moved into it
        readEntries(folder->get());
        auto moving = reader_.getInfectedItemsInState(static_cast<std::int16_t>(OVInfectedItemState::Moving));
        if (moving) {
            for (const OVLoggerInfectedItem& record : *moving)
                settle(record);
        }
        adoptUnrecorded();
    }

private:
    void readEntries(int folder)
    {
        auto names = folderEntryNames(folder);
        if (!names)
            return;
        for (const std::string& name : *names) {
            const fs::path path = quarantine_ / name;
            if (isPartialCopyName(name)) {
                removeQuietly(path);
                log::log("Removed the unfinished quarantine copy {}", log::loggable(path.string()));
                continue;
            }
            if (auto id = itemIDOf(path, attributeName_))
                placeOfID_.emplace(*id, path);
        }
    }

    void record(const std::string& id, const fs::path& path, OVInfectedItemState state)
    {
        writer_.updateInfectedItemWithID(id, pathToText(path.string()), static_cast<std::int64_t>(state));
        settled_.insert(id);
    }

    void settle(const OVLoggerInfectedItem& moving)
    {
        if (!moving.infectedItemID || !moving.originalPath || !moving.currentPath)
            return;
        const std::string& id = *moving.infectedItemID;
        const fs::path original = pathFromText(*moving.originalPath);
        const fs::path intended = pathFromText(*moving.currentPath);
        const fs::path aside = original.parent_path() / removalAsideName(id);
        std::optional<struct stat> originalInfo = lstatOf(original);

        // Where the item stands in the quarantine: under its ID, or unmarked at the place its
        // record names (a file system that keeps no attributes) once the original is gone.
        std::optional<fs::path> placed;
        if (auto found = placeOfID_.find(id); found != placeOfID_.end())
            placed = found->second;
        else if (!originalInfo && lstatOf(intended) && !itemIDOf(intended, attributeName_) &&
                 isPathAtOrBelow(intended, quarantine_)) {
            placed = intended;
            (void)xattr::set(intended, attributeName_, bytesOf(id));  // unreported, as after every move
        }

        if (placed) {
            const auto placedInfo = lstatOf(*placed);
            // A rename on one file system takes the original's name with it; something found there
            // now is another item. Only a copy, made across devices, leaves the original behind.
            // (A quarantine on a bind mount of the original's own file system copies on one
            // device; such a cut copy is kept, beside its original, rather than guessed away.)
            const bool renamed = placedInfo && originalInfo && placedInfo->st_dev == originalInfo->st_dev;
            if (!originalInfo || renamed) {
                if (lstatOf(aside))
                    removeQuietly(aside);
                record(id, *placed, OVInfectedItemState::Quarantined);
                log::log("Completed the quarantine of {}: it is at {}", log::loggable(original.string()),
                         log::loggable(placed->string()));
                return;
            }
            removeQuietly(*placed);
            record(id, original, OVInfectedItemState::ActionFailed);
            log::log("Removed the quarantine copy {} of {}: the original is still in place",
                     log::loggable(placed->string()), log::loggable(original.string()));
            return;
        }

        // The move never got as far as the quarantine: what left the original's name goes back.
        if (!originalInfo && lstatOf(aside)) {
            if (auto item = openItemInFolder(aside); item &&
                ::renameat2(item->folder.get(), item->name.c_str(), item->folder.get(),
                            original.filename().c_str(), RENAME_NOREPLACE) == 0)
                originalInfo = lstatOf(original);
        }
        record(id, original, OVInfectedItemState::ActionFailed);
        if (!originalInfo) {
            log::log("The quarantine of {} was cut short and the item is in neither place",
                     log::loggable(original.string()));
            return;
        }
        // The ID written on an item about to be renamed would make it pass for a restored one.
        if (itemIDOf(original, attributeName_) == id)
            (void)xattr::remove(original, attributeName_);
        log::log("The quarantine of {} did not happen: it stays in place", log::loggable(original.string()));
    }

    void adoptUnrecorded()
    {
        bool inserted = false;
        for (const auto& [id, path] : placeOfID_) {
            if (settled_.contains(id))
                continue;
            auto known = reader_.getInfectedItemWithID(id);
            if (!known || *known)
                continue;  // recorded (or the store cannot tell): left as it is
            // All the store can learn is where the item is and its ID; its original place is unknown.
            const std::string name = path.filename().string();
            writer_.insertInfectedItemForScanEvent(0, pathToText(path.string()), std::string(),
                                                   static_cast<std::int64_t>(OVInfectedItemState::Quarantined),
                                                   pathToText(name), std::string(), std::nullopt, id);
            inserted = true;
            log::log("Recorded the quarantined item {} from its item ID {}", log::loggable(path.string()),
                     log::loggable(id));
        }
        if (inserted) {
            OVLogger* writer = &writer_;  // the store instance lives as long as the process
            dispatch::mainQueue().async([writer] { writer->saveLogDB(); });
        }
    }

    const fs::path quarantine_;
    const std::string& attributeName_;
    OVLogger& reader_;
    OVLogger& writer_;
    std::map<std::string, fs::path> placeOfID_;
    std::set<std::string> settled_;
};

}  // namespace

void reconcileQuarantine(const fs::path& quarantine, const std::string& attributeName, OVLogger& reader,
                         OVLogger& writer)
{
    Reconciliation(quarantine, attributeName, reader, writer).run();
}

}  // namespace ov
