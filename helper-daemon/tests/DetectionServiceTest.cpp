// Detection handling end to end: the real daemon, the real engine with the test signatures, the
// scan-log store on disk, and the test clients as the main application, the command-line program
// and the UI helper agent; the file services as root and as the test user.
#include "helper-daemon/DetectionFilterLists.h"
#include "helper-daemon/DetectionService.h"
#include "helper-daemon/FileServices.h"
#include "testsupport/SignedDefinitions.h"
#include "testsupport/DaemonTestSupport.h"

#include "foundation/data/OVDataAES.h"
#include "foundation/downloads/OVDefinitionsFile.h"
#include "foundation/data/OVFileDigest.h"
#include "foundation/logstore/OVLogger.h"
#include "foundation/settings/OVSettingsKeys.h"
#include "platform/log/Log.h"
#include "platform/paths/Paths.h"
#include "platform/plist/Utf8.h"
#include "platform/plist/PropertyList.h"
#include "platform/security/authorization/ExternalForm.h"
#include "platform/security/codesign/CodeSignature.h"
#include "platform/security/codesign/tests/CodesignTestSupport.h"
#include "platform/xattr/ExtendedAttributes.h"
#include "scanning/EngineInstallation.h"
#include "scanning/PathText.h"
#include "testsupport/AwkwardNames.h"
#include "testsupport/Command.h"
#include "testsupport/DaemonEngine.h"
#include "testsupport/EngineFixture.h"

#include <fmt/format.h>

#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include <cctype>
#include <fstream>
#include <thread>
#include <map>
#include <set>
#include <span>

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace ov::protocols;
using namespace ov::daemon_test;

// Both prefixes end in the blank before the arguments, so cutting off the prefix's length leaves
// the first argument at position 0. They have to match the client's printed text exactly: with any
// difference the parsers below return an empty list instead of an error.
constexpr std::string_view kScanLine = "callback infectionFound:forScan:scanLogID:withCurrentPath: ";
constexpr std::string_view kAgentLine = "callback infectionFound:infectionName:inFile:withStatus:andScanLogID: ";

// One infectionFound:forScan:… call-back as the test client prints it.
struct Told {
    std::string scanID;
    // Equal to originalPath when the item was left in place, and a path in the quarantine folder
    // after a move.
    std::string currentPath;
    std::string originalPath;
    // The tests below meet 0 for an item only recorded, 1 for one in quarantine, 2 for one in a
    // Trash, 3 for one that is no longer the detected file and 5 for a move that failed. The
    // default -1 is none of these.
    std::int64_t state = -1;
    std::string displayName;
    std::string signature;
    std::string itemID;
};

// Splits at each bar and keeps empty fields, so that the positions stay fixed: "a||c t=5" gives
// "a", "" and "c". A text without the time ending is split whole, because rfind then returns npos
// and substr takes everything.
std::vector<std::string> fieldsOf(std::string_view text)
{
    // Without the client's " t=<ns>" ending.
    text = text.substr(0, text.rfind(" t="));
    std::vector<std::string> fields;
    for (std::size_t at = 0;;) {
        const auto bar = text.find('|', at);
        // Without a further bar the rest of the text is the last field. Text that ends in a bar
        // therefore still yields a final empty field, and the result holds at least one field even
        // for empty text.
        fields.emplace_back(text.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at));
        if (bar == std::string_view::npos)
            return fields;
        at = bar + 1;
    }
}

// A field as the test client prints it ("%XX" for "%", "|" and control characters) turned back.
std::string unfielded(std::string_view text)
{
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Both digits must be there: for "%7C" at position 0 the test is 2 < 3, while a cut "%7"
        // is copied as it stands. Digits that are not hexadecimal make std::stoi throw, which
        // fails the test.
        if (text[at] == '%' && at + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(at + 1, 2)), nullptr, 16)));
            // Two here and one from the loop's own step pass the three characters of an escape, so
            // "a%7Cb" becomes "a|b". A decoded "%" is not looked at again.
            at += 2;
            continue;
        }
        out.push_back(text[at]);
    }
    return out;
}

// Keeps the order in which the client printed the lines, which tests rely on when they index the
// result. Lines of other scans are passed over, so several scans can share one client.
std::vector<Told> toldOf(std::span<const std::string> lines, std::string_view scanID)
{
    std::vector<Told> told;
    for (const std::string& line : lines) {
        if (!line.starts_with(kScanLine))
            continue;
        // For "Quarantined 1 /q/x|/t/x|1|x|Sig|ID t=5" the first blank is at 11 and the second at
        // 13, so the fields start at 14. Blanks inside a path do no harm, as the search stops at
        // the second one, but a scan ID must not hold a blank.
        std::string_view rest = std::string_view(line).substr(kScanLine.size());
        const auto blank = rest.find(' ');
        const std::string id(rest.substr(0, blank));
        rest = rest.substr(rest.find(' ', blank + 1) + 1);  // past the scan log ID
        const auto fields = fieldsOf(rest);
        // A line with another number of fields is dropped without a word. The callers compare
        // counts, so such a line shows up there as one item too few.
        if (id != scanID || fields.size() != 6)
            continue;
        // Decoding comes after the split: a bar in a file name travels as "%7C" and cannot add a
        // field. The signature and the item ID are kept as printed.
        told.push_back({id, unfielded(fields[0]), unfielded(fields[1]), std::stoll(fields[2]), unfielded(fields[3]),
                        fields[4], fields[5]});
    }
    return told;
}

// Parses all the lines heard so far, from every run of the scan ID. Tests poll it inside waitFor
// until the count they expect is there.
std::vector<Told> toldOf(const Program& client, std::string_view scanID)
{
    return toldOf(client.lines, scanID);
}

// What the client had been told of `scanID` when it heard the scan's `nth` end (nothing when it
// has not heard it): every item of a scan comes before its end.
std::vector<Told> toldBeforeEnd(const Program& client, std::string_view scanID, std::size_t nth = 1)
{
    // The blank after the ID ends the match, so that an ID which is the beginning of a longer one
    // is not taken for it.
    const std::string end = "callback scan:finishedWithStatus: " + std::string(scanID) + " ";
    // The count goes down only on a matching line, since && evaluates its right side only then.
    // With nth = 2 the first end takes it to 1 and the second to 0. The result then covers all
    // lines before the second end, the first run's items included. nth must be at least 1.
    for (std::size_t at = 0; at < client.lines.size(); ++at)
        if (client.lines[at].starts_with(end) && --nth == 0)
            return toldOf(std::span(client.lines).first(at), scanID);
    return {};
}

// The agent's lines: signature|file|state|scan log ID.
std::vector<std::vector<std::string>> agentToldOf(const Program& agent)
{
    // The fields stay in their printed form, without unfielded, so a comparison with a plain path
    // holds only for names that need no escape, such as evil.bin.
    std::vector<std::vector<std::string>> told;
    for (const std::string& line : agent.lines)
        if (line.starts_with(kAgentLine))
            told.push_back(fieldsOf(std::string_view(line).substr(kAgentLine.size())));
    return told;
}

