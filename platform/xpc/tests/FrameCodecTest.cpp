/*
 * Exercises the path of a message into bytes and back: encodeFrame turns a Message into a header,
 * a binary property list body and a separate list of descriptors, and decodeFrameBody turns the
 * body and that list into a Message again. Small helpers build calls, strip the header and
 * assemble raw property lists byte by byte. The tests show that values and message kinds survive
 * the trip, with libplist as an independent reader and writer, and that bad input fails with a set
 * error code. Failures are also matched by a piece of their reason text, so rewording an error in
 * the codec breaks tests here.
 */
#include "platform/xpc/BinaryPlistValidator.h"
#include "platform/xpc/FrameCodec.h"
#include "platform/xpc/XpcError.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace ov::xpc {
namespace {

// The span points into the frame's own bytes, so the frame must outlive it; pass a named frame,
// not a temporary.
std::span<const std::uint8_t> bodyOf(const EncodedFrame& frame)
{
    return std::span(frame.bytes).subspan(kFrameHeaderSize);
}

// The selector is fixed, as the tests that use this care about the values; the id only has to come
// back unchanged.
Message callOf(WireArray values, std::uint64_t id = 7)
{
    return Message{MessageKind::Call, id, "check:withReply:", std::move(values), {}};
}

// An encoding failure is returned in the same form as a decoding failure, so a caller tells them
// apart by the error code. Both directions run under the same limits.
Expected<Message> roundTrip(const Message& message, const FrameLimits& limits = {})
{
    auto frame = encodeFrame(message, limits);
    if (!frame)
        return std::unexpected(frame.error());
    return decodeFrameBody(bodyOf(*frame), frame->descriptors, limits);
}

// A binary property list put together by hand from raw objects, with 1-byte offsets and
// references, for shapes no writer produces.
std::vector<std::uint8_t> handMadePlist(const std::vector<std::vector<std::uint8_t>>& objects, std::uint8_t top = 0)
{
    std::vector<std::uint8_t> bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint8_t> offsets;
    for (const auto& object : objects) {
        // The offset is taken before the object is appended, so it marks the object's first byte.
        // It is cut to 8 bits, so everything before the trailer has to stay below 256 bytes.
        offsets.push_back(static_cast<std::uint8_t>(bytes.size()));
        bytes.insert(bytes.end(), object.begin(), object.end());
    }
    const std::uint8_t tableOffset = static_cast<std::uint8_t>(bytes.size());
    bytes.insert(bytes.end(), offsets.begin(), offsets.end());
    std::uint8_t trailer[32] = {};
    // Bytes 6 and 7 give the width of an offset and of a reference. The object count, top object
    // and table offset are 8-byte big-endian numbers, so setting their last byte is enough. For
    // the single object {0xA1, 0x00}, the object lies at 8 and the table at 10, giving count 1,
    // top 0 and table offset 10.
    trailer[6] = 1;
    trailer[7] = 1;
    trailer[15] = static_cast<std::uint8_t>(objects.size());
    trailer[23] = top;
    trailer[31] = tableOffset;
    bytes.insert(bytes.end(), trailer, trailer + 32);
    return bytes;
}

// Depth counts the arrays around the string: nested(0) is the bare "leaf" and nested(2) is
// [["leaf"]].
WireValue nested(int depth)
{
    WireValue value = "leaf";
    for (int i = 0; i < depth; ++i)
        value = WireArray{value};
    return value;
}

TEST(XpcFrameCodecTest, EveryKindComesBackAsItself)
{
    // A path is raw bytes to the file system and has to survive even when it is not UTF-8, whereas
    // a plain string like this fails to encode.
    const std::string notUtf8Path = "/tmp/caf\xe9/\xff";
    const struct {
        const char* name;
        WireValue value;
    } cases[] = {
        {"null", WireValue()},
        {"true", true},
        {"false", false},
        {"negative", std::int64_t{-5}},
        {"int64 min", std::numeric_limits<std::int64_t>::min()},
        {"unsigned max", std::numeric_limits<std::uint64_t>::max()},
        {"unsigned small", std::uint64_t{3}},
        {"real", 0.1},
        {"real not a float", 1e300},
        {"string non-ASCII with NUL", std::string("h\xc3\xa9llo\0x", 8)},
        {"empty string", ""},
        {"data", ov::Data{0, 1, 255}},
        {"empty data", ov::Data{}},
        {"date", ov::Date{700000000.25}},
        {"array", WireArray{1, "two", WireArray{}}},
        {"dictionary keeps order", WireDictionary{{"z", 1}, {"a", WireValue()}, {"m", WireDictionary{}}}},
        {"file URL not UTF-8", FileURL{notUtf8Path}},
        {"error", ErrorRecord::from(ov::Error{"OrvantaHelperTool.MoveFile", 1, "Quarantine path exists"})},
        {"error without user info", ErrorRecord{"NSPOSIXErrorDomain", 13, {}}},
        {"coded object", CodedObject{"OVInfectedItem", {{"path", FileURL{"/x"}}, {"state", 1}}}},
        {"endpoint", Endpoint{"com.example.service"}},
    };
    // Each value travels alone in its own call, so a failure names one kind. The kind is compared
    // besides the value: std::uint64_t{3} has to come back as unsigned, not as a signed 3.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = roundTrip(callOf({c.value}));
        ASSERT_TRUE(decoded) << decoded.error().reason;
        ASSERT_EQ(decoded->values.size(), 1u);
        EXPECT_EQ(decoded->values[0], c.value);
        EXPECT_EQ(decoded->values[0].kind(), c.value.kind());
    }
}

