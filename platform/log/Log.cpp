/*
 * Builds timestamped log lines for standard error, can point both output streams at a file, and
 * escapes outside text for use in a line. logLine puts the prefix, text and line end into one
 * buffer before writeAll sends it. redirectOutputToFile swaps the descriptors underneath, so later
 * logLine calls reach the new file without keeping any state here.
 */
#include "platform/log/Log.h"

#include "platform/plist/Utf8.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

namespace ov::log {
namespace {

// Read once: /proc/self/exe keeps the whole file name, where the kernel's process name stops at
// 15 characters ("Orvanta UI Helper" would lose its end).
const std::string& processName()
{
    // Initialization of a local static runs once even when several threads log their first line
    // together.
    static const std::string name = [] {
        std::error_code error;
        std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error || exe.filename().empty())
            return std::string(program_invocation_short_name);
        return exe.filename().string();
    }();
    return name;
}

void writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // A short write is continued with the remaining bytes, so a line may then take more than
        // one call.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;  // nowhere left to report a failing log
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void logLine(std::string_view text)
{
    const std::string& name = processName();
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);

    fmt::memory_buffer line;
    // tm counts years from 1900 and months from 0. Nanoseconds are cut to milliseconds, not
    // rounded: 45,999,999 prints as 045.
    fmt::format_to(std::back_inserter(line), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} {}[{}] ",
                   local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                   local.tm_sec, now.tv_nsec / 1'000'000, name, ::getpid());
    line.append(text);
    if (text.empty() || text.back() != '\n')
        line.push_back('\n');
    writeAll(STDERR_FILENO, std::string_view(line.data(), line.size()));
}

Expected<void> redirectOutputToFile(const std::filesystem::path& file, mode_t mode)
{
    // O_NONBLOCK keeps a FIFO planted at the path from blocking the open; it is cleared below.
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    bool created = true;
    // The exclusive create tells a new file from an existing one, since only a new one is given
    // the requested mode.
    int fd = ::open(file.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(file.c_str(), kFlags);
    }
    if (fd < 0)
        return failPosix("open " + file.string());

    struct stat status{};
    if (::fstat(fd, &status) != 0) {
        // The error is built before close, which could overwrite errno.
        auto error = failPosix("stat " + file.string());
        ::close(fd);
        return error;
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return fail(std::string(kLogErrorDomain), kNotRegularFile, file.string() + " is not a regular file");
    }
    // fchmod sets the mode in full, where the umask would narrow one given to open. F_SETFL
    // replaces the status flags, so naming O_APPEND alone keeps appending and drops O_NONBLOCK.
    if ((created && ::fchmod(fd, mode) != 0) || ::fcntl(fd, F_SETFL, O_APPEND) != 0) {
        auto error = failPosix("prepare " + file.string());
        ::close(fd);
        return error;
    }

    // Text still buffered by stdio goes to the old destination before the descriptors change.
    std::fflush(stdout);
    std::fflush(stderr);
    // The duplicates don't inherit close-on-exec, so both streams stay open across an exec while
    // the original descriptor is closed below.
    if (::dup2(fd, STDERR_FILENO) < 0 || ::dup2(fd, STDOUT_FILENO) < 0) {
        auto error = failPosix("redirect output to " + file.string());
        ::close(fd);
        return error;
    }
    ::close(fd);
    return {};
}

std::string loggable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // The byte must be unsigned: as a signed char, UTF-8 bytes from 0x80 up would be negative and
    // get escaped as control characters. A line feed becomes the four characters \x0A.
    for (unsigned char c : displayableUtf8(text)) {
        if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\x{:02X}", c);
        else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace ov::log