// The search goes on behind the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty, because an empty text is found at every position and
// the loop would not end.
void replaceAll(std::string& text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// SetUp lays out everything on disk but starts no daemon. A test can therefore add settings,
// signatures, definitions or environment first and then call start(), or startDaemon() with its
// own arguments followed by connect().
class DetectionServiceTest : public HelperToolTest {
protected:
    void SetUp() override
    {
        // The base class prepares root_ first. The mode 0755 set next lets clients that run as
        // another user pass through the root folder to the paths below it.
        HelperToolTest::SetUp();
        ::chmod(root_.path().c_str(), 0755);
        const auto engine = daemon_test::installEngineWithTestSignatures(paths_);
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with an
        // engine that could not be installed.
        ASSERT_TRUE(engine) << engine.error().reason;

        // The scan targets' settings of the scan user (root, the caller).
        Dictionary quarantined{{std::string(kQuarantineInfectedKey), Value(true)}};
        Dictionary plain{{std::string(kQuarantineInfectedKey), Value(false)}};
        // The keys are scan IDs: a test chooses the handling by the ID it passes to runScan.
        // "Quarantined" has items moved and "Plain" has them only recorded. An ID such as
        // "Vigrel-1" has no entry here.
        Dictionary scanSettings{{"Quarantined", Value(quarantined)}, {"Plain", Value(plain)}};
        fs::create_directories(paths_.settingsUsers());
        ASSERT_TRUE(writePropertyListFile(paths_.settingsUsers() / "root.plist",
                                          Value(Dictionary{{std::string(kScanSettingsKey), Value(scanSettings)}}),
                                          PropertyListFormat::Xml));
        // Made before the daemon runs, because some tests put files into the folder or take its
        // device number ahead of start().
        fs::create_directories(paths_.quarantine());

        // The texts before the marker differ, so that a restore which swapped two files would
        // show. The first two share the name evil.bin to force a clash in the quarantine folder.
        // The third lies in a bundle, which is expected to move as a whole. Tests use the
        // positions 0, 1 and 2.
        infected_ = {tree("a/evil.bin", "first "), tree("b/evil.bin", "second "),
                     tree("Evil.app/Contents/Linux/evil", "bundled ")};
        root_.writeFile("tree/Evil.app/Contents/Info.plist", "<plist/>");
        // A file without a marker, as the control that must still be there after a quarantining
        // scan of the whole tree.
        root_.writeFile("tree/clean.txt", "clean");
    }

    // Appending the marker is what makes the engine detect the file; `text` only tells one file's
    // content from another's.
    fs::path tree(const std::string& name, const std::string& text)
    {
        return root_.writeFile("tree/" + name, text + std::string(ov::testing::kTestMarker));
    }

    // The proxy is built on the connection, so the connection has to exist first. The kill test
    // calls this a second time, after it has dropped both in the opposite order.
    void start()
    {
        startDaemon();
        connection_ = connect();
        proxy_.emplace(*connection_);
    }

    // Returns the error of starting the scan, or nothing when it was accepted. The answer does not
    // mean that the scan is over, so tests wait for the finishedWithStatus call-back or for the
    // items before they look at results.
    std::optional<Error> runScan(const std::string& scanID, std::vector<std::string> paths)
    {
        auto answer = await<std::optional<Error>>([&](auto onAnswer) {
            proxy_->runScan(scanID, "", std::move(paths), false, {}, {}, false, std::nullopt, false, true, false,
                            std::nullopt, "tests", ownForm(), std::move(onAnswer));
        });
        EXPECT_TRUE(answer);
        // A call without an answer becomes an error rather than an empty optional, so that
        // EXPECT_FALSE(runScan(...)) cannot pass when the daemon stayed silent.
        return answer ? std::get<0>(*answer) : std::optional<Error>(Error{"test", 0, "no answer"});
    }

    // Asks the daemon to move the file, as a client does, over the test's own connection. As in
    // runScan, an absent answer counts as an error.
    std::optional<Error> move(const fs::path& from, const fs::path& to)
    {
        auto answer = await<std::optional<Error>>([&](auto a) { proxy_->moveFile(from, to, std::move(a)); });
        EXPECT_TRUE(answer);
        return answer ? std::get<0>(*answer) : std::optional<Error>(Error{"test", 0, "no answer"});
    }

    // The saved record of an item, waiting until the store has it.
    std::optional<OVLoggerInfectedItem> record(const std::string& itemID)
    {
        std::optional<OVLoggerInfectedItem> found;
        waitFor([&] {
            // The store is opened again at each poll, so a record that the daemon saves in the
            // meantime can be seen. If the wait runs out the result is empty, and the callers
            // assert on that before they use it.
            auto store = OVLogger::sharedInstanceReadOnlyFromPath(paths_.logs() / kLogStoreFileName);
            auto item = store->getInfectedItemWithID(itemID);
            if (item && *item)
                found = **item;
            return found.has_value();
        });
        return found;
    }

    // Whether the store on disk holds the item's record now (no waiting).
    bool savedNow(const std::string& itemID)
    {
        // Meant for use after a scan's end has been heard, to show that saving came before
        // telling. record() would hide a late save, because it waits for one.
        auto store = OVLogger::sharedInstanceReadOnlyFromPath(paths_.logs() / kLogStoreFileName);
        auto item = store->getInfectedItemWithID(itemID);
        return item && *item;
    }

    std::optional<std::string> itemIDOn(const fs::path& path)
    {
        // Empty when the attribute is absent and also when it cannot be read, for instance because
        // the file is gone. The value is the ID's bytes without a terminating zero.
        auto value = xattr::get(path, DetectionService::itemIDAttributeName());
        if (!value)
            return std::nullopt;
        return std::string(value->begin(), value->end());
    }

    // False when the definitions could not be signed and written, which the test takes as a build
    // without development keys and skips. Call it before start() if the daemon should begin with
    // these lists.
    bool writeDefinitions(const Dictionary& contents)
    {
        return writeSignedDefinitions(OVDefinitionsFile::builtIn(paths_), contents, work_.path());
    }

    // Initialised from root_, a base class member, which is complete before any member here is
    // constructed.
    const Paths paths_{root_.path()};
    ov::testing::TempDir work_{"ovdet"};
    std::vector<fs::path> infected_;
    // Declared ahead of the proxy built on it, so that the proxy is destroyed first: members go in
    // reverse order of declaration.
    std::unique_ptr<xpc::Connection> connection_;
    std::optional<HelperToolProxy> proxy_;
};

TEST_F(DetectionServiceTest, WithQuarantineEveryItemIsMovedMarkedRecordedAndToldAndComesBackWhole)
{
    // Read before the scan, because the files have left these paths when the contents are
    // compared. The bundle is not a key here, only the file inside it.
    std::map<fs::path, std::string> before;
    for (const fs::path& file : infected_)
        before[file] = ov::testing::readFile(file);
    start();
    // Both clients are connected before the scan begins, so that neither can miss a call-back. The
    // same scan must reach both of them.
    auto app = client("Orvanta", "Received connection from main app");
    auto cli = client("Quarn", "Received connection from command line tool");
    EXPECT_FALSE(runScan("Quarantined", {(root_ / "tree").string()}));
    ASSERT_TRUE(app->waitForLine("callback scan:finishedWithStatus: Quarantined 1")) << logText();
    ASSERT_TRUE(cli->waitForLine("callback scan:finishedWithStatus: Quarantined 1")) << logText();
    // Every item is moved, recorded, saved and told before the scan's end.
    ASSERT_EQ(toldBeforeEnd(*app, "Quarantined").size(), 3u) << logText();
    // toldBeforeEnd cuts the output at the end line, so these counts prove the order and not
    // merely that three items arrived at some time.
    ASSERT_EQ(toldBeforeEnd(*cli, "Quarantined").size(), 3u) << logText();
    for (const Told& told : toldOf(*app, "Quarantined"))
        EXPECT_TRUE(savedNow(told.itemID)) << told.originalPath;

    const fs::path bundle = root_ / "tree/Evil.app";
    // A set, since the order of detection is not part of the expectation. Whichever evil.bin is
    // moved first keeps its name and the other becomes evil.bin.1.
    std::set<fs::path> quarantined;
    for (const Told& told : toldOf(*app, "Quarantined")) {
        SCOPED_TRACE(told.originalPath);
        EXPECT_EQ(told.state, 1);
        EXPECT_EQ(told.signature, ov::testing::kTestSignatureName);
        EXPECT_EQ(told.displayName, fs::path(told.originalPath).filename());
        const fs::path current = told.currentPath;
        EXPECT_EQ(current.parent_path(), paths_.quarantine());
        quarantined.insert(current.filename());
        EXPECT_EQ(itemIDOn(current), told.itemID) << "the quarantined item carries its ID";
        // symlink_status does not follow links, so a dangling link left at the original place
        // would count as still there, where a plain exists() would miss it.
        EXPECT_FALSE(fs::exists(fs::symlink_status(told.originalPath)));
        const auto saved = record(told.itemID);
        ASSERT_TRUE(saved) << logText();
        EXPECT_EQ(saved->currentState, 1);
        EXPECT_EQ(saved->currentPath, told.currentPath);
        EXPECT_EQ(saved->originalPath, told.originalPath);
        EXPECT_EQ(saved->infectionName, told.signature);

        // A restore to the original place brings back the same bytes.
        EXPECT_FALSE(move(current, told.originalPath));
        // The detected file lies inside the bundle, but the told path is the bundle itself. A
        // lookup of that path in `before` would insert an empty text, so the comparison goes
        // through infected_[2], the file's own path.
        if (told.originalPath == bundle.string())
            EXPECT_EQ(ov::testing::readFile(bundle / "Contents/Linux/evil"), before[infected_[2]]);
        else
            EXPECT_EQ(ov::testing::readFile(told.originalPath), before[told.originalPath]);
    }
    EXPECT_EQ(quarantined, (std::set<fs::path>{"evil.bin", "evil.bin.1", "Evil.app"}))
        << "two items of one name get two names; the bundle goes whole";
    EXPECT_TRUE(fs::exists(root_ / "tree/clean.txt"));
    const auto cliTold = toldOf(*cli, "Quarantined");
    EXPECT_EQ(cliTold.front().state, 1) << "the command-line program is told after the main application";
}

TEST_F(DetectionServiceTest, AwkwardNamesAreQuarantinedRecordedToldAndRestoredByteForByte)
{
    // One file per awkward name, all of the same bytes, which a one-line hash database detects.
    const std::string bytes = "bytes that a one-line hash database calls malware\n";
    // This local name hides the fixture's tree() function for the rest of the test. Files here are
    // written without the marker, since the hash alone must detect them.
    const fs::path tree = root_ / "awkward";
    std::vector<fs::path> expected = ov::testing::writeAwkwardTree(tree, bytes);
    // One digest serves for all files because their bytes are the same.
    auto digest = OVFileDigest::md5(expected.front());
    ASSERT_TRUE(digest);
    ov::testing::ContainerSpec spec;
    // A hash database line is the MD5 digest, the file size and the signature name, joined by
    // colons. The text above is 50 bytes long, so the line reads
    // "<digest>:50:Orvanta.Test.Awkward". The "innocent" and "harmless" files differ in size and
    // content and cannot match.
    spec.files = {{"Orvanta.hdb", *digest + ":" + std::to_string(bytes.size()) + ":Orvanta.Test.Awkward\n"}};
    ov::testing::buildSignatureContainer(paths_.engineDatabases(), spec);
    // A folder whose name holds a line break and then the path of a clean file: the piece after the
    // break would name that file. The file inside is malware and is reported under its own name.
    const fs::path victim = root_.writeFile("awkward/victim.txt", "innocent");
    expected.push_back(root_.writeFile("awkward/y\n" + victim.string(), bytes));
    // A clean file whose name only looks like an engine line.
    root_.writeFile("awkward/clean: Orvanta.Test.Awkward FOUND", "harmless");

    start();
    auto app = client("Orvanta", "Received connection from main app");
    EXPECT_FALSE(runScan("Quarantined", {tree.string()}));
    ASSERT_TRUE(app->waitForLine("callback scan:finishedWithStatus: Quarantined 1")) << logText();
    // Every detection has reached the daemon before the end is told.
    EXPECT_EQ(logCount("Detection for scan Quarantined"), expected.size()) << logText();
    ASSERT_TRUE(waitFor([&] { return toldOf(*app, "Quarantined").size() >= expected.size(); })) << logText();
    const std::vector<Told> told = toldOf(*app, "Quarantined");

    std::vector<std::string> originals;
    // pathFromText turns the told text back into the name's raw bytes, so the comparison is made
    // on bytes and not on a form made for display.
    for (const Told& item : told)
        originals.push_back(pathFromText(item.originalPath));
    std::vector<std::string> wanted;
    for (const fs::path& file : expected)
        wanted.push_back(file.string());
    // Sorted vectors instead of sets: a file told twice or left out changes the length and fails
    // the comparison, while the order of detection does not matter.
    std::sort(originals.begin(), originals.end());
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(originals, wanted) << "each name once, under its own bytes\n" << logText();

    // A hard link and its file are one inode, which carries one item-ID attribute: the later move's.
    std::map<ino_t, std::set<std::string>> idsOfInode;
    // Gathered in a pass of its own, because the next loop moves items out of the quarantine as it
    // goes. The inode number alone is enough as a key, as all the items lie in one folder. Two
    // linked names with the IDs A and B give one entry {A, B}.
    for (const Told& item : told) {
        struct stat info {};
        if (::stat(pathFromText(item.currentPath).c_str(), &info) == 0)
            idsOfInode[info.st_ino].insert(item.itemID);
    }
    for (const Told& item : told) {
        const fs::path original = pathFromText(item.originalPath);
        const fs::path current = pathFromText(item.currentPath);
        SCOPED_TRACE(log::loggable(original.string()));
        EXPECT_EQ(item.originalPath, pathToText(original.string()));
        EXPECT_EQ(item.state, 1);
        EXPECT_EQ(item.signature, "Orvanta.Test.Awkward");
        // The display name may differ from the real name's bytes, so it is compared with the
        // displayable form. The way back to the file is the path text, which pathFromText decodes.
        EXPECT_EQ(item.displayName, displayableUtf8(original.filename().string()));
        EXPECT_EQ(current.parent_path(), paths_.quarantine());
        EXPECT_EQ(ov::testing::readFile(current), bytes);
        EXPECT_FALSE(fs::exists(fs::symlink_status(original)));
        struct stat info {};
        ASSERT_EQ(::stat(current.c_str(), &info), 0);
        const std::optional<std::string> marked = itemIDOn(current);
        ASSERT_TRUE(marked);
        EXPECT_TRUE(idsOfInode[info.st_ino].contains(*marked));
        // With two IDs on one inode both names show the ID written last, so equality can be asked
        // only of items with an inode to themselves. For the others the check above, that the mark
        // is one of the set, is all that holds.
        if (idsOfInode[info.st_ino].size() == 1) {
            EXPECT_EQ(*marked, item.itemID);
        }
        const auto saved = record(item.itemID);
        ASSERT_TRUE(saved) << logText();
        EXPECT_EQ(saved->currentPath, item.currentPath);
        EXPECT_EQ(saved->originalPath, item.originalPath);
        EXPECT_EQ(saved->currentState, 1);
        // The restore, as the main application asks for it, brings back the same bytes.
        EXPECT_FALSE(move(current, original));
        EXPECT_EQ(ov::testing::readFile(original), bytes);
    }
    // The file that the piece after the line break would have named is neither told, as the
    // comparison of names showed, nor changed.
    EXPECT_EQ(ov::testing::readFile(victim), "innocent");
    EXPECT_TRUE(fs::exists(tree / "clean: Orvanta.Test.Awkward FOUND"));
}

TEST_F(DetectionServiceTest, AnItemOnAnotherFileSystemIsCopiedAndOneOnAReadOnlyMediumStaysWithState5)
{
    const fs::path medium = root_ / "medium";
    fs::create_directories(medium);
    // Mounting needs privileges that a container or a plain user may lack, in which case the test
    // is skipped and not failed.
    if (::mount("tmpfs", medium.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here";
    // Built after the mount has succeeded, so its destructor also runs when an ASSERT leaves the
    // test early. MNT_DETACH takes the mount out of the tree at once, even if the daemon still has
    // a file open on it.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{medium};
    struct stat mediumInfo {}, quarantineInfo {};
    ASSERT_EQ(::stat(medium.c_str(), &mediumInfo), 0);
    ASSERT_EQ(::stat(paths_.quarantine().c_str(), &quarantineInfo), 0);
    // The precondition of the whole test: a rename cannot cross devices, so different device
    // numbers force the path that copies the item and then removes the original.
    ASSERT_NE(mediumInfo.st_dev, quarantineInfo.st_dev) << "the devices differ";
    const std::string bytes = std::string(300000, 'm') + std::string(ov::testing::kTestMarker);
    std::ofstream(medium / "copied.bin") << bytes;
    start();
    auto app = client("Orvanta", "Received connection from main app");
    EXPECT_FALSE(runScan("Quarantined", {(medium / "copied.bin").string()}));
    // The copy on the move queue ends before the scan's end is told.
    ASSERT_TRUE(app->waitForLine("callback scan:finishedWithStatus: Quarantined 1")) << logText();
    ASSERT_EQ(toldBeforeEnd(*app, "Quarantined").size(), 1u) << logText();
    const Told moved = toldOf(*app, "Quarantined")[0];
    EXPECT_TRUE(savedNow(moved.itemID)) << "its record is saved before the end too";
    EXPECT_EQ(moved.state, 1);
    EXPECT_EQ(moved.currentPath, (paths_.quarantine() / "copied.bin").string());
    EXPECT_EQ(ov::testing::readFile(moved.currentPath), bytes);
    // The ID mark must be on the copy as well, since a copy is a new file and does not carry the
    // mark unless it is set there.
    EXPECT_EQ(itemIDOn(moved.currentPath), moved.itemID);
    EXPECT_FALSE(fs::exists(medium / "copied.bin"));
    const auto saved = record(moved.itemID);
    ASSERT_TRUE(saved) << logText();
    EXPECT_EQ(saved->currentState, 1);

    // A read-only medium: the copy is taken back, the item stays, and it is told as failed.
    std::ofstream(medium / "stuck.bin") << bytes;
    // Remounted only after stuck.bin has been written. The file can still be read and copied, but
    // the original cannot be removed, so finishing the move would leave the item in two places.
    ASSERT_EQ(::mount("tmpfs", medium.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    EXPECT_FALSE(runScan("Quarantined", {(medium / "stuck.bin").string()}));
    // The scan ID is used a second time, so the second end line is the one to wait for. The list
    // runs on from the first scan: position 0 is copied.bin and position 1 is stuck.bin.
    ASSERT_TRUE(waitFor([&] { return !toldBeforeEnd(*app, "Quarantined", 2).empty(); })) << logText();
    ASSERT_EQ(toldBeforeEnd(*app, "Quarantined", 2).size(), 2u) << "the failed move is told before the end";
    const Told stuck = toldOf(*app, "Quarantined")[1];
    EXPECT_EQ(stuck.state, 5);
    EXPECT_EQ(stuck.currentPath, (medium / "stuck.bin").string());
    EXPECT_EQ(ov::testing::readFile(medium / "stuck.bin"), bytes);
    // With the copy undone, the item is in exactly one place, its original one, which is also the
    // path that was told.
    EXPECT_FALSE(fs::exists(paths_.quarantine() / "stuck.bin"));
    const auto failed = record(stuck.itemID);
    ASSERT_TRUE(failed) << logText();
    EXPECT_EQ(failed->currentState, 5);
    EXPECT_EQ(logCount("An error occurred moving the file"), 1u);
}

// ---- A kill at any step of a quarantine move, and what the next start makes of it ----

enum class MoveKind { FileAcrossFileSystems, FolderAcrossFileSystems, FileOnOneFileSystem };

// One row of the table below: where the daemon is killed and what the next start must make of it.
// The two flags and the settled line are expectations, while kind and point set up the run.
struct QuarantineKillCase {
    const char* name;
    MoveKind kind;
    const char* point;          // the kill point; see platform/testhook
    bool endsInQuarantine;      // else the item stays at its original place
    const char* settledLine;    // the start's line for the move's record
    bool leavesPartialCopy;     // the start also removes an unfinished copy
};

// GoogleTest finds this function by its argument's type and uses it for parameters in its
// messages; without it the struct would be printed as raw bytes.
void PrintTo(const QuarantineKillCase& killCase, std::ostream* out)
{
    *out << killCase.name;
}

class QuarantineKillTest : public DetectionServiceTest, public ::testing::WithParamInterface<QuarantineKillCase> {
protected:
    // The records of the item found at `original`, in every state.
    std::vector<OVLoggerInfectedItem> recordsOf(const fs::path& original)
    {
        std::vector<OVLoggerInfectedItem> found;
        auto store = OVLogger::sharedInstanceReadOnlyFromPath(paths_.logs() / kLogStoreFileName);
        // Relies on Moving being the highest state value. A state added above it would not be
        // searched, and an item in it would look as if it had no record.
        for (std::int16_t state = 0; state <= static_cast<std::int16_t>(OVInfectedItemState::Moving); ++state) {
            auto items = store->getInfectedItemsInState(state);
            // A state that cannot be read is skipped, which can make the result too short. The
            // caller polls until exactly one record appears, so a passing failure only delays it.
            if (!items)
                continue;
            for (const OVLoggerInfectedItem& item : *items)
                if (item.originalPath == original.string())
                    found.push_back(item);
        }
        return found;
    }
};

// Runs a daemon into the kill point in the middle of a move, starts a second one on the same files
// and checks what it settled. Whatever the step, the item must be whole in exactly one place, with
// one record that names that place.
TEST_P(QuarantineKillTest, LeavesTheItemWholeInOnePlaceAndRecordedWhereItIs)
{
    const QuarantineKillCase& killCase = GetParam();
    const bool acrossFileSystems = killCase.kind != MoveKind::FileOnOneFileSystem;
    // "same" lies under the test root like the quarantine folder, so that a rename is enough
    // there; "medium" gets a file system of its own mounted on it.
    const fs::path medium = acrossFileSystems ? root_ / "medium" : root_ / "same";
    fs::create_directories(medium);
    // Declared before the mount, with an empty path that means nothing to undo. It is filled in
    // only when the mount has succeeded.
    struct Unmount {
        fs::path at;
        ~Unmount()
        {
            if (!at.empty())
                ::umount2(at.c_str(), MNT_DETACH);
        }
    } unmount;
    if (acrossFileSystems) {
        if (::mount("tmpfs", medium.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0)
            GTEST_SKIP() << "no tmpfs can be mounted here";
        unmount.at = medium;
    }
    // Several chunks of copying, so that a kill can fall in the middle of the copy.
    const std::string bytes = std::string(4 << 20, 'k') + std::string(ov::testing::kTestMarker);
    fs::path item = medium / "big.bin";
    // `item` is what gets moved and recorded, `payload` the file that is detected and compared.
    // They differ only for the folder case, where the whole bundle moves.
    fs::path payload = item;
    if (killCase.kind == MoveKind::FolderAcrossFileSystems) {
        item = medium / "Evil.app";
        payload = item / "Contents/Linux/evil";
        fs::create_directories(payload.parent_path());
        std::ofstream(item / "Contents/Info.plist") << "<plist/>";
    }
    std::ofstream(payload, std::ios::binary) << bytes;

    // Only this daemon gets the kill point. The later start() runs without one, so that it can
    // finish or undo the move.
    startDaemon(killedAt(killCase.point));
    connection_ = connect();
    proxy_.emplace(*connection_);
    // The start of the scan is answered before the move reaches the kill point, so a clean answer
    // is expected here although the daemon dies soon after.
    EXPECT_FALSE(runScan("Quarantined", {item.string()}));
    ASSERT_TRUE(waitForKillAt(killCase.point)) << logText();
    // Both belong to the dead daemon. The proxy goes before the connection it is built on, and
    // start() then makes new ones.
    proxy_.reset();
    connection_.reset();

    start();
    std::vector<OVLoggerInfectedItem> records;
    // One record that is no longer Moving means that the record saved before the kill was updated.
    // A second record added beside it would keep the count at two and let the wait run out.
    ASSERT_TRUE(waitFor([&] {
        records = recordsOf(item);
        return records.size() == 1 && records[0].currentState != static_cast<std::int16_t>(OVInfectedItemState::Moving);
    })) << "the record saved before the move is settled\n" << logText();
    const OVLoggerInfectedItem& record = records[0];
    // The quarantine folder held nothing before, so the item would take its own name there,
    // without a number added.
    const fs::path quarantined = paths_.quarantine() / item.filename();
    for (const auto& entry : fs::directory_iterator(paths_.quarantine()))
        EXPECT_FALSE(isPartialCopyName(entry.path().filename().string())) << "no partial copy is left";
    // The original is set aside under a name with this beginning while it is being removed; the
    // next start has to clear such a remainder away.
    for (const auto& entry : fs::directory_iterator(medium))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".orvanta-removing-")) << entry.path();
    EXPECT_EQ(logCount(killCase.settledLine), 1u) << logText();
    EXPECT_EQ(logCount("Removed the unfinished quarantine copy"), killCase.leavesPartialCopy ? 1u : 0u) << logText();

    // The same two paths change roles with the expected outcome, so the checks below serve both
    // for a completed and for an undone move.
    const fs::path kept = killCase.endsInQuarantine ? quarantined : item;
    const fs::path gone = killCase.endsInQuarantine ? item : quarantined;
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << "the item is in exactly one place";
    EXPECT_EQ(ov::testing::readFile(killCase.kind == MoveKind::FolderAcrossFileSystems
                                        ? kept / "Contents/Linux/evil"
                                        : kept),
              bytes)
        << "and whole";
    EXPECT_EQ(record.currentPath, kept.string()) << "recorded where it is";
    if (killCase.endsInQuarantine) {
        EXPECT_EQ(record.currentState, 1);
        EXPECT_EQ(itemIDOn(quarantined), record.infectedItemID);
    } else {
        // A move that did not happen ends as a failed one, with state 5. The mark must be gone
        // too, since the daemon reads a known ID on a file outside the quarantine as a sign that
        // the user restored it, and an on-access scan would then leave it alone. This matters most
        // for a kill after marking and before the rename.
        EXPECT_EQ(record.currentState, 5);
        EXPECT_FALSE(itemIDOn(item)) << "an item never moved does not pass for a restored one";
    }
}

// The cases follow the steps of a move. Across file systems the move is completed only when the
// original has been removed or set aside; before that the copy is dropped and the item stays. On
// one file system the rename decides. An unfinished copy is expected only at move-copying#3 and
// move-copied, where the copy still has its temporary name; at move-placed it already has the
// final one.
INSTANTIATE_TEST_SUITE_P(
    AtEveryStep, QuarantineKillTest,
    ::testing::Values(
        QuarantineKillCase{"CopyRecordedNotStarted", MoveKind::FileAcrossFileSystems, "quarantine-recorded", false,
                           "did not happen: it stays in place", false},
        QuarantineKillCase{"DuringTheCopy", MoveKind::FileAcrossFileSystems, "move-copying#3", false,
                           "did not happen: it stays in place", true},
        QuarantineKillCase{"CopyWholeUnderItsTemporaryName", MoveKind::FileAcrossFileSystems, "move-copied", false,
                           "did not happen: it stays in place", true},
        QuarantineKillCase{"CopyNamedOriginalStillThere", MoveKind::FileAcrossFileSystems, "move-placed", false,
                           "the original is still in place", false},
        QuarantineKillCase{"OriginalRemovedRecordNotUpdated", MoveKind::FileAcrossFileSystems, "move-source-removed",
                           true, "Completed the quarantine of", false},
        QuarantineKillCase{"FolderCopyNamedOriginalStillThere", MoveKind::FolderAcrossFileSystems, "move-placed", false,
                           "the original is still in place", false},
        QuarantineKillCase{"FolderOriginalGoing", MoveKind::FolderAcrossFileSystems, "move-source-aside", true,
                           "Completed the quarantine of", false},
        QuarantineKillCase{"RenameRecordedNotMade", MoveKind::FileOnOneFileSystem, "quarantine-recorded", false,
                           "did not happen: it stays in place", false},
        QuarantineKillCase{"MarkedNotRenamed", MoveKind::FileOnOneFileSystem, "quarantine-marked", false,
                           "did not happen: it stays in place", false},
        QuarantineKillCase{"RenamedRecordNotUpdated", MoveKind::FileOnOneFileSystem, "quarantine-renamed", true,
                           "Completed the quarantine of", false}),
    [](const ::testing::TestParamInfo<QuarantineKillCase>& info) { return std::string(info.param.name); });

TEST_F(DetectionServiceTest, AtStartAnUnrecordedQuarantinedItemIsRecordedAndAnUnfinishedCopyRemoved)
{
    // What a daemon that saved no record (before records came first) or was cut in a copy left.
    const fs::path orphan = paths_.quarantine() / "orphan.bin";
    std::ofstream(orphan) << "kept";
    const std::string id = "5A0C2F8E-4B5D-4C1E-9D2A-6F3B8E7C1A90";
    // The mark is all that identifies the orphan: the start must take the record's ID from it. The
    // span covers the characters of the ID without a terminating zero, as itemIDOn reads it back.
    ASSERT_TRUE(xattr::set(orphan, DetectionService::itemIDAttributeName(),
                           std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size())));
    const fs::path partial = paths_.quarantine() / ".orvanta-copy-0123456789abcdef0123456789abcdef";
    // Makes sure that the made-up name is one the daemon's own test accepts, so that the removal
    // below is not passed or failed by a wrong name.
    ASSERT_TRUE(isPartialCopyName(partial.filename().string()));
    std::ofstream(partial) << "torn";
    start();
    // Checked without waiting: the cleaning has to be done by the time start() returns with a
    // connection.
    EXPECT_FALSE(fs::exists(partial));
    const auto saved = record(id);
    ASSERT_TRUE(saved) << logText();
    EXPECT_EQ(saved->currentState, 1);
    EXPECT_EQ(saved->currentPath, orphan.string());
    EXPECT_EQ(ov::testing::readFile(orphan), "kept");
    EXPECT_EQ(logCount("Recorded the quarantined item"), 1u) << logText();
    EXPECT_EQ(logCount("Removed the unfinished quarantine copy"), 1u) << logText();

    // No client can give an item such a name in the quarantine.
    const fs::path mine = root_.writeFile("mine.bin", "mine");
    // The daemon removes files with such names when it starts, so an item moved in under one would
    // be lost then. The move is refused with EINVAL and the source stays where it was.
    const auto refused = move(mine, partial);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, EINVAL) << refused->reason;
    EXPECT_TRUE(fs::exists(mine));
}

TEST_F(DetectionServiceTest, DiskImagesStayAndAreToldAsNotActionedAndTheListShowsTheQuarantinedItem)
{
    const fs::path image = root_.writeFile("tree/disk.vmdk", "vm" + std::string(ov::testing::kTestMarker));
    start();
    auto app = client("Orvanta", "Received connection from main app");
    // The infected files first, then a long walk, so that the scan is still running when asked.
    EXPECT_FALSE(runScan("Quarantined", {image.string(), infected_[0].string(), "/usr"}));
    ASSERT_TRUE(waitFor([&] { return toldOf(*app, "Quarantined").size() == 2; })) << logText();
    const auto told = toldOf(*app, "Quarantined");
    // Items are told in the order of the paths given to runScan, so position 0 is the image and
    // position 1 the ordinary file.
    EXPECT_EQ(told[0].originalPath, image.string());
    EXPECT_EQ(told[0].state, 0) << "a disk image is not moved, but recorded and told";
    EXPECT_TRUE(fs::exists(image));
    EXPECT_EQ(told[1].state, 1);

    auto scans = await<xpc::WireDictionary, Dictionary, Dictionary, bool>(
        [&](auto a) { proxy_->getScansInProgress(std::move(a)); });
    ASSERT_TRUE(scans);
    // The first of the returned dictionaries maps the ID of each running scan to the array of its
    // items so far. A scan that had ended would not be found.
    const xpc::WireValue* list = std::get<0>(*scans).find("Quarantined");
    ASSERT_TRUE(list && list->asArray()) << "the scan is still running";
    ASSERT_EQ(list->asArray()->size(), 2u);
    // Position 1 is again the quarantined file. Its currentState must be 1, which shows that the
    // list holds the item as it was after the move and not as it was when detected.
    const xpc::CodedObject* item = (*list->asArray())[1].asCodedObject();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->className, "OVInfectedItem");
    const xpc::WireValue* state = item->values.find("currentState");
    ASSERT_TRUE(state);
    // A value that is not an integer becomes -1, which fails the comparison instead of
    // dereferencing an empty result.
    EXPECT_EQ(state->asInteger() ? *state->asInteger() : -1, 1) << "the listed item shows the quarantine";
    const xpc::WireValue* id = item->values.find("infectedItemID");
    ASSERT_TRUE(id && id->asString());
    EXPECT_EQ(*id->asString(), told[1].itemID);
    // Ends the long walk through /usr. The line awaited next is given without a status, because a
    // stopped scan's status is not what this test is about.
    ASSERT_TRUE(proxy_->stopScanningFilesForScanWithID("Quarantined"));
    ASSERT_TRUE(app->waitForLine("callback scan:finishedWithStatus: Quarantined")) << logText();
    ASSERT_TRUE(record(told[0].itemID));
}

TEST_F(DetectionServiceTest, WithoutQuarantineItemsAreOnlyRecordedAndToldToTheMainApplication)
{
    start();
    auto app = client("Orvanta", "Received connection from main app");
    // Connected from the beginning, although it should hear nothing of the first scans: that it
    // heard nothing proves something only if it was listening.
    auto cli = client("Quarn", "Received connection from command line tool");
    EXPECT_FALSE(runScan("Plain", {(root_ / "tree/a").string(), (root_ / "tree/b").string()}));
    ASSERT_TRUE(app->waitForLine("callback scan:finishedWithStatus: Plain 1")) << logText();
    ASSERT_EQ(toldBeforeEnd(*app, "Plain").size(), 2u) << logText();
    for (const Told& told : toldOf(*app, "Plain")) {
        SCOPED_TRACE(told.originalPath);
        EXPECT_EQ(told.state, 0);
        EXPECT_EQ(told.currentPath, told.originalPath);
        EXPECT_TRUE(fs::exists(told.originalPath));
        const auto saved = record(told.itemID);
        ASSERT_TRUE(saved) << logText();
        EXPECT_EQ(saved->currentState, 0);
    }
    // Has to come before the next step, which puts a file into this folder itself.
    EXPECT_TRUE(fs::is_empty(paths_.quarantine()));

    // An item already in the quarantine folder or in a Trash is told in that state.
    const fs::path quarantined = root_.writeFile("var/lib/orvanta/Quarantine/old", std::string(ov::testing::kTestMarker));
    // The folder layout alone, .local/share/Trash/files below a home folder, must be enough for
    // state 2; no Trash was used to put the file there.
    const fs::path trashed =
        root_.writeFile("home/ann/.local/share/Trash/files/old", std::string(ov::testing::kTestMarker));
    EXPECT_FALSE(runScan("Plain", {quarantined.string(), trashed.string()}));
    // Two items of the first scan and two of this one, as both use the ID "Plain" and toldOf
    // counts all runs.
    ASSERT_TRUE(waitFor([&] { return toldOf(*app, "Plain").size() == 4; })) << logText();
    std::map<std::string, std::int64_t> states;
    for (const Told& told : toldOf(*app, "Plain"))
        states[told.originalPath] = told.state;
    EXPECT_EQ(states[quarantined.string()], 1);
    EXPECT_EQ(states[trashed.string()], 2);
    EXPECT_TRUE(fs::exists(quarantined) && fs::exists(trashed));
    fs::remove(quarantined);

    // A later quarantining scan is told to the command-line program too; on that one connection
    // it arrives after anything of the first scan would have.
    EXPECT_FALSE(runScan("Quarantined", {(root_ / "tree/a").string()}));
    ASSERT_TRUE(waitFor([&] { return toldOf(*cli, "Quarantined").size() == 1; })) << logText();
    EXPECT_TRUE(toldOf(*cli, "Plain").empty());
}

TEST_F(DetectionServiceTest, OnAccessScansFollowTheRestoredTestAndTheGlobalSetting)
{
    start();
    auto app = client("Orvanta", "Received connection from main app");
    auto agent = client("Orvanta UI Helper", "Received connection from menu item");
    // Scan IDs that begin with "Vigrel-" are handled as on-access scans. They have no entry in the
    // scan settings of SetUp; whether items are moved follows the global setting written further
    // down.
    const fs::path first = infected_[0];
    const std::string bytes = ov::testing::readFile(first);

    // Not restored, quarantine not disabled: moved, and the agent is told.
    EXPECT_FALSE(runScan("Vigrel-1", {first.string()}));
    ASSERT_TRUE(waitFor([&] { return agentToldOf(*agent).size() == 1; })) << logText();
    // The scan log ID is not known to the test, so the fourth field is compared with itself. What
    // is really checked is the signature, the path and the state.
    EXPECT_EQ(agentToldOf(*agent)[0],
              (std::vector<std::string>{std::string(ov::testing::kTestSignatureName), first.string(), "1",
                                        agentToldOf(*agent)[0][3]}));
    const fs::path inQuarantine = paths_.quarantine() / "evil.bin";
    // Kept for the later steps: the restore leaves the mark on the file, and the daemon's log line
    // for the second detection names this ID.
    const auto id = itemIDOn(inQuarantine);
    ASSERT_TRUE(id) << logText();
    ASSERT_TRUE(record(*id)) << logText();

    // The user restores it; the next on-access detection leaves it and tells nobody.
    EXPECT_FALSE(move(inQuarantine, first));
    EXPECT_EQ(ov::testing::readFile(first), bytes);
    EXPECT_FALSE(runScan("Vigrel-2", {first.string()}));
    ASSERT_TRUE(waitFor([&] { return logCount("Looks like we already quarantined this item (" + *id + ")") == 1; }))
        << logText();

    // With on-access quarantine disabled: recorded, the agent told, nothing moved.
    Dictionary global{{std::string(kVigrelQuarantineDisabledKey), Value(true)}};
    // Written while the daemon runs, so the change must take effect at the next detection without
    // a restart.
    ASSERT_TRUE(writePropertyListFile(paths_.settings() / kGlobalSettingsFileName, Value(global), PropertyListFormat::Xml));
    // The second infected file is used because the first carries an ID mark and would be left in
    // place for that reason, whatever the setting says.
    EXPECT_FALSE(runScan("Vigrel-3", {infected_[1].string()}));
    // Waiting for at least two and then asking for exactly two lets a surplus line fail with a
    // clear message. If the restored item had been told, it would also have taken position 1.
    ASSERT_TRUE(waitFor([&] { return agentToldOf(*agent).size() >= 2; })) << logText();
    const auto told = agentToldOf(*agent);
    ASSERT_EQ(told.size(), 2u) << "the restored item was told to nobody";
    EXPECT_EQ(told[1][1], infected_[1].string());
    EXPECT_EQ(told[1][2], "0");
    EXPECT_TRUE(fs::exists(first)) << "the restored item stays";
    EXPECT_TRUE(fs::exists(infected_[1]));
    // The restore freed this name, so an infected_[1] moved by mistake would have landed here.
    EXPECT_FALSE(fs::exists(paths_.quarantine() / "evil.bin"));
    EXPECT_TRUE(toldOf(*app, "Vigrel-1").empty() && toldOf(*app, "Vigrel-3").empty())
        << "on-access detections go to the agent only";
}

TEST_F(DetectionServiceTest, ADetectedFileReplacedAfterTheEnginesVerdictIsNeitherWaitedOnNorMoved)
{
    // Two detected files whose names hold a line break, so that the runner hands them to the
    // engine as descriptors. The engine program becomes a wrapper that runs the engine and, once
    // that run has judged them, replaces them as their owner could: one by a named pipe nobody
    // writes to, one by a link to a file only root may read. The daemon hears of the detections
    // only after that.
    const fs::path secret = root_.writeFile("rootonly/secret", "root's");
    ::chmod((root_ / "rootonly").c_str(), 0700);
    const fs::path toPipe = tree("to a\npipe.bin", "first ");
    const fs::path toLink = tree("to a\nlink.bin", "second ");
    const fs::path clamscan = paths_.engineBin() / "clamscan";
    // Removed rather than overwritten: if the program is a link, writing would go through it and
    // change the file it points to.
    fs::remove(clamscan);
    // The wrapper notes the list of descriptors among its arguments, runs the real engine and
    // saves its status before it touches any file, so that the runner sees the engine's own
    // result. A database argument is added only if the caller gave none. readlink then turns each
    // descriptor entry into the file's path. A line break inside the path survives, since the
    // shell strips only trailing ones, and the quoted case patterns are compared literally.
    std::string script = R"(#!/bin/sh
list=
for a in "$@"; do case "$a" in --file-list=*descriptors-*) list="${a#--file-list=}";; esac; done
case " $* " in
  *" --database="*) /usr/bin/clamscan "$@";;
  *) /usr/bin/clamscan --database=@DATABASES@ "$@";;
