// The runtime state of a signed process that tells whether its code is still only the signed
// code: the Linux form of code-signing status flags. A process passes when nothing traces it
// (TracerPid 0 in its status) and it is not dumpable (its /proc files are then root's, so no
// process of its own user may attach to it or open its memory), when every file-backed executable
// mapping is of a root-owned
// regular file that neither group nor others may write (checked on the mapped file itself through
// /proc/<pid>/map_files, not on the path text of its maps), and when it has no anonymous
// executable mapping other than the kernel's own pages ([vdso], [vsyscall]). Reading another
// process's mappings needs root. Stateless; any thread.
#pragma once

#include "platform/error/Error.h"
#include "platform/security/codesign/ProcessHandle.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::codesign {

// The status flags, with the values the product's acceptance checks against.
inline constexpr std::uint32_t kCodeSigningHard = 0x100;      // the kernel keeps mapped executables unmodified
inline constexpr std::uint32_t kCodeSigningKill = 0x200;      // (the same guarantee on Linux)
inline constexpr std::uint32_t kCodeSigningRequireLibraryValidation = 0x2000;  // only trusted executable mappings
inline constexpr std::uint32_t kCodeSigningRuntime = 0x10000; // not traced, not dumpable
inline constexpr std::uint32_t kCodeSigningRequiredFlags =
    kCodeSigningHard | kCodeSigningKill | kCodeSigningRuntime | kCodeSigningRequireLibraryValidation;

struct CodeSigningStatus {
    // kCodeSigningHard and kCodeSigningKill always (a file mapped for execution cannot be changed
    // through the mapping on Linux, and the running executable cannot be written: ETXTBSY);
    // kCodeSigningRuntime when not traced and not dumpable; kCodeSigningRequireLibraryValidation
    // when every executable mapping passes.
    std::uint32_t flags = 0;
    // One sentence per reason a flag is missing, for the log ("traced by process 812",
    // "maps /tmp/x/libhook.so for execution, owned by uid 65534 with mode 0644"). Control
    // characters of paths are shown as \xNN.
    std::vector<std::string> findings;
};

// Reads the status of the process. Fails only when the process cannot be examined (gone, or no
// permission); a failure must be taken as not passing.
[[nodiscard]] Expected<CodeSigningStatus> codeSigningStatus(const ProcessHandle& process);

// The part of that status that can change while the process runs: why kCodeSigningRuntime is
// missing now ("traced by process 812", "dumpable: processes of uid 1000 may trace it"), empty
// while it holds: one lookup and one read of /proc/<pid>/status, whose text the kernel composes
// for each read (some ten microseconds). Fails as codeSigningStatus does.
[[nodiscard]] Expected<std::vector<std::string>> runtimeFindings(const ProcessHandle& process);

// The dumpable half of runtimeFindings alone, with its text, nullopt while the process is not
// dumpable: one lookup (about a microsecond). A process that is not dumpable cannot be attached
// to by any process without the right to trace every process, so this alone sees every way a
// process of the peer's own user can come to control it, while it lasts.
[[nodiscard]] Expected<std::optional<std::string>> dumpableFinding(const ProcessHandle& process);

// The log lines for the required flags missing from `flags`, in the order "cs_hard missing",
// "cs_kill missing", "cs_runtime missing", "cs_require_lv missing".
std::vector<std::string_view> missingCodeSigningFlagLines(std::uint32_t flags);

}  // namespace ov::codesign
