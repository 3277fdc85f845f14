#include "cli/TerminalOutput.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace ov::cli {

void writeTerminalLine(std::string_view message, char ending)
{
    std::string text = "\x1b[2K\r";
    text += message;
    text.push_back(ending);
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;  // nowhere left to write to (a closed pipe): the line is lost, the program goes on
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace ov::cli
