/*
 * Reads the engine's walk rules from an argument vector or from clamd.conf text, then walks the
 * targets under those rules. walkScanTargets makes one Walk for all targets: target() decides what
 * a target is, walk() recurses through its folders, and file() sorts the regular files handed to
 * it into the by-descriptor list, the unreachable list or neither. Results gather in one
 * ScanTargetFindings that Walk holds by reference, so a stopped walk still returns what it had
 * found.
 */
#include "scanning/ScanTargetWalk.h"

#include "platform/fd/UniqueFd.h"
#include "scanning/EngineCommandLine.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ov {

namespace {

constexpr std::string_view kExcludeOption = "--exclude=";
constexpr std::string_view kExcludeFolderOption = "--exclude-dir=";
constexpr std::string_view kIncludeOption = "--include=";
constexpr std::string_view kIncludeFolderOption = "--include-dir=";
constexpr std::string_view kRecursionOption = "--max-dir-recursion=";
constexpr std::string_view kCrossFileSystemsOption = "--cross-fs=";
constexpr std::string_view kExcludePathKey = "ExcludePath ";
constexpr std::string_view kRecursionKey = "MaxDirectoryRecursion ";

// Kept as a rule, the control-character expression would make scansFile() and enters() refuse the
// very paths that file() has to list, so it is dropped for both sources of rules.
void addExpression(std::vector<regex::PosixRegex>& into, std::string_view pattern)
{
    if (pattern == kControlCharacterExpression)
        return;
    if (auto compiled = regex::PosixRegex::compile(pattern))
        into.push_back(std::move(*compiled));
}

// The whole text must be a number: "20" gives 20, while an empty text, "20x", "-1" or a value
// beyond 64 bits gives `otherwise`. Callers pass the limit held so far, so a bad value leaves an
// earlier good one in force.
std::uint64_t parseLimit(std::string_view text, std::uint64_t otherwise)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value : otherwise;
}

bool anyFinds(const std::vector<regex::PosixRegex>& expressions, std::string_view path)
{
    for (const regex::PosixRegex& expression : expressions) {
        if (expression.findsIn(path))
            return true;
    }
    return false;
}

// The rules, the stop flag and the findings are held by reference and must outlive the object.
// target_ and device_ change with the target and must be set before walk() starts, so one object
// takes its targets one after another.
class Walk {
public:
    Walk(const EngineWalkRules& rules, const std::atomic<bool>& stop, ScanTargetFindings& findings)
        : rules_(rules), stop_(stop), findings_(findings)
    {
    }

    void target(const std::string& target)
    {
        struct stat info {};
        // Tells whether the target is in the engine's list file. If so, its errors and the file
        // itself are left to the engine; a folder is walked in both cases, since names below a
        // plain target can still hold control characters.
        const bool listable = !holdsControlCharacter(target);
        if (::stat(target.c_str(), &info) != 0) {
            // A target in the list file is the engine's to report.
            if (!listable)
                findings_.failures.push_back(target + ": " + std::strerror(errno));
            return;
        }
        if (S_ISREG(info.st_mode)) {
            if (!listable)
                file(target, target);
            return;
        }
        if (!S_ISDIR(info.st_mode) || !enters(target))
            return;
        // The target itself is opened as the engine opens it, through a link if it is one.
        UniqueFd folder(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder) {
            if (!listable)
                findings_.failures.push_back(target + ": " + std::strerror(errno));
            return;
        }
        target_ = &target;
        device_ = info.st_dev;
        std::string path(targetPathBase(target));
        walk(folder.release(), path, 0);
    }

private:
    bool enters(std::string_view folder) const
    {
        if (anyFinds(rules_.excludedFolders, folder))
            return false;
        return rules_.includedFolders.empty() || anyFinds(rules_.includedFolders, folder);
    }

    bool scansFile(std::string_view path) const
    {
        if (anyFinds(rules_.excludedFiles, path))
            return false;
        return rules_.includedFiles.empty() || anyFinds(rules_.includedFiles, path);
    }

    // Length is judged first: a path that is too long and also holds a control character counts as
    // unreachable, not as work for the descriptor scan. The expressions run last, so ordinary
    // files cost no matching.
    void file(const std::string& path, const std::string& target)
    {
        const bool tooLong = path.size() > kEngineLongestPath;
        if (!tooLong && !holdsControlCharacter(path))
            return;  // the engine's own
        if (!scansFile(path))
            return;
        if (!tooLong) {
            findings_.byDescriptor.push_back({path, target});
            return;
        }
        unreachable(path);
    }

    void unreachable(const std::string& path)
    {
        if (findings_.unreachable.size() < ScanTargetFindings::kShownUnreachable)
            findings_.unreachable.push_back(path);
        ++findings_.unreachableCount;
    }

