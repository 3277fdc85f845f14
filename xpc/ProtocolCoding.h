// The typed layer between the product's interface declarations and the IPC transport. Each
// C++ type a method's arguments or replies use has a Codec that turns it into a wire value and
// back; the binding templates below check at compile time that a C++ signature matches the
// method's declaration (the same constant is used on both ends), so a handler never sees a value
// of a kind it did not declare.
//
//   Reply<std::optional<ov::Error>>  the answer a handler sends once (move-only; dropping it
//                                    unsent gives the caller an error)
//   Answer<bool, std::optional<ov::Error>>  the callback a caller gets: the values, or the reason
//                                    none came
//
// Everything here may be used from any thread; the handlers run on their connection's queue.
#pragma once

#include "platform/error/Error.h"
#include "platform/plist/Value.h"
#include "platform/xpc/Connection.h"
#include "platform/xpc/MethodSpec.h"
#include "platform/xpc/PeerIdentity.h"
#include "platform/xpc/WireValue.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace ov::protocols {

// Who sent a command: the peer of the connection it came on, as captured at accept.
struct Caller {
    xpc::PeerIdentity peer;
};

// A boxed integer or double (the wire's "number").
class Number {
public:
    Number() = default;
    static Number integer(std::int64_t value) { return Number(xpc::WireValue(static_cast<long long>(value))); }
    static Number real(double value) { return Number(xpc::WireValue(value)); }
    // Only from a value of a number kind.
    static Number fromWire(const xpc::WireValue& value) { return Number(value); }

    // The value as an integer when it is one (an integral double counts).
    std::optional<std::int64_t> integerValue() const;
    double doubleValue() const;
    const xpc::WireValue& wire() const { return value_; }

    friend bool operator==(const Number&, const Number&) = default;

private:
    explicit Number(xpc::WireValue value) : value_(std::move(value)) {}
    xpc::WireValue value_ = xpc::WireValue(0LL);
};

// The declared types the array and dictionary codecs need.
inline constexpr xpc::TypeSpec kStringArray = xpc::kArray.containing(xpc::WireKind::String);

// ---- codecs ----------------------------------------------------------------------------------
// Codec<T>::accepts(spec) tells whether a declared type is exactly what T carries;
// encode and decode convert. Decoding relies on the transport's check of the declaration, and
// falls back to an empty value should a kind ever differ.

template <class T>
struct Codec;

template <xpc::WireKind Kind>
struct KindCodec {
    static constexpr bool accepts(const xpc::TypeSpec& spec) { return spec.kinds == xpc::KindSet(Kind); }
};

template <>
struct Codec<bool> : KindCodec<xpc::WireKind::Boolean> {
    static xpc::WireValue encode(bool value) { return value; }
    static bool decode(const xpc::WireValue& value) { return value.asBool() && *value.asBool(); }
};

template <>
struct Codec<std::int64_t> : KindCodec<xpc::WireKind::Integer> {
    static xpc::WireValue encode(std::int64_t value) { return static_cast<long long>(value); }
    static std::int64_t decode(const xpc::WireValue& value) { return value.asInteger() ? *value.asInteger() : 0; }
};

template <>
struct Codec<std::uint64_t> : KindCodec<xpc::WireKind::Unsigned> {
    static xpc::WireValue encode(std::uint64_t value) { return static_cast<unsigned long long>(value); }
    static std::uint64_t decode(const xpc::WireValue& value) { return value.asUnsigned() ? *value.asUnsigned() : 0; }
};

template <>
struct Codec<double> : KindCodec<xpc::WireKind::Real> {
    static xpc::WireValue encode(double value) { return value; }
    static double decode(const xpc::WireValue& value) { return value.asReal() ? *value.asReal() : 0.0; }
};

template <>
struct Codec<Number> {
    static constexpr bool accepts(const xpc::TypeSpec& spec) { return spec.kinds == xpc::kNumber.kinds; }
    static xpc::WireValue encode(const Number& value) { return value.wire(); }
    static Number decode(const xpc::WireValue& value) { return Number::fromWire(value); }
};

