/*
 * Checks the property-list functions through their public interface. Values are serialized and
 * parsed again in memory, mostly once per format, and compared with what that format can hold.
 * Input that the serializer would not produce is written as XML text or assembled by a small
 * binary writer, and must fail with a particular error code. The last tests go through real files
 * in a temporary directory, where file mode, replacement and error reporting matter too.
 */
#include "platform/plist/PropertyList.h"

#include "testsupport/TempDir.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using ov::Array;
using ov::Data;
using ov::Dictionary;
using ov::PropertyListErrorCode;
using ov::PropertyListFormat;
using ov::Value;

constexpr PropertyListFormat kFormats[] = {PropertyListFormat::Xml, PropertyListFormat::Binary};

const char* nameOf(PropertyListFormat format)
{
    return format == PropertyListFormat::Xml ? "xml" : "binary";
}

std::span<const std::uint8_t> bytesOf(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::int64_t codeOf(PropertyListErrorCode code)
{
    return static_cast<std::int64_t>(code);
}

// Expects `result` to have failed in the property-list domain with `code`.
template <class T>
void expectPlistError(const ov::Expected<T>& result, PropertyListErrorCode code)
{
    // ASSERT_ leaves this helper only, not the test that called it. It keeps error() from being
    // read on a success, but the caller carries on afterwards.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().domain, ov::kPropertyListErrorDomain);
    EXPECT_EQ(result.error().code, codeOf(code)) << result.error().reason;
    EXPECT_FALSE(result.error().reason.empty());
}

// Serializes and parses again. ASSERT_ macros need a function that returns void, so a failure is
// recorded with EXPECT_ and a Null Value is returned; no caller expects Null, so its own
// comparison fails as well.
Value roundTrip(const Value& value, PropertyListFormat format)
{
    auto bytes = ov::serializePropertyList(value, format);
    EXPECT_TRUE(bytes) << bytes.error().reason;
    if (!bytes)
        return {};
    auto parsed = ov::parsePropertyList(*bytes);
    EXPECT_TRUE(parsed) << parsed.error().reason;
    return parsed ? *parsed : Value();
}

Value nestedArrays(std::size_t depth)
{
    // The innermost empty array counts as a level: depth 1 is [], depth 3 is [[[]]].
    Value value = Array{};
    for (std::size_t i = 1; i < depth; ++i)
        value = Array{std::move(value)};
    return value;
}

// --- A small writer of binary property lists, for input that no serializer would produce. ---
// Offsets and references are 4 bytes wide.

void appendBigEndian(std::string& out, std::uint64_t value, int width)
{
    // Highest byte first; bits above the width are dropped. The value 258 at width 4 becomes 00 00
    // 01 02.
    for (int i = width - 1; i >= 0; --i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::string arrayObject(const std::vector<std::uint32_t>& refs)
{
    std::string out;
    // The low half of the marker byte holds a count up to 14. The value 15 there says that the
    // count follows as an integer object, here 0x12 and four bytes. One reference to object 5
    // gives A1 00 00 00 05.
    if (refs.size() < 15) {
        out += static_cast<char>(0xA0 | refs.size());
    } else {
        out += static_cast<char>(0xAF);
        out += static_cast<char>(0x12);
        appendBigEndian(out, refs.size(), 4);
    }
    for (std::uint32_t ref : refs)
        appendBigEndian(out, ref, 4);
    return out;
}

std::string asciiObject(std::string_view text)
{
    // The length shares the marker byte, so the text must be shorter than 15 characters: "bc"
    // becomes 52 62 63.
    return static_cast<char>(0x50 | text.size()) + std::string(text);
}

// Lays out header, objects, offset table and trailer in that order. References are indexes into
// `objects`, and neither they nor `top` are checked, which lets a test point them at nothing or
// back at their own object.
std::string binaryPlist(const std::vector<std::string>& objects, std::uint64_t top = 0)
{
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const auto& object : objects) {
        // Offsets count from the start of the file, header included, so the first object lies at
        // 8.
        offsets.push_back(out.size());
        out += object;
    }
    // Taken before the table is appended: this is where the table starts, and the trailer has to
    // name that place.
    const std::uint64_t table = out.size();
    for (std::uint64_t offset : offsets)
        appendBigEndian(out, offset, 4);
    // The trailer is 32 bytes: six zeros, the width of an offset, the width of a reference, then
    // object count, top object and table position at 8 bytes each.
    out.append(6, '\0');
    out += '\x04';
    out += '\x04';
    appendBigEndian(out, objects.size(), 8);
    appendBigEndian(out, top, 8);
    appendBigEndian(out, table, 8);
    return out;
}

// Object i is an array holding object i + 1; the last one is empty.
std::string binaryNestedArrays(std::size_t depth)
{
    std::vector<std::string> objects;
    // A flat loop, so 200000 levels can be built without recursion. Depth 3 gives object 0 holding
    // 1, object 1 holding 2, and an empty object 2.
    for (std::uint32_t i = 0; i + 1 < depth; ++i)
        objects.push_back(arrayObject({i + 1}));
    objects.push_back(arrayObject({}));
    return binaryPlist(objects);
}

std::string xmlNestedArrays(std::size_t depth)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
    // Opens depth - 1 arrays around one empty element, so depth 3 reads
    // <array><array><array/></array></array>.
    for (std::size_t i = 1; i < depth; ++i)
        text += "<array>";
    text += "<array/>";
    for (std::size_t i = 1; i < depth; ++i)
        text += "</array>";
    return text + "</plist>";
}

Dictionary sampleDictionary()
{
    // Holds only values that both formats give back unchanged: no Null, no Unsigned (it would
    // return as an Integer) and a date in whole seconds. A value added here must keep to that, or
    // the round trips fail. The literal is split after \x9F because the e would otherwise be read
    // as another hexadecimal digit.
    return Dictionary{
        {"Name", "Orvanta"},
        {"Unicode", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xF0\x9D\x84\x9E"},
        {"Control", "tab\tline\nbell\x07"},
        {"Markup", "<a href=\"x\">&amp;</a>"},
        {"Empty string", ""},
        {"Negative", -42},
        {"Zero", 0},
        {"Real", 0.1},
        {"True", true},
        {"False", false},
        {"Data", Data{0x00, 0xFF, 0x10}},
        {"Empty data", Data{}},
        {"Date", ov::Date{700000000}},
        {"Array", Array{1, "two", Array{}, Dictionary{}}},
        {"Nested", Dictionary{{"b", 1}, {"a", Dictionary{{"deep", "yes"}}}}},
    };
}

TEST(PropertyListTest, RoundTripsEveryKindInBothFormats)
{
    const Value sample = sampleDictionary();
    for (auto format : kFormats) {
        SCOPED_TRACE(nameOf(format));
        // Dictionary equality includes the order of the entries, so this also checks that neither
        // format sorts the keys.
        EXPECT_EQ(roundTrip(sample, format), sample);
    }
}

TEST(PropertyListTest, KeepsTheKeyOrderOfTheFile)
{
    // The keys are in neither alphabetical nor reverse order, so a reader that sorts them would be
    // noticed.
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>zeta</key><integer>1</integer>
  <key>alpha</key><string>x</string>
  <key>mid</key><true/>
</dict></plist>)";
    auto parsed = ov::parsePropertyListDictionary(bytesOf(xml));
    ASSERT_TRUE(parsed) << parsed.error().reason;
    EXPECT_EQ(parsed->keys(), (std::vector<std::string>{"zeta", "alpha", "mid"}));
    EXPECT_EQ(*parsed, (Dictionary{{"zeta", 1}, {"alpha", "x"}, {"mid", true}}));
}

TEST(PropertyListTest, IntegersKeepTheirSixtyFourBits)
{
    constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();
    constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        Value written;
        std::int64_t readBack;
    };
    // The last two rows reinterpret the bits: 64 ones read as -1, and the top bit alone reads as
    // the smallest int64_t.
    const Case cases[] = {
        {"smallest", Value(int64Min), int64Min},
        {"minus one", Value(-1), -1},
        {"largest", Value(int64Max), int64Max},
        {"unsigned that fits", Value(std::uint64_t{7}), 7},
        {"unsigned above INT64_MAX", Value(std::numeric_limits<std::uint64_t>::max()), -1},
        {"unsigned 2^63", Value(std::uint64_t{1} << 63), int64Min},
    };
    for (auto format : kFormats) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(nameOf(format)) + " " + c.name);
            // Comparing Values checks the kind too: the Unsigned 7 must come back as an Integer 7,
            // not as an Unsigned.
            EXPECT_EQ(roundTrip(c.written, format), Value(c.readBack));
        }
    }
}

