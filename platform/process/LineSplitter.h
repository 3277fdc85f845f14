// Turns a child's output chunks into lines. Owned by one reader and used from one queue at a time.
//
// A line is everything up to a '\n', handed over without that '\n'. Every other byte is kept as it
// is: a '\r' before the '\n' stays part of the line, bytes that are not UTF-8 are passed through,
// and an empty line is reported as an empty view. A line split across chunks is carried over and
// reported whole; flush() reports an unterminated last line (nothing when there is none).
// The views handed to onLine are only valid during the call.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace ov::process {

class LineSplitter {
public:
    using LineHandler = std::function<void(std::string_view)>;

    void feed(std::span<const std::uint8_t> bytes, const LineHandler& onLine);
    void flush(const LineHandler& onLine);
    // The bytes after the last '\n' fed, waiting for the rest of their line (empty when none).
    std::string_view partialLine() const { return rest_; }

private:
    std::string rest_;  // bytes after the last '\n' seen
};

}  // namespace ov::process
