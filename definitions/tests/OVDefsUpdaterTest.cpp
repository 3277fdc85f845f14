/*
 * Runs the whole updater against two local mirror servers, an engine installation laid out in a
 * temporary folder and a real log store. A test installs a starting set, publishes other files on
 * the mirrors, runs the updater to its reply and then compares the reply, the delegate's calls,
 * the installed files, the requests the mirrors saw and the stored record. DefsUpdaterTest holds
 * what the tests share, and OfflineImportTest adds containers imported from a file. The clock
 * stands still, so that the signed paths can be published before the run asks for them.
 */
#include "definitions/OVDefsUpdater.h"

#include "definitions/WorkFolder.h"
#include "testsupport/ContainerBuilder.h"
#include "foundation/logstore/OVLogger.h"
#include "foundation/OVUtils.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/process/Process.h"
#include "testsupport/Command.h"
#include "testsupport/DefinitionsFixture.h"
#include "testsupport/DsaSigner.h"
#include "testsupport/EngineFixture.h"
#include "testsupport/MirrorServer.h"
#include "testsupport/StandardErrorCapture.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MirrorServer;

// A mirror's host name is its subdomain put before this domain: "dl1" gives "dl1.mirrors.test",
// the name the servers below are made with.
constexpr std::string_view kDomain = "mirrors.test";
constexpr std::string_view kSecret = "s3cr3tK9";
constexpr std::string_view kKeyText = "0123456789abcdef";
constexpr std::string_view kPassword = "offline-container-password";
constexpr std::string_view kVersionPath = "/Orvanta2/Scripted/Orvanta-db-version.txt";
constexpr std::string_view kProductPath = "/Orvanta2/Scripted/Orvanta.cud";
constexpr std::string_view kPlistPath = "/Orvanta2/Orvanta.database";
// The longest a wait may last before its test fails; a wait ends as soon as its condition holds.
constexpr auto kTimeLimit = 60s;

// An increment is named after the version it leads to: going from 7 to 9 takes the scripts 8 and
// 9.
std::string incrementPath(int version)
{
    return "/Orvanta2/Scripted/Orvanta-" + std::to_string(version) + ".script";
}

// Keeps what the updater reports. The two vectors have no lock and are read only after a run has
// replied; sawIncrementDownload is atomic because the cancellation test polls it from the main
// thread while the run goes on in another.
class RecordingDelegate final : public OVDefsUpdaterDelegate {
public:
    void defsUpdateFinishedWithResult(unsigned result) override { results.push_back(result); }
    void updateProgressForDefsUpdateWithPercentDone(double percentDone, std::string_view message) override
    {
        progress.emplace_back(percentDone, std::string(message));
        // The progress message of an increment ends with its file name, which is how a test learns
        // that such a download has begun.
        if (message.ends_with(".script"))
            sawIncrementDownload.store(true);
    }
    std::string archivePassword() override { return password; }

    std::vector<unsigned> results;
    std::vector<std::pair<double, std::string>> progress;
    std::atomic<bool> sawIncrementDownload{false};
    std::string password{kPassword};
};

struct Outcome {
    std::optional<Error> error;
    // A value that no test expects, so a run that never replied cannot pass for status 0.
    unsigned status = 99;
    std::string version;
};

// The version a container's header declares (the third of its colon-separated fields).
int engineVersion(const fs::path& container)
{
    const std::string header = testing::readFile(container).substr(0, 512);
    std::size_t at = 0;
    // Each round moves to the next colon, so after two rounds the third field starts one character
    // further on. In "ClamAV-VDB:date:9:x" the colons are at 10 and 15, and atoi reads from 16 and
    // stops at the next colon, giving 9. Fewer than two colons give -1.
    for (int field = 0; field < 2 && at != std::string::npos; ++field)
        at = header.find(':', at + 1);
    return at == std::string::npos ? -1 : std::atoi(header.c_str() + at + 1);
}

// A new object is made for each test, so folders, servers and log store start fresh there. The
// rows of a table inside one test share them, which is why those loops reinstall files, clear
// behaviours and count requests from a remembered number.
class DefsUpdaterTest : public ::testing::Test {
protected:
    DefsUpdaterTest()
    {
        // The downloader takes a single CA file while each server has its own, so both
        // certificates go into one bundle.
        std::ofstream(caBundle) << testing::readFile(plain.caFile()) << testing::readFile(secure.caFile());
        fs::create_directories(paths.logs());
        storeFile = paths.logs() / kLogStoreFileName;
        store = OVLogger::create({.storeFile = storeFile, .readOnly = false, .clock = {}, .queue = nullptr});
        // The updater is given this fixed time as its clock. The expiry is 60 seconds after it, in
        // whole seconds, and both sides must arrive at the same number for a signed path to be
        // found on the signing mirror.
        now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        expiry = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 60;
        // Start without a product database; a test that needs one installs the version it wants.
        // Removing a file that is not there is no error.
        fs::remove(db() / "Orvanta.cud");
    }

    fs::path db() const { return paths.engineDatabases(); }

    // Makes a fresh copy of the settings for one updater. The callbacks hold the fixture's address
    // and read community and now when they are called, and the logger is a bare pointer, so an
    // updater must not outlive the fixture.
    OVDefsUpdaterSettings settings()
    {
        OVDefsUpdaterSettings s;
        s.paths = paths;
        s.downloadDomain = std::string(kDomain);
        // The flag says whether the mirror wants signed addresses: only dl2 does. The order
        // matters to the failover tests, as dl1 is asked first and dl2 after it.
        s.mirrors = {DownloadMirror{"dl1", false}, DownloadMirror{"dl2", true}, DownloadMirror{"dl3", false}};
        s.urlSigningSecret = std::string(kSecret);
        // Wrong on purpose: an import can only succeed with the password the delegate gives.
        s.defaultArchivePassword = "not the container's";
        // Sends the invented host names to the local servers. dl1 and dl3 both lead to the plain
        // server, so a request that is tried on every mirror shows up there twice.
        for (const auto& [server, host] : {std::pair{&plain, "dl1.mirrors.test"}, std::pair{&secure, "dl2.mirrors.test"},
                                           std::pair{&plain, "dl3.mirrors.test"}})
            for (auto& entry : server->connectTo(host))
                s.downloads.connectTo.push_back(entry);
        s.downloads.caFile = caBundle;
        s.downloads.publicKeyPEM = signer.publicKeyPEM();
        s.definitionsFile = {db() / "Orvanta.database", signer.publicKeyPEM(), std::string(kKeyText)};
        s.shouldGetClamAVDefs = [this] { return community; };
        s.logger = store.get();
        s.clock = [this] { return now; };
        s.userAgentString = "Orvanta Helper/test (Macintosh; Intel Mac OS X 12) ";
        return s;
    }

