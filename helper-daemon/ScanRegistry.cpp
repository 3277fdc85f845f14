/*
 * Keeps the tables that describe scans and changes them as scans start, report and end. The list
 * of detections doubles as the mark of a running scan: scanStarted creates it, scanEnded removes
 * it, and the methods that add or change detections do nothing without it. Settings follow another
 * path, outliving the scan until a later start or a rebuild of the schedules replaces them. The
 * main queue check in the methods stands in for a lock.
 */
#include "helper-daemon/ScanRegistry.h"

#include "foundation/settings/OVSettingsKeys.h"
#include "platform/dispatch/SequenceCheck.h"
#include "scanning/OVInfectedItem.h"
#include "xpc/InfectedItemCoding.h"

#include <algorithm>

namespace ov {

namespace {

// Wraps the item's encoded dictionary in a coded object that carries the class name of an infected
// item; the values stay empty if the encoding is no dictionary.
xpc::WireValue codedItem(const OVInfectedItem& item)
{
    xpc::WireValue values = xpc::WireValue::fromPlist(Value(item.encode()));
    xpc::CodedObject coded{std::string(protocols::kInfectedItemClassName), {}};
    if (const xpc::WireDictionary* dictionary = values.asDictionary())
        coded.values = *dictionary;
    return xpc::WireValue(std::move(coded));
}

}  // namespace

void ScanRegistry::scanStarted(const std::string& scanID, std::optional<Dictionary> settings)
{
    OV_CHECK_ON_MAIN_QUEUE();
    // Assigned, not inserted, so an ID used again starts with an empty list.
    infectionLists_[scanID] = xpc::WireArray{};
    if (settings)
        scanSettings_.set(scanID, Value(std::move(*settings)));
}

void ScanRegistry::scanEnded(const std::string& scanID)
{
    OV_CHECK_ON_MAIN_QUEUE();
    // scanSettings_ is left alone because ScanService::endScan reads ScheduleAutoOpenResults from
    // it after this call.
    infectionLists_.erase(scanID);
    fileCounts_.erase(scanID);
    std::erase(scheduledScansInProgress_, scanID);
}

bool ScanRegistry::isRunning(const std::string& scanID) const
{
    OV_CHECK_ON_MAIN_QUEUE();
    return infectionLists_.contains(scanID);
}

bool ScanRegistry::isScheduled(const std::string& scanID) const
{
    OV_CHECK_ON_MAIN_QUEUE();
    return std::find(scheduledScansInProgress_.begin(), scheduledScansInProgress_.end(), scanID) !=
           scheduledScansInProgress_.end();
}

void ScanRegistry::markScheduled(const std::string& scanID)
{
    OV_CHECK_ON_MAIN_QUEUE();
    // Keeps an ID listed once, however often it is marked.
    if (!isScheduled(scanID))
        scheduledScansInProgress_.push_back(scanID);
}

void ScanRegistry::replaceScheduleTables(Dictionary paths, Dictionary settings)
{
    OV_CHECK_ON_MAIN_QUEUE();
    paths_ = std::move(paths);
    // The running scans' settings are copied into the new table before it replaces the old one,
    // which is their only source. If A runs and B does not, and the rebuild brings settings for
    // both, A keeps its old ones and B gets the new.
    for (const auto& [scanID, ignored] : infectionLists_)
        if (const Value* running = scanSettings_.find(scanID))
            settings.set(scanID, *running);
    scanSettings_ = std::move(settings);
}

void ScanRegistry::leaveScheduledScans(const std::string& scanID)
{
    OV_CHECK_ON_MAIN_QUEUE();
    std::erase(scheduledScansInProgress_, scanID);
}

// Counts up to INT64_MAX are stored signed and larger ones unsigned. A stopped count,
// 18446744073709551615, would otherwise turn into -1.
void ScanRegistry::setFileCount(const std::string& scanID, std::uint64_t count)
{
    OV_CHECK_ON_MAIN_QUEUE();
    // Recorded as given: a stopped count is the largest unsigned number there, as it is sent.
    fileCounts_.set(scanID, count <= static_cast<std::uint64_t>(INT64_MAX) ? Value(static_cast<std::int64_t>(count))
                                                                            : Value(count));
}

void ScanRegistry::addDetection(const std::string& scanID, const OVInfectedItem& item)
{
    OV_CHECK_ON_MAIN_QUEUE();
    if (auto list = infectionLists_.find(scanID); list != infectionLists_.end())
        list->second.push_back(codedItem(item));
}

void ScanRegistry::updateDetection(const std::string& scanID, const OVInfectedItem& item)
{
    OV_CHECK_ON_MAIN_QUEUE();
    auto list = infectionLists_.find(scanID);
    if (list == infectionLists_.end())
        return;
    for (xpc::WireValue& entry : list->second) {
        const xpc::CodedObject* coded = entry.asCodedObject();
        if (!coded)
            continue;
        const xpc::WireValue* id = coded->values.find(protocols::kInfectedItemIDKey);
        if (id && id->asString() && *id->asString() == item.infectedItemID()) {
            // The assignment destroys what coded and id point into, so the loop must end here. The
            // item keeps its place in the list.
            entry = codedItem(item);
            return;
        }
    }
}

// The pointer leads into the table, so it must not be kept across a call that starts a scan or
// replaces the schedule tables.
const Dictionary* ScanRegistry::settingsOf(const std::string& scanID) const
{
    OV_CHECK_ON_MAIN_QUEUE();
    const Value* settings = scanSettings_.find(scanID);
    return settings ? settings->asDictionary() : nullptr;
}

bool ScanRegistry::isSettingOn(const std::string& scanID, std::string_view key) const
{
    OV_CHECK_ON_MAIN_QUEUE();
    const Dictionary* settings = settingsOf(scanID);
    return settings && isSettingFlagSet(*settings, key);
}

// Builds a copy, in which a running scan without detections appears with an empty array.
// pathsByScan and fileCounts return references to the live tables instead.
xpc::WireDictionary ScanRegistry::detectionsByScan() const
{
    OV_CHECK_ON_MAIN_QUEUE();
    xpc::WireDictionary detections;
    for (const auto& [scanID, items] : infectionLists_)
        detections.set(scanID, items);
    return detections;
}

const Dictionary& ScanRegistry::pathsByScan() const
{
    OV_CHECK_ON_MAIN_QUEUE();
    return paths_;
}

const Dictionary& ScanRegistry::fileCounts() const
{
    OV_CHECK_ON_MAIN_QUEUE();
    return fileCounts_;
}

}  // namespace ov
