#include "platform/process/Process.h"

#include "platform/dispatch/DetachedThread.h"
#include "platform/fd/UniqueFd.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ov::process {

using Clock = std::chrono::steady_clock;
using dispatch::Task;

namespace {

std::atomic<bool> pidfdDisabled{false};

std::unexpected<Error> launchError(LaunchErrorCode code, std::string reason)
{
    return fail(std::string(kProcessErrorDomain), static_cast<int>(code), std::move(reason));
}

// Moves a descriptor to 3 or above, so the child's dup2 onto 0, 1 and 2 cannot overwrite a pipe
// end that is still to be duplicated (a parent started with a closed stdout gets low numbers).
[[nodiscard]] Expected<void> raiseAboveStandardDescriptors(UniqueFd& fd)
{
    if (fd.get() > STDERR_FILENO)
        return {};
    const int raised = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (raised < 0)
        return failPosix("fcntl(F_DUPFD_CLOEXEC)");
    fd.reset(raised);
    return {};
}

bool containsNul(const std::string& text)
{
    return text.find('\0') != std::string::npos;
}

[[nodiscard]] Expected<void> checkSpec(const LaunchSpec& spec)
{
    if (!spec.program.is_absolute())
        return launchError(LaunchErrorCode::InvalidLaunchSpec,
                           "The program path \"" + spec.program.string() + "\" is not absolute.");
    if (containsNul(spec.program.string()) || std::ranges::any_of(spec.arguments, containsNul) ||
        std::ranges::any_of(spec.environment, containsNul) || containsNul(spec.workingDirectory.string()))
        return launchError(LaunchErrorCode::InvalidLaunchSpec, "An argument or environment entry contains a NUL byte.");

    const std::string program = spec.program.string();
    struct stat info {};
    if (::stat(program.c_str(), &info) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return launchError(LaunchErrorCode::ProgramNotFound, "The program " + program + " does not exist.");
        return launchError(LaunchErrorCode::ProgramNotExecutable,
                           "The program " + program + " cannot be reached: " + std::strerror(error) + ".");
    }
    if (!S_ISREG(info.st_mode))
        return launchError(LaunchErrorCode::ProgramNotExecutable,
                           "The program " + program + " is not a regular file.");
    if (::access(program.c_str(), X_OK) != 0)
        return launchError(LaunchErrorCode::ProgramNotExecutable,
                           "The program " + program + " is not executable.");

    const std::string folder = spec.workingDirectory.string();
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || ::access(folder.c_str(), X_OK) != 0)
        return launchError(LaunchErrorCode::WorkingDirectoryUnusable,
                           "The working folder " + folder + " does not exist or cannot be entered.");
    return {};
}

// The error for a failure posix_spawn reported (glibc returns the child's exec or chdir errno).
std::unexpected<Error> spawnError(int error, const LaunchSpec& spec)
{
    const std::string program = spec.program.string();
    const std::string folder = spec.workingDirectory.string();
    struct stat info {};
    if ((error == ENOENT || error == ENOTDIR || error == EACCES) &&
        (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)))
        return launchError(LaunchErrorCode::WorkingDirectoryUnusable,
                           "The working folder " + folder + " does not exist or cannot be entered.");
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return launchError(LaunchErrorCode::ProgramNotFound,
                           "The program " + program + " or its interpreter does not exist.");
    case EACCES:
    case ENOEXEC:
    case EPERM:
    case ETXTBSY:
    case ELIBBAD:
        return launchError(LaunchErrorCode::ProgramNotExecutable,
                           "The program " + program + " cannot be executed: " + std::strerror(error) + ".");
    }
    return launchError(LaunchErrorCode::SpawnFailed,
                       "The program " + program + " could not be started: " + std::strerror(error) + ".");
}

Termination terminationFrom(int status)
{
    Termination termination;
    if (WIFEXITED(status)) {
        termination.exited = true;
        termination.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        termination.signal = WTERMSIG(status);
    }
    return termination;
}

}  // namespace