    // The same file on the plain mirrors and, under its signed path, on the signing one.
    void serve(std::string_view urlPath, const fs::path& file, bool sign = true)
    {
        // The plain server has the file under its own path. The signing server has it only under
        // the path computed from secret and expiry, so an unsigned request to it finds nothing.
        files.publish(plain.root(), urlPath, file, sign);
        files.publishSigned(secure.root(), urlPath, file, kSecret, expiry, sign);
    }
    // Published without a signature, unlike the increments and the full files of the product.
    void serveVersionFile(const std::string& text)
    {
        serve(kVersionPath, keys.writeFile("version.txt", text), false);
    }
    void serveIncrements(int from, int to)
    {
        // The start version is left out because it is the one already installed: 7 to 9 publishes
        // 8 and 9.
        for (int v = from + 1; v <= to; ++v)
            serve(incrementPath(v), files.increment("Orvanta", v));
    }
    void installFile(const fs::path& file, std::string_view name, bool withSignature = false)
    {
        // Overwrites, so that a table row can put back the version that the row before replaced.
        fs::copy_file(file, db() / name, fs::copy_options::overwrite_existing);
        if (withSignature)
            std::ofstream(db() / (std::string(name) + ".signature")) << signer.sign(file);
    }
    void installProduct(int version) { installFile(files.container("Orvanta", version), "Orvanta.cud"); }
    // The plist is installed together with its signature, since a plist that does not match its
    // signature is not taken as current.
    void installPlist(int version) { installFile(files.definitionsPlist(version), "Orvanta.database", true); }

    Outcome runOnline(OVDefsUpdater& updater)
    {
        Outcome outcome;
        // The reply writes into a local variable that is returned right after the call. This holds
        // only because updateVirusDefs replies before it returns; a later reply would write to a
        // variable that is gone.
        updater.updateVirusDefs([&](std::optional<Error> error, unsigned status, std::string version) {
            outcome = {std::move(error), status, std::move(version)};
        });
        return outcome;
    }
    Outcome runOffline(OVDefsUpdater& updater, const fs::path& container)
    {
        Outcome outcome;
        updater.updateVirusDefsFromFile(container, [&](std::optional<Error> error, unsigned status,
                                                       std::string version) {
            outcome = {std::move(error), status, std::move(version)};
        });
        return outcome;
    }

    // The newest run of the log store, once `runs` runs and the end of the newest have been saved.
    OVLoggerDefsUpdateEvent lastStoredRun(std::size_t runs = 1)
    {
        OVLoggerDefsUpdateEvent last;
        // Polls, because the record may reach the store after the run has replied. A time-out is
        // reported below and an empty event is returned.
        const bool saved = dispatch::runMainUntil(
            [&] {
                // Opens the store anew at each attempt, so that what is compared is what reached
                // the file and not what the writing logger holds in memory.
                auto reader = OVLogger::sharedInstanceReadOnlyFromPath(storeFile);
                auto events = reader->getAllDefsUpdateEventsAscending(true, std::nullopt, std::nullopt);
                // Too few records means that the newest run is not there yet. Without this count a
                // table row could be given the finished record of the row before.
                if (!events || events->size() < runs)
                    return false;
                const auto newest = std::max_element(events->begin(), events->end(),
                                                     [](const auto& a, const auto& b) { return a.logID < b.logID; });
                // A record first appears with the running result and gets its real one at the end.
                if (newest->defsUpdateResult == kDefsUpdateResultRunning)
                    return false;
                last = *newest;
                return true;
            },
            kTimeLimit);
        EXPECT_TRUE(saved) << "the run's record was not completed";
        return last;
    }

    // The text of the call record kept for one engine tool; tests search it for "--reload" to see
    // that the daemon was told.
    std::string calls(std::string_view tool) const { return testing::readFile(engine.root() / (std::string(tool) + ".calls")); }

    void expectInstalledAttributes(std::string_view name) const
    {
        struct stat status{};
        // lstat looks at the entry itself, so a link in place of the file would be judged by its
        // own mode and owner and fail.
        ASSERT_EQ(::lstat((db() / name).c_str(), &status), 0) << name;
        const passwd* clamav = ::getpwnam("clamav");
        ASSERT_NE(clamav, nullptr);
        EXPECT_EQ(status.st_uid, clamav->pw_uid) << name;
        // The mask also covers the set-id and sticky bits: the mode must be exactly 0664, with
        // nothing added.
        EXPECT_EQ(status.st_mode & 07777, 0664u) << name;
    }

    // Members are built in the order they are declared, and the later ones use the earlier: signer
    // and caBundle need keys, files needs signer, and paths needs engine. Changing the order would
    // use an object before it exists.
    testing::TempDir keys{"ovk"};
    testing::DsaSigner signer{keys.path()};
    testing::DefinitionsFiles files{signer, std::string(kKeyText)};
    testing::EngineFixture engine{testing::layOutEngineInstallation};
    Paths paths{engine.root()};
    MirrorServer plain{{.root = {}, .hostNames = {"dl1.mirrors.test", "dl3.mirrors.test"}}};
    MirrorServer secure{{.root = {}, .hostNames = {"dl2.mirrors.test"}}};
    fs::path caBundle = keys / "ca-bundle.pem";
    fs::path storeFile;
    std::unique_ptr<OVLogger> store;
    std::chrono::system_clock::time_point now;
    std::int64_t expiry = 0;
    bool community = false;
    RecordingDelegate delegate;
};

