// Diagnostics collection: the real daemon under a private root, with a passwd file of its own (its
// users' homes and root's home live in the test's folder), asked by the test client "Orvanta
// Diagnostics" as root and as the test user through real polkit; the real zip, and every archive
// read back with libzip. The collection's own class is run in this process where a test must
// give it a program or a cap of its own.
#include "helper-daemon/DiagnosticsService.h"
#include "helper-daemon/DiagnosticsTexts.h"
#include "testsupport/DaemonTestSupport.h"

#include "foundation/OVDataAES.h"
#include "platform/plist/PropertyList.h"
#include "platform/security/authorization/Polkit.h"

#include <fmt/format.h>
#include <zip.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace ov::daemon_test;

// What polkit and the test user give; empty when everything is there.
std::string missingTestServices()
{
    if (!::getpwnam(kTestUser))
        return "the test user ovtest does not exist";
    if (!authorization::PolkitAuthority().isAvailable())
        return "polkit is not running";
    if (auto right = authorization::PolkitRightsDatabase().getRight("OrvantaHelperTool.CollectDiagnostics");
        !right || !*right)
        return "the product's polkit actions are not installed";
    return "";
}

#define SKIP_WITHOUT_TEST_SERVICES()                                                             \
    do {                                                                                         \
        if (const std::string why = missingTestServices(); !why.empty()) {                       \
            if (std::getenv("CI"))                                                               \
                FAIL() << why << " (scripts/start-test-services sets it up)";                    \
            GTEST_SKIP() << why << "; run scripts/start-test-services to test it";               \
        }                                                                                        \
    } while (false)

// One entry of an archive: its Unix mode and its bytes (a link's bytes are its target).
struct ArchiveEntry {
    mode_t mode = 0;
    std::string contents;
};
using ArchiveEntries = std::map<std::string, ArchiveEntry>;

ArchiveEntries readArchive(const fs::path& archive)
{
    ArchiveEntries entries;
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    EXPECT_NE(zip, nullptr) << archive << ": libzip error " << error;
    if (!zip)
        return entries;
    for (zip_int64_t index = 0; index < zip_get_num_entries(zip, 0); ++index) {
        const auto at = static_cast<zip_uint64_t>(index);
        ArchiveEntry entry;
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        EXPECT_EQ(zip_file_get_external_attributes(zip, at, 0, &system, &attributes), 0);
        EXPECT_EQ(system, ZIP_OPSYS_UNIX);
        entry.mode = static_cast<mode_t>(attributes >> 16);
        zip_stat_t info;
        zip_stat_init(&info);
        EXPECT_EQ(zip_stat_index(zip, at, 0, &info), 0);
        if (zip_file_t* file = zip_fopen_index(zip, at, 0)) {
            entry.contents.resize(info.size);
            EXPECT_EQ(zip_fread(file, entry.contents.data(), info.size), static_cast<zip_int64_t>(info.size));
            zip_fclose(file);
        }
        entries[zip_get_name(zip, at, 0)] = std::move(entry);
    }
    zip_discard(zip);
    return entries;
}

// The lines of a text, without the last line break.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The entries below the archive's top folder (without it), by the path they stand for there.
std::set<std::string> namesBelow(const ArchiveEntries& entries, const std::string& top)
{
    std::set<std::string> names;
    for (const auto& [name, entry] : entries) {
        EXPECT_TRUE(name.starts_with(top + "/")) << name;
        if (name != top + "/")
            names.insert(name.substr(top.size() + 1));
    }
    return names;
}

// Names of the entries a folder at `path` gives, its own and those of the folders on the way.
std::set<std::string> foldersAlong(const fs::path& path)
{
    std::set<std::string> names;
    fs::path at;
    for (const fs::path& component : path.relative_path()) {
        at /= component;
        names.insert(at.string() + "/");
    }
    return names;
}

