/*
 * Searches the live system for infections described by definitions and, when a run is set to
 * remove, also deletes what it finds. One flag admits a single scan at a time; the work runs on a
 * background queue, and the main queue then delivers the results and clears the flag. For a
 * definition that applies, aliases are worked out first, then a fixed row of checks expands rule
 * paths, tests them and reports through one recording method. The Run object carries users,
 * profiles, removal guard, folder listings and findings from check to check.
 */
#include "scanning/OVSystemScanner.h"

#include "foundation/logstore/OVLogger.h"
#include "foundation/OVUtils.h"
#include "platform/bundle/InfoList.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/fd/UniqueFd.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/FolderEntries.h"
#include "platform/files/FolderWalk.h"
#include "platform/files/ReadWholeFile.h"
#include "platform/log/Log.h"
#include "platform/plist/PropertyList.h"
#include "platform/plist/Utf8.h"
#include "platform/random/Random.h"
#include "scanning/DefaultsReadText.h"
#include "scanning/EditedFile.h"
#include "scanning/PathText.h"
#include "scanning/SystemScanRules.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

namespace ov {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Rule keys of "MalwareDetails" and of their elements.
constexpr std::string_view kAliasesKey = "Aliases";
constexpr std::string_view kWildcardPatternsKey = "WildcardPatterns";
constexpr std::string_view kDynamicFilesKey = "Dynamic Files to Remove";
constexpr std::string_view kCommandKey = "command";
constexpr std::string_view kPathDelimiterKey = "path delimiter";
constexpr std::string_view kRuleRequiresRestartKey = "RequiresRestart";
constexpr std::string_view kRemedyKey = "Remedy";
constexpr std::string_view kAppToKillKey = "app to kill";
constexpr std::string_view kPlistKeysKey = "Plist keys to remove";
constexpr std::string_view kPathToPlistKey = "path to plist";
constexpr std::string_view kPlistKeyKey = "plist key";
constexpr std::string_view kRequiredPatternKey = "required pattern";
constexpr std::string_view kLaunchdFilesKey = "Launchd files";
constexpr std::string_view kFilesToRemoveKey = "Files to Remove";
constexpr std::string_view kPathToFileKey = "path to file";
constexpr std::string_view kPrivilegedHelpersKey = "Privileged Helpers";
constexpr std::string_view kRegExPatternsKey = "RegEx Patterns";
constexpr std::string_view kStartPathKey = "Start Path";
constexpr std::string_view kPatternsKey = "Patterns";
constexpr std::string_view kConfigurationProfilesKey = "Configuration Profiles";

// Rules for plist keys name the file without this extension; the code adds it before touching the
// disk.
constexpr std::string_view kPlistExtension = ".plist";
constexpr std::string_view kProfilePlaceholderPrefix = "profile.";
constexpr std::string_view kProfilePlaceholderText = "Benign file which can safely be ignored";
// Files at rule paths are small (job files, preferences); anything larger is not read.
constexpr std::size_t kMaxRuleFileBytes = 16 * 1024 * 1024;
constexpr std::string_view kNil = "(null)";

std::optional<std::string> stringValue(const Dictionary& dictionary, std::string_view key)
{
    return dictionary.stringFor(key);
}

// A rule's boolean flag: a boolean, or a number other than 0.
bool flagValue(const Dictionary& dictionary, std::string_view key)
{
    const Value* value = dictionary.find(key);
    // The null test comes first, so a missing key reads as false.
    return value != nullptr && integerValueOf(*value) != 0;
}

// The optional "required pattern" of an entry: absent is no pattern; present it must be text, or
// the entry is unusable (nullopt of the outer optional).
std::optional<std::optional<std::string>> requiredPatternOf(const Dictionary& entry)
{
    const Value* value = entry.find(kRequiredPatternKey);
    // An explicit null is taken like a missing key: the outer optional is set and the inner one
    // empty, which means a usable entry without a pattern.
    if (value == nullptr || value->isNull())
        return std::optional<std::string>{};
    if (const std::string* text = value->asString())
        return std::optional<std::string>{*text};
    // A pattern of another type, such as a number, must not pass for "no pattern": a file rule
    // would then accept the file whatever it contains. The empty outer optional makes the callers
    // skip the entry.
    return std::nullopt;
}

// The result is the key under which findings are grouped, so both spellings have to meet: the
// number 12 and the text "12" give the same key. Definitions without a usable ID get the empty key
// and share one entry.
std::string malwareIDText(const Dictionary& malwareDef)
{
    const Value* value = malwareDef.find(kMalwareIDKey);
    if (value == nullptr)
        return {};
    if (const std::string* text = value->asString())
        return *text;
    if (const auto integer = value->integerValue())
        return std::to_string(*integer);
    return {};
}

std::string loggable(std::string_view text)
{
    return log::loggable(text);
}

std::string patternText(const std::optional<std::string>& pattern)
{
    return pattern ? loggable(*pattern) : std::string(kNil);
}

// The candidates of a list of rule paths, one set for all of them, as they are tested: markers
// removed, then only usable paths at which something exists.
std::vector<TestedPath> existingCandidatesOfList(const Array& entries, const std::vector<std::string>* aliases,
                                                 std::span<const session::UserAccount> users)
{
    OrderedPathSet candidates;
    for (const Value& element : entries) {
        // Elements that are not text are passed over without a log line.
        if (const std::string* path = element.asString())
            addCandidates(candidates, *path, aliases, users);
    }
    std::vector<TestedPath> existing;
    for (const std::string& candidate : candidates.paths()) {
        // The marker has to come off before the path is tested, because it is not part of the name
        // on disk. What it said lives on in requiresRestart.
        TestedPath tested = withoutRestartMarker(candidate);
        if (isUsableRulePath(tested.path) && OVSystemScanner::pathExists(tested.path))
            existing.push_back(std::move(tested));
    }
    return existing;
}

// Whole seconds, cut off and not rounded: 2.9 seconds give 2. The steady clock keeps the figure
// right when the system time is changed during a scan.
std::int64_t elapsedSeconds(Clock::time_point started)
{
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
}

}  // namespace

