// The process's log: one timestamped line per call, written to standard error with a single
// write(2), so lines of concurrent writers (threads, or processes sharing the file) never
// interleave below PIPE_BUF bytes. A daemon points standard output and standard error at its log
// file with redirectOutputToFile. Any thread; never throws.
//
// Line format: "YYYY-MM-DD HH:MM:SS.mmm <process name>[<pid>] <text>\n" in local time. The
// process name is the file name of the running executable (not the 15-character kernel name).
#pragma once

#include "platform/error/Error.h"

#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

#include <fmt/format.h>

namespace ov::log {

inline constexpr std::string_view kLogErrorDomain = "ov.log";
enum LogErrorCode : int {
    kNotRegularFile = 1,   // the log path names something other than a regular file
    kCompressionFailed = 2,
    kInvalidRule = 3,
};

// Writes `text` as one line; a text that already ends with '\n' gets no second one. Line breaks
// inside the text are kept (a multi-line message is still one write).
void logLine(std::string_view text);

// Outside text (a path, a process's output, a mirror's answer) made safe to stand in one log line:
// bytes that are not UTF-8 and control characters (line breaks included) become "\xNN".
std::string loggable(std::string_view text);

// Formats and writes one line. The format is checked at compile time; text from outside must be
// passed as an argument, never as the format.
template <class... A>
void log(fmt::format_string<A...> format, A&&... args)
{
    fmt::memory_buffer text;
    try {
        fmt::format_to(std::back_inserter(text), format, std::forward<A>(args)...);
    } catch (const fmt::format_error& error) {
        // Only a runtime-only check (such as a dynamic width) can fail here; keep the failure visible.
        logLine(fmt::format("log format failed ({}): {}", error.what(), fmt::string_view(format)));
        return;
    }
    logLine(std::string_view(text.data(), text.size()));
}

// Opens `file` for appending (created with exactly `mode` when absent) and makes it the process's
// standard output and standard error. Refuses a symbolic link (ELOOP) and anything that is not a
// regular file (kNotRegularFile); a refused file leaves both streams as they were.
[[nodiscard]] Expected<void> redirectOutputToFile(const std::filesystem::path& file, mode_t mode = 0644);

}  // namespace ov::log
