/*
 * Converts property lists, binary or XML, to Value trees and back, leaving the formats themselves
 * to libplist. Reading checks the size, then scans the raw bytes for depth and, in binary input,
 * for expansion, and only then lets libplist parse; toValue copies the resulting nodes into
 * values. That order must stay, since the scans guard the parser and not the conversion after it.
 * Writing goes the other way: toNode builds a node tree, refusing what cannot be represented, and
 * the tree is then serialized. The file functions wrap these two paths and add the file's name to
 * parse errors. Memory from libplist sits in owning pointers while a conversion can still fail, so
 * an early return releases it.
 */
#include "platform/plist/PropertyList.h"

#include "platform/files/AtomicFile.h"
#include "platform/files/ReadWholeFile.h"
#include "platform/plist/Utf8.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace ov {
namespace {

using ErrorCode = PropertyListErrorCode;

std::unexpected<Error> plistError(ErrorCode code, std::string reason)
{
    // The code travels as a plain integer in the property list domain; readPropertyListFile casts
    // it back when it rewords an error.
    return fail(std::string(kPropertyListErrorDomain), static_cast<std::int64_t>(code), std::move(reason));
}

// A plist_t is a void pointer, hence the unique_ptr<void>. plist_free also frees everything below
// the node, so a Node may own only a tree that has not been attached to a parent.
struct NodeDeleter {
    void operator()(void* node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

// --- Checks made before libplist sees the bytes -------------------------------------------------
// libplist's readers recurse once per nesting level and its binary reader expands shared
// references into copies, so deep or self-multiplying input would exhaust the stack or memory.

constexpr std::string_view kBinaryMagic = "bplist00";

bool isBinary(std::span<const std::uint8_t> bytes)
{
    // The size is tested first so that memcmp never reads past short input. Whatever lacks this
    // exact header, another version number included, is handled as XML.
    return bytes.size() >= kBinaryMagic.size() &&
           std::memcmp(bytes.data(), kBinaryMagic.data(), kBinaryMagic.size()) == 0;
}

// The first byte is the highest: 01 02 read with width 2 gives 258. Nothing is checked here, so
// the caller must make sure that at + width lies within the bytes and that width is at most 8.
std::uint64_t readBigEndian(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value = (value << 8) | bytes[at + i];
    return value;
}

// The layout of a binary property list's object table, every part checked against the size.
class BinaryLayout {
public:
    // The checks made here are what children() builds on: it indexes the offset table without
    // testing the bounds again.
    static Expected<BinaryLayout> read(std::span<const std::uint8_t> bytes)
    {
        // The trailer is the last 32 bytes: the two field widths at 6 and 7, then three 8-byte
        // numbers at 8, 16 and 24. Together with the 8-byte header the least possible size is 40
        // bytes.
        constexpr std::size_t kTrailerSize = 32;
        if (bytes.size() < kBinaryMagic.size() + kTrailerSize)
            return plistError(ErrorCode::Malformed, "binary property list is truncated");
        BinaryLayout layout;
        layout.bytes_ = bytes;
        const std::size_t trailer = bytes.size() - kTrailerSize;
        layout.offsetSize_ = bytes[trailer + 6];
        layout.refSize_ = bytes[trailer + 7];
        const std::uint64_t objectCount = readBigEndian(bytes, trailer + 8, 8);
        const std::uint64_t top = readBigEndian(bytes, trailer + 16, 8);
        const std::uint64_t tableOffset = readBigEndian(bytes, trailer + 24, 8);
        // More than 8 bytes would not fit the 64-bit result of readBigEndian, and a width of 0
        // would lead to a division by zero in the checks that follow.
        if (layout.offsetSize_ < 1 || layout.offsetSize_ > 8 || layout.refSize_ < 1 || layout.refSize_ > 8)
            return plistError(ErrorCode::Malformed, "binary property list has a bad trailer");
        // The table's offset is compared with the trailer before the subtraction, which would
        // otherwise wrap. Dividing instead of multiplying keeps a huge count from overflowing:
        // with the trailer at 100, the table at 90 and 2-byte offsets, at most 5 objects are
        // accepted.
        if (objectCount == 0 || top >= objectCount || tableOffset < kBinaryMagic.size() || tableOffset > trailer ||
            objectCount > (trailer - tableOffset) / layout.offsetSize_)
            return plistError(ErrorCode::Malformed, "binary property list has a bad object table");
        // Refused before checkBinaryShape sets aside its per-object tables. Too many values share
        // the TooDeep code with too much nesting.
        if (objectCount > kMaxPropertyListObjects)
            return plistError(ErrorCode::TooDeep, "binary property list holds too many values");
        // All three numbers are now bounded by the size of the input, so narrowing them loses
        // nothing.
        layout.objectCount_ = static_cast<std::size_t>(objectCount);
        layout.top_ = static_cast<std::size_t>(top);
        layout.tableOffset_ = static_cast<std::size_t>(tableOffset);
        return layout;
    }

    std::size_t objectCount() const { return objectCount_; }
    std::size_t top() const { return top_; }

    // The references an object holds (array and set members; dictionary keys and values), or an
    // error when they do not lie within the object area.
    Expected<std::vector<std::size_t>> children(std::size_t object) const
    {
        // `object` must be below objectCount(). The offset found in the table is itself input and
        // must point between the header and the table.
        const std::uint64_t offset = readBigEndian(bytes_, tableOffset_ + object * offsetSize_, offsetSize_);
        if (offset < kBinaryMagic.size() || offset >= tableOffset_)
            return plistError(ErrorCode::Malformed, "binary property list has an object outside its data");
        std::size_t at = static_cast<std::size_t>(offset);
        // The high half of the marker is the type and the low half a count: 0xA3 is an array of
        // three. Types 0xA, 0xC and 0xD are array, set and dictionary.
        const std::uint8_t marker = bytes_[at++];
        const std::uint8_t type = marker >> 4;
        // Other objects refer to nothing and become leaves of the walk; their contents are not
        // looked at here.
        if (type != 0xA && type != 0xC && type != 0xD)
            return std::vector<std::size_t>{};
        // Counts from 0 to 14 stand in the marker itself; 15 means that the real count follows.
        std::uint64_t count = marker & 0xF;
        if (count == 0xF) {
            // The count follows as an integer object: marker 0x1n, then 2^n big-endian bytes.
            if (at >= tableOffset_ || (bytes_[at] >> 4) != 0x1 || (bytes_[at] & 0xF) > 3)
                return plistError(ErrorCode::Malformed, "binary property list has a bad count");
            // Marker 0x11 gives 2 bytes and 0x13 gives 8, the widest that readBigEndian can
            // return.
            const std::size_t width = std::size_t{1} << (bytes_[at] & 0xF);
            ++at;
            // `at` is no greater than tableOffset_ here, so the subtraction cannot wrap, whereas
            // at + width would need a check of its own.
            if (width > tableOffset_ - at)
                return plistError(ErrorCode::Malformed, "binary property list has a bad count");
            count = readBigEndian(bytes_, at, width);
            at += width;
        }
        // A dictionary stores all its key references and then as many value references. Doubling
        // can wrap: a count of 2^63 would give 0 references, which is why the next line also tests
        // the undoubled count against the data.
        const std::uint64_t refCount = type == 0xD ? count * 2 : count;
        if (count > tableOffset_ || refCount > (tableOffset_ - at) / refSize_)
            return plistError(ErrorCode::Malformed, "binary property list has a container beyond its data");
        std::vector<std::size_t> refs;
        // The check above bounds this by the bytes present, so a false count cannot ask for a huge
        // reservation.
        refs.reserve(static_cast<std::size_t>(refCount));
        for (std::uint64_t i = 0; i < refCount; ++i, at += refSize_) {
            const std::uint64_t ref = readBigEndian(bytes_, at, refSize_);
            // A reference is an index into the object table, and the walk uses it unchecked as an
            // index into its own vectors.
            if (ref >= objectCount_)
                return plistError(ErrorCode::Malformed, "binary property list has a bad reference");
            refs.push_back(static_cast<std::size_t>(ref));
        }
        return refs;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t offsetSize_ = 0;
    std::size_t refSize_ = 0;
    std::size_t objectCount_ = 0;
    std::size_t top_ = 0;
    std::size_t tableOffset_ = 0;
};

// Walks the object graph from the top object without recursion, working out for each object its
// nesting depth and how many values it becomes once libplist copies shared references.
Expected<void> checkBinaryShape(std::span<const std::uint8_t> bytes)
{
    OV_TRY_ASSIGN(layout, BinaryLayout::read(bytes));
    enum class State : std::uint8_t { Unvisited, Visiting, Done };
    // Visiting means that the object is on the stack, so meeting it again is a cycle. Done means
    // that its figures are final and can be reused, so an object shared a thousand times is still
    // worked out once.
    std::vector<State> state(layout.objectCount(), State::Unvisited);
    std::vector<std::uint32_t> depth(layout.objectCount(), 0);
    std::vector<std::uint32_t> expanded(layout.objectCount(), 0);  // saturates above the limit

    // One object whose children are being walked; `next` marks where to go on once the child last
    // entered is finished.
    struct Frame {
        std::size_t object;
        std::vector<std::size_t> children;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;
    auto enter = [&](std::size_t object) -> Expected<void> {
        OV_TRY_ASSIGN(children, layout.children(object));
        state[object] = State::Visiting;
        stack.push_back(Frame{object, std::move(children)});
        return {};
    };
    OV_TRY(enter(layout.top()));
    while (!stack.empty()) {
        // Taken afresh in every round, because enter() pushes onto the vector and may move the
        // frames, which leaves an older reference dangling.
        Frame& frame = stack.back();
        if (frame.next < frame.children.size()) {
            const std::size_t child = frame.children[frame.next++];
            if (state[child] == State::Visiting)
                return plistError(ErrorCode::Malformed, "binary property list refers to itself");
            if (state[child] == State::Unvisited) {
                // The stack holds the path from the top object down to this one, so its size is
                // the current depth. Testing before the push keeps the stack within the limit.
                if (stack.size() >= kMaxPropertyListDepth)
                    return plistError(ErrorCode::TooDeep, "property list is nested too deeply");
                OV_TRY(enter(child));
            }
            continue;
        }
        std::uint32_t maxChildDepth = 0;
        // An object counts as itself plus the full expansion of every reference. An array naming
        // one leaf twice counts 3, an array naming that array twice counts 7, and thirty such
        // levels pass two billion from just 31 objects.
        std::uint64_t total = 1;
        for (std::size_t child : frame.children) {
            maxChildDepth = std::max(maxChildDepth, depth[child]);
            total += expanded[child];
        }
        // The stack test alone misses depth reached through sharing: a subtree finished near the
        // top and met again lower down is not entered a second time. Heights added up from the
        // leaves include it.
        if (maxChildDepth + 1u > kMaxPropertyListDepth)
            return plistError(ErrorCode::TooDeep, "property list is nested too deeply");
        // Tested while the sum still has 64 bits, before it is narrowed for storage.
        if (total > kMaxPropertyListObjects)
            return plistError(ErrorCode::TooDeep, "binary property list holds too many values");
        depth[frame.object] = maxChildDepth + 1;
        expanded[frame.object] = static_cast<std::uint32_t>(total);
        state[frame.object] = State::Done;
        stack.pop_back();
    }
    return {};
}

// Counts element nesting in XML text. It over-counts rather than under-counts (every element that
// is not self-closing counts, whatever its name), skipping comments, CDATA, processing
// instructions and declarations, in which '<' does not open an element.
Expected<void> checkXmlDepth(std::string_view text)
{
    // The <plist> element wraps the root value.
    const std::size_t limit = kMaxPropertyListDepth + 1;
    std::size_t depth = 0;
    std::size_t at = 0;
    // Moves just past the next `end`. When it is missing, the position goes to the end of the
    // text, which finishes the scan and leaves the verdict to the parser.
    auto skipPast = [&](std::string_view end) {
        std::size_t found = text.find(end, at);
        at = found == std::string_view::npos ? text.size() : found + end.size();
    };
    while ((at = text.find('<', at)) != std::string_view::npos) {
        std::string_view rest = text.substr(at);
        // The comment and CDATA tests must come before the one for "<!", which they also match.
        // That branch stops at the first '>', so in <!-- a > <b> --> the <b> would be counted as
        // an element.
        if (rest.starts_with("<!--")) {
            skipPast("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skipPast("]]>");
        } else if (rest.starts_with("<?")) {
            skipPast("?>");
        } else if (rest.starts_with("<!")) {
            skipPast(">");
        } else if (rest.starts_with("</")) {
            // A stray closing tag must not take the unsigned depth below zero, where it would wrap
            // and exceed the limit at once.
            if (depth > 0)
                --depth;
            skipPast(">");
        } else {
            std::size_t close = text.find('>', at);
            if (close == std::string_view::npos)
                break;  // unfinished tag: the parser rejects it
            // A slash right before '>' marks a self-closing element, and the short circuit then
            // leaves the depth alone: <plist><array><true/></array></plist> reaches 2.
            if (text[close - 1] != '/' && ++depth > limit)
                return plistError(ErrorCode::TooDeep, "property list is nested too deeply");
            at = close + 1;
        }
    }
    return {};
}

// --- libplist nodes to values --------------------------------------------------------------------

Expected<Value> toValue(plist_t node, std::size_t depth)
{
    // The root is at depth 1 and each container passes depth + 1 to its items, so this also bounds
    // the function's own recursion.
    if (depth > kMaxPropertyListDepth)
        return plistError(ErrorCode::TooDeep, "property list is nested too deeply");
    const plist_type type = plist_get_node_type(node);
    switch (type) {
    case PLIST_BOOLEAN: {
        std::uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return Value(value != 0);
    }
    case PLIST_UINT: {
        // 64 bits without a sign flag: an Integer, so negative numbers come back as written.
        std::uint64_t value = 0;
        plist_get_uint_val(node, &value);
        // The bits are kept: -1 is written as 2^64 - 1 and the cast turns it back into -1. An
        // Unsigned above the signed range therefore comes back as a negative Integer.
        return Value(static_cast<std::int64_t>(value));
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return Value(value);
    }
    case PLIST_STRING: {
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        // The pointer belongs to the node, so the text is copied, by length. A null pointer gives
        // an empty string.
        return Value(text ? std::string(text, length) : std::string());
    }
    case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
        return Value(bytes ? Data(begin, begin + length) : Data());
    }
    case PLIST_DATE: {
        std::int32_t seconds = 0, microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        // libplist keeps the sign on the seconds and the fraction as a magnitude.
        const double fraction = std::abs(static_cast<double>(microseconds)) / 1e6;
        // The fraction is moved away from zero: -3 seconds with 250000 microseconds is -3.25,
        // where a plain sum would give -2.75.
        return Value(Date{seconds < 0 ? seconds - fraction : seconds + fraction});
    }
    case PLIST_ARRAY: {
        Array array;
        const std::uint32_t size = plist_array_get_size(node);
        array.reserve(size);
        for (std::uint32_t i = 0; i < size; ++i) {
            // The array keeps its items, so the pointer is only borrowed and must not be freed.
            plist_t item = plist_array_get_item(node, i);
            if (!item)
                return plistError(ErrorCode::Malformed, "property list has a missing array element");
            OV_TRY_ASSIGN(value, toValue(item, depth + 1));
            array.push_back(std::move(value));
        }
        return Value(std::move(array));
    }
    case PLIST_DICT: {
        Dictionary dictionary;
        // Answers whether a key is new without searching the dictionary, so that appendUniqueKey
        // gets only keys that are not there yet.
        std::unordered_set<std::string> seen;
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        // The iterator is allocated by libplist and left to the caller to free; the owner does so
        // on the error returns inside the loop as well.
        std::unique_ptr<void, decltype(&std::free)> iterOwner(iter, &std::free);
        for (;;) {
            char* rawKey = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, iter, &rawKey, &item);
            // Each step hands out a fresh copy of the key, which is the caller's to free, while
            // the item stays the dictionary's. A null item marks the end.
            std::unique_ptr<char, decltype(&std::free)> keyOwner(rawKey, &std::free);
            if (!item)
                break;
            std::string key = rawKey ? rawKey : "";
            OV_TRY_ASSIGN(value, toValue(item, depth + 1));
            // insert() copies the key, so it can still be moved afterwards. With a=1 followed by
            // a=2, the second goes through set() and a is 2.
            if (!seen.insert(key).second) {
                dictionary.set(std::move(key), std::move(value));  // a repeated key: the last one wins
                continue;
            }
            detail::DictionaryBuilder::appendUniqueKey(dictionary, std::move(key), std::move(value));
        }
        return Value(std::move(dictionary));
    }
    // These have no counterpart among the values. UIDs occur in keyed archives, so such a file is
    // refused as a whole and not read with gaps.
    case PLIST_KEY:
    case PLIST_UID:
    case PLIST_NONE:
        break;
    }
    return plistError(ErrorCode::Unsupported, "property list holds a value of an unsupported type");
}

// --- values to libplist nodes --------------------------------------------------------------------

Expected<void> checkText(const std::string& text, std::string_view what)
{
    // libplist takes C strings here and would silently cut "ab\0cd" down to "ab".
    if (text.find('\0') != std::string::npos)
        return plistError(ErrorCode::Unsupported, std::string(what) + " holds a NUL character");
    // The offending text goes into the message only in its displayable form, so that the message
    // itself can be shown.
    if (!isValidUtf8(text))
        return plistError(ErrorCode::Unsupported,
                          std::string(what) + " is not valid UTF-8: \"" + displayableUtf8(text) + "\"");
    return {};
}

// Builds the tree from the leaves up. Each level holds its container in a Node until it returns,
// so an error anywhere below frees what has been built. The format makes a difference for dates
// only.
Expected<Node> toNode(const Value& value, PropertyListFormat format, std::size_t depth)
{
    if (depth > kMaxPropertyListDepth)
        return plistError(ErrorCode::TooDeep, "property list is nested too deeply");
    switch (value.kind()) {
    // Reached for a null at the root or in an array. Leaving out an array element would shift the
    // ones after it, so it is an error there.
    case ValueKind::Null:
        return plistError(ErrorCode::Unsupported,
                          "a null value cannot be written except as a dictionary entry, which is left out");
    case ValueKind::Boolean:
        return Node(plist_new_bool(*value.asBool() ? 1 : 0));
    case ValueKind::Integer:
        // A negative number is passed on as its 64-bit pattern, which toValue reverses.
        return Node(plist_new_uint(static_cast<std::uint64_t>(*value.asInteger())));
    case ValueKind::Unsigned:
        return Node(plist_new_uint(*value.asUnsigned()));
    case ValueKind::Real:
        return Node(plist_new_real(*value.asReal()));
    case ValueKind::String:
        OV_TRY(checkText(*value.asString(), "string"));
        return Node(plist_new_string(value.asString()->c_str()));
    case ValueKind::Data: {
        const Data& data = *value.asData();
        return Node(plist_new_data(reinterpret_cast<const char*>(data.data()), data.size()));
    }
    case ValueKind::Date: {
        const double seconds = value.asDate()->sinceReferenceDate;
        constexpr double kLimit = 2147483647.0;
        // The casts below need a value within 32 bits, and NaN or an infinity has none. The limit
        // itself is excluded to leave room for rounding: 2147483646.9999999 becomes 2147483647,
        // which still fits.
        if (!std::isfinite(seconds) || std::abs(seconds) >= kLimit)
            return plistError(ErrorCode::Unsupported, "date is too far from 2001-01-01 to be written");
        // XML dates have no fraction. floor goes to the earlier second on both sides of the
        // reference date: 1.5 becomes 1 and -1.5 becomes -2.
        if (format == PropertyListFormat::Xml)
            return Node(plist_new_date(static_cast<std::int32_t>(std::floor(seconds)), 0));
        // trunc gives both parts the same sign: -1.25 becomes -1 and -250000 microseconds. For
        // 1.9999999 the fraction rounds to 1000000, which is no valid fraction, so it is carried
        // over to give 2 and 0.
        double whole = std::trunc(seconds);
        auto microseconds = static_cast<std::int32_t>(std::llround((seconds - whole) * 1e6));
        if (std::abs(microseconds) >= 1000000) {  // rounded up to the next whole second
            whole += microseconds > 0 ? 1 : -1;
            microseconds = 0;
        }
        return Node(plist_new_date(static_cast<std::int32_t>(whole), microseconds));
    }
    case ValueKind::Array: {
        Node array(plist_new_array());
        for (const Value& item : *value.asArray()) {
            OV_TRY_ASSIGN(node, toNode(item, format, depth + 1));
            // The array takes over the item, and release() gives up our ownership so that the item
            // is not freed twice.
            plist_array_append_item(array.get(), node.release());
        }
        return array;
    }
    case ValueKind::Dictionary: {
        Node dictionary(plist_new_dict());
        for (const auto& [key, item] : *value.asDictionary()) {
            if (item.isNull())
                continue;  // a null entry means the same as no entry
            // Comes after the test for null, so the key of an entry that is left out is not
            // checked.
            OV_TRY(checkText(key, "dictionary key"));
            OV_TRY_ASSIGN(node, toNode(item, format, depth + 1));
            plist_dict_set_item(dictionary.get(), key.c_str(), node.release());
        }
        return dictionary;
    }
    }
    // Only a kind outside the enumeration gets here, since every case above returns.
    return plistError(ErrorCode::Unsupported, "unknown value kind");
}

}  // namespace

Expected<Value> parsePropertyList(std::span<const std::uint8_t> bytes)
{
    // Empty input has its own code, so that a caller can tell an empty file from a damaged one.
    if (bytes.empty())
        return plistError(ErrorCode::Empty, "property list is empty");
    if (bytes.size() > kMaxPropertyListBytes)
        return plistError(ErrorCode::TooLarge, "property list is larger than " +
                                                   std::to_string(kMaxPropertyListBytes) + " bytes");
    const auto* text = reinterpret_cast<const char*>(bytes.data());
    // libplist takes 32-bit lengths, so kMaxPropertyListBytes must stay below 4 GiB for this cast
    // to keep the whole size.
    const auto length = static_cast<std::uint32_t>(bytes.size());
    plist_t root = nullptr;
    if (isBinary(bytes)) {
        OV_TRY(checkBinaryShape(bytes));
        plist_from_bin(text, length, &root);
    } else {
        OV_TRY(checkXmlDepth(std::string_view(text, bytes.size())));
        plist_from_xml(text, length, &root);
    }
    // Failure is recognised by the root still being null, which is why it is initialised and the
    // parser's result is not consulted.
    if (!root)
        return plistError(ErrorCode::Malformed, "not a valid property list");
    Node owner(root);
    // The values are copies, so they outlive the tree that `owner` frees on return.
    return toValue(root, 1);
}

Expected<Dictionary> parsePropertyListDictionary(std::span<const std::uint8_t> bytes)
{
    OV_TRY_ASSIGN(value, parsePropertyList(bytes));
    // The dictionary is moved out of the local value and not copied. A root of another kind, such
    // as an array, is a valid property list but gets WrongRootType.
    if (Dictionary* dictionary = value.asDictionary())
        return std::move(*dictionary);
    return plistError(ErrorCode::WrongRootType, "property list does not hold a dictionary at its root");
}

Expected<Data> serializePropertyList(const Value& value, PropertyListFormat format)
{
    OV_TRY_ASSIGN(root, toNode(value, format, 1));
    char* bytes = nullptr;
    std::uint32_t length = 0;
    switch (format) {
    case PropertyListFormat::Xml:
        plist_to_xml(root.get(), &bytes, &length);
        break;
    case PropertyListFormat::Binary:
        plist_to_bin(root.get(), &bytes, &length);
        break;
    }
    // As in parsing, success is judged by the output pointer, which stays null when nothing was
    // produced.
    if (!bytes)
        return plistError(ErrorCode::Unsupported, "property list could not be serialized");
    // Copied so that the result does not depend on libplist's buffer, which is released right
    // below.
    Data data(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length);
    // Both free functions are free(3) in libplist 2.2, but each format has its own in the API.
    if (format == PropertyListFormat::Xml)
        plist_to_xml_free(bytes);
    else
        plist_to_bin_free(bytes);
    return data;
}

Expected<Value> readPropertyListFile(const std::filesystem::path& path)
{
    auto bytes = readWholeFile(path, kMaxPropertyListBytes);
    if (!bytes) {
        // The reader stops at the same limit as the parser, and its EFBIG is turned into TooLarge
        // so that callers see one error for both. Other read errors pass through with their own
        // domain and code.
        if (bytes.error().code == EFBIG)
            return plistError(ErrorCode::TooLarge, path.string() + " is larger than " +
                                                       std::to_string(kMaxPropertyListBytes) + " bytes");
        return fail(std::move(bytes).error());
    }
    auto value = parsePropertyList(*bytes);
    // parsePropertyList fails only with property list errors, so the cast back is sound; the code
    // is kept and the path put before the reason.
    if (!value)
        return plistError(static_cast<ErrorCode>(value.error().code), path.string() + ": " + value.error().reason);
    return value;
}

Expected<void> writePropertyListFile(const std::filesystem::path& path, const Value& value,
                                     PropertyListFormat format, mode_t mode)
{
    // Serialized in full before the file is touched, so a value that cannot be written leaves an
    // existing file as it was.
    OV_TRY_ASSIGN(bytes, serializePropertyList(value, format));
    return writeFileAtomically(path, std::span<const std::uint8_t>(bytes), mode);
}

}  // namespace ov
