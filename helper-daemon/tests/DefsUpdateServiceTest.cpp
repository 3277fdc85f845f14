// The definitions update service end to end: the real daemon, pointed at a local mirror through
// the download routing file of its settings folder, the real engine tools, and the test clients
// as the main application, the UI helper agent and the command-line program. What the mirror
// serves is signed with the build's development key, which the daemon has built in.
#include "testsupport/DaemonTestSupport.h"

#include "testsupport/DaemonDefinitionsMirror.h"

#include "definitions/DatabaseHeader.h"
#include "definitions/OVDefsUpdaterSettings.h"
#include "foundation/downloads/OVDefinitionsFile.h"
#include "foundation/OVUtils.h"
#include "helper-daemon/DefsUpdateService.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"
#include "platform/security/authorization/AuthorizationStatus.h"
#include "platform/security/authorization/ExternalForm.h"
#include "platform/security/authorization/Polkit.h"
#include "scanning/EngineInstallation.h"
#include "testsupport/Command.h"
#include "testsupport/DefinitionsFixture.h"
#include "testsupport/DsaSigner.h"
#include "testsupport/EngineFixture.h"
#include "testsupport/MirrorServer.h"

#include <fmt/format.h>

#include <pwd.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace ov::protocols;
using namespace ov::daemon_test;
using testing::MirrorServer;

// These are URL paths and begin with a slash. Joining one to a folder with `/` would replace the
// folder, since a rooted path wins in std::filesystem, so code that writes under the mirror's root
// takes relative_path() first.
constexpr std::string_view kVersionPath = "/Orvanta2/Scripted/Orvanta-db-version.txt";
constexpr std::string_view kProductPath = "/Orvanta2/Scripted/Orvanta.cud";
constexpr std::string_view kPlistPath = "/Orvanta2/Orvanta.database";
// A signature of every version of the product's database, listed as ignored from version 2 on.
constexpr std::string_view kListedName = "Orvanta.Test.Listed";
// The bytes the listed signature matches. A scanned file holding them is detected unless the
// daemon's loaded lists ignore the signature.
constexpr std::string_view kListedMarker = "ORVANTA-LISTED-MARKER-51c7e2";

// The three values of an update reply. In the cases below, status 0 comes with a run that had
// nothing new or a request turned away while another run was going on, 1 with an installed set, 2
// with a stopped run and 3 with a failure or a refusal.
struct UpdateAnswer {
    std::optional<Error> error;
    // No expectation below names 99, so an answer that never came fails the status comparison,
    // although its empty error looks like a success.
    std::uint64_t status = 99;
    std::string version;
};

class DefsUpdateServiceTest : public HelperToolTest {
protected:
    // The order matters: the base fixture comes first, then the mirror, the daemon that downloads
    // from it, the connection to that daemon and the proxy over that connection. A skip in here
    // also keeps the test body from running, so the pointers left unset are not used.
    void SetUp() override
    {
        HelperToolTest::SetUp();
        if (!keys_.available())
            GTEST_SKIP() << "the build has no development signing key";
        ::chmod(root_.path().c_str(), 0755);
        // Every version of the product's database holds the listed signature.
        definitions_ = std::make_unique<DaemonDefinitionsMirror>(
            root_.path(), DaemonDefinitionsMirror::Signatures{{std::string(kListedName), std::string(kListedMarker)}});
        // Borrowed from definitions_, which owns the server and has to outlive every use of this
        // pointer.
        mirror_ = &definitions_->server();

        startDaemon();
        connection_ = connect();
        proxy_.emplace(*connection_);
    }

    // ---- what the mirror serves ----

