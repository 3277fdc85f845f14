// OVVigrel: construction, the fixed exclusions, the watch list, the streams and the event handler.
// The volumes are in OVVigrelVolumes.cpp, the waiting list and the tripwire in
// OVVigrelWaitingList.cpp.
#include "scanning/OVVigrel.h"

#include "foundation/settings/OVSettingsKeys.h"
#include "foundation/OVUtils.h"
#include "platform/log/Log.h"
#include "platform/session/Users.h"
#include "scanning/EngineCommandLine.h"
#include "scanning/EngineInstallation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <sys/stat.h>

#ifndef OV_VENDOR_PREFIX
#error "OV_VENDOR_PREFIX (the build's ORVANTA_VENDOR_PREFIX) must be defined for the scanning library"
#endif

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kScanTargetPathKey = "path";
constexpr std::string_view kSystemScanID = "System";
constexpr std::string_view kDragDropScanID = "DragDrop";
// The engine's own temporary files in the system's temporary folder ("clamav-<digits>.tmp").
constexpr std::string_view kEngineTemporaryPrefix = "clamav-";
// The definitions updater's work folders beside the database folder (".Orvantadefs.XXXXXX").
constexpr std::string_view kDefinitionsWorkPrefix = ".Orvantadefs";
// The Time Machine folder that a backup volume holds; never watched on a volume.
constexpr std::string_view kBackupsFolderName = "Backups.backupdb";
// Trash folders at a volume's top (".Trash", ".Trash-<uid>").
constexpr std::string_view kVolumeTrashPrefix = ".Trash";

// The launch jobs the product installs, by label; each is a systemd unit of one of these kinds.
constexpr std::string_view kProductJobLabels[] = {
    "OrvantaHelperTool",
    "OrvantaHelperToolUpdater",
    OV_VENDOR_PREFIX ".Orvanta.Engine",
    OV_VENDOR_PREFIX ".Orvanta.UI-Helper",
    OV_VENDOR_PREFIX ".Orvanta.UninstallWatcher",
};
constexpr std::string_view kProductJobSuffixes[] = {".service", ".socket"};

// A relative TMPDIR is ignored because the exclusions built from this folder are matched against
// absolute event paths. With TMPDIR unset or set to "work", the result is "/tmp".
fs::path defaultTemporaryParent()
{
    const char* value = std::getenv("TMPDIR");
    if (value && value[0] == '/')
        return value;
    return "/tmp";
}

// Removes every trailing slash but keeps a lone "/": "/tmp//" becomes "/tmp" and "/" stays "/".
// Exclusion folders need this form because expressionFor adds the separating slash itself.
std::string withoutTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The expression that matches the same whole paths as the exclusion; paths are escaped.
std::string expressionFor(const fsevents::Exclusion& exclusion)
{
    // An empty name prefix marks a whole-subtree exclusion; a set prefix covers just the names in
    // the folder that begin with it, and whatever lies below them.
    if (exclusion.namePrefix.empty())
        return regex::pathAndBelowWholeExpression(exclusion.folder);
    std::string expression = "^";
    // For "/" the slash appended next is already the whole folder part; adding the folder as well
    // would demand "//". Folder "/tmp" with prefix "clamav-" gives "^/tmp/clamav-.*$", apart from
    // escaping.
    if (exclusion.folder != "/")
        expression += regex::escapeLiteral(exclusion.folder);
    expression += '/';
    expression += regex::escapeLiteral(exclusion.namePrefix);
    expression += ".*$";
    return expression;
}