TEST(PropertyListTest, NullEntriesAreLeftOutAndNullElsewhereFails)
{
    // Entries are dropped at both levels, but the inner dictionary stays although nothing is left
    // in it.
    const Dictionary withNull{{"kept", 1}, {"gone", nullptr}, {"inner", Dictionary{{"x", Value()}}}};
    for (auto format : kFormats) {
        SCOPED_TRACE(nameOf(format));
        EXPECT_EQ(roundTrip(withNull, format), Value(Dictionary{{"kept", 1}, {"inner", Dictionary{}}}));
        expectPlistError(ov::serializePropertyList(Value(), format), PropertyListErrorCode::Unsupported);
        expectPlistError(ov::serializePropertyList(Array{1, nullptr}, format), PropertyListErrorCode::Unsupported);
        // Leaving out Null applies to the entry itself. An array below an entry gets no such
        // leave, so the whole write fails.
        expectPlistError(ov::serializePropertyList(Dictionary{{"a", Array{Value()}}}, format),
                         PropertyListErrorCode::Unsupported);
    }
}

TEST(PropertyListTest, DatesKeepWhatEachFormatCan)
{
    struct Case {
        double written;
        double binary;
        double xml;
    };
    // The XML column is rounded down, not towards zero: 1.5 becomes 1 and -99.75 becomes -100. The
    // last row lies just under the upper end of the 32-bit range.
    const Case cases[] = {
        {0, 0, 0},
        {1.5, 1.5, 1},
        {-99.75, -99.75, -100},
        {-978307200, -978307200, -978307200},  // 1970
        {700000000.123456, 700000000.123456, 700000000},
        {2147483646, 2147483646, 2147483646},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        auto binary = roundTrip(ov::Date{c.written}, PropertyListFormat::Binary);
        ASSERT_TRUE(binary.asDate());
        // Binary dates keep microseconds, so an exact comparison of the doubles would be too
        // strict; the XML results are whole seconds and can be compared exactly.
        EXPECT_NEAR(binary.asDate()->sinceReferenceDate, c.binary, 1e-6);
        EXPECT_EQ(roundTrip(ov::Date{c.written}, PropertyListFormat::Xml), Value(ov::Date{c.xml}));
    }
    const auto xml = ov::serializePropertyList(ov::Date{-978307200}, PropertyListFormat::Xml);
    ASSERT_TRUE(xml);
    EXPECT_NE(std::string(xml->begin(), xml->end()).find("<date>1970-01-01T00:00:00Z</date>"), std::string::npos);

    // Both ends are refused: 2^31, and also -2^31, which a signed 32-bit number could still hold.
    // Infinity must be caught as well.
    for (double outOfRange : {2147483648.0, -2147483648.0, std::numeric_limits<double>::infinity()}) {
        for (auto format : kFormats) {
            SCOPED_TRACE(outOfRange);
            expectPlistError(ov::serializePropertyList(ov::Date{outOfRange}, format),
                             PropertyListErrorCode::Unsupported);
        }
    }
}

