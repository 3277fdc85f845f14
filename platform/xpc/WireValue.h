// The values that cross an IPC connection: the property-list kinds plus the kinds only a
// connection carries (a file URL whose path keeps its bytes, an error record, a coded object of
// a named class, an endpoint, an open file descriptor). A plain value type; a WireValue may be
// used from any thread, but one value must not be changed by two threads at once.
#pragma once

#include "platform/error/Error.h"
#include "platform/fd/UniqueFd.h"
#include "platform/plist/Value.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ov::xpc {

enum class WireKind {
    Null,
    Boolean,
    Integer,
    Unsigned,
    Real,
    String,
    Data,
    Date,
    Array,
    Dictionary,
    FileURL,
    Error,
    CodedObject,
    Endpoint,
    FileDescriptor,
};

std::string_view wireKindName(WireKind kind);

class WireValue;
using WireArray = std::vector<WireValue>;

// String keys in the order they were set; set() of an existing key replaces its value in place.
class WireDictionary {
public:
    using Entry = std::pair<std::string, WireValue>;

    WireDictionary() = default;
    WireDictionary(std::initializer_list<Entry> entries);

    const WireValue* find(std::string_view key) const;
    WireValue* find(std::string_view key);
    void set(std::string key, WireValue value);
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

    friend bool operator==(const WireDictionary&, const WireDictionary&) = default;

private:
    std::vector<Entry> entries_;
};

// A file URL. The path is kept as the bytes it has on disk, UTF-8 or not.
struct FileURL {
    std::filesystem::path path;
    friend bool operator==(const FileURL&, const FileURL&) = default;
};

// The error record: domain, code and a user-info dictionary whose "Error reason" holds the
// sentence, or "NSLocalizedDescription" for the domains whose peers read it there (the Full Disk
// Access probe's "FDA Error"). An empty user info is sent as none.
struct ErrorRecord {
    std::string domain;
    std::int64_t code = 0;
    WireDictionary userInfo;

    // The record of an ov::Error: its reason goes under "Error reason", or under
    // "NSLocalizedDescription" for those domains (no user info when empty).
    static ErrorRecord from(const ov::Error& error);
    // The ov::Error of this record; the reason is the "Error reason" string, else the
    // "NSLocalizedDescription" string, or empty.
    ov::Error toError() const;

    friend bool operator==(const ErrorRecord&, const ErrorRecord&) = default;
};

// An object encoded by its class name and keyed values; the receiver accepts a class only
// where the method's declaration names it.
struct CodedObject {
    std::string className;
    WireDictionary values;
    friend bool operator==(const CodedObject&, const CodedObject&) = default;
};

// A service the peer can connect to, by its name.
struct Endpoint {
    std::string serviceName;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// An open file descriptor travelling in a message. Copies share the one descriptor, which is
// closed when the last copy goes (shared ownership is what lets messages holding one be copied
// like any other value). Any thread.
class FileDescriptor {
public:
    FileDescriptor() = default;
    // Takes ownership of `fd` (closed with the last copy).
    static FileDescriptor adopt(int fd);
    // Takes a close-on-exec duplicate of `fd`; the caller keeps its own.
    [[nodiscard]] static Expected<FileDescriptor> duplicate(int fd);

    // The descriptor, or -1 when empty. It stays owned by this object.
    int get() const;
    bool isValid() const { return get() >= 0; }
    // A close-on-exec duplicate that the caller owns.
    [[nodiscard]] Expected<UniqueFd> duplicateDescriptor() const;

    // Two handles are equal when they share the same descriptor.
    friend bool operator==(const FileDescriptor& a, const FileDescriptor& b) { return a.owned_ == b.owned_; }

private:
    struct Owned;
    std::shared_ptr<const Owned> owned_;
};

class WireValue {
public:
    WireValue() = default;
    WireValue(std::nullptr_t) {}
    WireValue(bool value) : storage_(value) {}
    WireValue(int value) : storage_(std::int64_t{value}) {}
    WireValue(unsigned value) : storage_(std::int64_t{value}) {}  // always fits: an Integer
    WireValue(long value) : storage_(std::int64_t{value}) {}
    WireValue(long long value) : storage_(std::int64_t{value}) {}
    WireValue(unsigned long value) : storage_(std::uint64_t{value}) {}
    WireValue(unsigned long long value) : storage_(std::uint64_t{value}) {}
    WireValue(double value) : storage_(value) {}
    WireValue(const char* value) : storage_(std::string(value)) {}
    WireValue(std::string value) : storage_(std::move(value)) {}
    WireValue(std::string_view value) : storage_(std::string(value)) {}
    WireValue(ov::Data value) : storage_(std::move(value)) {}
    WireValue(ov::Date value) : storage_(value) {}
    WireValue(WireArray value) : storage_(std::move(value)) {}
    WireValue(WireDictionary value) : storage_(std::move(value)) {}
    WireValue(FileURL value) : storage_(std::move(value)) {}
    WireValue(ErrorRecord value) : storage_(std::move(value)) {}
    WireValue(const ov::Error& error) : storage_(ErrorRecord::from(error)) {}
    WireValue(CodedObject value) : storage_(std::move(value)) {}
    WireValue(Endpoint value) : storage_(std::move(value)) {}
    WireValue(FileDescriptor value) : storage_(std::move(value)) {}

    // The wire form of a property-list value (same kinds, same structure).
    static WireValue fromPlist(const ov::Value& value);
    // The property-list value, or nullopt when this value holds a kind that is not one.
    std::optional<ov::Value> toPlist() const;

    WireKind kind() const { return static_cast<WireKind>(storage_.index()); }
    bool isNull() const { return kind() == WireKind::Null; }

    const bool* asBool() const { return std::get_if<bool>(&storage_); }
    const std::int64_t* asInteger() const { return std::get_if<std::int64_t>(&storage_); }
    const std::uint64_t* asUnsigned() const { return std::get_if<std::uint64_t>(&storage_); }
    const double* asReal() const { return std::get_if<double>(&storage_); }
    const std::string* asString() const { return std::get_if<std::string>(&storage_); }
    const ov::Data* asData() const { return std::get_if<ov::Data>(&storage_); }
    const ov::Date* asDate() const { return std::get_if<ov::Date>(&storage_); }
    const WireArray* asArray() const { return std::get_if<WireArray>(&storage_); }
    const WireDictionary* asDictionary() const { return std::get_if<WireDictionary>(&storage_); }
    const FileURL* asFileURL() const { return std::get_if<FileURL>(&storage_); }
    const ErrorRecord* asError() const { return std::get_if<ErrorRecord>(&storage_); }
    const CodedObject* asCodedObject() const { return std::get_if<CodedObject>(&storage_); }
    const Endpoint* asEndpoint() const { return std::get_if<Endpoint>(&storage_); }
    const FileDescriptor* asFileDescriptor() const { return std::get_if<FileDescriptor>(&storage_); }
    WireArray* asArray() { return std::get_if<WireArray>(&storage_); }
    WireDictionary* asDictionary() { return std::get_if<WireDictionary>(&storage_); }

    // An Integer, or an Unsigned that fits.
    std::optional<std::int64_t> integerValue() const;

    friend bool operator==(const WireValue&, const WireValue&) = default;

private:
    // The alternatives are in WireKind order.
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, ov::Data, ov::Date,
                 WireArray, WireDictionary, FileURL, ErrorRecord, CodedObject, Endpoint, FileDescriptor>
        storage_;
};

}  // namespace ov::xpc
