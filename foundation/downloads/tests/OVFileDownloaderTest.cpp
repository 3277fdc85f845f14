/*
 * Runs OVFileDownloader against a local mirror server and checks plain downloads, failures,
 * stopping, the idle limit, HTTPS, HEAD requests, the user agent, signatures and logging. The
 * suite creates the server, the signing key and the served files once; settings() then points a
 * downloader at that server and key. SetUp clears the special answers the test before may have
 * set, so a test sets the ones it needs itself. The tests judge a download by its returned
 * outcome, the downloader's state and the files left in out_, and some also by what
 * RecordingDelegate or LogCapture caught.
 */
#include "foundation/downloads/OVFileDownloader.h"

#include "testsupport/DsaSigner.h"
#include "testsupport/MirrorServer.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ov {
namespace {

using Kind = DownloadErrorKind;
using testing::MirrorServer;

// The longest wait for a first progress report; a download that does not get going then fails its
// test instead of hanging it.
constexpr auto kTimeLimit = std::chrono::seconds(20);

struct Report {
    double percent;
    std::string message;
};

// Stores the reports under a mutex, because they come in on the downloading thread, which in the
// stop test is not the thread that waits for them.
class RecordingDelegate : public OVFileDownloaderDelegate {
public:
    void updateProgressWithPercentDone(double percentDone, std::string_view message) override
    {
        std::lock_guard lock(mutex_);
        reports_.push_back({percentDone, std::string(message)});
        changed_.notify_all();
    }
    std::vector<Report> reports() const
    {
        // Hands out a copy made under the lock, so a caller can walk it while further reports
        // arrive.
        std::lock_guard lock(mutex_);
        return reports_;
    }
    bool waitForFirstReport()
    {
        std::unique_lock lock(mutex_);
        // The predicate is tested before the first wait as well, so a report that came earlier is
        // not missed. False means that the time limit passed without one.
        return changed_.wait_for(lock, kTimeLimit, [&] { return !reports_.empty(); });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
};

// Points standard error at a file for the life of the object, so a test can read the log lines.
class LogCapture {
public:
    explicit LogCapture(std::filesystem::path file) : file_(std::move(file))
    {
        // Text still buffered from before goes to the old target and not into the capture.
        std::fflush(stderr);
        // Keeps the original target open under another descriptor, so that the destructor can put
        // it back.
        saved_ = ::dup(2);
        // O_TRUNC starts the capture with an empty file, so one path can serve several captures in
        // turn; the text of the earlier one is lost then.
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~LogCapture()
    {
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    std::string text() const { return testing::readFile(file_); }

private:
    std::filesystem::path file_;
    int saved_ = -1;
};

std::string errorText(const Expected<void>& outcome)
{
    // error() may be read just when the outcome is a failure, so success gets a text of its own.
    return outcome ? std::string("success") : outcome.error().reason;
}

// A port on 127.0.0.1 where nothing listens.
int closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which lets the system choose a free one.
    // getsockname reads the choice back, and closing the socket leaves the port without a
    // listener.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::vector<std::string> namesIn(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // directory_iterator promises no order, so the names are sorted before they are compared with
    // a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Makes repeatable lower-case text, so the served and the saved file can be compared byte for
// byte. The step of 7 walks through the alphabet and i / 251 shifts the walk by one letter every
// 251 characters: index 0 gives 'a', index 1 gives 'h', and index 251 gives (1757 + 1) % 26 = 16,
// which is 'q'.
std::string pattern(std::size_t size)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

// One mirror and one signing key for the program; each test gets its own download folder and
// starts with no behaviours set.
class FileDownloaderTest : public ::testing::Test {
protected:
    // The order matters: the signer works in the key folder, and the files must be written before
    // they can be signed. The signatures land beside the files as "<name>.signature", where the
    // downloader looks when no signature URL is given.
    static void SetUpTestSuite()
    {
        keys_ = new testing::TempDir("ovdlkeys");
        signer_ = new testing::DsaSigner(keys_->path());
        server_ = new MirrorServer(MirrorServer::Options{{}, {"defs.orvanta.test"}});
        big_ = pattern(300 * 1024);
        server_->writeFile("files/big.bin", big_);
        server_->writeFile("files/123.txt", "one two three\n");
        server_->writeFile("files/other.txt", "other contents\n");
        signer_->writeSignatureFile(server_->root() / "files/123.txt");
        signer_->writeSignatureFile(server_->root() / "files/big.bin");
    }
    // Deletes in the reverse order of creation, so the signer is gone before the folder that holds
    // its keys.
    static void TearDownTestSuite()
    {
        delete server_;
        delete signer_;
        delete keys_;
    }
    void SetUp() override { server_->clearBehaviours(); }

    // Returns a new object at each call, so a test can change one setting, such as the key or the
    // idle limit, without touching other tests.
    OVFileDownloaderSettings settings() const
    {
        OVFileDownloaderSettings s;
        s.caFile = server_->caFile();
        s.connectTo = server_->connectTo("defs.orvanta.test");
        s.publicKeyPEM = signer_->publicKeyPEM();
        return s;
    }

    static inline testing::TempDir* keys_ = nullptr;
    static inline testing::DsaSigner* signer_ = nullptr;
    static inline MirrorServer* server_ = nullptr;
    static inline std::string big_;
    testing::TempDir out_{"ovdl"};
};

TEST_F(FileDownloaderTest, DeliversTheFileWithRisingProgressEndingAt100)
{
    RecordingDelegate delegate;
    OVFileDownloader downloader(&delegate, settings());
    const auto destination = out_ / "big.bin";
    const auto outcome = downloader.downloadFileFromSaveToPath(server_->httpURL("/files/big.bin"), destination);

    ASSERT_TRUE(outcome) << errorText(outcome);
    EXPECT_FALSE(downloader.downloadFailed());
    EXPECT_TRUE(downloader.isComplete());
    EXPECT_EQ(testing::readFile(destination), big_);
    EXPECT_EQ(downloader.totalContentLength(), big_.size());
    EXPECT_EQ(downloader.receivedContentLength(), big_.size());
    // The finished file is the only entry, so no temporary is left beside it.
    EXPECT_EQ(namesIn(out_.path()), std::vector<std::string>{"big.bin"});
    // The mask keeps the permission bits alone. The owner may write the delivered file, and
    // everyone may read it.
    EXPECT_EQ(std::filesystem::status(destination).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));

    const auto reports = delegate.reports();
    // Asks for at least one report before the final one, so that progress during the transfer is
    // covered too.
    ASSERT_GE(reports.size(), 2u);
    double last = 0;
    // Equal neighbours are allowed, a fall is not: 10, 10, 40, 100 would pass, while 40, 30 would
    // fail at the second value.
    for (const auto& r : reports) {
        EXPECT_EQ(r.message, "big.bin");
        EXPECT_GT(r.percent, 0.0);
        EXPECT_LE(r.percent, 100.0);
        EXPECT_GE(r.percent, last);
        last = r.percent;
    }
    EXPECT_EQ(reports.back().percent, 100.0);
}

TEST_F(FileDownloaderTest, ReportsOnlyTheFinal100WhenTheLengthIsUnknown)
{
    // Without a length in the answer no share can be worked out, so the total stays 0 and the
    // delegate hears nothing until the file is complete. The body must still arrive whole.
    server_->setBehaviour("/files/big.bin", MirrorServer::Behaviour::withoutLength());
    RecordingDelegate delegate;
    OVFileDownloader downloader(&delegate, settings());
    const auto outcome = downloader.downloadFileFromSaveToPath(server_->httpURL("/files/big.bin"), out_ / "big.bin");

    ASSERT_TRUE(outcome) << errorText(outcome);
    EXPECT_EQ(testing::readFile(out_ / "big.bin"), big_);
    EXPECT_EQ(downloader.totalContentLength(), 0u);
    const auto reports = delegate.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].percent, 100.0);
}

TEST_F(FileDownloaderTest, QuietOrWithoutDelegateReportsNothing)
{
    RecordingDelegate delegate;
    OVFileDownloader quiet(&delegate, settings());
    // Quiet silences a delegate that is set; the second half below shows that a null delegate is
    // accepted as well. Both downloads must still succeed.
    quiet.setQuiet(true);
    ASSERT_TRUE(quiet.downloadFileFromSaveToPath(server_->httpURL("/files/big.bin"), out_ / "a.bin"));
    EXPECT_TRUE(delegate.reports().empty());

    OVFileDownloader alone(nullptr, settings());
    ASSERT_TRUE(alone.downloadFileFromSaveToPath(server_->httpURL("/files/big.bin"), out_ / "b.bin"));
    EXPECT_EQ(testing::readFile(out_ / "b.bin"), big_);
}

TEST_F(FileDownloaderTest, FollowsARedirectToAnotherPath)
{
    // The saved text is that of the target, which shows that the body of the final answer is kept
    // and not that of the redirect.
    server_->setBehaviour("/moved.txt", MirrorServer::Behaviour::redirect("/files/123.txt", 301));
    OVFileDownloader downloader(nullptr, settings());
    const auto outcome = downloader.downloadFileFromSaveToPath(server_->httpURL("/moved.txt"), out_ / "123.txt");
    ASSERT_TRUE(outcome) << errorText(outcome);
    EXPECT_EQ(testing::readFile(out_ / "123.txt"), "one two three\n");
}

// Each case puts the earlier file back, fails in its own way, and must leave that file as the only
// entry in the folder. Both the error kind and a word of the reason are checked, because several
// cases share the kind TransferFailed and would otherwise pass with the wrong failure.
TEST_F(FileDownloaderTest, EachFailureIsClearAndKeepsTheEarlierFile)
{
    server_->setBehaviour("/e404", MirrorServer::Behaviour::statusCode(404));
    server_->setBehaviour("/e500", MirrorServer::Behaviour::statusCode(500));
    // Redirects to itself, so just a limit on the number of redirects can end this transfer.
    server_->setBehaviour("/loop", MirrorServer::Behaviour::redirect("/loop"));
    // This redirect and the next leave HTTP and must be refused; following the second would copy a
    // local file to the destination.
    server_->setBehaviour("/ftp", MirrorServer::Behaviour::redirect("ftp://127.0.0.1/files/123.txt"));
    server_->setBehaviour("/local", MirrorServer::Behaviour::redirect("file:///etc/passwd"));
    // Sends 100 KiB of a 300 KiB file and then drops the connection. The download must count as
    // failed although its first third arrived.
    server_->setBehaviour("/files/big.bin", MirrorServer::Behaviour::dropAfter(100 * 1024));
    const struct {
        const char* name;
        std::string url;
        Kind kind;
        const char* reason;
    } cases[] = {
        {"404", server_->httpURL("/e404"), Kind::HttpStatus, "status 404"},
        {"500", server_->httpURL("/e500"), Kind::HttpStatus, "status 500"},
        {"redirect loop", server_->httpURL("/loop"), Kind::TransferFailed, "redirects"},
        {"redirect to ftp", server_->httpURL("/ftp"), Kind::TransferFailed, "ftp"},
        {"redirect to a local file", server_->httpURL("/local"), Kind::TransferFailed, "file"},
        {"dropped halfway", server_->httpURL("/files/big.bin"), Kind::TransferFailed, "bytes remaining"},
        {"nothing listening", "http://127.0.0.1:" + std::to_string(closedPort()) + "/x", Kind::TransferFailed,
         "connect"},
        {"not http", "ftp://127.0.0.1/files/123.txt", Kind::TransferFailed, "ftp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        out_.writeFile("kept.txt", "earlier good file");
        RecordingDelegate delegate;
        OVFileDownloader downloader(&delegate, settings());
        const auto outcome = downloader.downloadFileFromSaveToPath(c.url, out_ / "kept.txt");
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().domain, kDownloadErrorDomain);
        EXPECT_EQ(outcome.error().code, static_cast<std::int64_t>(c.kind)) << outcome.error().reason;
        EXPECT_NE(outcome.error().reason.find(c.reason), std::string::npos) << outcome.error().reason;
        EXPECT_TRUE(downloader.downloadFailed());
        EXPECT_TRUE(downloader.isComplete());
        EXPECT_EQ(testing::readFile(out_ / "kept.txt"), "earlier good file");
        EXPECT_EQ(namesIn(out_.path()), std::vector<std::string>{"kept.txt"});
        // 100 stands for a delivered file. The dropped transfer may report progress on the way,
        // but no failed one may reach 100.
        for (const auto& r : delegate.reports())
            EXPECT_LT(r.percent, 100.0);
    }
}

TEST_F(FileDownloaderTest, StopEndsAStalledDownloadPromptlyAndDoesNotCarryOver)
{
    server_->setBehaviour("/files/big.bin", MirrorServer::Behaviour::stallAfter(4096));
    RecordingDelegate delegate;
    OVFileDownloader downloader(&delegate, settings());
    // Written by the worker and read here after join(), which makes the write visible to this
    // thread; no other lock guards it.
    Expected<void> outcome;
    std::thread worker(
        [&] { outcome = downloader.downloadFileFromSaveToPath(server_->httpURL("/files/big.bin"), out_ / "big.bin"); });
    // Waits until data flows, so the stop meets a running transfer. The result is not asserted at
    // once: ASSERT_TRUE would return with the worker still joinable, and destroying such a
    // std::thread ends the program.
    const bool started = delegate.waitForFirstReport();
    const auto stopAt = std::chrono::steady_clock::now();
    downloader.stopDownloading();
    worker.join();
    const auto stopTook = std::chrono::steady_clock::now() - stopAt;

    ASSERT_TRUE(started);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, static_cast<std::int64_t>(Kind::Stopped));
    EXPECT_TRUE(downloader.downloadFailed());
    EXPECT_TRUE(downloader.cancelled());
    EXPECT_LT(stopTook, std::chrono::seconds(5));  // the server would stall for ten minutes
    // A stopped download takes its partial file away.
    EXPECT_TRUE(namesIn(out_.path()).empty());

