/*
 * Exercises the settings functions of OVUtils on real files below a temporary root, so parsing,
 * file modes and replacement are all covered. A test places forced, global or user files, calls
 * OVUtils with the paths of its root, then checks the returned value, the file itself or the
 * captured log. The files are often read back directly, because the lookups put forced values
 * first and leave out values of the wrong type. Where nothing may be created, the set of paths
 * below the root is compared before and after.
 */
#include "foundation/settings/OVSettingsKeys.h"
#include "foundation/OVUtils.h"

#include "SettingsTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <variant>

namespace {

namespace fs = std::filesystem;
using ov::Dictionary;
using ov::OVUtils;
using ov::PropertyListFormat;
using ov::Value;
using ov::testing::SettingsRoot;

// If stat fails, the expectation is recorded and the zeroed struct makes the result 0, so a
// comparison with 0644 fails too.
mode_t modeOf(const fs::path& file)
{
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    // The mask drops the file type bits: a regular file's 0100644 becomes 0644. Setuid, setgid and
    // sticky bits stay in, so an unexpected one would show.
    return status.st_mode & 07777;
}

// What a case puts in one settings file: nothing, bytes that are no dictionary list, or a
// dictionary in one of the two formats.
struct NoFile {};
struct Garbage {
    std::string bytes;
};
struct Stored {
    Dictionary settings;
    PropertyListFormat format = PropertyListFormat::Xml;
};
using FileContents = std::variant<NoFile, Garbage, Stored>;

// For NoFile both lookups give null and the path is left alone, which in a fresh root means the
// file is missing.
void place(const fs::path& file, const FileContents& contents)
{
    if (const auto* garbage = std::get_if<Garbage>(&contents))
        ov::testing::writeRawFile(file, garbage->bytes);
    if (const auto* stored = std::get_if<Stored>(&contents))
        ov::testing::writeSettingsFile(file, stored->settings, stored->format);
}

// Code 1 is expected for a refused name, for a value that cannot be stored and for a missing
// folder; code 2 only for a nil user.
const ov::Error kUnableToWrite{"OrvantaHelperTool.WriteSettings", 1, "Unable to write settings file"};
const ov::Error kNoUserName{"OrvantaHelperTool.WriteSettings", 2, "No username supplied for settings file"};

TEST(OVUtilsSettingsTest, GlobalValuesResolveForcedFirstThenGlobalsThenBuiltInDefaults)
{
    // A well-formed property list whose root is not a dictionary, so it parses but still has to
    // count as unreadable.
    const std::string arrayRoot = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><array><true/></array></plist>)";
    struct Case {
        const char* name;
        FileContents forced;
        FileContents global;
        std::string_view key;
        std::optional<Value> expected;
        bool logsCorrupt;
    };
    // The built-in defaults stand in for the whole globals file, not for single keys. With no file
    // VigrelEnabled is true, but with a readable file holding only IncludeCommunityDB it is
    // absent. Forced values work key by key: a forced file without the key lets the globals
    // answer.
    const Case cases[] = {
        {"no files: the built-in default", NoFile{}, NoFile{}, "VigrelEnabled", true, false},
        {"no files: a key without default", NoFile{}, NoFile{}, "IncludeCommunityDB", std::nullopt, false},
        {"readable globals lacking the key: absent, not the default", NoFile{},
         Stored{{{"IncludeCommunityDB", true}}}, "VigrelEnabled", std::nullopt, false},
        {"unreadable globals: the built-in default", NoFile{}, Garbage{"not a property list"}, "VigrelEnabled", true,
         true},
        {"globals whose root is an array: unreadable", NoFile{}, Garbage{arrayRoot}, "VigrelScanVolumes", true, true},
        {"empty globals file: unreadable", NoFile{}, Garbage{""}, "VigrelEnabled", true, true},
        {"binary globals", NoFile{}, Stored{{{"ManagementConsoleURL", "console:8443"}}, PropertyListFormat::Binary},
         "ManagementConsoleURL", Value("console:8443"), false},
        {"forced wins over globals", Stored{{{"IncludeCommunityDB", false}}}, Stored{{{"IncludeCommunityDB", true}}},
         "IncludeCommunityDB", false, false},
        {"binary forced wins over the built-in default",
         Stored{{{"VigrelEnabled", false}}, PropertyListFormat::Binary}, NoFile{}, "VigrelEnabled", false, false},
        {"forced without the key: globals", Stored{{{"SendEmailAlert", true}}}, Stored{{{"VerboseScanLogging", true}}},
         "VerboseScanLogging", true, false},
        {"unreadable forced: ignored", Garbage{"\x01\x02"}, Stored{{{"IncludeCommunityDB", true}}},
         "IncludeCommunityDB", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each row keeps the files of one row from answering the next.
        SettingsRoot root;
        place(root.forcedFile(), c.forced);
        place(root.globalFile(), c.global);

        ov::testing::StandardErrorCapture capture;
        EXPECT_EQ(OVUtils::globalPrefsValueForKey(c.key, root.paths), c.expected);
        // The count must be exact: one message for unreadable globals, and none for a missing file
        // or for an unreadable forced file.
        EXPECT_EQ(ov::testing::countOccurrences(capture.text(), "globals.plist is corrupt. using defaults"),
                  c.logsCorrupt ? 1u : 0u);
    }
}

TEST(OVUtilsSettingsTest, ForcedAndUserFilesAnswerNulloptWhenMissingOrUnreadable)
{
    SettingsRoot root;
    // Missing and unreadable files give the same answer, so a caller cannot tell them apart from
    // the result.
    EXPECT_EQ(OVUtils::settingsForForcedOverride(root.paths), std::nullopt);
    EXPECT_EQ(OVUtils::settingsForUser("alice", root.paths), std::nullopt);

    ov::testing::writeRawFile(root.forcedFile(), "<plist>");
    ov::testing::writeRawFile(root.userFile("alice"), "garbage");
    EXPECT_EQ(OVUtils::settingsForForcedOverride(root.paths), std::nullopt);
    EXPECT_EQ(OVUtils::settingsForUser("alice", root.paths), std::nullopt);

    const Dictionary stored{{"AlertOnDetect", false}, {"Unknown", "kept"}};
    // Replaces the garbage with a binary list. The reader is not told the format, and the key it
    // does not know has to survive.
    ov::testing::writeSettingsFile(root.userFile("alice"), stored, PropertyListFormat::Binary);
    EXPECT_EQ(OVUtils::settingsForUser("alice", root.paths), stored);
}

TEST(OVUtilsSettingsTest, FirstGlobalWriteStoresTheDefaultsWithTheKeyAndNilRemovesIt)
{
    SettingsRoot root;
    // No globals file exists yet, so the write starts from the built-in defaults and adds the key.
    // Storing the key alone would make VigrelEnabled and VigrelScanVolumes absent, because a
    // readable file turns the defaults off.
    OVUtils::setGlobalPrefsValue(Value(true), "IncludeCommunityDB", root.paths);

    const Dictionary expected{{"VigrelEnabled", true}, {"VigrelScanVolumes", true}, {"IncludeCommunityDB", true}};
    EXPECT_EQ(ov::testing::readSettingsFile(root.globalFile()), expected);
    EXPECT_EQ(modeOf(root.globalFile()), 0644u);

    // Removing a key does not bring its default back: the file is still readable, so the lookup
    // gives nullopt and not true.
    OVUtils::setGlobalPrefsValue(std::nullopt, "VigrelEnabled", root.paths);
    EXPECT_EQ(OVUtils::globalPrefsValueForKey("VigrelEnabled", root.paths), std::nullopt);
    EXPECT_EQ(OVUtils::settingsForGlobals(root.paths),
              (Dictionary{{"VigrelScanVolumes", true}, {"IncludeCommunityDB", true}}));
}

TEST(OVUtilsSettingsTest, AForcedValueStillWinsRightAfterAGlobalWrite)
{
    SettingsRoot root;
    ov::testing::writeSettingsFile(root.forcedFile(), {{"IncludeCommunityDB", false}});
    const auto forcedBefore = ov::testing::readFile(root.forcedFile());

    OVUtils::setGlobalPrefsValue(Value(true), "IncludeCommunityDB", root.paths);

    EXPECT_EQ(OVUtils::globalPrefsValueForKey("IncludeCommunityDB", root.paths), Value(false));
    // Reads global.plist directly, as the lookup above can only show the forced value. The write
    // did store true; it is merely outranked.
    EXPECT_EQ(ov::testing::readSettingsFile(root.globalFile())->boolFor("IncludeCommunityDB"), true);
    // Compares raw bytes, so even a rewrite of the forced file with equal content but another
    // layout would be noticed.
    EXPECT_EQ(ov::testing::readFile(root.forcedFile()), forcedBefore);
}

TEST(OVUtilsSettingsTest, AnUnreadableFileIsSetAsideOnceBeforeAWriteReplacesIt)
{
    struct Case {
        const char* name;
        std::function<fs::path(const SettingsRoot&)> file;
        std::function<void(const SettingsRoot&)> write;
    };
    const Case cases[] = {
        {"globals", [](const SettingsRoot& root) { return root.globalFile(); },
         [](const SettingsRoot& root) { OVUtils::setGlobalPrefsValue(Value(true), "IncludeCommunityDB", root.paths); }},
        {"a user's file", [](const SettingsRoot& root) { return root.userFile("alice"); },
         [](const SettingsRoot& root) {
             // A fatal assertion needs a function returning void, which this lambda is. On failure
             // it leaves only the lambda, and the checks after the call still run.
             ASSERT_TRUE(OVUtils::writeSettings({{"IncludeCommunityDB", true}}, "alice", root.paths));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsRoot root;
        const auto file = c.file(root);
        // Adds the suffix after the full file name, giving global.plist.unreadable, and does not
        // replace the extension.
        auto aside = [&](std::string_view suffix) { return fs::path(file.string() + std::string(suffix)); };
        // An earlier set-aside copy is never overwritten.
        ov::testing::writeRawFile(aside(".unreadable"), "older copy");
        ov::testing::writeRawFile(file, "half-written <dict>");

        c.write(root);
        EXPECT_EQ(ov::testing::readFile(aside(".unreadable")), "older copy");
        // The name .unreadable is already taken, so the damaged bytes go to the next one,
        // .unreadable.1, exactly as they were.
        EXPECT_EQ(ov::testing::readFile(aside(".unreadable.1")), "half-written <dict>");
        EXPECT_EQ(ov::testing::readSettingsFile(file)->boolFor("IncludeCommunityDB"), true);

        // The file is readable now: a second write replaces it without setting anything aside.
        const auto before = root.tree();
        c.write(root);
        // The tree holds paths and not contents, so equality means that no further set-aside copy
        // or leftover file appeared.
        EXPECT_EQ(root.tree(), before);
    }
}

// Each call reads the whole globals file, changes one key and writes the whole file back. If two
// calls overlapped, the later write would put back a dictionary without the other's key, so the
// read and the write have to be one exclusive step.
TEST(OVUtilsSettingsTest, GlobalReadModifyWritesFromManyThreadsLoseNothing)
{
    SettingsRoot root;
    constexpr int kThreads = 8;
    constexpr int kKeysPerThread = 12;
    {
        // The jthreads join when this vector goes out of scope, so the inner block must end before
        // the file is read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&root, t] {
                for (int k = 0; k < kKeysPerThread; ++k) {
                    // Values are unique because k stays below 100: thread 3 with key 7 stores 307
                    // under Key-3-7. A value that ended up under another thread's key would
                    // therefore be seen.
                    std::optional<Value> value(std::in_place, std::int64_t{t * 100 + k});
                    OVUtils::setGlobalPrefsValue(std::move(value), "Key-" + std::to_string(t) + "-" + std::to_string(k),
                                                 root.paths);
                }
            });
    }
    auto globals = OVUtils::settingsForGlobals(root.paths);
    // 8 threads with 12 keys each make 96, plus the two built-in defaults that the first write
    // stored: 98.
    EXPECT_EQ(globals.size(), 2u + kThreads * kKeysPerThread);
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kKeysPerThread; ++k)
            EXPECT_EQ(globals.integerFor("Key-" + std::to_string(t) + "-" + std::to_string(k)), t * 100 + k);
}