esac
status=$?
if [ -n "$list" ]; then
  while IFS= read -r entry; do
    f=$(readlink "$entry")
    case "$f" in
      "@PIPE@") rm -f "$f"; mkfifo "$f";;
      "@LINK@") rm -f "$f"; ln -s "@SECRET@" "$f";;
    esac
  done < "$list"
fi
exit $status
)";
    // The paths are pasted into shell text, so they must hold no quotation mark, dollar sign,
    // backquote or backslash. @DATABASES@ stands outside quotes and must hold no blank either.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"@DATABASES@", paths_.engineDatabases().string()},
             {"@PIPE@", toPipe.string()},
             {"@LINK@", toLink.string()},
             {"@SECRET@", secret.string()}})
        replaceAll(script, name, value);
    std::ofstream(clamscan) << script;
    // A newly written file has no execute permission, and without it the daemon could not run the
    // wrapper.
    fs::permissions(clamscan, fs::perms(0755));
    start();
    auto app = client("Orvanta", "Received connection from main app");
    EXPECT_FALSE(runScan("Quarantined", {toPipe.string(), toLink.string()}));
    // Opening a named pipe for reading blocks until someone writes to it. A daemon that did so
    // would not tell the second item, and this wait would run out.
    ASSERT_TRUE(waitFor([&] { return toldOf(*app, "Quarantined").size() == 2; })) << logText();
    EXPECT_TRUE(version(*connection_)) << "the daemon still serves";
    for (const Told& told : toldOf(*app, "Quarantined")) {
        SCOPED_TRACE(told.originalPath);
        EXPECT_EQ(told.state, 3) << "what the engine detected is gone";
        EXPECT_EQ(told.currentPath, told.originalPath);
        const auto saved = record(told.itemID);
        ASSERT_TRUE(saved) << logText();
        EXPECT_EQ(saved->currentState, 3);
    }
    // The replacements themselves must be untouched: the pipe and the link are still in place, and
    // the file behind the link was neither moved nor changed.
    EXPECT_TRUE(fs::is_fifo(toPipe));
    EXPECT_TRUE(fs::is_symlink(toLink));
    EXPECT_EQ(ov::testing::readFile(secret), "root's");
    EXPECT_TRUE(fs::is_empty(paths_.quarantine())) << "nothing was moved";
    EXPECT_EQ(logCount("it is no longer the file the engine detected"), 2u) << logText();
}