TEST_F(DefsUpdaterTest, EverythingCurrentRepliesZero)
{
    installProduct(7);
    installPlist(3);
    std::ofstream(db() / "Eicar.hdb") << "44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test-Signature\n";
    // The first number is the plist's version and the second the product database's. Both equal
    // what is installed, and the reply joins them as "3.7".
    serveVersionFile(testing::DefinitionsFiles::versionFileText(3, 7));

    OVDefsUpdater updater(&delegate, settings());
    const auto outcome = runOnline(updater);

    EXPECT_EQ(outcome.status, 0u);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.version, "3.7");
    EXPECT_EQ(delegate.results, std::vector<unsigned>{0});
    // Nothing was installed in this run, so the old test signature stays; the next test shows it
    // removed by a run that installs.
    EXPECT_TRUE(fs::exists(db() / "Eicar.hdb"));
    // The version file is the only thing asked for when nothing is newer.
    EXPECT_EQ(plain.requests().size(), 1u);
    EXPECT_FALSE(updater.updateInProgress());
    const auto record = lastStoredRun();
    EXPECT_EQ(record.defsUpdateResult, 0);
    EXPECT_EQ(record.dbVersionBefore, "3.7");
    EXPECT_NE(record.notableMessages.value_or("").find("Downloading from dl1\n"), std::string::npos);
    // The daemon is told to reload even though no file changed.
    EXPECT_NE(calls("clamdscan").find("--reload"), std::string::npos);
    EXPECT_NE(testing::readFile(paths.logs() / kUpdateLogName).find("Update process started at "), std::string::npos);
    EXPECT_EQ(OVDefsUpdater::getTimeOfLastAttemptedDefsUpdate(paths), Date::fromTimePoint(now));
    // A run that finds nothing to do counts as an attempt but not as a successful update.
    EXPECT_FALSE(OVDefsUpdater::getTimeOfLastSuccessfulDefsUpdate(paths));
}

TEST_F(DefsUpdaterTest, IncrementsBringTheProductDatabaseUpToDateAndTheEngineReloads)
{
    installProduct(7);
    installPlist(3);
    std::ofstream(db() / "Eicar.hdb") << "44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test-Signature\n";
    // A running daemon is needed for the scan at the end of this test, which shows that the new
    // database is in use and not merely on disk.
    engine.startClamd();
    serveVersionFile(testing::DefinitionsFiles::versionFileText(3, 9));
    serveIncrements(7, 9);
    // The full file is offered too, so that the empty list of requests for it proves the run chose
    // the increments.
    serve(kProductPath, files.container("Orvanta", 9));

    OVDefsUpdater updater(&delegate, settings());
    const auto outcome = runOnline(updater);

    ASSERT_EQ(outcome.status, 1u) << (outcome.error ? outcome.error->reason : "");
    EXPECT_EQ(outcome.version, "3.9");
    EXPECT_EQ(delegate.results, std::vector<unsigned>{1});
    EXPECT_EQ(engineVersion(db() / "Orvanta.cud"), 9);
    EXPECT_TRUE(plain.requestsFor(kProductPath).empty()) << "the full file was fetched";
    // Each increment is fetched once with its signature, and none is fetched again after it was
    // checked.
    for (int v : {8, 9}) {
        EXPECT_EQ(plain.requestsFor(incrementPath(v)).size(), 1u);
        EXPECT_EQ(plain.requestsFor(incrementPath(v) + ".signature").size(), 1u);
    }
    // The rebuilt container carries the real MD5 of its compressed payload.
    const std::string installed = testing::readFile(db() / "Orvanta.cud");
    // The payload starts after the 512-byte header. md5sum prints 32 hexadecimal digits before the
    // file name, and the header must hold those digits followed by the field X.
    const auto payload = keys.writeFile("payload", installed.substr(512));
    const std::string md5 = testing::runCommand({"md5sum", payload.string()}).substr(0, 32);
    EXPECT_NE(installed.substr(0, 512).find(":" + md5 + ":X:"), std::string::npos);
    // Both lists must carry the V9 entries, so they come from the rebuilt container and not from
    // the one of version 7.
    EXPECT_EQ(testing::readFile(db() / "Orvanta.ign2"), "Orvanta.Ignored.V9\n");
    EXPECT_NE(testing::readFile(db() / "Orvanta.fp").find("Orvanta.FP.V9"), std::string::npos);
    for (std::string_view name : {"Orvanta.cud", "Orvanta.ign2", "Orvanta.fp"})
        expectInstalledAttributes(name);
    EXPECT_FALSE(fs::exists(db() / "Eicar.hdb"));
    EXPECT_EQ(OVDefsUpdater::getTimeOfLastSuccessfulDefsUpdate(paths), Date::fromTimePoint(now));
    for (const auto& [percent, message] : delegate.progress) {
        SCOPED_TRACE(message);
        EXPECT_GE(percent, 0.0);
        EXPECT_LE(percent, 100.0);
    }

    const auto record = lastStoredRun();
    EXPECT_EQ(record.defsUpdateResult, 1);
    EXPECT_EQ(record.dbVersionAfter, "3.9");
    const std::string updatedLine = "Orvanta DB (version 9) updated\n";
    EXPECT_NE(record.notableMessages.value_or("").find(updatedLine), std::string::npos);
    EXPECT_NE(testing::readFile(paths.logs() / kUpdateLogName).find(updatedLine), std::string::npos);

    // The engine daemon was told to reload: it now knows the newest signature.
    const auto sample = keys.writeFile("sample.bin", "data " + testing::versionMarker("Orvanta", 9) + " data");
    // The daemon may still be loading after it was told to, so the scan is repeated until it finds
    // the marker. clamdscan exits with 1 when it has found something; the signature's name shows
    // that the find is due to version 9.
    const bool detected = dispatch::runMainUntil(
        [&] {
            process::LaunchSpec scan;
            scan.program = engine.engine() / "bin/clamdscan";
            scan.arguments = {"--no-summary", "--", sample.string()};
            scan.environment = {"PATH=/usr/bin:/bin"};
            scan.timeLimit = 30s;
            auto result = process::run(std::move(scan));
            return result && result->termination.exitCode == 1 &&
                   result->standardOutput.find(testing::versionSignatureName("Orvanta", 9)) != std::string::npos;
        },
        kTimeLimit);
    EXPECT_TRUE(detected);
}

