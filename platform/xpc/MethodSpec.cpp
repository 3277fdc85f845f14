/*
 * Compares a message's values with their declared types and returns a text for the first mismatch,
 * or nullopt. checkValues() tests the count and each outer kind; checkContents() and checkNested()
 * then call each other down through the containers, passing the same TypeSpec to each depth except
 * inside error records.
 */
#include "platform/xpc/MethodSpec.h"

#include <fmt/format.h>

#include <algorithm>

namespace ov::xpc {
namespace {

// An empty list matches nothing, so a type that names no classes refuses every coded object.
bool classAllowed(std::span<const std::string_view> classes, std::string_view name)
{
    return std::find(classes.begin(), classes.end(), name) != classes.end();
}

std::optional<std::string> checkNested(const TypeSpec& type, const WireValue& value, std::string_view where);

std::optional<std::string> checkEntries(const TypeSpec& type, const WireDictionary& entries, std::string_view where)
{
    // Keys are not checked, and `where` still names the outermost value, however deep the problem
    // lies.
    for (const auto& [key, element] : entries) {
        if (auto problem = checkNested(type, element, where))
            return problem;
    }
    return std::nullopt;
}

// Checks what a value holds (not the value itself).
std::optional<std::string> checkContents(const TypeSpec& type, const WireValue& value, std::string_view where)
{
    if (const WireArray* array = value.asArray()) {
        for (const WireValue& element : *array) {
            if (auto problem = checkNested(type, element, where))
                return problem;
        }
    } else if (const WireDictionary* dictionary = value.asDictionary()) {
        return checkEntries(type, *dictionary, where);
    } else if (const CodedObject* object = value.asCodedObject()) {
        if (!classAllowed(type.classes, object->className))
            return fmt::format("{}: class '{}' is not allowed", where, object->className);
        return checkEntries(type, object->values, where);
    } else if (const ErrorRecord* error = value.asError()) {
        // An error's userInfo is held to the property-list kinds, whatever the surrounding type
        // permits. A coded object inside it is refused even where the declaration allows its
        // class.
        return checkEntries(TypeSpec{kPlistKinds}, error->userInfo, where);
    }
    return std::nullopt;
}

std::optional<std::string> checkNested(const TypeSpec& type, const WireValue& value, std::string_view where)
{
    // For kArray, an array of strings passes, but one holding a file URL fails here because
    // kPlistKinds lacks that kind.
    if (!type.contents.contains(value.kind()))
        return fmt::format("{}: holds a value of kind '{}', which is not allowed there", where, wireKindName(value.kind()));
    return checkContents(type, value, where);
}

}  // namespace

std::optional<std::string> checkValues(std::span<const TypeSpec> types, const WireArray& values)
{
    if (types.size() != values.size())
        return fmt::format("{} values where {} are declared", values.size(), types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
        // Positions in messages count from 1.
        const std::string where = fmt::format("value {}", i + 1);
        if (!types[i].kinds.contains(values[i].kind()))
            return fmt::format("{}: a value of kind '{}' is not of the declared type", where, wireKindName(values[i].kind()));
        if (auto problem = checkContents(types[i], values[i], where))
            return problem;
    }
    return std::nullopt;
}

bool selectorMatchesArity(const MethodSpec& method)
{
    // "moveFile:toURL:withReply:" has three colons, matching two arguments plus one for the reply,
    // however many values the reply carries.
    const auto colons = static_cast<std::size_t>(std::count(method.selector.begin(), method.selector.end(), ':'));
    return colons == method.arguments.size() + (method.hasReply ? 1 : 0);
}

}  // namespace ov::xpc
