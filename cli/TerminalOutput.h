// The command line's two ways of writing to the terminal. Every user-facing line of Quarn goes
// through them: the erase sequence ESC "[2K" and a carriage return (clear the terminal's line,
// back to its first column), then the message, written to standard output with one write and so
// never mixed with a line written from another thread. printLine ends the message with "\n";
// printProgress with "\r", so that the next output overwrites it. Any thread.
//
// The format is checked at compile time; outside text (a path, a daemon's message) is always an
// argument, never the format.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace ov::cli {

void writeTerminalLine(std::string_view message, char ending);

template <class... A>
void printLine(fmt::format_string<A...> format, A&&... args)
{
    writeTerminalLine(fmt::format(format, std::forward<A>(args)...), '\n');
}

template <class... A>
void printProgress(fmt::format_string<A...> format, A&&... args)
{
    writeTerminalLine(fmt::format(format, std::forward<A>(args)...), '\r');
}

}  // namespace ov::cli
