// The on-access monitor's watch list, event routing, waiting list, tripwire and volume state
// machine, through recorded streams and a volume source the test drives. The machine has two people
// under /home (alice and bob, from a fixture passwd) and root; their settings live under a fixture
// root.
#include "scanning/OVVigrel.h"

#include "foundation/settings/OVSettingsKeys.h"
#include "foundation/OVUtils.h"
#include "platform/regex/Regex.h"
#include "scanning/EngineInstallation.h"
#include "scanning/tests/OVVigrelTestSupport.h"
#include "testsupport/StandardErrorCapture.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fsevents::Event;
using testing::FakeVolumeSource;
using testing::RecordingVigrelDelegate;
using testing::StandardErrorCapture;
using testing::StartedStream;
using testing::TempDir;
using volumes::MountEvent;

// One line of a target's exclusion list, switched on. With isRegEx the pattern is an expression
// such as .*\.log; without it, a path such as ~/skip.
Dictionary exclusionRow(std::string pattern, bool isRegEx)
{
    return Dictionary{{"ExcludeEnabled", true}, {"ExcludePattern", std::move(pattern)}, {"ExcludeRegEx", isRegEx}};
}

// With vigrelExcluded false the user wants the path watched, with true left out. The
// ExcludePatterns key is written only when there are patterns, so a plain target has no such key.
Dictionary target(std::string path, bool vigrelExcluded, Array patterns = {})
{
    Dictionary entry{{"path", std::move(path)}, {"VigrelExcluded", vigrelExcluded}};
    if (!patterns.empty())
        entry.set("ExcludePatterns", std::move(patterns));
    return entry;
}

// Passing nullopt leaves VigrelScanVolumes out of the file, which is a case of its own: a user
// whose file lacks the key keeps volumes from being scanned, while having no file at all does not.
Dictionary userSettings(Dictionary scanSettings, std::optional<bool> scanVolumes = true)
{
    Dictionary settings{{"ScanSettings", std::move(scanSettings)}};
    if (scanVolumes)
        settings.set("VigrelScanVolumes", *scanVolumes);
    return settings;
}

// Runs a real monitor on fakes. Started streams are kept in streams_ with their handlers, so a
// test plays file events by calling a handler, and source_ plays mounts and unmounts. The waiting
// list can be read right after deliver returns, whereas calls to the delegate about volumes need
// the main queue drained first.
class OVVigrelTest : public ::testing::Test {
protected:
    // The user database is written before the path classes are built from it; a test that changes
    // the users has to rebuild classes_ too. tmp is created because makeMonitor names it as the
    // parent of temporary folders.
    OVVigrelTest() : paths_(Paths(dir_ / "root").withEtcRoot(dir_ / "etc"))
    {
        dir_.writeFile("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"
                                     "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                                     "alice:x:1000:1000::/home/alice:/bin/sh\n"
                                     "bob:x:1001:1001::/home/bob:/bin/sh\n");
        fs::create_directories(paths_.settingsUsers());
        fs::create_directories(dir_ / "tmp");
        classes_ = std::make_unique<OVPathClasses>(OVPathClasses::build(paths_));
    }

    // The monitor borrows classes_, center_ and delegate_, so they must outlive it, and classes_
    // must be final before this call. Nothing is watched until the test calls startWatching.
    std::unique_ptr<OVVigrel> makeMonitor(bool refuseVolumes = false)
    {
        OVVigrelEnvironment environment;
        environment.paths = paths_;
        environment.pathClasses = classes_.get();
        environment.notifications = &center_;
        environment.startStream = [this](dispatch::Queue&, fsevents::StreamOptions options, fsevents::Handler handler)
            -> Expected<std::unique_ptr<fsevents::EventStream>> {
            // Entries are appended and stay, so a second startWatching leaves the earlier streams
            // of a folder in front of the new ones.
            streams_.push_back({std::move(options), std::move(handler)});
            return std::unique_ptr<fsevents::EventStream>(std::make_unique<testing::RecordedStream>());
        };
        auto source = std::make_unique<FakeVolumeSource>();
        source->refuseToStart = refuseVolumes;
        // Taken before the move: the monitor's environment owns the source, and this plain pointer
        // is good only as long as the source lives.
        source_ = source.get();
        environment.volumeSource = std::move(source);
        environment.startTimers = false;
        environment.temporaryParent = dir_ / "tmp";
        return std::make_unique<OVVigrel>(delegate_, std::move(environment));
    }

    void writeUser(const std::string& user, const Dictionary& settings)
    {
        ASSERT_TRUE(OVUtils::writeSettings(settings, user, paths_));
    }

    // The most recent stream of the watched folder.
    StartedStream& streamOf(const std::string& folder)
    {
        // Searches from the newest stream back, because a restart adds a further stream for the
        // same folder. The roots must be exactly this one folder.
        for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
            if (it->options.roots == std::vector<std::string>{folder})
                return *it;
        }
        ADD_FAILURE() << "no stream of " << folder;
        // Gives the caller a valid reference after the failure is recorded; the empty handler lets
        // deliver carry on without a crash.
        static StartedStream none{{}, [](std::vector<Event>) {}};
        return none;
    }

    void deliver(const std::string& folder, std::vector<Event> batch) { streamOf(folder).handler(std::move(batch)); }

    bool isWaiting(OVVigrel& monitor, const std::string& path) { return monitor.waitingList().contains(path); }

    TempDir dir_{"ovvig"};
    Paths paths_;
    std::unique_ptr<OVPathClasses> classes_;
    NotificationCenter center_;
    RecordingVigrelDelegate delegate_;
    FakeVolumeSource* source_ = nullptr;
    std::vector<StartedStream> streams_;
};

