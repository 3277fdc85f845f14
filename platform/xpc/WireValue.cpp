/*
 * Implements the values a message carries and their conversions to and from the program's own
 * types. Property lists are converted recursively: every plist kind has a wire form, but the way
 * back fails for the kinds only a connection carries. Errors travel as records whose user info
 * holds the sentence, under a key chosen by domain. Descriptors sit behind a shared owner, so
 * copying a value never duplicates or closes one.
 */
#include "platform/xpc/WireValue.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace ov::xpc {

std::string_view wireKindName(WireKind kind)
{
    switch (kind) {
    case WireKind::Null: return "null";
    case WireKind::Boolean: return "boolean";
    case WireKind::Integer: return "integer";
    case WireKind::Unsigned: return "unsigned integer";
    case WireKind::Real: return "real";
    case WireKind::String: return "string";
    case WireKind::Data: return "data";
    case WireKind::Date: return "date";
    case WireKind::Array: return "array";
    case WireKind::Dictionary: return "dictionary";
    case WireKind::FileURL: return "file URL";
    case WireKind::Error: return "error";
    case WireKind::CodedObject: return "coded object";
    case WireKind::Endpoint: return "endpoint";
    case WireKind::FileDescriptor: return "file descriptor";
    }
    // Reached only by a number outside the enum. Without a default case, compilers can warn when a
    // new kind is missing from the switch.
    return "unknown";
}

WireDictionary::WireDictionary(std::initializer_list<Entry> entries)
{
    // Going through set() keeps keys unique: a key listed twice stays at its first position with
    // its last value.
    for (const auto& entry : entries)
        set(entry.first, entry.second);
}

const WireValue* WireDictionary::find(std::string_view key) const
{
    // A linear search, since entries are kept in insertion order and have no index.
    for (const auto& entry : entries_) {
        if (entry.first == key)
            return &entry.second;
    }
    return nullptr;
}

WireValue* WireDictionary::find(std::string_view key)
{
    for (auto& entry : entries_) {
        if (entry.first == key)
            return &entry.second;
    }
    return nullptr;
}