TEST(PropertyListTest, TextThatIsNotCleanUtf8IsNotWritten)
{
    struct Case {
        const char* name;
        Value value;
        const char* reasonPart;
    };
    // The third column must appear in the error text. Bad bytes are expected there in the form
    // displayableUtf8 gives them, hence the doubled backslashes. Strings with NUL are built with
    // an explicit length, because construction from a plain literal would stop at the NUL.
    const Case cases[] = {
        {"string with a latin-1 byte", Value("Gr\xFC\xDF" "e"), "Gr\\xFC\\xDFe"},
        {"string with NUL", Value(std::string("a\0b", 3)), "NUL"},
        {"key with a bad byte", Value(Dictionary{{"k\xFF", 1}}), "k\\xFF"},
        {"key with NUL", Value(Dictionary{{std::string("k\0", 2), 1}}), "NUL"},
        {"nested string", Value(Array{Dictionary{{"a", "\xC0\xAF"}}}), "\\xC0\\xAF"},
    };
    for (auto format : kFormats) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(nameOf(format)) + " " + c.name);
            auto bytes = ov::serializePropertyList(c.value, format);
            expectPlistError(bytes, PropertyListErrorCode::Unsupported);
            // Needed because a failed ASSERT_ in expectPlistError does not end this test, and a
            // success has no error to read.
            if (!bytes) {
                EXPECT_NE(bytes.error().reason.find(c.reasonPart), std::string::npos) << bytes.error().reason;
            }
        }
    }
}