// ---- Watch list ---------------------------------------------------------------------------------

TEST_F(OVVigrelTest, WatchesTheFixedFoldersWithTheFixedExclusionsAndTheProductLeftOut)
{
    auto monitor = makeMonitor();
    EXPECT_FALSE(monitor->isWatching());
    EXPECT_FALSE(monitor->vigrelScanVolumes());
    ASSERT_TRUE(monitor->startWatching());
    EXPECT_FALSE(monitor->vigrelPaused());
    // Nobody has a settings file: volumes are scanned.
    EXPECT_TRUE(monitor->vigrelScanVolumes());

    std::vector<std::string> expected = Paths::onAccessWatchedFolders();
    for (const auto& folder : Paths::onAccessUnexcludedFolders())
        expected.push_back(folder);
    // The keys come out in the map's order, hence the sort. A folder named in both lists would
    // appear twice here but once as a key, so equality also shows that the lists do not overlap.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> keys;
    for (const auto& [folder, entry] : monitor->theWatchList())
        keys.push_back(folder);
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(monitor->numberOfEventStreams(), expected.size());

    const auto& home = monitor->theWatchList().at("/home");
    EXPECT_EQ(home.origin, VigrelWatchEntry::OriginKind::Fixed);
    EXPECT_EQ(home.excludedURLs, monitor->rootExcludeList());
    // The fixed expression takes the first place; expressions from users' settings come after it,
    // as the next test shows at index 1.
    ASSERT_EQ(home.excludedRegEx.size(), 1u);
    EXPECT_EQ(home.excludedRegEx[0].expression, monitor->rootExcludeRegEx());
    EXPECT_TRUE(monitor->theWatchList().at("/usr/local").excludedURLs.empty());

    // Every stream leaves out the product's folders and the scans' and engine's temporary files.
    const EngineInstallation engine(paths_);
    for (const auto& folder : {"/home", "/usr/local"}) {
        SCOPED_TRACE(folder);
        const auto& options = streamOf(folder).options;
        EXPECT_EQ(options.latency, 3000ms);
        EXPECT_TRUE(options.ignoreSelf);
        // These exclusions belong to the stream and are separate from the entry's excludedURLs:
        // /usr/local has none of the latter and still must leave out the product's files.
        const auto excluded = [&](const std::string& path) {
            return std::any_of(options.exclusions.begin(), options.exclusions.end(),
                               [&](const auto& e) { return e.matches(path); });
        };
        const std::vector<fs::path> products = {paths_.productSupport() / "Logs/Orvanta-helper.log",
                                                engine.temporaryFolder() / "x",
                                                engine.databases() / "daily.cvd",
                                                engine.databases().parent_path() / ".Orvantadefs.a1/x",
                                                dir_ / "tmp/Orvanta.Q1w2e3/list",
                                                paths_.privilegedHelperTools() / "OrvantaHelperTool"};
        for (const auto& product : products)
            EXPECT_TRUE(excluded(product.string())) << product;
        // The neighbour shows that the temporary parent is not left out as a whole, just the
        // folder named like a scan's.
        EXPECT_FALSE(excluded((dir_ / "tmp/other").string()));
    }
    EXPECT_TRUE(fs::exists(dir_ / "tmp")) << "the fixture's temporary folder";
}

TEST_F(OVVigrelTest, UsersTargetsMergeIntoTheWatchedFolderThatHoldsThemAndApplyOnlyWithinTheTarget)
{
    // alice's home with an expression that leaves out her logs; bob's own folder outside every
    // watched one; a target that merely begins like /home.
    writeUser("alice", userSettings(Dictionary{{"Home", target("~", false, {exclusionRow(".*\\.log", true)})},
                                               {"System", target("/", false)}},
                                    std::nullopt));
    writeUser("bob", userSettings(Dictionary{{"Data", target("/srv/bob-data", false)},
                                             {"Homework", target("/homework", false)}}));
    auto monitor = makeMonitor();
    StandardErrorCapture logs;
    ASSERT_TRUE(monitor->startWatching());
    const std::string logged = logs.text();
    // alice's file lacks VigrelScanVolumes: no volume is scanned for anyone.
    EXPECT_FALSE(monitor->vigrelScanVolumes());

    const auto& home = monitor->theWatchList().at("/home");
    ASSERT_EQ(home.excludedRegEx.size(), 2u);
    // The user's ~ was resolved to /home/alice through the fixture passwd and stored with the
    // expression, together with her name; that folder is what limits the expression.
    EXPECT_EQ(home.excludedRegEx[1], (VigrelExclusionExpression{".*\\.log", "/home/alice", "alice"}));
    EXPECT_EQ(home.owners, std::set<std::string>{"alice"});
    EXPECT_NE(logged.find("watchedPath: /home mergedExclusions: "), std::string::npos) << logged;
    ASSERT_TRUE(monitor->theWatchList().contains("/srv/bob-data"));
    EXPECT_EQ(monitor->theWatchList().at("/srv/bob-data").origin, VigrelWatchEntry::OriginKind::UserFolder);
    EXPECT_EQ(monitor->theWatchList().at("/srv/bob-data").owners, std::set<std::string>{"bob"});
    EXPECT_TRUE(monitor->theWatchList().contains("/homework"));

    // alice's logs are left out; bob's are not.
    deliver("/home", {{"/home/alice/run.log", fsevents::kCreated}, {"/home/bob/run.log", fsevents::kCreated},
                      {"/home/alice/notes.txt", fsevents::kCreated}});
    // Both run.log paths match .*\.log as text. alice's lies under /home/alice, the expression's
    // folder, and is dropped; bob's lies outside it and waits.
    EXPECT_FALSE(isWaiting(*monitor, "/home/alice/run.log"));
    EXPECT_TRUE(isWaiting(*monitor, "/home/bob/run.log"));
    EXPECT_TRUE(isWaiting(*monitor, "/home/alice/notes.txt"));
}