std::string passwdLine(const std::string& name, uid_t uid, const fs::path& home)
{
    return fmt::format("{}:x:{}:{}::{}:/bin/sh\n", name, uid, uid, home.string());
}

// The outcome of one request as the test client prints it.
struct Outcome {
    bool ok = false;
    fs::path archive;
    std::string domain;
    std::int64_t code = 0;
};

class DiagnosticsTest : public HelperToolTest {
protected:
    void SetUp() override
    {
        HelperToolTest::SetUp();
        fs::create_directories(root_ / "tmp");
        ::chmod((root_ / "tmp").c_str(), 01777);
        // The daemon's own users: root, and two people whose homes lie in the test's folder.
        fs::create_directories(root_ / "etc");
        root_.writeFile("etc/passwd", passwdLine("root", 0, root_ / "roothome") + passwdLine("alice", 1001, home("alice")) +
                                          passwdLine("bob", 1002, home("bob")));
        root_.writeFile("roothome/notes/a.txt", "root's");
        root_.writeFile("var/lib/orvanta/Settings/global.plist", "<plist/>");
        root_.writeFile("var/spool/cron/crontabs/alice",
                        "# DO NOT EDIT THIS FILE - edit the master and reinstall.\n"
                        "# (/tmp/crontab.Jk2t3a/crontab installed on Mon Jan  6 10:00:00 2025)\n"
                        "# (Cron version -- $Id: crontab.c,v 2.13 1994/01/17 03:20:37 vixie Exp $)\n");
        root_.writeFile("var/spool/cron/crontabs/bob",
                        "# DO NOT EDIT THIS FILE - edit the master and reinstall.\n"
                        "0 * * * * /usr/bin/true\n\n");
    }

    fs::path home(std::string_view user) const { return root_ / "home" / user; }
    fs::path tmp() const { return root_ / "tmp"; }

    void startDaemonWithItsUsers() { startDaemon({"ORVANTA_ETC_ROOT=" + (root_ / "etc").string()}); }

    // Runs the client as root with one diagnostics action and waits for its answer.
    Outcome request(const std::string& logs, const std::string& reference, const std::string& form,
                    const std::vector<std::string>& paths = {})
    {
        std::string list;
        for (const std::string& path : paths)
            list += (list.empty() ? "" : ",") + path;
        Program client(clientProgram("Orvanta Diagnostics"),
                       {"--socket", socket().string(), fmt::format("diagnostics:{}:{}:{}:{}", logs, reference, form, list)},
                       root_.path());
        EXPECT_TRUE(client.waitForLine("diagnostics " + reference + " ")) << client.errors << logText();
        return outcomeOf(client, reference);
    }

    static Outcome outcomeOf(const Program& client, const std::string& reference)
    {
        Outcome outcome;
        for (const std::string& line : client.lines) {
            const std::string prefix = "diagnostics " + reference + " ";
            if (!line.starts_with(prefix))
                continue;
            const std::string rest = line.substr(prefix.size());
            if (rest.starts_with("ok ")) {
                outcome.ok = true;
                outcome.archive = rest.substr(3);
            } else {
                outcome.domain = rest.substr(0, rest.find(' '));
                outcome.code = std::stoll(rest.substr(rest.find(' ') + 1));
            }
        }
        return outcome;
    }

    // The names in the temporary folder.
    std::set<std::string> tmpNames() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(tmp()))
            names.insert(entry.path().filename().string());
        return names;
    }
};