// Builds log text only. Folder names and expressions can come from user settings, so each one
// passes through log::loggable before it is joined.
std::string describe(const VigrelWatchEntry& entry)
{
    std::vector<std::string> urls;
    for (const auto& exclusion : entry.excludedURLs) {
        const std::string names = exclusion.namePrefix.empty() ? "" : "/" + exclusion.namePrefix + "*";
        urls.push_back(log::loggable(exclusion.folder + names));
    }
    std::vector<std::string> expressions;
    for (const auto& part : entry.excludedRegEx) {
        const std::string scope = part.scope.empty() ? "" : " within " + log::loggable(part.scope);
        expressions.push_back(log::loggable(part.expression) + scope);
    }
    return fmt::format("{{Excluded URLs: ({}), Excluded RegEx: ({})}}", fmt::join(urls, ", "),
                       fmt::join(expressions, " | "));
}

bool isYes(const Dictionary& dictionary, std::string_view key)
{
    return isSettingFlagSet(dictionary, key);
}

}  // namespace

// Sets the monitor up without watching anything yet; startWatching opens the streams. Null
// pointers in the environment select the process-wide queue, notification centre and path classes.
// The initialisers read environment_ rather than the parameter, which has been moved from by then.
OVVigrel::OVVigrel(OVVigrelDelegate& delegate, OVVigrelEnvironment environment)
    : delegate_(delegate),
      environment_(std::move(environment)),
      queue_(environment_.queue ? environment_.queue : &dispatch::mainQueue()),
      notifications_(environment_.notifications ? environment_.notifications : &NotificationCenter::defaultCenter()),
      pathClasses_(environment_.pathClasses ? environment_.pathClasses : &OVUtils::sharedInstance().pathClasses()),
      volumeSource_(environment_.volumeSource ? std::move(environment_.volumeSource) : OVVigrelVolumeSource::system())
{
    if (!environment_.startStream)
        environment_.startStream = fsevents::startEventStream;
    if (environment_.temporaryParent.empty())
        environment_.temporaryParent = defaultTemporaryParent();
    engineTemporaryFolder_ = EngineInstallation(environment_.paths).temporaryFolder().string();
    // Each label is paired with each suffix, so "OrvantaHelperTool" yields
    // "OrvantaHelperTool.service" and "OrvantaHelperTool.socket".
    for (auto label : kProductJobLabels) {
        for (auto suffix : kProductJobSuffixes)
            productJobNames_.insert(std::string(label) + std::string(suffix));
    }
    // Has to follow the temporaryParent default above, since the exclusions for temporary files
    // are built from that folder. startWatching later reuses the result without rebuilding it.
    buildFixedExclusions();
    // An empty list supplied by the environment still counts as supplied, so it means no
    // added-back folders rather than the defaults.
    rootAddBackIn_ = environment_.unexcludedFolders.value_or(Paths::onAccessUnexcludedFolders());

    if (environment_.startTimers) {
        // The timers belong to the monitor and are cancelled on its queue before it goes.
        dispatchTimer_ = dispatch::Timer::repeating(queue(), 1s, 0s, [this] { updateSizesInWaitingList(); });
        systemScanTimer_ =
            dispatch::Timer::repeating(queue(), 10s, 0s, [this] { checkIfTripWireTriggeredAndRunSystemScan(); });
    }

    // The callback holds its own copy of alive_, through which it sees the destructor clear the
    // flag. A mount report delivered after that returns without touching this object.
    auto started = volumeSource_->start(queue(), [this, alive = alive_](const volumes::MountEvent& event) {
        if (*alive)
            diskArbitrationCallback(event);
    });
    // Without volume reports there is nothing to post disk changes, so volumeTracking_ is not set
    // and no observer is added. The timers are already running, and startWatching can still be
    // called.
    if (!started) {
        log::log("Failed to create Disk Arbitration session.");
        return;
    }
    volumeTracking_ = true;
    // Posts come from the volume reports on the monitor's own queue; the observation goes with it.
    disksChangedObservation_ = notifications_->addObserver(std::string(kDisksChangedNotification),
                                                          [this](const Dictionary& info) { volumesChanged(info); });
}