struct Process::Shared {
    pid_t pid = -1;
    // -pid for a child leading its own group, pid for one in the caller's group.
    pid_t signalTarget = -1;
    ProcessCallbacks callbacks;
    std::function<void(Task)> postOutput;
    std::function<void(Task)> postExit;
    std::chrono::milliseconds escalationDelay{};
    std::chrono::milliseconds gracePeriod{};
    UniqueFd wakeFd;                 // eventfd: wakes the reader to look at the state below
    std::atomic<bool> alive{true};   // false once the Process handle is gone
    std::atomic<bool> running{true};

    // Output read but not yet delivered, in the order read; one delivery task at a time is queued
    // for it, and that task takes everything gathered until it runs.
    struct Segment {
        bool isError = false;
        std::vector<std::uint8_t> bytes;
    };
    std::mutex outputMutex;
    std::vector<Segment> pendingOutput;
    bool deliveryQueued = false;

    std::mutex mutex;  // reaping and signalling exclude each other, so a reaped pid is never signalled
    bool reaped = false;
    bool timedOut = false;
    std::optional<Clock::time_point> escalationAt;

    // Sends `signal` to the child's group (or to the child alone when it joined the caller's
    // group); false when the child has already been reaped.
    bool signalGroup(int signal)
    {
        std::lock_guard lock(mutex);
        return signalGroupLocked(signal);
    }

    bool signalGroupLocked(int signal)
    {
        if (reaped)
            return false;
        ::kill(signalTarget, signal);
        return true;
    }

    void wake() const
    {
        const std::uint64_t one = 1;
        (void)!::write(wakeFd.get(), &one, sizeof one);  // a full counter already wakes the reader
    }
};

namespace {

using Shared = Process::Shared;

// Reads both pipes, waits for the exit, enforces the deadlines and reports. Runs on its own
// thread; owns the descriptors it is given.
class Reader {
    static constexpr std::size_t kReadSize = 64 * 1024;
    static constexpr std::size_t kMaxGather = 1024 * 1024;
    // Less than this in one turn is a trickle; the pipes then rest for kGatherPause, far shorter
    // than any progress interval. A child that fills a pipe (64 KiB) meanwhile waits at most that
    // long, and one that keeps it full is read without pauses.
    static constexpr std::size_t kTrickle = 32 * 1024;
    static constexpr std::chrono::milliseconds kGatherPause{10};

public:
    Reader(std::shared_ptr<Shared> shared, UniqueFd outFd, UniqueFd errFd, UniqueFd exitFd, UniqueFd inFd,
           std::string input, std::optional<Clock::time_point> timeLimitAt)
        : shared_(std::move(shared)), outFd_(std::move(outFd)), errFd_(std::move(errFd)), exitFd_(std::move(exitFd)),
          inFd_(std::move(inFd)), input_(std::move(input)), timeLimitAt_(timeLimitAt)
    {
    }
    Reader(Reader&& other) noexcept = default;

