/*
 * Turns messages into length-prefixed frames and frames back into messages. On the way out,
 * encodeFrame has an Encoder walk the message into a property-list writer while descriptors gather
 * in a side vector, then fills in the length. On the way in, frameBodyLength checks the header,
 * and decodeFrameBody bounds and validates the body before a Decoder walks it. The two walks
 * mirror each other in tags, item order and the depth-first order of descriptors, so a change to
 * one needs the matching change in the other. Sending failures carry the code Encoding, receiving
 * failures BadFrame, and no state outlives a call.
 */
#include "platform/xpc/FrameCodec.h"

#include "platform/plist/Utf8.h"
#include "platform/xpc/BinaryPlistReader.h"
#include "platform/xpc/BinaryPlistValidator.h"
#include "platform/xpc/BinaryPlistWriter.h"
#include "platform/xpc/XpcError.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <memory>

namespace ov::xpc {
namespace {

// The tags of the wire values and the message kinds. Texts travel as data holding their UTF-8
// bytes (property-list strings are ASCII or UTF-16, and some readers cut them at a NUL).
constexpr std::string_view kTagNull = "n";
// Both directions compare against these same constants, so changing a letter breaks exchanges with
// a peer that still uses the old one. Tags must stay distinct, because the tag alone tells apart
// values with the same payload, such as a string, data, a file URL and an endpoint, which all
// carry one data item.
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

// The kind is the first item of the message's root array, whereas a tag is the first item of a
// value's own array.
constexpr std::string_view kOpCall = "call";
constexpr std::string_view kOpReply = "reply";
constexpr std::string_view kOpDrop = "drop";
constexpr std::string_view kOpInvalidated = "invalidated";
constexpr std::string_view kOpGreeting = "greeting";

// The token of a greeting's values, if they are exactly one token.
std::optional<std::span<const std::uint8_t>> greetingToken(const WireArray& values)
{
    // The size is tested first, so values[0] is never read from an empty list.
    if (values.size() != 1 || !values[0].asData() || values[0].asData()->size() != kGreetingTokenSize)
        return std::nullopt;
    // The span points into the Data inside `values`, so it is usable only while that array lives
    // unchanged. encodeMessage relies on this: the message outlives the writer's use of the bytes.
    return std::span<const std::uint8_t>(*values[0].asData());
}

// ---- encoding ----

class Encoder {
public:
    using Index = BinaryPlistWriter::Index;

    // Both references belong to the caller and must outlive the encoder. Descriptors go to the
    // vector instead of the writer because they travel beside the bytes.
    Encoder(BinaryPlistWriter& writer, std::vector<FileDescriptor>& descriptors)
        : writer_(writer), descriptors_(descriptors)
    {
    }