    // Version `version` of the product's database: the listed signature and one of its own.
    fs::path product(int version) { return definitions_->product(version); }
    // The enciphered definitions plist; `listing` names the listed signature in IgnoredSigs.
    fs::path plist(int version, bool listing) { return definitions_->plist(version, plistEntries(listing)); }
    // Without `listing` the dictionary is empty, so a plist published that way names no ignored
    // signature.
    static Dictionary plistEntries(bool listing)
    {
        Dictionary entries;
        if (listing) {
            // Under the name the engine reports and the name without its suffix.
            entries.set("IgnoredSigs", Value(Array{Value(std::string(kListedName)),
                                                   Value(std::string(kListedName) + ".UNOFFICIAL")}));
        }
        return entries;
    }
    // The product's detached signature of `file` with the development key.
    std::string signature(const fs::path& file) { return definitions_->signature(file); }
    // The version file announcing `plistVersion` and `productVersion`, the plist and, unless
    // `withProduct` is false, the product's database.
    void publish(int plistVersion, bool listing, int productVersion, bool withProduct = true)
    {
        // With `withProduct` false the version file still announces the product's version while
        // its database is not served. publish(2, true, 2, false) sets up the failed run of the
        // first case in this way.
        definitions_->publish(plistVersion, productVersion, withProduct, plistEntries(listing));
    }
    // Puts a file in place without an update run, so a test can begin from a known installed set.
    // The plist needs `withSignature`, because a plist without a valid signature does not count as
    // installed in installedSet().
    void install(const fs::path& file, std::string_view name, bool withSignature = false)
    {
        definitions_->install(file, name, withSignature);
    }

    // ---- the daemon ----

    void requestUpdate(bool removeFirst, std::optional<UpdateAnswer>& answer)
    {
        // Returns before the reply comes, so `answer` must outlive the call, and a test can do
        // other things while the run goes on. A dropped connection counts as a failure here, which
        // is why the kill test calls the proxy itself with a callback that accepts whatever
        // arrives.
        proxy_->updateVirusDefsRemoveOldDefsFirst(removeFirst, [&answer](auto result) {
            ASSERT_TRUE(result) << result.error().reason;
            auto& [error, status, version] = *result;
            answer = UpdateAnswer{std::move(error), status, std::move(version)};
        });
    }
    UpdateAnswer update(bool removeFirst)
    {
        std::optional<UpdateAnswer> answer;
        requestUpdate(removeFirst, answer);
        EXPECT_TRUE(waitFor([&] { return answer.has_value(); })) << logText();
        // After a wait that ran out this gives the default answer, whose status 99 fails the
        // caller's comparison, instead of reading an empty optional.
        return answer.value_or(UpdateAnswer{});
    }
    UpdateAnswer updateFromFile(const std::string& path)
    {
        auto answer = await<std::optional<Error>, std::uint64_t, std::string>(
            [&](auto onAnswer) { proxy_->updateDatabaseManuallyFromFile(path, std::move(onAnswer)); });
        // A call that failed as a call, not as an update, gives the default answer: no error,
        // status 99 and an empty version.
        if (!answer)
            return {};
        auto& [error, status, version] = *answer;
        return UpdateAnswer{std::move(error), status, std::move(version)};
    }

    // Scans a file holding the listed signature; true when the daemon ignored the detection.
    bool scanIgnoresTheListedSignature(Program& app)
    {
        // Each scan gets its own number, hence its own ID and folder (Listed1, Listed2). The log
        // keeps the lines of earlier scans, so the counts below would mix the scans if they shared
        // a name.
        const std::string scanID = "Listed" + std::to_string(++scans_);
        const fs::path file = root_.writeFile(scanID + "/listed.bin", "x" + std::string(kListedMarker));
        auto answer = await<std::optional<Error>>([&](auto onAnswer) {
            proxy_->runScan(scanID, "", {file.parent_path().string()}, false, {}, {}, false, std::nullopt, false, true,
                            false, std::nullopt, "tests", ownForm(), std::move(onAnswer));
        });
        // The reply to runScan is not taken as the end of the scan. The log is read after `app`
        // has heard the finish callback for this ID, as a detection could still be on its way
        // before that; `app` must therefore be a client that receives scan callbacks.
        EXPECT_TRUE(answer && !std::get<0>(*answer));
        EXPECT_TRUE(app.waitForLine("callback scan:finishedWithStatus: " + scanID)) << logText();
        const bool detected = logCount("Detection for scan " + scanID) > 0;
        const bool ignored = logCount("Ignoring detection in " + file.string()) > 0;
        // Exactly one outcome must hold. Detected and not ignored compares true with false and
        // passes; ignored compares false with true and passes; neither compares false with false
        // and fails. A false result thus means the file was detected and acted on, not that the
        // scan missed it.
        EXPECT_NE(detected && !ignored, ignored) << logText();
        return ignored;
    }

