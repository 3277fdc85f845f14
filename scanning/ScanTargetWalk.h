// The runner's own walk of a scan's targets, run beside the engine's: it finds the files that the
// engine leaves to the runner and the files that no engine run can reach.
//
//   - Names the engine's line output cannot carry: a path holding a control character (a line
//     break above all) is kept out of the engine's walk and out of the list file
//     (EngineCommandLine.h); the walk lists every regular file whose path holds one, for the runner
//     to scan by descriptor (DescriptorScanner.h).
//   - Paths longer than the engine can open (kEngineLongestPath bytes): the engine passes such
//     files over without a word; the walk lists them so that the scan can say so.
//
// The walk leaves out what the engine leaves out: the exclusion and inclusion expressions of the
// engine's command line (or the ExcludePath lines of clamd.conf for the daemon client), folders
// below the recursion limit, other file systems with "--cross-fs=no", symbolic links below a
// target (never followed) and everything but regular files and folders. Its paths are the
// engine's: the target as given without its trailing "/", then "/" and each name. It reads folder
// listings only (an entry's type from the listing; fstatat only where the listing does not say),
// and tests the expressions only for folders and for the files it lists, so it costs a small part
// of the engine's own walk.
//
// Pure apart from reading the folders; any thread. walkScanTargets stops after its current entry
// once `stop` is set.
#pragma once

#include "platform/regex/Regex.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

struct EngineWalkRules {
    std::vector<regex::PosixRegex> excludedFiles;    // "--exclude=", ExcludePath
    std::vector<regex::PosixRegex> excludedFolders;  // "--exclude-dir=", ExcludePath
    std::vector<regex::PosixRegex> includedFiles;    // "--include=": when any, only files matching one
    std::vector<regex::PosixRegex> includedFolders;  // "--include-dir=": when any, only folders matching one
    // A folder n levels below its target is entered while n is below this limit.
    std::uint64_t recursionLimit = 15;
    bool crossFileSystems = true;
};

// The rules of the command-line scanner's argument vector (the last "--max-dir-recursion=" and
// "--cross-fs=" win). The control-character exclusion is not among them: it is what sends a file
// to the walk in the first place. An expression that does not compile is left out, as the engine
// refuses to start with it.
EngineWalkRules engineWalkRulesFromArguments(const std::vector<std::string>& arguments);

// The rules of the daemon client: the ExcludePath and MaxDirectoryRecursion lines of the text of
// clamd.conf (the engine daemon's default limit, 15, when it names none).
EngineWalkRules engineWalkRulesFromConfiguration(std::string_view clamdConfiguration);

// Whether the text of clamd.conf keeps names with control characters out of the daemon client's
// walk (an ExcludePath line with kControlCharacterExpression).
bool configurationExcludesControlCharacters(std::string_view clamdConfiguration);

struct ScanTargetFindings {
    struct File {
        std::string path;    // as the engine would name it
        std::string target;  // the scan target it lies in (or is)
    };
    // Regular files whose paths hold a control character, in walk order.
    std::vector<File> byDescriptor;
    // The first kShownUnreachable files too long for the engine (a folder, with a final "/", when
    // no file below it can be reached), and how many there are in all.
    static constexpr std::size_t kShownUnreachable = 20;
    std::vector<std::string> unreachable;
    std::uint64_t unreachableCount = 0;
    // What the walk could not look at although the engine would not either (a target holding a
    // control character that cannot be opened, a folder when descriptors ran out): "<path>: <reason>".
    std::vector<std::string> failures;
};

// Walks `targets` (absolute paths) by `rules`. Targets without a control character that are not
// folders are the engine's alone and are not looked at further.
ScanTargetFindings walkScanTargets(const std::vector<std::string>& targets, const EngineWalkRules& rules,
                                   const std::atomic<bool>& stop);

}  // namespace ov