TEST_F(DefsUpdaterTest, FullFileRoad)
{
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> incrementsAsked;
    };
    // Each row makes the increments unusable in another way. An installed header with eight fields
    // has no readable version, so there is no number to start from, just as with nothing
    // installed.
    const Case cases[] = {
        {"nothing installed", [&] {}, {}},
        {"installed header of eight fields", [&] { std::ofstream(db() / "Orvanta.cud") << "ClamAV-VDB:a:7:b:c:d:e:f\n"; },
         {}},
        {"more increments than the limit", [&] {
             installProduct(7);
             // From 7 to 100007 would take 100000 increments, so none is asked for. The full file
             // still holds version 9, and the reply says "4.9" because it reports what was
             // installed, not what was announced.
             serveVersionFile(testing::DefinitionsFiles::versionFileText(4, 7 + 100000));
         },
         {}},
        {"an increment that fails its signature", [&] {
             installProduct(7);
             serveIncrements(7, 9);
             // A genuine signature, but of another file. Increment 8 passes and 9 does not, so
             // both appear among the requests before the run turns to the full file.
             std::ofstream(plain.root() / fs::path(incrementPath(9) + ".signature").relative_path())
                 << signer.sign(files.container("Orvanta", 1));
         },
         {incrementPath(8), incrementPath(9)}},
    };
    serve(kProductPath, files.container("Orvanta", 9));
    serve(kPlistPath, files.definitionsPlist(4));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(db() / "Orvanta.cud");
        fs::remove(db() / "Orvanta.database");
        plain.clearBehaviours();
        // Served before prepare is called, because the row with too many increments replaces it
        // with its own version file.
        serveVersionFile(testing::DefinitionsFiles::versionFileText(4, 9));
        const auto before = plain.requests().size();
        c.prepare();

        RecordingDelegate caseDelegate;
        OVDefsUpdater updater(&caseDelegate, settings());
        const auto outcome = runOnline(updater);

        EXPECT_EQ(outcome.status, 1u) << (outcome.error ? outcome.error->reason : "");
        EXPECT_EQ(outcome.version, "4.9");
        EXPECT_EQ(engineVersion(db() / "Orvanta.cud"), 9);
        // The two counts must agree at the end even when the run gave up the increments halfway
        // and fetched the full file.
        EXPECT_EQ(updater.filesDownloaded(), updater.totalFilesToDownload());
        expectInstalledAttributes("Orvanta.database");
        expectInstalledAttributes("Orvanta.database.signature");
        std::vector<std::string> asked;
        const auto requests = plain.requests();
        // Looks only at the requests of this row. Signatures end in ".signature" and so are not
        // counted as increments.
        for (auto r = requests.begin() + static_cast<std::ptrdiff_t>(before); r != requests.end(); ++r)
            if (r->path.ends_with(".script"))
                asked.push_back(r->path);
        EXPECT_EQ(asked, c.incrementsAsked);
        // The server's requests add up over the table and each row fetches the full file once: one
        // after the first row, four after the last.
        EXPECT_EQ(plain.requestsFor(kProductPath).size(), static_cast<std::size_t>(&c - cases + 1));
    }
}

TEST_F(DefsUpdaterTest, FailsOverToTheSigningMirror)
{
    struct Case {
        const char* name;
        std::function<void()> breakFirstMirror;
    };
    // Only the plain server is broken; the signing one keeps the good version file. The file of
    // 5000 digits is answered without an error, so it has to be turned down for its size.
    const Case cases[] = {
        {"503", [&] { plain.setBehaviour(kVersionPath, MirrorServer::Behaviour::statusCode(503)); }},
        {"404", [&] { plain.setBehaviour(kVersionPath, MirrorServer::Behaviour::statusCode(404)); }},
        {"a version file beyond its size limit",
         [&] { files.publish(plain.root(), kVersionPath, keys.writeFile("huge.txt", std::string(5000, '7')), false); }},
        {"connection dropped halfway", [&] { plain.setBehaviour(kVersionPath, MirrorServer::Behaviour::dropAfter(3)); }},
    };
    serveIncrements(7, 8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installProduct(7);
        installPlist(3);
        plain.clearBehaviours();
        // Also puts back the good version file after the row that published the oversized one, and
        // installProduct above undoes the update to version 8.
        serveVersionFile(testing::DefinitionsFiles::versionFileText(3, 8));
        c.breakFirstMirror();
        const auto plainBefore = plain.requests().size();

        RecordingDelegate caseDelegate;
        OVDefsUpdater updater(&caseDelegate, settings());
        const auto outcome = runOnline(updater);

        EXPECT_EQ(outcome.status, 1u) << (outcome.error ? outcome.error->reason : "");
        // The mirror that gave the version file is kept for the rest of the run, together with its
        // need for signed addresses.
        EXPECT_EQ(updater.subdomainToUse(), "dl2");
        EXPECT_TRUE(updater.secureTheURL());
        EXPECT_EQ(engineVersion(db() / "Orvanta.cud"), 8);
        // Only the version file was asked of the first mirror; the signing mirror served the rest
        // under signed paths, which are all it serves.
        EXPECT_EQ(plain.requests().size() - plainBefore, 1u);
        EXPECT_FALSE(secure.requestsFor(files.signedPath(incrementPath(8), kSecret, expiry)).empty());
        EXPECT_FALSE(secure.requestsFor(files.signedPath(incrementPath(8) + ".signature", kSecret, expiry)).empty());
    }
}