// The alive flag is cleared first so that late mount reports are dropped while the timers, the
// observation and finally the streams are taken down. All of their callbacks use this object, so
// none may outlive it.
OVVigrel::~OVVigrel()
{
    *alive_ = false;
    dispatchTimer_.cancel();
    systemScanTimer_.cancel();
    disksChangedObservation_.remove();
    eventsMonitor_.reset();
}

// Collects the homes the per-home exclusions and launch folders are built for. Accounts without an
// absolute home are skipped, since joining onto such a path would give exclusions that match
// nothing. The home of uid 0 is looked up separately and added only if the user list did not
// already bring it.
std::vector<fs::path> OVVigrel::homesOfMachine() const
{
    std::vector<fs::path> homes;
    for (const auto& user : session::usersOfMachine(environment_.paths.etcRoot())) {
        if (user.home.is_absolute())
            homes.push_back(user.home);
    }
    if (auto root = session::homeFolderOfUid(environment_.paths.etcRoot(), 0)) {
        if (std::find(homes.begin(), homes.end(), *root) == homes.end())
            homes.push_back(*root);
    }
    return homes;
}

// Records each excluded folder in two forms: as an exclusion handed to the stream, and as part of
// one large expression that handleEvent tests against each path. The browser caches exist only as
// expressions, so for them the second form is the sole filter. Homes are read once here, so
// accounts added later are not covered by this object.
void OVVigrel::buildFixedExclusions()
{
    const Paths& paths = environment_.paths;
    const std::string temporaryParent = withoutTrailingSlash(environment_.temporaryParent.string());
    std::vector<std::string> expressions;
    // The expression is derived before the exclusion is moved into the list; the other order would
    // read a moved-from object.
    const auto exclude = [&](fsevents::Exclusion exclusion) {
        expressions.push_back(expressionFor(exclusion));
        rootExcludeList_.push_back(std::move(exclusion));
    };
    for (const auto& folder : Paths::onAccessExcludedFolders())
        exclude(fsevents::Exclusion::subtree(folder));
    exclude(fsevents::Exclusion::namesBeginningWith(temporaryParent, std::string(kEngineTemporaryPrefix)));
    for (const auto& folder : pathClasses_->emailDirPaths())
        exclude(fsevents::Exclusion::subtree(withoutTrailingSlash(folder)));
    for (const auto& folder : pathClasses_->defaultExcludePaths())
        exclude(fsevents::Exclusion::subtree(withoutTrailingSlash(folder)));
    const auto homes = homesOfMachine();
    for (const auto& home : homes) {
        for (const auto& below : Paths::onAccessExcludedBelowHome())
            exclude(fsevents::Exclusion::subtree((home / below).string()));
    }
    rootExcludeRegEx_ = fmt::format("{}", fmt::join(expressions, "|"));
    // The separator is added only when there are cache expressions, as a trailing "|" would leave
    // an empty alternative in the pattern.
    const auto& caches = pathClasses_->browserCachePathsRegExes();
    if (!caches.empty()) {
        rootExcludeRegEx_ += '|';
        rootExcludeRegEx_ += fmt::format("{}", fmt::join(caches, "|"));
    }
    // The limit bounds how long a single path can hold up the event queue. If compiling fails,
    // rootExcludeTest_ stays null and startWatching leaves the expression out, while the folder
    // exclusions in rootExcludeList_ still apply.
    regex::MatchOptions options;
    options.timeLimit = kVigrelExpressionTimeLimit;
    if (auto compiled = regex::IcuRegex::compile(rootExcludeRegEx_, options))
        rootExcludeTest_ = std::make_shared<const regex::IcuRegex>(std::move(*compiled));
    else
        log::log("unable to create predicate with regex {}", log::loggable(rootExcludeRegEx_));

    // Whatever the settings, no stream reports the product's own folders or the temporary files
    // of its scans, its engine and its definitions updates: fanotify names the writer, but those
    // files are written by the engine and other helpers as often as by the daemon itself.
    const EngineInstallation engine(paths);
    for (const auto& folder : {paths.productSupport(), paths.engine(), engine.temporaryFolder(), engine.databases(),
                               paths.privilegedHelperTools(), paths.runFolder()})
        productExclusions_.push_back(fsevents::Exclusion::subtree(folder.string()));
    productExclusions_.push_back(
        fsevents::Exclusion::namesBeginningWith(temporaryParent, std::string(kListFilePrefix)));
    // The work folders are siblings of the database folder, so the prefix is matched in its
    // parent; the subtree exclusion for the databases does not reach them.
    productExclusions_.push_back(fsevents::Exclusion::namesBeginningWith(engine.databases().parent_path().string(),
                                                                         std::string(kDefinitionsWorkPrefix)));

    launchFolders_ = Paths::launchFolders();
    for (const auto& home : homes) {
        for (const auto& below : Paths::launchFoldersBelowHome())
            launchFolders_.push_back((home / below).string());
    }
}

