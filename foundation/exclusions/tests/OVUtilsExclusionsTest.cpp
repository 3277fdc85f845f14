/*
 * Checks how the exclusion entries of a scan become clamscan arguments, expressions and lists of
 * excluded places, and how paths fall into the mail, virtual machine and browser cache classes.
 * Most tests share a fixture that builds a small machine in a temporary folder, with its own
 * passwd file, home folders and the path classes derived from them. Small helpers build settings
 * dictionaries, which go to OVUtils together with a user name and those paths. What exists on disk
 * decides part of the results, so files are created before the call under test. The last test runs
 * clamscan itself, if installed, with the built arguments.
 */
#include "foundation/OVUtils.h"

#include "platform/paths/Paths.h"
#include "platform/process/Process.h"
#include "platform/regex/Regex.h"

#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace ov {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Builds one exclusion entry, enabled unless told otherwise. The extra "Comment" key is in each
// entry, so the tests also show that a key unrelated to matching changes no result.
Dictionary entry(std::string pattern, bool isRegEx, bool enabled = true)
{
    Dictionary d;
    d.set("ExcludeEnabled", enabled);
    d.set("ExcludePattern", std::move(pattern));
    d.set("ExcludeRegEx", isRegEx);
    d.set("Comment", "ignored");
    return d;
}

// The same entry with its flags stored as the integers 1 and 0, as some writers store booleans.
Dictionary withIntegerFlags(Dictionary d)
{
    // Reads each flag as a boolean and stores it back as a 64-bit integer, so entry("/tmp", false,
    // false) ends with 0 under both keys and an enabled expression entry with 1 under both.
    for (const char* key : {"ExcludeEnabled", "ExcludeRegEx"})
        d.set(key, std::int64_t{d.boolFor(key).value_or(false) ? 1 : 0});
    return d;
}

Dictionary settingsWith(Array entries)
{
    Dictionary d;
    d.set("ExcludePatterns", std::move(entries));
    return d;
}

// A machine of three people (alice, bob, and carol whose home folder name holds expression
// characters), root, and a system account that the path classes do not cover.
class ExclusionsTest : public ::testing::Test {
protected:
    // The order matters: the passwd file has to be on disk before OVPathClasses::build reads the
    // accounts, and paths_ points at the temporary etc folder so that the accounts of the real
    // machine play no part.
    ExclusionsTest()
        : paths_(Paths(dir_.path() / "root").withEtcRoot(dir_.path() / "etc"))
    {
        const std::string base = dir_.path().string();
        // The {0} placeholder is the temporary folder in each line, so the homes are absolute
        // paths below it. No account's home is created here except alice's.
        dir_.writeFile("etc/passwd", fmt::format("root:x:0:0:root:{0}/roothome:/bin/sh\n"
                                                 "daemon:x:1:1:daemon:{0}/daemon:/usr/sbin/nologin\n"
                                                 "alice:x:1000:1000::{0}/home/alice:/bin/sh\n"
                                                 "bob:x:1001:1001::{0}/home/bob:/bin/sh\n"
                                                 "carol:x:1002:1002::{0}/home/c.a+r(ol):/bin/sh\n",
                                                 base));
        // One real folder and one real file in alice's home: the tests expect an existing folder
        // to give --exclude-dir and a file to give --exclude.
        alice_ = base + "/home/alice";
        fs::create_directories(alice_ + "/My.Folder");
        dir_.writeFile("home/alice/My.File", "x");
        classes_ = std::make_unique<OVPathClasses>(OVPathClasses::build(paths_));
    }

    std::string escapedAlice() const { return regex::escapeLiteral(alice_); }
    // The arguments expected after those of the user's own entries, in their fixed order: alice's
    // trash, the mail folders, then the default folders. Passing true means mail is scanned, so
    // the mail folders are left out of the exclusions.
    std::vector<std::string> fixedArguments(bool scanEmail) const
    {
        // The ending (/|$) matches the folder itself and what lies below it, but not a sibling
        // whose name merely starts with "Trash".
        std::vector<std::string> fixed = {"--exclude-dir=^" + escapedAlice() + "/\\.local/share/Trash(/|$)"};
        if (!scanEmail) {
            for (const auto& folder : classes_->emailDirPaths())
                fixed.push_back("--exclude-dir=" + regex::pathAndBelowExpression(folder));
        }
        for (const auto& folder : classes_->defaultExcludePaths())
            fixed.push_back("--exclude-dir=" + regex::pathAndBelowExpression(folder));
        return fixed;
    }

