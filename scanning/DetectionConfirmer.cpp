/*
 * Asks the engine a second time about files already reported as detected and gives each candidate
 * a yes only when the same signature is found again. Candidates that arrive while a batch runs
 * wait for the next one, so a single batch is in work at a time. A background task asks the engine
 * daemon file by file and, from the first file the daemon gives no usable answer for, leaves the
 * rest to one command-line scanner run. The results return to the main queue, where the next batch
 * starts and the verdicts are handed out. A shared flag, lowered by the destructor, stops late
 * results from touching a destroyed object.
 */
#include "scanning/DetectionConfirmer.h"

#include "platform/files/Descriptor.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/Log.h"
#include "platform/plist/Utf8.h"
#include "platform/process/Process.h"
#include "scanning/EngineCommandLine.h"
#include "scanning/EngineOutput.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ov {

namespace {

using namespace std::chrono_literals;

// Refuted is final for a candidate, while Unavailable passes it on to the command-line scanner.
enum class DaemonVerdict { Confirmed, Refuted, Unavailable };

// How long the daemon may take for one file; a huge archive can take minutes.
constexpr int kDaemonReplySeconds = 600;
// Checked before each receive of up to 512 bytes, so a reply can grow to at most 4095 + 512 = 4607
// bytes.
constexpr std::size_t kMaxDaemonReply = 4096;

// Closes its descriptor on every return path. It can't be copied, since two owners would close the
// same number twice; a negative value, from a failed open, is left alone.
class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Asks the engine daemon about one file, handed over as an open descriptor.
DaemonVerdict askDaemon(const std::filesystem::path& socketPath, const DetectionConfirmer::Candidate& candidate)
{
    // O_NONBLOCK keeps the open from waiting for a writer when a named pipe has taken the file's
    // place; the fstat below then turns it down.
    const FdCloser file(::open(candidate.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0)
        return DaemonVerdict::Refuted;  // gone, a symbolic link, or not readable: nothing to act on
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return DaemonVerdict::Refuted;

    const FdCloser connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connection.get() < 0)
        return DaemonVerdict::Unavailable;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketText = socketPath.string();
    // The path needs room for its terminating NUL: with Linux's 108-byte sun_path, 107 characters
    // fit and 108 do not.
    if (socketText.size() >= sizeof address.sun_path)
        return DaemonVerdict::Unavailable;
    std::memcpy(address.sun_path, socketText.c_str(), socketText.size() + 1);
    if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return DaemonVerdict::Unavailable;
    // The limit holds for each single send or receive. A receive that runs into it returns an
    // error, which ends the reply loop without a NUL and so yields Unavailable.
    timeval timeout{kDaemonReplySeconds, 0};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    // The "z" prefix selects NUL-terminated messages in both directions, which is why the loop
    // below reads until a NUL.
    constexpr char kCommand[] = "zFILDES";  // sent with its terminating NUL
    if (::send(connection.get(), kCommand, sizeof kCommand, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kCommand))
        return DaemonVerdict::Unavailable;
    if (!sendDescriptor(connection.get(), file.get()))
        return DaemonVerdict::Unavailable;

    std::string reply;
    char buffer[512];
    while (reply.size() < kMaxDaemonReply && reply.find('\0') == std::string::npos) {
        const ssize_t got = ::recv(connection.get(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t end = reply.find('\0');
    // The daemon closed the connection, timed out or sent too much: a partial reply is never
    // interpreted.
    if (end == std::string::npos)
        return DaemonVerdict::Unavailable;
    // Cut the NUL off first, or the " OK" ending could not match. A detection under another
    // signature counts as refuted.
    reply.resize(end);
    // "fd[N]: <signature> FOUND", "fd[N]: OK" or "... ERROR".
    if (const auto detection = parseDetectionLine(reply))
        return detection->signature == candidate.signature ? DaemonVerdict::Confirmed : DaemonVerdict::Refuted;
    if (reply.ends_with(" OK"))
        return DaemonVerdict::Refuted;
    // An error reply says nothing about the file, so the scanner gets to judge it.
    return DaemonVerdict::Unavailable;
}

// Runs the command-line scanner once over `candidates` and tells which it reports as detected.
std::vector<bool> askScanner(const DetectionConfirmer::Settings& settings,
                             const std::vector<DetectionConfirmer::Candidate>& candidates)
{
    // Everything starts unconfirmed, so each early return below answers no for all candidates.
    std::vector<bool> confirmed(candidates.size(), false);
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path list =
        settings.workFolder / ("confirm-" + std::to_string(counter.fetch_add(1)) + ".list");
    std::vector<std::string> paths;
    for (const auto& candidate : candidates)
        paths.push_back(candidate.path);
    const std::string text = listFileText(paths) + "\n";
    {
        // The inner block closes the list before the scanner starts. The counter gives each run in
        // this process its own name, and O_EXCL refuses a file that already exists.
        const FdCloser fd(::open(list.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0 || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            log::log("Cannot write the confirmation list {}: {}", list.string(), std::strerror(errno));
            return confirmed;
        }
    }
    process::LaunchSpec spec;
    spec.program = settings.clamscan;
    spec.arguments = settings.detectionArguments;
    spec.arguments.push_back("--no-summary");
    spec.arguments.push_back("--file-list=" + list.string());
    spec.environment = settings.environment;
    spec.workingDirectory = settings.workingDirectory;
    // As long as the engine daemon may take for each file; the files it has not reported by then
    // stay unconfirmed.
    spec.timeLimit = std::chrono::seconds(kDaemonReplySeconds) * static_cast<int>(candidates.size());
    auto result = process::run(std::move(spec));
    ::unlink(list.c_str());
    if (!result) {
        log::log("Cannot run the engine to confirm detections: {}", result.error().reason);
        return confirmed;
    }
    if (result->termination.timedOut)
        log::log("The engine took too long to confirm {} detections and was stopped", candidates.size());
    std::set<std::pair<std::string, std::string>> reported;
    std::size_t at = 0;
    const std::string& output = result->standardOutput;
    while (at < output.size()) {
        // Without a final newline, find gives npos and min turns that into the output's end. For
        // "a\nb" the lines end at 1 and 3, then `at` becomes 4 and the loop stops.
        const std::size_t end = std::min(output.find('\n', at), output.size());
        if (const auto detection = parseDetectionLine(std::string_view(output).substr(at, end - at)))
            reported.emplace(detection->path, detection->signature);
        at = end + 1;
    }
    // Path and signature must both match, so another signature on the same path confirms nothing.
    for (std::size_t i = 0; i < candidates.size(); ++i)
        confirmed[i] = reported.contains({candidates[i].path, candidates[i].signature});
    return confirmed;
}

}  // namespace

DetectionConfirmer::DetectionConfirmer(Settings settings) : settings_(std::move(settings)) {}

// Verdicts still due are dropped; a background task already started runs to its end on its copies.
DetectionConfirmer::~DetectionConfirmer()
{
    *alive_ = false;
}

void DetectionConfirmer::confirm(Candidate candidate, Verdict verdict)
{
    queued_.push_back(Pending{std::move(candidate), std::move(verdict)});
    if (!running_)
        startBatch();
}

void DetectionConfirmer::startBatch()
{
    running_ = true;
    ++batches_;
    // Leaves queued_ empty to collect the next batch while this one runs.
    inFlight_ = std::exchange(queued_, {});
    std::vector<Candidate> candidates;
    for (const Pending& pending : inFlight_)
        candidates.push_back(pending.candidate);
    // The background task gets copies only; its result comes back through the main queue and is
    // dropped there when the confirmer has gone.
    dispatch::globalQueue().async([settings = settings_, candidates = std::move(candidates),
                                   alive = std::weak_ptr<bool>(alive_), this]() mutable {
        std::vector<bool> confirmed(candidates.size(), false);
        std::vector<Candidate> forScanner;
        std::vector<std::size_t> scannerIndex;
        bool daemonAvailable = settings.clamdSocket.has_value();
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            DaemonVerdict verdict = DaemonVerdict::Unavailable;
            if (daemonAvailable)
                verdict = askDaemon(*settings.clamdSocket, candidates[i]);
            if (verdict == DaemonVerdict::Unavailable) {
                // One failure settles it for the rest of the batch, so a dead daemon isn't tried
                // again for each file.
                daemonAvailable = false;
                forScanner.push_back(candidates[i]);
                scannerIndex.push_back(i);
                continue;
            }
            confirmed[i] = verdict == DaemonVerdict::Confirmed;
        }
        const bool usedScanner = !forScanner.empty();
        if (usedScanner) {
            const std::vector<bool> scanned = askScanner(settings, forScanner);
            // Maps scanner results back to batch positions. If the daemon judges files 0 and 1 of
            // four and fails on 2, scannerIndex is {2, 3} and scanned[0] lands in confirmed[2].
            for (std::size_t k = 0; k < scannerIndex.size(); ++k)
                confirmed[scannerIndex[k]] = scanned[k];
        }
        // `this` is only touched on the main queue, and only while `alive` says it still exists.
        dispatch::mainQueue().async([alive, this, confirmed = std::move(confirmed), usedScanner]() mutable {
            const auto token = alive.lock();
            if (!token || !*token)
                return;
            batchFinished(std::move(confirmed), usedScanner);
        });
    });
}

void DetectionConfirmer::batchFinished(std::vector<bool> confirmed, bool usedScanner)
{
    if (usedScanner)
        ++scannerRuns_;
    running_ = false;
    // The finished batch moves to a local first, because startBatch() overwrites inFlight_. With
    // running_ already false, a verdict that calls confirm() can start a new batch itself when
    // none was waiting.
    std::vector<Pending> done = std::exchange(inFlight_, {});
    if (!queued_.empty())
        startBatch();
    // A verdict may end the scan and with it this confirmer: stop as soon as that happens.
    const std::weak_ptr<bool> alive = alive_;
    for (std::size_t i = 0; i < done.size(); ++i) {
        done[i].verdict(confirmed[i]);
        const auto token = alive.lock();
        if (!token || !*token)
            return;
    }
}

}  // namespace ov