    // Appends `value` to `parent` as a tagged array. The writer keeps references to the bytes
    // of `value`, which outlives the encoding.
    Expected<void> value(Index parent, const WireValue& value)
    {
        // The array is added before its contents, and items are appended in call order, so the tag
        // must be the first thing put in it. An unsigned 7 becomes ["u", 7], and a null is just
        // ["n"].
        const Index array = writer_.addArray(parent);
        switch (value.kind()) {
        case WireKind::Null: tag(array, kTagNull); break;
        case WireKind::Boolean:
            tag(array, kTagBoolean);
            writer_.addBoolean(array, *value.asBool());
            break;
        case WireKind::Integer:
            tag(array, kTagInteger);
            // The writer takes unsigned bits, so the sign survives only through the tag. -1 is
            // written as 18446744073709551615 under "i", and the decoder casts it back to -1; the
            // same bits under "u" stay the large number.
            writer_.addInteger(array, std::bit_cast<std::uint64_t>(*value.asInteger()));
            break;
        case WireKind::Unsigned:
            tag(array, kTagUnsigned);
            writer_.addInteger(array, *value.asUnsigned());
            break;
        case WireKind::Real:
            tag(array, kTagReal);
            writer_.addReal(array, *value.asReal());
            break;
        case WireKind::String:
            tag(array, kTagString);
            // OV_TRY leaves at the first failure, with the writer and the descriptor vector partly
            // filled. That does no harm, because encodeFrame then returns the error and drops
            // both.
            OV_TRY(text(array, *value.asString()));
            break;
        case WireKind::Data:
            tag(array, kTagData);
            bytes(array, *value.asData());
            break;
        case WireKind::Date:
            tag(array, kTagDate);
            writer_.addReal(array, value.asDate()->sinceReferenceDate);
            break;
        case WireKind::Array:
            tag(array, kTagArray);
            for (const WireValue& element : *value.asArray())
                OV_TRY(this->value(array, element));
            break;
        case WireKind::Dictionary:
            tag(array, kTagDictionary);
            OV_TRY(entries(array, *value.asDictionary()));
            break;
        case WireKind::FileURL: {
            tag(array, kTagFileURL);
            const std::string& path = value.asFileURL()->path.native();
            // The path goes through bytes(), not text(), because a Linux file name may hold bytes
            // that are not UTF-8. The decoder likewise skips the UTF-8 check for file URLs.
            bytes(array, std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
            break;
        }
        case WireKind::Error:
            OV_TRY(error(array, *value.asError()));
            break;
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
            // Both checks come before the push, so the vector holds only valid descriptors and at
            // most kMaxDescriptorsPerFrame of them. With 16 already collected, the next one fails
            // the whole message.
            if (!value.asFileDescriptor()->isValid())
                return failXpc(XpcErrorCode::Encoding, "an empty file descriptor cannot be sent");
            if (descriptors_.size() == kMaxDescriptorsPerFrame)
                return failXpc(XpcErrorCode::Encoding,
                               fmt::format("more than {} file descriptors in one message", kMaxDescriptorsPerFrame));
            tag(array, kTagDescriptor);
            // The value's array holds the tag and nothing else. Which descriptor it means follows
            // from its position alone: the second "h" met in the walk is descriptors_[1], so the
            // push order must match the order in which the decoder visits values.
            descriptors_.push_back(*value.asFileDescriptor());
            break;
        }
        return {};
    }

    // The items of an error record's tagged array (which `array` is).
    Expected<void> error(Index array, const ErrorRecord& record)
    {
        // The caller adds the array so that one routine serves both an error nested in a value and
        // the record of a Drop message.
        tag(array, kTagError);
        OV_TRY(text(array, record.domain));
        writer_.addInteger(array, std::bit_cast<std::uint64_t>(record.code));
        // Empty user info is left out, so a record has three items, or four with user info. The
        // decoder accepts exactly these two sizes and reads a missing fourth item as an empty
        // dictionary.
        if (!record.userInfo.empty()) {
            const Index userInfo = writer_.addArray(array);
            tag(userInfo, kTagDictionary);
            OV_TRY(entries(userInfo, record.userInfo));
        }
        return {};
    }

    void tag(Index array, std::string_view name) { writer_.addAscii(array, name); }

    void bytes(Index array, std::span<const std::uint8_t> content) { writer_.addData(array, content); }

    // Checking here makes bad text fail at the sender with Encoding. Otherwise the peer's textOf
    // would reject the frame as BadFrame.
    Expected<void> text(Index array, std::string_view content)
    {
        if (!isValidUtf8(content))
            return failXpc(XpcErrorCode::Encoding, "a string that is not UTF-8 cannot be sent");
        bytes(array, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
        return {};
    }

    // Keys and values alternate directly in the enclosing array, after its tag or class name:
    // {"k": 7u} becomes ["d", "k", ["u", 7]]. The keys are bare data without a tag, since they can
    // only be text.
    Expected<void> entries(Index array, const WireDictionary& dictionary)
    {
        for (const auto& [key, element] : dictionary) {
            OV_TRY(text(array, key));
            OV_TRY(value(array, element));
        }
        return {};
    }

private:
    BinaryPlistWriter& writer_;
    std::vector<FileDescriptor>& descriptors_;
};

Expected<void> encodeMessage(BinaryPlistWriter& writer, const Message& message,
                             std::vector<FileDescriptor>& descriptors)
{
    // The encoder fills `descriptors` as it goes, in the order the values are visited.
    Encoder encoder(writer, descriptors);
    const auto root = writer.addArray(BinaryPlistWriter::kNoParent);
    // Adds the list of values as the next item of the root, so it must run after the kind, id and
    // selector have been added. The list itself has no tag; its elements do.
    auto valuesArray = [&]() -> Expected<void> {
        const auto values = writer.addArray(root);
        for (const WireValue& element : message.values)
            OV_TRY(encoder.value(values, element));
        return {};
    };
    switch (message.kind) {
    case MessageKind::Call:
        encoder.tag(root, kOpCall);
        writer.addInteger(root, message.id);
        OV_TRY(encoder.text(root, message.selector));
        OV_TRY(valuesArray());
        break;
    case MessageKind::Reply:
        encoder.tag(root, kOpReply);
        writer.addInteger(root, message.id);
        OV_TRY(valuesArray());
        break;
    case MessageKind::Drop:
        encoder.tag(root, kOpDrop);
        writer.addInteger(root, message.id);
        // The record is written as an ordinary tagged error value, which lets the decoder read it
        // with value().
        OV_TRY(encoder.error(writer.addArray(root), message.error));
        break;
    case MessageKind::Invalidated: encoder.tag(root, kOpInvalidated); break;
    case MessageKind::Greeting: {
        auto token = greetingToken(message.values);
        if (!token)
            return failXpc(XpcErrorCode::Encoding, fmt::format("a greeting holds one token of {} bytes", kGreetingTokenSize));
        encoder.tag(root, kOpGreeting);
        // The token is a bare data item of the root, not a tagged value in a list. A greeting is
        // therefore always two items long, and the decoder wraps the token into a Data value
        // again.
        encoder.bytes(root, *token);
        break;
    }
    }
    return {};
}

// ---- decoding ----

std::unexpected<ov::Error> bad(std::string reason)
{
    // The result converts to an Expected of whatever type the caller returns, so the helpers below
    // can share it.
    return failXpc(XpcErrorCode::BadFrame, std::move(reason));
}

using Kind = BinaryPlistReader::Kind;

// Reads nodes through the reader and hands out descriptors in the order their values are met. One
// decoder must serve the whole message, because its position in the descriptor list carries over
// from one value to the next.
class Decoder {
public:
    Decoder(const BinaryPlistReader& reader, std::vector<FileDescriptor>& descriptors)
        : reader_(reader), descriptors_(descriptors)
    {
    }

    // A tag or a message kind: ASCII text (UTF-16 text only when it is ASCII too).
    std::optional<std::string> plainString(std::size_t node) const
    {
        const Kind kind = reader_.kind(node);
        if (kind == Kind::Ascii) {
            const auto bytes = reader_.bytes(node);
            return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        if (kind != Kind::Utf16)
            return std::nullopt;
        const auto units = reader_.bytes(node);
        std::string text;
        // Units are big-endian byte pairs: 00 62 gives 0x62, which is "b". A unit outside ASCII
        // becomes '?', which occurs in no tag or kind, so such text is refused as unknown instead
        // of being cut down to a valid name.
        for (std::size_t i = 0; i + 1 < units.size(); i += 2) {
            const unsigned unit = (unsigned{units[i]} << 8) | units[i + 1];
            text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
        }
        return text;
    }

    std::optional<std::span<const std::uint8_t>> dataBytes(std::size_t node) const
    {
        if (reader_.kind(node) != Kind::Data)
            return std::nullopt;
        // The span refers to the reader's bytes; callers that keep the content copy it.
        return reader_.bytes(node);
    }

    Expected<std::string> textOf(std::size_t node) const
    {
        auto bytes = dataBytes(node);
        if (!bytes)
            return bad("text that is not encoded as data");
        std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        if (!isValidUtf8(text))
            return bad("text that is not UTF-8");
        return text;
    }

    Expected<std::uint64_t> uintOf(std::size_t node) const
    {
        // Kinds are matched strictly, here and in realOf: an integer where a real is expected is
        // an error, not a conversion.
        if (reader_.kind(node) != Kind::Integer)
            return bad("an integer was expected");
        return reader_.integer(node);
    }

    Expected<double> realOf(std::size_t node) const
    {
        if (reader_.kind(node) != Kind::Real)
            return bad("a real was expected");
        return reader_.real(node);
    }

    // The validator has bounded the depth, so recursion here is bounded too.
    Expected<WireValue> value(std::size_t node)
    {
        if (reader_.kind(node) != Kind::Array)
            return bad("a value that is not a tagged array");
        const std::size_t size = reader_.count(node);
        // An empty array has no item 0, so the size is tested before the item is read. The string
        // owns the text that the `tag` view below refers to and must stay alive as long as the
        // view.
        auto tagText = size > 0 ? plainString(reader_.item(node, 0)) : std::nullopt;
        if (!tagText)
            return bad("a value without a tag");
        const std::string_view tag = *tagText;
        auto item = [&](std::size_t i) { return reader_.item(node, i); };
        // The count includes the tag, so a boolean has 2 items and a null 1. It has to run before
        // item(1) is used, because a short array has no such item.
        auto exactly = [&](std::size_t count) -> Expected<void> {
            if (size != count)
                return bad(fmt::format("a '{}' value with {} items", displayableUtf8(tag), size));
            return {};
        };
        if (tag == kTagNull) {
            OV_TRY(exactly(1));
            return WireValue();
        }
        if (tag == kTagBoolean) {
            OV_TRY(exactly(2));
            if (reader_.kind(item(1)) != Kind::Boolean)
                return bad("a boolean was expected");
            return WireValue(reader_.boolean(item(1)));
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
            // The tag was read from item 0, so size is at least 1 and the subtraction cannot wrap.
            array.reserve(size - 1);
            for (std::size_t i = 1; i < size; ++i) {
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
            // Needed before item(1) is read, and it also keeps size - from in entries() from
            // wrapping when `from` is 2.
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
                // value() accepts a value of another kind here, so the kind must be checked before
                // the dictionary is moved out.
                if (!userInfo.asDictionary())
                    return bad("an error's user info that is not a dictionary");
                record.userInfo = std::move(*userInfo.asDictionary());
            }
            return WireValue(std::move(record));
        }
        if (tag == kTagDescriptor) {
            OV_TRY(exactly(1));
            // A message with two "h" values and one received descriptor fails at the second. The
            // opposite case, descriptors left over, is caught at the end of decodeMessage.
            if (next_ >= descriptors_.size())
                return bad("more file descriptor values than descriptors received");
            return WireValue(descriptors_[next_++]);
        }
        return bad(fmt::format("unknown value tag '{}'", displayableUtf8(tag)));
    }

    Expected<WireDictionary> entries(std::size_t node, std::size_t from, std::size_t size)
    {
        // `from` skips what precedes the first key: 1 for a dictionary's tag, 2 for a coded
        // object's tag and class name. A dictionary of size 5 has 4 items left, two pairs; one of
        // size 4 has a key without its value and is refused.
        if ((size - from) % 2 != 0)
            return bad("a dictionary with a key and no value");
        WireDictionary dictionary;
        for (std::size_t i = from; i < size; i += 2) {
            OV_TRY_ASSIGN(key, textOf(reader_.item(node, i)));
            // A repeated key is refused, so neither of two conflicting values silently wins. The
            // test comes before the value is decoded and before the key is moved away.
            if (dictionary.find(key))
                return bad("a dictionary with a repeated key");
            OV_TRY_ASSIGN(element, value(reader_.item(node, i + 1)));
            dictionary.set(std::move(key), std::move(element));
        }
        return dictionary;
    }

    // Reads a message's untagged list, so elements start at index 0, unlike an "a" value, whose
    // item 0 is the tag.
    Expected<WireArray> values(std::size_t node)
    {
        if (reader_.kind(node) != Kind::Array)
            return bad("a value list that is not an array");
        WireArray array;
        const std::size_t size = reader_.count(node);
        array.reserve(size);
        for (std::size_t i = 0; i < size; ++i) {
            OV_TRY_ASSIGN(element, value(reader_.item(node, i)));
            array.push_back(std::move(element));
        }
        return array;
    }

    std::size_t used() const { return next_; }

private:
    const BinaryPlistReader& reader_;
    std::vector<FileDescriptor>& descriptors_;
    // Index of the next descriptor to hand out, which is also the number handed out so far.
    std::size_t next_ = 0;
};

Expected<Message> decodeMessage(const BinaryPlistReader& reader, std::vector<FileDescriptor>& descriptors)
{
    const std::size_t root = reader.top();
    if (reader.kind(root) != Kind::Array || reader.count(root) == 0)
        return bad("a message that is not a non-empty array");
    const std::size_t size = reader.count(root);
    Decoder decoder(reader, descriptors);
    auto op = decoder.plainString(reader.item(root, 0));
    if (!op)
        return bad("a message without a kind");
    Message message;
    auto item = [&](std::size_t i) { return reader.item(root, i); };
    // Kind and item count are tested together, so a known kind of the wrong length, such as a
    // "reply" with 4 items, ends in the last branch as an unknown message. That also makes the
    // fixed item indexes in each branch valid.
    if (*op == kOpCall && size == 4) {
        message.kind = MessageKind::Call;
        OV_TRY_ASSIGN(id, decoder.uintOf(item(1)));
        OV_TRY_ASSIGN(selector, decoder.textOf(item(2)));
        OV_TRY_ASSIGN(values, decoder.values(item(3)));
        message.id = id;
        message.selector = std::move(selector);
        message.values = std::move(values);
    } else if (*op == kOpReply && size == 3) {
        message.kind = MessageKind::Reply;
        OV_TRY_ASSIGN(id, decoder.uintOf(item(1)));
        OV_TRY_ASSIGN(values, decoder.values(item(2)));
        message.id = id;
        message.values = std::move(values);
    } else if (*op == kOpDrop && size == 3) {
        message.kind = MessageKind::Drop;
        OV_TRY_ASSIGN(id, decoder.uintOf(item(1)));
        OV_TRY_ASSIGN(error, decoder.value(item(2)));
        // value() would accept any kind here, and the dereference below needs an error record.
        if (!error.asError())
            return bad("a dropped reply without an error record");
        message.id = id;
        message.error = *error.asError();
    } else if (*op == kOpInvalidated && size == 1) {
        message.kind = MessageKind::Invalidated;
    } else if (*op == kOpGreeting && size == 2) {
        message.kind = MessageKind::Greeting;
        auto token = decoder.dataBytes(item(1));
        if (!token || token->size() != kGreetingTokenSize)
            return bad(fmt::format("a greeting without a token of {} bytes", kGreetingTokenSize));
        message.values.push_back(WireValue(ov::Data(token->begin(), token->end())));
    } else {
        return bad(fmt::format("an unknown message '{}' with {} items", displayableUtf8(*op), size));
    }
    // Id 0 marks a call that expects no reply, so no answer can refer to it. A Call with id 0 is
    // valid and passes.
    if ((message.kind == MessageKind::Reply || message.kind == MessageKind::Drop) && message.id == 0)
        return bad("a reply to call 0");
    // Every descriptor must belong to a value. Two descriptors with a single "h" value fail here,
    // as does a greeting or an "invalidated" that arrives with any descriptor.
    if (decoder.used() != descriptors.size())
        return bad(fmt::format("{} file descriptors received for {} descriptor values", descriptors.size(),
                               decoder.used()));
    return message;
}

}  // namespace

Expected<EncodedFrame> encodeFrame(const Message& message, const FrameLimits& limits)
{
    EncodedFrame frame;
    BinaryPlistWriter writer;
    OV_TRY(encodeMessage(writer, message, frame.descriptors));
    // The writer still refers to the message's bytes, so `message` must be alive and unchanged
    // until this call. The argument leaves room for the header in front of the body, which is why
    // the header size is subtracted next.
    frame.bytes = writer.write(kFrameHeaderSize);
    const std::size_t length = frame.bytes.size() - kFrameHeaderSize;
    // maxFrameBytes is a 32-bit number, so a length that passes this test fits the four header
    // bytes without loss. A body of 300 bytes gives 00 00 01 2c.
    if (length > limits.maxFrameBytes)
        return failXpc(XpcErrorCode::Encoding,
                       fmt::format("a message of {} bytes is over the limit of {}", length, limits.maxFrameBytes));
    frame.bytes[0] = static_cast<std::uint8_t>(length >> 24);
    frame.bytes[1] = static_cast<std::uint8_t>(length >> 16);
    frame.bytes[2] = static_cast<std::uint8_t>(length >> 8);
    frame.bytes[3] = static_cast<std::uint8_t>(length);
    return frame;
}

Expected<std::uint32_t> frameBodyLength(std::span<const std::uint8_t, kFrameHeaderSize> header, const FrameLimits& limits)
{
    // Each byte is widened to 32 unsigned bits before shifting; as a plain int, a first byte of
    // 0x80 or more would be shifted into the sign bit. With the default limit, 01 00 00 00
    // (16777216) is just accepted and 01 00 00 01 is refused.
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
    // Checked again here, since this function can be called without frameBodyLength.
    if (body.size() > limits.maxFrameBytes)
        return bad(fmt::format("a frame of {} bytes is over the limit of {}", body.size(), limits.maxFrameBytes));
    // Must come before the reader is built: the Decoder recurses and reserves space by the counts
    // it finds, relying on the depth and node limits enforced here.
    OV_TRY(validateBinaryPlist(body, BinaryPlistLimits{limits.maxDepth, limits.maxNodes}));
    return decodeMessage(BinaryPlistReader(body), descriptors);
}

}  // namespace ov::xpc