// The body tests the member, since the parameter has been moved from by then. After construction
// either the environment's manager or the own one is present, which lets serviceManager()
// dereference without a further test.
OVSystemScanner::OVSystemScanner(OVSystemScannerEnvironment environment) : environment_(std::move(environment))
{
    if (environment_.serviceManager == nullptr)
        ownServiceManager_ = services::makeServiceManager();
}

OVSystemScanner::~OVSystemScanner() = default;

services::ServiceManager& OVSystemScanner::serviceManager() const
{
    return environment_.serviceManager != nullptr ? *environment_.serviceManager : *ownServiceManager_;
}

OVLogger& OVSystemScanner::logger() const
{
    return environment_.logger != nullptr ? *environment_.logger : OVLogger::sharedInstance();
}

// A number set in the environment wins over the bundle's version. Without a version key the build
// is 0, so a definition that asks for at least 1 is skipped.
std::int64_t OVSystemScanner::helperBuildNumber() const
{
    if (environment_.helperBuildNumber)
        return *environment_.helperBuildNumber;
    const Value* version = mainInfoList().find("CFBundleVersion");
    return version != nullptr ? integerValueOf(*version) : 0;
}

// lstat looks at the entry itself, so a symbolic link whose target is gone still exists here and
// can be found. Any failure, also one for lack of permission, reads as absent.
bool OVSystemScanner::pathExists(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// O_DIRECTORY makes the open fail for anything but a folder. A folder that cannot be opened or
// listed gives an empty list, so the caller cannot tell it from one without entries.
std::vector<std::string> OVSystemScanner::namesInFolder(const std::string& folder)
{
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return {};
    auto names = folderEntryNames(fd.get());
    return names ? std::move(*names) : std::vector<std::string>{};
}

// A missing file, a list of the wrong type and an empty list all count as unreadable. Without the
// test for an empty list, a scan that compared nothing would end with the result "nothing found".
std::optional<Array> OVSystemScanner::readMalwareDefinitions(std::string& unreadableReason) const
{
    const OVDefinitionsFile file =
        environment_.definitions ? *environment_.definitions : OVDefinitionsFile::builtIn(environment_.paths);
    std::optional<Dictionary> definitions = OVUtils::getPlistDefsFile(file);
    Value* malwareDefs = definitions ? definitions->find(kMalwareDefsKey) : nullptr;
    if (malwareDefs == nullptr || malwareDefs->asArray() == nullptr || malwareDefs->asArray()->empty()) {
        unreadableReason = "Unable to read Orvanta System Infection Definitions file " + file.file.string();
        return std::nullopt;
    }
    // The array is moved out of the local dictionary, so the caller owns it and no pointer into
    // definitions outlives this method.
    return std::move(*malwareDefs->asArray());
}

// The pointer is borrowed from malwareDef and lives only as long as that dictionary. It is null
// when the details are missing, so callers test it before use.
const Dictionary* OVSystemScanner::detailsOf(const Dictionary& malwareDef) const
{
    return malwareDef.dictionaryFor(kMalwareDetailsKey);
}

// A plist trace keeps its path as the rule gave it, without extension: "/a/b" becomes "/a/b.plist"
// here. The other kinds already hold the complete path.
std::string OVSystemScanner::Run::Trace::file() const
{
    return kind == Kind::PlistKey ? path + std::string(kPlistExtension) : path;
}

// Users come first because the removal guard is built from them. Users and profiles are read once,
// so all definitions of a run are compared with the same snapshot.
OVSystemScanner::Run OVSystemScanner::newRun(bool remove) const
{
    Run run;
    run.users = session::usersAndRoot(environment_.paths.etcRoot());
    run.installedProfiles =
        environment_.installedProfiles ? environment_.installedProfiles() : OVUtils::getInstalledProfiles();
    run.remove = remove;
    run.guard = RemovalGuard::forMachine(environment_.paths, run.users);
    return run;
}

// True means only that a scan has been queued; the outcome follows through the delegate, if there
// is one. False means a scan is still in progress, and no callback follows for this call.
bool OVSystemScanner::scanSystemForInfectionsFromCallerApp(std::string callerApp, bool isVigrel)
{
    // compare_exchange_strong changes false to true in one atomic step, so of two simultaneous
    // callers one wins. It needs a variable for the expected value because it writes the value it
    // saw back into it.
    bool idle = false;
    if (!scanInProgress_.compare_exchange_strong(idle, true))
        return false;
    // The owner keeps the scanner until this scan has delivered its results (see the header), so
    // the raw pointer outlives the task.
    dispatch::globalQueue(dispatch::QualityOfService::Background)
        .async([this, callerApp = std::move(callerApp), isVigrel]() mutable {
            performScan(std::move(callerApp), isVigrel);
        });
    return true;
}

// Both ways out, failure and success, end in a block on the main queue that clears
// scanInProgress_. A new early return without such a block would make this object refuse all later
// scans.
void OVSystemScanner::performScan(std::string callerApp, bool isVigrel)
{
    const Clock::time_point started = Clock::now();
    // The event is opened before the definitions are read, so a failure to read them has an event
    // in which it can be noted.
    const std::int64_t logID = logger().insertScanEventForItem(std::string(kSystemScanID), std::move(callerApp), isVigrel);
    loggerScanEventId_.store(logID);

    std::string unreadable;
    const std::optional<Array> malwareDefs = readMalwareDefinitions(unreadable);
    if (!malwareDefs) {
        log::log("{}", loggable(unreadable));
        dispatch::mainQueue().async([this, logID, started, isVigrel] {
            // The event would otherwise say "scanning" for ever: 2 is the result of a scan that failed.
            logger().updateScanEvent(logID, 2, elapsedSeconds(started));
            // nullopt tells the delegate that the scan failed. An empty dictionary, as finishScan
            // sends it, means that the scan ran and found nothing.
            if (OVSystemScannerDelegate* receiver = delegate())
                receiver->systemScanFinishedWithResults(std::nullopt, isVigrel);
            // Cleared after the callback, so a scan requested from inside the callback is still
            // refused.
            scanInProgress_.store(false);
        });
        return;
    }

    Run run = newRun();
    const std::int64_t build = helperBuildNumber();
    const double count = static_cast<double>(malwareDefs->size());
    for (std::size_t index = 0; index < malwareDefs->size(); ++index) {
        const Dictionary* malwareDef = (*malwareDefs)[index].asDictionary();
        if (malwareDef == nullptr)
            continue;
        const Dictionary* details = detailsOf(*malwareDef);
        const std::string name = details ? details->stringFor(kMalwareNameKey).value_or("") : "";
        const Value* required = malwareDef->find(kMinimumHelperVersionKey);
        // A definition without the key runs on any build. With a minimum of 41, build 40 skips the
        // definition and build 41 runs it.
        if (required != nullptr && build < integerValueOf(*required)) {
            log::log("Support for {} needs Orvanta helper version {} or newer. We have {}. Please update Orvanta.",
                     loggable(name), loggable(valueDescription(*required)), build);
            continue;
        }
        // Progress is computed before the checks of this definition: with 4 definitions the second
        // reports 50, and the last reports 100 while its checks are still to come. Skipped
        // definitions count in the total but send no report, so the steps can be uneven.
        const double percent = static_cast<double>(index + 1) / count * 100.0;
        // This callback arrives on the background queue, unlike the final results, so a delegate
        // must not assume the main thread here.
        if (OVSystemScannerDelegate* receiver = delegate())
            receiver->updateProgressForSystemScanWithPercentDone(percent, name);
        runChecks(*malwareDef, aliasesForMalwareDef(*malwareDef, run.users), run);
    }
    // The count is of infection IDs, not of paths: one ID with three infected paths counts as 1.
    log::log("Live System Infections Found: {}", run.foundInfections.size());
    dispatch::mainQueue().async([this, found = std::move(run.foundInfections), logID, started, isVigrel]() mutable {
        finishScan(this, std::move(found), logID, started, isVigrel);
    });
}

// Last step of a scan, run on the main queue. With findings, it gives the paths their IDs, reports
// them one by one, closes the event with 1 and then hands over the whole result. Without findings
// it closes the event with 0 and hands over an empty dictionary.
void OVSystemScanner::finishScan(OVSystemScanner* scanner, Dictionary foundInfections, std::int64_t logID,
                                 Clock::time_point started, bool isVigrel)
{
    OVSystemScannerDelegate* receiver = scanner->delegate();
    Dictionary results;
    if (foundInfections.empty()) {
        scanner->logger().updateScanEvent(logID, 0, elapsedSeconds(started));
    } else {
        Dictionary itemIDs;
        for (const auto& [systemInfectionID, entryValue] : foundInfections) {
            // The unchecked dereferences here and in the loop below rest on recordFinding: it
            // creates each entry as a dictionary, adds the path array before the first path, and
            // stores paths as text. A change there has to be matched here.
            const Dictionary& entry = *entryValue.asDictionary();
            const std::string malwareName = entry.stringFor(kMalwareNameKey).value_or("");
            for (const Value& pathValue : *entry.arrayFor(kInfectedPathsKey)) {
                const std::string& path = *pathValue.asString();
                const std::string itemID = randomUuidString();
                // A path found twice keeps the later ID, the one its later record carries.
                itemIDs.set(path, itemID);
                // The ID is stored before this test, so the map of IDs is complete even without a
                // delegate.
                if (receiver == nullptr)
                    continue;
                // Findings hold paths in their text form, so the path is turned back before its
                // last component is taken, and that name is made text again for the delegate.
                // "/a/b.plist" is shown as "b.plist".
                const std::string displayName = fs::path(pathFromText(path)).filename().string();
                receiver->logInfectedItemForScanEvent(logID, path, path, 0, pathToText(displayName), malwareName,
                                                      systemInfectionID, itemID);
                receiver->performCustomActionOnMalwareDetection(malwareName, std::string(kSystemScanID), path, path,
                                                                isVigrel, 0, 0);
            }
        }
        results.set(std::string(kLoggerScanEventIDKey), logID);
        // The move has to wait until the loop is over, because entry and path are references into
        // foundInfections.
        results.set(std::string(kFoundInfectionsKey), std::move(foundInfections));
        results.set(std::string(kInfectedUUIDsForPathsKey), std::move(itemIDs));
        // The event is closed before the final callback, so a delegate that consults the log from
        // there meets a finished event.
        scanner->logger().updateScanEvent(logID, 1, elapsedSeconds(started));
    }
    if (receiver != nullptr)
        receiver->systemScanFinishedWithResults(results, isVigrel);
    scanner->scanInProgress_.store(false);
}

// ---- Aliases -----------------------------------------------------------------------------------

OVSystemScanner::Aliases OVSystemScanner::aliasesForMalwareDef(const Dictionary& malwareDef,
                                                               std::span<const session::UserAccount> users) const
{
    const Dictionary* details = detailsOf(malwareDef);
    const Array* listed = details ? details->arrayFor(kAliasesKey) : nullptr;
    // No alias list differs from an empty one: with nullopt the checks pass a null pointer to
    // addCandidates, with an empty vector a pointer to no aliases. A definition without the list
    // also gets no aliases from wildcards, since that search is not reached.
    if (listed == nullptr)
        return std::nullopt;
    std::vector<std::string> aliases;
    for (const Value& alias : *listed) {
        if (const std::string* text = alias.asString())
            aliases.push_back(*text);
    }
    addWildcardsToAliases(aliases, malwareDef, users);
    return aliases;
}

// Works through each group in two passes. The first matches file names on disk against the last
// component of each pattern and collects possible aliases. The second keeps an alias only if, for
// at least one user, every pattern of the group exists with the alias filled in. A name that fits
// one pattern by chance is thus dropped when its companion files are absent.
void OVSystemScanner::addWildcardsToAliases(std::vector<std::string>& aliases, const Dictionary& malwareDef,
                                            std::span<const session::UserAccount> users) const
{
    const Dictionary* details = detailsOf(malwareDef);
    const Array* groups = details ? details->arrayFor(kWildcardPatternsKey) : nullptr;
    if (groups == nullptr)
        return;
    for (const Value& groupValue : *groups) {
        const Array* group = groupValue.asArray();
        if (group == nullptr)
            continue;
        std::vector<std::string> patterns;
        for (const Value& pattern : *group) {
            if (const std::string* text = pattern.asString())
                patterns.push_back(*text);
        }
        OrderedPathSet discovered;
        for (const std::string& pattern : patterns) {
            // Split at the last slash: "~/Library/X" gives the folder "~/Library" and the name
            // "X". Only the name is matched as a wildcard; the folder is opened as written, apart
            // from a leading tilde.
            const std::size_t slash = pattern.rfind('/');
            const std::string namePattern = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
            const std::string folder = slash == std::string::npos ? std::string() : pattern.substr(0, slash);
            auto predicate = regex::IcuRegex::compile(wildcardNameExpression(namePattern), {true, true});
            if (!predicate)
                continue;
            std::vector<std::string> folders;
            // A folder in the home is searched for each user, but the names all go into one set,
            // so a name found in one home is afterwards tried for the other users too.
            if (folder.starts_with('~')) {
                for (const auto& user : users)
                    folders.push_back(stringByExpandingTildeInPathWithHome(folder, user.home));
            } else {
                folders.push_back(folder);
            }
            for (const std::string& where : folders) {
                if (!isUsableRulePath(where))
                    continue;
                for (const std::string& name : namesInFolder(where)) {
                    auto matched = predicate->matchesWhole(name);
                    if (!matched || !*matched)
                        continue;
                    std::string alias = aliasFromFileName(name, namePattern);
                    // A name can only give one path component: an alias that would climb or
                    // vanish is not one.
                    if (isUsableAlias(alias))
                        discovered.add(std::move(alias));
                }
            }
        }
        for (const std::string& alias : discovered.paths()) {
            for (const auto& user : users) {
                // all_of is true for an empty list, which would accept anything. That case does
                // not arise: a group without patterns has discovered no alias, so the loops around
                // this line do not run.
                const bool everyPatternExists = std::all_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
                    // The restart marker is rule syntax and has to go before the path is looked
                    // up, or an existing file would seem to be missing.
                    const std::string path = stringByExpandingTildeInPathWithHome(
                        replacingEvery(replacingEvery(p, kWildcardToken, alias), kRequiresRestartMarker, ""),
                        user.home);
                    return isUsableRulePath(path) && pathExists(path);
                });
                // The lookup in aliases keeps an alias single when several users have the files or
                // when the definition already lists it.
                if (everyPatternExists && std::find(aliases.begin(), aliases.end(), alias) == aliases.end())
                    aliases.push_back(alias);
            }
        }
    }
}