// The Part's cases, each asked of the daemon by the diagnostics client as root.
TEST_F(DiagnosticsTest, TheArchiveHoldsTheReportTheSettingsAndWhatWasAskedFor)
{
    SKIP_WITHOUT_TEST_SERVICES();
    root_.writeFile("asked/file.txt", "asked for");
    startDaemonWithItsUsers();
    const fs::path settings = root_ / "var/lib/orvanta/Settings";
    std::set<std::string> settingsEntries = foldersAlong(settings);
    for (const char* inside : {"Users/", "global.plist"})
        settingsEntries.insert((settings / inside).relative_path().string());
    const std::string asked = (root_ / "asked/file.txt").string();
    const std::string missing = (root_ / "asked/absent.txt").string();

    struct Case {
        const char* name;
        std::string reference;
        std::string form;
        std::vector<std::string> paths;
        std::string kind;                // empty: refused
        std::set<std::string> extra;     // entries beside the three files and the settings
        std::vector<std::string> errors; // the journal's lines before "compressing to file"
        std::int64_t refusal = 0;
        std::string refusalDomain = "";
    };
    std::set<std::string> askedEntries = foldersAlong(root_ / "asked");
    askedEntries.insert(fs::path(asked).relative_path().string());
    const std::vector<Case> cases = {
        {"no files and no logs", "7", "own", {}, "Diagnostics", {}, {}},
        {"one requested file", "8", "own", {asked}, "RequestedFiles", askedEntries, {}},
        {"a requested path that does not exist", "9", "own", {missing}, "RequestedFiles", {},
         {"error copying file " + missing + ": No such file or directory"}},
        {"a relative path and one that climbs", "10", "own", {"asked/file.txt", (root_ / "asked/../asked/file.txt").string()},
         "RequestedFiles", {},
         {"error copying file asked/file.txt: not an absolute path without \"..\"",
          "error copying file " + (root_ / "asked/../asked/file.txt").string() + ": not an absolute path without \"..\""}},
        {"an authorization form of 31 bytes", "11", "short", {}, "", {}, {}, -50, "NSOSStatusErrorDomain"},
        {"a negative reference", "-1", "own", {}, "", {}, {}, kDiagnosticsReferenceRefused,
         std::string(kCollectDiagnosticsErrorDomain)},
        {"a reference that is not whole", "2.5", "own", {}, "", {}, {}, kDiagnosticsReferenceRefused,
         std::string(kCollectDiagnosticsErrorDomain)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::set<std::string> before = tmpNames();
        const Outcome outcome = request("no", c.reference, c.form, c.paths);
        if (c.kind.empty()) {
            EXPECT_FALSE(outcome.ok);
            EXPECT_EQ(outcome.domain, c.refusalDomain);
            EXPECT_EQ(outcome.code, c.refusal);
            EXPECT_EQ(tmpNames(), before) << "nothing was made";
            continue;
        }
        ASSERT_TRUE(outcome.ok) << outcome.domain << " " << outcome.code << logText();
        const std::string top = fmt::format("Orvanta3-{}-{}", c.kind, c.reference);
        EXPECT_EQ(outcome.archive.filename(), top + ".zip");
        EXPECT_EQ(outcome.archive.parent_path().parent_path(), tmp());
        EXPECT_TRUE(outcome.archive.parent_path().filename().string().starts_with(top + "."));

        const ArchiveEntries entries = readArchive(outcome.archive);
        std::set<std::string> expected = settingsEntries;
        expected.insert(c.extra.begin(), c.extra.end());
        const std::string report = fmt::format("Orvanta Diagnostics {}.plist", c.reference);
        for (const std::string& file : {report, std::string("authdb.plist"), std::string("diagnosticserror.txt")})
            expected.insert(file);
        EXPECT_EQ(namesBelow(entries, top), expected);
        for (const auto& [name, entry] : entries)
            EXPECT_EQ(entry.mode & 0777, S_ISDIR(entry.mode) ? 0777u : 0666u) << name;
        if (c.extra.contains(fs::path(asked).relative_path().string())) {
            EXPECT_EQ(entries.at(top + "/" + fs::path(asked).relative_path().string()).contents, "asked for");
        }

        std::vector<std::string> journal = c.errors;
        journal.push_back("compressing to file " + outcome.archive.string());
        EXPECT_EQ(linesOf(entries.at(top + "/diagnosticserror.txt").contents), journal);

        const std::string& reportText = entries.at(top + "/" + report).contents;
        EXPECT_TRUE(reportText.starts_with("<?xml")) << "an XML property list";
        auto parsed = parsePropertyListDictionary(std::span(reinterpret_cast<const std::uint8_t*>(reportText.data()), reportText.size()));
        ASSERT_TRUE(parsed) << parsed.error().reason;
        EXPECT_EQ(parsed->stringFor("Client"), "test client") << "the caller's keys stay";
        EXPECT_EQ(parsed->find("Configuration Profiles") ? *parsed->find("Configuration Profiles") : Value(), Value(Array{}));
        const Dictionary* cron = parsed->dictionaryFor("Cron");
        ASSERT_NE(cron, nullptr);
        EXPECT_EQ(*cron, (Dictionary{{"alice", Value(Array{})}, {"bob", Value(Array{Value("0 * * * * /usr/bin/true")})}}));
        const Array* rootHome = parsed->arrayFor("/private/var/root");
        ASSERT_NE(rootHome, nullptr);
        EXPECT_EQ(*rootHome, (Array{Value((root_ / "roothome/notes").string()), Value((root_ / "roothome/notes/a.txt").string())}));
        const Dictionary* authDB = parsed->dictionaryFor("Authorisation DB contents");
        ASSERT_NE(authDB, nullptr) << parsed->stringFor("Authorisation DB contents").value_or("");
        const Dictionary* action = authDB->dictionaryFor("OrvantaHelperTool.CollectDiagnostics");
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->stringFor("implicit active"), "auth_admin");
        EXPECT_EQ(action->stringFor("description"), "ORVANTA_DIAGNOSTICS_AUTH_PROMPT");
        EXPECT_NE(authDB->dictionaryFor("OrvantaHelperTool.Administer"), nullptr);
        const auto& stored = entries.at(top + "/authdb.plist").contents;
        EXPECT_EQ(dictionaryRepresentation(std::span(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size())),
                  *authDB);
    }
    for (const std::string& name : tmpNames())
        EXPECT_FALSE(name.starts_with("OrvantaDiagnostics.")) << "every private folder is gone: " << name;
}

