/*
 * Writes a property-list value into one string by a recursive walk: the value's kind picks the
 * form, and arrays and dictionaries run the same step for their members. Texts, dictionary keys
 * and dates share one quoting rule. The only state is the string handed down the recursion, so
 * calls do not affect each other.
 */
#include "cli/ValueText.h"

#include "cli/ListingDates.h"
#include "platform/plist/Utf8.h"

#include <fmt/format.h>

#include <algorithm>

namespace ov::cli {
namespace {

std::string textOf(std::string_view text)
{
    // all_of holds for an empty range, so the empty text is excluded here and comes out as a pair
    // of quotes.
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '/';
    });
    if (plain)
        return std::string(text);
    std::string quoted = "\"";
    for (char c : displayableUtf8(text)) {
        // The text a"b comes out as "a\"b", so a quote inside cannot be read as the closing one.
        if (c == '"' || c == '\\')
            quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

void append(std::string& out, const Value& value)
{
    switch (value.kind()) {
    case ValueKind::Null: out += "(null)"; return;
    case ValueKind::Boolean: out += *value.asBool() ? "1" : "0"; return;
    case ValueKind::Integer: out += std::to_string(*value.asInteger()); return;
    case ValueKind::Unsigned: out += std::to_string(*value.asUnsigned()); return;
    case ValueKind::Real: out += fmt::format("{}", *value.asReal()); return;
    case ValueKind::String: out += textOf(*value.asString()); return;
    case ValueKind::Data: {
        out.push_back('<');
        for (std::uint8_t byte : *value.asData())
            out += fmt::format("{:02x}", byte);
        out.push_back('>');
        return;
    }
    case ValueKind::Date: out += textOf(listingDateText(*value.asDate())); return;
    case ValueKind::Array: {
        out.push_back('(');
        bool first = true;
        for (const Value& element : *value.asArray()) {
            if (!first)
                out += ", ";
            first = false;
            append(out, element);
        }
        out.push_back(')');
        return;
    }
    case ValueKind::Dictionary: {
        out.push_back('{');
        for (const auto& [key, element] : *value.asDictionary()) {
            out += textOf(key);
            out += " = ";
            append(out, element);
            out += "; ";
        }
        // Entries end with "; " and only the last space goes: {a = 1; b = 2;}. An empty dictionary
        // ends in "{" here and stays {}.
        if (out.back() == ' ')
            out.pop_back();
        out.push_back('}');
        return;
    }
    }
}

}  // namespace

std::string valueText(const Value& value)
{
    std::string out;
    append(out, value);
    return out;
}

}  // namespace ov::cli