TEST(PropertyListTest, BadInputGivesAClearError)
{
    const auto binary = ov::serializePropertyList(sampleDictionary(), PropertyListFormat::Binary);
    ASSERT_TRUE(binary);
    const std::string binaryText(binary->begin(), binary->end());
    struct Case {
        const char* name;
        std::string bytes;
        PropertyListErrorCode code;
    };
    // The cut of 32 bytes removes exactly the trailer. Among the hand-built lists, one refers to
    // object 5 when only object 0 exists, one array has itself as its element, and one claims
    // 0x7FFFFFFF elements with no reference behind the count. The UID is well formed but has no
    // Value to go into, so it is Unsupported and not Malformed.
    const Case cases[] = {
        {"empty", "", PropertyListErrorCode::Empty},
        {"plain text", "hello, world", PropertyListErrorCode::Malformed},
        {"binary header only", "bplist00", PropertyListErrorCode::Malformed},
        {"binary without its trailer", binaryText.substr(0, binaryText.size() - 32), PropertyListErrorCode::Malformed},
        {"xml without a value", "<?xml version=\"1.0\"?><plist version=\"1.0\"></plist>", PropertyListErrorCode::Malformed},
        {"xml with an unknown element", "<plist><bogus/></plist>", PropertyListErrorCode::Malformed},
        {"xml cut inside an array", "<plist><array><string>x</string>", PropertyListErrorCode::Malformed},
        {"xml with an unclosed element", "<plist><dict><key>a</key><string>x</dict></plist>",
         PropertyListErrorCode::Malformed},
        {"xml string with NUL", "<plist><string>a&#0;b</string></plist>", PropertyListErrorCode::Malformed},
        {"binary reference out of range", binaryPlist({arrayObject({5})}), PropertyListErrorCode::Malformed},
        {"binary top object out of range", binaryPlist({asciiObject("a")}, 1), PropertyListErrorCode::Malformed},
        {"binary array that contains itself", binaryPlist({arrayObject({0})}), PropertyListErrorCode::Malformed},
        {"binary array longer than the data", binaryPlist({std::string("\xAF\x12\x7F\xFF\xFF\xFF", 6)}),
         PropertyListErrorCode::Malformed},
        {"binary UID", binaryPlist({std::string("\x80\x01", 2)}), PropertyListErrorCode::Unsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectPlistError(ov::parsePropertyList(bytesOf(c.bytes)), c.code);
    }
}

TEST(PropertyListTest, HandBuiltBinaryInputIsRead)
{
    // Guards the fixtures below: what the small writer makes is a valid property list.
    auto parsed = ov::parsePropertyList(
        bytesOf(binaryPlist({arrayObject({1, 2, 1}), asciiObject("a"), asciiObject("bc")})));
    ASSERT_TRUE(parsed) << parsed.error().reason;
    // Object 1 is referenced twice and must appear as two values, so shared references are
    // expanded on reading.
    EXPECT_EQ(*parsed, Value(Array{"a", "bc", "a"}));
}

TEST(PropertyListTest, ARepeatedKeyKeepsItsFirstPlaceAndLastValue)
{
    // A dictionary of three entries lists its key references first and its value references after
    // them. Keys 1, 2, 1 with values 3, 4, 5 pair up as k=1, j=2, k=3, so the second k must
    // overwrite the first value without moving the entry.
    std::string dictionary = "\xD3";
    for (std::uint32_t ref : {1, 2, 1, 3, 4, 5})  // keys k, j, k; values 1, 2, 3
        appendBigEndian(dictionary, ref, 4);
    auto parsed = ov::parsePropertyList(bytesOf(binaryPlist({dictionary, asciiObject("k"), asciiObject("j"),
                                                             asciiObject("1"), asciiObject("2"), asciiObject("3")})));
    ASSERT_TRUE(parsed) << parsed.error().reason;
    EXPECT_EQ(*parsed, Value(Dictionary{{"k", "3"}, {"j", "2"}}));
}

TEST(PropertyListTest, NoPrefixOrDamagedByteOfABinaryListCrashes)
{
    const auto binary = ov::serializePropertyList(sampleDictionary(), PropertyListFormat::Binary);
    ASSERT_TRUE(binary);
    // Each proper prefix must fail, the empty one included; it reports another code but the same
    // domain.
    for (std::size_t length = 0; length < binary->size(); ++length) {
        SCOPED_TRACE(length);
        auto parsed = ov::parsePropertyList(std::span(binary->data(), length));
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().domain, ov::kPropertyListErrorDomain);
    }
    for (std::size_t at = 0; at < binary->size(); ++at) {
        // Each byte is replaced in turn by four patterns: all bits clear, low half set, all but
        // the top bit set, all set. These push markers, counts and offsets to extremes.
        for (std::uint8_t damage : {0x00, 0x0F, 0x7F, 0xFF}) {
            Data damaged = *binary;
            // A fresh copy each time, so just one byte differs from the good list.
            damaged[at] = damage;
            auto parsed = ov::parsePropertyList(damaged);  // may succeed; must not crash
            if (!parsed) {
                EXPECT_EQ(parsed.error().domain, ov::kPropertyListErrorDomain);
            }
        }
    }
}