// The Full Disk Access probe's errors carry their sentence as the localized description, every
// other error under "Error reason"; both come back as the same error.
TEST(XpcFrameCodecTest, AnErrorsSentenceTravelsUnderItsDomainsKey)
{
    const struct {
        ov::Error error;
        const char* key;
    } cases[] = {
        {{"FDA Error", 121, "Looks like Full Disk Access was denied."}, "NSLocalizedDescription"},
        {{"OrvantaHelperTool.MoveFile", 1, "Quarantine path exists"}, "Error reason"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const ErrorRecord record = ErrorRecord::from(c.error);
        // One entry means the sentence is stored under a single key, not under both.
        ASSERT_EQ(record.userInfo.size(), 1u);
        const WireValue* sentence = record.userInfo.find(c.key);
        ASSERT_TRUE(sentence && sentence->asString());
        EXPECT_EQ(*sentence->asString(), c.error.reason);
        auto decoded = roundTrip(callOf({record}));
        ASSERT_TRUE(decoded) << decoded.error().reason;
        ASSERT_TRUE(decoded->values[0].asError());
        EXPECT_EQ(decoded->values[0].asError()->toError(), c.error);
    }
}

// The fields stand in the order kind, id, selector, values, error, and each message fills in what
// its kind carries. Whole messages are compared, so a filled field lost on the way shows up
// whatever the kind.
TEST(XpcFrameCodecTest, MessageKindsComeBackAsThemselves)
{
    const Message messages[] = {
        callOf({1, "a"}, 0),
        Message{MessageKind::Reply, 9, {}, {WireValue(), true}, {}},
        Message{MessageKind::Drop, 9, {}, {}, ErrorRecord::from(ov::Error{"ov.xpc", 4, "dropped"})},
        Message{MessageKind::Invalidated, 0, {}, {}, {}},
        Message{MessageKind::Greeting, 0, {}, {ov::Data(kGreetingTokenSize, 0xa5)}, {}},
    };
    for (const Message& message : messages) {
        SCOPED_TRACE(static_cast<int>(message.kind));
        auto decoded = roundTrip(message);
        ASSERT_TRUE(decoded) << decoded.error().reason;
        EXPECT_EQ(*decoded, message);
    }
}

// The frames are binary property lists as a general reader and writer see them: what the frame
// writer makes, libplist parses and writes again in its own way, and what libplist wrote decodes
// into the same message, also where counts, references and offsets need more than one byte.
TEST(XpcFrameCodecTest, FramesAreBinaryPropertyListsThatLibplistReadsAndWrites)
{
    // 70,000 objects are more than a 2-byte reference can number (65,536). The values all differ,
    // so a writer that merges equal objects cannot shrink the table, and the shift by 33 makes two
    // thirds of them too big for 32 bits.
    WireArray many;
    for (std::int64_t i = 0; i < 70'000; ++i)
        many.push_back(i % 3 == 0 ? WireValue(-i) : WireValue(static_cast<unsigned long long>(i) << 33));
    const struct {
        const char* name;
        Message message;
    } cases[] = {
        {"small call", callOf({"Orvanta 3.5(9317)/1.0.0 27000.1", true, 0.5})},
        {"long texts and counts over 14",
         callOf({std::string(300, 'x'), ov::Data(40, 1),
                 WireArray{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}})},
        {"extremes", callOf({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(),
                             std::int64_t{-1}, 1e300, ov::Date{-1.5}, WireValue()})},
        {"wide references and offsets", callOf({many, ov::Data(100'000, 7)})},
        {"drop", Message{MessageKind::Drop, 3, {}, {}, ErrorRecord::from(ov::Error{"ov.xpc", 4, "dropped"})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = encodeFrame(c.message, {});
        ASSERT_TRUE(frame) << frame.error().reason;
        const auto body = bodyOf(*frame);
        plist_t parsed = nullptr;
        // The result is read from the pointer, which starts as null so that a failed parse is
        // caught by the assertion below.
        plist_from_bin(reinterpret_cast<const char*>(body.data()), static_cast<std::uint32_t>(body.size()), &parsed);
        ASSERT_NE(parsed, nullptr);
        char* rewritten = nullptr;
        std::uint32_t length = 0;
        plist_to_bin(parsed, &rewritten, &length);
        // The tree is freed before the next assertion, because a failing ASSERT returns from the
        // test at once and would leak it.
        plist_free(parsed);
        ASSERT_NE(rewritten, nullptr);
        // The bytes are copied into a vector so that libplist's buffer can go back through its own
        // free function before anything is asserted.
        const std::vector<std::uint8_t> theirs(rewritten, rewritten + length);
        plist_to_bin_free(rewritten);
        auto decoded = decodeFrameBody(theirs, {}, {});
        ASSERT_TRUE(decoded) << decoded.error().reason;
        EXPECT_EQ(*decoded, c.message);
        // The frame writer's own bytes are decoded too, so a fault that libplist's rewriting would
        // hide still shows.
        auto ours = decodeFrameBody(body, {}, {});
        ASSERT_TRUE(ours) << ours.error().reason;
        EXPECT_EQ(*ours, c.message);
    }
}

TEST(XpcFrameCodecTest, DescriptorsTravelBesideTheBytesInOrder)
{
    int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int second = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The string between the two descriptors keeps value positions and descriptor positions apart:
    // the second descriptor is value 2 but entry 1 of the frame's list.
    Message message = callOf({FileDescriptor::adopt(first), "x", FileDescriptor::adopt(second)});
    auto frame = encodeFrame(message, {});
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->descriptors.size(), 2u);
    // The numbers are equal to those opened above, so encoding passes the same descriptors on
    // rather than duplicating them.
    EXPECT_EQ(frame->descriptors[0].get(), first);
    EXPECT_EQ(frame->descriptors[1].get(), second);

    auto decoded = decodeFrameBody(bodyOf(*frame), frame->descriptors, {});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->values[0].asFileDescriptor()->get(), first);
    EXPECT_EQ(decoded->values[2].asFileDescriptor()->get(), second);

    // The count has to match exactly in both directions: one descriptor for two values is refused
    // here, and three for two below.
    auto missing = decodeFrameBody(bodyOf(*frame), {frame->descriptors[0]}, {});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().reason.find("more file descriptor values"), std::string::npos);
    auto extra = decodeFrameBody(bodyOf(*frame),
                                 {frame->descriptors[0], frame->descriptors[1], frame->descriptors[0]}, {});
    ASSERT_FALSE(extra);
    EXPECT_NE(extra.error().reason.find("3 file descriptors received for 2"), std::string::npos);
}

TEST(XpcFrameCodecTest, UnsendableValuesFailToEncode)
{
    // One more than a frame may carry. A single dup is enough, as the array repeats the same value
    // 17 times and repeats count separately.
    WireArray tooMany(kMaxDescriptorsPerFrame + 1, WireValue(FileDescriptor::adopt(::dup(0))));
    const struct {
        const char* name;
        Message message;
        FrameLimits limits;
        const char* reason;
    } cases[] = {
        {"string not UTF-8", callOf({"caf\xe9"}), {}, "not UTF-8"},
        {"key not UTF-8", callOf({WireDictionary{{"\xff", 1}}}), {}, "not UTF-8"},
        {"selector not UTF-8", Message{MessageKind::Call, 0, "\xc3", {}, {}}, {}, "not UTF-8"},
        {"over the limit", callOf({ov::Data(300, 1)}), FrameLimits{.maxFrameBytes = 200}, "over the limit of 200"},
        {"empty descriptor", callOf({FileDescriptor()}), {}, "empty file descriptor"},
        {"too many descriptors", callOf(tooMany), {}, "more than 16 file descriptors"},
        {"greeting without a token", Message{MessageKind::Greeting, 0, {}, {}, {}}, {}, "one token of 16 bytes"},
        {"greeting with a short token", Message{MessageKind::Greeting, 0, {}, {ov::Data(15, 1)}, {}}, {},
         "one token of 16 bytes"},
    };
    // Whatever the cause, the sender sees the Encoding code; only the reason text tells the cases
    // apart.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = encodeFrame(c.message, c.limits);
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error().domain, kXpcErrorDomain);
        EXPECT_EQ(frame.error().code, static_cast<std::int64_t>(XpcErrorCode::Encoding));
        EXPECT_NE(frame.error().reason.find(c.reason), std::string::npos) << frame.error().reason;
    }
}

TEST(XpcFrameCodecTest, HeaderLengthIsCheckedBeforeAnyAllocation)
{
    // The header is a big-endian length and the limit is inclusive: 0x03E8 is 1000 and passes,
    // 0x03E9 is 1001 and fails. Zero is refused as well, since no message has an empty body.
    const FrameLimits limits{.maxFrameBytes = 1000};
    const struct {
        std::array<std::uint8_t, 4> header;
        bool accepted;
    } cases[] = {
        {{0, 0, 0, 0}, false},
        {{0, 0, 0x03, 0xE8}, true},
        {{0, 0, 0x03, 0xE9}, false},
        {{0xFF, 0xFF, 0xFF, 0xFF}, false},
    };
    for (const auto& c : cases) {
        auto length = frameBodyLength(c.header, limits);
        EXPECT_EQ(length.has_value(), c.accepted);
        if (!length) {
            EXPECT_EQ(length.error().code, static_cast<std::int64_t>(XpcErrorCode::BadFrame));
        }
    }
}

TEST(XpcFrameCodecTest, BadBodiesAreRefusedBeforeTheParserRuns)
{
    auto good = encodeFrame(callOf({1, "two"}), {});
    ASSERT_TRUE(good);
    const std::vector<std::uint8_t> goodBody(bodyOf(*good).begin(), bodyOf(*good).end());
    // The encoder accepts 100 levels under the default limits, so it can produce the input that
    // the decoder then refuses at 64. The same goes for the 50 values below, which are decoded
    // with maxNodes at 40.
    auto deep = encodeFrame(callOf({nested(100)}), {});
    ASSERT_TRUE(deep);
    auto wide = encodeFrame(callOf(WireArray(50, WireValue(1))), {});
    ASSERT_TRUE(wide);

    // Object 0 holds itself.
    const auto cycle = handMadePlist({{0xA1, 0x00}});
    // Each array holds the next one twice: 2^30 nodes once expanded, from a few bytes.
    std::vector<std::vector<std::uint8_t>> laughs;
    // Object i points to i + 1, so the last array, 29, points to the string added as object 30.
    // Thirty levels stay under the depth limit of 64, which leaves the node limit of 2^20 to stop
    // the expansion.
    for (std::uint8_t i = 0; i < 30; ++i)
        laughs.push_back({0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
    laughs.push_back({0x51, 'x'});
    // A one-element array that refers to object 5, where only object 0 exists.
    const auto reference = handMadePlist({{0xA1, 0x05}});
    // 0xD1 is a dictionary with one pair: the key is object 1 and the value object 2, both
    // integers.
    const auto integerKey = handMadePlist({{0xD1, 0x01, 0x02}, {0x10, 0x01}, {0x10, 0x02}});
    // The string claims 0x40, or 64, characters but brings one. Even with the offset table and
    // trailer behind it, the body is too short to hold them.
    const auto longString = handMadePlist({{0x5F, 0x10, 0x40, 'a'}});
    const auto uid = handMadePlist({{0x80, 0x01}});
    // The format has a null marker, but the decoder refuses it; a null WireValue still makes the
    // round trip, so it travels in another form.
    const auto null = handMadePlist({{0x00}});

    auto truncated = goodBody;
    // With 5 bytes gone, the last 32 bytes no longer line up with the trailer, so its fields are
    // read from the wrong places.
    truncated.resize(truncated.size() - 5);
    auto badOffset = goodBody;
    badOffset[badOffset.size() - 1] = 0xF0;  // offset table past the end
    std::vector<std::uint8_t> xml{'<', '?', 'x', 'm', 'l', ' ', 'v'};
    // Padded past the size of header and trailer together (40 bytes), so that the missing header
    // is reported and not the length.
    xml.resize(64, ' ');

    const struct {
        const char* name;
        std::vector<std::uint8_t> body;
        FrameLimits limits;
        const char* reason;
    } cases[] = {
        {"truncated", truncated, {}, "malformed"},
        {"offset table out of range", badOffset, {}, "offset table"},
        {"not a plist", xml, {}, "no bplist00 header"},
        {"too short", {'b', 'p'}, {}, "shorter than header"},
        {"too deep", std::vector<std::uint8_t>(bodyOf(*deep).begin(), bodyOf(*deep).end()), {}, "nested deeper than 64"},
        {"too many nodes", std::vector<std::uint8_t>(bodyOf(*wide).begin(), bodyOf(*wide).end()),
         FrameLimits{.maxNodes = 40}, "more than 40 nodes"},
        {"cycle", cycle, {}, "reference cycle"},
        {"shared objects expand", handMadePlist(laughs), {}, "more than 1048576 nodes"},
        {"reference out of range", reference, {}, "reference out of range"},
        {"key not a string", integerKey, {}, "key that is not a string"},
        {"string past the end", longString, {}, "runs past"},
        {"uid", uid, {}, "unsupported marker"},
        {"null", null, {}, "unsupported marker"},
        {"valid plist, not a message", handMadePlist({{0x51, 'x'}}), {}, "not a non-empty array"},
        {"unknown message", handMadePlist({{0xA1, 0x01}, {0x53, 'b', 'y', 'e'}}), {}, "unknown message 'bye'"},
        {"over the limit", goodBody, FrameLimits{.maxFrameBytes = 10}, "over the limit of 10"},
    };
    // Broken property lists and well-formed ones that are no message end in the same BadFrame
    // code.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decodeFrameBody(c.body, {}, c.limits);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().domain, kXpcErrorDomain);
        EXPECT_EQ(decoded.error().code, static_cast<std::int64_t>(XpcErrorCode::BadFrame));
        EXPECT_NE(decoded.error().reason.find(c.reason), std::string::npos) << decoded.error().reason;
    }
}

TEST(XpcFrameCodecTest, PlistValuesConvertBothWays)
{
    ov::Dictionary inner;
    // "b" is set before "a" so that the check on the first key can tell insertion order from
    // sorted order.
    inner.set("b", ov::Value(ov::Array{ov::Value(1), ov::Value("x")}));
    inner.set("a", ov::Value(std::uint64_t{5}));
    const ov::Value plist(inner);
    const WireValue wire = WireValue::fromPlist(plist);
    ASSERT_NE(wire.asDictionary(), nullptr);
    EXPECT_EQ(wire.asDictionary()->begin()->first, "b");
    EXPECT_EQ(wire.toPlist(), plist);
    // An endpoint has no property list form, and one inside an array makes the whole conversion
    // yield nothing.
    EXPECT_EQ(WireValue(WireArray{Endpoint{"s"}}).toPlist(), std::nullopt);
}

}  // namespace
}  // namespace ov::xpc