template <>
struct Codec<std::string> : KindCodec<xpc::WireKind::String> {
    static xpc::WireValue encode(std::string value) { return xpc::WireValue(std::move(value)); }
    static std::string decode(const xpc::WireValue& value) { return value.asString() ? *value.asString() : std::string(); }
};

template <>
struct Codec<ov::Data> : KindCodec<xpc::WireKind::Data> {
    static xpc::WireValue encode(ov::Data value) { return xpc::WireValue(std::move(value)); }
    static ov::Data decode(const xpc::WireValue& value) { return value.asData() ? *value.asData() : ov::Data(); }
};

// A file URL.
template <>
struct Codec<std::filesystem::path> : KindCodec<xpc::WireKind::FileURL> {
    static xpc::WireValue encode(std::filesystem::path value) { return xpc::FileURL{std::move(value)}; }
    static std::filesystem::path decode(const xpc::WireValue& value)
    {
        return value.asFileURL() ? value.asFileURL()->path : std::filesystem::path();
    }
};

// A property-list dictionary.
template <>
struct Codec<ov::Dictionary> {
    static constexpr bool accepts(const xpc::TypeSpec& spec)
    {
        return spec.kinds == xpc::KindSet(xpc::WireKind::Dictionary) && (spec.contents | xpc::kPlistKinds) == xpc::kPlistKinds;
    }
    static xpc::WireValue encode(const ov::Dictionary& value) { return xpc::WireValue::fromPlist(ov::Value(value)); }
    static ov::Dictionary decode(const xpc::WireValue& value);
};

// A dictionary that may hold coded objects, kept in its wire form.
template <>
struct Codec<xpc::WireDictionary> : KindCodec<xpc::WireKind::Dictionary> {
    static xpc::WireValue encode(xpc::WireDictionary value) { return xpc::WireValue(std::move(value)); }
    static xpc::WireDictionary decode(const xpc::WireValue& value)
    {
        return value.asDictionary() ? *value.asDictionary() : xpc::WireDictionary();
    }
};

template <>
struct Codec<std::vector<std::string>> {
    static constexpr bool accepts(const xpc::TypeSpec& spec)
    {
        return spec.kinds == xpc::KindSet(xpc::WireKind::Array) && spec.contents == xpc::KindSet(xpc::WireKind::String);
    }
    static xpc::WireValue encode(const std::vector<std::string>& value);
    static std::vector<std::string> decode(const xpc::WireValue& value);
};

template <>
struct Codec<xpc::Endpoint> : KindCodec<xpc::WireKind::Endpoint> {
    static xpc::WireValue encode(xpc::Endpoint value) { return xpc::WireValue(std::move(value)); }
    static xpc::Endpoint decode(const xpc::WireValue& value)
    {
        return value.asEndpoint() ? *value.asEndpoint() : xpc::Endpoint();
    }
};

template <>
struct Codec<xpc::FileDescriptor> : KindCodec<xpc::WireKind::FileDescriptor> {
    static xpc::WireValue encode(xpc::FileDescriptor value) { return xpc::WireValue(std::move(value)); }
    static xpc::FileDescriptor decode(const xpc::WireValue& value)
    {
        return value.asFileDescriptor() ? *value.asFileDescriptor() : xpc::FileDescriptor();
    }
};

// The error record.
template <>
struct Codec<ov::Error> : KindCodec<xpc::WireKind::Error> {
    static xpc::WireValue encode(const ov::Error& value) { return xpc::WireValue(value); }
    static ov::Error decode(const xpc::WireValue& value)
    {
        return value.asError() ? value.asError()->toError() : ov::Error{};
    }
};

