/*
 * Runs HTTP transfers with libcurl on the calling thread and places a file only once it is
 * complete. A download resets the shared state, opens a PartialFile beside the destination and
 * lets perform() drive the transfer while receiveFileBytes() writes the body. Then the file is
 * synced, its signature is checked if asked for, and it is renamed into place. The HEAD probe and
 * the signature fetch go through the same configure() and perform(), each with a Transfer of its
 * own. The atomic cancelled_ links a stop from another thread to the loop in perform().
 */
#include "foundation/downloads/OVFileDownloader.h"

#include "foundation/downloads/OVSignatureVerifier.h"
#include "foundation/system/OVUtilsSystem.h"
#include "platform/bundle/InfoList.h"
#include "platform/files/ReadWholeFile.h"
#include "platform/log/Log.h"

#include <curl/curl.h>
#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ov {
namespace {

constexpr long kMaxRedirects = 10;
// The step of the transfer loop, and so the longest a stop waits to be seen.
constexpr int kStepMilliseconds = 10;
// A signature's text is about a hundred bytes; a larger answer is not a signature.
constexpr std::size_t kMaxSignatureBytes = 64 * 1024;
constexpr std::size_t kMaxLocalSignatureBytes = 64 * 1024;
// Set with fchmod() on the new file, so the process umask has no say in it.
constexpr mode_t kDownloadedFileMode = 0644;

std::unexpected<Error> downloadError(DownloadErrorKind kind, std::string reason)
{
    return fail(std::string(kDownloadErrorDomain), static_cast<std::int64_t>(kind), std::move(reason));
}

// libcurl is set up once per process, before any thread of the program uses it.
void initializeCurlOnce()
{
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)result;  // a failed set-up shows as curl_easy_init() failing, reported per download
}

// The handles are opaque to C++, so each kind needs a deleter that calls its own libcurl function.
struct EasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MultiFree {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Appends to the whole name and keeps the extension: "app.dmg" becomes "app.dmg.signature".
std::filesystem::path withSignatureSuffix(const std::filesystem::path& path)
{
    auto result = path;
    result += ".signature";
    return result;
}

// The file a download is written to before it is placed: beside the destination, created new
// (O_EXCL, so nothing planted under the name is written through) and removed unless placed.
class PartialFile {
public:
    static Expected<PartialFile> create(const std::filesystem::path& destination)
    {
        auto folder = destination.parent_path();
        // A bare file name has an empty parent path; without this the pattern would start at the
        // root folder.
        if (folder.empty())
            folder = ".";
        // For "dir/app.dmg" the pattern is "dir/.app.dmg.download-XXXXXX". Staying in the
        // destination's folder matters because rename() cannot cross file systems.
        std::string pattern = (folder / ("." + destination.filename().string() + ".download-XXXXXX")).string();
        // mkostemp() writes the chosen name over the X's, so it needs a writable buffer that ends
        // in a zero byte.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
            return failPosix("Cannot create a file in " + folder.string());
        // The object owns the file from here on, so the error return below also closes and deletes
        // it.
        PartialFile file(name.data(), fd);
        // mkostemp() creates the file with mode 0600, which other users could not read once it is
        // placed.
        if (::fchmod(fd, kDownloadedFileMode) != 0)
            return failPosix("Cannot set the mode of " + file.path_.string());
        return file;
    }