// ---- Checks ------------------------------------------------------------------------------------

void OVSystemScanner::runChecks(const Dictionary& malwareDef, const Aliases& aliases, Run& run)
{
    // The checks run one after another on the same Run, and their findings are appended in this
    // order. When removing, a later check meets the disk as the earlier ones left it. Three of
    // them, for dynamic files, profiles and regular expressions, work without aliases.
    checkDynamicFilesToRemove(malwareDef, run);
    checkPlistKeysToRemove(malwareDef, aliases, run);
    checkLaunchdFiles(malwareDef, aliases, run);
    checkFilesToRemove(malwareDef, aliases, run);
    checkPrivilegedHelpers(malwareDef, aliases, run);
    checkConfigurationProfiles(malwareDef, run);
    checkRegExes(malwareDef, run);
    checkSafariBrowserExtensions(malwareDef, aliases, run);
    checkFirefoxBrowserExtensions(malwareDef, aliases, run);
}

// Keeps a finding in two forms: a trace with the path's exact bytes and, for a plist key or
// profile, what was matched, and an entry under the definition's ID with the path as text. Without
// a given trace a plain path trace is made. Nothing on disk changes here; removal is up to the
// caller.
void OVSystemScanner::recordFinding(Run& run, const Dictionary& malwareDef, const std::string& path,
                                    bool requiresRestart, bool logFound, std::optional<Run::Trace> trace) const
{
    run.traces.push_back(trace ? std::move(*trace) : Run::Trace{Run::Trace::Kind::Path, path, {}, {}});
    const Dictionary* details = detailsOf(malwareDef);
    const std::string name = details ? details->stringFor(kMalwareNameKey).value_or("") : "";
    if (logFound)
        log::log("{}: {} FOUND", loggable(path), loggable(name));
    const std::string id = malwareIDText(malwareDef);
    Value* entryValue = run.foundInfections.find(id);
    // An ID that was seen before keeps its entry and its name, so definitions with the same ID are
    // merged under the name of the first one that had a finding.
    if (entryValue == nullptr) {
        run.foundInfections.set(id, Dictionary{{std::string(kMalwareNameKey), name}});
        entryValue = run.foundInfections.find(id);
    }
    Dictionary& entry = *entryValue->asDictionary();
    if (entry.find(kInfectedPathsKey) == nullptr)
        entry.set(std::string(kInfectedPathsKey), Array{});
    // The flag is only ever set, not taken back: one path that needs a restart marks the whole
    // infection.
    if (requiresRestart)
        entry.set(std::string(kFoundRequiresRestartKey), true);
    // Paths are bytes; the found list travels to clients and the scan log, which carry text.
    entry.find(kInfectedPathsKey)->asArray()->push_back(pathToText(path));
}