// A user without the right is refused by polkit before anything is collected.
TEST_F(DiagnosticsTest, AUserWithoutTheRightGetsNothing)
{
    SKIP_WITHOUT_TEST_SERVICES();
    startDaemonWithItsUsers();
    auto user = clientAs(kTestUser, "Orvanta Diagnostics", {"diagnostics:yes:5:own:/etc/shadow"});
    ASSERT_TRUE(user->waitForLine("diagnostics 5 ")) << user->errors << logText();
    const Outcome outcome = outcomeOf(*user, "5");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.domain, "NSOSStatusErrorDomain");
    EXPECT_EQ(outcome.code, -60007);
    EXPECT_TRUE(tmpNames().empty());
    EXPECT_EQ(logCount("Collecting diagnostics"), 0u);
}

// With the logs: the product's log folder, every user's two console logs and the product's crash
// reports; a link, wherever a user planted it, is stored as a link and never followed, and a
// named pipe is passed over without holding the request.
TEST_F(DiagnosticsTest, TheLogsComeAlongAndNoLinkOrPipeIsFollowed)
{
    SKIP_WITHOUT_TEST_SERVICES();
    const fs::path secret = root_.writeFile("secret/shadow", "root only");
    const fs::path aliceLogs = home("alice") / ".local/state/orvanta";
    fs::create_directories(aliceLogs);
    fs::create_symlink(secret, aliceLogs / "Orvanta-Console.log");
    root_.writeFile((aliceLogs / "Orvanta-UI-Helper-Console.log").lexically_relative(root_.path()).string(), "agent log");
    // Bob's state folder is a link to a folder of root's: nothing below it is read.
    fs::create_directories(home("bob") / ".local");
    root_.writeFile("rootstate/orvanta/Orvanta-Console.log", "not bob's");
    fs::create_directory_symlink(root_ / "rootstate", home("bob") / ".local/state");
    root_.writeFile("var/crash/_usr_local_libexec_orvanta_OrvantaHelperTool.0.crash", "daemon crash");
    root_.writeFile("var/crash/_usr_bin_bash.1000.crash", "another program's");
    root_.writeFile("var/lib/systemd/coredump/core.Orvanta\\x20UI\\x20Help.1001.b00t.42.1700000000000000.zst", "agent core");
    root_.writeFile("var/lib/systemd/coredump/core.bash.1001.b00t.43.1700000000000000.zst", "bash core");
    const fs::path tree = root_ / "tree";
    root_.writeFile("tree/inner/file.txt", "inside");
    fs::create_symlink("/etc/shadow", tree / "inner/shadow");
    ASSERT_EQ(::mkfifo((tree / "inner/pipe").c_str(), 0666), 0);
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0666), 0);
    startDaemonWithItsUsers();

    const Outcome outcome = request("yes", "12", "own", {tree.string(), (root_ / "pipe").string()});
    ASSERT_TRUE(outcome.ok) << outcome.domain << " " << outcome.code << logText();
    const ArchiveEntries entries = readArchive(outcome.archive);
    const std::string top = "Orvanta3-RequestedFiles-12/";
    auto entry = [&](const fs::path& path) -> const ArchiveEntry* {
        auto found = entries.find(top + path.relative_path().string());
        return found == entries.end() ? nullptr : &found->second;
    };
    struct Expected {
        fs::path path;
        mode_t type;
        std::string contents;
    };
    const Expected present[] = {
        {aliceLogs / "Orvanta-Console.log", S_IFLNK, secret.string()},
        {aliceLogs / "Orvanta-UI-Helper-Console.log", S_IFREG, "agent log"},
        {root_ / "var/crash/_usr_local_libexec_orvanta_OrvantaHelperTool.0.crash", S_IFREG, "daemon crash"},
        {root_ / "var/lib/systemd/coredump/core.Orvanta\\x20UI\\x20Help.1001.b00t.42.1700000000000000.zst", S_IFREG,
         "agent core"},
        {tree / "inner/file.txt", S_IFREG, "inside"},
        {tree / "inner/shadow", S_IFLNK, "/etc/shadow"},
    };
    for (const Expected& expected : present) {
        SCOPED_TRACE(expected.path.string());
        const ArchiveEntry* found = entry(expected.path);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->mode & S_IFMT, expected.type);
        EXPECT_EQ(found->contents, expected.contents);
    }
    const ArchiveEntry* daemonLog = entry(root_ / "var/lib/orvanta/Logs/Orvanta-helper.log");
    ASSERT_NE(daemonLog, nullptr) << "the product's log folder";
    EXPECT_NE(daemonLog->contents.find("Collecting diagnostics Orvanta3-RequestedFiles-12"), std::string::npos);
    // The scan-log store, which the daemon holds open, comes as one snapshot of the database.
    const fs::path store = root_ / "var/lib/orvanta/Logs/Orvanta-logs.orvt";
    ASSERT_TRUE(fs::exists(store.string() + "-wal")) << "the daemon has its store open";
    const ArchiveEntry* snapshot = entry(store);
    ASSERT_NE(snapshot, nullptr);
    EXPECT_TRUE(snapshot->contents.starts_with(std::string("SQLite format 3\0", 16)));
    for (const fs::path& absent : {fs::path(store.string() + "-wal"), fs::path(store.string() + "-shm"),
                                   root_ / "var/crash/_usr_bin_bash.1000.crash",
                                   root_ / "var/lib/systemd/coredump/core.bash.1001.b00t.43.1700000000000000.zst",
                                   tree / "inner/pipe", root_ / "pipe", home("bob") / ".local/state",
                                   root_ / "rootstate", secret})
        EXPECT_EQ(entry(absent), nullptr) << absent;

    const std::vector<std::string> journal = linesOf(entries.at(top + "diagnosticserror.txt").contents);
    auto linesWith = [&](const std::string& text, const std::string& also = "") {
        return std::count_if(journal.begin(), journal.end(), [&](const std::string& line) {
            return line.starts_with("error copying file ") && line.find(text) != std::string::npos &&
                   line.find(also) != std::string::npos;
        });
    };
    EXPECT_EQ(linesWith((tree / "inner/pipe").string() + ": a named pipe, socket or device is not copied"), 1);
    EXPECT_EQ(linesWith((root_ / "pipe").string() + ": a named pipe, socket or device is not copied"), 1);
    EXPECT_EQ(linesWith("open " + (home("bob") / ".local/state").string(), "Too many levels of symbolic links"), 2)
        << "one for each of bob's logs";
}

