#include "platform/xpc/FrameCodec.h"

#include "platform/plist/Utf8.h"
#include "platform/xpc/BinaryPlistValidator.h"
#include "platform/xpc/XpcError.h"

#include <fmt/format.h>
#include <plist/plist.h>

#include <bit>
#include <cstring>
#include <memory>

namespace ov::xpc {
namespace {

// The tags of the wire values and the message kinds. Texts travel as data holding their UTF-8
// bytes: libplist cuts strings at a NUL and rewrites non-ASCII ones as UTF-16.
constexpr std::string_view kTagNull = "n";
constexpr std::string_view kTagBoolean = "b";
constexpr std::string_view kTagInteger = "i";
constexpr std::string_view kTagUnsigned = "u";
constexpr std::string_view kTagReal = "r";
constexpr std::string_view kTagString = "s";
constexpr std::string_view kTagData = "x";
constexpr std::string_view kTagDate = "t";
constexpr std::string_view kTagArray = "a";
constexpr std::string_view kTagDictionary = "d";
constexpr std::string_view kTagFileURL = "f";
constexpr std::string_view kTagError = "e";
constexpr std::string_view kTagCodedObject = "o";
constexpr std::string_view kTagEndpoint = "p";
constexpr std::string_view kTagDescriptor = "h";

constexpr std::string_view kOpCall = "call";
constexpr std::string_view kOpReply = "reply";
constexpr std::string_view kOpDrop = "drop";
constexpr std::string_view kOpInvalidated = "invalidated";
constexpr std::string_view kOpGreeting = "greeting";

// The token of a greeting's values, if they are exactly one token.
std::optional<std::span<const std::uint8_t>> greetingToken(const WireArray& values)
{
    if (values.size() != 1 || !values[0].asData() || values[0].asData()->size() != kGreetingTokenSize)
        return std::nullopt;
    return std::span<const std::uint8_t>(*values[0].asData());
}

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// ---- encoding ----

class Encoder {
public:
    explicit Encoder(std::vector<FileDescriptor>& descriptors) : descriptors_(descriptors) {}