// Runs the definition's command once for each user and reads the output as a list of paths, cut
// first into lines and then at the entry's delimiter. Paths that exist are recorded and, in a
// removing run, removed at once.
void OVSystemScanner::checkDynamicFilesToRemove(const Dictionary& malwareDef, Run& run)
{
    const Dictionary* details = detailsOf(malwareDef);
    const Array* entries = details ? details->arrayFor(kDynamicFilesKey) : nullptr;
    if (entries == nullptr)
        return;
    for (const Value& element : *entries) {
        const Dictionary* entry = element.asDictionary();
        if (entry == nullptr) {
            log::log("thisElement is not NSDictionary. This shouldn't be happening. {}",
                     loggable(valueDescription(element)));
            continue;
        }
        const std::optional<std::string> command = stringValue(*entry, kCommandKey);
        if (!command)
            continue;
        const std::optional<std::string> delimiter = stringValue(*entry, kPathDelimiterKey);
        const bool requiresRestart = flagValue(*entry, kRuleRequiresRestartKey);
        // Both sets outlive the user loop. gathered grows from user to user and is walked from its
        // start each time; tested lets a path through once, so output that is the same for two
        // users gives one finding.
        OrderedPathSet gathered;
        std::unordered_set<std::string> tested;
        for (const auto& user : run.users) {
            // Inside a command every "~" is the user's home folder, wherever it stands.
            const std::optional<std::string> output = getOutputFromCommand(replacingEvery(*command, "~", user.home.string()));
            if (!output || output->empty())
                continue;
            for (const std::string_view line : splitAt(*output, "\n")) {
                // With "," as the delimiter, the line "/a,/b" gives two paths.
                for (const std::string_view part : splitAt(line, delimiter.value_or(""))) {
                    // A path in the output that starts with a tilde names no user, so it is tried
                    // in every home and not only in that of the user whose command ran.
                    if (part.starts_with('~')) {
                        for (const auto& each : run.users)
                            gathered.add(stringByExpandingTildeInPathWithHome(part, each.home));
                    } else {
                        gathered.add(std::string(part));
                    }
                }
            }
            for (const std::string& path : gathered.paths()) {
                if (!tested.insert(path).second)
                    continue;
                // The length test drops the empty piece behind the last line feed and a lone "/",
                // so the root folder cannot become a finding.
                if (path.size() < 2 || !isUsableRulePath(path) || !pathExists(path))
                    continue;
                recordFinding(run, malwareDef, path, requiresRestart);
                if (!run.remove)
                    continue;
                killAndRemove(path, run);
                // The definition's own repair, once after every path it removed.
                if (const std::optional<std::string> remedy = stringValue(*entry, kRemedyKey))
                    (void)getOutputFromCommand(*remedy);
            }
        }
    }
}