TEST(PropertyListTest, RootMustBeADictionaryWhenOneIsAskedFor)
{
    // These roots are valid lists in both formats, so the failure must come from the type check
    // and not from parsing.
    for (const Value& root : {Value(Array{1}), Value("text"), Value(3)}) {
        for (auto format : kFormats) {
            SCOPED_TRACE(nameOf(format));
            auto bytes = ov::serializePropertyList(root, format);
            ASSERT_TRUE(bytes);
            expectPlistError(ov::parsePropertyListDictionary(*bytes), PropertyListErrorCode::WrongRootType);
        }
    }
}

TEST(PropertyListTest, NestingIsLimitedWhenReadingAndWriting)
{
    const std::size_t limit = ov::kMaxPropertyListDepth;
    for (auto format : kFormats) {
        SCOPED_TRACE(nameOf(format));
        // The limit itself is allowed and one level more is not, so both sides of the boundary are
        // pinned.
        EXPECT_EQ(roundTrip(nestedArrays(limit), format), nestedArrays(limit));
        expectPlistError(ov::serializePropertyList(nestedArrays(limit + 1), format), PropertyListErrorCode::TooDeep);
    }
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The deep cases would overflow the stack of libplist's recursive readers.
    const Case tooDeep[] = {
        {"binary one level too deep", binaryNestedArrays(limit + 1)},
        {"binary 200000 levels", binaryNestedArrays(200000)},
        {"xml one level too deep", xmlNestedArrays(limit + 1)},
        {"xml 1000000 levels", xmlNestedArrays(1000000)},
    };
    for (const auto& c : tooDeep) {
        SCOPED_TRACE(c.name);
        expectPlistError(ov::parsePropertyList(bytesOf(c.bytes)), PropertyListErrorCode::TooDeep);
    }
    // The same builders at exactly the limit must succeed, which shows that the cases above fail
    // for their depth and not for a mistake in the fixture.
    EXPECT_TRUE(ov::parsePropertyList(bytesOf(binaryNestedArrays(limit))));
    EXPECT_TRUE(ov::parsePropertyList(bytesOf(xmlNestedArrays(limit))));
}