// A value or nil.
template <class T>
struct Codec<std::optional<T>> {
    static constexpr bool accepts(const xpc::TypeSpec& spec)
    {
        if (!spec.kinds.contains(xpc::WireKind::Null))
            return false;
        xpc::TypeSpec inner = spec;
        inner.kinds = withoutNull(spec.kinds);
        return Codec<T>::accepts(inner);
    }
    static xpc::WireValue encode(std::optional<T> value)
    {
        if (!value)
            return xpc::WireValue(nullptr);
        return Codec<T>::encode(std::move(*value));
    }
    static std::optional<T> decode(const xpc::WireValue& value)
    {
        if (value.isNull())
            return std::nullopt;
        return Codec<T>::decode(value);
    }

private:
    static constexpr xpc::KindSet withoutNull(xpc::KindSet kinds)
    {
        xpc::KindSet result;
        for (unsigned kind = 0; kind <= static_cast<unsigned>(xpc::WireKind::FileDescriptor); ++kind) {
            const auto wireKind = static_cast<xpc::WireKind>(kind);
            if (wireKind != xpc::WireKind::Null && kinds.contains(wireKind))
                result = result | wireKind;
        }
        return result;
    }
};

// ---- replies -----------------------------------------------------------------------------------

// The answer to one call, sent exactly once with the declared values.
template <class... R>
class Reply {
public:
    Reply() = default;
    explicit Reply(xpc::Reply reply) : reply_(std::move(reply)) {}

    void send(R... values) { reply_.send(xpc::WireArray{Codec<std::decay_t<R>>::encode(std::move(values))...}); }
    bool isPending() const { return reply_.isPending(); }

private:
    xpc::Reply reply_;
};

// What a caller gets: the reply values, or why none came.
template <class... R>
using Answer = std::move_only_function<void(Expected<std::tuple<R...>>)>;

namespace detail {

template <class T>
struct IsReply : std::false_type {};
template <class... R>
struct IsReply<Reply<R...>> : std::true_type {};

template <class... R, std::size_t... I>
constexpr bool replyMatches(const xpc::MethodSpec& method, std::index_sequence<I...>)
{
    return method.hasReply && method.replyValues.size() == sizeof...(R) &&
           (Codec<std::decay_t<R>>::accepts(method.replyValues[I]) && ...);
}

template <class T>
struct ReplyTraits;
template <class... R>
struct ReplyTraits<Reply<R...>> {
    static constexpr bool matches(const xpc::MethodSpec& method)
    {
        return replyMatches<R...>(method, std::index_sequence_for<R...>{});
    }
};

template <class Args, std::size_t... I>
constexpr bool argumentsMatch(const xpc::MethodSpec& method, std::index_sequence<I...>)
{
    return method.arguments.size() == sizeof...(I) &&
           (Codec<std::decay_t<std::tuple_element_t<I, Args>>>::accepts(method.arguments[I]) && ...);
}

template <class... R, std::size_t... I>
std::tuple<R...> decodeValues(const xpc::WireArray& values, std::index_sequence<I...>)
{
    return std::tuple<R...>(Codec<std::decay_t<R>>::decode(values[I])...);
}

// The parameter list of a handler member, without the leading Caller when it has one.
template <class F>
struct MemberTraits;
template <class C, class... A>
struct MemberTraits<void (C::*)(A...)> {
    using Args = std::tuple<A...>;
    static constexpr bool takesCaller = false;
};
template <class C, class... A>
struct MemberTraits<void (C::*)(const Caller&, A...)> {
    using Args = std::tuple<A...>;
    static constexpr bool takesCaller = true;
};
template <class C, class... A>
struct MemberTraits<void (C::*)(A...) const> : MemberTraits<void (C::*)(A...)> {};
template <class C, class... A>
struct MemberTraits<void (C::*)(const Caller&, A...) const> : MemberTraits<void (C::*)(const Caller&, A...)> {};

template <auto Member, bool TakesCaller, bool Replies, class Args, class Target, std::size_t... I>
void invoke(Target& target, const Caller& caller, xpc::IncomingCall& call, std::index_sequence<I...>)
{
    auto values = [&]<std::size_t J>() {
        return Codec<std::decay_t<std::tuple_element_t<J, Args>>>::decode(call.arguments[J]);
    };
    if constexpr (Replies) {
        using ReplyType = std::tuple_element_t<std::tuple_size_v<Args> - 1, Args>;
        if constexpr (TakesCaller)
            (target.*Member)(caller, values.template operator()<I>()..., ReplyType(std::move(call.reply)));
        else
            (target.*Member)(values.template operator()<I>()..., ReplyType(std::move(call.reply)));
    } else {
        if constexpr (TakesCaller)
            (target.*Member)(caller, values.template operator()<I>()...);
        else
            (target.*Member)(values.template operator()<I>()...);
    }
}

}  // namespace detail