// Rebuilds the watch list from scratch and opens one stream per folder. Later steps overwrite or
// extend earlier ones: volumes, fixed folders, added-back folders, then the users' targets. False
// means the monitor is switched off; true means the streams were attempted, as a folder whose
// stream fails is logged and passed over.
bool OVVigrel::startWatching()
{
    stopWatching();
    mountedVolumePathsFromBSDName_.clear();
    WatchList watchList;

    const auto mounted = volumeSource_->mountedVolumes();
    for (const auto& volume : mounted) {
        const std::string& path = volume.mountPoint;
        // These mount points are left out of both the watch list and the device-name map.
        if (path == "/" || path == "/net" || path == "/dev")
            continue;
        log::log("path {}", log::loggable(path));
        bool avoid = false;
        auto owners = usersWantingVolume(path, mounted, avoid);
        // A volume turned down here is still entered in the device-name map below, so that map
        // covers more volumes than are watched.
        if (OVUtils::isTimeMachineDestinationForVolume(path) || avoid) {
            log::log("Don't watch Time machine or non-local volume ({}) for changes", log::loggable(path));
        } else {
            VigrelWatchEntry entry;
            entry.origin = VigrelWatchEntry::OriginKind::Volume;
            const std::string backups = (fs::path(path) / kBackupsFolderName).string();
            entry.excludedURLs = {fsevents::Exclusion::subtree(backups),
                                  fsevents::Exclusion::namesBeginningWith(path, std::string(kVolumeTrashPrefix))};
            // The same backup folder as an expression, with empty scope and user: it is tested
            // against each event of the volume's stream.
            entry.excludedRegEx = {{regex::pathAndBelowWholeExpression(backups), {}, {}}};
            entry.owners = std::move(owners);
            watchList[path] = std::move(entry);
        }
        // The mounted-from name, as the mount table has it ("/dev/sdb1").
        if (!volume.source.empty()) {
            log::log("volumeBSDName {}", log::loggable(volume.source));
            mountedVolumePathsFromBSDName_[volume.source] = path;
        }
    }

    // A missing value, one that is not a boolean, and false all count as switched off. The check
    // comes after the volume loop, so the device-name map is filled even when nothing will be
    // watched; the streams were already dropped at the top.
    const auto enabled = OVUtils::globalPrefsValueForKey(kVigrelEnabledKey, environment_.paths);
    if (!enabled || !enabled->asBool() || !*enabled->asBool())
        return false;

    // One template is copied to each fixed folder. It names no owners, because these folders are
    // watched for the system and not at a user's wish.
    VigrelWatchEntry fixed;
    fixed.excludedURLs = rootExcludeList_;
    if (rootExcludeTest_)
        fixed.excludedRegEx = {{rootExcludeRegEx_, {}, {}}};
    for (const auto& folder : environment_.watchedFolders.value_or(Paths::onAccessWatchedFolders()))
        watchList[folder] = fixed;
    // Assigned after the watched folders, so a folder in both lists ends up with the empty entry
    // and loses the fixed exclusions. The product's own exclusions are still added when its stream
    // is made.
    for (const auto& folder : rootAddBackIn_)
        watchList[folder] = VigrelWatchEntry{};

    // Must come last, since it merges users' targets into the entries made above and may remove
    // volumes from them.
    addUsersTargets(watchList);

    theWatchList_ = std::move(watchList);
    eventsMonitor_.emplace();
    // Cleared before the first stream starts, because handleEvents discards batches while the flag
    // is set.
    vigrelPaused_.store(false);

    std::vector<std::string> started;
    for (const auto& [folder, entry] : theWatchList_) {
        // Shared with the stream's handler, which keeps the compiled tests alive for as long as
        // the stream can deliver a batch.
        auto tests = std::make_shared<StreamTests>();
        for (const auto& part : entry.excludedRegEx) {
            if (part.expression.empty())
                continue;
            // The flag is per expression and per stream, and it is new on each start, so a failing
            // expression is logged once again after a restart.
            CompiledTest test{nullptr, part.scope, std::make_shared<bool>(false)};
            // The large fixed expression is compiled once in buildFixedExclusions and shared by
            // the fixed streams. Requiring an empty user keeps a user's expression from being
            // taken for it.
            if (part.user.empty() && part.expression == rootExcludeRegEx_) {
                test.regex = rootExcludeTest_;
            } else {
                regex::MatchOptions options;
                options.timeLimit = kVigrelExpressionTimeLimit;
                auto compiled = regex::IcuRegex::compile(part.expression, options);
                // A malformed expression costs only that one filter: the folder is still watched
                // and its other tests still apply.
                if (!compiled) {
                    log::log("unable to create predicate with regex {}", log::loggable(part.expression));
                    continue;
                }
                test.regex = std::make_shared<const regex::IcuRegex>(std::move(*compiled));
            }
            tests->tests.push_back(std::move(test));
        }
        fsevents::StreamOptions options;
        options.roots = {folder};
        // The product's exclusions join each entry's own, whatever the entry's origin, so
        // added-back folders and users' folders get them too.
        options.exclusions = entry.excludedURLs;
        options.exclusions.insert(options.exclusions.end(), productExclusions_.begin(), productExclusions_.end());
        options.latency = environment_.latency;
        options.ignoreSelf = true;
        options.mechanism = environment_.mechanism;
        // The streams belong to the monitor, which disposes of them on its queue before it goes; a
        // batch queued for a disposed stream is dropped.
        auto handler = [this, tests](std::vector<fsevents::Event> batch) { handleEvents(*tests, std::move(batch)); };
        auto stream = environment_.startStream(queue(), std::move(options), std::move(handler));
        if (!stream) {
            log::log("Cannot watch {}: {}", log::loggable(folder), log::loggable(stream.error().reason));
            continue;
        }
        eventsMonitor_->push_back(std::move(*stream));
        started.push_back(log::loggable(folder));
    }
    log::log("self.eventsMonitor: ({})", fmt::join(started, ", "));
    return true;
}