TEST_F(DetectionServiceTest, IgnoredSignaturesAndTrustedDevelopersAreOnlyLogged)
{
    // The tool signs the file with the development certificates, and this is the team that must be
    // listed as trusted for its detection to be dropped.
    const std::string team(codesign::builtInTeamIdentifier());
    const Dictionary definitions{
        {"Version", Value(std::int64_t{1})},
        {"IgnoredSigs", Value(Array{Value(std::string(ov::testing::kSecondSignatureName))})},
        {"TrustedDeveloperIDs", Value(Array{Value(team)})}};
    if (!writeDefinitions(definitions))
        GTEST_SKIP() << "the build has no development keys to sign definitions with";
    // Carries the second marker, so it is detected under the second signature, the one on the
    // ignored list. The signed file matches the first signature, which is not ignored, so only its
    // signer can spare it.
    const fs::path ignored = root_.writeFile("tree/ignored.bin", "x" + std::string(ov::testing::kSecondMarker));
    const fs::path signed_ = root_.writeFile("tree/signed.bin", "y" + std::string(ov::testing::kTestMarker));
    const fs::path codesignKeys = fs::path(ORVANTA_TEST_BINARY_DIR) / "keys/codesign";
    ov::testing::signWithTool(signed_, {codesignKeys / "leaf-key.pem", codesignKeys / "leaf.pem",
                                        codesignKeys / "intermediate.pem"});
    start();
    auto app = client("Orvanta", "Received connection from main app");
    // infected_[0] is the control: it has the same signature as the signed file but no signer, so
    // it must still be handled.
    EXPECT_FALSE(runScan("Quarantined", {ignored.string(), signed_.string(), infected_[0].string()}));
    ASSERT_TRUE(app->waitForLine("callback scan:finishedWithStatus: Quarantined 1")) << logText();
    ASSERT_EQ(toldBeforeEnd(*app, "Quarantined").size(), 1u) << logText();
    EXPECT_EQ(toldOf(*app, "Quarantined")[0].originalPath, infected_[0].string());
    EXPECT_EQ(logCount("Ignoring detection in " + ignored.string() + " matching " +
                       std::string(ov::testing::kSecondSignatureName)),
              1u)
        << logText();
    // The line for a trusted developer goes on with a bracketed part after the signature name.
    // Only its beginning is checked, not what stands in it.
    EXPECT_EQ(logCount("Ignoring detection in " + signed_.string() + " matching " +
                       std::string(ov::testing::kTestSignatureName) + " : ("),
              1u)
        << logText();
    EXPECT_TRUE(fs::exists(ignored));
    EXPECT_TRUE(fs::exists(signed_));
}