    // Counts lines, not occurrences, among those received so far. Lines pile up over the whole
    // test, so a count is either taken after a wait for a related line or compared with one taken
    // earlier.
    static std::size_t count(const Program& program, std::string_view text)
    {
        return static_cast<std::size_t>(std::count_if(program.lines.begin(), program.lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }

    // An offline container of the product's database and the plist at `version`, enciphered with
    // `password` by the zip tool (the ZIP format's traditional encryption), readable by every user.
    fs::path offlineContainer(int version, const std::string& password)
    {
        // One folder for each version, so the older and the newer container of a test do not
        // overwrite each other's files.
        const fs::path folder = root_ / fmt::format("offline-{}", version);
        fs::create_directories(folder);
        fs::copy_file(product(version), folder / "Orvanta.cud", fs::copy_options::overwrite_existing);
        fs::copy_file(plist(version, false), folder / "Orvanta.database", fs::copy_options::overwrite_existing);
        // With -j the entries are stored by bare file name, without the temporary folder's path.
        // -P gives the password, which has to equal the one the daemon will use to open the
        // container.
        std::vector<std::string> command = {"zip", "-q", "-j", "-P", password, (folder / "container.QRNZ").string()};
        for (const char* name : {"Orvanta.cud", "Orvanta.database"}) {
            // The stream is a temporary that closes at the end of the statement, so the signature
            // is wholly on disk before zip reads it.
            std::ofstream(folder / (std::string(name) + ".signature"), std::ios::trunc) << signature(folder / name);
            command.push_back((folder / name).string());
            command.push_back((folder / name).string() + ".signature");
        }
        ov::testing::runCommand(command);
        ::chmod((folder / "container.QRNZ").c_str(), 0644);
        return folder / "container.QRNZ";
    }

    // Looks at presence alone, not at versions. It shows that a refused or stopped request has not
    // deleted the installed definitions.
    bool installedFilesPresent() const
    {
        return fs::exists(paths_.engineDatabases() / "Orvanta.cud") && fs::exists(paths_.engineDatabases() / "Orvanta.database");
    }

    Paths paths_{root_.path()};
    DevelopmentKeys keys_;
    ov::testing::TempDir work_{"ovdu"};
    // Left empty by SetUp; the kill test fills it, as it signs its own containers, increments and
    // plists.
    std::optional<ov::testing::DsaSigner> signer_;
    std::unique_ptr<DaemonDefinitionsMirror> definitions_;
    MirrorServer* mirror_ = nullptr;
    // Declared before proxy_, so that the proxy, which works over this connection, is destroyed
    // first.
    std::unique_ptr<xpc::Connection> connection_;
    std::optional<HelperToolProxy> proxy_;
    // Number of scans started, from which scanIgnoresTheListedSignature() makes its IDs.
    int scans_ = 0;
};

// `missing` must be empty on entry, because the result is whether it is still empty at the end. It
// receives the first reason found, the test user's before polkit's.
bool testUserAndPolkitAvailable(std::string& missing)
{
    if (::getpwnam(kTestUser) == nullptr)
        missing = "the test user ovtest does not exist";
    else if (!authorization::PolkitAuthority().isAvailable())
        missing = "polkit is not running";
    return missing.empty();
}

// The cases share one daemon and run in order, each starting from the set the one before left: the
// installed version goes from 2.2 to 3.3, then 4.4, back to 2.2 and at last 5.5. Moving or
// removing a case changes what the later ones find. A failed ASSERT leaves its own case only, and
// the following ones still run.
TEST_F(DefsUpdateServiceTest, UpdatesThroughTheDaemon)
{
    // One client for each of the three kinds whose connection the daemon stores. A later client of
    // the same kind takes the stored place, so `commandLine` is not looked at again once other
    // programs of its kind have connected, from the fourth case on.
    auto app = client("Orvanta", "Received connection from main app");
    auto agent = client("Orvanta UI Helper", "Received connection from menu item");
    auto commandLine = client("Quarn", "Received connection from command line");
    const std::string failed = "callback defsUpdateFailed";
    // The trailing space lets a test append the status and another space, so that "1 " cannot
    // match a longer number.
    const std::string finished = "callback defsUpdateFinishedWithResult: ";
    const std::string reports = "callback openReportsForDatabaseUpdate";

    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Case> cases = {
        {"a failed run tells every client and the agent to open the reports, and reloads no lists",
         [&] {
             // The plist that lists the signature is installed; the product's database is missing.
             publish(2, true, 2, false);
             const UpdateAnswer answer = update(false);
             ASSERT_TRUE(answer.error) << logText();
             EXPECT_EQ(answer.error->domain, kDefsUpdaterErrorDomain);
             EXPECT_EQ(answer.status, 3u);
             for (Program* program : {app.get(), agent.get(), commandLine.get()})
                 EXPECT_TRUE(program->waitForLine(failed)) << logText();
             EXPECT_TRUE(agent->waitForLine(reports));
             EXPECT_EQ(count(*app, reports) + count(*commandLine, reports), 0u) << "the UI helper agent only";
             EXPECT_EQ(count(*app, finished), 0u);
             // The installed plist already lists the signature, but the daemon still works with
             // the lists it loaded earlier. A detection that is not ignored shows that installing
             // a file and loading it are separate steps.
             EXPECT_FALSE(scanIgnoresTheListedSignature(*app)) << "the lists were not reloaded";
         }},
        {"two clients follow one update and both get its end; the lists are reloaded",
         [&] {
             // The same versions as in the failed run, now with the product's database served, so
             // this run can finish what that one could not.
             publish(2, true, 2);
             const UpdateAnswer answer = update(false);
             EXPECT_FALSE(answer.error) << answer.error->reason << logText();
             EXPECT_EQ(answer.status, 1u);
             EXPECT_EQ(answer.version, "2.2");
             for (Program* program : {app.get(), agent.get(), commandLine.get()}) {
                 EXPECT_TRUE(program->waitForLine(finished + "1 ")) << logText();
                 EXPECT_TRUE(program->hasLine("callback updateProgressForDefsUpdateWithPercentDone:andMessage:"));
             }
             // The one line dates from the failed case before; a second would mean that this
             // success had also asked for the reports.
             EXPECT_EQ(count(*agent, reports), 1u) << "none after a success";
             EXPECT_TRUE(scanIgnoresTheListedSignature(*app)) << "the next detection ignores the listed signature";
             // `this->` is needed because the local variable of the same name is already in scope
             // in its own initializer.
             auto version = this->version(*connection_);
             ASSERT_TRUE(version);
             EXPECT_TRUE(version->ends_with(" 2.2")) << *version;
         }},
        {"requests during a run are refused and delete nothing; a stop ends the run as failed",
         [&] {
             publish(3, true, 3);
             mirror_->setBehaviour(kProductPath, MirrorServer::Behaviour::slow(32, std::chrono::milliseconds(100)));
             // Earlier cases have left lines of both kinds, so a plain wait for such a line would
             // return at once. The counts taken here let the waits below look for new lines only.
             const std::size_t failedBefore = count(*app, failed);
             const std::size_t progressBefore = count(*agent, "updateProgressForDefsUpdate");
             std::optional<UpdateAnswer> running;
             requestUpdate(false, running);
             // New progress shows that the run has started. Without this wait the second request
             // could reach the daemon before there was a run to be refused for.
             ASSERT_TRUE(waitFor([&] { return count(*agent, "updateProgressForDefsUpdate") > progressBefore; }));
             const UpdateAnswer second = update(false);
             EXPECT_FALSE(second.error);
             EXPECT_EQ(second.status, 0u);
             // The version "XXX" sets a busy refusal apart from a run that found nothing new,
             // which also has status 0 and no error but names the installed version.
             EXPECT_EQ(second.version, "XXX");
             const fs::path container = root_.writeFile("container.zip", "not opened: the daemon is busy");
             const UpdateAnswer offline = updateFromFile(container.string());
             EXPECT_FALSE(offline.error);
             EXPECT_EQ(offline.version, "XXX");
             // One line for the online request and one for the container: both kinds of update
             // share the same claim.
             EXPECT_EQ(logCount("Update is already in progress. Ignore this request."), 2u);
             EXPECT_TRUE(installedFilesPresent());
             EXPECT_FALSE(running.has_value()) << "the first run goes on";

             // A client of a kind that is not stored, so the three above keep their connections.
             Program stopper(clientProgram("Orvanta Diagnostics"), {"--socket", socket().string(), "stop-update"},
                             root_.path());
             ASSERT_TRUE(stopper.waitForLine("sent stop-update"));
             ASSERT_TRUE(waitFor([&] { return running.has_value(); })) << logText();
             ASSERT_TRUE(running->error);
             // A stop is told apart from other failures by this code and by status 2, where the
             // failed run of the first case had 3.
             EXPECT_EQ(running->error->code, static_cast<std::int64_t>(DefsUpdaterErrorKind::Cancelled));
             EXPECT_EQ(running->status, 2u);
             for (Program* program : {app.get(), agent.get(), commandLine.get()})
                 EXPECT_TRUE(waitFor([&] { return count(*program, failed) > failedBefore; })) << logText();
             EXPECT_TRUE(installedFilesPresent());
             // Otherwise the product's database would stay slow for the downloads of the cases
             // that follow.
             mirror_->clearBehaviours();
         }},
        {"removing the installed definitions first is refused for the test user and granted to root",
         [&] {
             std::string missing;
             if (!testUserAndPolkitAvailable(missing)) {
                 // A missing user or polkit fails the test instead of skipping it, and the return
                 // leaves this case alone.
                 ADD_FAILURE() << missing << "; run scripts/start-test-services";
                 return;
             }
             auto version = this->version(*connection_);
             ASSERT_TRUE(version);
             // The installed version is the last word of the version text: from a text ending in "
             // 2.2" this takes "2.2".
             const std::string installed = version->substr(version->rfind(' ') + 1);
             auto user = clientAs(kTestUser, "Quarn", {"update-remove-first"});
             ASSERT_TRUE(user->waitForLine("update-remove-first ")) << logText() << user->errors;
             // The program prints the error's domain and code, then the status and the version.
             // The version is the one read before the request, so the refusal changed nothing.
             EXPECT_TRUE(user->hasLine(fmt::format("update-remove-first {} {} 3 {}", authorization::kAuthorizationErrorDomain,
                                                   authorization::kAuthorizationDenied, installed)))
                 << fmt::format("{}", fmt::join(user->lines, "\n"));
             EXPECT_TRUE(installedFilesPresent());

             // Version 3 was published before, but its run was stopped, so 2.2 is still installed
             // and this run has something to install.
             publish(3, true, 3);
             const UpdateAnswer answer = update(true);
             EXPECT_FALSE(answer.error) << logText();
             EXPECT_EQ(answer.status, 1u);
             EXPECT_EQ(answer.version, "3.3");
         }},
        {"a container path is refused when relative, or when the caller may not read the file",
         [&] {
             // No such file is needed, as the path is refused for its form. A relative path would
             // be resolved against the daemon's working folder, not the caller's.
             const UpdateAnswer relative = updateFromFile("container.zip");
             ASSERT_TRUE(relative.error);
             EXPECT_EQ(relative.error->domain, kDefsUpdateServiceErrorDomain);
             EXPECT_EQ(relative.error->code, kContainerPathNotAbsoluteCode);
             EXPECT_EQ(relative.status, 3u);

             std::string missing;
             if (!testUserAndPolkitAvailable(missing)) {
                 ADD_FAILURE() << missing << "; run scripts/start-test-services";
                 return;
             }
             // The daemon itself could read this file, as it runs as root. The refusal must
             // therefore come from the rights of the user who asks, or any user could have the
             // daemon open files closed to them.
             const fs::path secret = root_.writeFile("root-only/container.zip", "root's");
             ::chmod(secret.c_str(), 0600);
             auto user = clientAs(kTestUser, "Quarn", {"update-from-file:" + secret.string()});
             ASSERT_TRUE(user->waitForLine("update-from-file ")) << logText() << user->errors;
             EXPECT_TRUE(user->hasLine(fmt::format("update-from-file {} {} 3 3.3", kDefsUpdateServiceErrorDomain,
                                                   kContainerNotOpenedCode)))
                 << fmt::format("{}", fmt::join(user->lines, "\n"));
             EXPECT_TRUE(installedFilesPresent());
             // A named pipe nobody writes to is refused at once, not waited on.
             const fs::path pipe = root_ / "container.fifo";
             // The umask may take bits from this mode, so it is set again afterwards. The test
             // user may then open the pipe, which leaves its type as the reason for the refusal.
             ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
             ::chmod(pipe.c_str(), 0666);
             // The same client asks for the version afterwards; its answer shows that the daemon
             // was not left blocked in opening the pipe.
             auto piped = clientAs(kTestUser, "Quarn", {"update-from-file:" + pipe.string(), "version"});
             ASSERT_TRUE(piped->waitForLine("version ")) << logText() << piped->errors;
             EXPECT_TRUE(piped->hasLine(fmt::format("update-from-file {} {} 3 3.3", kDefsUpdateServiceErrorDomain,
                                                    kContainerNotOpenedCode)))
                 << fmt::format("{}", fmt::join(piped->lines, "\n"));
             // The unreadable file and the pipe give the same code, so the log line is what shows
             // that the pipe was refused for its type.
             EXPECT_EQ(logCount(pipe.string() + ": not a regular file"), 1u) << logText();
             // The claim was given back: the next request runs.
             const UpdateAnswer next = update(false);
             // "XXX" here would mean that a refused container had kept the claim and that later
             // updates were being turned away.
             EXPECT_NE(next.version, "XXX");
         }},
        {"an older container is refused for the test user and installed for root; a newer one for anyone",
         [&] {
             std::string missing;
             if (!testUserAndPolkitAvailable(missing)) {
                 ADD_FAILURE() << missing << "; run scripts/start-test-services";
                 return;
             }
             // The containers' password is the global setting when one is stored.
             const std::string password = "offline-test-password";
             ASSERT_TRUE(writePropertyListFile(paths_.settings() / "global.plist",
                                               Value(Dictionary{{std::string(kArchivePasswordKey), Value(password)}}),
                                               PropertyListFormat::Xml));
             publish(3, false, 3);
             // Sets the starting point for both containers: version 2 is older than 3.3 and
             // version 4 is newer. The set may already be 3.3, so the version is checked and the
             // status is not.
             ASSERT_EQ(update(false).version, "3.3");
             const fs::path older = offlineContainer(2, password);
             const fs::path newer = offlineContainer(4, password);
             // One client sends both requests, the older container first, so the second also shows
             // that a refusal does not stand in the way of a permitted update.
             auto user = clientAs(kTestUser, "Quarn",
                                  {"update-from-file:" + older.string(), "update-from-file:" + newer.string()});
             ASSERT_TRUE(waitFor([&] { return count(*user, "update-from-file ") == 2; })) << logText() << user->errors;
             // The older container gives the updater's domain, code 3, status 3 and the unchanged
             // 3.3; the newer one gives "nil" for no error, status 1 and 4.4.
             const std::vector<std::string> expected = {
                 fmt::format("update-from-file {} 3 3 3.3", kDefsUpdaterErrorDomain),
                 "update-from-file nil 1 4.4",
             };
             std::vector<std::string> answers;
             // The client also prints the daemon's callbacks, so its answers are picked out first.
             // Comparing the whole list checks their number and order too.
             for (const std::string& line : user->lines)
                 if (line.starts_with("update-from-file "))
                     answers.push_back(line);
             EXPECT_EQ(answers, expected) << logText();
             EXPECT_EQ(logCount(fmt::format("Refused an older set of definitions from uid {}", ::getpwnam(kTestUser)->pw_uid)),
                       1u) << logText();

             // By now 4.4 is installed, so for root the same container is a real step back to 2.2.
             const UpdateAnswer root = updateFromFile(older.string());
             EXPECT_FALSE(root.error) << root.error->reason << logText();
             EXPECT_EQ(root.status, 1u);
             EXPECT_EQ(root.version, "2.2");
             EXPECT_EQ(logCount("Installing an older set of definitions from uid 0"), 1u) << logText();
             EXPECT_EQ(logCount("Installing an older set of definitions at an administrator's request"), 1u);
         }},
        {"the client that asked hears the run's relays before its reply",
         [&] {
             publish(5, true, 5);
             // The command-line program, stored in place of the earlier one once it has answered
             // the satellite question, which it does before its first answer arrives.
             Program asker(clientProgram("Quarn"), {"--socket", socket().string(), "version", "update"}, root_.path());
             ASSERT_TRUE(asker.waitForLine("update nil 1 5.5")) << logText() << asker.errors;
             // Gives the index of the first line starting with `text`, or the number of lines when
             // there is none. A relay that never came thus gets an index past the reply's and
             // fails the comparisons below.
             const auto lineOf = [&](std::string_view text) {
                 return std::find_if(asker.lines.begin(), asker.lines.end(),
                                     [&](const std::string& line) { return line.starts_with(text); }) -
                        asker.lines.begin();
             };
             EXPECT_LT(lineOf("callback updateProgressForDefsUpdateWithPercentDone:andMessage:"), lineOf("update nil"));
             EXPECT_LT(lineOf(finished + "1 "), lineOf("update nil"));
         }},
    };
    // The trace puts the case's name on failures, including those raised inside the shared
    // helpers.
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        entry.run();
    }
}

// ---- A kill at any step of an update ----

struct KillCase {
    const char* name;
    const char* point;  // the kill point; see platform/testhook
    bool byIncrement;   // the product's database by its increment, else as the full file
    bool newSetInForce; // the kill came after the new set was made current
};

// Found by GoogleTest through the argument's namespace. Without it a failure would print the raw
// bytes of the struct, pointers included.
void PrintTo(const KillCase& killCase, std::ostream* out)
{
    *out << killCase.name;
}

// Kills the daemon at one named step of an update, then checks from the files on disk that the old
// or the new set is in force as a whole and that the next update ends at the new one.
class DefsUpdateKillTest : public DefsUpdateServiceTest, public ::testing::WithParamInterface<KillCase> {
protected:
    // The versions of the set in force: the product's database (read from its header), the lists
    // (by the version they name, 0 when missing, -1 when the two disagree) and the definitions plist
    // (0 unless it passes its signature check).
    struct InstalledSet {
        std::int64_t product = 0;
        std::int64_t lists = 0;
        std::int64_t plist = 0;
        friend bool operator==(const InstalledSet&, const InstalledSet&) = default;
        friend void PrintTo(const InstalledSet& set, std::ostream* out)
        {
            *out << "product " << set.product << ", lists " << set.lists << ", plist " << set.plist;
        }
    };
    // Reads the files themselves and asks the daemon nothing, so the result does not depend on
    // what a running daemon has loaded.
    InstalledSet installedSet() const
    {
        InstalledSet set;
        const auto line = OVDefsUpdater::readDatabaseHeaderLine("Orvanta.cud", paths_);
        set.product = line ? databaseVersionOfHeader(*line) : 0;
        const auto listVersion = [&](std::string_view name, std::string_view marker) -> std::int64_t {
            const fs::path file = paths_.engineDatabases() / name;
            if (!fs::exists(file))
                return 0;
            const std::string text = ov::testing::readFile(file);
            const auto at = text.find(marker);
            // The number is read from right after the marker up to the first character that is no
            // digit: "Orvanta.FP.V2" gives 2. A file without the marker gives -1, which sets it
            // apart from a missing one.
            return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + marker.size());
        };
        const auto ignoreList = listVersion("Orvanta.ign2", "Orvanta.Ignored.V");
        // An ignore list of version 2 beside a false-positive list of version 1 gives -1, which
        // equals neither expected set, so a half-replaced pair cannot pass for a whole one.
        set.lists = ignoreList == listVersion("Orvanta.fp", "Orvanta.FP.V") ? ignoreList : -1;
        if (auto plist = OVUtils::readPlistDefsFile(OVDefinitionsFile::builtIn(paths_)))
            set.plist = plist->integerFor("Version").value_or(0);
        return set;
    }
    std::vector<std::string> workFolders() const
    {
        // Work folders lie beside the databases folder, not in it, hence the parent. The order of
        // the names is unspecified; callers only test for emptiness or print them.
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(paths_.engineDatabases().parent_path()))
            if (entry.path().filename().string().starts_with(".Orvantadefs"))
                found.push_back(entry.path().filename().string());
        return found;
    }
    // Publishes version `version` of everything, the product's increment from version - 1 included
    // when `withIncrement`.
    void publishVersion(ov::testing::DefinitionsFiles& files, int version, bool withIncrement)
    {
        mirror_->writeFile(fs::path(kVersionPath).relative_path().string(),
                           testing::DefinitionsFiles::versionFileText(version, version));
        files.publish(mirror_->root(), kPlistPath, files.definitionsPlist(version));
        files.publish(mirror_->root(), kProductPath, files.container("Orvanta", version));
        const std::string increment = fmt::format("/Orvanta2/Scripted/Orvanta-{}.script", version);
        // Without the increment the daemon has to fetch the full file. One left from an earlier
        // publication is removed, and a file that is not there is no error for fs::remove.
        if (withIncrement)
            files.publish(mirror_->root(), increment, files.increment("Orvanta", version));
        else
            fs::remove(mirror_->root() / fs::path(increment).relative_path());
    }
    // An empty `killPoint` starts a daemon that is not to be killed. The proxy goes before its
    // connection, and both are made anew because the old connection ends with the old daemon.
    void restart(const std::string& killPoint = {})
    {
        proxy_.reset();
        connection_.reset();
        startDaemon(killedAt(killPoint));
        connection_ = connect();
        proxy_.emplace(*connection_);
    }
};

