/*
 * Drives the settings model against files in a temporary root and checks what it merges, writes
 * back and reloads, then how the quarantine folder is measured and its size worded. A change to
 * the live settings goes from the model through its delegate, the bridge, to the command object,
 * which records the write and answers; the answer leads to a reload that ends in a notification.
 * Much of this completes on the main queue, so a test starts an action, runs the queue until a
 * counter reaches its target, and then looks. The counters of loads, gets and writes also show
 * that nothing extra happened.
 */
#include "foundation/settings/OVPrefsController.h"

#include "foundation/data/AllocatedSize.h"
#include "foundation/settings/OVSettingsBridge.h"
#include "platform/notifications/NotificationCenter.h"

#include "SettingsTestSupport.h"

#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ov::Dictionary;
using ov::OVPrefsController;
using ov::Value;
using ov::testing::SettingsRoot;
using ov::testing::StoreCommands;

// Upper bound for one wait on the main queue. It is only used up when the awaited state does not
// come, and the test then fails.
constexpr auto kTimeLimit = 10s;

// A model for the user "alice" whose delegate is the daemon bridge over the store of a temporary root.
struct ModelHarness {
    // Members are built in declaration order and each needs earlier ones: the commands take
    // root.paths, the bridge takes the commands, the model takes the paths. Reordering the fields
    // would use something not yet constructed.
    ModelHarness()
        : commands(root.paths),
          bridge(commands),
          model(root.paths, OVPrefsController::Options{.userName = "alice", .calculatingSizeText = "Calculating…"})
    {
        model.setDelegate(&bridge);
        // Registered before a test can start a load, so the first notification is counted too. The
        // observer captures this, so a harness must stay where it was built.
        loaded = ov::NotificationCenter::defaultCenter().addObserver(
            std::string(ov::kPreferencesLoadedNotification), [this](const Dictionary&) { ++loadedCount; });
    }

    // Starts a load and drives the main queue until it has completed.
    [[nodiscard]] bool load()
    {
        // Taken before the start, so a load that completes inside configureSettings counts as
        // well. The target is relative: after one load the next call waits for 2.
        const int target = loadedCount + 1;
        model.configureSettings();
        return waitForLoads(target);
    }
    [[nodiscard]] bool waitForLoads(int count)
    {
        // Loads beyond the count end the wait too, so a test that needs an exact number compares
        // loadedCount itself.
        return ov::dispatch::runMainUntil([&] { return loadedCount >= count; }, kTimeLimit);
    }
    // Drives the main queue until `count` replies have been handed over, then runs what they queued.
    [[nodiscard]] bool waitForDelivered(int count)
    {
        bool ok = ov::dispatch::runMainUntil([&] { return commands.deliveredCount() >= count; }, kTimeLimit);
        // The queue is drained even after a time-out; the result still tells whether the count was
        // reached.
        ov::dispatch::drainMainQueueForTesting();
        return ok;
    }
    // Looks at the replies parked at this moment, not at a running total: releasing one lowers the
    // number again.
    [[nodiscard]] bool waitForHeld(std::size_t count)
    {
        return ov::dispatch::runMainUntil([&] { return commands.held.size() >= count; }, kTimeLimit);
    }
    // The pointer leads into the model's current settings, so tests ask again after a reload
    // instead of keeping it.
    const Value* live(std::string_view key) { return model.userSettings().objectForKey(key); }

    SettingsRoot root;
    StoreCommands commands;
    ov::OVSettingsBridge bridge;
    OVPrefsController model;
    ov::NotificationCenter::Observation loaded;
    int loadedCount = 0;
};

// Returns a copy. Missing scan settings give an empty dictionary, so comparing the whole result
// fails cleanly instead of dereferencing null.
Dictionary scanSettingsOf(const Dictionary& settings)
{
    const auto* scan = settings.dictionaryFor("ScanSettings");
    return scan ? *scan : Dictionary{};
}

