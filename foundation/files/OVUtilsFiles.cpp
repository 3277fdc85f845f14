// Files, extended attributes, volume tests, display names, dates, the reachability probe, the
// multipart boundary and the community-definitions switch of OVUtils. Stateless; any thread.
#include "foundation/files/OVUtilsFiles.h"

#include "platform/bundle/InfoList.h"
#include "platform/fd/UniqueFd.h"
#include "foundation/settings/OVSettingsKeys.h"
#include "foundation/settings/OVUtilsSettings.h"
#include "foundation/system/OVUtilsSystem.h"
#include "platform/log/Log.h"
#include "platform/paths/Paths.h"
#include "platform/plist/Utf8.h"
#include "platform/random/Random.h"
#include "platform/xattr/ExtendedAttributes.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unicode/coll.h>
#include <unicode/datefmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace ov {
namespace {

// Size limit in bytes passed to xattr::get when a string is read. setXattrValue applies no limit
// of its own.
constexpr std::size_t kMaxXattrStringSize = 32768;
// The product's web host; the probe asks it for this file over HTTPS.
constexpr std::string_view kReachabilityURL = "https://www.orvanta.com/reachable.txt";
// The X at the end takes a zone such as Z or an hour offset. The format serves for parsing, for
// dates without a time and for the sample in the error log.
constexpr std::string_view kFirstDateFormat = "yyyy-MM-dd HH:mm:ssX";


// A link to a folder has isFolder false, so a walk reports it but does not enter it.
struct Child {
    std::string name;
    bool isFolder = false;
};

// The entries of an open folder (without "." and ".."). The folder's own descriptor stays with
// the caller, so a walk holds one descriptor per level it is inside.
std::vector<Child> readChildren(int folderFd)
{
    std::vector<Child> children;
    // fdopendir takes over the descriptor it gets and closedir closes it, so it works on a
    // duplicate. The duplicate shares its read position with folderFd: a second listing through
    // the same descriptor would start where the first one ended.
    int copy = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return children;
    DIR* dir = ::fdopendir(copy);
    // On failure the duplicate still belongs to this function and has to be closed here.
    if (!dir) {
        ::close(copy);
        return children;
    }
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        bool isFolder = entry->d_type == DT_DIR;
        // Some file systems do not report the type in the directory entry. The lookup does not
        // follow links, so a link gets the same answer as it would from d_type.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            isFolder = ::fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
        }
        children.push_back({std::string(name), isFolder});
    }
    ::closedir(dir);
    return children;
}