    void run()
    {
        if (inFd_ && input_.empty())
            inFd_.reset();  // nothing to write: the child sees end of file at once
        while (!reaped_ || outFd_ || errFd_) {
            std::array<pollfd, 5> fds{};
            std::size_t count = 0;
            const auto add = [&](int fd) {
                fds[count] = pollfd{fd, POLLIN, 0};
                return count++;
            };
            const std::size_t wakeIndex = add(shared_->wakeFd.get());
            const std::size_t exitIndex = exitFd_ ? add(exitFd_.get()) : fds.size();
            if (resumeReadingAt_ && Clock::now() >= *resumeReadingAt_)
                resumeReadingAt_.reset();
            const bool reading = !resumeReadingAt_;
            const std::size_t outIndex = reading && outFd_ ? add(outFd_.get()) : fds.size();
            const std::size_t errIndex = reading && errFd_ ? add(errFd_.get()) : fds.size();
            std::size_t inIndex = fds.size();
            if (inFd_) {
                inIndex = add(inFd_.get());
                fds[inIndex].events = POLLOUT;
            }
            if (::poll(fds.data(), count, pollTimeout()) < 0 && errno != EINTR) {
                // Only out of memory can get here: end the child rather than lose track of it.
                shared_->signalGroup(SIGKILL);
                break;
            }
            const auto ready = [&](std::size_t index) {
                return index < count && (fds[index].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            };
            if (ready(wakeIndex)) {
                std::uint64_t value = 0;
                (void)!::read(shared_->wakeFd.get(), &value, sizeof value);
            }
            if (!shared_->alive.load())
                shared_->signalGroup(SIGKILL);
            if (ready(exitIndex)) {
                reap();
                // Once the child is gone nothing more can gather: what is left is read at once.
                resumeReadingAt_.reset();
            }
            std::size_t taken = 0;
            if (ready(outIndex))
                taken += readAvailable(outFd_, false);
            if (ready(errIndex))
                taken += readAvailable(errFd_, true);
            // A child that writes little at a time (a line per file scanned) would wake this
            // thread and the output queue once per write: while it trickles, more is left to
            // gather in the pipe for a short while. After a turn that found much, reading goes on
            // at once.
            if (taken > 0 && taken < kTrickle && !reaped_)
                resumeReadingAt_ = Clock::now() + kGatherPause;
            if (inIndex < count && (fds[inIndex].revents & (POLLOUT | POLLHUP | POLLERR)) != 0)
                writeInput();
            enforceDeadlines();
        }
        if (!reaped_)
            reap();
        report();
    }

private:
    int pollTimeout() const
    {
        std::optional<Clock::time_point> next;
        const auto consider = [&](std::optional<Clock::time_point> at) {
            if (at && (!next || *at < *next))
                next = at;
        };
        consider(resumeReadingAt_);
        if (!reaped_) {
            consider(timeLimitAt_);
            std::lock_guard lock(shared_->mutex);
            consider(shared_->escalationAt);
        } else {
            consider(graceEndsAt_);
        }
        if (!next)
            return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
        return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
    }

    void enforceDeadlines()
    {
        const auto now = Clock::now();
        if (!reaped_) {
            std::lock_guard lock(shared_->mutex);
            if (timeLimitAt_ && now >= *timeLimitAt_) {
                timeLimitAt_.reset();
                if (shared_->signalGroupLocked(SIGKILL))
                    shared_->timedOut = true;
            }
            if (shared_->escalationAt && now >= *shared_->escalationAt) {
                shared_->escalationAt.reset();
                shared_->signalGroupLocked(SIGTERM);
            }
        } else if (graceEndsAt_ && now >= *graceEndsAt_) {
            // A descendant still holds the pipes: stop waiting for their end.
            outFd_.reset();
            errFd_.reset();
        }
    }

    void reap()
    {
        // Waits without reaping (the exit has been signalled, so this returns at once with a
        // pidfd), then reaps under the lock the signalling functions take.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(shared_->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(shared_->mutex);
        int status = 0;
        pid_t result;
        while ((result = ::waitpid(shared_->pid, &status, 0)) < 0 && errno == EINTR) {
        }
        // ECHILD: something else in this process reaped the child (SIGCHLD ignored); the way it
        // ended is then unknown and reported as neither an exit nor a signal.
        termination_ = result == shared_->pid ? terminationFrom(status) : Termination{};
        termination_.timedOut = shared_->timedOut;
        shared_->reaped = true;
        shared_->running.store(false);
        reaped_ = true;
        exitFd_.reset();
        inFd_.reset();  // nobody is left to read it
        graceEndsAt_ = Clock::now() + shared_->gracePeriod;
    }

    // Writes the next part of the standard input; closes the pipe when all is written or the child
    // no longer reads it. The write end is non-blocking, so a child that stops reading never holds
    // up the output pipes.
    void writeInput()
    {
        constexpr std::size_t kMaxWrite = 64 * 1024;
        const std::size_t length = std::min(kMaxWrite, input_.size() - inputWritten_);
        const ssize_t written = ::write(inFd_.get(), input_.data() + inputWritten_, length);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN)
                return;
            if (errno == EPIPE) {
                // SIGPIPE is blocked on this thread, so it is pending here: take it away quietly.
                sigset_t pipeSignal;
                sigemptyset(&pipeSignal);
                sigaddset(&pipeSignal, SIGPIPE);
                const timespec now{};
                while (::sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
                }
            }
            inFd_.reset();
            return;
        }
        inputWritten_ += static_cast<std::size_t>(written);
        if (inputWritten_ == input_.size()) {
            inFd_.reset();
            input_ = {};
        }
    }