    // The same downloader is used again on purpose: a new download must reset the stop request and
    // the failure left by the one before.
    server_->clearBehaviours();
    const auto next = downloader.downloadFileFromSaveToPath(server_->httpURL("/files/123.txt"), out_ / "123.txt");
    ASSERT_TRUE(next) << errorText(next);
    EXPECT_FALSE(downloader.cancelled());
    EXPECT_FALSE(downloader.downloadFailed());
}

TEST_F(FileDownloaderTest, TheIdleLimitEndsATransferThatStopsDelivering)
{
    // No body byte after the headers. (libcurl averages the speed over its last few seconds, so
    // after a burst of data the limit is reached that much later.)
    server_->setBehaviour("/files/big.bin", MirrorServer::Behaviour::stallAfter(0));
    auto s = settings();
    // A short limit keeps the test quick, since the server would hold the connection open far
    // longer.
    s.idleTimeLimit = std::chrono::seconds(1);
    OVFileDownloader downloader(nullptr, s);
    const auto outcome = downloader.downloadFileFromSaveToPath(server_->httpURL("/files/big.bin"), out_ / "big.bin");
    ASSERT_FALSE(outcome);
    // Running into the idle limit is a failed transfer and not a stop, because nobody called
    // stopDownloading().
    EXPECT_EQ(outcome.error().code, static_cast<std::int64_t>(Kind::TransferFailed));
    EXPECT_NE(outcome.error().reason.find("too slow"), std::string::npos) << outcome.error().reason;
}