    PartialFile(PartialFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1))
    {
        // A moved-from path has no specified value. It must be empty here, or the old object's
        // destructor could delete the file that the new one now owns.
        other.path_.clear();
    }
    PartialFile& operator=(PartialFile&& other) noexcept
    {
        if (this != &other) {
            // The file held so far is closed and deleted first; otherwise its descriptor would
            // leak and its temporary file would stay behind.
            discard();
            path_ = std::exchange(other.path_, {});
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~PartialFile() { discard(); }

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

    // Appends `bytes` (the whole text, or an error).
    Expected<void> write(std::string_view bytes)
    {
        while (!bytes.empty()) {
            // write() may take only part of the bytes. The loop goes on with the rest, and a call
            // interrupted by a signal is repeated.
            const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return failPosix("Cannot write " + path_.string());
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return {};
    }

    // Makes the bytes durable and closes the file.
    Expected<void> finish()
    {
        // The sync comes before the rename, so that after a crash the final name does not stand
        // for data that never reached the disk.
        if (::fsync(fd_) != 0)
            return failPosix("Cannot write " + path_.string());
        // The descriptor is given up before close(), so a failing close is not repeated by
        // discard(), when the number might already belong to another file.
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0)
            return failPosix("Cannot write " + path_.string());
        return {};
    }

    // Renames the file over `destination`; afterwards this object no longer removes it.
    Expected<void> place(const std::filesystem::path& destination)
    {
        // rename() replaces an existing file in one step. If it fails, path_ is still set and the
        // destructor removes the temporary file.
        if (::rename(path_.c_str(), destination.c_str()) != 0)
            return failPosix("Cannot place the download at " + destination.string());
        path_.clear();
        auto folder = destination.parent_path();
        if (folder.empty())
            folder = ".";
        // The rename is made durable too; a folder that cannot be synced does not undo it.
        if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
            (void)::fsync(dir);
            ::close(dir);
        }
        return {};
    }

private:
    PartialFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    // Resets each member as it releases it, so a second call, or one after place(), does nothing.
    void discard()
    {
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
        if (!path_.empty())
            ::unlink(std::exchange(path_, {}).c_str());
    }

    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace

// State of one request. It must stay at one address while its handle is in use, because libcurl is
// given pointers to the error buffer and, for a body, to the object itself.
struct OVFileDownloader::Transfer {
    OVFileDownloader* owner = nullptr;
    std::unique_ptr<CURL, EasyFree> easy;
    std::unique_ptr<curl_slist, ListFree> connectTo;
    char errorText[CURL_ERROR_SIZE] = {};
    std::string url;

    // Where the body goes: a file (fd >= 0) or memory.
    int fd = -1;
    // Saved in the write callback, since later calls may change errno before perform() builds the
    // error.
    int writeErrno = 0;
    bool reportsProgress = false;
    bool responseSeen = false;
    std::string memory;
    bool memoryOverflow = false;
};

OVFileDownloader::OVFileDownloader(OVFileDownloaderDelegate* delegate, OVFileDownloaderSettings settings)
    : delegate_(delegate), settings_(std::move(settings))
{
    initializeCurlOnce();
}

OVFileDownloader::~OVFileDownloader() = default;

std::string OVFileDownloader::constructUserAgentString()
{
    const Dictionary& info = mainInfoList();
    // A key missing from the info list gives an empty piece of text, not a failure.
    const auto value = [&](std::string_view key) { return info.stringFor(key).value_or(""); };
    const std::string osVersion = OVUtilsSystem::sharedInstance().macOSVersionString().value_or("");
    // Name "App", version "1.2", build "34" and system "14.1" give "App/1.2 (34) (Macintosh; Intel
    // Mac OS X 14.1) ".
    return fmt::format("{}/{} ({}) (Macintosh; Intel Mac OS X {}) ", value("CFBundleName"),
                       value("CFBundleShortVersionString"), value("CFBundleVersion"), osVersion);
}

std::string_view OVFileDownloader::publicKey() const
{
    // The view may point into settings_, so it must not outlive this object.
    return settings_.publicKeyPEM.empty() ? OVSignatureVerifier::builtInPublicKey()
                                          : std::string_view(settings_.publicKeyPEM);
}

void OVFileDownloader::reportProgress(double percent)
{
    if (!quiet_ && delegate_)
        delegate_->updateProgressWithPercentDone(percent, displayFilename_);
}

Expected<void> OVFileDownloader::downloadFileFromSaveToPath(std::string_view url,
                                                            const std::filesystem::path& destination)
{
    return downloadFileFromWithSignatureFile(url, std::nullopt, destination);
}

Expected<void> OVFileDownloader::downloadFileFromWithSignatureFile(std::string_view url,
                                                                   std::optional<std::string_view> signatureURL,
                                                                   const std::filesystem::path& destination)
{
    // Returns before the resets below, so a probe leaves the flags and lengths of the last
    // download as they were.
    if (headerOnly_)
        return probeHeader(url);

    displayFilename_ = destination.filename().string();
    isComplete_ = false;
    // Cleared once per download and not again before the signature fetch, so a stop that arrives
    // between the two transfers still counts.
    cancelled_ = false;
    downloadFailed_ = false;
    totalContentLength_ = 0;
    receivedContentLength_ = 0;

    auto outcome = download(url, signatureURL, destination);
    // Means ended, not succeeded: it is also set after a failure or a stop.
    isComplete_ = true;
    downloadFailed_ = !outcome.has_value();
    return outcome;
}

void OVFileDownloader::configure(Transfer& transfer, std::string_view url)
{
    CURL* easy = transfer.easy.get();
    transfer.owner = this;
    // The copy gives libcurl a zero-terminated text, which a string_view does not promise.
    transfer.url = std::string(url);
    const std::string userAgent = userAgentString_ ? *userAgentString_ : constructUserAgentString();

    curl_easy_setopt(easy, CURLOPT_URL, transfer.url.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorText);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent.c_str());  // libcurl copies option strings
    // The daemon is threaded: libcurl must never use signals (SIGALRM for name look-ups).
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // An idle limit: connecting, and any stretch of the limit's length with no byte arriving.
    const long idle = static_cast<long>(settings_.idleTimeLimit.count());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, idle);
    // With the default of 60, a transfer that stays below one byte a second for 60 seconds ends as
    // timed out.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, idle);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the host of the URL.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings_.caFile.empty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, settings_.caFile.c_str());
    for (const auto& entry : settings_.connectTo) {
        // On failure curl_slist_append() returns null and leaves the old list whole, so ownership
        // changes hands only on success. libcurl does not copy this list, which is why the
        // Transfer keeps it.
        curl_slist* extended = curl_slist_append(transfer.connectTo.get(), entry.c_str());
        if (extended) {
            (void)transfer.connectTo.release();  // the list now continues in `extended`
            transfer.connectTo.reset(extended);
        }
    }
    if (transfer.connectTo)
        curl_easy_setopt(easy, CURLOPT_CONNECT_TO, transfer.connectTo.get());
}

