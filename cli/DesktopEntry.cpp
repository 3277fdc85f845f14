/*
 * Finds the program a desktop entry starts by scanning its text line by line up to the first Exec
 * key of the right group. The key's value then passes two decoders in a fixed order, string
 * escapes first and Exec quoting second, because the quoting is itself written in escaped form.
 */
#include "cli/DesktopEntry.h"

namespace ov::cli {
namespace {

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    // The carriage return goes too, so lines that end in CRLF compare like the others.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// The value of a key of type string with its escapes undone.
std::string unescapedString(std::string_view value)
{
    std::string out;
    for (std::size_t at = 0; at < value.size(); ++at) {
        // A lone backslash at the end has nothing to escape and is kept.
        if (value[at] != '\\' || at + 1 == value.size()) {
            out.push_back(value[at]);
            continue;
        }
        switch (const char next = value[++at]) {
        case 's': out.push_back(' '); break;
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case '\\': out.push_back('\\'); break;
        default:
            // Not one of the string escapes: Exec's own quoting reads it next.
            out.push_back('\\');
            out.push_back(next);
        }
    }
    return out;
}

// The first argument of an Exec command line.
std::optional<std::string> firstArgument(std::string_view line)
{
    std::size_t at = 0;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
        ++at;
    std::string argument;
    bool quoted = false;
    for (; at < line.size(); ++at) {
        const char c = line[at];
        if (quoted) {
            // A backslash escapes only inside quotes, and takes whatever character follows:
            // "a\\$b" in the file is "a\$b" after the string escapes and a$b here.
            if (c == '\\' && at + 1 < line.size()) {
                argument.push_back(line[++at]);
                continue;
            }
            if (c == '"') {
                quoted = false;
                continue;
            }
            argument.push_back(c);
            continue;
        }
        if (c == ' ' || c == '\t')
            break;
        // Quotes may open in the middle of an argument: /opt/"my app"/run is the one argument
        // /opt/my app/run.
        if (c == '"') {
            quoted = true;
            continue;
        }
        argument.push_back(c);
    }
    if (argument.empty())
        return std::nullopt;
    return argument;
}

}  // namespace

std::optional<std::string> desktopEntryProgram(std::string_view text)
{
    bool inEntryGroup = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            // Any other group header clears the flag again, so an Exec key of another group is
            // passed over.
            inEntryGroup = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inEntryGroup || equals == std::string_view::npos || trimmed(line.substr(0, equals)) != "Exec")
            continue;
        // The first Exec key decides, even when it names no program; later ones are not looked at.
        return firstArgument(unescapedString(trimmed(line.substr(equals + 1))));
    }
    return std::nullopt;
}

}  // namespace ov::cli