// Each request gets an archive of its own in a fresh folder of the requester's, even for one
// reference; the working folders go.
TEST_F(DiagnosticsTest, EachArchiveLiesInAFolderOfItsOwnThatBelongsToTheRequester)
{
    SKIP_WITHOUT_TEST_SERVICES();
    startDaemonWithItsUsers();
    const Outcome first = request("no", "3", "own");
    const Outcome second = request("no", "3", "own");
    ASSERT_TRUE(first.ok && second.ok) << logText();
    EXPECT_NE(first.archive.parent_path(), second.archive.parent_path());
    for (const fs::path& archive : {first.archive, second.archive}) {
        SCOPED_TRACE(archive.string());
        struct stat folder {}, file {};
        ASSERT_EQ(::lstat(archive.parent_path().c_str(), &folder), 0);
        ASSERT_EQ(::lstat(archive.c_str(), &file), 0);
        EXPECT_TRUE(S_ISDIR(folder.st_mode));
        EXPECT_EQ(folder.st_mode & 07777, 0700u);
        EXPECT_TRUE(S_ISREG(file.st_mode));
        EXPECT_EQ(file.st_mode & 07777, 0600u);
        EXPECT_EQ(folder.st_uid, ::getuid());
        EXPECT_EQ(file.st_uid, ::getuid());
    }
    EXPECT_EQ(tmpNames(), (std::set<std::string>{first.archive.parent_path().filename().string(),
                                                 second.archive.parent_path().filename().string()}));
}