// Applies each user's stored scan targets to the list. A target either removes an entry, merges
// into the watched folder that holds it, or becomes an entry of its own. vigrelScanVolumes_ is
// recomputed as a vote: one user with settings but without the flag turns it off, users without
// readable settings have no say, and with no users it stays true.
void OVVigrel::addUsersTargets(WatchList& watchList)
{
    const Paths& paths = environment_.paths;
    vigrelScanVolumes_ = true;
    for (const auto& user : OVUtils::getListOfUsersOnComputer(paths)) {
        const auto settings = OVUtils::settingsForUser(user, paths);
        if (!settings)
            continue;
        if (!isYes(*settings, kVigrelScanVolumesKey))
            vigrelScanVolumes_ = false;
        const Dictionary* targets = settings->dictionaryFor(kScanSettingsKey);
        if (!targets)
            continue;
        for (const auto& [scanID, value] : *targets) {
            if (scanID == kSystemScanID || scanID == kDragDropScanID)
                continue;
            const Dictionary* target = value.asDictionary();
            // An entry that is not a dictionary borrows the default target's settings, including
            // its path; with no default either, it is skipped.
            if (!target) {
                log::log("no settings found. use the defaults");
                target = targets->dictionaryFor(kDefaultScanSettingsID);
                if (!target)
                    continue;
            }
            const auto storedPath = target->stringFor(kScanTargetPathKey);
            if (!storedPath)
                continue;
            if (isYes(*target, kVigrelExcludedKey)) {
                if (*storedPath == "/")
                    continue;
                // A user takes out only what no one else relies on: never a fixed folder, and a
                // volume or folder only when that user alone wants it watched.
                auto entry = watchList.find(*storedPath);
                if (entry == watchList.end())
                    continue;
                // all_of is true for an empty set, so a volume that nobody has claimed can be
                // taken out by any user. With owners ann and bob, neither can remove it alone.
                const auto& owners = entry->second.owners;
                const bool onlyThisUser =
                    std::all_of(owners.begin(), owners.end(), [&](const auto& owner) { return owner == user; });
                if (entry->second.origin != VigrelWatchEntry::OriginKind::Fixed && onlyThisUser) {
                    watchList.erase(entry);
                } else {
                    log::log("{} stays watched: it is watched for the system or for other users as well",
                             log::loggable(*storedPath));
                }
                continue;
            }
            const std::string expanded = stringByExpandingTildeInPathForUser(*storedPath, user, paths);
            const Array* patterns = target->arrayFor(kExcludePatternsKey);
            const auto exclusions =
                OVUtils::getVigrelExclusionSettingsFromScanIDSettings(patterns ? *patterns : Array{}, user, paths);
            // The user's exclusions apply within the user's own target only.
            std::vector<fsevents::Exclusion> urls;
            // For the target "/home/ann/work", an exclusion of "/home/ann/work/tmp" is kept and
            // one of "/home/ann/music" is dropped. Without this check a user's exclusion could
            // hide paths outside the target once it is merged into a shared entry.
            for (const auto& url : exclusions.excludedURLs) {
                if (fsevents::isSameOrBelow(url.string(), expanded))
                    urls.push_back(fsevents::Exclusion::subtree(url.string()));
            }
            std::optional<VigrelExclusionExpression> expression;
            // The target becomes the expression's scope. The expression may end up on the stream
            // of a larger folder, and handleEvent uses the scope to skip it for paths outside the
            // target.
            if (!exclusions.excludedRegEx.empty())
                expression = VigrelExclusionExpression{exclusions.excludedRegEx, expanded, user};

            // The most specific watched folder that holds the target, by whole components.
            auto holding = watchList.end();
            // Each candidate holds the same target, so the longest path is also the deepest. With
            // "/home" and "/home/ann" watched, the target "/home/ann/work" picks "/home/ann".
            for (auto it = watchList.begin(); it != watchList.end(); ++it) {
                if (fsevents::isSameOrBelow(expanded, it->first) &&
                    (holding == watchList.end() || it->first.size() > holding->first.size()))
                    holding = it;
            }
            // The holding folder's stream already reports the target, so only exclusions and
            // ownership are merged and no second stream is opened. Recording the owner matters for
            // removal: another user can then no longer take the entry out alone.
            if (holding != watchList.end()) {
                VigrelWatchEntry& merged = holding->second;
                auto& excluded = merged.excludedURLs;
                for (auto& url : urls) {
                    if (std::find(excluded.begin(), excluded.end(), url) == excluded.end())
                        excluded.push_back(std::move(url));
                }
                if (expression)
                    merged.excludedRegEx.push_back(std::move(*expression));
                merged.owners.insert(user);
                log::log("watchedPath: {} mergedExclusions: {}", log::loggable(holding->first), describe(merged));
                continue;
            }
            // Reached for "/" only when no entry for "/" exists, since no other folder can hold
            // it. A user's target must not start a watch on the whole file system.
            if (expanded == "/") {
                log::log("Don't watch /");
                continue;
            }
            // Entries added here take part in later lookups: once one user's "/data" is in the
            // list, a later target "/data/photos" merges into it.
            VigrelWatchEntry own;
            own.origin = VigrelWatchEntry::OriginKind::UserFolder;
            own.excludedURLs = std::move(urls);
            if (expression)
                own.excludedRegEx.push_back(std::move(*expression));
            own.owners = {user};
            watchList[expanded] = std::move(own);
        }
    }
}

