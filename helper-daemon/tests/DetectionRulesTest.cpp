// The rules of detection handling that need no daemon: the decision table, the package climb, the
// Trash and quarantine tests by whole components, the e-mail filter, short detection lines and
// item IDs.
#include "helper-daemon/DetectionRules.h"
#include "helper-daemon/FileServices.h"
#include "scanning/EngineOutput.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <set>

namespace ov {
namespace {

namespace fs = std::filesystem;

// Seven cases cover five rows: two check that QuarantineInfected outranks the other flags, and two
// check that a restored item is only recorded whether or not quarantine is disabled.
TEST(DetectionRulesTest, TheDecisionTableHasItsFiveRows)
{
    using Kind = DetectionOutcomeKind;
    struct Case {
        const char* name;
        // Filled by position below. Judging by the case names, the four flags are
        // QuarantineInfected, on-access, restored and quarantine disabled, in that order, so
        // reordering the members of QuarantineDecisionInput would still compile but change what
        // each case means.
        QuarantineDecisionInput input;
        Kind expected;
    };
    const Case cases[] = {
        {"QuarantineInfected decides alone", {true, true, true, true}, Kind::Move},
        {"QuarantineInfected on a plain scan", {true, false, false, false}, Kind::Move},
        {"on-access, not restored, quarantine not disabled", {false, true, false, false}, Kind::Move},
        {"on-access, not restored, quarantine disabled", {false, true, false, true}, Kind::RecordAndTellUIHelper},
        {"on-access, restored", {false, true, true, false}, Kind::RecordOnly},
        {"on-access, restored, quarantine disabled", {false, true, true, true}, Kind::RecordOnly},
        {"a plain scan without quarantine: the global setting is not read", {false, false, false, true},
         Kind::RecordAndTellMainApp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quarantineDecision(c.input), c.expected);
    }
    // The on-access test is a case-sensitive prefix match: the bare word passes, a lower-case
    // start fails, and the word further along, as in "DragDropVigrel", does not count.
    EXPECT_TRUE(isOnAccessScanID("Vigrel-4"));
    EXPECT_TRUE(isOnAccessScanID("Vigrel"));
    EXPECT_FALSE(isOnAccessScanID("vigrel-4"));
    EXPECT_FALSE(isOnAccessScanID("DragDropVigrel"));
}

TEST(DetectionRulesTest, ThePackageClimbStopsAtTheFirstBundleAndNeverTestsTheRoot)
{
    ov::testing::TempDir dir;
    dir.writeFile("Tool.app/Contents/Info.plist", "<plist/>");
    dir.writeFile("Tool.app/Contents/Linux/tool", "x");
    dir.writeFile("Inner.app/Contents/Info.plist", "<plist/>");
    dir.writeFile("Outer.app/Contents/Info.plist", "<plist/>");
    dir.writeFile("Outer.app/Contents/Plugins/Inner.plugin/Contents/Info.plist", "<plist/>");
    dir.writeFile("Outer.app/Contents/Plugins/Inner.plugin/Contents/Linux/lib", "x");
    dir.writeFile("NoList.app/Contents/Linux/tool", "x");
    dir.writeFile("Named.txt/Contents/Info.plist", "<plist/>");
    // The folder must exist before the next line, since create_symlink does not create missing
    // parents.
    fs::create_directories(dir / "Linked.app");
    fs::create_symlink(dir / "Tool.app/Contents", dir / "Linked.app/Contents");
    dir.writeFile("plain/file", "x");
    struct Case {
        const char* name;
        fs::path path;
        std::optional<fs::path> expected;
    };
    // For the first case the climb goes from tool through Linux and Contents to Tool.app and stops
    // there. For the plug-in it meets Inner.plugin before Outer.app, so the inner path is the
    // answer. A package needs both the bundle name and a real Contents/Info.plist; the cases that
    // expect nullopt each lack a part of that.
    const Case cases[] = {
        {"the executable of an application", dir / "Tool.app/Contents/Linux/tool", dir / "Tool.app"},
        {"the bundle itself", dir / "Tool.app", dir / "Tool.app"},
        {"the innermost bundle wins", dir / "Outer.app/Contents/Plugins/Inner.plugin/Contents/Linux/lib",
         dir / "Outer.app/Contents/Plugins/Inner.plugin"},
        {"a bundle name without Contents/Info.plist", dir / "NoList.app/Contents/Linux/tool", std::nullopt},
        {"the layout without a bundle name", dir / "Named.txt/Contents/Info.plist", std::nullopt},
        {"Contents as a link is not the layout", dir / "Linked.app/Contents/Info.plist", std::nullopt},
        {"a plain file", dir / "plain/file", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Where nullopt is expected, the climb runs on past the temporary folder into its parents,
        // so these cases also rely on no folder above it having a bundle layout.
        EXPECT_EQ(enclosingPackage(c.path, hasBundleLayout), c.expected);
    }

    std::vector<fs::path> tested;
    // Refusing every candidate keeps the climb going to its end, so the recorded list shows each
    // path tested and the order, from the deepest upwards.
    const auto record = [&](const fs::path& candidate) {
        tested.push_back(candidate);
        return false;
    };
    EXPECT_EQ(enclosingPackage("/a/b/c", record), std::nullopt);
    // "/" is missing from the list: the climb ends before the root reaches the predicate. This
    // matters because the parent path of "/" is "/" again, so a loop that waited for an empty path
    // would not end.
    EXPECT_EQ(tested, (std::vector<fs::path>{"/a/b/c", "/a/b", "/a"}));
    // Emptied so that the last check speaks only for the two calls that follow, where neither the
    // root nor an empty path may reach the predicate.
    tested.clear();
    EXPECT_EQ(enclosingPackage("/", record), std::nullopt);
    EXPECT_EQ(enclosingPackage("", record), std::nullopt);
    EXPECT_TRUE(tested.empty());
}

TEST(DetectionRulesTest, PrefixTestsCompareWholeComponents)
{
    struct Case {
        const char* path;
        const char* folder;
        bool expected;
    };
    // "/q/QuarantineX/item" starts with the same characters but has a different component, so it
    // is outside. The ".." case resolves to "/q/etc/passwd", which shows that paths are normalised
    // before they are compared. The folder with a trailing slash matters because std::filesystem
    // gives it an empty last component that must not take part in the match.
    const Case cases[] = {
        {"/q/Quarantine/item", "/q/Quarantine", true},
        {"/q/Quarantine", "/q/Quarantine", true},
        {"/q/Quarantine/item", "/q/Quarantine/", true},
        {"/q/QuarantineX/item", "/q/Quarantine", false},
        {"/q/Quarantin", "/q/Quarantine", false},
        {"/q/Quarantine/../etc/passwd", "/q/Quarantine", false},
        {"/q//Quarantine/./item", "/q/Quarantine", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
        EXPECT_EQ(isPathAtOrBelow(c.path, c.folder), c.expected);
    }
}

// None of these paths has to exist on the machine running the test, as existence is passed in as a
// flag.
TEST(DetectionRulesTest, TheInitialStateFollowsTheFoldersByWholeComponents)
{
    using State = OVInfectedItemState;
    const fs::path quarantine = "/var/lib/orvanta/Quarantine";
    struct Case {
        const char* path;
        bool exists;
        State expected;
    };
    // Near misses sit beside the matches: ".Trash-1000" counts but ".Trash-x" does not,
    // "share/Trash" needs ".local" before it, and the Trash folder itself is not an item that was
    // moved into it.
    const Case cases[] = {
        {"/var/lib/orvanta/Quarantine/evil", true, State::Quarantined},
        {"/var/lib/orvanta/QuarantineX/evil", true, State::NotActioned},
        {"/home/ann/.local/share/Trash/files/evil", true, State::MovedToTrash},
        {"/media/usb/.Trash-1000/files/evil", true, State::MovedToTrash},
        {"/home/ann/.Trash/evil", true, State::MovedToTrash},
        {"/home/ann/.TrashBin/evil", true, State::NotActioned},
        {"/home/ann/.Trash-x/evil", true, State::NotActioned},
        {"/home/ann/share/Trash/evil", true, State::NotActioned},
        {"/home/ann/.local/share/Trash", true, State::NotActioned},
        {"/home/ann/gone", false, State::AlreadyGone},
        {"/home/ann/evil", true, State::NotActioned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(initialStateForPath(c.path, quarantine, c.exists), c.expected);
    }
}

TEST(DetectionRulesTest, OnlyMailOfTheListedMailboxesIsIgnored)
{
    struct Case {
        const char* path;
        const char* mailFolder;  // the mail store that holds it, as the path classes find it
        bool expected;
    };
    // Names match as whole parts, after the mail client's own decoration is removed.
    // ".INBOX.Trash" splits at the points and its Trash part matches, while ".Junkyard" is not
    // Junk. "Trash.sbd" stands for the subfolders of Trash, but the index "Junk.msf" is no
    // mailbox. In the last two cases a matching name is not enough: one lies above the mail store,
    // and the other has an empty store path.
    const Case cases[] = {
        // Maildir++ (~/Maildir, Evolution's local store), nested folders by points.
        {"/home/a/Maildir/.Junk/cur/1700000000.M1P2.host:2,S", "/home/a/Maildir", true},
        {"/home/a/Maildir/.Spam/new/1", "/home/a/Maildir", true},
        {"/home/a/Maildir/.INBOX.Trash/cur/1", "/home/a/Maildir", true},
        {"/home/a/Maildir/.Drafts.Old/cur/1", "/home/a/Maildir", true},
        {"/home/a/.local/share/evolution/mail/local/.Drafts/cur/1", "/home/a/.local/share/evolution/mail", true},
        {"/home/a/Maildir/cur/1", "/home/a/Maildir", false},
        {"/home/a/Maildir/.Work/cur/1", "/home/a/Maildir", false},
        {"/home/a/Maildir/.Junkyard/cur/1", "/home/a/Maildir", false},
        // Thunderbird: mbox files, their folders of subfolders, IMAP folders, maildir storage.
        {"/home/a/.thunderbird/p.default/Mail/Local Folders/Junk", "/home/a/.thunderbird", true},
        {"/home/a/.thunderbird/p.default/Mail/Local Folders/Trash.sbd/Old", "/home/a/.thunderbird", true},
        {"/home/a/.thunderbird/p.default/ImapMail/imap.example.org/Deleted Messages", "/home/a/.thunderbird", true},
        {"/home/a/.thunderbird/p.default/ImapMail/imap.gmail.com/[Gmail].sbd/Spam", "/home/a/.thunderbird", true},
        {"/home/a/.thunderbird/p.default/Mail/Local Folders/Drafts/cur/1", "/home/a/.thunderbird", true},
        {"/home/a/.thunderbird/p.default/Mail/Local Folders/DEFAULT_EMAIL_QUARANTINE_LOCATION", "/home/a/.thunderbird",
         true},
        {"/home/a/.thunderbird/p.default/Mail/Local Folders/Inbox", "/home/a/.thunderbird", false},
        {"/home/a/.thunderbird/p.default/Mail/Local Folders/Junk.msf", "/home/a/.thunderbird", false},
        // KMail (lower case, subfolders in .<name>.directory) and Claws Mail's MH folders.
        {"/home/a/.local/share/local-mail/trash/cur/1", "/home/a/.local/share/local-mail", true},
        {"/home/a/.local/share/local-mail/.drafts.directory/old/cur/1", "/home/a/.local/share/local-mail", true},
        {"/home/a/.local/share/local-mail/inbox/cur/1", "/home/a/.local/share/local-mail", false},
        {"/home/a/Mail/draft/3", "/home/a/Mail", true},
        {"/home/a/Mail/inbox/3", "/home/a/Mail", false},
        // Only what lies below the mail store counts.
        {"/home/Trash/a/Maildir/cur/1", "/home/Trash/a/Maildir", false},
        {"/home/a/Documents/Junk/1", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isIgnoredEmail(c.path, c.mailFolder, kQuarantineMailboxKey), c.expected);
    }
}

TEST(DetectionRulesTest, AShortDetectionLineIsNoDetection)
{
    // A detection needs a path, the separator ": ", a signature and the ending " FOUND". In "x:
    // FOUND" the separator and the ending share one space, so no signature is left between them; a
    // parser that subtracted both lengths without checking would wrap around.
    for (const char* line : {"", ":", " FOUND", ": FOUND", "x: FOUND", ": Sig FOUND", "/p: Sig", "/p Sig FOUND"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(parseDetectionLine(line), std::nullopt);
    }
    // The path itself contains ": ", so the split must be at the last separator. Splitting at the
    // first would give the path "/a" and the signature "b/c: Sig".
    const auto parsed = parseDetectionLine("/a: b/c: Sig FOUND");
    // ASSERT rather than EXPECT, because the lines below dereference the optional.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->path, "/a: b/c");
    EXPECT_EQ(parsed->signature, "Sig");
}

TEST(DetectionRulesTest, ItemIDsAreFreshUppercaseVersion4UUIDs)
{
    // 8-4-4-4-12 upper-case hexadecimal digits, version 4, variant 10xx.
    const auto wellFormed = [](const std::string& id) {
        // 32 digits and 4 dashes make 36 characters. Checking this first also keeps the fixed
        // indexes 14 and 19 below within the string.
        if (id.size() != 36)
            return false;
        for (std::size_t i = 0; i < id.size(); ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            // Comparing the two conditions catches both a missing dash and one in the wrong place.
            if (dash != (id[i] == '-'))
                return false;
            if (!dash && std::string_view("0123456789ABCDEF").find(id[i]) == std::string_view::npos)
                return false;
        }
        // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth,
        // where the variant bits 10xx allow only 8, 9, A or B.
        return id[14] == '4' && std::string_view("89AB").find(id[19]) != std::string_view::npos;
    };
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = newItemID();
        EXPECT_TRUE(wellFormed(id)) << id;
        seen.insert(id);
    }
    // A set drops duplicates, so its size equals the number of rounds only if no ID was repeated.
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace ov