TEST(OVUtilsSettingsTest, UserSettingsRoundTripWithMode0644)
{
    SettingsRoot root;
    // Nests dictionaries and an array, so the round trip covers containers as well as plain
    // values.
    const Dictionary settings{{"AlertOnDetect", false},
                              {"ScanSettings", Dictionary{{"Default", Dictionary{{"QuarantineInfected", true}}}}},
                              {"SourceListContents", ov::Array{Value(Dictionary{{"path", "~"}, {"uuid", "u1"}})}}};
    ASSERT_TRUE(OVUtils::writeSettings(settings, "alice", root.paths));
    EXPECT_EQ(OVUtils::settingsForUser("alice", root.paths), settings);
    EXPECT_EQ(modeOf(root.userFile("alice")), 0644u);
    // A stored false must come back as a value, distinct from the nullopt of an absent key.
    EXPECT_EQ(OVUtils::prefsValueForKey("AlertOnDetect", "alice", root.paths), Value(false));
}

TEST(OVUtilsSettingsTest, ANilUserIsNotAnEmptyName)
{
    SettingsRoot root;
    const auto before = root.tree();
    // Nil and empty are told apart by the error: nil gives code 2, while an empty name is a
    // refused name and gives code 1.
    EXPECT_EQ(OVUtils::writeSettings({{"AlertOnDetect", false}}, std::nullopt, root.paths),
              std::unexpected(kNoUserName));
    EXPECT_EQ(OVUtils::writeSettings({{"AlertOnDetect", false}}, "", root.paths), std::unexpected(kUnableToWrite));
    EXPECT_EQ(root.tree(), before);

    // A nil read means the console user's file.
    const auto console = OVUtils::getNameOfLoggedInUser();
    // A machine may have no console user. The write is then skipped and the nil read must find
    // nothing, so the last check holds either way. When there is one, the file is still written
    // below the temporary root.
    if (console) {
        ASSERT_TRUE(OVUtils::writeSettings({{"AlertOnDetect", false}}, *console, root.paths));
    }
    EXPECT_EQ(OVUtils::settingsForUser(std::nullopt, root.paths).has_value(), console.has_value());
}