TEST_F(OVVigrelTest, AUserTakesOutOnlyWhatNoOneElseWantsWatched)
{
    auto monitor = makeMonitor();
    const std::string stick = "/media/alice/STICK";
    source_->volumes = {testing::externalVolume(stick, "/dev/sdb1", "AAAA-0001")};
    // The id is how a settings entry finds its volume: the targets below use the same AAAA-0001 as
    // their key.
    source_->ids[stick] = "AAAA-0001";
    // Both want the stick watched; bob also lists it (and /etc, and his own folder) as excluded.
    writeUser("alice", userSettings(Dictionary{{"AAAA-0001", target(stick, false)}}));
    // Three outcomes are set up here: the stick, wanted by both users, stays; /etc is a fixed
    // folder that one user's exclusion cannot remove; /srv/bob is wanted by bob alone, so his own
    // exclusion takes it out.
    writeUser("bob", userSettings(Dictionary{{"AAAA-0001", target(stick, false)},
                                             {"Stick", target(stick, true)},
                                             {"Etc", target("/etc", true)},
                                             {"Mine", target("/srv/bob", false)},
                                             {"MineAgain", target("/srv/bob", true)}}));
    ASSERT_TRUE(monitor->startWatching());
    ASSERT_TRUE(monitor->theWatchList().contains(stick));
    const auto& volume = monitor->theWatchList().at(stick);
    EXPECT_EQ(volume.origin, VigrelWatchEntry::OriginKind::Volume);
    EXPECT_EQ(volume.owners, (std::set<std::string>{"alice", "bob"}));
    // Volume entries carry fixed exclusions in a fixed order, backups first and the trash second,
    // each matching below the volume's own root.
    EXPECT_TRUE(volume.excludedURLs[0].matches(stick + "/Backups.backupdb/x"));
    EXPECT_TRUE(volume.excludedURLs[1].matches(stick + "/.Trash-1000/files/x"));
    EXPECT_TRUE(monitor->theWatchList().contains("/etc"));
    EXPECT_FALSE(monitor->theWatchList().contains("/srv/bob"));

    // Once alice no longer wants it, bob's exclusion takes it out.
    writeUser("alice", userSettings(Dictionary{{"AAAA-0001", target(stick, true)}}));
    // Starting again reads the settings afresh and rebuilds the list. bob's file still has both a
    // wanting and an excluding entry for the stick; without alice, the excluding one decides.
    ASSERT_TRUE(monitor->startWatching());
    EXPECT_FALSE(monitor->theWatchList().contains(stick));
    // Leaving the watch list does not untrack the disk. After startWatching the key is the
    // mounted-from name /dev/sdb1, not the short sdb1 that mount reports use.
    EXPECT_EQ(monitor->mountedVolumePathsFromBSDName().at("/dev/sdb1"), stick);
}

TEST_F(OVVigrelTest, GlobalSwitchOffWatchesNothingButStillRebuildsTheVolumeMap)
{
    auto monitor = makeMonitor();
    ASSERT_TRUE(monitor->startWatching());
    const auto before = monitor->theWatchList();
    const std::optional<Value> off(false);
    OVUtils::setGlobalPrefsValue(off, kVigrelEnabledKey, paths_);
    // Set after the first start, so the map can hold the card only if the refused start rebuilt
    // it.
    source_->volumes = {testing::externalVolume("/media/bob/CARD", "/dev/sdc1", "CCCC-0003")};
    EXPECT_FALSE(monitor->startWatching());
    EXPECT_FALSE(monitor->isWatching());
    EXPECT_TRUE(monitor->vigrelPaused());
    // A refused start leaves the earlier list in place, so a filled watch list does not mean that
    // anything is being watched; isWatching tells that.
    EXPECT_EQ(monitor->theWatchList(), before);
    EXPECT_EQ(monitor->mountedVolumePathsFromBSDName().at("/dev/sdc1"), "/media/bob/CARD");
}

TEST_F(OVVigrelTest, ATargetOfTheWholeDiskIsNeverWatched)
{
    writeUser("alice", userSettings(Dictionary{{"Everything", target("/", false)}, {"AlsoAll", target("/", true)}}));
    auto monitor = makeMonitor();
    StandardErrorCapture logs;
    ASSERT_TRUE(monitor->startWatching());
    EXPECT_NE(logs.text().find("Don't watch /"), std::string::npos);
    EXPECT_FALSE(monitor->theWatchList().contains("/"));
    // The size shows that the two entries for / neither added an entry nor took out a fixed
    // folder.
    EXPECT_EQ(monitor->theWatchList().size(),
              Paths::onAccessWatchedFolders().size() + Paths::onAccessUnexcludedFolders().size());
}