// Looks for a key with a matching value in a plist and, when removing, deletes that key while the
// file itself stays.
void OVSystemScanner::checkPlistKeysToRemove(const Dictionary& malwareDef, const Aliases& aliases, Run& run)
{
    const Dictionary* details = detailsOf(malwareDef);
    const Array* entries = details ? details->arrayFor(kPlistKeysKey) : nullptr;
    if (entries == nullptr)
        return;
    for (const Value& element : *entries) {
        const Dictionary* entry = element.asDictionary();
        if (entry == nullptr) {
            log::log("thisElement is neither NSString nor NSDictionary. This shouldn't happen. {}",
                     loggable(valueDescription(element)));
            continue;
        }
        const std::optional<std::string> plistPath = stringValue(*entry, kPathToPlistKey);
        const std::optional<std::string> key = stringValue(*entry, kPlistKeyKey);
        const auto pattern = requiredPatternOf(*entry);
        // Path, key and a usable pattern entry are needed. An entry with no pattern gets past this
        // line but then finds nothing, because stringMatchesPattern answers false without one.
        if (!plistPath || !key || !pattern)
            continue;
        const bool requiresRestart = flagValue(*entry, kRuleRequiresRestartKey);
        OrderedPathSet candidates;
        addCandidates(candidates, *plistPath, aliases ? &*aliases : nullptr, run.users);
        for (const std::string& candidate : candidates.paths()) {
            // The rule path "/a/b" is looked up as "/a/b.plist". The finding below is recorded
            // without the extension, and the trace's file() adds it again.
            const std::string file = candidate + std::string(kPlistExtension);
            if (!isUsableRulePath(file) || !pathExists(file))
                continue;
            if (!keyInPlistFileAtPath(*key, candidate, *pattern))
                continue;
            recordFinding(run, malwareDef, candidate, requiresRestart, true,
                          Run::Trace{Run::Trace::Kind::PlistKey, candidate, *key, *pattern});
            if (!run.remove)
                continue;
            // A file outside the guard's scope has been recorded above but is not edited. When the
            // guard has no scope, this test holds nothing back.
            if (run.guard.scope && !isWithinRemovalScope(file, *run.guard.scope))
                continue;
            const std::optional<std::string> app = stringValue(*entry, kAppToKillKey);
            log::log("Will remove key {} from plist file at {} - will kill {} first", loggable(*key), loggable(candidate),
                     app ? loggable(*app) : std::string(kNil));
            // The app is dealt with before the edit, since a running app could write its old
            // settings back afterwards. The edit then follows whatever the result of this call.
            if (app)
                (void)OVUtils::isRunningProcessNamed(*app, true, environment_.paths);
            (void)keyInPlistFileAtPath(*key, candidate, *pattern, true);
        }
    }
}

