// The command runner of the system scan: runs one command text of the product's definitions (a
// dynamic-files "command" or a "Remedy") through the shell and returns what it printed. These
// texts are the only shell lines the product runs; they come from the definitions file, whose
// detached signature was verified before it was deciphered. Blocks the calling thread until the
// command ends or its time limit is up; any thread but the main queue's.
//
// The shell is /bin/sh with "-c" and the text, a fixed environment, "/" as working folder and no
// standard input; standard output and standard error are one stream. At the time limit the
// command's whole process group is killed, and what it wrote until then is used, except an
// unfinished last line (a path cut in the middle could name another file); so it is for a command
// that writes more than kMaxDefinitionCommandOutput, which is ended there.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ov {

inline constexpr std::chrono::milliseconds kDefinitionCommandTimeLimit = std::chrono::seconds(5);
inline constexpr std::size_t kMaxDefinitionCommandOutput = 16 * 1024 * 1024;

// The output as text; nullopt when the shell cannot be started or the output is not UTF-8.
std::optional<std::string> getOutputFromCommand(std::string_view command,
                                                std::chrono::milliseconds timeLimit = kDefinitionCommandTimeLimit);

}  // namespace ov