TEST_F(OVVigrelTest, InvalidAndRunawayPatternsCostOnlyTheirOwnUser)
{
    // alice: one invalid and one runaway expression; bob: an ordinary one.
    writeUser("alice", userSettings(Dictionary{{"Home", target("~", false,
                                                               {exclusionRow("(unclosed", true),
                                                                exclusionRow("/home/alice/(a+)+", true),
                                                                exclusionRow("~/skip", false)})}}));
    writeUser("bob", userSettings(Dictionary{{"Home", target("~", false, {exclusionRow(".*\\.tmp", true)})}}));
    auto monitor = makeMonitor();
    StandardErrorCapture logs;
    ASSERT_TRUE(monitor->startWatching());
    // The 40 letters can be split into runs for (a+)+ in 2^39 ways, and the final ! makes every
    // split fail as a whole match, so a match without a limit could run far beyond the bound
    // below.
    const std::string runaway = "/home/alice/" + std::string(40, 'a') + "!";
    const auto start = std::chrono::steady_clock::now();
    // Both runaway paths come first in the batch, so the three ordinary ones after them also show
    // that the rest of the batch is still judged.
    deliver("/home", {{runaway, fsevents::kCreated}, {runaway + "2", fsevents::kCreated},
                      {"/home/alice/skip/x", fsevents::kCreated}, {"/home/bob/x.tmp", fsevents::kCreated},
                      {"/home/alice/x.tmp", fsevents::kCreated}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    const std::string logged = logs.text();
    EXPECT_NE(logged.find("Leaving out the exclusion (unclosed"), std::string::npos) << logged;
    // The runaway match counts as no match, logged once.
    EXPECT_TRUE(isWaiting(*monitor, runaway));
    EXPECT_TRUE(isWaiting(*monitor, runaway + "2"));
    const auto first = logged.find("Unable to parse NSPredicate");
    ASSERT_NE(first, std::string::npos) << logged;
    // Two paths ran into the same expression, but a second log line would be a failure; searching
    // from first + 1 skips the line already found.
    EXPECT_EQ(logged.find("Unable to parse NSPredicate", first + 1), std::string::npos);
    // alice's other entry still works, bob's too, and neither reaches the other's files.
    EXPECT_FALSE(isWaiting(*monitor, "/home/alice/skip/x"));
    // Both x.tmp paths match bob's .*\.tmp as text; it takes out the one in his home and leaves
    // alice's.
    EXPECT_FALSE(isWaiting(*monitor, "/home/bob/x.tmp"));
    EXPECT_TRUE(isWaiting(*monitor, "/home/alice/x.tmp"));
}

// ---- Event routing --------------------------------------------------------------------------------

TEST_F(OVVigrelTest, RoutesEventsByTheirFlagsAndTheFixedExclusions)
{
    TempDir tree("ovvrt");
    // One path exists and the other is never created; the removed flag is judged by whether the
    // file is still there, so both kinds are needed.
    const std::string present = tree.writeFile("present", "x").string();
    const std::string gone = (tree / "gone").string();
    auto monitor = makeMonitor();
    ASSERT_TRUE(monitor->startWatching());
    monitor->addToWaitingList(gone);
    ASSERT_TRUE(isWaiting(*monitor, gone));

    struct Case {
        const char* name;
        Event event;
        bool waits;
    };
    using namespace fsevents;
    // Each case uses a path of its own, because recorded paths stay in the list and would spoil a
    // later case with the same path. A folder's own change is dropped, but one marked
    // kMustScanSubfolders is recorded, and .cachet shows that .cache is matched as a whole name.
    const std::vector<Case> cases = {
        {"created", {"/home/alice/a", kCreated}, true},
        {"renamed", {"/home/alice/b", kRenamed}, true},
        {"modified file", {"/home/alice/c", kModified}, true},
        {"modified folder", {"/home/alice/d", kModified | kIsFolder}, false},
        {"folder to look at whole", {"/home/alice/e", kModified | kIsFolder | kMustScanSubfolders}, true},
        {"attributes only", {"/home/alice/f", 0}, false},
        {"removed and still there", {present, kCreated | kRemoved}, true},
        {"the root", {"/", kCreated}, false},
        {"user cache", {"/home/alice/.cache/thumbnails/x.png", kCreated}, false},
        {"root's trash", {"/root/.local/share/Trash/files/x", kCreated}, false},
        {"system data", {"/var/lib/dpkg/status", kModified}, false},
        {"mail store", {"/home/bob/.thunderbird/p.default/Mail/Inbox", kModified}, false},
        {"browser cache", {"/home/bob/.mozilla/firefox/ab.default/safebrowsing/x", kCreated}, false},
        {"sibling of an excluded folder", {"/home/alice/.cachet", kCreated}, true},
        {"launch folder", {"/home/alice/.config/autostart/x.desktop", kCreated}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Paths outside /home go through the /home stream as well: the handler does not insist
        // that a path lies under its folder, so one stream can exercise the fixed exclusions.
        deliver("/home", {c.event});
        EXPECT_EQ(isWaiting(*monitor, c.event.path), c.waits);
    }
    // Removed and really gone: it leaves the list.
    deliver("/home", {{gone, kCreated | kRemoved}});
    // Same flags as "removed and still there" above; the missing file is what turns them into a
    // removal.
    EXPECT_FALSE(isWaiting(*monitor, gone));

    // Paused: nothing is recorded.
    monitor->setVigrelPaused(true);
    deliver("/home", {{"/home/alice/while-paused", kCreated}});
    EXPECT_FALSE(isWaiting(*monitor, "/home/alice/while-paused"));
}

TEST_F(OVVigrelTest, HomeFoldersWithExpressionCharactersAreEscaped)
{
    dir_.writeFile("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"
                                 "dave:x:1000:1000::/home/d(a)+ve:/bin/sh\n");
    classes_ = std::make_unique<OVPathClasses>(OVPathClasses::build(paths_));
    auto monitor = makeMonitor();
    ASSERT_TRUE(monitor->startWatching());
    deliver("/home", {{"/home/d(a)+ve/.cache/x", fsevents::kCreated}, {"/home/daave/.cache/x", fsevents::kCreated}});
    // Taken as an expression, d(a)+ve means d, one or more a, then ve: it would match daave and
    // miss the folder really named d(a)+ve. Without escaping, both results here would be the other
    // way round.
    EXPECT_FALSE(isWaiting(*monitor, "/home/d(a)+ve/.cache/x"));
    EXPECT_TRUE(isWaiting(*monitor, "/home/daave/.cache/x"));
    auto compiled = regex::IcuRegex::compile(monitor->rootExcludeRegEx());
    ASSERT_TRUE(compiled);
    EXPECT_TRUE(*compiled->matchesWhole("/home/d(a)+ve/.cache"));
}

// ---- Waiting list ---------------------------------------------------------------------------------

class OVVigrelWaitingListTest : public OVVigrelTest {
protected:
    // The monitor is not started: the waiting list, the tick and the tripwire work through direct
    // calls, with no stream involved.
    void SetUp() override { monitor_ = makeMonitor(); }

    // Appends, and creates the file when it is missing, so repeated calls make it larger.
    void grow(const fs::path& file, std::string_view bytes)
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }

    TempDir tree_{"ovvwl"};
    std::unique_ptr<OVVigrel> monitor_;
};

TEST_F(OVVigrelWaitingListTest, AFileGoesOverOnceItsSizeHoldsStillAndOnlyIfItStillExists)
{
    const auto still = tree_.writeFile("still", "data").string();
    const auto empty = tree_.writeFile("empty", "").string();
    const auto growing = (tree_ / "growing").string();
    const auto vanishing = tree_.writeFile("vanishing", "x").string();
    grow(growing, "a");
    for (const auto& path : {still, empty, growing, vanishing})
        monitor_->addToWaitingList(path);
    // growing was recorded with 1 byte and now has 3. The first tick sees 3 instead of 1 and keeps
    // waiting, the second sees 3 again and hands it over. vanishing goes from 1 to 0 and then
    // holds at 0, but no longer exists.
    grow(growing, "bb");
    fs::remove(vanishing);
    monitor_->updateSizesInWaitingList();
    // The unchanged and the empty file went over; the growing one and the vanished one wait.
    ASSERT_EQ(delegate_.scans.size(), 1u);
    // Compared as sets, since the order within a batch is not what this test is about. The empty
    // file reads 0 just as a vanished one does; that it exists makes the difference.
    EXPECT_EQ(std::set<std::string>(delegate_.scans[0].begin(), delegate_.scans[0].end()),
              (std::set<std::string>{still, empty}));
    EXPECT_TRUE(monitor_->readyList().empty());
    monitor_->updateSizesInWaitingList();
    // The growing file's size held for one tick; the vanished file read 0 twice and is dropped.
    ASSERT_EQ(delegate_.scans.size(), 2u);
    EXPECT_EQ(delegate_.scans[1], std::vector<std::string>{growing});
    EXPECT_TRUE(monitor_->waitingList().empty());
}

TEST_F(OVVigrelWaitingListTest, ReadyFilesWaitWhileTwoScansRunAndARemovalTakesThemOut)
{
    const auto a = tree_.writeFile("a", "1").string();
    const auto b = tree_.writeFile("b", "2").string();
    const auto c = tree_.writeFile("c", "3").string();
    // At two running scans nothing is handed over; files whose size has settled pile up in the
    // ready list instead, a from the first tick, b and c from the second.
    delegate_.concurrentScans = 2;
    monitor_->addToWaitingList(a);
    monitor_->updateSizesInWaitingList();
    monitor_->addToWaitingList(b);
    monitor_->addToWaitingList(c);
    monitor_->updateSizesInWaitingList();
    EXPECT_TRUE(delegate_.scans.empty());
    EXPECT_EQ(monitor_->readyList().size(), 3u);
    // By now b has left the waiting list for the ready list, so the removal has to reach that list
    // too.
    monitor_->removeFromWaitingList(b);
    delegate_.concurrentScans = 1;
    // One running scan leaves room, so this tick hands over what is ready as a single batch, with
    // a still ahead of c.
    monitor_->updateSizesInWaitingList();
    ASSERT_EQ(delegate_.scans.size(), 1u);
    EXPECT_EQ(delegate_.scans[0], (std::vector<std::string>{a, c}));
}

TEST_F(OVVigrelWaitingListTest, NamesWithLineBreaksAndOtherBytesGoOverAsTheyAre)
{
    // The runner scans the names its list cannot hold by descriptor: the batch names each file
    // itself, never the folder around it.
    fs::create_directory(tree_ / "in");
    tree_.writeFile("in/neighbour", "w");
    const auto broken = tree_.writeFile("in/evil\nname", "x").string();
    const auto alsoBroken = tree_.writeFile("in/second\rone", "y").string();
    // The name ends in the single byte 0xE9, which is not valid UTF-8, so a path converted to text
    // on the way could come out changed or be lost.
    const auto latin = tree_.writeFile(std::string("caf\xe9"), "z").string();
    for (const auto& path : {broken, alsoBroken, latin})
        monitor_->addToWaitingList(path);
    monitor_->updateSizesInWaitingList();
    ASSERT_EQ(delegate_.scans.size(), 1u);
    EXPECT_EQ(std::set<std::string>(delegate_.scans[0].begin(), delegate_.scans[0].end()),
              (std::set<std::string>{broken, alsoBroken, latin}));
    // The set would hide a path handed over twice; the count catches it.
    EXPECT_EQ(delegate_.scans[0].size(), 3u);
}

TEST_F(OVVigrelWaitingListTest, OddPathsAreLoggedAndStillRecorded)
{
    StandardErrorCapture logs;
    // addToWaitingList accepts even /, which the event handler drops: that filter belongs to the
    // routing, not to the list.
    monitor_->addToWaitingList("/");
    monitor_->addToWaitingList("/media/alice/disk/Backups.backupdb/x");
    EXPECT_NE(logs.text().find("How the heck did this get here? /media/alice/disk/Backups.backupdb/x"),
              std::string::npos);
    EXPECT_TRUE(monitor_->waitingList().contains("/"));
}

// ---- Tripwire -------------------------------------------------------------------------------------

TEST_F(OVVigrelWaitingListTest, ChangesInLaunchFoldersArmTheTripwireButTheProductsOwnJobsDoNot)
{
    struct Case {
        std::string path;
        bool arms;
    };
    // The product's jobs are told by the complete file name, also when reached through a .wants
    // folder or under a temporary name with a hexadecimal ending. Close names, such as a
    // .service.d folder or the ending NOTHEX, still arm. Folder names must match in full, so
    // autostartX does not count, and home folders count for users in passwd, which has no carol.
    const std::vector<Case> cases = {
        {"/etc/systemd/system/evil.service", true},
        {"/etc/systemd/system/multi-user.target.wants/evil.service", true},
        {"/etc/cron.d/job", true},
        {"/etc/crontab", true},
        {"/var/spool/cron/crontabs/alice", true},
        {"/usr/lib/systemd/user/x.service", true},
        {"/home/alice/.config/autostart/x.desktop", true},
        {"/home/bob/.config/systemd/user/y.timer", true},
        {"/root/.config/autostart/z.desktop", true},
        {"/etc/systemd/system/OrvantaHelperTool.service", false},
        {"/etc/systemd/system/OrvantaHelperToolUpdater.socket", false},
        {"/etc/systemd/system/multi-user.target.wants/OrvantaHelperTool.service", false},
        {"/etc/systemd/system/.OrvantaHelperTool.service.0a1b2c3d4e5f", false},
        {"/etc/systemd/user/" OV_TEST_VENDOR_PREFIX ".Orvanta.UI-Helper.service", false},
        // Names that merely hold the product's are someone else's jobs.
        {"/etc/systemd/system/evil-OrvantaHelperTool.service", true},
        {"/etc/systemd/system/OrvantaHelperTool.service.d/override.conf", true},
        {"/etc/systemd/system/.OrvantaHelperTool.service.NOTHEX", true},
        {"/etc/systemd/system/" OV_TEST_VENDOR_PREFIX ".Orvanta.Evil.service", true},
        {"/home/alice/.config/autostartX/y", false},
        {"/etc/systemd/systemX/y", false},
        {"/home/carol/.config/autostart/x.desktop", false},  // no such user
        {"/tmp/Library/LaunchAgents/x.plist", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(monitor_->isTripwirePath(c.path), c.arms);
    }
}

TEST_F(OVVigrelWaitingListTest, TheTripwireAsksForOneSystemScanAndWaitsWhileOneRuns)
{
    monitor_->checkIfTripWireTriggeredAndRunSystemScan();
    EXPECT_EQ(delegate_.systemScans, 0);
    monitor_->addToWaitingList("/etc/systemd/system/OrvantaHelperTool.service");
    EXPECT_FALSE(monitor_->systemScanTripwireTriggered());
    monitor_->addToWaitingList("/etc/systemd/system/first.service");
    // The second path replaces the first, while the flag stays a single one: two changes ask for
    // one scan and the log names the latest.
    monitor_->addToWaitingList("/etc/systemd/system/second.service");
    EXPECT_TRUE(monitor_->systemScanTripwireTriggered());
    EXPECT_EQ(monitor_->systemScanTripwireTriggeredByPath(), "/etc/systemd/system/second.service");

    monitor_->setSystemScanInProgress(true);
    // Two ticks, with a fresh capture for each, show that waiting neither drops the trigger nor
    // silences the log.
    for (int tick = 0; tick < 2; ++tick) {
        StandardErrorCapture logs;
        monitor_->checkIfTripWireTriggeredAndRunSystemScan();
        const auto text = logs.text();
        EXPECT_NE(text.find("ding ding ding - we need to run a system scan (triggered by "
                            "/etc/systemd/system/second.service)"),
                  std::string::npos);
        EXPECT_NE(text.find("System scan already in progress, so let's wait..."), std::string::npos);
    }
    EXPECT_EQ(delegate_.systemScans, 0);
    EXPECT_TRUE(monitor_->systemScanTripwireTriggered());

    // Only the system scan service clears the flag.
    monitor_->setSystemScanInProgress(false);
    // With no scan running the trigger is used up: the flag and its path are cleared and the
    // progress flag is up afterwards, so the repeated call below asks for nothing.
    monitor_->checkIfTripWireTriggeredAndRunSystemScan();
    EXPECT_EQ(delegate_.systemScans, 1);
    EXPECT_TRUE(monitor_->systemScanInProgress());
    EXPECT_FALSE(monitor_->systemScanTripwireTriggered());
    EXPECT_EQ(monitor_->systemScanTripwireTriggeredByPath(), "");
    monitor_->checkIfTripWireTriggeredAndRunSystemScan();
    EXPECT_EQ(delegate_.systemScans, 1);
}

// ---- Volumes --------------------------------------------------------------------------------------

TEST(OVVigrelDiskFilterTest, OnlyExternalLocalDisksWithADeviceAreAcceptable)
{
    using volumes::MediaKind;
    // An acceptable disk to start from; the refused cases change one or two properties of a copy,
    // so the refusal comes from those.
    const auto stick = testing::externalVolume("/media/alice/STICK", "/dev/sdb1", "AAAA-0001");
    struct Case {
        const char* name;
        std::function<void(volumes::Volume&)> change;
        bool acceptable;
        // Left empty, it means that the log is not checked, not that nothing may be logged.
        std::string line;
    };
    // Being a disk image outweighs the Preboot rule: the same type and label are refused on a disk
    // and accepted on an image. A source without a device, such as tmpfs, is refused because no
    // BSD name can be taken from it.
    const std::vector<Case> cases = {
        {"a USB stick's partition", [](auto&) {}, true, ""},
        {"a disk image", [](auto& v) { v = testing::externalVolume("/mnt/image", "/dev/loop3", "", true); }, true, ""},
        {"an internal disk", [](auto& v) { v.isRemovable = false; }, false,
         "ignore internal volume /media/alice/STICK"},
        {"the home volume", [](auto& v) { v.mountPoint = "/home"; }, false, "ignore /home"},
        {"a network share", [](auto& v) { v.isNetwork = true; }, false, "ignore network volume /media/alice/STICK"},
        {"a snapshot",
         [](auto& v) {
             v.fsType = "APFS";
             v.label = "x@snap-1";
         },
         false, "Ignore time machine local snapshot"},
        {"a Preboot volume", [](auto& v) { v.fsType = "apfs"; v.label = "Preboot"; }, false, "Ignore APFS Preboot"},
        {"a Preboot disk image",
         [](auto& v) {
             v.fsType = "apfs";
             v.label = "Preboot";
             v.isDiskImage = true;
         },
         true, ""},
        {"an audio CD", [](auto& v) { v.fsType = "cddafs"; }, false, "Ignore Audio CD /media/alice/STICK"},
        {"no device", [](auto& v) { v.source = "tmpfs"; }, false, "Disk without BSDName"},
        {"not a block device", [](auto& v) { v.media = MediaKind::NotBlockDevice; }, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto volume = stick;
        c.change(volume);
        StandardErrorCapture logs;
        EXPECT_EQ(isDiskAcceptableForMonitoring(volume), c.acceptable);
        const auto text = logs.text();
        if (!c.line.empty()) {
            EXPECT_NE(text.find(c.line), std::string::npos) << text;
        }
    }
    // The short name is the source without /dev/, so /dev/sdb1 gives sdb1; mount reports are
    // tracked under it.
    EXPECT_EQ(bsdNameOfVolume(stick), "sdb1");
}

TEST_F(OVVigrelTest, FollowsMountsMovesAndUnmountsOfAcceptableDisks)
{
    auto monitor = makeMonitor();
    std::vector<Dictionary> posted;
    auto observation = center_.addObserver(std::string(kDisksChangedNotification),
                                           [&](const Dictionary& info) { posted.push_back(info); });
    ASSERT_TRUE(monitor->startWatching());
    const auto stick = testing::externalVolume("/media/alice/STICK", "/dev/sdb1", "AAAA-0001");
    // The notification is posted before report returns, while the delegate is told by way of the
    // main queue; that is why the queue is drained before the delegate's records are read.
    source_->report(MountEvent::Kind::Mounted, stick);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], (Dictionary{{"BSDName", "sdb1"}, {"UUID", "AAAA-0001"}, {"Path", "/media/alice/STICK"}}));
    dispatch::drainMainQueueForTesting();
    ASSERT_EQ(delegate_.mounted.size(), 1u);
    EXPECT_EQ(delegate_.mounted[0], (Dictionary{{"UUID", "AAAA-0001"}, {"Path", "/media/alice/STICK"}}));

    // The same disk at another place: a move.
    auto moved = stick;
    moved.mountPoint = "/media/alice/RENAMED";
    // The map knows sdb1 at STICK, and the same disk now comes with another path, so the old place
    // is reported unmounted before the new one is reported mounted.
    monitor->volumesChanged(Dictionary{{"BSDName", "sdb1"}, {"UUID", "AAAA-0001"}, {"Path", "/media/alice/RENAMED"}});
    dispatch::drainMainQueueForTesting();
    EXPECT_EQ(delegate_.order, (std::vector<std::string>{"mounted /media/alice/STICK", "unmounted /media/alice/STICK",
                                                         "mounted /media/alice/RENAMED"}));
    EXPECT_EQ(monitor->mountedVolumePathsFromBSDName().at("sdb1"), "/media/alice/RENAMED");

    // Gone: the last known path goes to the delegate, and the disk is forgotten.
    source_->report(MountEvent::Kind::Unmounted, moved);
    // The posted dictionary for an unmount has no Path. The path given to the delegate comes from
    // the monitor's own map, which says RENAMED after the move.
    EXPECT_EQ(posted.back(), (Dictionary{{"BSDName", "sdb1"}, {"UUID", "AAAA-0001"}}));
    dispatch::drainMainQueueForTesting();
    EXPECT_EQ(delegate_.order.back(), "unmounted /media/alice/RENAMED");
    EXPECT_FALSE(monitor->mountedVolumePathsFromBSDName().contains("sdb1"));

    // Internal disks never produce a notification.
    auto internal = stick;
    internal.isRemovable = false;
    internal.mountPoint = "/data";
    source_->report(MountEvent::Kind::Mounted, internal);
    // Two in all: one for the mount, one for the unmount. The direct volumesChanged call and the
    // internal disk added none.
    EXPECT_EQ(posted.size(), 2u);
}

TEST_F(OVVigrelTest, VolumeReportsRespectPauseBrowsabilityAndTheScanVolumesSetting)
{
    auto monitor = makeMonitor();
    const auto card = testing::externalVolume("/media/bob/CARD", "/dev/sdc1", "");
    source_->ids["/media/bob/CARD"] = "dev_sdc1-id";
    // Before the first startWatching volumes are not scanned: the disk is tracked but not passed on.
    source_->report(MountEvent::Kind::Mounted, card);
    dispatch::drainMainQueueForTesting();
    EXPECT_TRUE(delegate_.mounted.empty());
    EXPECT_EQ(monitor->mountedVolumePathsFromBSDName().at("sdc1"), "/media/bob/CARD");

    ASSERT_TRUE(monitor->startWatching());
    // The map now holds the mounted-from names; a report under the plain name is a new disk.
    EXPECT_EQ(monitor->mountedVolumePathsFromBSDName().at("/dev/sdc1"), "/media/bob/CARD");
    monitor->volumesChanged(Dictionary{{"BSDName", "sdc1"}, {"UUID", "dev_sdc1-id"}, {"Path", "/media/bob/CARD"}});
    dispatch::drainMainQueueForTesting();
    ASSERT_EQ(delegate_.mounted.size(), 1u);
    EXPECT_EQ(delegate_.mounted[0].stringFor("UUID"), "dev_sdc1-id");

    // Paused: the unmount is not passed on, but the disk is forgotten.
    monitor->setVigrelPaused(true);
    source_->report(MountEvent::Kind::Unmounted, card);
    dispatch::drainMainQueueForTesting();
    EXPECT_TRUE(delegate_.unmounted.empty());
    EXPECT_FALSE(monitor->mountedVolumePathsFromBSDName().contains("sdc1"));
    monitor->setVigrelPaused(false);

    // A volume nobody can browse is tracked but not passed on.
    const auto hidden = testing::externalVolume("/media/bob/HIDDEN", "/dev/sdd1", "DDDD-0004");
    source_->unbrowsable.insert(hidden.mountPoint);
    StandardErrorCapture logs;
    source_->report(MountEvent::Kind::Mounted, hidden);
    dispatch::drainMainQueueForTesting();
    EXPECT_NE(logs.text().find("ignore non browsable volume /media/bob/HIDDEN"), std::string::npos);
    EXPECT_EQ(delegate_.mounted.size(), 1u);

    // The engine's own temporary volumes are ignored outright.
    const std::string temporary = (EngineInstallation(paths_).temporaryFolder() / "mnt").string();
    // The path lies in the engine's temporary folder, and such a disk does not reach the map at
    // all, whereas the cases above skip just the delegate.
    monitor->volumesChanged(Dictionary{{"BSDName", "loop9"}, {"UUID", "X"}, {"Path", temporary}});
    EXPECT_FALSE(monitor->mountedVolumePathsFromBSDName().contains("loop9"));
    monitor->volumesChanged(Dictionary{{"UUID", "X"}, {"Path", "/media/bob/OTHER"}});
    // A report without a BSDName has no key to be stored under, so it must not leave an entry with
    // an empty key.
    EXPECT_FALSE(monitor->mountedVolumePathsFromBSDName().contains(""));
}

TEST_F(OVVigrelTest, WithoutVolumeTrackingNoVolumeEntryIsMade)
{
    StandardErrorCapture logs;
    // The source refuses to start while the monitor is being constructed, hence the capture set up
    // before this line.
    auto monitor = makeMonitor(true);
    EXPECT_NE(logs.text().find("Failed to create Disk Arbitration session."), std::string::npos);
    const std::string stick = "/media/alice/STICK";
    source_->volumes = {testing::externalVolume(stick, "/dev/sdb1", "AAAA-0001")};
    source_->ids[stick] = "AAAA-0001";
    writeUser("alice", userSettings(Dictionary{{"AAAA-0001", target(stick, false)}}));
    // alice wants the volume, and with tracking that would be enough, as the next test shows;
    // without tracking the answer is to avoid it regardless of her settings.
    EXPECT_TRUE(monitor->shouldAvoidMonitoringVolumeAtURL(stick));
    ASSERT_TRUE(monitor->startWatching());
    // alice's scan target for the volume is still a folder of hers to watch.
    ASSERT_TRUE(monitor->theWatchList().contains(stick));
    EXPECT_EQ(monitor->theWatchList().at(stick).origin, VigrelWatchEntry::OriginKind::UserFolder);
}

TEST_F(OVVigrelTest, AVolumeGetsAStreamOnlyWhenSomeUserWantsIt)
{
    auto monitor = makeMonitor();
    const std::string stick = "/media/alice/STICK";
    source_->volumes = {testing::externalVolume(stick, "/dev/sdb1", "AAAA-0001"),
                        testing::externalVolume("/", "/dev/vda1", "ROOT")};
    source_->volumes[1].isRemovable = false;
    source_->ids[stick] = "AAAA-0001";
    // No user has settings: nobody wants it.
    EXPECT_TRUE(monitor->shouldAvoidMonitoringVolumeAtURL(stick));
    // The stored Default excludes it for bob; alice's entry for the volume wants it.
    writeUser("bob", userSettings(Dictionary{{"Default", target("", true)}}));
    // The settings are read when the question is asked, with no restart in between, so the answer
    // follows the file written just above.
    EXPECT_TRUE(monitor->shouldAvoidMonitoringVolumeAtURL(stick));
    writeUser("alice", userSettings(Dictionary{{"AAAA-0001", target(stick, false)}}));
    // alice's entry is found by the volume's id, and one user who wants the volume is enough,
    // though bob's Default still excludes it.
    EXPECT_FALSE(monitor->shouldAvoidMonitoringVolumeAtURL(stick));
    EXPECT_TRUE(monitor->shouldAvoidMonitoringVolumeAtURL("/media/alice/ABSENT"));
    ASSERT_TRUE(monitor->startWatching());
    EXPECT_TRUE(monitor->theWatchList().contains(stick));
    EXPECT_FALSE(monitor->theWatchList().contains("/"));
}

}  // namespace
}  // namespace ov