TEST_F(DefsUpdaterTest, NoMirrorRepliesThreeAndTellsTheDelegateNothing)
{
    installProduct(7);
    plain.setBehaviour(kVersionPath, MirrorServer::Behaviour::statusCode(503));
    // The signing server knows the file only by its signed path, so the failure has to be set for
    // that path.
    secure.setBehaviour(files.signedPath(kVersionPath, kSecret, expiry), MirrorServer::Behaviour::statusCode(503));

    OVDefsUpdater updater(&delegate, settings());
    const auto outcome = runOnline(updater);

    EXPECT_EQ(outcome.status, 3u);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain, kDownloadErrorDomain);
    EXPECT_EQ(outcome.error->code, static_cast<std::int64_t>(DownloadErrorKind::HttpStatus));
    // No plist is installed here and its part of the version is 0; the product database is still
    // 7.
    EXPECT_EQ(outcome.version, "0.7");
    // When no mirror answers, the delegate is not called at all. An unusable version file, in the
    // next test, does reach it with result 2.
    EXPECT_TRUE(delegate.results.empty());
    // One request for dl1 and one for dl3, which share the plain server; dl2 was asked on the
    // other one.
    EXPECT_EQ(plain.requestsFor(kVersionPath).size(), 2u);
    EXPECT_EQ(lastStoredRun().defsUpdateResult, 3);
    EXPECT_NE(calls("clamdscan").find("--reload"), std::string::npos);
    EXPECT_EQ(engineVersion(db() / "Orvanta.cud"), 7);
}

TEST_F(DefsUpdaterTest, UnusableVersionFileFailsTheRun)
{
    installProduct(7);
    // Three fields where at least ten are needed. The download itself succeeds, so this is a
    // failure of the content and not of the mirror.
    serveVersionFile("1:2:3\n");

    OVDefsUpdater updater(&delegate, settings());
    // Must exist before the run starts, or the messages written meanwhile would be missed.
    testing::StandardErrorCapture capture;
    const auto outcome = runOnline(updater);
    const std::string systemLog = capture.text();

    EXPECT_EQ(outcome.status, 3u);
    EXPECT_EQ(outcome.error, (Error{std::string(kDefsUpdaterErrorDomain), 3,
                                    "No defs version number available on dl2.mirrors.test"}));
    // The reply has status 3 while the delegate gets 2. The delegate is given the same 2 for a
    // cancelled run, so only the reply tells the two apart.
    EXPECT_EQ(delegate.results, std::vector<unsigned>{2});
    const auto record = lastStoredRun();
    EXPECT_EQ(record.defsUpdateResult, 3);
    EXPECT_NE(record.notableMessages.value_or("").find(
                  "No version information available on dl2.mirrors.test "
                  "(https://dl1.mirrors.test/Orvanta2/Scripted/Orvanta-db-version.txt) response received: 1:2:3\n"),
              std::string::npos)
        << "the messages keep the mirror's whole text";
    EXPECT_NE(systemLog.find("response received: 1:2:3\\x0A\n"), std::string::npos) << "the system log escapes it";
}

TEST_F(DefsUpdaterTest, StopDuringAnIncrementDownload)
{
    installProduct(7);
    installPlist(3);
    serveVersionFile(testing::DefinitionsFiles::versionFileText(3, 9));
    serveIncrements(7, 9);
    // The server sends ten bytes and then waits, which holds the download open until the stop
    // arrives. Without it the run could finish first.
    plain.setBehaviour(incrementPath(8), MirrorServer::Behaviour::stallAfter(10));

    OVDefsUpdater updater(&delegate, settings());
    std::atomic<bool> replied{false};
    Outcome outcome;
    // The call does not return before the run ends, so it needs a thread of its own; the main
    // thread stays free to serve the main queue and to call the stop.
    std::thread run([&] {
        updater.updateVirusDefs([&](std::optional<Error> error, unsigned status, std::string version) {
            outcome = {std::move(error), status, std::move(version)};
            // Set after the outcome is written, so whoever sees it true can read the outcome.
            replied.store(true);
        });
    });
    const bool downloading = dispatch::runMainUntil([&] { return delegate.sawIncrementDownload.load(); }, kTimeLimit);
    updater.stopUpdatingVirusDefs();
    const bool ended = dispatch::runMainUntil([&] { return replied.load(); }, kTimeLimit);
    // Joined before the first ASSERT: a failed ASSERT leaves the function, and destroying a thread
    // that was not joined ends the whole process.
    run.join();

    ASSERT_TRUE(downloading);
    ASSERT_TRUE(ended);
    EXPECT_EQ(outcome.status, 2u);
    EXPECT_EQ(outcome.error, (Error{std::string(kDefsUpdaterErrorDomain), 2, "User cancelled the update"}));
    EXPECT_EQ(delegate.results, std::vector<unsigned>{2});
    // Increment 8 was cut off, so the installed database is still the one from before the run, and
    // increment 9 was not asked for.
    EXPECT_EQ(engineVersion(db() / "Orvanta.cud"), 7);
    EXPECT_TRUE(plain.requestsFor(incrementPath(9)).empty());
    EXPECT_EQ(lastStoredRun().defsUpdateResult, 2);
}