TEST(OVUtilsSettingsTest, BadUserNamesAreRefusedAndNothingIsCreatedAnywhere)
{
    SettingsRoot root;
    // Files a refused name would reach if it were joined onto the Users folder.
    ov::testing::writeSettingsFile(root.paths.settings() / "evil.plist", {{"AlertOnDetect", false}});
    // Bait for the names with a NUL: a path cut at the NUL, as a C string is, would end in "a" or
    // open a neighbour of this file. The evil.plist above is what "../evil" would reach from the
    // Users folder.
    ov::testing::writeSettingsFile(root.paths.settingsUsers() / "a.plist", {{"AlertOnDetect", false}});
    const Dictionary scanSettings{{"ScanSettings", Dictionary{{"Default", Dictionary{{"QuarantineInfected", true}}}}}};
    const auto before = root.tree();

    // The explicit lengths keep the NUL bytes; built from the bare literal, both strings would be
    // just "a". "a..b" is refused although it contains no separator, whereas a single dot, as in
    // alice.smith, is allowed.
    const std::string names[] = {"", "/", "a/b", "/etc/passwd", "..", "../evil", "a..b", std::string("a\0b", 3),
                                 std::string("a\0", 2)};
    for (const auto& name : names) {
        // Prints the name escaped, so that a NUL or an empty name can be recognised in a failure
        // message.
        SCOPED_TRACE(::testing::PrintToString(name));
        EXPECT_FALSE(OVUtils::isValidSettingsUserName(name));
        // The write and the three ways of reading must each turn the name down, since any of them
        // could otherwise build a path from it.
        EXPECT_EQ(OVUtils::writeSettings(scanSettings, name, root.paths), std::unexpected(kUnableToWrite));
        EXPECT_EQ(OVUtils::settingsForUser(name, root.paths), std::nullopt);
        EXPECT_EQ(OVUtils::prefsValueForKey("AlertOnDetect", name, root.paths), std::nullopt);
        EXPECT_EQ(OVUtils::scanSettingsForID("Default", name, root.paths), std::nullopt);
    }
    // Checked once after the loop, so it covers the write attempts of all the names together.
    EXPECT_EQ(root.tree(), before);
    EXPECT_TRUE(OVUtils::isValidSettingsUserName("alice.smith"));
}

