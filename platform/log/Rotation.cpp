#include "platform/log/Rotation.h"

#include "platform/random/Random.h"
#include "platform/fd/UniqueFd.h"
#include "platform/log/Log.h"

#include <bzlib.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ov::log {
namespace {

constexpr std::size_t kChunkSize = 64 * 1024;


// A file being written beside its final name; removed again unless it was installed.
class Temporary {
public:
    Temporary(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    Temporary(Temporary&& other) noexcept
        : fd_(std::move(other.fd_)), path_(std::move(other.path_)), armed_(std::exchange(other.armed_, false))
    {
    }
    Temporary& operator=(Temporary&&) = delete;
    ~Temporary()
    {
        if (armed_)
            ::unlink(path_.c_str());
    }

    int fd() const { return fd_.get(); }

    // Syncs the file, renames it over `target` (replacing a link there, never following it) and
    // syncs the folder so the new name survives a crash.
    Expected<void> install(const std::filesystem::path& target)
    {
        if (::fsync(fd_.get()) != 0)
            return failPosix("sync " + path_.string());
        if (::rename(path_.c_str(), target.c_str()) != 0)
            return failPosix("rename " + path_.string() + " to " + target.string());
        armed_ = false;
        std::filesystem::path folder = target.parent_path();
        UniqueFd folderFd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folderFd.get() >= 0)
            ::fsync(folderFd.get());  // the rename is done; a folder that cannot be synced changes nothing
        return {};
    }

private:
    UniqueFd fd_;
    std::filesystem::path path_;
    bool armed_ = true;
};


// ".<target name>.<random>" in the target's folder, created exclusively, so a name planted there
// is never opened.
Expected<Temporary> createTemporaryBeside(const std::filesystem::path& target)
{
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path path =
            target.parent_path() / ("." + target.filename().string().substr(0, 200) + "." + randomHex(6));
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            return Temporary(UniqueFd(fd), std::move(path));
        if (errno != EEXIST || attempt == 8)
            return failPosix("create a temporary file beside " + target.string());
    }
}

// The rule's mode exactly (the umask does not narrow it) and, when the rule names them, its owner.
Expected<void> applyModeAndOwner(int fd, const RotationRule& rule, const std::filesystem::path& file)
{
    if (::fchmod(fd, rule.mode) != 0)
        return failPosix("chmod " + file.string());
    if ((rule.owner || rule.group) &&
        ::fchown(fd, rule.owner.value_or(static_cast<uid_t>(-1)), rule.group.value_or(static_cast<gid_t>(-1))) != 0)
        return failPosix("chown " + file.string());
    return {};
}