    Expected<plist_t> value(const WireValue& value)
    {
        PlistPtr node(plist_new_array());
        plist_t array = node.get();
        switch (value.kind()) {
        case WireKind::Null: tag(array, kTagNull); break;
        case WireKind::Boolean:
            tag(array, kTagBoolean);
            plist_array_append_item(array, plist_new_bool(*value.asBool() ? 1 : 0));
            break;
        case WireKind::Integer:
            tag(array, kTagInteger);
            plist_array_append_item(array, plist_new_uint(std::bit_cast<std::uint64_t>(*value.asInteger())));
            break;
        case WireKind::Unsigned:
            tag(array, kTagUnsigned);
            plist_array_append_item(array, plist_new_uint(*value.asUnsigned()));
            break;
        case WireKind::Real:
            tag(array, kTagReal);
            plist_array_append_item(array, plist_new_real(*value.asReal()));
            break;
        case WireKind::String:
            tag(array, kTagString);
            OV_TRY(text(array, *value.asString()));
            break;
        case WireKind::Data:
            tag(array, kTagData);
            bytes(array, *value.asData());
            break;
        case WireKind::Date:
            tag(array, kTagDate);
            plist_array_append_item(array, plist_new_real(value.asDate()->sinceReferenceDate));
            break;
        case WireKind::Array:
            tag(array, kTagArray);
            for (const WireValue& element : *value.asArray())
                OV_TRY(append(array, element));
            break;
        case WireKind::Dictionary:
            tag(array, kTagDictionary);
            OV_TRY(entries(array, *value.asDictionary()));
            break;
        case WireKind::FileURL: {
            tag(array, kTagFileURL);
            const std::string& path = value.asFileURL()->path.native();
            bytes(array, std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
            break;
        }
        case WireKind::Error: {
            const ErrorRecord& record = *value.asError();
            tag(array, kTagError);
            OV_TRY(text(array, record.domain));
            plist_array_append_item(array, plist_new_uint(std::bit_cast<std::uint64_t>(record.code)));
            if (!record.userInfo.empty())
                OV_TRY(append(array, WireValue(record.userInfo)));
            break;
        }
        case WireKind::CodedObject:
            tag(array, kTagCodedObject);
            OV_TRY(text(array, value.asCodedObject()->className));
            OV_TRY(entries(array, value.asCodedObject()->values));
            break;
        case WireKind::Endpoint:
            tag(array, kTagEndpoint);
            OV_TRY(text(array, value.asEndpoint()->serviceName));
            break;
        case WireKind::FileDescriptor:
            if (!value.asFileDescriptor()->isValid())
                return failXpc(XpcErrorCode::Encoding, "an empty file descriptor cannot be sent");
            if (descriptors_.size() == kMaxDescriptorsPerFrame)
                return failXpc(XpcErrorCode::Encoding,
                               fmt::format("more than {} file descriptors in one message", kMaxDescriptorsPerFrame));
            tag(array, kTagDescriptor);
            descriptors_.push_back(*value.asFileDescriptor());
            break;
        }
        return node.release();
    }

    Expected<void> append(plist_t array, const WireValue& element)
    {
        OV_TRY_ASSIGN(node, value(element));
        plist_array_append_item(array, node);
        return {};
    }

    static void tag(plist_t array, std::string_view name)
    {
        plist_array_append_item(array, plist_new_string(std::string(name).c_str()));
    }

    static void bytes(plist_t array, std::span<const std::uint8_t> content)
    {
        plist_array_append_item(array, plist_new_data(reinterpret_cast<const char*>(content.data()), content.size()));
    }

    static Expected<void> text(plist_t array, std::string_view content)
    {
        if (!isValidUtf8(content))
            return failXpc(XpcErrorCode::Encoding, "a string that is not UTF-8 cannot be sent");
        bytes(array, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
        return {};
    }

    Expected<void> entries(plist_t array, const WireDictionary& dictionary)
    {
        for (const auto& [key, element] : dictionary) {
            OV_TRY(text(array, key));
            OV_TRY(append(array, element));
        }
        return {};
    }

private:
    std::vector<FileDescriptor>& descriptors_;
};

Expected<PlistPtr> encodeMessage(const Message& message, std::vector<FileDescriptor>& descriptors)
{
    PlistPtr root(plist_new_array());
    Encoder encoder(descriptors);
    auto valuesArray = [&]() -> Expected<plist_t> {
        PlistPtr values(plist_new_array());
        for (const WireValue& element : message.values)
            OV_TRY(encoder.append(values.get(), element));
        return values.release();
    };
    switch (message.kind) {
    case MessageKind::Call: {
        Encoder::tag(root.get(), kOpCall);
        plist_array_append_item(root.get(), plist_new_uint(message.id));
        OV_TRY(Encoder::text(root.get(), message.selector));
        OV_TRY_ASSIGN(values, valuesArray());
        plist_array_append_item(root.get(), values);
        break;
    }
    case MessageKind::Reply: {
        Encoder::tag(root.get(), kOpReply);
        plist_array_append_item(root.get(), plist_new_uint(message.id));
        OV_TRY_ASSIGN(values, valuesArray());
        plist_array_append_item(root.get(), values);
        break;
    }
    case MessageKind::Drop:
        Encoder::tag(root.get(), kOpDrop);
        plist_array_append_item(root.get(), plist_new_uint(message.id));
        OV_TRY(encoder.append(root.get(), WireValue(message.error)));
        break;
    case MessageKind::Invalidated: Encoder::tag(root.get(), kOpInvalidated); break;
    case MessageKind::Greeting: {
        auto token = greetingToken(message.values);
        if (!token)
            return failXpc(XpcErrorCode::Encoding, fmt::format("a greeting holds one token of {} bytes", kGreetingTokenSize));
        Encoder::tag(root.get(), kOpGreeting);
        Encoder::bytes(root.get(), *token);
        break;
    }
    }
    return root;
}

// ---- decoding ----

std::unexpected<ov::Error> bad(std::string reason)
{
    return failXpc(XpcErrorCode::BadFrame, std::move(reason));
}

std::optional<std::string_view> plainString(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    std::uint64_t length = 0;
    const char* chars = plist_get_string_ptr(node, &length);
    if (!chars)
        return std::nullopt;
    return std::string_view(chars, length);
}

std::optional<std::span<const std::uint8_t>> dataBytes(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_DATA)
        return std::nullopt;
    std::uint64_t length = 0;
    const char* bytes = plist_get_data_ptr(node, &length);
    if (!bytes && length != 0)
        return std::nullopt;
    return std::span(reinterpret_cast<const std::uint8_t*>(bytes), length);
}

Expected<std::string> textOf(plist_t node)
{
    auto bytes = dataBytes(node);
    if (!bytes)
        return bad("text that is not encoded as data");
    std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!isValidUtf8(text))
        return bad("text that is not UTF-8");
    return text;
}

Expected<std::uint64_t> uintOf(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_UINT)
        return bad("an integer was expected");
    std::uint64_t value = 0;
    plist_get_uint_val(node, &value);
    return value;
}

Expected<double> realOf(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_REAL)
        return bad("a real was expected");
    double value = 0;
    plist_get_real_val(node, &value);
    return value;
}