// Opens a name relative to its parent's descriptor. O_NOFOLLOW and O_DIRECTORY make the open fail
// if the entry is a link or no folder, even if it was replaced after being listed.
int openFolderAt(int parentFd, const char* name)
{
    return ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Depth first; `visit(path, isFolder)` for every entry, folders before their contents. A folder
// that cannot be opened (or is a link) is not entered; the walk goes on with the others.
template <class Visit>
void walk(int folderFd, const std::string& prefix, bool recursive, Visit& visit)
{
    // The whole listing is read, and its duplicate descriptor closed, before the first subfolder
    // is opened.
    for (const auto& child : readChildren(folderFd)) {
        // Paths are relative to the top folder, without a leading slash: prefix "a" and child "b"
        // give "a/b".
        const std::string path = prefix.empty() ? child.name : prefix + "/" + child.name;
        visit(path, child.isFolder);
        if (!recursive || !child.isFolder)
            continue;
        UniqueFd sub(openFolderAt(folderFd, child.name.c_str()));
        if (sub.get() >= 0)
            walk(sub.get(), path, recursive, visit);
    }
}

// Unlike the subfolders, the top folder may itself be a link, since the caller named it.
int openTopFolder(std::string_view folder)
{
    return ::open(std::string(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Adds a slash only where one is needed: "/a" and "/a/" both give "/a/b" for "b".
std::string joined(std::string_view folder, std::string_view relative)
{
    std::string out(folder);
    if (out.empty() || out.back() != '/')
        out.push_back('/');
    out += relative;
    return out;
}

// Expands "~" alone and "~/..." without naming a user; a form such as "~bob/x" comes back
// unchanged.
std::string expandOwnTilde(std::string_view path)
{
    if (path != "~" && !path.starts_with("~/"))
        return std::string(path);
    return stringByExpandingTildeInPathForUser(path, std::nullopt);
}

// Bytes that are not valid UTF-8 become replacement characters in the result, so text never fails
// to convert.
icu::UnicodeString unicode(std::string_view text)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text)
{
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Succeeds only if the pattern covers the whole text. The fixed locale keeps the result
// independent of the user's language settings.
std::optional<Date> parseWithPattern(std::string_view pattern, std::string_view text)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(unicode(pattern), icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status))
        return std::nullopt;
    // Strict parsing rejects values out of range, such as month 13, instead of carrying them over
    // into the next year.
    format.setLenient(false);
    icu::ParsePosition position(0);
    const icu::UnicodeString input = unicode(text);
    UDate date = format.parse(input, position);
    // ICU stops without an error once the pattern is used up. A pattern ending at the seconds
    // stops at index 19 of a 20-character text that ends in Z, and the length test rejects it.
    if (position.getErrorIndex() >= 0 || position.getIndex() != input.length())
        return std::nullopt;
    return Date::fromUnixTime(date / 1000.0);
}

// Shared between the probe and onHeader. The status is 0 until a status line has been read;
// answered tells a deliberate stop from a failed transfer.
struct ProbeState {
    bool answered = false;
    long status = 0;
};

// Stops the transfer as soon as the headers of a final answer are in: the body is not wanted.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* state = static_cast<ProbeState*>(user);
    std::string_view line(data, size * count);
    // libcurl hands over one complete header line per call. "HTTP/1.1 204 No Content" has its
    // first blank at index 8, so the three characters from index 9 give 204. Each further response
    // overwrites the status.
    if (line.starts_with("HTTP/")) {
        auto blank = line.find(' ');
        state->status = blank == std::string_view::npos ? 0 : std::atol(std::string(line.substr(blank + 1, 3)).c_str());
    }
    // The empty line ends a block of headers. An interim answer such as 100 is passed over; any
    // status from 200 up counts, error pages included. Returning 0 for a non-empty line makes
    // libcurl abort the transfer.
    if ((line == "\r\n" || line == "\n") && state->status >= 200) {
        state->answered = true;
        return 0;
    }
    return size * count;
}

// Reports all bytes as taken so that the transfer goes on. Without a write function libcurl would
// print the body to standard output.
std::size_t discardBody(char*, std::size_t size, std::size_t count, void*)
{
    return size * count;
}

void initializeCurlOnce()
{
    // The initialisation of a local static runs once even if several threads arrive together, so
    // each probe can call this first.
    static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialized;
}

}  // namespace

// ---- Directory listings ------------------------------------------------------------------------

std::vector<std::string> OVUtilsFiles::getContentsOfDirectory(std::string_view folder, bool recursive,
                                                              bool returningFullPath)
{
    std::vector<std::string> entries;
    UniqueFd top(openTopFolder(folder));
    // A folder that cannot be opened gives the same empty list as an empty folder.
    if (top.get() < 0)
        return entries;
    auto visit = [&](const std::string& relative, bool) {
        entries.push_back(returningFullPath ? joined(folder, relative) : relative);
    };
    walk(top.get(), {}, recursive, visit);

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getDefault(), status));
    // Without a collator the entries are sorted by byte value, so the result is still in a defined
    // order.
    if (U_FAILURE(status) || !collator) {
        std::sort(entries.begin(), entries.end());
        return entries;
    }
    // Secondary strength: letters and accents count, case does not.
    collator->setStrength(icu::Collator::SECONDARY);
    // The ICU strings are made once per entry, not at each comparison.
    std::vector<std::pair<icu::UnicodeString, std::string>> keyed;
    keyed.reserve(entries.size());
    for (auto& entry : entries)
        keyed.emplace_back(unicode(entry), std::move(entry));
    // Names that differ only in case, such as "Readme" and "README", compare as equal; the stable
    // sort leaves them in the order of the walk.
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        UErrorCode compareStatus = U_ZERO_ERROR;
        return collator->compare(a.first, b.first, compareStatus) == UCOL_LESS;
    });
    entries.clear();
    for (auto& [key, entry] : keyed)
        entries.push_back(std::move(entry));
    return entries;
}