// libcurl calls this for each piece of the body and takes a return value other than the piece's
// length as a failure. An empty body does not get here, and the lengths then keep the zeros set at
// the start.
std::size_t OVFileDownloader::receiveFileBytes(char* data, std::size_t size, std::size_t count, void* context)
{
    auto& transfer = *static_cast<Transfer*>(context);
    OVFileDownloader& self = *transfer.owner;
    const std::size_t length = size * count;
    // The declared length is read once, with the first piece of the body, when the response
    // headers are known.
    if (!transfer.responseSeen) {
        transfer.responseSeen = true;
        curl_off_t declared = -1;
        if (curl_easy_getinfo(transfer.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) != CURLE_OK)
            declared = -1;
        // libcurl gives -1 for an unknown length; it is stored as 0, which switches off the
        // percentages below.
        self.totalContentLength_ = declared > 0 ? static_cast<std::uint64_t>(declared) : 0;
        self.receivedContentLength_ = 0;
    }
    std::size_t written = 0;
    while (written < length) {
        const ssize_t n = ::write(transfer.fd, data + written, length - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Keeps the cause, such as a full disk, which CURLE_WRITE_ERROR alone would not tell.
            transfer.writeErrno = errno;
            return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
        }
        written += static_cast<std::size_t>(n);
    }
    // The atomic += yields the new sum, so this piece is already counted: 250 of 1000 bytes
    // reports 25.0.
    const std::uint64_t received = self.receivedContentLength_ += length;
    // Without a declared length there is nothing to take a percentage of: only the final 100.
    const std::uint64_t total = self.totalContentLength_;
    if (transfer.reportsProgress && total > 0)
        self.reportProgress(static_cast<double>(received) / static_cast<double>(total) * 100.0);
    return length;
}

std::size_t OVFileDownloader::receiveMemoryBytes(char* data, std::size_t size, std::size_t count, void* context)
{
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    // The size is tested before appending: with 65000 bytes held, 600 more would make 65600, over
    // the limit of 65536, and the piece is refused.
    if (transfer.memory.size() + length > kMaxSignatureBytes) {
        transfer.memoryOverflow = true;
        return 0;
    }
    transfer.memory.append(data, length);
    return length;
}