void OVSystemScanner::checkLaunchdFiles(const Dictionary& malwareDef, const Aliases& aliases, Run& run)
{
    const Dictionary* details = detailsOf(malwareDef);
    const Array* entries = details ? details->arrayFor(kLaunchdFilesKey) : nullptr;
    if (entries == nullptr)
        return;
    // The list is complete before the loop starts, so removing one file does not change which
    // others are found.
    for (const TestedPath& found : existingCandidatesOfList(*entries, aliases ? &*aliases : nullptr, run.users)) {
        recordFinding(run, malwareDef, found.path, found.requiresRestart);
        if (!run.remove)
            continue;
        log::log("Will remove file at {}", loggable(found.path));
        // Unloading has to come first, while the job file still exists; after the removal there
        // would be no file left to unload the job by.
        unloadLaunchFile(found.path, run);
        removeItemAtPath(found.path, run.guard);
    }
}

// An entry has one of two shapes. Plain text is a path with no condition; a dictionary names the
// path and can add a pattern that a line of the file has to fit.
void OVSystemScanner::checkFilesToRemove(const Dictionary& malwareDef, const Aliases& aliases, Run& run)
{
    const Dictionary* details = detailsOf(malwareDef);
    const Array* entries = details ? details->arrayFor(kFilesToRemoveKey) : nullptr;
    if (entries == nullptr)
        return;
    for (const Value& element : *entries) {
        std::optional<std::string> path;
        std::optional<std::string> pattern;
        if (const std::string* text = element.asString()) {
            path = *text;
        } else if (const Dictionary* entry = element.asDictionary()) {
            path = stringValue(*entry, kPathToFileKey);
            const auto required = requiredPatternOf(*entry);
            if (!required)
                continue;
            pattern = *required;
        } else {
            log::log("thisElement is neither NSString nor NSDictionary. This shouldn't happen. {}",
                     loggable(valueDescription(element)));
            continue;
        }
        if (!path)
            continue;
        // The set is made anew for each entry, because each entry has its own pattern to test. A
        // path named by two entries can therefore be recorded once for each.
        OrderedPathSet candidates;
        addCandidates(candidates, *path, aliases ? &*aliases : nullptr, run.users);
        for (const std::string& candidate : candidates.paths()) {
            const TestedPath tested = withoutRestartMarker(candidate);
            if (!isUsableRulePath(tested.path) || !pathExists(tested.path))
                continue;
            // This test comes last because it is the one that may read the file. Without a pattern
            // it accepts the path unread.
            if (!fileAtPathHasContentsMatchingPattern(tested.path, pattern))
                continue;
            recordFinding(run, malwareDef, tested.path, tested.requiresRestart);
            if (run.remove)
                killAndRemove(tested.path, run);
        }
    }
}

// Follows the launchd check up to the recording, then uses killAndRemove where that one unloads a
// job and deletes its file.
void OVSystemScanner::checkPrivilegedHelpers(const Dictionary& malwareDef, const Aliases& aliases, Run& run)
{
    const Dictionary* details = detailsOf(malwareDef);
    const Array* entries = details ? details->arrayFor(kPrivilegedHelpersKey) : nullptr;
    if (entries == nullptr)
        return;
    for (const TestedPath& found : existingCandidatesOfList(*entries, aliases ? &*aliases : nullptr, run.users)) {
        recordFinding(run, malwareDef, found.path, found.requiresRestart);
        if (run.remove)
            killAndRemove(found.path, run);
    }
}