Expected<void> writeAll(int fd, const char* bytes, std::size_t size, const std::filesystem::path& file)
{
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failPosix("write " + file.string());
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Streams everything `input` holds from its current offset into `output` as one bzip2 stream.
Expected<void> compress(int input, int output, const std::filesystem::path& source,
                        const std::filesystem::path& archive)
{
    bz_stream stream{};
    if (int rc = BZ2_bzCompressInit(&stream, 9, 0, 0); rc != BZ_OK)
        return fail(std::string(kLogErrorDomain), kCompressionFailed, fmt::format("bzip2 start failed ({})", rc));
    struct End {
        bz_stream* stream;
        ~End() { BZ2_bzCompressEnd(stream); }
    } end{&stream};

    std::vector<char> in(kChunkSize);
    std::vector<char> out(kChunkSize);
    for (;;) {
        ssize_t n = ::read(input, in.data(), in.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failPosix("read " + source.string());
        }
        const int action = n == 0 ? BZ_FINISH : BZ_RUN;
        stream.next_in = in.data();
        stream.avail_in = static_cast<unsigned>(n);
        for (;;) {
            stream.next_out = out.data();
            stream.avail_out = static_cast<unsigned>(out.size());
            int rc = BZ2_bzCompress(&stream, action);
            if (rc < 0)
                return fail(std::string(kLogErrorDomain), kCompressionFailed,
                            fmt::format("bzip2 compression of {} failed ({})", source.string(), rc));
            OV_TRY(writeAll(output, out.data(), out.size() - stream.avail_out, archive));
            if (rc == BZ_STREAM_END)
                return {};
            if (action == BZ_RUN && stream.avail_in == 0)
                break;
        }
    }
}

std::filesystem::path archivePath(const RotationRule& rule, int index)
{
    return rule.file.string() + "." + std::to_string(index) + ".bz2";
}

// unlink removes a link itself, never what it points to.
Expected<void> removeIfPresent(const std::filesystem::path& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return failPosix("remove " + path.string());
    return {};
}

// Drops the oldest archive and moves each other one up by one. A name that holds anything but a
// regular file (a planted link) is removed rather than carried along.
Expected<void> shiftArchives(const RotationRule& rule)
{
    OV_TRY(removeIfPresent(archivePath(rule, rule.count - 1)));
    for (int index = rule.count - 2; index >= 0; --index) {
        const std::filesystem::path from = archivePath(rule, index);
        struct stat status{};
        if (::lstat(from.c_str(), &status) != 0) {
            if (errno == ENOENT)
                continue;
            return failPosix("stat " + from.string());
        }
        if (!S_ISREG(status.st_mode)) {
            OV_TRY(removeIfPresent(from));
            continue;
        }
        const std::filesystem::path to = archivePath(rule, index + 1);
        if (::rename(from.c_str(), to.c_str()) != 0)
            return failPosix("rename " + from.string() + " to " + to.string());
    }
    return {};
}

Expected<void> createMissingLog(const RotationRule& rule)
{
    UniqueFd fd(::open(rule.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        if (errno == EEXIST)
            return {};  // made meanwhile by someone else; left as it is
        return failPosix("create " + rule.file.string());
    }
    return applyModeAndOwner(fd.get(), rule, rule.file);
}

}  // namespace

std::string rotationRuleText(const RotationRule& rule)
{
    std::string path = rule.file.string();
    for (char& c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == ' ' || byte < 0x20 || byte == 0x7f)
            c = '*';
    }
    std::string text = "# logfilename [owner:group] mode count size when flags [/pid_file] [sig_num]\n";
    text += path;
    if (rule.owner || rule.group) {
        text += '\t';
        if (rule.owner)
            text += std::to_string(*rule.owner);
        text += ':';
        if (rule.group)
            text += std::to_string(*rule.group);
    }
    text += fmt::format("\t{:o}\t{}\t{}\t*\t{}", rule.mode & 07777, rule.count, rule.sizeKB, rule.flags);
    return text;
}

Expected<bool> rotateIfNeeded(const RotationRule& rule)
{
    if (rule.file.filename().empty() || rule.count < 0 || rule.sizeKB < 0)
        return fail(std::string(kLogErrorDomain), kInvalidRule,
                    fmt::format("invalid rotation rule for \"{}\"", rule.file.string()));

    // O_NONBLOCK: a FIFO planted at the path must not block the open; it is refused below.
    UniqueFd log(::open(rule.file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (log.get() < 0) {
        if (errno == ENOENT) {
            OV_TRY(createMissingLog(rule));
            return false;
        }
        if (errno == ELOOP)
            return failPosix(ELOOP, rule.file.string() + " is a symbolic link, not followed");
        return failPosix("open " + rule.file.string());
    }
    struct stat status{};
    if (::fstat(log.get(), &status) != 0)
        return failPosix("stat " + rule.file.string());
    if (!S_ISREG(status.st_mode))
        return fail(std::string(kLogErrorDomain), kNotRegularFile, rule.file.string() + " is not a regular file");
    if (status.st_size == 0 || status.st_size < static_cast<off_t>(rule.sizeKB) * 1024)
        return false;

    // Everything new is complete before anything old is moved or removed.
    std::optional<Temporary> archive;
    const std::filesystem::path newestArchive = archivePath(rule, 0);
    if (rule.count > 0) {
        OV_TRY_ASSIGN(compressed, createTemporaryBeside(newestArchive));
        OV_TRY(compress(log.get(), compressed.fd(), rule.file, newestArchive));
        OV_TRY(applyModeAndOwner(compressed.fd(), rule, newestArchive));
        archive.emplace(std::move(compressed));
    }
    OV_TRY_ASSIGN(fresh, createTemporaryBeside(rule.file));
    OV_TRY(applyModeAndOwner(fresh.fd(), rule, rule.file));

    if (archive) {
        OV_TRY(shiftArchives(rule));
        OV_TRY(archive->install(newestArchive));
    }
    OV_TRY(fresh.install(rule.file));
    return true;
}

void rotateThenRedirectOutput(const std::filesystem::path& file, std::string_view whose)
{
    log("Rotating log files {}…", file.string());
    RotationRule rule;
    rule.file = file;
    rule.owner = ::getuid();
    rule.group = ::getgid();
    (void)rotateIfNeeded(rule);
    log("All {} console output now going to {}", whose, file.string());
    (void)redirectOutputToFile(file);
}

}  // namespace ov::log
