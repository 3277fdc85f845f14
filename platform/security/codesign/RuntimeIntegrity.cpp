/*
 * Judges a running process from what the kernel shows under its /proc folder and turns the result
 * into flags and log sentences. The full check sets two flags outright, adds the runtime flag when
 * the tracer and dumpable checks find nothing, then walks the executable mappings and adds the
 * library flag when each of them passes. The runtime checks can also be called alone. Reads go
 * through the ProcessHandle, so they concern one process; a read that fails or a text that does
 * not parse gives an error, not a partial verdict.
 */
#include "platform/security/codesign/RuntimeIntegrity.h"
#include "platform/log/Log.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

namespace ov::codesign {
namespace {

constexpr std::size_t kMaxStatusBytes = 64 * 1024;
// A longer text makes readFile fail with EFBIG and so fails the whole check; judging only its
// first part could miss a mapping.
constexpr std::size_t kMaxMapsBytes = 64 * 1024 * 1024;

// The value of "TracerPid:" in a status text; nullopt when absent.
std::optional<long> tracerPid(std::string_view status)
{
    // The newline ties the match to the start of a line, so a process name on the first line that
    // contains "TracerPid:" is not taken for the field.
    constexpr std::string_view kKey = "\nTracerPid:";
    auto at = status.find(kKey);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::size_t position = at + kKey.size();
    while (position < status.size() && (status[position] == ' ' || status[position] == '\t'))
        ++position;
    long value = 0;
    auto [ptr, ec] = std::from_chars(status.data() + position, status.data() + status.size(), value);
    if (ec != std::errc())
        return std::nullopt;
    return value;
}

// The name is a view into the text given to parseMapping, so a Mapping must not outlive that text.
// An inode of 0 means that no file is behind the mapping.
struct Mapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool executable = false;
    std::uint64_t inode = 0;
    std::string_view name;
};

// One line of maps: "start-end perms offset dev inode [name]".
std::optional<Mapping> parseMapping(std::string_view line)
{
    Mapping mapping;
    // Takes the next word off the front of the line, so the calls below must follow the order of
    // the columns. For "00400000-0040b000 r-xp 00000000 08:01 42 /opt/a b" they give the range,
    // r-xp, the offset, the device and 42; what is left, "/opt/a b", is the name with its space
    // kept.
    auto field = [&line]() {
        while (!line.empty() && line.front() == ' ')
            line.remove_prefix(1);
        auto end = line.find(' ');
        std::string_view text = line.substr(0, end);
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
        return text;
    };
    std::string_view range = field();
    std::string_view permissions = field();
    field();  // offset
    field();  // device
    std::string_view inode = field();
    while (!line.empty() && line.front() == ' ')
        line.remove_prefix(1);
    mapping.name = line;

    auto dash = range.find('-');
    if (dash == std::string_view::npos || permissions.size() < 3)
        return std::nullopt;
    // Accepts a number only when it fills the whole field: "12x" in base 10 is refused although
    // its digits parse.
    auto number = [](std::string_view text, int base, std::uint64_t& out) {
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
        return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
    };
    if (!number(range.substr(0, dash), 16, mapping.start) || !number(range.substr(dash + 1), 16, mapping.end) ||
        !number(inode, 10, mapping.inode))
        return std::nullopt;
    mapping.executable = permissions[2] == 'x';
    return mapping;
}

}  // namespace

