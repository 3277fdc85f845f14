// Fetches one file over HTTP or HTTPS to a path, synchronously on the calling thread, with progress
// reports to a delegate, a stop that may come from any thread, and an optional check of the file's
// detached signature (the file's URL with ".signature" appended, or a URL given for it).
//
// The file is written beside its destination under a temporary name and renamed over the
// destination only once it is complete and, when asked for, its signature holds: the destination
// never holds a partial or an unverified file, and a file already there stays until the new one
// replaces it. A response with an HTTP error status is a failed download.
//
// The limit of 60 seconds is an idle limit (to connect, and for no data arriving), not a limit on
// the whole transfer. Redirects are followed, to http and https only. TLS peer verification is
// always on. A stop ends the transfer within a few hundredths of a second, even when it stalls.
//
// One object serves one download at a time on one thread; stopDownloading() and the read-only
// state (isComplete, cancelled, the lengths) may be used from any thread. The delegate is not
// owned and must outlive the downloads it watches.
#pragma once

#include "foundation/downloads/OVFileDownloaderDelegate.h"
#include "platform/error/Error.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

inline constexpr std::string_view kDownloadErrorDomain = "Orvanta.Download";

// Error codes of kDownloadErrorDomain.
enum class DownloadErrorKind : std::int64_t {
    CannotStart = 1,      // the transfer or the file beside the destination could not be made
    TransferFailed = 2,   // network, TLS, time-out, redirect or protocol failure (reason from libcurl)
    HttpStatus = 3,       // the server answered with a status other than 2xx
    Stopped = 4,          // stopDownloading() ended it
    SignatureFailed = 5,  // the signature could not be fetched or does not hold
    CannotWrite = 6,      // writing or placing the file failed
};

struct OVFileDownloaderSettings {
    // libcurl CONNECT_TO entries, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT": a name and port of a
    // URL are connected at another address, while TLS still checks the URL's own name.
    std::vector<std::string> connectTo;
    // PEM file of the certificate authorities to trust; empty: the system's.
    std::filesystem::path caFile;
    // The DSA public key that signatures are checked against; empty: the built-in key.
    std::string publicKeyPEM;
    // Time allowed to connect, and for no data arriving once connected.
    std::chrono::seconds idleTimeLimit{60};
};

class OVFileDownloader {
public:
    // `delegate` may be null: downloads then report no progress.
    explicit OVFileDownloader(OVFileDownloaderDelegate* delegate, OVFileDownloaderSettings settings = {});
    ~OVFileDownloader();
    OVFileDownloader(const OVFileDownloader&) = delete;
    OVFileDownloader& operator=(const OVFileDownloader&) = delete;

    // "<CFBundleName>/<CFBundleShortVersionString> (<CFBundleVersion>) (Macintosh; Intel Mac OS X
    // <OS version>) " from the running program's info list and the system's version, with the
    // trailing blank: the text the download mirrors know the product's clients by.
    static std::string constructUserAgentString();

    OVFileDownloaderDelegate* delegate() const { return delegate_; }
    void setDelegate(OVFileDownloaderDelegate* delegate) { delegate_ = delegate; }
    // The User-Agent sent; nullopt: constructUserAgentString().
    const std::optional<std::string>& userAgentString() const { return userAgentString_; }
    void setUserAgentString(std::optional<std::string> text) { userAgentString_ = std::move(text); }
    // No progress reports and no log line for a failed transfer (a failed signature is still logged).
    bool quiet() const { return quiet_; }
    void setQuiet(bool quiet) { quiet_ = quiet; }
    // A HEAD request that only records httpResponseCode; nothing is written and no other state changes.
    bool headerOnly() const { return headerOnly_; }
    void setHeaderOnly(bool headerOnly) { headerOnly_ = headerOnly; }
    bool verifyWithSignature() const { return verifyWithSignature_; }
    void setVerifyWithSignature(bool verify) { verifyWithSignature_ = verify; }
    // After a good check, also store the fetched signature at the destination + ".signature".
    bool keepSignatureFile() const { return keepSignatureFile_; }
    void setKeepSignatureFile(bool keep) { keepSignatureFile_ = keep; }

    // The last download failed, was stopped or failed its signature check; kept until the next one.
    bool downloadFailed() const { return downloadFailed_.load(); }
    // Status of the last HEAD request; 0 when there was no response.
    std::int64_t httpResponseCode() const { return httpResponseCode_; }
    bool isComplete() const { return isComplete_.load(); }
    bool cancelled() const { return cancelled_.load(); }
    // The response's Content-Length (0 when it has none) and the bytes received so far.
    std::uint64_t totalContentLength() const { return totalContentLength_.load(); }
    std::uint64_t receivedContentLength() const { return receivedContentLength_.load(); }
    // The destination's last path component, used in progress reports and log lines.
    const std::string& displayFilename() const { return displayFilename_; }

    // Downloads `url` to `destination` (with headerOnly: only the HEAD request). The outcome is also
    // kept in downloadFailed().
    [[nodiscard]] Expected<void> downloadFileFromSaveToPath(std::string_view url,
                                                            const std::filesystem::path& destination);
    // As above; with verifyWithSignature the signature is fetched from `signatureURL`, or when that
    // is nullopt from `url` + ".signature".
    [[nodiscard]] Expected<void> downloadFileFromWithSignatureFile(std::string_view url,
                                                                   std::optional<std::string_view> signatureURL,
                                                                   const std::filesystem::path& destination);
    // True when the local `signatureFile` holds a signature of the local `file` (logs why not).
    [[nodiscard]] bool verifyFile(const std::filesystem::path& file, const std::filesystem::path& signatureFile) const;

    // Ends the running download promptly; any thread. A stop asked for between two downloads does
    // not stop the next one: each download starts with cancelled() false.
    void stopDownloading() { cancelled_.store(true); }

private:
    struct Transfer;

    [[nodiscard]] Expected<void> download(std::string_view url, std::optional<std::string_view> signatureURL,
                                          const std::filesystem::path& destination);
    [[nodiscard]] Expected<void> probeHeader(std::string_view url);
    [[nodiscard]] Expected<std::string> fetchSignature(const std::string& url);
    [[nodiscard]] Expected<void> perform(Transfer& transfer, bool stoppable);
    void configure(Transfer& transfer, std::string_view url);
    std::string_view publicKey() const;
    void reportProgress(double percent);

    static std::size_t receiveFileBytes(char* data, std::size_t size, std::size_t count, void* context);
    static std::size_t receiveMemoryBytes(char* data, std::size_t size, std::size_t count, void* context);

    OVFileDownloaderDelegate* delegate_;
    OVFileDownloaderSettings settings_;
    std::optional<std::string> userAgentString_;
    bool quiet_ = false;
    bool headerOnly_ = false;
    bool verifyWithSignature_ = false;
    bool keepSignatureFile_ = false;
    std::int64_t httpResponseCode_ = 0;
    std::string displayFilename_;
    std::atomic<bool> downloadFailed_{false};
    std::atomic<bool> isComplete_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<std::uint64_t> totalContentLength_{0};
    std::atomic<std::uint64_t> receivedContentLength_{0};
};

}  // namespace ov