TEST_F(DefsUpdaterTest, RemoveFirstFetchesEverythingAndLosesNothingOnFailure)
{
    struct Case {
        const char* name;
        bool productServed;
        unsigned status;
        std::string version;
    };
    // The installed versions equal the served ones in both rows, so without the remove-first
    // setting nothing would be fetched. The failed row still replies "4.9" because the old files
    // are kept until there is something to replace them.
    const Case cases[] = {
        {"every file fetched anew", true, 1, "4.9"},
        {"the product database cannot be fetched", false, 3, "4.9"},
    };
    serve(kPlistPath, files.definitionsPlist(4));
    serveVersionFile(testing::DefinitionsFiles::versionFileText(4, 9));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installProduct(9);
        installPlist(4);
        // Takes away the copy that the row before published; the second row depends on its
        // absence.
        fs::remove(plain.root() / fs::path(kProductPath).relative_path());
        if (c.productServed)
            serve(kProductPath, files.container("Orvanta", 9));
        const auto fullBefore = plain.requestsFor(kProductPath).size();
        const auto plistBefore = plain.requestsFor(kPlistPath).size();

        RecordingDelegate caseDelegate;
        OVDefsUpdater updater(&caseDelegate, settings());
        updater.setRemoveOldDatabaseFilesFirst(true);
        const auto outcome = runOnline(updater);

        EXPECT_EQ(outcome.status, c.status) << (outcome.error ? outcome.error->reason : "");
        EXPECT_EQ(outcome.version, c.version);
        // The request counts even when the file is missing on the server, so the number rises by
        // one in both rows.
        EXPECT_EQ(plain.requestsFor(kProductPath).size(), fullBefore + 1);
        EXPECT_EQ(plain.requestsFor(kPlistPath).size(), plistBefore + 1);
        // Whatever the outcome, the database folder never lost a database.
        EXPECT_EQ(engineVersion(db() / "Orvanta.cud"), 9);
        EXPECT_TRUE(fs::exists(db() / "Orvanta.database.signature"));
    }
}

TEST_F(DefsUpdaterTest, EngineDatabasesThatFailTheirChecksStayAsInstalled)
{
    // The engine's own databases and increments are signed with the engine maker's key, which no
    // test has: the increment does not apply and the full file fails its check, as a bad file would.
    community = true;
    installProduct(7);
    installPlist(3);
    installFile(files.container("main", 2), "main.cvd");
    installFile(files.container("daily", 5), "daily.cvd");
    // The engine's tool builds a bytecode database only from bytecode; its header is all that counts here.
    installFile(files.container("daily", 3), "bytecode.cvd");
    // The order is plist, product, main, daily, bytecode. Against the installed 3, 7, 2, 5 and 3
    // only daily is behind, with 6 on offer.
    serveVersionFile(testing::DefinitionsFiles::versionFileText(3, 7, 2, 6, 3));
    serve("/daily-6.cdiff", files.increment("daily", 6), false);
    serve("/daily.cvd", files.container("daily", 6), false);

    OVDefsUpdater updater(&delegate, settings());
    const auto outcome = runOnline(updater);

    EXPECT_EQ(outcome.status, 3u);
    EXPECT_EQ(outcome.error, (Error{std::string(kDefsUpdaterErrorDomain), 3, "Failed to verify integrity of daily.cvd"}));
    EXPECT_EQ(outcome.version, "3.7.2.5.3");
    // The installed unsigned stand-in does not unpack, so the run goes for the full file at once.
    EXPECT_NE(testing::readFile(paths.logs() / kUpdateLogName).find("Couldn't unpack compressed DB file daily.cvd"),
              std::string::npos);
    EXPECT_TRUE(plain.requestsFor("/daily-6.cdiff").empty());
    EXPECT_EQ(plain.requestsFor("/daily.cvd").size(), 1u);
    // The full file was fetched but failed its check, so version 5 stays and no daily.cld was left
    // beside it.
    EXPECT_EQ(engineVersion(db() / "daily.cvd"), 5);
    EXPECT_FALSE(fs::exists(db() / "daily.cld"));
    EXPECT_EQ(delegate.results, std::vector<unsigned>{2});
}

TEST_F(DefsUpdaterTest, ACurrentSetWhoseListsOrPlistAreNotItsOwnIsNotUpToDate)
{
    struct Case {
        const char* name;
        std::function<void()> tear;
        unsigned status;
    };
    // In every row the version numbers match the mirror's, so comparing numbers alone would find
    // nothing to do. The lists are copied again from the installed container, which changes no
    // database and gives status 0; the plist has to be fetched again, which gives 1.
    const Case cases[] = {
        {"lists of an older container", [&] {
             std::ofstream(db() / "Orvanta.ign2", std::ios::trunc) << "Orvanta.Ignored.V7\n";
             std::ofstream(db() / "Orvanta.fp", std::ios::trunc) << "0123456789abcdef0123456789abcdef:7:Orvanta.FP.V7\n";
         },
         0},
        {"a missing ignore list and an older false-positive list", [&] {
             std::ofstream(db() / "Orvanta.fp", std::ios::trunc) << "0123456789abcdef0123456789abcdef:7:Orvanta.FP.V7\n";
             fs::remove(db() / "Orvanta.ign2");
         },
         0},
        {"a plist beside an older plist's signature", [&] {
             // The plist is version 3 and the signature belongs to version 2: each is genuine, but
             // they do not fit together.
             std::ofstream(db() / "Orvanta.database.signature", std::ios::trunc) << signer.sign(files.definitionsPlist(2));
         },
         1},
    };
    serve(kPlistPath, files.definitionsPlist(3));
    serveVersionFile(testing::DefinitionsFiles::versionFileText(3, 9));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        installProduct(9);
        installPlist(3);
        {
            // The lists of version 9, as a run that installed it copies them out.
            OVDefsUpdater updater(&delegate, settings());
            // Status 0 again, as copying out the lists is not counted as an update.
            ASSERT_EQ(runOnline(updater).status, 0u);
        }
        ASSERT_EQ(testing::readFile(db() / "Orvanta.ign2"), "Orvanta.Ignored.V9\n");
        c.tear();

        OVDefsUpdater updater(&delegate, settings());
        const auto outcome = runOnline(updater);
        EXPECT_EQ(outcome.status, c.status) << (outcome.error ? outcome.error->reason : "");
        EXPECT_EQ(outcome.version, "3.9");
        EXPECT_EQ(testing::readFile(db() / "Orvanta.ign2"), "Orvanta.Ignored.V9\n");
        EXPECT_NE(testing::readFile(db() / "Orvanta.fp").find("Orvanta.FP.V9"), std::string::npos);
        expectInstalledAttributes("Orvanta.ign2");
        EXPECT_TRUE(OVUtils::readPlistDefsFile(settings().definitionsFile)) << "the plist passes its own check";
    }
}