TEST_F(FileDownloaderTest, TheIdleLimitDoesNotLimitASlowButSteadyTransfer)
{
    // The text has 14 bytes, so two bytes every 200 milliseconds make seven steps. The whole takes
    // longer than the one-second limit set below, but bytes keep arriving, so a limit on idle time
    // must not end it. A limit on total time would.
    server_->setBehaviour("/files/123.txt", MirrorServer::Behaviour::slow(2, std::chrono::milliseconds(200)));
    auto s = settings();
    s.idleTimeLimit = std::chrono::seconds(1);
    OVFileDownloader downloader(nullptr, s);
    const auto outcome = downloader.downloadFileFromSaveToPath(server_->httpURL("/files/123.txt"), out_ / "123.txt");
    ASSERT_TRUE(outcome) << errorText(outcome);  // about 1.4 seconds in all
    EXPECT_EQ(testing::readFile(out_ / "123.txt"), "one two three\n");
}

TEST_F(FileDownloaderTest, HttpsVerifiesThePeerForTheMirrorName)
{
    const std::string url = "https://defs.orvanta.test/files/123.txt";
    auto noCA = settings();
    // With no CA file given, just the system's CAs are left to vouch for the server, and the
    // mirror's own is not among them.
    noCA.caFile.clear();
    auto wrongName = settings();
    // Leads the other name to the same server, so the connection itself works and the refusal
    // comes from the name check on the certificate.
    wrongName.connectTo = server_->connectTo("other.orvanta.test");
    const struct {
        const char* name;
        OVFileDownloaderSettings settings;
        std::string url;
        bool succeeds;
    } cases[] = {
        {"the mirror's CA", settings(), url, true},
        {"only the system's CAs", noCA, url, false},
        {"a name the certificate does not hold", wrongName, "https://other.orvanta.test/files/123.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, so the file that the first case delivers must go before the
        // next case checks that nothing was saved.
        std::filesystem::remove(out_ / "123.txt");
        OVFileDownloader downloader(nullptr, c.settings);
        const auto outcome = downloader.downloadFileFromSaveToPath(c.url, out_ / "123.txt");
        EXPECT_EQ(outcome.has_value(), c.succeeds) << errorText(outcome);
        if (!c.succeeds) {
            EXPECT_EQ(outcome.error().code, static_cast<std::int64_t>(Kind::TransferFailed));
        }
        EXPECT_EQ(std::filesystem::exists(out_ / "123.txt"), c.succeeds);
    }
}

// A header-only request asks for a status and does not count as a failed download, neither for a
// 404 nor with no server at all, where the status is 0. Callers must therefore read
// httpResponseCode(), not downloadFailed(). No file is written and no progress is reported.
TEST_F(FileDownloaderTest, HeadOnlyRecordsTheStatus)
{
    server_->setBehaviour("/moved", MirrorServer::Behaviour::redirect("/files/123.txt"));
    const struct {
        const char* name;
        std::string url;
        std::int64_t status;
    } cases[] = {
        {"present", server_->httpURL("/files/123.txt"), 200},
        {"absent", server_->httpURL("/files/none.txt"), 404},
        {"redirected", server_->httpURL("/moved"), 200},
        {"no server", "http://127.0.0.1:" + std::to_string(closedPort()) + "/x", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingDelegate delegate;
        OVFileDownloader downloader(&delegate, settings());
        downloader.setHeaderOnly(true);
        (void)downloader.downloadFileFromSaveToPath(c.url, out_ / "head.txt");
        EXPECT_EQ(downloader.httpResponseCode(), c.status);
        EXPECT_FALSE(downloader.downloadFailed());
        EXPECT_FALSE(std::filesystem::exists(out_ / "head.txt"));
        EXPECT_TRUE(delegate.reports().empty());
    }
    // The last request for this path comes from the redirected case, so it also shows that the
    // method stays HEAD after a redirect. Other tests fetch the same path, which is why just the
    // last entry is looked at.
    const auto heads = server_->requestsFor("/files/123.txt");
    ASSERT_FALSE(heads.empty());
    EXPECT_EQ(heads.back().method, "HEAD");
}

TEST_F(FileDownloaderTest, SendsTheUserAgent)
{
    OVFileDownloader downloader(nullptr, settings());
    // The query strings tell the two requests apart in the server's record, and apart from those
    // of other tests for the same file; hence exactly one entry for each below.
    ASSERT_TRUE(downloader.downloadFileFromSaveToPath(server_->httpURL("/files/123.txt?first"), out_ / "a"));
    // Setting the string between two downloads must affect the second one alone, without a new
    // downloader.
    downloader.setUserAgentString("Orvanta-Test/1.0");
    ASSERT_TRUE(downloader.downloadFileFromSaveToPath(server_->httpURL("/files/123.txt?second"), out_ / "b"));

    const auto first = server_->requestsFor("/files/123.txt?first");
    const auto second = server_->requestsFor("/files/123.txt?second");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].header("User-Agent"), OVFileDownloader::constructUserAgentString());
    EXPECT_EQ(second[0].header("User-Agent"), "Orvanta-Test/1.0");
}