// ---- the class itself, with programs and caps of the test's ----

class DiagnosticsCollectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(root_ / "tmp");
        fs::create_directories(root_ / "etc");
        root_.writeFile("etc/passwd", passwdLine("root", 0, root_ / "roothome"));
        root_.writeFile("var/lib/orvanta/Settings/global.plist", "<plist/>");
        sources_ = DiagnosticsSources::forPaths(Paths(root_.path()).withEtcRoot(root_ / "etc"));
        // No polkit is asked: the class's own steps are under test.
        sources_.actions.clear();
    }

    fs::path program(std::string_view name, std::string_view script)
    {
        const fs::path path = root_.writeFile(fmt::format("bin/{}", name), fmt::format("#!/bin/sh\n{}\n", script));
        ::chmod(path.c_str(), 0755);
        return path;
    }

    std::set<std::string> tmpNames() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_ / "tmp"))
            names.insert(entry.path().filename().string());
        return names;
    }

    ov::testing::TempDir root_;
    DiagnosticsSources sources_;
};

TEST_F(DiagnosticsCollectionTest, AZipThatFailsIsAnErrorAndLeavesNothing)
{
    const struct {
        const char* name;
        const char* script;
        std::string reason;
    } cases[] = {
        {"a failing status", "exit 3", "zip ended with status 3"},
        {"no archive", "exit 0", "zip made no archive at "},
        {"out of time", "exec sleep 30", "zip ran out of its 300 ms"},
        {"killed", "kill -9 $$", "zip ended by signal 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiagnosticsSources sources = sources_;
        sources.zip = program("zip", c.script);
        sources.limits.zipTimeLimit = std::chrono::milliseconds(300);
        const DiagnosticsService service(sources);
        auto archive = service.collect(DiagnosticsRequest{{}, {}, false, 4}, DiagnosticsRequester{});
        ASSERT_FALSE(archive);
        EXPECT_EQ(archive.error().domain, kCollectDiagnosticsErrorDomain);
        EXPECT_EQ(archive.error().code, kDiagnosticsCompressionFailed);
        EXPECT_TRUE(archive.error().reason.starts_with(c.reason)) << archive.error().reason;
        EXPECT_TRUE(tmpNames().empty());
    }
}

TEST_F(DiagnosticsCollectionTest, TheArchiveAndItsFolderGoToTheRequester)
{
    const passwd* user = ::getpwnam(kTestUser);
    if (!user)
        GTEST_SKIP() << "the test user ovtest does not exist; run scripts/start-test-services";
    const DiagnosticsService service(sources_);
    auto archive = service.collect(DiagnosticsRequest{{}, {}, false, 5}, DiagnosticsRequester{user->pw_uid, user->pw_gid});
    ASSERT_TRUE(archive) << archive.error().reason;
    for (const auto& [path, mode] : {std::pair{archive->parent_path(), 0700u}, std::pair{*archive, 0600u}}) {
        SCOPED_TRACE(path.string());
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, user->pw_uid);
        EXPECT_EQ(info.st_gid, user->pw_gid);
        EXPECT_EQ(info.st_mode & 07777, mode);
    }
    EXPECT_EQ(tmpNames(), std::set<std::string>{archive->parent_path().filename().string()});
}