TEST(OVUtilsSettingsTest, AWrongTypedValueReadsAsAbsentForThatKeyOnly)
{
    SettingsRoot root;
    // Mixes values that are dropped (a string for AlertOnDetect, an array for ScanSettings, a
    // dictionary for SourceListContents), values that are converted (0 becomes false, true becomes
    // 1) and an unknown key, which has no type to be held to.
    ov::testing::writeSettingsFile(root.userFile("alice"), {
                                                               {"AlertOnDetect", "yes"},
                                                               {"BadgeDockIcon", false},
                                                               {"LogScans", 0},
                                                               {"ScheduleUpdateFrequency", true},
                                                               {"ScanSettings", ov::Array{Value(1)}},
                                                               {"SourceListContents", Dictionary{}},
                                                               {"SomethingNew", "kept as it is"},
                                                           });
    ov::testing::StandardErrorCapture capture;
    auto settings = OVUtils::settingsForUser("alice", root.paths);
    const auto log = capture.text();

    // A number for a boolean (and back) is the same value in the file formats: it is converted.
    const Dictionary expected{{"BadgeDockIcon", false},
                              {"LogScans", false},
                              {"ScheduleUpdateFrequency", 1},
                              {"SomethingNew", "kept as it is"}};
    EXPECT_EQ(settings, expected);
    for (const char* key : {"AlertOnDetect", "ScanSettings", "SourceListContents"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(ov::testing::countOccurrences(log, std::string("the value of ") + key + " has the wrong type"), 1u);
    }
    // Three in total, one for each dropped key, so the converted values and the unknown key log
    // nothing.
    EXPECT_EQ(ov::testing::countOccurrences(log, "has the wrong type"), 3u);
}

TEST(OVUtilsSettingsTest, AWrongTypedGlobalIsAbsentButStaysInTheFileThroughAWrite)
{
    SettingsRoot root;
    ov::testing::writeSettingsFile(root.globalFile(), {{"IncludeCommunityDB", "yes"}, {"VigrelEnabled", true}});

    // The wrong type hides only this key; VigrelEnabled from the same file is still answered.
    EXPECT_EQ(OVUtils::globalPrefsValueForKey("IncludeCommunityDB", root.paths), std::nullopt);
    EXPECT_EQ(OVUtils::globalPrefsValueForKey("VigrelEnabled", root.paths), Value(true));

    OVUtils::setGlobalPrefsValue(Value(false), "SendMalwareAnalytics", root.paths);
    // The write has to start from the file's raw contents. Starting from the type-checked view
    // would silently delete the "yes". VigrelScanVolumes is not added either, because a readable
    // file existed already.
    EXPECT_EQ(ov::testing::readSettingsFile(root.globalFile()),
              (Dictionary{{"IncludeCommunityDB", "yes"}, {"VigrelEnabled", true}, {"SendMalwareAnalytics", false}}));
}

TEST(OVUtilsSettingsTest, ScanSettingsFallBackToTheDefaultEntryOfTheUsersFile)
{
    SettingsRoot root;
    const Dictionary defaultEntry{{"QuarantineInfected", false}};
    const Dictionary ownEntry{{"ScheduleDay", 3}};
    ov::testing::writeSettingsFile(root.userFile("alice"),
                                   {{"ScanSettings", Dictionary{{"Default", defaultEntry},
                                                                {"scan-1", ownEntry},
                                                                {"scan-2", "not an entry"}}}});
    ov::testing::writeSettingsFile(root.userFile("bob"), {{"AlertOnDetect", true}});

    // An entry of its own is returned whole and not merged with Default: the result has
    // ScheduleDay but no QuarantineInfected.
    EXPECT_EQ(OVUtils::scanSettingsForID("scan-1", "alice", root.paths), ownEntry);
    EXPECT_EQ(OVUtils::scanSettingsForID("unknown", "alice", root.paths), defaultEntry);
    // An entry that is not a dictionary counts as missing, so scan-2 gets Default just like an
    // unknown ID.
    EXPECT_EQ(OVUtils::scanSettingsForID("scan-2", "alice", root.paths), defaultEntry);
    // The fallback stays inside the user's own file. Bob's has no ScanSettings and carol has no
    // file, so neither gets alice's Default.
    EXPECT_EQ(OVUtils::scanSettingsForID("scan-1", "bob", root.paths), std::nullopt);
    EXPECT_EQ(OVUtils::scanSettingsForID("scan-1", "carol", root.paths), std::nullopt);
}

TEST(OVUtilsSettingsTest, AFailedUserWriteKeepsTheOldFile)
{
    SettingsRoot root;
    ASSERT_TRUE(OVUtils::writeSettings({{"AlertOnDetect", true}}, "alice", root.paths));
    // A string that is not UTF-8 cannot be stored: the write fails before anything is replaced.
    const Dictionary unstorable{{"AlertOnDetect", std::string("\xff\xfe")}};
    EXPECT_EQ(OVUtils::writeSettings(unstorable, "alice", root.paths), std::unexpected(kUnableToWrite));
    // The old value is still readable, so a failed write must not truncate or remove the existing
    // file first.
    EXPECT_EQ(OVUtils::settingsForUser("alice", root.paths), (Dictionary{{"AlertOnDetect", true}}));

    // No Users folder: error 1 too, and nothing made.
    fs::remove_all(root.paths.settingsUsers());
    // A write does not create the Users folder by itself; the folder has to exist beforehand.
    EXPECT_EQ(OVUtils::writeSettings({{"AlertOnDetect", true}}, "alice", root.paths), std::unexpected(kUnableToWrite));
    EXPECT_FALSE(fs::exists(root.paths.settingsUsers()));
}

}  // namespace
