/*
 * Turns NAME=value text into pairs and picks single values out of them. parseEnvironmentFile cuts
 * the text into lines, checks the name and gives everything after the first '=' to parseValue; if
 * either step fails, the line is dropped and parsing goes on. The two lookups run over the
 * resulting pairs and let a later assignment replace an earlier one.
 */
#include "platform/machine/EnvironmentFile.h"

namespace ov::machine {
namespace {

bool isBlank(char c)
{
    // The carriage return counts as a blank, so lines ending in CR LF lose it when trimmed.
    return c == ' ' || c == '\t' || c == '\r';
}

bool isValidName(std::string_view name)
{
    if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
        return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view trimBlanks(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The value of one assignment as a shell reads a single word; nullopt when the text is not one word.
std::optional<std::string> parseValue(std::string_view raw)
{
    std::string value;
    std::size_t i = 0;
    // Each piece is appended to the same value, which is how adjacent pieces join: a"b c"'d' gives
    // "ab cd".
    while (i < raw.size()) {
        char c = raw[i];
        if (isBlank(c)) {
            // An unquoted blank ends the word; only blanks or a comment may follow it.
            std::string_view rest = trimBlanks(raw.substr(i));
            // "x # note" yields "x" and "x y" is refused. A '#' directly after other characters,
            // as in "x#y", never gets here and stays part of the value.
            if (rest.empty() || rest.front() == '#')
                return value;
            return std::nullopt;
        }
        if (c == '\'') {
            std::size_t end = raw.find('\'', i + 1);
            if (end == std::string_view::npos)
                return std::nullopt;
            value.append(raw.substr(i + 1, end - i - 1));
            i = end + 1;
            continue;
        }
        if (c == '"') {
            ++i;
            bool closed = false;
            while (i < raw.size()) {
                char q = raw[i];
                if (q == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                if (q == '\\' && i + 1 < raw.size()) {
                    char next = raw[i + 1];
                    // Before any other character the backslash is kept, so "\n" in double quotes
                    // stays two characters.
                    if (next == '$' || next == '"' || next == '\\' || next == '`') {
                        value.push_back(next);
                        i += 2;
                        continue;
                    }
                }
                value.push_back(q);
                ++i;
            }
            if (!closed)
                return std::nullopt;
            continue;
        }
        if (c == '\\') {
            if (i + 1 < raw.size())
                value.push_back(raw[i + 1]);
            // A backslash at the very end adds nothing, and i then passes the size, which ends the
            // loop.
            i += 2;
            continue;
        }
        value.push_back(c);
        ++i;
    }
    return value;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parseEnvironmentFile(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> assignments;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack a line break. The text must then be emptied explicitly, because
        // npos + 1 wraps to 0 and the same line would be read forever.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

        line = trimBlanks(line);
        if (line.empty() || line.front() == '#')
            continue;
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        std::string_view name = line.substr(0, equals);
        // The name is not trimmed, so "NAME =x" is skipped because of the blank before '='.
        if (!isValidName(name))
            continue;
        auto value = parseValue(line.substr(equals + 1));
        if (!value)
            continue;
        assignments.emplace_back(std::string(name), std::move(*value));
    }
    return assignments;
}

std::optional<std::string> environmentFileValue(std::string_view text, std::string_view name)
{
    std::optional<std::string> found;
    for (auto& [key, value] : parseEnvironmentFile(text)) {
        // No early exit, so the last match wins. An assignment of nothing gives an empty string,
        // not nullopt.
        if (key == name)
            found = std::move(value);
    }
    return found;
}

OsRelease parseOsRelease(std::string_view text)
{
    OsRelease release;
    for (auto& [key, value] : parseEnvironmentFile(text)) {
        if (key == "VERSION_ID")
            release.versionId = std::move(value);
        else if (key == "PRETTY_NAME")
            release.prettyName = std::move(value);
    }
    return release;
}

}  // namespace ov::machine