std::vector<std::string> OVUtilsFiles::newGetContentsOfDirectoryRecursively(std::string_view folder)
{
    std::vector<std::string> lines;
    UniqueFd top(openTopFolder(folder));
    if (top.get() >= 0) {
        const std::string prefix = std::string(folder) + "/";
        auto visit = [&](const std::string& relative, bool isFolder) {
            // Folders are entered but not listed. Links are listed, also those that point to
            // folders.
            if (!isFolder)
                lines.push_back(prefix + relative);
        };
        walk(top.get(), {}, true, visit);
    }
    // The list always ends with an empty string: two files give three elements, and a folder that
    // cannot be opened gives one.
    lines.emplace_back();
    return lines;
}

// ---- Extended attributes -----------------------------------------------------------------------

bool OVUtilsFiles::setXattrValue(const Value& value, std::string_view name, std::string_view file)
{
    // Only a view of the bytes inside value, which outlives the call. Strings are written without
    // a terminating zero.
    std::span<const std::uint8_t> bytes;
    if (const std::string* text = value.asString())
        bytes = {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()};
    else if (const Data* data = value.asData())
        bytes = *data;
    else {
        log::log("setXattrValue.. unsupported data type, {}", static_cast<int>(value.kind()));
        return false;
    }
    // Callers may give the name with or without "user."; getXattrStringForName strips it in the
    // same way, so both spellings reach the same attribute.
    if (name.starts_with("user."))
        name.remove_prefix(5);
    if (auto written = xattr::set(std::filesystem::path(file), name, bytes); !written) {
        log::log("setXattrValue.. failed to setxattr({}), {}", ov::log::loggable(file), written.error().reason);
        return false;
    }
    return true;
}

std::optional<std::string> OVUtilsFiles::getXattrStringForName(std::string_view name, std::string_view file)
{
    if (name.starts_with("user."))
        name.remove_prefix(5);
    auto value = xattr::get(std::filesystem::path(file), name, kMaxXattrStringSize);
    if (!value)
        return std::nullopt;
    std::string text(value->begin(), value->end());
    // A value that is not valid UTF-8 gives the same empty result as a missing attribute; the
    // caller cannot tell them apart.
    if (!isValidUtf8(text))
        return std::nullopt;
    return text;
}

// ---- Volume tests ------------------------------------------------------------------------------

bool OVUtilsFiles::isTimeMachineDestinationForVolume(std::string_view)
{
    return false;
}

bool OVUtilsFiles::isNetworkVolumeAtPath(std::optional<std::string_view> path)
{
    return isNetworkVolumeAtPath(path, volumes::VolumeRoots{});
}

bool OVUtilsFiles::isNetworkVolumeAtPath(std::optional<std::string_view> path, const volumes::VolumeRoots& roots)
{
    // No path counts as not on a network volume, but from here on doubt goes the other way: an
    // unreadable mount table or a path without a mount answers true.
    if (!path)
        return false;
    auto table = volumes::readMountTable(roots);
    if (!table)
        return true;
    auto mount = volumes::mountContaining(*table, std::filesystem::path(*path));
    return !mount || volumes::isNetworkFileSystem(mount->fsType);
}

// ---- Display names -----------------------------------------------------------------------------

std::string OVUtilsFiles::displayNameForItemOrBundleAtPath(std::optional<std::string_view> path)
{
    if (!path)
        return {};
    std::string expanded = expandOwnTilde(*path);
    // Removes trailing slashes but keeps a lone "/", so "/home/docs//" gives "docs" and the root
    // folder gives "/".
    while (expanded.size() > 1 && expanded.back() == '/')
        expanded.pop_back();
    auto slash = expanded.rfind('/');
    std::string name = (slash == std::string::npos || expanded == "/") ? expanded : expanded.substr(slash + 1);
    return displayableUtf8(name);
}

// ---- Dates -------------------------------------------------------------------------------------

std::string OVUtilsFiles::relativeDateStringFromDate(const Date& date)
{
    // The relative style replaces near dates by words such as "today" in the current locale; ICU
    // counts in milliseconds, hence the factor 1000 below.
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kMediumRelative, icu::DateFormat::kShort, icu::Locale::getDefault()));
    if (!format)
        return {};
    icu::UnicodeString text;
    format->format(date.unixTime() * 1000.0, text);
    return utf8(text);
}