    // Reads what the pipe holds now (its read end is non-blocking) and hands it to the delivery
    // task, and returns how many bytes it took. An engine writes a line at a time; gathering what
    // has arrived since the last wake-up costs one queue task per wake-up instead of one per
    // write, and none while a delivery is still waiting to run.
    std::size_t readAvailable(UniqueFd& fd, bool isError)
    {
        const auto& callback = isError ? shared_->callbacks.onStandardError : shared_->callbacks.onStandardOutput;
        const bool wanted = callback && shared_->alive.load();
        readBuffer_.resize(kReadSize);
        std::vector<std::uint8_t> gathered;
        // Bounded, so a child that writes without pause cannot hold off the exit and the
        // deadlines; the rest is read on the next turn.
        std::size_t taken = 0;
        while (taken < kMaxGather) {
            const ssize_t length = ::read(fd.get(), readBuffer_.data(), readBuffer_.size());
            if (length < 0 && errno == EINTR)
                continue;
            if (length < 0 && errno == EAGAIN)
                break;
            if (length <= 0) {
                fd.reset();
                break;
            }
            taken += static_cast<std::size_t>(length);
            if (wanted)
                gathered.insert(gathered.end(), readBuffer_.begin(), readBuffer_.begin() + length);
        }
        if (wanted && !gathered.empty())
            deliver(isError, std::move(gathered));
        return taken;
    }

    void deliver(bool isError, std::vector<std::uint8_t> bytes)
    {
        {
            std::lock_guard lock(shared_->outputMutex);
            auto& pending = shared_->pendingOutput;
            if (!pending.empty() && pending.back().isError == isError)
                pending.back().bytes.insert(pending.back().bytes.end(), bytes.begin(), bytes.end());
            else
                pending.push_back({isError, std::move(bytes)});
            if (std::exchange(shared_->deliveryQueued, true))
                return;
        }
        // Posted without the lock: a queue may run the task at once on this thread.
        shared_->postOutput([shared = shared_] {
            std::vector<Shared::Segment> segments;
            {
                std::lock_guard lock(shared->outputMutex);
                segments.swap(shared->pendingOutput);
                shared->deliveryQueued = false;
            }
            for (const Shared::Segment& segment : segments) {
                std::span<const std::uint8_t> rest(segment.bytes);
                while (!rest.empty()) {
                    if (!shared->alive.load())
                        return;
                    const auto& callback =
                        segment.isError ? shared->callbacks.onStandardError : shared->callbacks.onStandardOutput;
                    const std::size_t length = std::min(rest.size(), kOutputChunkSize);
                    callback(rest.first(length));
                    rest = rest.subspan(length);
                }
            }
        });
    }

    void report()
    {
        if (!shared_->alive.load())
            return;
        // Through the output queue, so every chunk queued before has been handled first.
        shared_->postOutput([shared = shared_, termination = termination_] {
            shared->postExit([shared, termination] {
                if (shared->alive.load() && shared->callbacks.onExit)
                    shared->callbacks.onExit(termination);
            });
        });
    }