Expected<CodeSigningStatus> codeSigningStatus(const ProcessHandle& process)
{
    CodeSigningStatus result;
    result.flags = kCodeSigningHard | kCodeSigningKill;

    OV_TRY_ASSIGN(runtime, runtimeFindings(process));
    // Must come before the move below, which takes the contents of runtime.
    if (runtime.empty())
        result.flags |= kCodeSigningRuntime;
    result.findings = std::move(runtime);

    OV_TRY_ASSIGN(maps, process.readFile("maps", kMaxMapsBytes));
    bool mappingsPass = true;
    std::string_view rest = maps;
    while (!rest.empty()) {
        auto newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
        if (line.empty())
            continue;
        auto mapping = parseMapping(line);
        if (!mapping)
            return failPosix(EINVAL, fmt::format("reading /proc/{}/maps", process.pid()));
        if (!mapping->executable)
            continue;
        if (mapping->inode == 0) {
            // The kernel's own pages; an anonymous mapping's name can never take these forms.
            if (mapping->name == "[vdso]" || mapping->name == "[vsyscall]")
                continue;
            mappingsPass = false;
            result.findings.push_back(fmt::format("has anonymous executable memory at {:x}-{:x} {}", mapping->start,
                                                  mapping->end, ov::log::loggable(mapping->name)));
            continue;
        }
        // The mapped file itself, whatever its path shows (it may have been renamed or removed).
        const std::string entry = fmt::format("map_files/{:x}-{:x}", mapping->start, mapping->end);
        // maps pads addresses to eight digits and map_files does not, so the entry is built from
        // the parsed numbers: 00400000-0040b000 becomes map_files/400000-40b000. The entry is a
        // link, and the flags value 0 makes fstatat follow it to the mapped file.
        struct stat file {};
        // A mapping removed between the two reads, or a process that ended, fails the check.
        if (::fstatat(process.directoryFd(), entry.c_str(), &file, 0) != 0)
            return failPosix(fmt::format("examining /proc/{}/{}", process.pid(), entry));
        // Mode 0755 passes, since 0755 & 0022 is 0; 0775 leaves 0020 and is reported. The loop
        // goes on after a finding, so the log names each failing mapping.
        if (!S_ISREG(file.st_mode) || file.st_uid != 0 || (file.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            mappingsPass = false;
            result.findings.push_back(fmt::format("maps {} for execution, owned by uid {} with mode {:04o}",
                                                  ov::log::loggable(mapping->name), file.st_uid, file.st_mode & 07777));
        }
    }
    if (mappingsPass)
        result.flags |= kCodeSigningRequireLibraryValidation;
    return result;
}

Expected<std::vector<std::string>> runtimeFindings(const ProcessHandle& process)
{
    std::vector<std::string> findings;
    OV_TRY_ASSIGN(status, process.readFile("status", kMaxStatusBytes));
    auto tracer = tracerPid(status);
    if (!tracer)
        return failPosix(EINVAL, fmt::format("reading TracerPid of /proc/{}/status", process.pid()));
    if (*tracer != 0)
        findings.push_back(fmt::format("traced by process {}", *tracer));
    OV_TRY_ASSIGN(dumpable, dumpableFinding(process));
    if (dumpable)
        findings.push_back(std::move(*dumpable));
    return findings;
}

Expected<std::optional<std::string>> dumpableFinding(const ProcessHandle& process)
{
    // The kernel gives a process's /proc files to root while the process is not dumpable, and to
    // its effective user while it is; the owner is decided again at each lookup, so this sees a
    // change made since the handle was opened. (The folder itself always belongs to the user.)
    struct stat file {};
    if (::fstatat(process.directoryFd(), "status", &file, 0) != 0)
        return failPosix(fmt::format("examining /proc/{}/status", process.pid()));
    if (file.st_uid != 0)
        return fmt::format("dumpable: processes of uid {} may trace it", file.st_uid);
    return std::nullopt;
}

// The texts are literals, so the views stay valid after the return. Flags of 0x300 have neither
// 0x10000 nor 0x2000 set, which gives "cs_runtime missing" and then "cs_require_lv missing";
// 0x12300 gives an empty list.
std::vector<std::string_view> missingCodeSigningFlagLines(std::uint32_t flags)
{
    struct Line {
        std::uint32_t flag;
        std::string_view text;
    };
    constexpr Line kLines[] = {
        {kCodeSigningHard, "cs_hard missing"},
        {kCodeSigningKill, "cs_kill missing"},
        {kCodeSigningRuntime, "cs_runtime missing"},
        {kCodeSigningRequireLibraryValidation, "cs_require_lv missing"},
    };
    std::vector<std::string_view> lines;
    for (const Line& line : kLines) {
        if ((flags & line.flag) == 0)
            lines.push_back(line.text);
    }
    return lines;
}

}  // namespace ov::codesign