TEST_F(FileDownloaderTest, TheUserAgentNamesTheSystemVersion)
{
    const std::string text = OVFileDownloader::constructUserAgentString();
    // The trailing space after the bracket is part of the expected text.
    EXPECT_TRUE(text.ends_with(") ")) << text;
    EXPECT_NE(text.find(") (Macintosh; Intel Mac OS X "), std::string::npos) << text;
}

TEST_F(FileDownloaderTest, AGoodSignatureAtTheDefaultOrAGivenUrlPlacesTheFile)
{
    // A copy of the right signature at another path, so a given URL can be told from the default
    // one by the request the server sees.
    server_->writeFile("sigs/elsewhere.sig", testing::readFile(server_->root() / "files/123.txt.signature"));
    const struct {
        const char* name;
        std::optional<std::string> signatureURL;
        bool keep;
        std::string fetchedPath;
    } cases[] = {
        {"default URL, not kept", std::nullopt, false, "/files/123.txt.signature"},
        {"default URL, kept", std::nullopt, true, "/files/123.txt.signature"},
        {"given URL, kept", server_->httpURL("/sigs/elsewhere.sig"), true, "/sigs/elsewhere.sig"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with an empty folder; otherwise a signature kept by one case could be
        // taken for the next one's.
        std::filesystem::remove_all(out_.path() / "d");
        std::filesystem::create_directory(out_.path() / "d");
        // The record also holds requests from earlier cases, so the count is compared with its
        // value before the download: exactly one more is expected.
        const auto before = server_->requestsFor(c.fetchedPath).size();
        OVFileDownloader downloader(nullptr, settings());
        downloader.setVerifyWithSignature(true);
        downloader.setKeepSignatureFile(c.keep);
        const auto outcome =
            downloader.downloadFileFromWithSignatureFile(server_->httpURL("/files/123.txt"), c.signatureURL,
                                                         out_.path() / "d" / "123.txt");
        ASSERT_TRUE(outcome) << errorText(outcome);
        EXPECT_EQ(server_->requestsFor(c.fetchedPath).size(), before + 1);
        EXPECT_EQ(testing::readFile(out_.path() / "d" / "123.txt"), "one two three\n");
        const auto kept = out_.path() / "d" / "123.txt.signature";
        EXPECT_EQ(std::filesystem::exists(kept), c.keep);
        if (c.keep) {
            EXPECT_EQ(testing::readFile(kept), testing::readFile(server_->root() / "files/123.txt.signature"));
        }
    }
}

// The cases fail at different steps, from fetching the signature to checking it, yet all must end
// as SignatureFailed with the earlier file untouched.
TEST_F(FileDownloaderTest, ABadSignatureLeavesNothingUnverifiedAtTheDestination)
{
    server_->writeFile("bad/other-file.sig", signer_->sign(server_->root() / "files/other.txt"));
    server_->writeFile("bad/garbage.sig", "this is not a signature\n");
    // Made with the right key but over the file's bytes. The verifier takes the digest as the
    // signed message, so this signature does not match.
    server_->writeFile("bad/direct.sig", signer_->signBytesDirectly(server_->root() / "files/123.txt"));
    server_->setBehaviour("/bad/missing.sig", MirrorServer::Behaviour::statusCode(404));
    // 102400 letters 'A' are well-formed Base64, as the length is a multiple of four, so the
    // alphabet does not rule them out. The text is far above the 16 KiB that the verifier accepts.
    server_->writeFile("bad/huge.sig", std::string(100 * 1024, 'A'));
    const struct {
        const char* name;
        std::string signaturePath;
    } cases[] = {
        {"signature of another file", "/bad/other-file.sig"},
        {"not a signature", "/bad/garbage.sig"},
        {"signed over the bytes, not the digest", "/bad/direct.sig"},
        {"no signature on the server", "/bad/missing.sig"},
        {"an answer far too large for a signature", "/bad/huge.sig"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        out_.writeFile("123.txt", "earlier good file");
        OVFileDownloader downloader(nullptr, settings());
        downloader.setVerifyWithSignature(true);
        // Keeping is switched on so that a rejected signature, if it were saved, would show up in
        // the folder listing below.
        downloader.setKeepSignatureFile(true);
        const auto outcome = downloader.downloadFileFromWithSignatureFile(
            server_->httpURL("/files/123.txt"), server_->httpURL(c.signaturePath), out_ / "123.txt");
        ASSERT_FALSE(outcome);
        // The 404 for the signature is reported as SignatureFailed too, not as HttpStatus: the
        // file itself arrived but could not be verified.
        EXPECT_EQ(outcome.error().code, static_cast<std::int64_t>(Kind::SignatureFailed)) << outcome.error().reason;
        EXPECT_TRUE(downloader.downloadFailed());
        EXPECT_EQ(testing::readFile(out_ / "123.txt"), "earlier good file");
        EXPECT_EQ(namesIn(out_.path()), std::vector<std::string>{"123.txt"});
    }
}

TEST_F(FileDownloaderTest, ASignatureThatCannotBeKeptLeavesTheEarlierFileAndSignatureTogether)
{
    // Something that is not a file stands where the signature goes.
    out_.writeFile("123.txt", "earlier good file");
    // Turns "123.txt.signature" into a folder that is not empty, which a file cannot replace by a
    // rename. The download and its check go well, and just the placing fails.
    out_.writeFile("123.txt.signature/held", "in the way");
    OVFileDownloader downloader(nullptr, settings());
    downloader.setVerifyWithSignature(true);
    downloader.setKeepSignatureFile(true);
    const auto outcome =
        downloader.downloadFileFromWithSignatureFile(server_->httpURL("/files/123.txt"), std::nullopt, out_ / "123.txt");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, static_cast<std::int64_t>(Kind::CannotWrite)) << outcome.error().reason;
    EXPECT_TRUE(downloader.downloadFailed());
    // The old file must survive although the new one passed its check, since a new file without
    // its signature could not be verified later.
    EXPECT_EQ(testing::readFile(out_ / "123.txt"), "earlier good file") << "the file did not change without its signature";
    EXPECT_EQ(testing::readFile(out_ / "123.txt.signature/held"), "in the way");
    EXPECT_EQ(namesIn(out_.path()), (std::vector<std::string>{"123.txt", "123.txt.signature"})) << "no temporary is left";
}

TEST_F(FileDownloaderTest, ASignatureCheckedAgainstTheWrongKeyFails)
{
    // A second key pair: the mirror's signature is well formed and covers the right file, but this
    // key did not make it.
    testing::DsaSigner stranger(out_.path() / "stranger");
    auto s = settings();
    s.publicKeyPEM = stranger.publicKeyPEM();
    OVFileDownloader downloader(nullptr, s);
    downloader.setVerifyWithSignature(true);
    // Once verification is on, this method checks a signature as well, although its arguments name
    // none.
    const auto outcome =
        downloader.downloadFileFromSaveToPath(server_->httpURL("/files/123.txt"), out_ / "123.txt");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, static_cast<std::int64_t>(Kind::SignatureFailed));
    EXPECT_FALSE(std::filesystem::exists(out_ / "123.txt"));
}