// A profile is not a file, while findings are lists of paths. Each hit is therefore given a small
// placeholder file whose path stands for it, and the profile's identifier is kept in the trace.
// Matching is finished before the first placeholder is written.
void OVSystemScanner::checkConfigurationProfiles(const Dictionary& malwareDef, Run& run)
{
    const Dictionary* details = detailsOf(malwareDef);
    const Array* patterns = details ? details->arrayFor(kConfigurationProfilesKey) : nullptr;
    // A missing profile listing ends the check without a finding. That patterns is not null also
    // proves that details is not, on which the reading of the name below relies.
    if (!run.installedProfiles || patterns == nullptr)
        return;
    std::vector<regex::IcuRegex> predicates;
    for (const Value& pattern : *patterns) {
        const std::string* text = pattern.asString();
        if (text == nullptr)
            continue;
        auto predicate = regex::IcuRegex::compile(*text);
        if (!predicate) {
            // A pattern that does not compile is logged and left out; the remaining ones still
            // apply.
            log::log("QuickScan unable to create predicate with regex {}", loggable(*text));
            continue;
        }
        predicates.push_back(std::move(*predicate));
    }
    const std::string name = details->stringFor(kMalwareNameKey).value_or("");
    std::vector<ProfileListingLine> hits;
    for (const std::string& line : *run.installedProfiles) {
        const std::optional<ProfileListingLine> parsed = parseProfileListingLine(line);
        // A line that cannot be parsed, or that names no owner, is skipped, so the owner can be
        // dereferenced below.
        if (!parsed || !parsed->owner)
            continue;
        for (const regex::IcuRegex& predicate : predicates) {
            auto matched = predicate.matchesWhole(parsed->identifier);
            if (!matched || !*matched)
                continue;
            // The owner is dropped for a computer-level profile and kept for a user's.
            // removeProfileHit gets it as an optional and can tell the two cases apart by it.
            if (*parsed->owner == kComputerLevelProfileOwner) {
                log::log("configuration profile {}: {} FOUND", loggable(parsed->identifier), loggable(name));
                hits.push_back(ProfileListingLine{parsed->identifier, std::nullopt});
            } else {
                log::log("configuration profile {} for user {}: {} FOUND", loggable(parsed->identifier),
                         loggable(*parsed->owner), loggable(name));
                hits.push_back(*parsed);
                // This only writes the command to the log. The removal, if the run asks for it,
                // comes in the last loop.
                log::log("user-level /usr/bin/profiles -R -p {} -U {}", loggable(parsed->identifier),
                         loggable(*parsed->owner));
            }
        }
    }
    if (hits.empty())
        return;
    const fs::path folder = environment_.paths.systemScanPlaceholders();
    // Root's own folder beside the product's others; a failure only loses the placeholders.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        log::log("Cannot create {}: {}", loggable(folder.string()), std::strerror(errno));
    for (const ProfileListingLine& hit : hits) {
        // The identifier "com.example.a" gives the file name "profile.com.example.a". A failed
        // write is ignored, and the profile is still recorded.
        const fs::path placeholder = folder / (std::string(kProfilePlaceholderPrefix) + hit.identifier);
        (void)writeFileAtomically(placeholder, kProfilePlaceholderText, 0644);
        // The first false says that no restart is needed. The second suppresses the FOUND line,
        // which the loop above has already logged together with the owner.
        recordFinding(run, malwareDef, placeholder.string(), false, false,
                      Run::Trace{Run::Trace::Kind::Profile, placeholder.string(), hit.identifier, {}});
        if (run.remove)
            removeProfileHit(hit.identifier, hit.owner, placeholder.string());
    }
}

// Compares regular expressions with the paths found below a start folder. All entries are matched
// before anything is recorded or removed, so a path that fits several patterns is handled once.
void OVSystemScanner::checkRegExes(const Dictionary& malwareDef, Run& run)
{
    const Dictionary* details = detailsOf(malwareDef);
    const Array* entries = details ? details->arrayFor(kRegExPatternsKey) : nullptr;
    if (entries == nullptr)
        return;
    OrderedPathSet matches;
    for (const Value& element : *entries) {
        const Dictionary* entry = element.asDictionary();
        if (entry == nullptr)
            continue;
        const std::optional<std::string> startPath = stringValue(*entry, kStartPathKey);
        if (!startPath)
            continue;
        log::log("startPath {}", loggable(*startPath));
        if (!isUsableRulePath(*startPath))
            continue;
        // Walking a tree and preparing its paths is costly, so the listing is kept in the run
        // under its start path and reused by later entries and definitions with the same one. It
        // shows the folder as it was at first use.
        auto cached = run.listingCache.find(*startPath);
        if (cached == run.listingCache.end()) {
            Run::Listing listing;
            listing.paths = OVUtils::newGetContentsOfDirectoryRecursively(*startPath);
            // prepared runs parallel to paths: element i of one belongs to element i of the other.
            // The matcher returns indexes into prepared, which are used on paths below, so the two
            // must be filled together and in the same order.
            listing.prepared.reserve(listing.paths.size());
            for (const std::string& path : listing.paths)
                listing.prepared.push_back(regex::IcuText::prepare(path, true));
            cached = run.listingCache.emplace(*startPath, std::move(listing)).first;
        }
        const Run::Listing& listing = cached->second;
        log::log("{} filePathsToCompare", listing.paths.size());
        const Array* patterns = entry->arrayFor(kPatternsKey);
        if (patterns == nullptr)
            continue;
        for (const Value& patternValue : *patterns) {
            const std::string* pattern = patternValue.asString();
            if (pattern == nullptr)
                continue;
            // The start path becomes part of the expression, and the result has to fit the whole
            // path. Start path "/tmp" with pattern "a.*" gives "/tmp/a.*", which fits "/tmp/abc"
            // but not "/tmp/x/abc".
            const std::string expression = *startPath + "/" + *pattern;
            log::log("thisRegEx {}", loggable(expression));
            auto predicate = regex::IcuRegex::compile(expression, {true, true});
            if (!predicate)
                continue;
            auto matched = predicate->wholeMatches(listing.prepared);
            // A failure while matching drops this pattern only; the next one is still tried.
            if (!matched)
                continue;
            for (const std::size_t index : *matched)
                matches.add(listing.paths[index]);
        }
    }
    for (const std::string& path : matches.paths()) {
        if (!isUsableRulePath(path))
            continue;
        // The entries of this check have no restart flag that is read, so false is passed.
        recordFinding(run, malwareDef, path, false);
        if (run.remove)
            killAndRemove(path, run);
    }
}