TEST_P(DefsUpdateKillTest, LeavesOneWholeSetAndTheNextUpdateCompletesIt)
{
    const KillCase& killCase = GetParam();
    if (!signer_)
        signer_.emplace(work_ / "signer", keys_.privateKey);
    ov::testing::DefinitionsFiles files(*signer_, keys_.definitionsKeyText);

    // Version 1 installed whole: the product's database, its lists (which the first run copies out
    // of it, as they are not those of the container) and the plist.
    install(files.container("Orvanta", 1), "Orvanta.cud");
    install(files.definitionsPlist(1), "Orvanta.database", true);
    publishVersion(files, 1, false);
    // Version 1 is both installed and published, so the run has nothing to install and answers 0,
    // yet it still brings the lists in line with the database. Without it the starting set would
    // not be 1, 1, 1.
    const UpdateAnswer first = update(false);
    ASSERT_EQ(first.status, 0u) << logText();
    EXPECT_EQ(logCount("Orvanta.ign2 and Orvanta.fp are not those of the installed Orvanta.cud"), 1u) << logText();
    const InstalledSet one{1, 1, 1};
    const InstalledSet two{2, 2, 2};
    ASSERT_EQ(installedSet(), one);

    // Version 2 is published before the daemon restarts with the kill point; the first run above
    // had none and could finish.
    publishVersion(files, 2, killCase.byIncrement);
    restart(killCase.point);
    // The daemon dies before it answers: the answer is the dropped connection's error.
    proxy_->updateVirusDefsRemoveOldDefsFirst(false, [](auto) {});
    // Waits for the death itself, as a restart before it could interrupt the update at some other
    // step than the one under test.
    ASSERT_TRUE(waitForKillAt(killCase.point)) << logText();
    // Makes the check after the restart mean something: the folder exists now, so its absence
    // later is the work of the new daemon's start-up.
    EXPECT_FALSE(workFolders().empty()) << "the killed run leaves its work folder";

    restart();
    EXPECT_TRUE(workFolders().empty()) << fmt::format("{}", fmt::join(workFolders(), " "));
    EXPECT_GE(logCount("Removed the definitions work folder"), 1u);
    // A kill before the swap must leave 1, 1, 1 and one after it 2, 2, 2. A mixture such as a
    // plist of version 2 with a product of version 1 equals neither and fails.
    EXPECT_EQ(installedSet(), killCase.newSetInForce ? two : one) << "one whole version's set";
    auto version = this->version(*connection_);
    ASSERT_TRUE(version);
    // The restarted daemon must report the same set that the files show.
    EXPECT_TRUE(version->ends_with(killCase.newSetInForce ? " 2.2" : " 1.1")) << *version;

    const UpdateAnswer next = update(false);
    EXPECT_FALSE(next.error) << next.error->reason << logText();
    // After a kill before the swap, version 2 is still to be installed and the status is 1. After
    // a kill behind the swap it is already in force, so there is nothing to do and the status is
    // 0. Both end at 2.2.
    EXPECT_EQ(next.status, killCase.newSetInForce ? 0u : 1u) << logText();
    EXPECT_EQ(next.version, "2.2");
    EXPECT_EQ(installedSet(), two);
    EXPECT_TRUE(workFolders().empty());
}

// Each "defs-installed" point comes before the swap, so the old set stays in force however many
// files of the new one are ready; only the two "defs-after-swap" cases expect the new set. The
// names become parts of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    AtEveryStep, DefsUpdateKillTest,
    ::testing::Values(KillCase{"PlistInstalled", "defs-installed Orvanta.database", true, false},
                      KillCase{"PlistSignatureInstalled", "defs-installed Orvanta.database.signature", true, false},
                      KillCase{"ContainerByIncrement", "defs-installed Orvanta.cud", true, false},
                      KillCase{"FullContainer", "defs-installed Orvanta.cud", false, false},
                      KillCase{"IgnoreList", "defs-installed Orvanta.ign2", true, false},
                      KillCase{"FalsePositiveList", "defs-installed Orvanta.fp", true, false},
                      KillCase{"BeforeTheSwap", "defs-before-swap", true, false},
                      KillCase{"AfterTheSwap", "defs-after-swap", true, true},
                      KillCase{"AfterTheSwapOfTheFullContainer", "defs-after-swap", false, true}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ov