// The caller's report may hold what a property list cannot: that value is left out with a line.
TEST_F(DiagnosticsCollectionTest, AValueTheReportCannotHoldIsLeftOutWithALine)
{
    const DiagnosticsService service(sources_);
    const Dictionary report{{"Kept", Value("fine")}, {"Broken", Value(std::string("\xff\xfe"))}};
    auto archive = service.collect(DiagnosticsRequest{report, {}, false, 13}, DiagnosticsRequester{});
    ASSERT_TRUE(archive) << archive.error().reason;
    const ArchiveEntries entries = readArchive(*archive);
    const std::vector<std::string> journal = linesOf(entries.at("Orvanta3-Diagnostics-13/diagnosticserror.txt").contents);
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_TRUE(journal[0].starts_with("the report's value for Broken cannot be written: ")) << journal[0];
    const std::string& text = entries.at("Orvanta3-Diagnostics-13/Orvanta Diagnostics 13.plist").contents;
    auto written = parsePropertyListDictionary(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(written) << written.error().reason;
    EXPECT_EQ(written->stringFor("Kept"), "fine");
    EXPECT_FALSE(written->contains("Broken"));
    EXPECT_TRUE(written->contains("Cron"));
}

// Every cap leaves one line and the collection goes on.
TEST_F(DiagnosticsCollectionTest, ACappedStepLeavesOneLineAndTheRestGoesOn)
{
    root_.writeFile("data/big.bin", std::string(2048, 'b'));
    root_.writeFile("data/small.txt", "small");
    for (int index = 0; index < 10; ++index)
        root_.writeFile(fmt::format("many/{}.txt", index), "x");
    root_.writeFile("later.txt", "not reached");
    const fs::path slowPkaction = program("pkaction", "exec sleep 30");
    const std::string big = (root_ / "data/big.bin").string();
    struct Case {
        const char* name;
        std::function<void(DiagnosticsSources&)> cap;
        std::vector<std::string> lines;
        bool smallCopied;
    };
    const Case cases[] = {
        {"a slow pkaction, a file too large, too many entries",
         [&](DiagnosticsSources& sources) {
             sources.limits.maxFileBytes = 1024;
             sources.limits.maxEntries = 8;
             sources.polkit.pkaction = slowPkaction;
             sources.limits.pkactionTimeLimit = std::chrono::milliseconds(200);
             sources.actions = {"OrvantaHelperTool.CollectDiagnostics"};
         },
         {"pkaction for OrvantaHelperTool.CollectDiagnostics ran out of its 200 ms",
          "error copying file " + big + ": 2048 bytes, more than the 1024 bytes one file may take",
          "copying stopped: 8 entries copied, the most one collection takes"},
         true},
        {"too many bytes in all", [](DiagnosticsSources& sources) { sources.limits.maxTotalBytes = 12; },
         {"copying stopped at " + big + ": the collection has reached its 12 bytes"}, false},
    };
    std::uint64_t reference = 6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiagnosticsSources sources = sources_;
        c.cap(sources);
        const DiagnosticsService service(sources);
        auto archive = service.collect(DiagnosticsRequest{{}, {(root_ / "data").string(), (root_ / "many").string(),
                                                              (root_ / "later.txt").string()},
                                                          false, reference},
                                       DiagnosticsRequester{});
        ASSERT_TRUE(archive) << archive.error().reason;
        const ArchiveEntries entries = readArchive(*archive);
        const std::string top = fmt::format("Orvanta3-RequestedFiles-{}/", reference++);
        std::vector<std::string> expected = c.lines;
        expected.push_back("compressing to file " + archive->string());
        EXPECT_EQ(linesOf(entries.at(top + "diagnosticserror.txt").contents), expected);
        EXPECT_EQ(entries.contains(top + (root_ / "data/small.txt").relative_path().string()), c.smallCopied);
        EXPECT_FALSE(entries.contains(top + fs::path(big).relative_path().string()));
        EXPECT_FALSE(entries.contains(top + (root_ / "later.txt").relative_path().string()));
        fs::remove_all(archive->parent_path());
    }
}