    std::shared_ptr<Shared> shared_;
    UniqueFd outFd_;
    UniqueFd errFd_;
    UniqueFd exitFd_;  // pidfd, or the eventfd the waiting thread signals
    UniqueFd inFd_;    // write end of the child's standard input, none without one
    std::string input_;
    std::size_t inputWritten_ = 0;
    std::optional<Clock::time_point> timeLimitAt_;
    std::optional<Clock::time_point> graceEndsAt_;
    std::optional<Clock::time_point> resumeReadingAt_;  // the pipes rest until then (a trickling child)
    bool reaped_ = false;
    Termination termination_;
    std::vector<std::uint8_t> readBuffer_;
};

// Owns the descriptors of a launch until they are handed to the reader.
struct LaunchFds {
    UniqueFd outRead, outWrite, errRead, errWrite, wake;
    UniqueFd inRead, inWrite;  // only with standard-input bytes
};

// Spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Copies of the descriptors a child inherits, all at numbers above those they will take in the
// child (3 … 3 + n - 1), so that no duplication onto a child's number overwrites a copy still to
// be duplicated. Close-on-exec, closed when the launch has been made.
class InheritedCopies {
public:
    [[nodiscard]] Expected<void> make(const std::vector<int>& descriptors)
    {
        const int lowest = STDERR_FILENO + 1 + static_cast<int>(descriptors.size());
        for (const int fd : descriptors) {
            UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, lowest));
            if (!copy)
                return failPosix("fcntl(F_DUPFD_CLOEXEC) of an inherited descriptor");
            copies_.push_back(std::move(copy));
        }
        return {};
    }
    const std::vector<UniqueFd>& copies() const { return copies_; }

private:
    std::vector<UniqueFd> copies_;
};

[[nodiscard]] Expected<void> prepare(SpawnSetup& setup, const LaunchFds& fds, const std::string& folder,
                                     const InheritedCopies& inherited, bool ownProcessGroup,
                                     bool standardErrorToOutput)
{
    int rc = fds.inRead ? posix_spawn_file_actions_adddup2(&setup.actions, fds.inRead.get(), STDIN_FILENO)
                        : posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_adddup2(&setup.actions, fds.outWrite.get(), STDOUT_FILENO);
    if (rc == 0)
        rc = posix_spawn_file_actions_adddup2(&setup.actions, (standardErrorToOutput ? fds.outWrite : fds.errWrite).get(),
                                              STDERR_FILENO);
    // The pipe ends are already on 0, 1 and 2, so overwriting their old numbers here is harmless.
    int next = STDERR_FILENO + 1;
    for (const UniqueFd& copy : inherited.copies()) {
        if (rc == 0)
            rc = posix_spawn_file_actions_adddup2(&setup.actions, copy.get(), next++);
    }
    if (rc == 0)
        rc = posix_spawn_file_actions_addchdir_np(&setup.actions, folder.c_str());
    // Every descriptor is opened close-on-exec here, but a library may have opened one without
    // the flag; the child gets 0, 1, 2 and the inherited ones only.
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, next);
    if (rc != 0)
        return failPosix(rc, "posix_spawn_file_actions");

    sigset_t noSignals;
    sigset_t allSignals;
    sigemptyset(&noSignals);
    sigfillset(&allSignals);
    const short groupFlag = ownProcessGroup ? POSIX_SPAWN_SETPGROUP : 0;
    rc = posix_spawnattr_setflags(&setup.attributes, groupFlag | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0 && ownProcessGroup)
        rc = posix_spawnattr_setpgroup(&setup.attributes, 0);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&setup.attributes, &noSignals);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&setup.attributes, &allSignals);
    if (rc != 0)
        return failPosix(rc, "posix_spawnattr");
    return {};
}

