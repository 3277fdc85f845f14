// OVUtilsFiles: the files, extended attributes, volume tests, display names, dates, the
// reachability probe, the multipart boundary and the community-definitions switch of OVUtils (its
// facade, foundation/OVUtils.h, is the name callers use). Stateless; any thread.
#pragma once

#include "platform/plist/Value.h"
#include "platform/volumes/Volumes.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

class Paths;

class OVUtilsFiles {
public:
    // Every entry below the folder (links listed, never entered), sorted by the user's locale without
    // regard to case; full paths or paths relative to the folder. Empty when it cannot be read.
    static std::vector<std::string> getContentsOfDirectory(std::string_view folder, bool recursive,
                                                           bool returningFullPath = true);
    // The paths of all entries below the folder that are not folders (links are not followed), in
    // the order of a depth-first walk, then one empty string. Paths of any length.
    static std::vector<std::string> newGetContentsOfDirectoryRecursively(std::string_view folder);

    // Sets user.<name> on the file itself (a link at the path is not followed) to a string's UTF-8
    // bytes or a data value's bytes; false (and a log line) for other values or a failed write.
    static bool setXattrValue(const Value& value, std::string_view name, std::string_view file);
    // user.<name> as UTF-8 text; nullopt when absent, unreadable, longer than 32768 bytes or not UTF-8.
    static std::optional<std::string> getXattrStringForName(std::string_view name, std::string_view file);

    // Linux has no Time Machine: always false, without running any tool.
    static bool isTimeMachineDestinationForVolume(std::string_view volumePath);
    // True when the path's file system is a network one, or the path cannot be examined; false for
    // no path.
    static bool isNetworkVolumeAtPath(std::optional<std::string_view> path);
    static bool isNetworkVolumeAtPath(std::optional<std::string_view> path, const volumes::VolumeRoots& roots);

    // The last component of the path ("~" expanded), bytes that are not UTF-8 shown as \xNN; empty
    // for no path.
    static std::string displayNameForItemOrBundleAtPath(std::optional<std::string_view> path);

    // Medium date and short time in the process's locale and time zone, "Today"/"Yesterday" words
    // where they apply.
    static std::string relativeDateStringFromDate(const Date& date);
    // "yyyy-MM-dd HH:mm:ssX", "yyyy-MM-dd'T'HH:mm:ss", "yyyy-MM-dd HH:mm:ss" (local time), or a date
    // alone as midnight UTC; nullopt and a log line otherwise.
    static std::optional<Date> parseDateFromUserEnteredString(std::string_view text);

    // Where the reachability probe goes and what it trusts; tests point it at a local server.
    struct ReachabilitySettings {
        std::string url;                     // empty: https://<the product's web host>/reachable.txt
        std::filesystem::path caFile;        // empty: the system's certificate authorities
        std::vector<std::string> connectTo;  // libcurl CONNECT_TO entries
    };
    enum ReachabilityResult : int { kReachable = 1, kNotReachable = 2, kBlockedByFirewall = 3 };
    // An HTTPS GET; any HTTP answer (whatever its status) is kReachable, anything else within the
    // time limit kNotReachable. Blocks the calling thread for up to `timeoutSeconds`.
    static int canReachInternetWithTimeout(double timeoutSeconds);
    static int canReachInternetWithTimeout(double timeoutSeconds, const ReachabilitySettings& settings);

    // "Boundary-" and a new random UUID in upper-case canonical form (45 characters).
    static std::string generateBoundaryString();

    // The global IncludeCommunityDB setting (globalPrefsValueForKey); false when absent.
    static bool shouldGetClamAVDefs();
    static bool shouldGetClamAVDefs(const Paths& paths);
};

}  // namespace ov