    // Whether the folder open as `fd` (taken over and closed) holds any entry.
    static bool holdsEntries(int fd)
    {
        DIR* listing = ::fdopendir(fd);
        if (listing == nullptr) {
            ::close(fd);
            return true;  // cannot tell: count it as unreachable rather than as clean
        }
        bool any = false;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") {
                any = true;
                break;
            }
        }
        ::closedir(listing);
        return any;
    }

    // Walks the folder open as `fd` (taken over), `depth` levels below the target, named `path`.
    void walk(int fd, std::string& path, std::uint64_t depth)
    {
        DIR* listing = ::fdopendir(fd);
        if (listing == nullptr) {
            ::close(fd);
            return;
        }
        const std::size_t base = path.size();
        path += '/';
        const std::size_t nameAt = path.size();
        while (const dirent* entry = ::readdir(listing)) {
            if (stop_.load(std::memory_order_relaxed))
                break;
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            path.resize(nameAt);
            path += name;
            unsigned char type = entry->d_type;
            // Some file systems leave the type out of the listing. A link, socket or device is
            // still DT_UNKNOWN after the lookup, so neither branch below takes it.
            if (type == DT_UNKNOWN) {
                struct stat info {};
                if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            // The target is depth 0, so with the limit 15 folders at levels 1 to 14 are entered
            // and one at level 15 is not. The limit is tested before the costlier expressions.
            if (type == DT_REG) {
                file(path, *target_);
            } else if (type == DT_DIR && depth + 1 < rules_.recursionLimit && enters(path)) {
                // Opening relative to the listing looks the name up in the folder being read, even
                // if a parent was renamed meanwhile. O_NOFOLLOW refuses a folder that was replaced
                // by a link after its type was read.
                const int child = ::openat(::dirfd(listing), entry->d_name,
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child < 0) {
                    // Out of descriptors (a very deep tree): what lies below is not known, so the
                    // scan must not read as complete. A folder that went away meanwhile is nothing.
                    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
                        findings_.failures.push_back(path + ": " + std::strerror(errno));
                    continue;
                }
                struct stat info {};
                // The comparison is with the target's device, not the parent's, and a folder whose
                // device cannot be read is passed over.
                if (!rules_.crossFileSystems && (::fstat(child, &info) != 0 || info.st_dev != device_)) {
                    ::close(child);
                    continue;
                }
                // No file below this folder can have a path the engine opens: say so once for the
                // folder (when it holds anything) instead of walking on, which also bounds the
                // walk's depth and its open descriptors.
                if (path.size() + 2 > kEngineLongestPath) {
                    // The 2 in the test is "/" plus a one-byte name, the shortest thing that can
                    // follow: a folder path one byte below the limit leaves no room for it, one
                    // two bytes below just does. holdsEntries() takes over and closes the
                    // descriptor.
                    if (holdsEntries(child))
                        unreachable(path + "/");
                    continue;
                }
                walk(child, path, depth + 1);
            }
        }
        ::closedir(listing);
        path.resize(base);
    }

    const EngineWalkRules& rules_;
    const std::atomic<bool>& stop_;
    ScanTargetFindings& findings_;
    const std::string* target_ = nullptr;
    dev_t device_ = 0;
};

}  // namespace

// The option constants end in "=", so "--exclude=" cannot match "--exclude-dir=…" and the order of
// the tests does not matter. A "--cross-fs=" value other than exactly "no" allows crossing.
EngineWalkRules engineWalkRulesFromArguments(const std::vector<std::string>& arguments)
{
    EngineWalkRules rules;
    for (const std::string& argument : arguments) {
        const std::string_view text = argument;
        if (text.starts_with(kExcludeOption))
            addExpression(rules.excludedFiles, text.substr(kExcludeOption.size()));
        else if (text.starts_with(kExcludeFolderOption))
            addExpression(rules.excludedFolders, text.substr(kExcludeFolderOption.size()));
        else if (text.starts_with(kIncludeOption))
            addExpression(rules.includedFiles, text.substr(kIncludeOption.size()));
        else if (text.starts_with(kIncludeFolderOption))
            addExpression(rules.includedFolders, text.substr(kIncludeFolderOption.size()));
        else if (text.starts_with(kRecursionOption))
            rules.recursionLimit = parseLimit(text.substr(kRecursionOption.size()), rules.recursionLimit);
        else if (text.starts_with(kCrossFileSystemsOption))
            rules.crossFileSystems = text.substr(kCrossFileSystemsOption.size()) != "no";
    }
    return rules;
}

// A key counts only at the start of a line with a space after it, so commented or indented lines
// are passed over. An ExcludePath expression applies to files and folders alike and therefore goes
// into both lists.
EngineWalkRules engineWalkRulesFromConfiguration(std::string_view clamdConfiguration)
{
    EngineWalkRules rules;
    while (!clamdConfiguration.empty()) {
        const std::size_t end = std::min(clamdConfiguration.find('\n'), clamdConfiguration.size());
        const std::string_view line = clamdConfiguration.substr(0, end);
        clamdConfiguration.remove_prefix(std::min(end + 1, clamdConfiguration.size()));
        if (line.starts_with(kExcludePathKey)) {
            addExpression(rules.excludedFiles, line.substr(kExcludePathKey.size()));
            addExpression(rules.excludedFolders, line.substr(kExcludePathKey.size()));
        } else if (line.starts_with(kRecursionKey)) {
            rules.recursionLimit = parseLimit(line.substr(kRecursionKey.size()), rules.recursionLimit);
        }
    }
    return rules;
}

bool configurationExcludesControlCharacters(std::string_view clamdConfiguration)
{
    const std::string line = std::string(kExcludePathKey) + std::string(kControlCharacterExpression);
    std::size_t at = 0;
    while ((at = clamdConfiguration.find(line, at)) != std::string_view::npos) {
        const std::size_t end = at + line.size();
        // The match must be a whole line: with a "#" before it or more text after it, the search
        // goes on behind it.
        if ((at == 0 || clamdConfiguration[at - 1] == '\n') &&
            (end == clamdConfiguration.size() || clamdConfiguration[end] == '\n'))
            return true;
        at = end;
    }
    return false;
}

ScanTargetFindings walkScanTargets(const std::vector<std::string>& targets, const EngineWalkRules& rules,
                                   const std::atomic<bool>& stop)
{
    ScanTargetFindings findings;
    Walk walk(rules, stop, findings);
    for (const std::string& target : targets) {
        if (stop.load())
            break;
        walk.target(target);
    }
    return findings;
}

}  // namespace ov