TEST_F(DetectionServiceTest, MailInTheJunkOfAMaildirOrAThunderbirdProfileIsLeftAlone)
{
    // A person of the daemon's own user list whose home lies in the test's folder: its mail
    // stores are among the path classes' mail folders.
    const fs::path home = root_ / "home/alice";
    // Each line follows the passwd format, with the home folder in the sixth field. Alice's fifth
    // field is empty, which gives the two colons in a row.
    root_.writeFile("etc/passwd", "root:x:0:0:root:" + (root_ / "roothome").string() + ":/bin/sh\n" +
                                      "alice:x:1001:1001::" + home.string() + ":/bin/sh\n");
    // All four mail files get the same text, so only the folder they lie in can make the
    // difference.
    const std::string message = "From: someone\n\n" + std::string(ov::testing::kTestMarker) + "\n";
    const std::set<fs::path> ignored = {
        root_.writeFile("home/alice/Maildir/.Junk/cur/1700000000.M1P1.host:2,S", message),
        root_.writeFile("home/alice/.thunderbird/p.default/Mail/Local Folders/Junk", message)};
    const std::set<fs::path> kept = {
        root_.writeFile("home/alice/Maildir/cur/1700000001.M2P1.host:2,S", message),
        root_.writeFile("home/alice/.thunderbird/p.default/Mail/Local Folders/Inbox", message)};
    // start() cannot be used, since the daemon has to be given the folder that holds the test's
    // own passwd file.
    startDaemon({"ORVANTA_ETC_ROOT=" + (root_ / "etc").string()});
    connection_ = connect();
    proxy_.emplace(*connection_);
    auto app = client("Orvanta", "Received connection from main app");
    EXPECT_FALSE(runScan("Quarantined", {home.string()}));
    ASSERT_TRUE(waitFor([&] {
        // Ignored mail brings no call-back, so the log is counted beside the call-backs. Both
        // counts must reach 2 before anything is compared.
        return toldOf(*app, "Quarantined").size() == kept.size() && logCount("Ignoring an email") == ignored.size();
    })) << logText();
    std::set<fs::path> told;
    for (const Told& each : toldOf(*app, "Quarantined")) {
        told.insert(each.originalPath);
        // The scan ID is the one that has items quarantined, so state 0 here comes from the mail
        // store and not from the settings.
        EXPECT_EQ(each.state, 0) << "a mail store is not moved";
    }
    EXPECT_EQ(told, kept);
    for (const fs::path& message : ignored) {
        EXPECT_EQ(logCount("Ignoring an email (" + message.string() + ") in your Drafts/Junk/Trash/Quarantine folder"),
                  1u)
            << logText();
        EXPECT_TRUE(fs::exists(message));
    }
}

