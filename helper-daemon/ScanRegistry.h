// ScanRegistry: the daemon's tables of its scans, by scan ID: the detections of each running scan
// (as coded items, the form getScansInProgress: carries), its counted total, the settings it runs
// with, the target paths of the scan IDs the daemon knows and the scans a schedule started. Owned
// by ScanService, which registers each scan at its start and forgets it at its end, and handed to
// DetectionService, which lists a running scan's detections. Main queue only.
#pragma once

#include "platform/plist/Value.h"
#include "platform/xpc/WireValue.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

class OVInfectedItem;

class ScanRegistry {
public:
    ScanRegistry() = default;
    ScanRegistry(const ScanRegistry&) = delete;
    ScanRegistry& operator=(const ScanRegistry&) = delete;

    // A scan starts: its list of detections exists, empty, from now on. A file scan also keeps the
    // settings it runs with (an empty dictionary when it has none); an on-access scan has none.
    void scanStarted(const std::string& scanID, std::optional<Dictionary> settings);
    // A scan ended: its detections, its count and its place among the scheduled scans go; its
    // settings stay for what is told after the end.
    void scanEnded(const std::string& scanID);
    // Whether the scan runs, that is has a list of detections.
    bool isRunning(const std::string& scanID) const;
    // Whether a schedule started the scan.
    bool isScheduled(const std::string& scanID) const;
    // A schedule started the scan (once listed, until its end).
    void markScheduled(const std::string& scanID);
    // The schedules' rebuild: the scan IDs' target paths and settings in force are replaced by
    // these; a running scan keeps the settings it runs with, which its end still reads.
    void replaceScheduleTables(Dictionary paths, Dictionary settings);
    // The scan is no longer among those a schedule started (the system scan's end: it has no
    // other table here).
    void leaveScheduledScans(const std::string& scanID);

    void setFileCount(const std::string& scanID, std::uint64_t count);

    // Adds a detection to the list of a running scan; nothing for a scan that has ended.
    void addDetection(const std::string& scanID, const OVInfectedItem& item);
    // Replaces the listed detection with the item's ID by the item as it is now.
    void updateDetection(const std::string& scanID, const OVInfectedItem& item);

    // The settings a scan runs with; null when it has none.
    const Dictionary* settingsOf(const std::string& scanID) const;
    // A flag of the scan's settings (a boolean, or a non-zero number); false when the scan or the
    // key is missing or no flag.
    bool isSettingOn(const std::string& scanID, std::string_view key) const;

    // getScansInProgress: the detections of every running scan, the known targets, the counts.
    xpc::WireDictionary detectionsByScan() const;
    const Dictionary& pathsByScan() const;
    const Dictionary& fileCounts() const;

private:
    // infectionListForUUID, fileCountForUUID, scanSettingsForUUID, pathsForUUID,
    // scheduledScansInProgress.
    std::map<std::string, xpc::WireArray> infectionLists_;
    Dictionary fileCounts_;
    Dictionary scanSettings_;
    Dictionary paths_;
    std::vector<std::string> scheduledScansInProgress_;
};

}  // namespace ov