TEST(PropertyListTest, SharedReferencesCannotMultiplyTheValues)
{
    // Each array refers twice to the next: 64 objects that would expand to 2^64 values.
    std::vector<std::string> objects;
    // Objects 0 to 62 are arrays and object 63 is the string. A nesting of 64 is well within the
    // depth limit and the list is under a kilobyte, so only the limit on expanded values can stop
    // it.
    for (std::uint32_t i = 0; i < 63; ++i)
        objects.push_back(arrayObject({i + 1, i + 1}));
    objects.push_back(asciiObject("x"));
    expectPlistError(ov::parsePropertyList(bytesOf(binaryPlist(objects))), PropertyListErrorCode::TooDeep);
}

TEST(PropertyListTest, FilesAreWrittenAtomicallyAndReadBack)
{
    ov::testing::TempDir dir;
    const Value sample = sampleDictionary();
    struct Case {
        PropertyListFormat format;
        std::string_view magic;
        mode_t mode;
    };
    // Both passes write the same path. The second replaces a 0644 file with a 0600 one, so the
    // mode has to come from the argument and not from the file being replaced.
    for (const Case& c : {Case{PropertyListFormat::Xml, "<?xml", 0644}, Case{PropertyListFormat::Binary, "bplist00", 0600}}) {
        SCOPED_TRACE(nameOf(c.format));
        auto file = dir / "settings.plist";
        ASSERT_TRUE(ov::writePropertyListFile(file, sample, c.format, c.mode));
        EXPECT_EQ(ov::testing::readFile(file).substr(0, c.magic.size()), c.magic);
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        // The mask drops the file type, which st_mode carries in its higher bits.
        EXPECT_EQ(info.st_mode & 07777, c.mode);
        auto read = ov::readPropertyListFile(file);
        ASSERT_TRUE(read) << read.error().reason;
        EXPECT_EQ(*read, sample);
    }

    // The file still holds the binary list of the second pass; the refused XML write must leave it
    // byte for byte.
    const std::string before = ov::testing::readFile(dir / "settings.plist");
    expectPlistError(ov::writePropertyListFile(dir / "settings.plist", Array{Value()}, PropertyListFormat::Xml),
                     PropertyListErrorCode::Unsupported);
    EXPECT_EQ(ov::testing::readFile(dir / "settings.plist"), before);
    // One entry means that neither the successful writes nor the refused one left a temporary file
    // behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST(PropertyListTest, ReadingAFileFailsClearly)
{
    ov::testing::TempDir dir;
    auto missing = ov::readPropertyListFile(dir / "missing.plist");
    ASSERT_FALSE(missing);
    // A failure to read the file keeps its system error; the property-list domain is for the
    // contents.
    EXPECT_EQ(missing.error().domain, ov::kPosixErrorDomain);
    EXPECT_EQ(missing.error().code, ENOENT);

    // Has the binary header but is too short for a trailer. The reason must name the file, so that
    // a log line shows which one is damaged.
    auto corrupt = dir.writeFile("corrupt.plist", "bplist00 not really");
    auto read = ov::readPropertyListFile(corrupt);
    expectPlistError(read, PropertyListErrorCode::Malformed);
    EXPECT_NE(read.error().reason.find(corrupt.string()), std::string::npos);

    auto huge = dir / "huge.plist";
    dir.writeFile("huge.plist", "");
    // One byte over the limit. The file is all zeros, so TooLarge instead of Malformed shows that
    // the size is judged before the contents.
    std::filesystem::resize_file(huge, ov::kMaxPropertyListBytes + 1);  // sparse: no real disk use
    expectPlistError(ov::readPropertyListFile(huge), PropertyListErrorCode::TooLarge);
    // The parser has to enforce the limit itself, as bytes may reach it without passing through a
    // file.
    std::vector<std::uint8_t> tooLarge(ov::kMaxPropertyListBytes + 1, ' ');
    expectPlistError(ov::parsePropertyList(tooLarge), PropertyListErrorCode::TooLarge);
}

}  // namespace