TEST_F(FileDownloaderTest, LogsFailuresUnlessQuietButAlwaysASignatureFailure)
{
    server_->setBehaviour("/e404", MirrorServer::Behaviour::statusCode(404));
    server_->writeFile("bad/garbage.sig", "not a signature");
    const auto logFile = out_ / "log.txt";
    std::string loud;
    std::string quietText;
    {
        LogCapture capture(logFile);
        OVFileDownloader downloader(nullptr, settings());
        (void)downloader.downloadFileFromSaveToPath(server_->httpURL("/e404"), out_ / "x");
        // Copied while the capture lasts, because the next capture empties the same file.
        loud = capture.text();
    }
    {
        LogCapture capture(logFile);
        OVFileDownloader downloader(nullptr, settings());
        downloader.setQuiet(true);
        (void)downloader.downloadFileFromSaveToPath(server_->httpURL("/e404"), out_ / "x");
        // Quiet stays on for this second download. It hides the plain failure above, but a file
        // that fails its signature check must still leave a log line.
        downloader.setVerifyWithSignature(true);
        (void)downloader.downloadFileFromWithSignatureFile(server_->httpURL("/files/123.txt"),
                                                           server_->httpURL("/bad/garbage.sig"), out_ / "123.txt");
        quietText = capture.text();
    }
    EXPECT_NE(loud.find("Download failed! Error - The server answered with status 404 " + server_->httpURL("/e404")),
              std::string::npos)
        << loud;
    EXPECT_EQ(quietText.find("Download failed!"), std::string::npos) << quietText;
    EXPECT_NE(quietText.find("123.txt download failed sig check"), std::string::npos) << quietText;
}