TEST_F(DefsUpdaterTest, WorkFoldersThatNoRunOwnsAreRemoved)
{
    // The folder beside which the updater works: WorkFolder makes its folders in the parent of the
    // database folder.
    const fs::path share = db().parent_path();
    // Leaves out the closing point of the class's own prefix, so it would also show a folder with
    // a slightly different name.
    const auto workFolders = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(share))
            if (entry.path().filename().string().starts_with(".Orvantadefs"))
                names.insert(entry.path().filename().string());
        return names;
    };
    // Left by a killed run: a staged set and a step's folder in it.
    fs::create_directories(share / ".Orvantadefs.Ab12Cd/set");
    std::ofstream(share / ".Orvantadefs.Ab12Cd/set/Orvanta.cud") << "staged";
    // A link of that name is no work folder; what it points to stays.
    const fs::path elsewhere = keys.writeFile("elsewhere/kept", "kept");
    fs::create_directory_symlink(elsewhere.parent_path(), share / ".Orvantadefs.link");
    // Lives to the end of the test and holds its lock all that time. The updater runs in the same
    // process, but it opens the folder anew and so finds the lock taken.
    auto owned = WorkFolder::create(db());
    ASSERT_TRUE(owned) << owned.error().reason;
    const std::string ownedName = owned->path().filename().string();

    OVDefsUpdater updater(&delegate, settings());
    updater.removeAbandonedWorkFolders();
    EXPECT_EQ(workFolders(), (std::set<std::string>{ownedName, ".Orvantadefs.link"}));
    EXPECT_EQ(testing::readFile(elsewhere), "kept");

    // A run leaves none of its own.
    installProduct(7);
    installPlist(3);
    serveVersionFile(testing::DefinitionsFiles::versionFileText(3, 7));
    EXPECT_EQ(runOnline(updater).status, 0u);
    // The run's own work folder is gone, and the owned folder and the link have outlasted a full
    // run as well.
    EXPECT_EQ(workFolders(), (std::set<std::string>{ownedName, ".Orvantadefs.link"}));
}

class OfflineImportTest : public DefsUpdaterTest {
protected:
    // Writes an encrypted container with product version 9 and plist version 4, each with its
    // signature. The extra members come last. withProduct leaves out the database together with
    // its signature.
    fs::path container(std::string_view name, std::vector<testing::ContainerMember> extra = {},
                       bool goodPlistSignature = true, bool withProduct = true)
    {
        const auto cud = files.container("Orvanta", 9);
        const auto plist = files.definitionsPlist(4);
        std::vector<testing::ContainerMember> members;
        if (withProduct) {
            members.push_back({"Orvanta.cud", testing::readFile(cud)});
            members.push_back({"Orvanta.cud.signature", signer.sign(cud)});
        }
        members.push_back({"Orvanta.database", testing::readFile(plist)});
        // For the bad case the signature is a genuine one made over the product database, so it is
        // well formed but does not match the plist.
        members.push_back({"Orvanta.database.signature", signer.sign(goodPlistSignature ? plist : cud)});
        members.insert(members.end(), extra.begin(), extra.end());
        const auto file = keys / name;
        testing::writeContainer(file, members, std::string(kPassword));
        return file;
    }
};