std::optional<Date> OVUtilsFiles::parseDateFromUserEnteredString(std::string_view text)
{
    // The formats are tried in turn and the first full match wins. Only this one carries a zone;
    // the next two have none and are read in the default time zone.
    if (auto date = parseWithPattern(kFirstDateFormat, text))
        return date;
    if (auto date = parseWithPattern("yyyy-MM-dd'T'HH:mm:ss", text))
        return date;
    if (auto date = parseWithPattern("yyyy-MM-dd HH:mm:ss", text))
        return date;
    // A date alone is completed to midnight UTC, not local midnight, because the added text ends
    // in Z.
    if (auto date = parseWithPattern(kFirstDateFormat, std::string(text) + " 00:00:00Z"))
        return date;

    // Formats the current time as a sample for the log message; if the format cannot be created,
    // the sample stays empty.
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(unicode(kFirstDateFormat), icu::Locale("en_US_POSIX"), status);
    icu::UnicodeString now;
    if (U_SUCCESS(status))
        format.format(Date::now().unixTime() * 1000.0, now);
    log::log("Error parsing start-date {}. Should be formatted like {}", ov::log::loggable(text), utf8(now));
    return std::nullopt;
}

// ---- Reachability ------------------------------------------------------------------------------

int OVUtilsFiles::canReachInternetWithTimeout(double timeoutSeconds)
{
    return canReachInternetWithTimeout(timeoutSeconds, ReachabilitySettings{});
}

int OVUtilsFiles::canReachInternetWithTimeout(double timeoutSeconds, const ReachabilitySettings& settings)
{
    initializeCurlOnce();
    // A steady clock keeps the logged duration right when the system time is changed during the
    // probe.
    const auto started = std::chrono::steady_clock::now();
    const auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) {
        log::log("Error accessing network (CFStreamErrorCodeKey {}) after {:f} seconds", "curl_easy_init", seconds());
        return kNotReachable;
    }
    const std::string url = settings.url.empty() ? std::string(kReachabilityURL) : settings.url;
    const std::string userAgent = fmt::format("Orvanta Helper/{} (Macintosh; Intel Mac OS X {}) ",
                                              mainInfoList().stringFor("CFBundleVersion").value_or(""),
                                              OVUtilsSystem::sharedInstance().macOSVersionString().value_or(""));
    curl_slist* connectTo = nullptr;
    for (const auto& entry : settings.connectTo)
        connectTo = curl_slist_append(connectTo, entry.c_str());
    // Owns the list for the rest of the function, as libcurl uses it during the transfer without
    // copying it.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connectToList(connectTo, &curl_slist_free_all);

    ProbeState state;
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // An address with another scheme makes the transfer fail, and the probe then answers
    // kNotReachable.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent.c_str());
    // Keeps libcurl from using signals for its timeouts, which matters since the probe may run on
    // any thread.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // libcurl takes 0 as "no limit", so the value is raised to at least 1 ms: 2.5 seconds give
    // 2500, while zero or a negative timeout gives 1.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(1.0, timeoutSeconds * 1000.0)));
    // No cached data and no connection kept from an earlier probe.
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &discardBody);
    if (!settings.caFile.empty())
        curl_easy_setopt(handle, CURLOPT_CAINFO, settings.caFile.c_str());
    if (connectTo)
        curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connectTo);

    CURLcode rc = curl_easy_perform(handle);
    // The stop requested by onHeader comes back as a write error, so rc alone would report an
    // answered probe as a failure.
    if (rc == CURLE_OK || state.answered) {
        log::log("Website is reachable after {:f} seconds", seconds());
        return kReachable;
    }
    // Linux has no firewall application whose blocking this could recognise: every failure is
    // "not reachable".
    log::log("Error accessing network (CFStreamErrorCodeKey {}) after {:f} seconds", static_cast<int>(rc), seconds());
    return kNotReachable;
}

// ---- Boundary and community definitions ---------------------------------------------------------

std::string OVUtilsFiles::generateBoundaryString()
{
    return "Boundary-" + randomUuidString();
}

bool OVUtilsFiles::shouldGetClamAVDefs()
{
    return shouldGetClamAVDefs(Paths::system());
}

bool OVUtilsFiles::shouldGetClamAVDefs(const Paths& paths)
{
    auto value = OVUtilsSettings::globalPrefsValueForKey(kIncludeCommunityDBKey, paths);
    // True only for a stored boolean that is true; a missing value or one of another type means
    // no.
    return value && value->asBool() && *value->asBool();
}

}  // namespace ov