TEST_F(DetectionServiceTest, AnotherUserIsRefusedFilesAndItemsNotItsOwn)
{
    // getpwnam answers in one shared buffer: the values are copied at once.
    const passwd* entry = ::getpwnam(kTestUser);
    if (!entry)
        GTEST_SKIP() << "the test user " << kTestUser << " does not exist; run scripts/start-test-services";
    // This copies the numbers but only the pointers to the texts, which the second lookup may
    // overwrite. Therefore only pw_uid and pw_gid are used from both copies.
    const passwd testUser = *entry;
    const passwd* test = &testUser;
    entry = ::getpwnam("nobody");
    ASSERT_NE(entry, nullptr);
    const passwd nobodyUser = *entry;
    const passwd* nobody = &nobodyUser;
    // The test user's own folder and file; someone else's file and items.
    const fs::path own = root_.writeFile("ovtest/own.bin", "own");
    // The folder must belong to the test user as well, because moving a file out or back changes
    // the folder and needs write permission there.
    ASSERT_EQ(::chown(own.parent_path().c_str(), test->pw_uid, test->pw_gid), 0);
    ASSERT_EQ(::chown(own.c_str(), test->pw_uid, test->pw_gid), 0);
    const fs::path theirs = root_.writeFile("theirs/theirs.bin", "theirs");
    ASSERT_EQ(::chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const fs::path theirItem = root_.writeFile("var/lib/orvanta/Quarantine/their-item", "t");
    ASSERT_EQ(::chown(theirItem.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const fs::path ownItem = root_.writeFile("var/lib/orvanta/Quarantine/own-item", "o");
    ASSERT_EQ(::chown(ownItem.c_str(), test->pw_uid, test->pw_gid), 0);
    // A link in the test user's folder to root's folder.
    const fs::path rootFile = root_.writeFile("rootonly/secret", "root's");
    // The link itself lies in the user's own folder, so a check of the last folder's owner alone
    // would not be enough: the move has to refuse to go through it.
    fs::create_symlink(root_ / "rootonly", root_ / "ovtest/link");
    start();

    const fs::path quarantine = paths_.quarantine();
    // The requests are made in this order and the answers are compared by position, so a new
    // request needs its line at the same place in `expected`. The order also matters for the
    // files: own.bin goes into the quarantine and back before the folder is emptied, which is why
    // it still exists at the end.
    auto user = clientAs(kTestUser, "Orvanta", {
        "move:" + theirs.string() + "=>" + (quarantine / "theirs.bin").string(),
        "move:" + theirItem.string() + "=>" + (root_ / "ovtest/their-item").string(),
        "move:" + (root_ / "ovtest/link/secret").string() + "=>" + (quarantine / "secret").string(),
        "move:" + own.string() + "=>" + (quarantine / "own.bin").string(),
        "move:" + (quarantine / "own.bin").string() + "=>" + own.string(),
        "move:" + own.string() + "=>" + (root_ / "rootonly/own.bin").string(),
        "move:" + own.string() + "=>" + (own / "inside").string(),
        "trash:" + theirs.string(),
        "empty:" + (root_ / "rootonly").string(),
        "empty:" + quarantine.string(),
    });
    // The answer to the last request, so the answers to all the earlier ones have been printed
    // when it is seen.
    ASSERT_TRUE(user->waitForLine("emptied ok")) << logText() << user->errors;
    const std::vector<std::string> expected = {
        fmt::format("move failed NSPOSIXErrorDomain {}", EPERM),  // someone else's file
        fmt::format("move failed NSPOSIXErrorDomain {}", EPERM),  // someone else's item
        fmt::format("move failed NSPOSIXErrorDomain {}", ELOOP),  // through a link
        "moved ok",                                               // its own file into quarantine
        "moved ok",                                               // and back
        fmt::format("move failed NSPOSIXErrorDomain {}", EACCES), // into a folder it may not write
        "move failed OrvantaHelperTool.MoveFile 1",               // below a file, as for root
        "trash failed",                                           // someone else's file
        fmt::format("empty failed NSPOSIXErrorDomain {}", EPERM), // another folder
        "emptied ok",
    };
    std::vector<std::string> results;
    // The beginning "empt" covers both "empty failed" and "emptied ok". Other output of the client
    // is left out, so that the positions match.
    for (const std::string& line : user->lines)
        if (line.starts_with("move") || line.starts_with("trash") || line.starts_with("empt"))
            results.push_back(line);
    // Fatal on purpose, because the loop below indexes both lists by the same position.
    ASSERT_EQ(results.size(), expected.size()) << fmt::format("{}", fmt::join(user->lines, "\n"));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        // Compared by the beginning, as a line may go on after the code with a text that is not
        // part of the expectation.
        EXPECT_TRUE(results[i].starts_with(expected[i])) << results[i] << "\n" << logText();
    }
    EXPECT_EQ(ov::testing::readFile(theirs), "theirs");
    EXPECT_EQ(ov::testing::readFile(theirItem), "t") << "emptying leaves another user's items";
    EXPECT_FALSE(fs::exists(ownItem)) << "and removes the caller's own";
    EXPECT_EQ(ov::testing::readFile(rootFile), "root's");
    EXPECT_EQ(ov::testing::readFile(own), "own");
    EXPECT_FALSE(fs::exists(quarantine / "secret"));
}

TEST_F(DetectionServiceTest, TheTrashIsTheCallersOwnAndWrittenAsTheCaller)
{
    const passwd* test = ::getpwnam(kTestUser);
    if (!test)
        GTEST_SKIP() << "the test user " << kTestUser << " does not exist; run scripts/start-test-services";
    // The test user has no home folder, so its Trash is the top folder's .Trash-<uid> of the
    // file's own file system: a tmpfs open to everyone, as a shared medium is.
    const fs::path medium = root_ / "medium";
    fs::create_directories(medium);
    // Mode 1777 is writable for all with the sticky bit set, like /tmp, so the test user can
    // create its own Trash folder at the top.
    if (::mount("tmpfs", medium.c_str(), "tmpfs", 0, "size=4m,mode=1777") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here";
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{medium};
    const fs::path own = medium / "own.bin";
    std::ofstream(own) << "own";
    ASSERT_EQ(::chown(own.c_str(), test->pw_uid, test->pw_gid), 0);
    start();
    auto user = clientAs(kTestUser, "Orvanta", {"trash:" + own.string()});
    // Both "trashed ..." and "trash failed" contain this text, so a refusal ends the wait at once
    // and shows in the check that follows.
    ASSERT_TRUE(user->waitForLine("trash")) << logText() << user->errors;
    // The freedesktop.org layout: the file itself goes under files and a description with the
    // ending .trashinfo under info.
    const fs::path trash = medium / (".Trash-" + std::to_string(test->pw_uid));
    EXPECT_TRUE(user->hasLine("trashed " + (trash / "files/own.bin").string())) << fmt::format("{}", fmt::join(user->lines, "\n"));
    EXPECT_EQ(ov::testing::readFile(trash / "files/own.bin"), "own");
    struct stat info {};
    ASSERT_EQ(::stat((trash / "info/own.bin.trashinfo").c_str(), &info), 0);
    // The daemon runs as root, so an info file written under its own identity would belong to user
    // 0 and not to the caller.
    EXPECT_EQ(info.st_uid, test->pw_uid) << "the info file is written as the caller";
    ASSERT_EQ(::stat(trash.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, test->pw_uid);
}

TEST(DetectionFilterListsTest, TheListsAreReadOffTheMainQueueAndKeepTheRulesForAbsentKeys)
{
    ov::testing::TempDir root;
    ov::testing::TempDir work{"ovdet"};
    const OVDefinitionsFile file = OVDefinitionsFile::builtIn(Paths(root.path()));
    const auto strings = [](std::initializer_list<const char*> texts) {
        Array array;
        for (const char* text : texts)
            array.emplace_back(std::string(text));
        return Value(std::move(array));
    };
    if (!writeSignedDefinitions(file, {{"IgnoredSigs", strings({"Sig.A", "Sig.B"})}, {"TrustedDeveloperIDs", strings({"TEAM1"})}},
                                work.path()))
        GTEST_SKIP() << "the build has no development keys to sign definitions with";
    using List = std::vector<std::string>;
    DetectionFilterLists lists(file);
    // Reads at once in the calling thread, unlike update(), so the lists can be checked in the
    // next line without waiting.
    lists.loadNow();
    EXPECT_EQ(lists.ignoredSigs(), (List{"Sig.A", "Sig.B"}));
    EXPECT_EQ(lists.trustedIDs(), (List{"TEAM1"}));

    // Neither key: the ignored signatures stay, the trusted IDs go. Asked on the main queue, the
    // reading happens elsewhere and the swap comes later on the main queue.
    ASSERT_TRUE(writeSignedDefinitions(file, {{"Version", Value(std::int64_t{2})}}, work.path()));
    lists.update();
    // No wait lies between the request and this check, so the main queue has had no turn to make
    // the swap. The old list must still be there.
    EXPECT_EQ(lists.trustedIDs(), (List{"TEAM1"})) << "nothing is read or swapped inline";
    // Waiting gives the main queue its turn. The trusted IDs are polled because they change in
    // this step; the ignored signatures are meant to stay the same and give nothing to wait for.
    ASSERT_TRUE(waitFor([&] { return lists.trustedIDs().empty(); }));
    EXPECT_EQ(lists.ignoredSigs(), (List{"Sig.A", "Sig.B"}));

    // Asked from another queue (as the definitions update does): both replaced.
    ASSERT_TRUE(writeSignedDefinitions(file, {{"IgnoredSigs", strings({"Sig.C"})}, {"TrustedDeveloperIDs", strings({"TEAM2"})}},
                                       work.path()));
    // The temporary thread is joined at once, so update() has returned before the test goes on,
    // while the swap itself may still be waiting for the main queue.
    std::jthread([&] { lists.update(); }).join();
    ASSERT_TRUE(waitFor([&] { return lists.trustedIDs() == List{"TEAM2"}; }));
    // Checked without a wait of its own, which counts on both lists being replaced in the same
    // swap.
    EXPECT_EQ(lists.ignoredSigs(), (List{"Sig.C"}));

    // No readable plist: no one stays trusted, the ignored signatures stay.
    fs::remove(file.signatureFile());
    // The property list is still on disk, but without its signature it does not count as readable.
    // The two lists part ways again: TEAM2 goes and Sig.C stays.
    lists.update();
    ASSERT_TRUE(waitFor([&] { return lists.trustedIDs().empty(); }));
    EXPECT_EQ(lists.ignoredSigs(), (List{"Sig.C"}));
}

}  // namespace
}  // namespace ov
