#include "scanning/DescriptorScanner.h"

#include "platform/dispatch/Dispatch.h"
#include "platform/files/Descriptor.h"
#include "platform/log/Log.h"
#include "platform/process/Process.h"
#include "scanning/EngineCommandLine.h"
#include "scanning/EngineOutput.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ov {

namespace {

using Outcome = DescriptorScanner::Outcome;
using OutcomeKind = DescriptorScanner::OutcomeKind;

// How long the daemon may take for one reply; a huge archive can take minutes.
constexpr int kDaemonReplySeconds = 600;
// Requests in flight in one daemon session: enough to keep its threads busy, well below its queue.
constexpr std::size_t kDaemonWindow = 16;
constexpr std::size_t kMaxDaemonReply = 4096;
constexpr std::string_view kDescriptorPrefix = "/dev/fd/";
// The descriptor a scanner run gives its first file (after standard input, output and error).
constexpr int kFirstInheritedDescriptor = 3;

Outcome outcomeOfOpenFailure(const Error& error)
{
    if (error.domain == kPosixErrorDomain && error.code == ENOENT)
        return {OutcomeKind::Gone, {}, error.reason};
    return {OutcomeKind::NotScanned, {}, error.reason};
}

// What the engine said about one file in its line "<name>: <verdict>".
Outcome outcomeOfVerdict(std::string_view name, std::string_view line)
{
    if (const auto detection = parseDetectionLine(line); detection && detection->path == name)
        return {OutcomeKind::Detected, detection->signature, {}};
    const std::string_view verdict = line.substr(std::min(line.size(), name.size() + 2));
    if (verdict == "OK")
        return {OutcomeKind::Clean, {}, {}};
    return {OutcomeKind::NotScanned, {}, "the engine answered \"" + log::loggable(verdict) + "\""};
}

class Connection {
public:
    // The time limit holds for the connect (a daemon whose queue is full) and for each send and
    // each wait for a reply.
    explicit Connection(const std::filesystem::path& socketPath,
                        std::chrono::milliseconds timeLimit = std::chrono::seconds(kDaemonReplySeconds))
    {
        const std::string text = socketPath.string();
        sockaddr_un address{};
        if (text.size() >= sizeof address.sun_path)
            return;
        fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd_)
            return;
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeLimit).count();
        const timeval timeout{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
        if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            fd_.reset();
    }
    bool connected() const { return fd_.valid(); }

    // Sends a command with its terminating NUL.
    bool send(std::string_view command)
    {
        const std::string text = std::string(command) + '\0';
        return ::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    bool sendFile(int fd) { return send("zFILDES") && sendDescriptor(fd_.get(), fd); }

    // The next NUL-ended reply; nullopt when the daemon went away or said too much.
    std::optional<std::string> reply()
    {
        for (;;) {
            if (const std::size_t end = buffer_.find('\0'); end != std::string::npos) {
                std::string reply = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return reply;
            }
            if (buffer_.size() > kMaxDaemonReply)
                return std::nullopt;
            char chunk[512];
            const ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    UniqueFd fd_;
    std::string buffer_;
};

// Asks the engine daemon about every open file over one session. An entry stays empty for a file
// the daemon did not judge (no daemon, or the session broke off): the scanner takes those.
void askDaemon(const std::filesystem::path& socketPath, const std::vector<UniqueFd>& files,
               std::vector<std::optional<Outcome>>& outcomes)
{
    std::vector<std::size_t> asked;  // request number - 1 -> index into files
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].valid())
            asked.push_back(i);
    }
    if (asked.empty())
        return;
    Connection daemon(socketPath);
    if (!daemon.connected() || !daemon.send("zIDSESSION"))
        return;
    std::size_t sent = 0;
    std::size_t answered = 0;
    bool ended = false;
    while (answered < sent || sent < asked.size()) {
        while (sent < asked.size() && sent - answered < kDaemonWindow) {
            if (!daemon.sendFile(files[asked[sent]].get()))
                return;
            ++sent;
        }
        if (sent == asked.size() && !ended) {
            if (!daemon.send("zEND"))
                return;
            ended = true;
        }
        // "<request number>: fd[N]: <verdict>".
        const std::optional<std::string> reply = daemon.reply();
        if (!reply)
            return;
        const std::size_t colon = reply->find(": ");
        std::size_t number = 0;
        const auto [end, error] = std::from_chars(reply->data(), reply->data() + std::min(colon, reply->size()), number);
        if (colon == std::string::npos || error != std::errc() || end != reply->data() + colon || number == 0 ||
            number > sent || outcomes[asked[number - 1]])
            return;  // not an answer to a request of this session
        const std::string_view rest = std::string_view(*reply).substr(colon + 2);
        const std::size_t nameEnd = rest.find(": ");
        outcomes[asked[number - 1]] =
            outcomeOfVerdict(rest.substr(0, nameEnd == std::string_view::npos ? rest.size() : nameEnd), rest);
        ++answered;
    }
}

}  // namespace