// Drives one configured handle to its end and turns the result into a single error kind.
// `stoppable` decides whether cancelled_ is looked at.
Expected<void> OVFileDownloader::perform(Transfer& transfer, bool stoppable)
{
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), transfer.easy.get()) != CURLM_OK)
        return downloadError(DownloadErrorKind::CannotStart, "The transfer could not be started");

    // The multi interface runs the transfer in short steps, so a stop is seen within one step even
    // while no data arrives.
    bool stopped = false;
    CURLMcode status = CURLM_OK;
    for (int running = 1;;) {
        // Tested before each step, the first included, so a stop that is already set ends the call
        // before anything is sent.
        if (stoppable && cancelled_) {
            stopped = true;
            break;
        }
        status = curl_multi_perform(multi.get(), &running);
        if (status != CURLM_OK || running == 0)
            break;
        // Returns early when the socket has something to do; the step length bounds only the idle
        // wait.
        status = curl_multi_poll(multi.get(), nullptr, 0, kStepMilliseconds, nullptr);
        if (status != CURLM_OK)
            break;
    }
    CURLcode result = CURLE_OK;
    int left = 0;
    // The transfer's own result comes only through this queue; curl_multi_perform() reports the
    // state of the multi handle.
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE)
            result = message->data.result;
    }
    // The easy handle must leave the multi handle before either is freed, and the callers still
    // query it afterwards.
    curl_multi_remove_handle(multi.get(), transfer.easy.get());

    // A stop is tested first: no completion message exists then, so `result` is still CURLE_OK and
    // would pass for success.
    if (stopped)
        return downloadError(DownloadErrorKind::Stopped, "The download was stopped");
    if (status != CURLM_OK)
        return downloadError(DownloadErrorKind::TransferFailed, curl_multi_strerror(status));
    // Arises only where CURLOPT_FAILONERROR is set, for statuses of 400 and above.
    if (result == CURLE_HTTP_RETURNED_ERROR) {
        long code = 0;
        curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &code);
        return downloadError(DownloadErrorKind::HttpStatus, fmt::format("The server answered with status {}", code));
    }
    // Without a saved errno the write error came from the memory limit, and it falls through to
    // the general case below.
    if (result == CURLE_WRITE_ERROR && transfer.writeErrno != 0)
        return downloadError(DownloadErrorKind::CannotWrite,
                             fmt::format("Cannot write the download: {}", std::strerror(transfer.writeErrno)));
    if (result != CURLE_OK) {
        // The buffer stays empty when libcurl has no detail to give; its general text for the code
        // is used then.
        const std::string reason = transfer.errorText[0] ? transfer.errorText : curl_easy_strerror(result);
        return downloadError(DownloadErrorKind::TransferFailed, reason);
    }
    long code = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    // Catches what libcurl counts as success: a 304, or a 404 to the HEAD request, which does not
    // set CURLOPT_FAILONERROR.
    if (code < 200 || code > 299)
        return downloadError(DownloadErrorKind::HttpStatus, fmt::format("The server answered with status {}", code));
    return {};
}

Expected<void> OVFileDownloader::probeHeader(std::string_view url)
{
    Transfer transfer;
    transfer.easy.reset(curl_easy_init());
    // Cleared first, so a probe that cannot start does not leave the status of an earlier one.
    httpResponseCode_ = 0;
    if (!transfer.easy)
        return downloadError(DownloadErrorKind::CannotStart, "The transfer could not be started");
    configure(transfer, url);
    curl_easy_setopt(transfer.easy.get(), CURLOPT_NOBODY, 1L);
    // A HEAD request is short and has no stop of its own: an earlier stop must not end it.
    auto outcome = perform(transfer, false);
    // Read even after a failure; libcurl gives 0 when no response came.
    long code = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    httpResponseCode_ = code;
    // A 404, for instance, returns success here with httpResponseCode_ set to 404; only failures
    // such as a refused connection stay errors.
    if (!outcome && outcome.error().code == static_cast<std::int64_t>(DownloadErrorKind::HttpStatus))
        return {};  // any status is an answer here
    return outcome;
}