    // dir_ has to stay declared before paths_: members are initialised in declaration order, and
    // paths_ is built from dir_.path().
    TempDir dir_;
    Paths paths_;
    std::string alice_;
    std::unique_ptr<OVPathClasses> classes_;
};

// Braces stay plain in escapeSpecialChars, whereas the arguments built for path entries do escape
// them: x{1} is expected as x\{1\} in the engine argument test below.
TEST(EscapeSpecialCharsTest, EscapesTheExpressionCharactersButNotBraces)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(a\b.c)", R"(a\\b\.c)"},
        {"(x)|[y]", R"(\(x\)\|\[y\])"},
        {"{a-b}", "{a-b}"},
        {"^$?*+", R"(\^\$\?\*\+)"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(OVUtils::escapeSpecialChars(text), expected);
    }
}

TEST_F(ExclusionsTest, PathClassesCoverPeopleAndRootOnly)
{
    const std::string base = dir_.path().string();
    // Four accounts count as covered (root, alice, bob and carol) with nine mail folders each,
    // which makes 36. The daemon account adds nothing.
    EXPECT_EQ(classes_->emailDirPaths().size(), 4 * 9u);
    EXPECT_EQ(classes_->defaultExcludePaths().front(), (paths_.quarantine().string() + "/"));
    // The quarantine folder comes first, then five folders for each of the four accounts: 1 + 20 =
    // 21. Only the quarantine path ends in a slash, so the loop starts at index 1.
    EXPECT_EQ(classes_->defaultExcludePaths().size(), 1 + 4 * 5u);
    for (std::size_t i = 1; i < classes_->defaultExcludePaths().size(); ++i)
        EXPECT_FALSE(classes_->defaultExcludePaths()[i].ends_with('/')) << classes_->defaultExcludePaths()[i];

    // One path with the verdict expected from each of the three classifiers; a path that belongs
    // to none has three times false.
    struct Case {
        std::string path;
        bool email, vm, cache;
    };
    // The near misses carry the rules. "MailArchive" is not "Mail", as folder names match whole;
    // ".vdi" has no name before its extension; firefox/cache2 lacks the profile level;
    // "aliceOther" only starts like alice's home. Upper and lower case make no difference for
    // image extensions and cache folders. The path cXaar(ol) would fit carol's home only if "."
    // and "+" acted as operators.
    const std::vector<Case> cases = {
        {alice_ + "/.thunderbird/p.default/Mail/Inbox", true, false, false},
        {alice_ + "/Mail", true, false, false},
        {alice_ + "/MailArchive/x.eml", false, false, false},
        {base + "/roothome/Maildir/cur/1", true, false, false},
        {base + "/daemon/Maildir/cur/1", false, false, false},
        {base + "/home/bob/vms/win.QCOW2", false, true, false},
        {base + "/home/bob/vms/disk.vmdk.txt", false, false, false},
        {base + "/home/bob/.vdi", false, false, false},
        {alice_ + "/.cache/mozilla/firefox/ab12.default/cache2/entries/0F", false, false, true},
        {alice_ + "/.CACHE/Mozilla/Firefox/ab12.default/CACHE2/x", false, false, true},
        {alice_ + "/.mozilla/firefox/ab12.default/safebrowsing/goog.vlpset", false, false, true},
        {alice_ + "/.cache/google-chrome/Default/Cache/Cache_Data/f_0001", false, false, true},
        {base + "/home/bob/.cache/chromium/Profile 1/Cache/x", false, false, true},
        {alice_ + "/.cache/mozilla/firefox/cache2/x", false, false, false},
        {alice_ + "Other/.cache/chromium/Default/Cache/x", false, false, false},
        // carol's home holds ".", "+" and parentheses: matched literally.
        {base + "/home/c.a+r(ol)/.cache/chromium/Default/Cache/x", false, false, true},
        {base + "/home/cXaar(ol)/.cache/chromium/Default/Cache/x", false, false, false},
        {base + "/daemon/.cache/chromium/Default/Cache/x", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(classes_->fileLooksLikeEmailAtPath(c.path), c.email);
        EXPECT_EQ(classes_->fileLooksLikeVirtualMachineImageAtPath(c.path), c.vm);
        EXPECT_EQ(classes_->fileIsFoundInBrowserCacheAtPath(c.path), c.cache);
    }
}

TEST_F(ExclusionsTest, EngineArgumentsForEachKindOfEntry)
{
    struct Case {
        std::string name;
        Dictionary entry;
        std::vector<std::string> arguments;
    };
    // For a path entry, a leading "~/" becomes alice's home, the text is escaped, and absolute
    // paths are anchored with ^ and (/|$). Relative text and "~bob/x" are escaped but not
    // anchored. An expression passes as written, apart from a leading (?i), which is dropped. The
    // option is --exclude-dir only where the entry names an existing folder. Invalid, disabled and
    // empty entries give no argument.
    const std::vector<Case> cases = {
        {"folder path with tilde", entry("~/My.Folder", false), {"--exclude-dir=^" + escapedAlice() + "/My\\.Folder(/|$)"}},
        {"file path with tilde", entry("~/My.File", false), {"--exclude=^" + escapedAlice() + "/My\\.File(/|$)"}},
        {"absolute path not there", entry(alice_ + "/x{1}", false), {"--exclude=^" + escapedAlice() + "/x\\{1\\}(/|$)"}},
        {"relative path", entry("Downloads/old.d", false), {"--exclude=Downloads/old\\.d"}},
        {"another account's tilde", entry("~bob/x", false), {"--exclude=~bob/x"}},
        {"expression", entry(".*\\.tmp$", true), {"--exclude=.*\\.tmp$"}},
        {"expression with inline flag", entry("(?i)\\.log$", true), {"--exclude=\\.log$"}},
        {"expression naming a folder", entry(alice_ + "/My.Folder", true), {"--exclude-dir=" + alice_ + "/My.Folder"}},
        {"invalid expression", entry("(unclosed", true), {}},
        {"disabled", entry("/tmp", false, false), {}},
        {"flags stored as integers", withIntegerFlags(entry(".*\\.tmp$", true)), {"--exclude=.*\\.tmp$"}},
        {"disabled as an integer", withIntegerFlags(entry("/tmp", false, false)), {}},
        {"empty", entry("", false), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scanning mail is off in this call, so the mail folders have to appear in the tail that
        // fixedArguments(false) supplies.
        auto arguments =
            OVUtils::exclusionPatternsFromScanSettings(settingsWith({c.entry}), false, "alice", *classes_, paths_);
        auto expected = c.arguments;
        for (auto& fixed : fixedArguments(false))
            expected.push_back(std::move(fixed));
        EXPECT_EQ(arguments, expected);
    }
}

TEST_F(ExclusionsTest, FixedArgumentsComeInOrderAndMailOnlyWhenNotScanned)
{
    // The name refers to the arguments: true means mail is scanned, so no mail folder is excluded.
    // Even empty settings yield the fixed arguments.
    auto withoutMail = OVUtils::exclusionPatternsFromScanSettings({}, true, "alice", *classes_, paths_);
    EXPECT_EQ(withoutMail, fixedArguments(true));
    // One trash folder and 21 default folders make 22. The check is fatal because the next line
    // reads index 1.
    ASSERT_EQ(withoutMail.size(), 1 + classes_->defaultExcludePaths().size());
    // The quarantine path is stored with a trailing slash, yet the expression must not keep it: a
    // slash before (/|$) would no longer match the folder itself.
    EXPECT_EQ(withoutMail[1], "--exclude-dir=^" + regex::escapeLiteral(paths_.quarantine().string()) + "(/|$)");

    auto withMail = OVUtils::exclusionPatternsFromScanSettings({}, false, "alice", *classes_, paths_);
    // The 36 extra arguments are the nine mail folders of each of the four covered accounts.
    EXPECT_EQ(withMail.size(), withoutMail.size() + 36);

    // From the user's stored settings: ScanEmail YES drops the mail folders, the scan target's
    // entry comes first, a scan ID without an entry takes "Default".
    Dictionary target = settingsWith({entry(alice_ + "/missing", false)});
    // The type flag sits beside ExcludePatterns in the scan's own dictionary, while ScanEmail
    // below is set on the user's dictionary and holds for each scan ID.
    target.set("IgnorePDFs", true);
    Dictionary scanSettings;
    scanSettings.set("Default", settingsWith({}));
    scanSettings.set("Target", target);
    Dictionary user;
    user.set("ScanSettings", scanSettings);
    user.set("ScanEmail", true);
    fs::create_directories(paths_.settingsUsers());
    // Fatal on failure, since the checks that follow read these settings back from the store.
    ASSERT_TRUE(OVUtils::writeSettings(user, "alice", paths_));
    auto fromStore = OVUtils::exclusionPatternsForScanID("Target", "alice", *classes_, paths_);
    auto expected = fixedArguments(true);
    expected.insert(expected.begin(), "--exclude=^" + escapedAlice() + "/missing(/|$)");
    EXPECT_EQ(fromStore, expected);
    EXPECT_EQ(OVUtils::exclusionPatternsForScanID("Other", "alice", *classes_, paths_), fixedArguments(true));
    EXPECT_EQ(OVUtils::exclusionTypesForScanID("Target", "alice", paths_).keys(), std::vector<std::string>{"IgnorePDFs"});
    // The same entry has two endings: (/|$) for the engine and (/.*)?$ here, which reaches the end
    // of the path so that a whole-path match works too.
    EXPECT_EQ(OVUtils::exclusionPatternAsRegExForScanID("Target", "alice", paths_), "^" + escapedAlice() + "/missing(/.*)?$");
    EXPECT_EQ(OVUtils::exclusionPatternAsRegExForScanID("Other", "alice", paths_), "");
}

// The POSIX side searches within a path, the ICU side has to match all of it. Both must agree,
// which is why relative text is expected between two .* and a folder expression with /.* added.
TEST_F(ExclusionsTest, ExpressionFormsMeanTheSameInBothDialects)
{
    struct Case {
        std::string name;
        Dictionary entry;
        std::string expression;
        std::vector<std::pair<std::string, bool>> paths;
    };
    // For ~/My.Folder the escaped dot rejects "MyXFolder" and the ending rejects "My.FolderX". The
    // inline flag case lists no paths: \.log$ is found by a search in /a/b.log but does not match
    // that path as a whole.
    const std::vector<Case> cases = {
        {"folder path", entry("~/My.Folder", false), "^" + escapedAlice() + "/My\\.Folder(/.*)?$",
         {{alice_ + "/My.Folder/a", true}, {alice_ + "/My.Folder", true}, {alice_ + "/My.FolderX/a", false},
          {alice_ + "/MyXFolder/a", false}}},
        {"absolute path not there", entry("/tmp/x", false), "^/tmp/x(/.*)?$",
         {{"/tmp/x", true}, {"/tmp/x/y", true}, {"/tmp/xy", false}, {"/a/tmp/x", false}}},
        {"relative path", entry("Downloads/old", false), ".*Downloads/old.*",
         {{"/home/a/Downloads/old/f", true}, {"/home/a/Downloads/older", true}, {"/home/a/Downloads/x", false}}},
        {"expression", entry(".*\\.tmp$", true), ".*\\.tmp$", {{"/a/b.tmp", true}, {"/a/b.tmpx", false}}},
        {"expression with inline flag", entry("(?i)\\.log$", true), "\\.log$", {}},
        {"expression naming a folder", entry(alice_ + "/My.Folder", true), alice_ + "/My.Folder/.*",
         {{alice_ + "/My.Folder/a", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto array = OVUtils::exclusionPatternAsArrayFromSettings({c.entry}, "alice", paths_);
        // Fatal, because the paths below are tested against the expected text, which says
        // something about OVUtils only if the two are equal.
        ASSERT_EQ(array, std::vector<std::string>{c.expression});
        auto posix = regex::PosixRegex::compile(c.expression);
        auto icu = regex::IcuRegex::compile(c.expression);
        ASSERT_TRUE(posix && icu);
        for (const auto& [path, expected] : c.paths) {
            SCOPED_TRACE(path);
            EXPECT_EQ(posix->findsIn(path), expected);
            EXPECT_EQ(icu->matchesWhole(path).value(), expected);
        }
    }

    // The invalid and the empty entry disappear and the other two are joined with "|". Alternation
    // binds weakest, so ^ and $ stay with the first part and do not anchor the second.
    const Array all = {entry("/tmp/x", false), entry("(bad", true), entry("", true), entry("Downloads/old", false)};
    EXPECT_EQ(OVUtils::exclusionPatternAsRegExFromSettings(all, "alice", paths_), "^/tmp/x(/.*)?$|.*Downloads/old.*");
    EXPECT_EQ(OVUtils::exclusionPatternAsRegExFromSettings({}, "alice", paths_), "");

    // An expression entry naming an existing place is excluded there even when it is no valid
    // expression: the flag is not looked at for the places.
    fs::create_directories(alice_ + "/Odd(");
    // Five entries feed two results. The places hold the three absolute paths that exist;
    // /tmp/not-there and the relative "My.Folder" are missing from them. The expression holds the
    // four valid ones, so "Odd(" is absent there. The test relies on /tmp/not-there not existing
    // on the machine.
    auto vigrel = OVUtils::getVigrelExclusionSettingsFromScanIDSettings(
        {entry("~/My.Folder", false), entry(alice_ + "/My.File", true), entry("/tmp/not-there", false),
         entry("My.Folder", false), entry(alice_ + "/Odd(", true)},
        "alice", paths_);
    EXPECT_EQ(vigrel.excludedURLs,
              (std::vector<fs::path>{alice_ + "/My.Folder", alice_ + "/My.File", alice_ + "/Odd("}));
    EXPECT_EQ(vigrel.excludedRegEx, "^" + escapedAlice() + "/My\\.Folder(/.*)?$|" + alice_ + "/My.File|" +
                                        "^/tmp/not-there(/.*)?$|.*My\\.Folder.*");
}

// A type counts as skipped when its value is true or the integer 1. False, 0, a missing key and
// the text "YES" all leave it out of the result.
TEST(ExclusionTypesTest, OnlyTypesSetToYesAreSkipped)
{
    struct Case {
        std::string name;
        Dictionary settings;
        std::vector<std::string> keys;
    };
    Dictionary imagesNoPdfYes;
    imagesNoPdfYes.set("IgnoreImages", false);
    imagesNoPdfYes.set("IgnorePDFs", true);
    Dictionary both;
    both.set("IgnoreImages", true);
    both.set("IgnorePDFs", true);
    Dictionary wrongType;
    wrongType.set("IgnoreImages", "YES");
    Dictionary integers;
    integers.set("IgnoreImages", std::int64_t{1});
    integers.set("IgnorePDFs", std::int64_t{0});
    const std::vector<Case> cases = {
        {"pdf only", imagesNoPdfYes, {"IgnorePDFs"}},
        {"both", both, {"IgnoreImages", "IgnorePDFs"}},
        {"wrong type", wrongType, {}},
        {"a number stands for its flag", integers, {"IgnoreImages"}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OVUtils::exclusionTypesFromScanSettings(c.settings).keys(), c.keys);
    }
}

// The engine itself: a one-signature database, and clamscan run with the built arguments.
std::string md5Hex(std::string_view data)
{
    // Large enough for any digest of the library; EVP_Digest sets the length actually used, 16
    // bytes for MD5, which gives 32 hex digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// Scans the tree with the one database and returns the paths, relative to the tree, of the files
// reported as infected.
std::set<std::string> detectedBy(const std::vector<std::string>& arguments, const fs::path& database,
                                 const fs::path& tree)
{
    process::LaunchSpec spec;
    spec.program = "/usr/bin/clamscan";
    spec.arguments = {"--no-summary", "--infected", "--recursive", "-d", database.string()};
    for (const auto& argument : arguments)
        spec.arguments.push_back(argument);
    // Ends the options, so the tree path cannot be read as one.
    spec.arguments.push_back("--");
    spec.arguments.push_back(tree.string());
    spec.timeLimit = std::chrono::seconds(120);
    // EXPECT is used since the fatal ASSERT macros need a function that returns void; a failed
    // launch is reported and yields an empty set.
    auto result = process::run(spec);
    EXPECT_TRUE(result) << (result ? "" : result.error().reason);
    std::set<std::string> found;
    if (!result)
        return found;
    // clamscan exits with 0 when nothing is found and 1 when something is; higher codes mean an
    // error.
    EXPECT_TRUE(result->termination.exited && result->termination.exitCode <= 1) << result->standardError;
    std::string_view out = result->standardOutput;
    while (!out.empty()) {
        auto line = out.substr(0, out.find('\n'));
        // The minimum covers a last line without a newline, where line.size() + 1 would go past
        // the end of the text.
        out.remove_prefix(std::min(out.size(), line.size() + 1));
        // The engine adds ".UNOFFICIAL" to names from a database that is not officially signed, so
        // the text differs from the name written to test.hdb.
        if (auto at = line.find(": Orvanta.Test.Sig.UNOFFICIAL FOUND"); at != std::string_view::npos)
            found.insert(fs::path(line.substr(0, at)).lexically_relative(tree).string());
    }
    return found;
}

TEST_F(ExclusionsTest, TheRealEngineExcludesExactlyTheAnchoredFolder)
{
    if (!fs::exists("/usr/bin/clamscan"))
        GTEST_SKIP() << "clamscan is not installed";
    const std::string sample = "orvanta exclusion test sample\n";
    // A line of an .hdb database is hash, file size and name. The sample has 30 bytes, and a file
    // matches only if both hash and size agree.
    const auto database = dir_.writeFile("db/test.hdb", fmt::format("{}:{}:Orvanta.Test.Sig\n", md5Hex(sample), sample.size()));
    const fs::path tree = dir_.path() / "tree";
    // All eight files hold the sample, so a file missing from the result was excluded and not
    // merely clean. They are written before the arguments are built, as Quarantine must already
    // exist to be taken for a folder.
    for (auto name : {"Quarantine/a.bin", "QuarantineOld/a.bin", "other/Quarantine/a.bin", "other/b.bin",
                      "other/b.bin.keep", "logs/x.LOG", "logs/y.log", "sp ace{1}/a.bin"})
        dir_.writeFile("tree/" + std::string(name), sample);

    const Array entries = {entry((tree / "Quarantine").string(), false), entry((tree / "other/b.bin").string(), false),
                           entry("(?i)\\.log$", true), entry((tree / "sp ace{1}").string(), false),
                           entry("(broken", true)};
    auto arguments = OVUtils::exclusionPatternsFromScanSettings(settingsWith(entries), true, "alice", *classes_, paths_);
    // Four files remain. x.LOG is among them because dropping (?i) leaves an expression that
    // respects case, and b.bin.keep because b\.bin must be followed by a slash or the end.
    EXPECT_EQ(detectedBy(arguments, database, tree),
              (std::set<std::string>{"QuarantineOld/a.bin", "other/Quarantine/a.bin", "other/b.bin.keep", "logs/x.LOG"}));

    // The plain folder text, matched anywhere by the engine, would also have skipped the siblings.
    EXPECT_EQ(detectedBy({"--exclude-dir=" + OVUtils::escapeSpecialChars((tree / "Quarantine").string())}, database, tree),
              (std::set<std::string>{"other/b.bin", "other/b.bin.keep", "logs/x.LOG", "logs/y.log", "sp ace{1}/a.bin",
                                     "other/Quarantine/a.bin"}));
}

}  // namespace
}  // namespace ov
