/*
 * Builds the text in one string that is passed down by reference. append() switches on the kind of
 * value and calls itself for the contents of arrays and dictionaries, one level deeper and with
 * quoting turned on. Whoever calls append() has already written the indent or key before the
 * value, so a container writes its opening bracket at once and indents only its contents and
 * closing bracket.
 */
#include "scanning/DefaultsReadText.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <string_view>
#include <vector>

namespace ov {
namespace {

constexpr std::size_t kIndent = 4;
// Equal to the leading and trailing counts together, so the two ends never overlap in the short
// form: of 25 bytes, 16 and 8 are shown and one is left out.
constexpr std::size_t kAllDataBytes = 24;
constexpr std::size_t kLeadingDataBytes = 16;
constexpr std::size_t kTrailingDataBytes = 8;

bool isBareString(std::string_view text)
{
    // all_of() is true for an empty range, so the empty string, which needs quotes to be visible,
    // is ruled out first.
    if (text.empty())
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        // Plain byte ranges do not depend on the locale; the bytes of a non-ASCII character fail
        // them, so such text is quoted.
        const auto u = static_cast<unsigned char>(c);
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
               std::string_view("_$+/:.-").find(c) != std::string_view::npos;
    });
}

void appendQuoted(std::string& out, std::string_view text)
{
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        // Other bytes, UTF-8 sequences among them, pass unchanged.
        default: out.push_back(c); break;
        }
    }
    out.push_back('"');
}

void appendHex(std::string& out, const Data& data, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i)
        out += fmt::format("{:02x}", data[i]);
}

std::string dataText(const Data& data)
{
    // Doubled braces print one brace: the bytes 01 02 ff give "{length = 3, bytes = 0x0102ff}".
    std::string out = fmt::format("{{length = {}, bytes = 0x", data.size());
    if (data.size() <= kAllDataBytes) {
        appendHex(out, data, 0, data.size());
    } else {
        appendHex(out, data, 0, kLeadingDataBytes);
        out += " ... ";
        appendHex(out, data, data.size() - kTrailingDataBytes, data.size());
    }
    out.push_back('}');
    return out;
}

std::string dateText(const Date& date)
{
    // A plain cast rounds toward zero, which would move times before 1970 forward: -0.5 must
    // become -1, 1969-12-31 23:59:59, not 0.
    const auto seconds = static_cast<std::time_t>(std::floor(date.unixTime()));
    std::tm parts{};
    // Fails when the year does not fit in an int; the raw number of seconds is printed then.
    if (::gmtime_r(&seconds, &parts) == nullptr)
        return fmt::format("{}", date.sinceReferenceDate);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000", parts.tm_year + 1900, parts.tm_mon + 1,
                       parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

// One value at nesting `depth`; `inContainer` quotes strings that need it.
void append(std::string& out, const Value& value, std::size_t depth, bool inContainer)
{
    switch (value.kind()) {
    case ValueKind::Null: out += "(null)"; return;
    case ValueKind::Boolean: out += *value.asBool() ? "1" : "0"; return;
    case ValueKind::Integer: out += fmt::format("{}", *value.asInteger()); return;
    case ValueKind::Unsigned: out += fmt::format("{}", *value.asUnsigned()); return;
    case ValueKind::Real: out += fmt::format("{}", *value.asReal()); return;
    case ValueKind::String:
        if (inContainer && !isBareString(*value.asString()))
            appendQuoted(out, *value.asString());
        else
            out += *value.asString();
        return;
    case ValueKind::Data: out += dataText(*value.asData()); return;
    case ValueKind::Date: {
        const std::string text = dateText(*value.asDate());
        // The usual date text holds spaces, so it is quoted without asking isBareString().
        if (inContainer)
            appendQuoted(out, text);
        else
            out += text;
        return;
    }
    case ValueKind::Array: {
        const Array& array = *value.asArray();
        out += "(\n";
        for (std::size_t i = 0; i < array.size(); ++i) {
            out.append((depth + 1) * kIndent, ' ');
            append(out, array[i], depth + 1, true);
            // Commas stand between elements, with none after the last; dictionary entries below
            // each end in ";" instead.
            out += i + 1 < array.size() ? ",\n" : "\n";
        }
        out.append(depth * kIndent, ' ');
        out.push_back(')');
        return;
    }
    case ValueKind::Dictionary: {
        const Dictionary& dictionary = *value.asDictionary();
        // Sorting pointers leaves the dictionary's own order alone and copies no values. By bytes,
        // "B" comes before "a".
        std::vector<const Dictionary::Entry*> entries;
        for (const auto& entry : dictionary)
            entries.push_back(&entry);
        std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        out += "{\n";
        for (const auto* entry : entries) {
            out.append((depth + 1) * kIndent, ' ');
            if (isBareString(entry->first))
                out += entry->first;
            else
                appendQuoted(out, entry->first);
            out += " = ";
            append(out, entry->second, depth + 1, true);
            out += ";\n";
        }
        out.append(depth * kIndent, ' ');
        out.push_back('}');
        return;
    }
    }
}

}  // namespace

std::string valueDescription(const Value& value)
{
    std::string out;
    // Only this outermost call passes false: the string a b is printed bare here but quoted as an
    // array element.
    append(out, value, 0, false);
    return out;
}

std::string defaultsReadText(const Value& value)
{
    return valueDescription(value) + "\n";
}

}  // namespace ov
