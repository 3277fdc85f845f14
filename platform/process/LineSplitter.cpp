/*
 * Cuts incoming bytes at each newline; an unfinished tail waits in rest_ until a later feed
 * completes it or flush hands it over.
 */
#include "platform/process/LineSplitter.h"

namespace ov::process {

void LineSplitter::feed(std::span<const std::uint8_t> bytes, const LineHandler& onLine)
{
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    while (!text.empty()) {
        const auto newline = text.find('\n');
        if (newline == std::string_view::npos) {
            rest_.append(text);
            return;
        }
        // With nothing carried over, the line is a view into the chunk, without a copy. Feeding
        // "ab" and then "c\nd" reports "abc" and keeps "d".
        if (rest_.empty()) {
            onLine(text.substr(0, newline));
        } else {
            rest_.append(text.substr(0, newline));
            // Moved out first so a handler that feeds this splitter again sees a clean state.
            const std::string line = std::move(rest_);
            rest_.clear();
            onLine(line);
        }
        text.remove_prefix(newline + 1);
    }
}

void LineSplitter::flush(const LineHandler& onLine)
{
    if (rest_.empty())
        return;
    const std::string line = std::move(rest_);
    rest_.clear();
    onLine(line);
}

}  // namespace ov::process
