// Rotation of a daemon's log file, done in-process at every start before the output is redirected
// into the file: when the file has reached the rule's size it is compressed with bzip2 into
// "<file>.0.bz2", older archives move up by one ("<file>.1.bz2" ...), at most `count` archives are
// kept, and a new empty file with the rule's mode takes the log's place.
//
// Never follows a symbolic link: a link at the log path is refused (ELOOP) and left alone, and a
// link or other non-regular file at an archive name is removed, never written through. Nothing is
// removed before its replacement is ready: the archive is complete before the log is replaced.
// Any thread, but one rotation of a given file at a time.
#pragma once

#include "platform/error/Error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace ov::log {

struct RotationRule {
    std::filesystem::path file;
    mode_t mode = 0644;
    int count = 10;      // archives kept besides the log itself
    int sizeKB = 5120;   // rotate once the file holds at least this many KiB
    std::string flags = "CJNG";
    // The "owner:group" field of the rule text, and the owner given to the files a rotation makes;
    // absent, they keep the rotating process's own.
    std::optional<uid_t> owner = std::nullopt;
    std::optional<gid_t> group = std::nullopt;

    friend bool operator==(const RotationRule&, const RotationRule&) = default;
};

// The rule as a newsyslog.conf text: the column header comment, then the rule line with its fields
// separated by tabs and no line break at the end. Blanks and control characters of the path become
// "*", which the G flag (the path is a pattern) matches, so the line keeps its fields.
std::string rotationRuleText(const RotationRule& rule);

// Rotates `rule.file` when it holds at least `rule.sizeKB` KiB; returns whether it did. A missing
// log file is created empty with the rule's mode (not a rotation). Acts as the flags C (create),
// J (bzip2) and N (no process to signal) ask; the path is used as it is, not as a pattern.
[[nodiscard]] Expected<bool> rotateIfNeeded(const RotationRule& rule);

// The start of a daemon's output: logs "Rotating log files <file>…", rotates `file` by the
// default rule with the process's own user and group as its files' owner, logs "All <whose>
// console output now going to <file>" and points standard output and standard error at `file`.
// Neither step can stop the start: a failed one leaves the log or the output as it was.
void rotateThenRedirectOutput(const std::filesystem::path& file, std::string_view whose);

}  // namespace ov::log