// The files of the batch in flight: opened (or the reason why not), and the verdicts so far.
struct DescriptorScanner::Opened {
    std::vector<UniqueFd> files;
    std::vector<std::optional<Outcome>> outcomes;
};

bool engineDaemonAnswersPing(const std::filesystem::path& socketPath, std::chrono::milliseconds timeLimit)
{
    Connection daemon(socketPath, timeLimit);
    if (!daemon.connected() || !daemon.send("zPING"))
        return false;
    const std::optional<std::string> reply = daemon.reply();
    return reply && *reply == "PONG";
}

Expected<UniqueFd> openRegularFileBelowTarget(const std::string& target, const std::string& path)
{
    constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    UniqueFd file;
    if (path == target) {
        file.reset(::open(path.c_str(), kFileFlags));
    } else {
        const std::string_view base = targetPathBase(target);
        if (!path.starts_with(base) || path.size() <= base.size() + 1 || path[base.size()] != '/')
            return failPosix(EINVAL, "open " + log::loggable(path) + " (not below " + log::loggable(target) + ")");
        UniqueFd folder(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder)
            return failPosix("open " + log::loggable(target));
        std::string_view rest = std::string_view(path).substr(base.size() + 1);
        for (;;) {
            const std::size_t slash = rest.find('/');
            const std::string name(rest.substr(0, slash));
            if (slash == std::string_view::npos) {
                file.reset(::openat(folder.get(), name.c_str(), kFileFlags | O_NOFOLLOW));
                break;
            }
            rest.remove_prefix(slash + 1);
            if (name.empty())
                continue;
            const int next = ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0)
                return failPosix(errno == ENOTDIR ? ELOOP : errno, "open " + log::loggable(path));
            folder.reset(next);
        }
    }
    if (!file)
        return failPosix("open " + log::loggable(path));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return failPosix("fstat " + log::loggable(path));
    if (!S_ISREG(info.st_mode))
        return failPosix(EINVAL, "open " + log::loggable(path) + " (not a regular file)");
    return file;
}

DescriptorScanner::DescriptorScanner(Settings settings) : settings_(std::move(settings)) {}

DescriptorScanner::~DescriptorScanner()
{
    *alive_ = false;
    run_.reset();  // kills a running scanner run; no callback follows
}

std::size_t DescriptorScanner::descriptorsPerRun()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 512;
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 4), 16, 512);
}

void DescriptorScanner::scan(File file, Done done)
{
    queued_.push_back(Pending{std::move(file), std::move(done)});
    if (running_)
        return;
    // The batch starts once the caller's turn of the main queue is over, so that every file it
    // hands over in that turn joins the batch.
    running_ = true;
    dispatch::mainQueue().async([alive = std::weak_ptr<bool>(alive_), this] {
        const auto token = alive.lock();
        if (token && *token)
            startBatch();
    });
}

bool DescriptorScanner::suspend()
{
    return run_ && run_->suspend().has_value();
}

bool DescriptorScanner::resume()
{
    return run_ && run_->resume().has_value();
}

void DescriptorScanner::startBatch()
{
    running_ = true;
    ++batches_;
    inFlight_ = std::exchange(queued_, {});
    std::vector<File> files;
    for (const Pending& pending : inFlight_)
        files.push_back(pending.file);
    // The global queue owns the descriptors it opens until it hands them over; its result is
    // dropped (and the descriptors closed) when this scanner has gone by then.
    dispatch::globalQueue().async([files = std::move(files), socket = settings_.clamdSocket,
                                   alive = std::weak_ptr<bool>(alive_), this]() mutable {
        auto batch = std::make_shared<Opened>();
        batch->files.resize(files.size());
        batch->outcomes.resize(files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            auto file = openRegularFileBelowTarget(files[i].target, files[i].path);
            if (file)
                batch->files[i] = std::move(*file);
            else
                batch->outcomes[i] = outcomeOfOpenFailure(file.error());
        }
        if (socket)
            askDaemon(*socket, batch->files, batch->outcomes);
        // `this` is touched only on the main queue, and only while `alive` says it still exists.
        dispatch::mainQueue().async([alive, this, batch = std::move(batch)]() mutable {
            const auto token = alive.lock();
            if (token && *token)
                opened(std::move(batch));
        });
    });
}

void DescriptorScanner::opened(std::shared_ptr<Opened> batch)
{
    batch_ = std::move(batch);
    startScannerRun();
}