TEST(OVPrefsControllerTest, BuiltInDefaultsListTheSavedSearchOnlyWhereItExists)
{
    SettingsRoot root;
    // Builds the defaults anew on every call, so the second call sees the file written in between.
    auto uuids = [&] {
        std::vector<std::string> result;
        // Kept in a named variable because the loop walks an array inside it; a temporary would be
        // gone before the first entry is read.
        auto defaults = OVPrefsController::builtInDefaults("alice", root.paths);
        for (const auto& entry : *defaults.arrayFor("SourceListContents"))
            result.push_back(*entry.asDictionary()->stringFor("uuid"));
        return result;
    };
    EXPECT_EQ(uuids(), (std::vector<std::string>{"orvanta-uuid-alice-home", "orvanta-uuid-alice-documents",
                                                 "orvanta-uuid-alice-desktop", "orvanta-uuid-alice-downloads"}));

    // The content is plain text, so it is the presence of the file that adds the "mydocs" entry.
    // It goes in second place, behind the home folder, not at the end.
    ov::testing::writeRawFile(root.paths.savedSearchMyDocuments(), "saved search");
    EXPECT_EQ(uuids(),
              (std::vector<std::string>{"orvanta-uuid-alice-home", "orvanta-uuid-alice-mydocs",
                                        "orvanta-uuid-alice-documents", "orvanta-uuid-alice-desktop",
                                        "orvanta-uuid-alice-downloads"}));
    auto defaults = OVPrefsController::builtInDefaults("alice", root.paths);
    EXPECT_EQ((*defaults.arrayFor("SourceListContents"))[1].asDictionary()->stringFor("path"),
              root.paths.savedSearchMyDocuments().string());
    // Pins the number and the order of the keys. The order is not alphabetical: AlertOnDetect is
    // among the 19, yet SourceListContents comes first.
    EXPECT_EQ(defaults.size(), 19u);
    EXPECT_EQ(defaults.keys().front(), "SourceListContents");
    EXPECT_EQ(defaults.keys().back(), "VigrelFolderArray");
}

// Without Options the model falls back to the name of the user running the process, while its
// files still come from the temporary root.
TEST(OVPrefsControllerTest, TheModelUsesTheProcesssOwnUser)
{
    SettingsRoot root;
    OVPrefsController model(root.paths);
    StoreCommands commands(root.paths);
    ov::OVSettingsBridge bridge(commands);
    model.setDelegate(&bridge);
    model.configureSettings();
    // Waits for the name itself, as this test has no harness counting load notifications.
    ASSERT_TRUE(ov::dispatch::runMainUntil([&] { return !model.currentUser().empty(); }, kTimeLimit));
    EXPECT_EQ(model.currentUser(), OVPrefsController::processUserName());
    EXPECT_FALSE(OVPrefsController::processUserName().empty());
}