class Decoder {
public:
    explicit Decoder(std::vector<FileDescriptor>& descriptors) : descriptors_(descriptors) {}

    // The validator has bounded the depth, so recursion here is bounded too.
    Expected<WireValue> value(plist_t node)
    {
        if (!node || plist_get_node_type(node) != PLIST_ARRAY)
            return bad("a value that is not a tagged array");
        const std::uint32_t size = plist_array_get_size(node);
        auto tagText = plainString(size > 0 ? plist_array_get_item(node, 0) : nullptr);
        if (!tagText)
            return bad("a value without a tag");
        const std::string_view tag = *tagText;
        auto item = [&](std::uint32_t i) { return plist_array_get_item(node, i); };
        auto exactly = [&](std::uint32_t count) -> Expected<void> {
            if (size != count)
                return bad(fmt::format("a '{}' value with {} items", tag, size));
            return {};
        };
        if (tag == kTagNull) {
            OV_TRY(exactly(1));
            return WireValue();
        }
        if (tag == kTagBoolean) {
            OV_TRY(exactly(2));
            if (plist_get_node_type(item(1)) != PLIST_BOOLEAN)
                return bad("a boolean was expected");
            std::uint8_t flag = 0;
            plist_get_bool_val(item(1), &flag);
            return WireValue(flag != 0);
        }
        if (tag == kTagInteger || tag == kTagUnsigned) {
            OV_TRY(exactly(2));
            OV_TRY_ASSIGN(bits, uintOf(item(1)));
            if (tag == kTagInteger)
                return WireValue(std::bit_cast<std::int64_t>(bits));
            return WireValue(static_cast<unsigned long long>(bits));
        }
        if (tag == kTagReal || tag == kTagDate) {
            OV_TRY(exactly(2));
            OV_TRY_ASSIGN(real, realOf(item(1)));
            if (tag == kTagDate)
                return WireValue(ov::Date{real});
            return WireValue(real);
        }
        if (tag == kTagString || tag == kTagEndpoint) {
            OV_TRY(exactly(2));
            OV_TRY_ASSIGN(text, textOf(item(1)));
            if (tag == kTagEndpoint)
                return WireValue(Endpoint{std::move(text)});
            return WireValue(std::move(text));
        }
        if (tag == kTagData || tag == kTagFileURL) {
            OV_TRY(exactly(2));
            auto bytes = dataBytes(item(1));
            if (!bytes)
                return bad("data was expected");
            if (tag == kTagFileURL)
                return WireValue(FileURL{std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size())});
            return WireValue(ov::Data(bytes->begin(), bytes->end()));
        }
        if (tag == kTagArray) {
            WireArray array;
            array.reserve(size - 1);
            for (std::uint32_t i = 1; i < size; ++i) {
                OV_TRY_ASSIGN(element, value(item(i)));
                array.push_back(std::move(element));
            }
            return WireValue(std::move(array));
        }
        if (tag == kTagDictionary) {
            OV_TRY_ASSIGN(dictionary, entries(node, 1, size));
            return WireValue(std::move(dictionary));
        }
        if (tag == kTagCodedObject) {
            if (size < 2)
                return bad("a coded object without a class");
            OV_TRY_ASSIGN(className, textOf(item(1)));
            OV_TRY_ASSIGN(values, entries(node, 2, size));
            return WireValue(CodedObject{std::move(className), std::move(values)});
        }
        if (tag == kTagError) {
            if (size != 3 && size != 4)
                return bad("an error record of the wrong shape");
            ErrorRecord record;
            OV_TRY_ASSIGN(domain, textOf(item(1)));
            OV_TRY_ASSIGN(code, uintOf(item(2)));
            record.domain = std::move(domain);
            record.code = std::bit_cast<std::int64_t>(code);
            if (size == 4) {
                OV_TRY_ASSIGN(userInfo, value(item(3)));
                if (!userInfo.asDictionary())
                    return bad("an error's user info that is not a dictionary");
                record.userInfo = std::move(*userInfo.asDictionary());
            }
            return WireValue(std::move(record));
        }
        if (tag == kTagDescriptor) {
            OV_TRY(exactly(1));
            if (next_ >= descriptors_.size())
                return bad("more file descriptor values than descriptors received");
            return WireValue(descriptors_[next_++]);
        }
        return bad(fmt::format("unknown value tag '{}'", tag));
    }

    Expected<WireDictionary> entries(plist_t node, std::uint32_t from, std::uint32_t size)
    {
        if ((size - from) % 2 != 0)
            return bad("a dictionary with a key and no value");
        WireDictionary dictionary;
        for (std::uint32_t i = from; i < size; i += 2) {
            OV_TRY_ASSIGN(key, textOf(plist_array_get_item(node, i)));
            if (dictionary.find(key))
                return bad("a dictionary with a repeated key");
            OV_TRY_ASSIGN(element, value(plist_array_get_item(node, i + 1)));
            dictionary.set(std::move(key), std::move(element));
        }
        return dictionary;
    }

    Expected<WireArray> values(plist_t node)
    {
        if (!node || plist_get_node_type(node) != PLIST_ARRAY)
            return bad("a value list that is not an array");
        WireArray array;
        const std::uint32_t size = plist_array_get_size(node);
        array.reserve(size);
        for (std::uint32_t i = 0; i < size; ++i) {
            OV_TRY_ASSIGN(element, value(plist_array_get_item(node, i)));
            array.push_back(std::move(element));
        }
        return array;
    }

    std::size_t used() const { return next_; }