[[nodiscard]] Expected<void> openPipes(LaunchFds& fds, bool withInput)
{
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return failPosix("pipe2");
    fds.outRead.reset(out[0]);
    fds.outWrite.reset(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0)
        return failPosix("pipe2");
    fds.errRead.reset(err[0]);
    fds.errWrite.reset(err[1]);
    for (UniqueFd* fd : {&fds.outRead, &fds.outWrite, &fds.errRead, &fds.errWrite})
        OV_TRY(raiseAboveStandardDescriptors(*fd));
    // The reader drains a pipe until it is empty; the child's write ends stay blocking.
    for (const UniqueFd* fd : {&fds.outRead, &fds.errRead}) {
        if (::fcntl(fd->get(), F_SETFL, O_NONBLOCK) != 0)
            return failPosix("fcntl(O_NONBLOCK)");
    }
    if (withInput) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            return failPosix("pipe2");
        fds.inRead.reset(in[0]);
        fds.inWrite.reset(in[1]);
        OV_TRY(raiseAboveStandardDescriptors(fds.inRead));
        OV_TRY(raiseAboveStandardDescriptors(fds.inWrite));
        if (::fcntl(fds.inWrite.get(), F_SETFL, O_NONBLOCK) != 0)
            return failPosix("fcntl(O_NONBLOCK)");
    }
    fds.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fds.wake)
        return failPosix("eventfd");
    return {};
}

// The descriptor that becomes readable when the child exits: a pidfd, or else an eventfd that a
// waiting thread signals.
[[nodiscard]] Expected<UniqueFd> exitDescriptor(pid_t pid)
{
    if (!pidfdDisabled.load()) {
        // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
        UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (pidfd)
            return pidfd;
        // ENOSYS on kernels before 5.3, EPERM under some seccomp filters: wait with a thread.
    }
    UniqueFd event(::eventfd(0, EFD_CLOEXEC));
    if (!event)
        return failPosix("eventfd");
    const int notify = ::fcntl(event.get(), F_DUPFD_CLOEXEC, 0);  // the waiting thread's own copy
    if (notify < 0)
        return failPosix("fcntl(F_DUPFD_CLOEXEC)");
    try {
        dispatch::startDetachedThread("ov.process", 0, [pid, notify] {
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
            }
            const std::uint64_t one = 1;
            (void)!::write(notify, &one, sizeof one);
            ::close(notify);
        });
    } catch (const std::system_error& error) {
        ::close(notify);
        return failPosix(error.code().value(), "starting the waiting thread");
    }
    return event;
}

}  // namespace