// ---- Helpers -----------------------------------------------------------------------------------

bool OVSystemScanner::stringMatchesPattern(std::string_view text, const std::optional<std::string>& pattern)
{
    log::log("Checking {} for pattern {}", loggable(text), patternText(pattern));
    // Without a pattern there is no match. fileAtPathHasContentsMatchingPattern decides the other
    // way round, so the two must not be swapped or merged without keeping this difference.
    if (!pattern)
        return false;
    auto predicate = regex::IcuRegex::compile(*pattern);
    if (!predicate)
        return false;
    auto matched = predicate->matchesWhole(text);
    // The pattern has to fit the whole text: "abc" does not match "xabc", but ".*abc" does. An
    // error during matching counts as no match.
    return matched && *matched;
}

bool OVSystemScanner::fileAtPathHasContentsMatchingPattern(const std::string& path,
                                                           const std::optional<std::string>& pattern)
{
    // A rule without a pattern asks only for the path to exist, which the caller has already
    // tested.
    if (!pattern)
        return true;
    auto bytes = readRegularFileNoFollow(path, kMaxRuleFileBytes);
    // A file that cannot be read, or is larger than the limit, counts as not matching. It is then
    // neither recorded nor removed.
    if (!bytes) {
        log::log("Error reading file {} : {}", loggable(path), bytes.error().reason);
        return false;
    }
    // The view borrows from bytes without copying, so bytes has to stay alive until the last line
    // has been matched.
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!isValidUtf8(text)) {
        log::log("Error reading file {} : {}", loggable(path), "the file is not UTF-8 text");
        return false;
    }
    auto predicate = regex::IcuRegex::compile(*pattern);
    if (!predicate)
        return false;
    // Each line is matched on its own and as a whole, so a pattern cannot span two lines. The
    // first line that fits ends the search.
    for (const std::string_view line : splitAt(text, "\n")) {
        auto matched = predicate->matchesWhole(line);
        if (matched && *matched)
            return true;
    }
    return false;
}

// Tests for a key with a matching value and, with deleteIfFound, also erases it. Callers test
// first and delete in a second call; that call reads and tests the file again, so a value that has
// changed in between is not erased on the strength of the old answer.
bool OVSystemScanner::keyInPlistFileAtPath(std::string_view key, const std::string& path,
                                           const std::optional<std::string>& pattern, bool deleteIfFound)
{
    const std::string file = path + std::string(kPlistExtension);
    if (!deleteIfFound) {
        auto bytes = readRegularFileNoFollow(file, kMaxRuleFileBytes);
        if (!bytes)
            return false;
        auto root = parsePropertyListDictionary(*bytes);
        const Value* value = root ? root->find(key) : nullptr;
        // The pattern is compared with the value's text from defaultsReadText and not with the
        // bytes of the file, so rules have to be written against that text.
        return value != nullptr && stringMatchesPattern(defaultsReadText(*value), pattern);
    }
    // The same test on the bytes that are then changed, read through the folder they stay in.
    auto edited = EditedFile::open(file);
    if (!edited)
        return false;
    auto root = parsePropertyListDictionary(edited->bytes());
    const Value* value = root ? root->find(key) : nullptr;
    if (value == nullptr || !stringMatchesPattern(defaultsReadText(*value), pattern))
        return false;
    // value points into root and must not be used after this line. The file is still unchanged;
    // only the dictionary in memory has lost the key.
    root->erase(key);
    // The file keeps the format that was reported for it when it was opened, so an edit does not
    // convert it to another one.
    auto bytes = serializePropertyList(*root, edited->propertyListFormat());
    if (!bytes) {
        log::log("Error setting permissions of file {} :\n {}", loggable(file), bytes.error().reason);
        // True says that the key was found with a matching value, not that it is gone. A failure
        // to serialize or to replace the file shows only in the log.
        return true;
    }
    if (auto replaced = edited->replace(*bytes); !replaced)
        log::log("Error setting permissions of file {} :\n {}", loggable(file), replaced.error().reason);
    return true;
}

std::optional<std::string> OVSystemScanner::getOutputFromCommand(std::string_view command) const
{
    // The ov:: prefix is needed: inside the class the bare name finds this one-parameter member,
    // and the call with two arguments would not compile. The time limit comes from the
    // environment, so it holds for path commands and remedies alike.
    return ov::getOutputFromCommand(command, environment_.commandTimeLimit);
}

}  // namespace ov