void DescriptorScanner::startScannerRun()
{
    runFiles_.clear();
    const std::size_t perRun = descriptorsPerRun();
    for (std::size_t i = 0; i < batch_->outcomes.size() && runFiles_.size() < perRun; ++i) {
        if (!batch_->outcomes[i])
            runFiles_.push_back(i);
    }
    if (runFiles_.empty()) {
        finishBatch();  // may destroy this scanner: nothing may follow
        return;
    }
    const auto failRun = [&](const std::string& reason) {
        log::log("Cannot run the engine over descriptors: {}", reason);
        for (const std::size_t index : runFiles_)
            batch_->outcomes[index] = Outcome{OutcomeKind::NotScanned, {}, reason};
        // Through the queue, so that the outcomes never arrive inside scan().
        dispatch::mainQueue().async([alive = std::weak_ptr<bool>(alive_), this] {
            const auto token = alive.lock();
            if (token && *token)
                startScannerRun();
        });
    };

    std::string list;
    process::LaunchSpec spec;
    for (std::size_t k = 0; k < runFiles_.size(); ++k) {
        list += fmt::format("{}{}\n", kDescriptorPrefix, kFirstInheritedDescriptor + static_cast<int>(k));
        spec.inheritedDescriptors.push_back(batch_->files[runFiles_[k]].get());
    }
    const std::filesystem::path listFile = settings_.workFolder / fmt::format("descriptors-{}.list", ++listFiles_);
    const UniqueFd listFd(::open(listFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!listFd || ::write(listFd.get(), list.data(), list.size()) != static_cast<ssize_t>(list.size()))
        return failRun(fmt::format("cannot write {}: {}", listFile.string(), std::strerror(errno)));
    spec.program = settings_.clamscan;
    spec.arguments = settings_.detectionArguments;
    spec.arguments.push_back("--no-summary");
    spec.arguments.push_back("--file-list=" + listFile.string());
    spec.environment = settings_.environment;
    spec.workingDirectory = settings_.workingDirectory;
    spec.timeLimit = std::chrono::seconds(kDaemonReplySeconds) * static_cast<int>(runFiles_.size());
    process::ProcessCallbacks callbacks;
    // The callbacks run on the main queue while run_ lives; run_ is reset before this object goes
    // away, and a Process starts no callback after its destructor has returned.
    callbacks.onStandardOutput = [this](std::span<const std::uint8_t> chunk) {
        runOutput_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    };
    callbacks.onExit = [this](process::Termination termination) { scannerRunEnded(termination); };
    runOutput_.clear();
    auto launched = process::Process::launch(std::move(spec), std::move(callbacks), dispatch::mainQueue(),
                                             dispatch::mainQueue());
    if (!launched)
        return failRun(launched.error().reason);
    ++scannerRuns_;
    run_ = std::move(*launched);
    // The child has its own copies now.
    for (const std::size_t index : runFiles_)
        batch_->files[index].reset();
}

void DescriptorScanner::scannerRunEnded(const process::Termination& termination)
{
    ::unlink((settings_.workFolder / fmt::format("descriptors-{}.list", listFiles_)).c_str());
    for (std::size_t at = 0; at < runOutput_.size();) {
        const std::size_t end = std::min(runOutput_.find('\n', at), runOutput_.size());
        const std::string_view line = std::string_view(runOutput_).substr(at, end - at);
        at = end + 1;
        // "/dev/fd/<N>: <verdict>", N counted from the first inherited descriptor.
        if (!line.starts_with(kDescriptorPrefix))
            continue;
        const std::size_t colon = line.find(": ");
        const std::string_view number = line.substr(kDescriptorPrefix.size(), colon - kDescriptorPrefix.size());
        int fd = -1;
        const auto [parsed, error] = std::from_chars(number.data(), number.data() + number.size(), fd);
        if (colon == std::string_view::npos || error != std::errc() || parsed != number.data() + number.size() ||
            fd < kFirstInheritedDescriptor || fd - kFirstInheritedDescriptor >= static_cast<int>(runFiles_.size()))
            continue;
        const std::size_t index = runFiles_[static_cast<std::size_t>(fd - kFirstInheritedDescriptor)];
        if (!batch_->outcomes[index])
            batch_->outcomes[index] = outcomeOfVerdict(line.substr(0, colon), line);
    }
    const std::string silent =
        termination.timedOut ? std::string("the engine took too long and was stopped")
        : termination.exited ? fmt::format("the engine ended with code {} without a word on it", termination.exitCode)
                             : fmt::format("the engine ended by signal {}", termination.signal);
    for (const std::size_t index : runFiles_) {
        if (!batch_->outcomes[index])
            batch_->outcomes[index] = Outcome{OutcomeKind::NotScanned, {}, silent};
    }
    run_.reset();
    startScannerRun();  // may destroy this scanner: nothing may follow
}

void DescriptorScanner::finishBatch()
{
    running_ = false;
    std::vector<Pending> done = std::exchange(inFlight_, {});
    const std::shared_ptr<Opened> batch = std::exchange(batch_, {});
    if (!queued_.empty())
        startBatch();
    // An outcome may end the scan and with it this scanner: stop as soon as that happens.
    const std::weak_ptr<bool> alive = alive_;
    for (std::size_t i = 0; i < done.size(); ++i) {
        done[i].done(*batch->outcomes[i]);
        const auto token = alive.lock();
        if (!token || !*token)
            return;
    }
}

}  // namespace ov