Expected<std::unique_ptr<Process>> Process::launch(LaunchSpec spec, ProcessCallbacks callbacks,
                                                   dispatch::Queue& outputQueue, dispatch::Queue& exitQueue)
{
    OV_TRY(checkSpec(spec));
    LaunchFds fds;
    if (auto opened = openPipes(fds, spec.standardInput.has_value()); !opened)
        return launchError(LaunchErrorCode::SpawnFailed, "Cannot prepare the pipes: " + opened.error().reason + ".");
    const std::string folder = spec.workingDirectory.string();
    InheritedCopies inherited;
    if (auto made = inherited.make(spec.inheritedDescriptors); !made)
        return launchError(LaunchErrorCode::SpawnFailed, "Cannot prepare the launch: " + made.error().reason + ".");
    SpawnSetup setup;
    if (auto prepared = prepare(setup, fds, folder, inherited, !spec.joinsCallersProcessGroup, spec.standardErrorToOutput);
        !prepared)
        return launchError(LaunchErrorCode::SpawnFailed, "Cannot prepare the launch: " + prepared.error().reason + ".");

    const std::string program = spec.program.string();
    std::vector<char*> argv;
    argv.reserve(spec.arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& argument : spec.arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(spec.environment.size() + 1);
    for (auto& variable : spec.environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // glibc's posix_spawn waits until the child has called exec and returns the errno of a failed
    // exec or file action (the failed child is reaped by glibc), so no exit status 127 needs
    // guessing and a started child's own exit status 127 keeps its meaning.
    const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (rc != 0)
        return spawnError(rc, spec);
    fds.outWrite.reset();
    fds.errWrite.reset();
    fds.inRead.reset();

    auto shared = std::make_shared<Shared>();
    shared->pid = pid;
    shared->signalTarget = spec.joinsCallersProcessGroup ? pid : -pid;
    shared->callbacks = std::move(callbacks);
    shared->postOutput = outputQueue.poster();
    shared->postExit = exitQueue.poster();
    shared->escalationDelay = spec.interruptEscalationDelay;
    shared->gracePeriod = spec.outputGracePeriod;
    shared->wakeFd = std::move(fds.wake);

    // Kills and reaps the child when the launch cannot be completed.
    const auto abandon = [&](const Error& error) {
        ::kill(shared->signalTarget, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return launchError(LaunchErrorCode::SpawnFailed, "Cannot watch the started program: " + error.reason + ".");
    };
    auto exitFd = exitDescriptor(pid);
    if (!exitFd)
        return abandon(exitFd.error());

    std::optional<Clock::time_point> timeLimitAt;
    if (spec.timeLimit)
        timeLimitAt = Clock::now() + *spec.timeLimit;
    if (shared->callbacks.onLaunch) {
        shared->postOutput([shared] {
            if (shared->alive.load())
                shared->callbacks.onLaunch();
        });
    }
    Reader reader(shared, std::move(fds.outRead), std::move(fds.errRead), std::move(*exitFd), std::move(fds.inWrite),
                  std::move(spec.standardInput).value_or(std::string()), timeLimitAt);
    try {
        dispatch::startDetachedThread("ov.process", 0, [reader = std::make_shared<Reader>(std::move(reader))] { reader->run(); });
    } catch (const std::system_error& error) {
        shared->alive.store(false);
        return abandon(Error::posix(error.code().value(), "starting the reader thread"));
    }
    return std::unique_ptr<Process>(new Process(std::move(shared)));
}

Process::Process(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Process::~Process()
{
    shared_->alive.store(false);
    shared_->signalGroup(SIGKILL);
    shared_->wake();
}

pid_t Process::pid() const
{
    return shared_->pid;
}

void Process::interrupt()
{
    std::lock_guard lock(shared_->mutex);
    if (!shared_->signalGroupLocked(SIGINT))
        return;
    shared_->escalationAt = Clock::now() + shared_->escalationDelay;
    shared_->wake();
}

void Process::terminate()
{
    shared_->signalGroup(SIGTERM);
}

void Process::kill()
{
    shared_->signalGroup(SIGKILL);
}

Expected<void> Process::suspend()
{
    if (!shared_->signalGroup(SIGSTOP))
        return launchError(LaunchErrorCode::NotRunning, "The process has already ended.");
    return {};
}

Expected<void> Process::resume()
{
    if (!shared_->signalGroup(SIGCONT))
        return launchError(LaunchErrorCode::NotRunning, "The process has already ended.");
    return {};
}

bool Process::isRunning() const
{
    return shared_->running.load();
}

namespace {

// Runs each task at once on the posting thread. run() uses it: all its callbacks come from the
// one reader thread, in order. Intentionally immortal; it holds no state.
class ImmediateQueue final : public dispatch::Queue {
public:
    void async(Task task) override { task(); }
    bool isCurrent() const override { return false; }
};

// Launches, waits for the exit and, with `keepOutput`, collects both streams up to
// `maxOutputBytes` in all; beyond that the rest is dropped and the child's group is killed.
Expected<RunResult> runToExit(LaunchSpec spec, bool keepOutput, std::size_t maxOutputBytes)
{
    static ImmediateQueue* immediate = new ImmediateQueue;
    struct Collected {
        std::mutex mutex;
        std::condition_variable finished;
        std::optional<Termination> termination;
        RunResult result;
        std::size_t room = 0;
        // Set once launch() has returned (the reader may deliver output before that) and cleared
        // before run() returns; every callback has run by then.
        Process* process = nullptr;
        bool killWhenKnown = false;
    };
    auto collected = std::make_shared<Collected>();
    collected->room = maxOutputBytes;
    // Only the reader thread appends; the mutex hands the result and the process over.
    auto append = [collected, keepOutput](std::string& into, std::span<const std::uint8_t> bytes) {
        if (!keepOutput)
            return;
        std::lock_guard lock(collected->mutex);
        const std::size_t taken = std::min(bytes.size(), collected->room);
        into.append(reinterpret_cast<const char*>(bytes.data()), taken);
        collected->room -= taken;
        if (taken == bytes.size() || collected->result.outputLimitReached)
            return;
        collected->result.outputLimitReached = true;
        if (collected->process)
            collected->process->kill();
        else
            collected->killWhenKnown = true;
    };
    ProcessCallbacks callbacks;
    callbacks.onStandardOutput = [collected, append](std::span<const std::uint8_t> bytes) {
        append(collected->result.standardOutput, bytes);
    };
    callbacks.onStandardError = [collected, append](std::span<const std::uint8_t> bytes) {
        append(collected->result.standardError, bytes);
    };
    callbacks.onExit = [collected](Termination termination) {
        std::lock_guard lock(collected->mutex);
        collected->termination = termination;
        collected->finished.notify_one();
    };
    OV_TRY_ASSIGN(process, Process::launch(std::move(spec), std::move(callbacks), *immediate, *immediate));
    std::unique_lock lock(collected->mutex);
    collected->process = process.get();
    if (collected->killWhenKnown)
        process->kill();
    collected->finished.wait(lock, [&] { return collected->termination.has_value(); });
    collected->result.termination = *collected->termination;
    collected->process = nullptr;
    return std::move(collected->result);
}

}  // namespace

Expected<RunResult> run(LaunchSpec spec)
{
    return runToExit(std::move(spec), true, SIZE_MAX);
}

Expected<RunResult> run(LaunchSpec spec, std::size_t maxOutputBytes)
{
    return runToExit(std::move(spec), true, maxOutputBytes);
}

Expected<Termination> runDiscardingOutput(LaunchSpec spec)
{
    OV_TRY_ASSIGN(result, runToExit(std::move(spec), false, SIZE_MAX));
    return result.termination;
}

void runAsync(LaunchSpec spec, dispatch::Queue& answerQueue, RunAnswer answer)
{
    static ImmediateQueue* immediate = new ImmediateQueue;
    // The output is appended by the reader thread alone; the exit hands the result and the
    // answer to the caller's queue. The Process is kept here until the exit, so that the child
    // is not killed with it, and released off the reader thread.
    struct Running {
        std::mutex mutex;
        std::unique_ptr<Process> process;
        bool exited = false;
        RunResult result;
        RunAnswer answer;
        std::function<void(dispatch::Task)> post;
    };
    auto running = std::make_shared<Running>();
    running->answer = std::move(answer);
    running->post = answerQueue.poster();
    ProcessCallbacks callbacks;
    callbacks.onStandardOutput = [running](std::span<const std::uint8_t> bytes) {
        running->result.standardOutput.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    callbacks.onStandardError = [running](std::span<const std::uint8_t> bytes) {
        running->result.standardError.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    callbacks.onExit = [running](Termination termination) {
        std::unique_ptr<Process> process;
        {
            std::lock_guard lock(running->mutex);
            running->exited = true;
            process = std::move(running->process);
        }
        running->result.termination = termination;
        running->post([running, process = std::move(process)]() mutable {
            process.reset();
            running->answer(std::move(running->result));
        });
    };
    auto launched = Process::launch(std::move(spec), std::move(callbacks), *immediate, *immediate);
    if (!launched) {
        running->post([running, error = std::move(launched.error())]() mutable {
            running->answer(std::unexpected(std::move(error)));
        });
        return;
    }
    std::lock_guard lock(running->mutex);
    // A child that has already ended needs its handle no longer; it goes with `launched`.
    if (!running->exited)
        running->process = std::move(*launched);
}

void setPidfdDisabledForTesting(bool disabled)
{
    pidfdDisabled.store(disabled);
}

}  // namespace ov::process