TEST_F(OfflineImportTest, ImportsAContainer)
{
    struct Case {
        const char* name;
        std::function<fs::path()> make;
        bool throughDescriptor;
        unsigned status;
        std::optional<std::string> errorReason;
        std::string version;
    };
    // The versions show how far an import came. With a bad plist signature the product database
    // was already installed, so 3.7 becomes "3.9" although the run fails; with a wrong password or
    // no product database nothing was installed and it stays "3.7".
    const Case cases[] = {
        {"good members", [&] { return container("good.QRNZ"); }, false, 1, std::nullopt, "4.9"},
        {"good members from an open descriptor", [&] { return container("fd.QRNZ"); }, true, 1, std::nullopt, "4.9"},
        {"a member named ../x", [&] { return container("dotdot.QRNZ", {{"../x", "escaped"}, {"/x", "absolute"}}); },
         false, 1, std::nullopt, "4.9"},
        {"a member that fails its signature", [&] { return container("bad.QRNZ", {}, false); }, false, 3,
         "Failed to verify Orvanta.database", "3.9"},
        {"the wrong password", [&] {
             const auto file = container("wrong.QRNZ");
             // Changed only after the container was written with the right password. The loop puts
             // the right one back before it calls make, so this change lasts for one row.
             delegate.password = "not it";
             return file;
         },
         false, 3, "Error extracting file wrong.QRNZ", "3.7"},
        {"no product database", [&] { return container("empty.QRNZ", {}, true, false); }, false, 3,
         "Error extracting file empty.QRNZ", "3.7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installProduct(7);
        installPlist(3);
        installFile(files.container("main", 2), "main.cvd");
        installFile(files.container("main", 2), "main.cld");
        std::ofstream(db() / "Eicar.hdb") << "44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test-Signature\n";
        // The delegate is shared by all rows, so its lists are emptied or the comparisons below
        // would see earlier runs.
        delegate.results.clear();
        delegate.progress.clear();
        delegate.password = std::string(kPassword);
        const auto file = c.make();

        OVDefsUpdater updater(&delegate, settings());
        // The daemon always imports with the old files to be replaced.
        updater.setRemoveOldDatabaseFilesFirst(true);
        Outcome outcome;
        if (c.throughDescriptor) {
            // The descriptor carries no name, so the file name is passed beside it. The caller
            // opens the descriptor and closes it after the reply.
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            updater.updateVirusDefsFromFileDescriptor(fd, file.filename().string(),
                                                      [&](std::optional<Error> error, unsigned status,
                                                          std::string version) {
                                                          outcome = {std::move(error), status, std::move(version)};
                                                      });
            ::close(fd);
        } else {
            outcome = runOffline(updater, file);
        }

        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.error ? std::optional(outcome.error->reason) : std::nullopt, c.errorReason);
        EXPECT_EQ(outcome.version, c.version);
        EXPECT_EQ(delegate.results, std::vector<unsigned>{c.status == 1 ? 1u : 2u});
        // A container never holds the main database: an import that removes the old files first
        // removes it too, once the import has succeeded, and a failed one keeps it.
        EXPECT_EQ(fs::exists(db() / "main.cvd"), c.status != 1);
        EXPECT_EQ(fs::exists(db() / "main.cld"), c.status != 1);
        EXPECT_TRUE(fs::exists(db() / "Orvanta.database.signature"));
        EXPECT_EQ(fs::exists(db() / "Eicar.hdb"), c.status != 1);
        // Each row adds one run, so the row's position plus one is the number of records to wait
        // for.
        EXPECT_EQ(lastStoredRun(static_cast<std::size_t>(&c - cases) + 1).defsUpdateResult,
                  static_cast<std::int16_t>(c.status));
        // Looks through the whole installation for the file that the members "../x" and "/x" would
        // have made. The import itself still succeeds, as such members are left out and not
        // treated as an error.
        for (const auto& entry : fs::recursive_directory_iterator(engine.root()))
            EXPECT_NE(entry.path().filename(), "x") << entry.path();
        if (c.status == 1) {
            EXPECT_EQ(testing::readFile(db() / "Orvanta.ign2"), "Orvanta.Ignored.V9\n");
            expectInstalledAttributes("Orvanta.cud");
            expectInstalledAttributes("Orvanta.cud.signature");
            // The steps are eighths of the whole: 12.5 is one and 100 is eight. No message comes
            // at 62.5 or 75, so the list goes from 50 to 87.5. The row with odd member names
            // expects the same list, so those members add no steps.
            const std::vector<std::pair<double, std::string>> expected = {{12.5, "Extracting archive"},
                                                                          {25, "Extracted archive"},
                                                                          {37.5, "Verifying Orvanta.cud"},
                                                                          {50, "Installing Orvanta.cud"},
                                                                          {87.5, "Verifying Orvanta.database"},
                                                                          {100, "Installing Orvanta.database"}};
            EXPECT_EQ(delegate.progress, expected);
        }
    }
    EXPECT_NE(testing::readFile(paths.logs() / kUpdateLogName).find("Not extracted from the container: ../x"),
              std::string::npos);
}

// A container older than the installed set goes in only when the caller may install one (the
// daemon asks whether it is an administrator); the question is asked only of an older container,
// and a refusal changes nothing, the community files an import without them removes included.
TEST_F(OfflineImportTest, AnOlderSetIsInstalledOnlyWhenPermitted)
{
    // The container holds product version 9, so 7 is older than it and 10 is newer. In the first
    // row the permission would refuse, but the question is not put and the import goes through.
    // With no permission given, an older container is refused without asking.
    const struct {
        const char* name;
        int installedProduct;
        std::optional<bool> permission;  // none: no permission given
        unsigned status;
        bool asked;
        std::string version;
    } cases[] = {
        {"newer than installed, not asked", 7, false, 1, false, "4.9"},
        {"older, no permission given", 10, std::nullopt, 3, false, "3.10"},
        {"older, refused", 10, false, 3, true, "3.10"},
        {"older, permitted", 10, true, 1, true, "4.9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installProduct(c.installedProduct);
        installPlist(3);
        // A community file, and community is false here: a successful import removes it, so its
        // presence tells whether a refused one touched the folder.
        installFile(files.container("daily", 5), "daily.cvd");
        delegate.password = std::string(kPassword);
        const auto file = container("older.QRNZ");

        OVDefsUpdater updater(&delegate, settings());
        updater.setRemoveOldDatabaseFilesFirst(true);
        bool asked = false;
        if (c.permission) {
            // The answer is copied into the callback, while asked is changed by reference to
            // record that the question was put.
            updater.setOlderSetPermission([&asked, permitted = *c.permission] {
                asked = true;
                return permitted;
            });
        }
        const Outcome outcome = runOffline(updater, file);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.version, c.version);
        EXPECT_EQ(asked, c.asked);
        const std::string log = testing::readFile(paths.logs() / kUpdateLogName);
        if (c.status == 3) {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->reason, "Refused an older set of definitions: only an administrator may install one");
            EXPECT_NE(log.find("Orvanta.cud of the container (version 9) is older than the installed one (version 10)"),
                      std::string::npos);
            EXPECT_EQ(engineVersion(db() / "Orvanta.cud"), 10) << "the installed set stays";
            EXPECT_TRUE(fs::exists(db() / "daily.cvd")) << "a refused container changes nothing";
        } else {
            // The reason is read only if the check fails, which is when there is an error to read
            // it from.
            EXPECT_FALSE(outcome.error) << outcome.error->reason;
            EXPECT_EQ(engineVersion(db() / "Orvanta.cud"), 9);
            EXPECT_FALSE(fs::exists(db() / "daily.cvd")) << "without the community definitions their files go";
            // The log names the older set only where permission was asked and given; the import of
            // a newer container must not mention it.
            EXPECT_EQ(log.find("Installing an older set of definitions at an administrator's request") != std::string::npos,
                      c.asked);
        }
    }
}

}  // namespace
}  // namespace ov