// Table of the merge rules. Without forced settings, user values replace defaults. With them, the
// user's file counts only for keys listed in UserConfigurableSettings, and the other forced values
// win. Each case gets its own harness and root, so no file carries over.
TEST(OVPrefsControllerTest, LoadMergesDefaultsForcedAndUserSettings)
{
    const Dictionary builtInDefault = OVPrefsController::builtInDefaultScanSettings();
    struct Case {
        const char* name;
        std::optional<Dictionary> forced;
        std::optional<Dictionary> user;
        std::function<void(const Dictionary& live)> check;
        // Text the load must log; null skips the check.
        const char* logged = nullptr;
    };
    const Case cases[] = {
        {"nothing stored: exactly the defaults", std::nullopt, std::nullopt,
         [](const Dictionary& live) {
             // These defaults are taken for a second temporary root, so the equality also demands
             // that nothing specific to one root gets into them while the saved search is absent.
             EXPECT_EQ(live, OVPrefsController::builtInDefaults("alice", SettingsRoot().paths));
         },
         "no forced preferences"},
        {"user values replace defaults; Default scan settings stay built in", std::nullopt,
         Dictionary{{"AlertOnDetect", false},
                    {"ScanSettings", Dictionary{{"Default", Dictionary{{"QuarantineInfected", false}}},
                                                {"scan-1", Dictionary{{"QuarantineInfected", false}}}}}},
         [&](const Dictionary& live) {
             EXPECT_EQ(live.boolFor("AlertOnDetect"), false);
             auto scan = scanSettingsOf(live);
             EXPECT_EQ(scan.dictionaryFor("scan-1")->boolFor("QuarantineInfected"), false);
             // The user's file says false for QuarantineInfected under "Default", but that entry
             // is dropped for the built-in one, while "scan-1" beside it is kept.
             EXPECT_EQ(*scan.dictionaryFor("Default"), builtInDefault);
             // Both keys of the user's file exist in the defaults, so merging replaces values and
             // the count stays at 19.
             EXPECT_EQ(live.size(), 19u);
         },
         "Found settings for user alice"},
        {"a user file without ScanSettings keeps the built-in ones", std::nullopt,
         Dictionary{{"LogScans", false}, {"EnableBetaUpdates", true}},
         [&](const Dictionary& live) {
             EXPECT_EQ(scanSettingsOf(live), (Dictionary{{"Default", builtInDefault}}));
             EXPECT_EQ(live.boolFor("EnableBetaUpdates"), true);
             EXPECT_EQ(live.boolFor("LogScans"), false);
         }},
        {"a user-configurable key takes the user's value, a forced one stays",
         Dictionary{{"UserConfigurableSettings", ov::Array{Value("AlertOnDetect")}}, {"BadgeDockIcon", false}},
         Dictionary{{"AlertOnDetect", false}, {"BadgeDockIcon", true}},
         [](const Dictionary& live) {
             EXPECT_EQ(live.boolFor("AlertOnDetect"), false);
             // Not listed as user-configurable, so the forced false beats the user's true.
             EXPECT_EQ(live.boolFor("BadgeDockIcon"), false);
             // The list itself stays in the live settings along with the forced values.
             EXPECT_EQ(live.arrayFor("UserConfigurableSettings")->size(), 1u);
         },
         "Forced settings file found"},
        {"a user-configurable key the user's file lacks goes altogether",
         Dictionary{{"UserConfigurableSettings", ov::Array{Value("LogScans"), Value(7)}}, {"LogScans", true}},
         Dictionary{{"AlertOnDetect", false}},
         [](const Dictionary& live) {
             // LogScans is listed but the user's file lacks it, so neither the forced true nor the
             // default true remains. The number 7 in the list is no key name and must not upset
             // the merge.
             EXPECT_FALSE(live.contains("LogScans"));
             // The user's false is ignored because this key is not listed, leaving the default.
             EXPECT_EQ(live.boolFor("AlertOnDetect"), true);
         }},
        {"forced settings without user-configurable keys ignore the user's file",
         Dictionary{{"BadgeDockIcon", false}}, Dictionary{{"AlertOnDetect", false}},
         [](const Dictionary& live) {
             EXPECT_EQ(live.boolFor("AlertOnDetect"), true);
             EXPECT_EQ(live.boolFor("BadgeDockIcon"), false);
         },
         "No user-configurable overrides available"},
        {"forced values replace defaults without a user file",
         Dictionary{{"ShowMenuItem", false}, {"UserConfigurableSettings", ov::Array{Value("AlertOnDetect")}}},
         std::nullopt,
         [](const Dictionary& live) {
             EXPECT_EQ(live.boolFor("ShowMenuItem"), false);
             // Listed as well, but here there is no user file at all, so the default stays instead
             // of the key being removed as in the case above.
             EXPECT_EQ(live.boolFor("AlertOnDetect"), true);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelHarness harness;
        if (c.forced)
            ov::testing::writeSettingsFile(harness.root.forcedFile(), *c.forced);
        if (c.user)
            ov::testing::writeSettingsFile(harness.root.userFile("alice"), *c.user);

        // Starts after the files are written, so the text covers the load alone.
        ov::testing::StandardErrorCapture capture;
        ASSERT_TRUE(harness.load());
        // Lets work queued by the load run first, so a surplus write or second notification would
        // show in the checks below.
        ov::dispatch::drainMainQueueForTesting();
        const auto log = capture.text();

        c.check(harness.model.userSettings().dictionary());
        EXPECT_EQ(harness.loadedCount, 1);
        EXPECT_TRUE(harness.commands.written.empty()) << "a load never writes";
        EXPECT_EQ(harness.model.currentUser(), "alice");
        EXPECT_EQ(harness.model.quarantineFolderURL(), harness.root.paths.quarantine());
        if (c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
    }
}

// Three changes made without returning to the main queue must be gathered into one write of the
// whole settings, followed by one reload.
TEST(OVPrefsControllerTest, ChangesOfOnePassAreWrittenOnceAndReloaded)
{
    ModelHarness harness;
    ASSERT_TRUE(harness.load());

    // Used only up to the reload; afterwards the model is asked for its settings again.
    auto& live = harness.model.userSettings();
    live.setObject(false, "AlertOnDetect");
    live.setObject(false, "BadgeDockIcon");
    live.removeObject("LogScans");
    ASSERT_TRUE(harness.waitForLoads(2));
    // Gives a second write the chance to appear before the writes are counted.
    ov::dispatch::drainMainQueueForTesting();

    ASSERT_EQ(harness.commands.written.size(), 1u);
    const auto stored = ov::OVUtils::settingsForUser("alice", harness.root.paths);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, harness.commands.written.front());
    EXPECT_EQ(stored->boolFor("AlertOnDetect"), false);
    EXPECT_EQ(stored->boolFor("BadgeDockIcon"), false);
    EXPECT_FALSE(stored->contains("LogScans"));
    // The 19 defaults less LogScans: the file holds the complete settings, not just the changed
    // keys.
    EXPECT_EQ(stored->size(), 18u);

    // The reloaded settings are what was stored (the removed key is a default again), observed anew.
    EXPECT_EQ(*harness.live("AlertOnDetect"), Value(false));
    EXPECT_EQ(*harness.live("LogScans"), Value(true));
    // A change after the reload must again lead to a write and a load, which shows that the
    // reloaded settings are observed too.
    harness.model.userSettings().setObject(true, "AlertOnDetect");
    ASSERT_TRUE(harness.waitForLoads(3));
    EXPECT_EQ(harness.commands.written.size(), 2u);
}

TEST(OVPrefsControllerTest, AChangeWhileAWriteIsInFlightIsWrittenOnceMoreBeforeTheReload)
{
    ModelHarness harness;
    ASSERT_TRUE(harness.load());
    // Switched on only after the first load, which would otherwise never get its replies.
    harness.commands.holdReplies = true;

    harness.model.userSettings().setObject(false, "AlertOnDetect");
    ASSERT_TRUE(harness.waitForHeld(1));
    ASSERT_EQ(harness.commands.written.size(), 1u);
    // The second change comes while the first write is unanswered.
    harness.model.userSettings().setObject(false, "BadgeDockIcon");
    // Runs whatever the second change queued; a write not held back by the first would be recorded
    // here.
    ov::dispatch::drainMainQueueForTesting();
    EXPECT_EQ(harness.commands.written.size(), 1u) << "one write in flight at a time";

    harness.commands.release();
    // The first reply has left the list, so the one held now belongs to the second write.
    ASSERT_TRUE(harness.waitForHeld(1));
    ASSERT_EQ(harness.commands.written.size(), 2u);
    // Each write carries the settings as they were when it was sent: the first still has the
    // default true, the second the later false.
    EXPECT_EQ(harness.commands.written[0].boolFor("BadgeDockIcon"), true);
    EXPECT_EQ(harness.commands.written[1].boolFor("BadgeDockIcon"), false);
    // Both gets date from the initial load, which asks for the forced settings and then for the
    // user's.
    EXPECT_EQ(harness.commands.gets, 2) << "no reload before the second write";

    // Must come before the release, or the replies of the reload would be held and the load would
    // not finish.
    harness.commands.holdReplies = false;
    harness.commands.release();
    ASSERT_TRUE(harness.waitForLoads(2));
    const auto stored = ov::OVUtils::settingsForUser("alice", harness.root.paths);
    EXPECT_EQ(stored->boolFor("AlertOnDetect"), false);
    EXPECT_EQ(stored->boolFor("BadgeDockIcon"), false);
    EXPECT_EQ(*harness.live("BadgeDockIcon"), Value(false));
    EXPECT_EQ(harness.commands.written.size(), 2u);
}

// Two loads overlap and the older one's reply comes last. If it were applied, its forced
// BadgeDockIcon of false would replace the newer result.
TEST(OVPrefsControllerTest, AReplyOfAnOlderLoadIsDropped)
{
    ModelHarness harness;
    harness.commands.holdReplies = true;

    ov::testing::writeSettingsFile(harness.root.forcedFile(), {{"BadgeDockIcon", false}});
    harness.model.configureSettings();  // its forced reply (BadgeDockIcon NO) stays held
    fs::remove(harness.root.forcedFile());
    harness.model.configureSettings();
    // Index 0 is the older load's forced reply, index 1 the newer one's. Both requests go out
    // within configureSettings, so no wait is needed.
    ASSERT_EQ(harness.commands.held.size(), 2u);

    harness.commands.release(1);  // the newer load's forced reply: none
    // With its forced reply in, the newer load asks for the user's file. That reply takes index 1,
    // behind the older load's, which is still at 0.
    ASSERT_TRUE(harness.waitForHeld(2));
    harness.commands.release(1);  // the newer load's user reply
    ASSERT_TRUE(harness.waitForLoads(1));
    // Three by now: two forced requests and one for the user. A revived older load would add a
    // fourth.
    const int getsAfterLoad = harness.commands.gets;

    harness.commands.release(0);  // the older load's forced reply arrives last
    // Counts all three releases, so the stale reply has been handled before the checks.
    ASSERT_TRUE(harness.waitForDelivered(3));
    EXPECT_EQ(*harness.live("BadgeDockIcon"), Value(true));
    EXPECT_EQ(harness.commands.gets, getsAfterLoad) << "the older load goes no further";
    EXPECT_EQ(harness.loadedCount, 1);
    EXPECT_TRUE(harness.commands.written.empty());
}

TEST(OVPrefsControllerTest, AFailedWriteIsLoggedAndTheStoredSettingsComeBack)
{
    ModelHarness harness;
    ov::testing::writeSettingsFile(harness.root.userFile("alice"), {{"AlertOnDetect", true}});
    ASSERT_TRUE(harness.load());
    // A file the store cannot replace: the Users folder is gone.
    fs::remove_all(harness.root.paths.settingsUsers());

    ov::testing::StandardErrorCapture capture;
    harness.model.userSettings().setObject(false, "AlertOnDetect");
    // The reload follows a failed write too, which is how the rejected change disappears from the
    // live settings.
    ASSERT_TRUE(harness.waitForLoads(2));
    EXPECT_NE(capture.text().find("An error occurred saving preferences Error Domain=OrvantaHelperTool.WriteSettings "
                                  "Code=1 \"Unable to write settings file\""),
              std::string::npos);
    EXPECT_EQ(*harness.live("AlertOnDetect"), Value(true)) << "the default again: the store holds nothing";
}

TEST(OVPrefsControllerTest, AnUnreachableDaemonLeavesTheLoadUnfinished)
{
    ModelHarness harness;
    harness.commands.failure = ov::OVSettingsCommands::Failure{ov::OVSettingsCommands::FailureKind::Connect,
                                                              {"ov.xpc", 61, "connection refused"}};
    ov::testing::StandardErrorCapture capture;
    // Called directly, because load() would wait for a notification that does not come.
    harness.model.configureSettings();
    ASSERT_TRUE(harness.waitForDelivered(1));
    EXPECT_NE(capture.text().find("error ov.xpc / 61 (connection refused)"), std::string::npos);
    EXPECT_EQ(harness.loadedCount, 0);
    EXPECT_EQ(harness.model.userSettings().dictionary(),
              OVPrefsController::builtInDefaults("alice", harness.root.paths));
    harness.model.userSettings().setObject(false, "AlertOnDetect");
    ov::dispatch::drainMainQueueForTesting();
    EXPECT_TRUE(harness.commands.written.empty()) << "nothing is observed before a load completes";
}

TEST(OVPrefsControllerTest, TheDaemonsReloadCallBackReloadsOnlyForTheCurrentUser)
{
    ModelHarness harness;
    ASSERT_TRUE(harness.load());
    ov::testing::writeSettingsFile(harness.root.userFile("alice"), {{"ShowMenuItem", false}});

    // For another user's name no request is sent, so the count stays at the two gets of the first
    // load.
    ov::reloadPreferencesCalledFromHelperTool(harness.model, "bob");
    ov::dispatch::drainMainQueueForTesting();
    EXPECT_EQ(harness.commands.gets, 2);

    ov::reloadPreferencesCalledFromHelperTool(harness.model, "alice");
    ASSERT_TRUE(harness.waitForLoads(2));
    EXPECT_EQ(*harness.live("ShowMenuItem"), Value(false));
}

// ---- Quarantine folder size ----------------------------------------------------------------------

std::uint64_t allocatedBytes(const fs::path& file)
{
    struct stat status {};
    EXPECT_EQ(::lstat(file.c_str(), &status), 0);
    // st_blocks counts units of 512 bytes, whatever the block size of the file system.
    return static_cast<std::uint64_t>(status.st_blocks) * 512u;
}

// A quarantine tree: files at two depths (one hidden), a link loop, a link to a large file outside
// and a link to a folder outside. Returns the allocated bytes of the regular files inside.
std::uint64_t makeQuarantineTree(const SettingsRoot& root)
{
    const auto quarantine = root.paths.quarantine();
    ov::testing::writeRawFile(quarantine / "one", std::string(10000, 'a'));
    ov::testing::writeRawFile(quarantine / "sub" / ".hidden", std::string(5000, 'b'));
    ov::testing::writeRawFile(quarantine / "sub" / "deeper" / "two", std::string(70000, 'c'));
    // 1,048,576 bytes against 85,000 written inside, so following a link to it would clearly
    // overshoot the expected sum.
    ov::testing::writeRawFile(root.dir / "outside" / "large", std::string(1 << 20, 'd'));
    // Resolved from "sub", this leads back to the quarantine folder; a walk that followed it would
    // circle.
    fs::create_symlink("..", quarantine / "sub" / "loop");
    fs::create_symlink(quarantine, quarantine / "sub" / "deeper" / "top");
    fs::create_symlink(root.dir / "outside" / "large", quarantine / "large-link");
    fs::create_symlink(root.dir / "outside", quarantine / "outside-link");
    // Asked from the file system instead of added up from the lengths, since allocation depends on
    // the volume. Folders and links add nothing to the expected sum.
    return allocatedBytes(quarantine / "one") + allocatedBytes(quarantine / "sub" / ".hidden") +
           allocatedBytes(quarantine / "sub" / "deeper" / "two");
}

TEST(OVPrefsControllerTest, QuarantineSizeCountsAllocatedBlocksAndNeverFollowsLinks)
{
    SettingsRoot root;
    const auto expected = makeQuarantineTree(root);
    std::atomic<bool> stop{false};
    auto size = ov::allocatedSizeOfTree(root.paths.quarantine(), stop);
    ASSERT_TRUE(size) << size.error().reason;
    // The result has three outcomes: an error, a size, or an empty optional when the walk was
    // stopped.
    EXPECT_EQ(*size, std::optional<std::uint64_t>(expected));

    stop = true;
    size = ov::allocatedSizeOfTree(root.paths.quarantine(), stop);
    ASSERT_TRUE(size) << size.error().reason;
    EXPECT_EQ(*size, std::nullopt) << "stopped before the first item";
}

TEST(OVPrefsControllerTest, QuarantineSizeIsPublishedOnTheMainQueue)
{
    ModelHarness harness;
    std::vector<std::string> published;
    harness.model.setQuarantineFolderSizeHandler([&](const std::string& text) { published.push_back(text); });

    harness.model.recalculateQuarantineDirSize();  // before any load there is no folder to measure
    ASSERT_TRUE(harness.load());
    harness.model.recalculateQuarantineDirSize();  // loaded, but no folder yet
    // Checked without running the queue after the second call, so with no folder to measure the
    // text is published within the call itself.
    EXPECT_EQ(published, (std::vector<std::string>{"0 bytes", "0 bytes"}));

    const auto expected = makeQuarantineTree(harness.root);
    harness.model.recalculateQuarantineDirSize();
    EXPECT_EQ(harness.model.quarantineFolderSize(), "Calculating…");
    // Two earlier texts, then the "Calculating…" placeholder, then the measured size as the
    // fourth.
    ASSERT_TRUE(ov::dispatch::runMainUntil([&] { return published.size() == 4; }, kTimeLimit));
    EXPECT_EQ(published[3], ov::byteCountForFiles(expected));
}

// The rule against following links holds for the top folder too: a link there is an error, not an
// empty folder of 0 bytes.
TEST(OVPrefsControllerTest, AQuarantineFolderThatCannotBeWalkedShowsQuestionMarks)
{
    struct Case {
        const char* name;
        std::function<void(const SettingsRoot&)> make;
    };
    const Case cases[] = {
        {"the folder is a link to a folder",
         [](const SettingsRoot& root) {
             fs::create_directories(root.dir / "elsewhere");
             fs::create_directories(root.paths.quarantine().parent_path());
             fs::create_symlink(root.dir / "elsewhere", root.paths.quarantine());
         }},
        {"the folder is a file",
         [](const SettingsRoot& root) { ov::testing::writeRawFile(root.paths.quarantine(), "not a folder"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelHarness harness;
        ASSERT_TRUE(harness.load());
        c.make(harness.root);
        harness.model.recalculateQuarantineDirSize();
        ASSERT_TRUE(ov::dispatch::runMainUntil([&] { return harness.model.quarantineFolderSize() == "??"; },
                                               kTimeLimit));
    }
}

// A folder that cannot be opened must fail the whole walk with EACCES instead of yielding a sum
// that silently leaves it out.
TEST(OVPrefsControllerTest, AnUnreadableItemInTheQuarantineFailsTheWalk)
{
    SettingsRoot root;
    makeQuarantineTree(root);
    fs::create_directories(root.paths.quarantine() / "sub" / "locked");
    ov::testing::writeRawFile(root.paths.quarantine() / "sub" / "locked" / "inside", "x");
    ::chmod((root.paths.quarantine() / "sub" / "locked").c_str(), 0);

    // Put back on every exit, so the temporary folder can be removed.
    struct Unlock {
        fs::path folder;
        ~Unlock() { ::chmod(folder.c_str(), 0755); }
    } unlock{root.paths.quarantine() / "sub" / "locked"};

    // Returns a number because it also serves as the child's exit status, the only result the
    // parent gets back.
    auto walk = [&]() -> int {
        std::atomic<bool> stop{false};
        auto size = ov::allocatedSizeOfTree(root.paths.quarantine(), stop);
        if (size)
            return 1;
        return size.error().domain == ov::kPosixErrorDomain && size.error().code == EACCES ? 0 : 2;
    };
    if (::geteuid() != 0) {
        EXPECT_EQ(walk(), 0);
        return;
    }
    // Root reads every folder: the walk runs in a child process that gives up root first.
    fs::permissions(root.dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    // Opens the quarantine folder and its parents up to the temporary root, so the unprivileged
    // child can reach the tree. "locked" is not on that path and keeps mode 0.
    for (auto folder = root.paths.quarantine(); folder != root.dir.path(); folder = folder.parent_path())
        ::chmod(folder.c_str(), 0755);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user id is given up, the process may no longer change its
        // group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        ::_exit(walk());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // False when a signal ended the child; the exit status would then mean nothing.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not refused, 2: another error, 3: could not drop root";
}

TEST(OVPrefsControllerTest, ByteCountsAreShownInDecimalUnits)
{
    // KB has no decimals, MB up to one, GB and TB up to two, and trailing zeros are dropped.
    // Rounding can move to the next unit: 999,499 is 999 KB, but 999,500 would round to 1000 KB
    // and becomes 1 MB. Halves go up, so 1.25 MB reads 1.3 MB.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 bytes"},          {1, "1 byte"},           {999, "999 bytes"},        {1000, "1 KB"},
        {4096, "4 KB"},          {999499, "999 KB"},      {999500, "1 MB"},          {1250000, "1.3 MB"},
        {2000000, "2 MB"},       {2254000000, "2.25 GB"}, {3100000000000, "3.1 TB"},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(ov::byteCountForFiles(bytes), text);
    }
}

}  // namespace