// A missing folder is not created for the caller. The error kind is CannotStart, and the log line
// has its own form, with the URL straight after "Download failed" and no exclamation mark.
TEST_F(FileDownloaderTest, ADestinationFolderThatDoesNotExistCannotStart)
{
    const auto logFile = out_ / "log.txt";
    LogCapture capture(logFile);
    OVFileDownloader downloader(nullptr, settings());
    const auto url = server_->httpURL("/files/123.txt");
    const auto outcome = downloader.downloadFileFromSaveToPath(url, out_ / "missing" / "123.txt");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, static_cast<std::int64_t>(Kind::CannotStart));
    EXPECT_TRUE(downloader.downloadFailed());
    EXPECT_NE(capture.text().find("Download failed " + url), std::string::npos);
}

TEST_F(FileDownloaderTest, VerifyFileChecksLocalFilesAndNamesWhatIsMissing)
{
    const auto file = out_.writeFile("local.txt", "local contents");
    const auto good = out_.writeFile("good.signature", signer_->sign(file));
    // A well-formed signature by the right key but for another file, so the check fails on the
    // match and not on the format.
    const auto bad = out_.writeFile("bad.signature", signer_->sign(server_->root() / "files/other.txt"));
    const struct {
        const char* name;
        std::filesystem::path file;
        std::filesystem::path signature;
        bool valid;
        std::string logged;
    } cases[] = {
        {"good", file, good, true, ""},
        {"wrong signature", file, bad, false, "local.txt file failed sig check"},
        {"no file", out_ / "absent.txt", good, false, "Can't verify " + (out_ / "absent.txt").string() + ". File not found"},
        {"no signature", file, out_ / "absent.signature", false,
         "Can't verify " + (out_ / "absent.signature").string() + ". File not found"},
    };
    OVFileDownloader downloader(nullptr, settings());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log lies beside the test's folder under a name taken from it, so it stays out of the
        // folder being tested and is not shared with another test.
        LogCapture capture(out_.path().parent_path() / (out_.path().filename().string() + ".log"));
        EXPECT_EQ(downloader.verifyFile(c.file, c.signature), c.valid);
        const std::string text = capture.text();
        if (c.logged.empty()) {
            // A check that succeeds must log nothing at all, not just no failure.
            EXPECT_TRUE(text.empty()) << text;
        } else {
            EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        }
    }
    // The log lies outside out_, so it is removed here by hand.
    std::filesystem::remove(out_.path().parent_path() / (out_.path().filename().string() + ".log"));
}

}  // namespace
}  // namespace ov