// True also when monitoring has started but no stream could be opened, because all_of accepts an
// empty list. After stopWatching it is false.
bool OVVigrel::streamsAreWatchingForTesting() const
{
    return eventsMonitor_ && std::all_of(eventsMonitor_->begin(), eventsMonitor_->end(),
                                         [](const auto& stream) { return stream->isWatching(); });
}

// The flag is raised before the streams go, so a batch being worked through stops at its next
// event.
void OVVigrel::stopWatching()
{
    vigrelPaused_.store(true);
    eventsMonitor_.reset();
}

void OVVigrel::handleEvents(const StreamTests& tests, std::vector<fsevents::Event> batch)
{
    for (const auto& event : batch) {
        // Checked for each event rather than once per batch, so a pause takes effect in the middle
        // of a long batch.
        if (vigrelPaused_.load())
            return;
        handleEvent(tests, event);
    }
}

// Decides what one event does to the waiting list. Exclusion tests run first, so an excluded path
// is neither added nor removed. The flags are then read in a fixed order: removal, creation or
// renaming, modification.
void OVVigrel::handleEvent(const StreamTests& tests, const fsevents::Event& event)
{
    const std::string& path = event.path;
    if (path.empty() || path == "/" || Paths::isVolumeMountPoint(path))
        return;
    for (const auto& test : tests.tests) {
        // A user's expression has the target as its scope; an empty scope applies to the whole
        // stream.
        if (!test.scope.empty() && !fsevents::isSameOrBelow(path, test.scope))
            continue;
        auto matched = test.regex->matchesWhole(path);
        if (!matched) {
            // A match that fails (or runs out of time) counts as no match; it is logged once.
            if (!*test.timeoutLogged) {
                *test.timeoutLogged = true;
                log::log("Unable to parse NSPredicate {} ({})", log::loggable(matched.error().reason),
                         log::loggable(test.regex->pattern()));
            }
            continue;
        }
        if (*matched)
            return;
    }
    const std::uint32_t flags = event.flags;
    // Tested before the other flags because one event can carry several. For removed plus created,
    // the disk decides: a path that exists is queued, one that is gone is taken off the list.
    // lstat does not follow links, so a link with a missing target still counts as present.
    if (flags & fsevents::kRemoved) {
        // Removed and made again within one period: what is there now is still to be scanned.
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            removeFromWaitingList(path);
            return;
        }
        addToWaitingList(path);
        return;
    }
    if (flags & (fsevents::kCreated | fsevents::kRenamed)) {
        addToWaitingList(path);
        return;
    }
    // Events that carry none of the flags handled so far change nothing in the waiting list.
    if (!(flags & fsevents::kModified))
        return;
    // A modified file is queued directly. A modified folder goes further only with
    // kMustScanSubfolders, when single events below it were coalesced and the folder as a whole
    // has to be queued in their place.
    if (!(flags & fsevents::kIsFolder)) {
        addToWaitingList(path);
        return;
    }
    if (!(flags & fsevents::kMustScanSubfolders))
        return;
    if (path == "/" || Paths::isVolumeMountPoint(path)) {
        log::log("Ignoring coalesced event for / ");
        return;
    }
    addToWaitingList(path);
}

}  // namespace ov
