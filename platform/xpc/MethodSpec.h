// Declarations of the methods an interface carries. A product declares each method once as a
// constant and uses that one constant on both sides: the caller passes it to Connection::call or
// Connection::send, the receiver registers a handler for it in an Exports table, and both ends
// check the values against it. Declarations are constexpr values; everything here is usable from
// any thread.
//
//   inline constexpr auto kGetVersion = ov::xpc::method("getVersionWithReply:").withReply(ov::xpc::kString);
//   inline constexpr auto kMoveFile = ov::xpc::method("moveFile:toURL:withReply:", ov::xpc::kFileURL,
//                                                     ov::xpc::kFileURL).withReply(ov::xpc::kError.orNull());
//   inline constexpr std::string_view kItemClasses[] = {"OVInfectedItem"};
//   ... ov::xpc::kDictionary.allowing(kItemClasses) ...
#pragma once

#include "platform/xpc/WireValue.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ov::xpc {

// A set of WireKinds.
class KindSet {
public:
    constexpr KindSet() = default;
    constexpr KindSet(WireKind kind) : bits_(bit(kind)) {}

    constexpr bool contains(WireKind kind) const { return (bits_ & bit(kind)) != 0; }
    constexpr bool empty() const { return bits_ == 0; }
    friend constexpr KindSet operator|(KindSet a, KindSet b) { return KindSet(a.bits_ | b.bits_); }
    friend constexpr bool operator==(KindSet, KindSet) = default;

private:
    constexpr explicit KindSet(std::uint32_t bits) : bits_(bits) {}
    static constexpr std::uint32_t bit(WireKind kind) { return std::uint32_t{1} << static_cast<unsigned>(kind); }
    std::uint32_t bits_ = 0;
};

constexpr KindSet operator|(WireKind a, WireKind b) { return KindSet(a) | KindSet(b); }

// The property-list kinds: what arrays and dictionaries hold unless a declaration says more.
inline constexpr KindSet kPlistKinds = WireKind::Null | WireKind::Boolean | WireKind::Integer |
                                       WireKind::Unsigned | WireKind::Real | WireKind::String | WireKind::Data |
                                       WireKind::Date | WireKind::Array | WireKind::Dictionary;

// The declared type of one argument or reply value.
struct TypeSpec {
    // Kinds the value itself may have.
    KindSet kinds;
    // Kinds every value nested inside it (array elements, dictionary and coded-object values,
    // at any depth) may have.
    KindSet contents = kPlistKinds;
    // Class names a coded object may have, the value itself or nested.
    std::span<const std::string_view> classes = {};

    // The same type, or null.
    constexpr TypeSpec orNull() const { return TypeSpec{kinds | WireKind::Null, contents, classes}; }
    // The same type whose nested values may also be coded objects of these classes.
    constexpr TypeSpec allowing(std::span<const std::string_view> names) const
    {
        return TypeSpec{kinds, contents | WireKind::CodedObject, names};
    }
    // The same type whose nested values may have exactly these kinds.
    constexpr TypeSpec containing(KindSet nested) const { return TypeSpec{kinds, nested, classes}; }
};

inline constexpr TypeSpec kBoolean{WireKind::Boolean};
inline constexpr TypeSpec kInteger{WireKind::Integer};
inline constexpr TypeSpec kUnsigned{WireKind::Unsigned};
inline constexpr TypeSpec kReal{WireKind::Real};
// A boxed integer or double.
inline constexpr TypeSpec kNumber{WireKind::Integer | WireKind::Unsigned | WireKind::Real};
inline constexpr TypeSpec kString{WireKind::String};
inline constexpr TypeSpec kData{WireKind::Data};
inline constexpr TypeSpec kDate{WireKind::Date};
inline constexpr TypeSpec kArray{WireKind::Array};
inline constexpr TypeSpec kDictionary{WireKind::Dictionary};
// Any property-list value.
inline constexpr TypeSpec kPlist{kPlistKinds};
inline constexpr TypeSpec kFileURL{WireKind::FileURL};
inline constexpr TypeSpec kError{WireKind::Error};
inline constexpr TypeSpec kEndpoint{WireKind::Endpoint};
inline constexpr TypeSpec kFileDescriptor{WireKind::FileDescriptor};
constexpr TypeSpec codedObject(std::span<const std::string_view> classes)
{
    return TypeSpec{WireKind::CodedObject, kPlistKinds | WireKind::CodedObject, classes};
}

// A view of one method's declaration. It points into the constant it was made from, so it is
// only made from declarations with static storage (the `inline constexpr` constants above).
struct MethodSpec {
    std::string_view selector;
    std::span<const TypeSpec> arguments;
    bool hasReply = false;
    std::span<const TypeSpec> replyValues;
};

// The constant form of a declaration, made by method() and withReply().
template <std::size_t ArgumentCount, std::size_t ReplyCount>
struct Method {
    std::string_view selector;
    std::array<TypeSpec, ArgumentCount> arguments;
    bool hasReply = false;
    std::array<TypeSpec, ReplyCount> replyValues;

    template <class... Types>
    constexpr Method<ArgumentCount, sizeof...(Types)> withReply(Types... types) const
    {
        return {selector, arguments, true, {TypeSpec(types)...}};
    }

    constexpr operator MethodSpec() const { return MethodSpec{selector, arguments, hasReply, replyValues}; }
};

// A method without a reply; add one with .withReply(types...).
template <class... Types>
constexpr Method<sizeof...(Types), 0> method(std::string_view selector, Types... argumentTypes)
{
    return {selector, {TypeSpec(argumentTypes)...}, false, {}};
}

// Why `values` does not match `types`, or nullopt when it does. The reason names the position
// and the kinds, for the one log line of a refused message.
std::optional<std::string> checkValues(std::span<const TypeSpec> types, const WireArray& values);

// True when the selector has one colon per argument, plus one for the reply.
bool selectorMatchesArity(const MethodSpec& method);

}  // namespace ov::xpc