// The binding of the declared method `M` to the member `Member`, checked at compile time: the
// member takes the declared arguments in order (optionally preceded by the Caller) and, when the
// method has a reply, the Reply last. serve() calls the member with one call's decoded values.
template <const auto& M, auto Member>
struct Binding {
    using Traits = detail::MemberTraits<decltype(Member)>;
    using Args = typename Traits::Args;
    static constexpr std::size_t count = std::tuple_size_v<Args>;
    static constexpr xpc::MethodSpec spec = M;
    static constexpr bool replies = spec.hasReply;
    static_assert(!replies || count > 0, "a method with a reply is served by a member taking a Reply");
    static constexpr std::size_t valueCount = replies ? count - 1 : count;

    static constexpr bool check()
    {
        if constexpr (replies) {
            using ReplyType = std::tuple_element_t<count - 1, Args>;
            static_assert(detail::IsReply<ReplyType>::value, "the last parameter is the Reply");
            static_assert(detail::ReplyTraits<ReplyType>::matches(spec), "the Reply's types match the declaration");
        }
        static_assert(detail::argumentsMatch<Args>(spec, std::make_index_sequence<valueCount>{}),
                      "the parameter types match the declared arguments");
        return true;
    }
    static_assert(check());

    template <class Target>
    static void serve(Target& target, const Caller& caller, xpc::IncomingCall& call)
    {
        detail::invoke<Member, Traits::takesCaller, replies, Args>(target, caller, call,
                                                                  std::make_index_sequence<valueCount>{});
    }
};

// Serves the declared method `M` with the member `Member` of `target` (see Binding), which must
// outlive every connection the exports go to.
template <const auto& M, auto Member, class Target>
void bind(xpc::Exports& exports, Target& target, Caller caller = {})
{
    using Bound = Binding<M, Member>;
    exports.on(M, [&target, caller = std::move(caller)](xpc::IncomingCall call) { Bound::serve(target, caller, call); });
}

// Calls the declared method `M`, which has a reply, with `arguments`; `onAnswer` runs once on the
// connection's queue.
template <const auto& M, class... R, class... A>
void call(xpc::Connection& connection, Answer<R...> onAnswer, A&&... arguments)
{
    constexpr xpc::MethodSpec spec = M;
    static_assert(detail::argumentsMatch<std::tuple<std::decay_t<A>...>>(spec, std::index_sequence_for<A...>{}),
                  "the argument types match the declaration");
    static_assert(detail::replyMatches<R...>(spec, std::index_sequence_for<R...>{}),
                  "the answer's types match the declared reply");
    connection.call(M, xpc::WireArray{Codec<std::decay_t<A>>::encode(std::forward<A>(arguments))...},
                    [onAnswer = std::move(onAnswer)](Expected<xpc::WireArray>&& reply) mutable {
                        if (!reply) {
                            onAnswer(std::unexpected(std::move(reply.error())));
                            return;
                        }
                        // Taken by reference and moved out: g++ 12 otherwise warns, wrongly, that they may be unset.
                        const xpc::WireArray values = std::move(reply).value();
                        onAnswer(detail::decodeValues<R...>(values, std::index_sequence_for<R...>{}));
                    });
}

// Sends the declared method `M`, which has no reply.
template <const auto& M, class... A>
[[nodiscard]] Expected<void> send(xpc::Connection& connection, A&&... arguments)
{
    constexpr xpc::MethodSpec spec = M;
    static_assert(!spec.hasReply, "a method with a reply is called, not sent");
    static_assert(detail::argumentsMatch<std::tuple<std::decay_t<A>...>>(spec, std::index_sequence_for<A...>{}),
                  "the argument types match the declaration");
    return connection.send(M, xpc::WireArray{Codec<std::decay_t<A>>::encode(std::forward<A>(arguments))...});
}

}  // namespace ov::protocols