private:
    std::vector<FileDescriptor>& descriptors_;
    std::size_t next_ = 0;
};

Expected<Message> decodeMessage(plist_t root, std::vector<FileDescriptor>& descriptors)
{
    if (plist_get_node_type(root) != PLIST_ARRAY || plist_array_get_size(root) == 0)
        return bad("a message that is not a non-empty array");
    const std::uint32_t size = plist_array_get_size(root);
    auto op = plainString(plist_array_get_item(root, 0));
    if (!op)
        return bad("a message without a kind");
    Decoder decoder(descriptors);
    Message message;
    auto item = [&](std::uint32_t i) { return plist_array_get_item(root, i); };
    if (*op == kOpCall && size == 4) {
        message.kind = MessageKind::Call;
        OV_TRY_ASSIGN(id, uintOf(item(1)));
        OV_TRY_ASSIGN(selector, textOf(item(2)));
        OV_TRY_ASSIGN(values, decoder.values(item(3)));
        message.id = id;
        message.selector = std::move(selector);
        message.values = std::move(values);
    } else if (*op == kOpReply && size == 3) {
        message.kind = MessageKind::Reply;
        OV_TRY_ASSIGN(id, uintOf(item(1)));
        OV_TRY_ASSIGN(values, decoder.values(item(2)));
        message.id = id;
        message.values = std::move(values);
    } else if (*op == kOpDrop && size == 3) {
        message.kind = MessageKind::Drop;
        OV_TRY_ASSIGN(id, uintOf(item(1)));
        OV_TRY_ASSIGN(error, decoder.value(item(2)));
        if (!error.asError())
            return bad("a dropped reply without an error record");
        message.id = id;
        message.error = *error.asError();
    } else if (*op == kOpInvalidated && size == 1) {
        message.kind = MessageKind::Invalidated;
    } else if (*op == kOpGreeting && size == 2) {
        message.kind = MessageKind::Greeting;
        auto token = dataBytes(item(1));
        if (!token || token->size() != kGreetingTokenSize)
            return bad(fmt::format("a greeting without a token of {} bytes", kGreetingTokenSize));
        message.values.push_back(WireValue(ov::Data(token->begin(), token->end())));
    } else {
        return bad(fmt::format("an unknown message '{}' with {} items", *op, size));
    }
    if ((message.kind == MessageKind::Reply || message.kind == MessageKind::Drop) && message.id == 0)
        return bad("a reply to call 0");
    if (decoder.used() != descriptors.size())
        return bad(fmt::format("{} file descriptors received for {} descriptor values", descriptors.size(),
                               decoder.used()));
    return message;
}

}  // namespace