// ---- the texts ----

TEST(DiagnosticsTextsTest, TheProductsCrashReportsAreToldByTheNamesTheirToolsWrite)
{
    const struct {
        const char* name;
        bool product;
    } cases[] = {
        {"_usr_local_libexec_orvanta_OrvantaHelperTool.0.crash", true},
        {"_opt_orvanta_Orvanta UI Helper.1000.crash", true},
        {"_usr_bin_Quarn.1000.crash", true},
        {"_usr_bin_NotQuarn.1000.crash", false},
        {"_usr_bin_Quarn.crash", false},
        {"_usr_bin_Quarn.1000.upload", false},
        {"core.OrvantaHelperTo.0.3d1f.77.1700000000000000.zst", true},
        {"core.Orvanta\\x20Diagnos.1000.3d1f.78.1700000000000000", true},
        {"core.Orvanta Diagnos.1000.3d1f.78.1700000000000000.xz", true},
        {"core.Orvanta.1000.3d1f.79.1700000000000000.lz4", true},
        {"core.OrvantaX.1000.3d1f.79.1700000000000000.lz4", false},
        {"core.bash.1000.3d1f.80.1700000000000000.zst", false},
        {"Orvanta_2025-01-06-100000_host.crash", true},
        {"panic-full-2025-01-06.panic", true},
        {"com.orvanta.Orvanta.UIHelper.crash", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isProductCrashReport(c.name, "com.orvanta"), c.product) << c.name;
}

TEST(DiagnosticsTextsTest, ACronTableLosesOnlyTheHeaderLinesCrontabWrites)
{
    EXPECT_EQ(cronTableLines(""), std::vector<std::string>{});
    EXPECT_EQ(cronTableLines("\n  \n"), std::vector<std::string>{});
    EXPECT_EQ(cronTableLines("  # DO NOT EDIT THIS FILE\n# (/tmp/x installed)\n@reboot /x\n\n# mine\n\xff\n"),
              (std::vector<std::string>{"@reboot /x", "", "# mine", "\\xFF"}));
}

}  // namespace
}  // namespace ov