void WireDictionary::set(std::string key, WireValue value)
{
    if (WireValue* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    // Growing the vector may move the entries, so pointers returned earlier by find() must not be
    // used after a new key is added.
    entries_.emplace_back(std::move(key), std::move(value));
}

namespace {

// The user-info key of the errors whose sentence is their localized description.
constexpr std::string_view kLocalizedDescriptionKey = "NSLocalizedDescription";

// The domains whose peers read the sentence as the error's localized description: the Full Disk
// Access probe's.
bool reasonIsLocalizedDescription(std::string_view domain)
{
    return domain == "FDA Error";
}

}  // namespace

ErrorRecord ErrorRecord::from(const ov::Error& error)
{
    ErrorRecord record{error.domain, error.code, {}};
    if (!error.reason.empty())
        record.userInfo.set(std::string(reasonIsLocalizedDescription(error.domain) ? kLocalizedDescriptionKey
                                                                                    : kErrorReasonKey),
                            error.reason);
    return record;
}

ov::Error ErrorRecord::toError() const
{
    ov::Error error{domain, code, {}};
    // A key that is present but holds something other than a string counts as absent, so the
    // second key is still tried. Other user-info entries are not carried over to the ov::Error.
    if (const WireValue* reason = userInfo.find(kErrorReasonKey); reason && reason->asString()) {
        error.reason = *reason->asString();
    } else if (const WireValue* description = userInfo.find(kLocalizedDescriptionKey);
               description && description->asString()) {
        error.reason = *description->asString();
    }
    return error;
}

// The single owner behind all copies of a handle. It cannot be copied itself, because two owners
// would close the same number twice, and the second close could hit an unrelated file that had
// since been given that number.
struct FileDescriptor::Owned {
    int fd = -1;
    explicit Owned(int descriptor) : fd(descriptor) {}
    ~Owned()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

FileDescriptor FileDescriptor::adopt(int fd)
{
    FileDescriptor handle;
    // A negative number gives an empty handle, for which get() returns -1.
    if (fd >= 0)
        handle.owned_ = std::make_shared<const Owned>(fd);
    return handle;
}

Expected<FileDescriptor> FileDescriptor::duplicate(int fd)
{
    // The duplicate is made close-on-exec in one step, so a program started by another thread in
    // between cannot inherit it.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return failPosix("duplicating a file descriptor");
    return adopt(copy);
}

int FileDescriptor::get() const
{
    return owned_ ? owned_->fd : -1;
}

Expected<UniqueFd> FileDescriptor::duplicateDescriptor() const
{
    // No system call has failed here, so errno says nothing and the code is passed explicitly.
    if (!owned_)
        return failPosix(EBADF, "duplicating an empty file descriptor");
    UniqueFd copy(::fcntl(owned_->fd, F_DUPFD_CLOEXEC, 0));
    if (!copy)
        return failPosix("duplicating a file descriptor");
    return copy;
}

WireValue WireValue::fromPlist(const ov::Value& value)
{
    // Each accessor is dereferenced unchecked, which relies on kind() naming the value actually
    // held. The type of the result selects the WireValue constructor, and with it the wire kind.
    switch (value.kind()) {
    case ov::ValueKind::Null: return {};
    case ov::ValueKind::Boolean: return *value.asBool();
    case ov::ValueKind::Integer: return *value.asInteger();
    case ov::ValueKind::Unsigned: return *value.asUnsigned();
    case ov::ValueKind::Real: return *value.asReal();
    case ov::ValueKind::String: return *value.asString();
    case ov::ValueKind::Data: return *value.asData();
    case ov::ValueKind::Date: return *value.asDate();
    case ov::ValueKind::Array: {
        WireArray array;
        array.reserve(value.asArray()->size());
        for (const ov::Value& element : *value.asArray())
            array.push_back(fromPlist(element));
        return array;
    }
    case ov::ValueKind::Dictionary: {
        WireDictionary dictionary;
        // Each set() searches the keys already added, so the cost grows with the square of the
        // size: 1,000 distinct keys take about 500,000 comparisons.
        for (const auto& [key, element] : *value.asDictionary())
            dictionary.set(key, fromPlist(element));
        return dictionary;
    }
    }
    return {};
}

std::optional<ov::Value> WireValue::toPlist() const
{
    switch (kind()) {
    case WireKind::Null: return ov::Value();
    case WireKind::Boolean: return ov::Value(*asBool());
    case WireKind::Integer: return ov::Value(*asInteger());
    case WireKind::Unsigned: return ov::Value(*asUnsigned());
    case WireKind::Real: return ov::Value(*asReal());
    case WireKind::String: return ov::Value(*asString());
    case WireKind::Data: return ov::Value(*asData());
    case WireKind::Date: return ov::Value(*asDate());
    case WireKind::Array: {
        ov::Array array;
        array.reserve(asArray()->size());
        for (const WireValue& element : *asArray()) {
            auto converted = element.toPlist();
            // One element without a plist form fails the whole conversion, at any depth: an array
            // of 1 and a file URL gives nullopt, not an array of 1.
            if (!converted)
                return std::nullopt;
            array.push_back(std::move(*converted));
        }
        return ov::Value(std::move(array));
    }
    case WireKind::Dictionary: {
        ov::Dictionary dictionary;
        for (const auto& [key, element] : *asDictionary()) {
            auto converted = element.toPlist();
            if (!converted)
                return std::nullopt;
            dictionary.set(key, std::move(*converted));
        }
        return ov::Value(std::move(dictionary));
    }
    case WireKind::FileURL:
    case WireKind::Error:
    case WireKind::CodedObject:
    case WireKind::Endpoint:
    case WireKind::FileDescriptor:
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::int64_t> WireValue::integerValue() const
{
    if (const auto* signedValue = asInteger())
        return *signedValue;
    // The comparison is made unsigned, so the cast cannot change the value: 9223372036854775807 is
    // returned, 9223372036854775808 gives nullopt. Reals are not converted.
    if (const auto* unsignedValue = asUnsigned();
        unsignedValue && *unsignedValue <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(*unsignedValue);
    return std::nullopt;
}

}  // namespace ov::xpc