Expected<EncodedFrame> encodeFrame(const Message& message, const FrameLimits& limits)
{
    EncodedFrame frame;
    OV_TRY_ASSIGN(root, encodeMessage(message, frame.descriptors));
    char* body = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root.get(), &body, &length);
    std::unique_ptr<char, void (*)(char*)> owned(body, plist_to_bin_free);
    if (!body || length == 0)
        return failXpc(XpcErrorCode::Encoding, "the property-list writer failed");
    if (length > limits.maxFrameBytes)
        return failXpc(XpcErrorCode::Encoding,
                       fmt::format("a message of {} bytes is over the limit of {}", length, limits.maxFrameBytes));
    frame.bytes.resize(kFrameHeaderSize + length);
    frame.bytes[0] = static_cast<std::uint8_t>(length >> 24);
    frame.bytes[1] = static_cast<std::uint8_t>(length >> 16);
    frame.bytes[2] = static_cast<std::uint8_t>(length >> 8);
    frame.bytes[3] = static_cast<std::uint8_t>(length);
    std::memcpy(frame.bytes.data() + kFrameHeaderSize, body, length);
    return frame;
}

Expected<std::uint32_t> frameBodyLength(std::span<const std::uint8_t, kFrameHeaderSize> header, const FrameLimits& limits)
{
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (length == 0)
        return bad("an empty frame");
    if (length > limits.maxFrameBytes)
        return bad(fmt::format("a frame of {} bytes is over the limit of {}", length, limits.maxFrameBytes));
    return length;
}

Expected<Message> decodeFrameBody(std::span<const std::uint8_t> body, std::vector<FileDescriptor> descriptors,
                                  const FrameLimits& limits)
{
    if (body.size() > limits.maxFrameBytes)
        return bad(fmt::format("a frame of {} bytes is over the limit of {}", body.size(), limits.maxFrameBytes));
    OV_TRY(validateBinaryPlist(body, BinaryPlistLimits{limits.maxDepth, limits.maxNodes}));
    plist_t parsed = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(body.data()), static_cast<std::uint32_t>(body.size()), &parsed);
    if (!parsed)
        return bad("not a property list");
    PlistPtr root(parsed);
    return decodeMessage(root.get(), descriptors);
}

}  // namespace ov::xpc