Expected<std::string> OVFileDownloader::fetchSignature(const std::string& url)
{
    Transfer fetch;
    fetch.easy.reset(curl_easy_init());
    if (!fetch.easy)
        return downloadError(DownloadErrorKind::CannotStart, "The transfer could not be started");
    configure(fetch, url);
    curl_easy_setopt(fetch.easy.get(), CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(fetch.easy.get(), CURLOPT_WRITEFUNCTION, &OVFileDownloader::receiveMemoryBytes);
    curl_easy_setopt(fetch.easy.get(), CURLOPT_WRITEDATA, &fetch);
    auto fetched = perform(fetch, true);
    // Tested before the outcome, because perform() reports the refused piece only as a general
    // transfer failure.
    if (fetch.memoryOverflow)
        return downloadError(DownloadErrorKind::SignatureFailed, "The signature file is too large to be one");
    if (!fetched)
        return fail(fetched.error());
    return std::move(fetch.memory);
}

Expected<void> OVFileDownloader::download(std::string_view url, std::optional<std::string_view> signatureURL,
                                          const std::filesystem::path& destination)
{
    Transfer transfer;
    transfer.easy.reset(curl_easy_init());
    // Starts out as an error, so that a missing handle and a file that cannot be created share the
    // exit below.
    Expected<PartialFile> partial =
        downloadError(DownloadErrorKind::CannotStart, "The transfer could not be started");
    if (transfer.easy)
        partial = PartialFile::create(destination);
    if (!partial) {
        log::log("Download failed {}", url);
        return downloadError(DownloadErrorKind::CannotStart, partial.error().reason);
    }
    configure(transfer, url);
    // The descriptor is only lent: `partial` still owns and closes it.
    transfer.fd = partial->fd();
    transfer.reportsProgress = true;
    curl_easy_setopt(transfer.easy.get(), CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(transfer.easy.get(), CURLOPT_WRITEFUNCTION, &OVFileDownloader::receiveFileBytes);
    curl_easy_setopt(transfer.easy.get(), CURLOPT_WRITEDATA, &transfer);

    auto outcome = perform(transfer, true);
    if (!outcome) {
        const bool stopped = outcome.error().code == static_cast<std::int64_t>(DownloadErrorKind::Stopped);
        if (!quiet_ && !stopped) {
            // After redirects this is the address that was really asked last, not the one passed
            // in.
            const char* effective = nullptr;
            curl_easy_getinfo(transfer.easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
            log::log("Download failed! Error - {} {}", outcome.error().reason, effective ? effective : transfer.url);
        }
        // Every early return from here on destroys `partial` and so deletes the temporary file.
        return outcome;
    }
    // Says that all bytes are here, not that the file is checked or placed. For a response without
    // a declared length it is the only report.
    reportProgress(100.0);

    // The check below opens the file by its path, so the file is synced and closed first.
    if (auto finished = partial->finish(); !finished)
        return downloadError(DownloadErrorKind::CannotWrite, finished.error().reason);

    std::string signature;
    if (verifyWithSignature_) {
        const std::string sigURL = signatureURL ? std::string(*signatureURL) : std::string(url) + ".signature";
        auto fetched = fetchSignature(sigURL);
        // A stop during the signature fetch stays a stop; otherwise it would be reported as a
        // failed signature.
        if (!fetched && fetched.error().code == static_cast<std::int64_t>(DownloadErrorKind::Stopped))
            return fail(fetched.error());
        // A signature that cannot be fetched and one that does not match end the same way, as
        // SignatureFailed, with the reason kept in the text.
        Expected<void> checked;
        if (!fetched)
            checked = fail(fetched.error());
        else
            checked = OVSignatureVerifier::validateFile(partial->path(), *fetched, publicKey());
        if (!checked) {
            log::log("{} download failed sig check", displayFilename_);
            return downloadError(DownloadErrorKind::SignatureFailed,
                                 fmt::format("The signature of {} does not hold: {}", displayFilename_,
                                             checked.error().reason));
        }
        signature = std::move(*fetched);
    }

    // A kept signature is written beside its place first and put there before the file, so that the
    // two change together: a signature that cannot be kept leaves the earlier file and signature as
    // they were, and the download is reported as not stored. Should the file then not go in, the
    // new signature goes again, so that no file ever stands beside another's signature.
    const bool keepsSignature = verifyWithSignature_ && keepSignatureFile_;
    const auto signatureFile = withSignatureSuffix(destination);
    if (keepsSignature) {
        auto kept = PartialFile::create(signatureFile);
        // Each step runs only if the one before it succeeded, and `written` carries the first
        // error to the test below.
        Expected<void> written = kept ? kept->write(signature) : Expected<void>(std::unexpected(kept.error()));
        if (written)
            written = kept->finish();
        if (written)
            written = kept->place(signatureFile);
        if (!written) {
            log::log("Cannot store the signature of {}, so the download is not stored: {}", displayFilename_,
                     written.error().reason);
            return downloadError(DownloadErrorKind::CannotWrite, written.error().reason);
        }
    }
    if (auto placed = partial->place(destination); !placed) {
        if (keepsSignature)
            ::unlink(signatureFile.c_str());
        return downloadError(DownloadErrorKind::CannotWrite, placed.error().reason);
    }
    return {};
}

bool OVFileDownloader::verifyFile(const std::filesystem::path& file, const std::filesystem::path& signatureFile) const
{
    // With an error code exists() does not throw; a path that cannot be examined counts as not
    // found.
    std::error_code ignored;
    if (!std::filesystem::exists(file, ignored)) {
        log::log("Can't verify {}. File not found", file.string());
        return false;
    }
    if (!std::filesystem::exists(signatureFile, ignored)) {
        log::log("Can't verify {}. File not found", signatureFile.string());
        return false;
    }
    auto signature = readWholeFile(signatureFile, kMaxLocalSignatureBytes);
    const std::string text = signature ? std::string(signature->begin(), signature->end()) : std::string();
    // The read is tested first, so the empty text that stands in for a failed read does not reach
    // the verifier.
    if (!signature || !OVSignatureVerifier::validateFile(file, text, publicKey())) {
        log::log("{} file failed sig check", file.filename().string());
        return false;
    }
    return true;
}

}  // namespace ov
