// Property-list values: the tree of booleans, numbers, strings, data, dates, arrays and
// dictionaries that settings files, definitions and IPC messages are made of. Plain value types:
// copyable, comparable, usable on any thread (one object is not safe to change from two threads).
//
// Integer and Unsigned are two kinds so that a value above INT64_MAX can be held; the files keep
// only 64 bits with no sign (see PropertyList.h). A Dictionary keeps its keys in insertion order.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ov {

using Data = std::vector<std::uint8_t>;

// A moment as seconds since 2001-01-01 00:00:00 UTC, the reference date of property-list dates.
struct Date {
    // Seconds from 1970-01-01 to 2001-01-01.
    static constexpr double kUnixTimeOfReferenceDate = 978307200.0;

    double sinceReferenceDate = 0;

    static Date fromUnixTime(double seconds) { return Date{seconds - kUnixTimeOfReferenceDate}; }
    double unixTime() const { return sinceReferenceDate + kUnixTimeOfReferenceDate; }
    static Date now() { return fromTimePoint(std::chrono::system_clock::now()); }
    static Date fromTimePoint(std::chrono::system_clock::time_point time);
    std::chrono::system_clock::time_point timePoint() const;

    friend auto operator<=>(const Date&, const Date&) = default;
};

enum class ValueKind { Null, Boolean, Integer, Unsigned, Real, String, Data, Date, Array, Dictionary };

class Value;
using Array = std::vector<Value>;
class Dictionary;

namespace detail {
// Lets the property-list reader add entries whose keys it has already made unique, without the
// linear search of Dictionary::set (a file may hold a dictionary of many thousand keys).
struct DictionaryBuilder {
    static void appendUniqueKey(Dictionary& dictionary, std::string key, Value value);
};
}  // namespace detail

// String keys to values, in the order the keys were first set.
class Dictionary {
public:
    using Entry = std::pair<std::string, Value>;
    using const_iterator = std::vector<Entry>::const_iterator;
    using iterator = std::vector<Entry>::iterator;

    Dictionary() = default;
    // Sets the entries in order; a repeated key replaces the earlier value, as set() does.
    Dictionary(std::initializer_list<Entry> entries);

    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // A new key goes last; an existing key keeps its place and gets the new value.
    void set(std::string key, Value value);
    bool erase(std::string_view key);
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::vector<std::string> keys() const;

    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }

    // Typed lookups: empty (or null) when the key is absent or holds another kind.
    std::optional<std::string> stringFor(std::string_view key) const;
    // Integer, or an Unsigned that fits in int64_t.
    std::optional<std::int64_t> integerFor(std::string_view key) const;
    std::optional<bool> boolFor(std::string_view key) const;
    // Real, or any Integer or Unsigned as a double.
    std::optional<double> realFor(std::string_view key) const;
    const Dictionary* dictionaryFor(std::string_view key) const;
    const Array* arrayFor(std::string_view key) const;
    const Data* dataFor(std::string_view key) const;
    std::optional<Date> dateFor(std::string_view key) const;

    // Same entries in the same order.
    friend bool operator==(const Dictionary&, const Dictionary&) = default;

private:
    friend struct detail::DictionaryBuilder;

    std::vector<Entry> entries_;
};

class Value {
public:
    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool value) : storage_(value) {}
    Value(int value) : storage_(std::int64_t{value}) {}
    Value(unsigned value) : storage_(std::int64_t{value}) {}  // always fits: an Integer
    Value(long value) : storage_(std::int64_t{value}) {}
    Value(long long value) : storage_(std::int64_t{value}) {}
    Value(unsigned long value) : storage_(std::uint64_t{value}) {}
    Value(unsigned long long value) : storage_(std::uint64_t{value}) {}
    Value(double value) : storage_(value) {}
    Value(const char* value) : storage_(std::string(value)) {}
    Value(std::string value) : storage_(std::move(value)) {}
    Value(std::string_view value) : storage_(std::string(value)) {}
    Value(ov::Data value) : storage_(std::move(value)) {}
    Value(ov::Date value) : storage_(value) {}
    Value(ov::Array value) : storage_(std::move(value)) {}
    Value(ov::Dictionary value) : storage_(std::move(value)) {}

    ValueKind kind() const { return static_cast<ValueKind>(storage_.index()); }
    bool isNull() const { return kind() == ValueKind::Null; }

    const bool* asBool() const { return std::get_if<bool>(&storage_); }
    const std::int64_t* asInteger() const { return std::get_if<std::int64_t>(&storage_); }
    const std::uint64_t* asUnsigned() const { return std::get_if<std::uint64_t>(&storage_); }
    const double* asReal() const { return std::get_if<double>(&storage_); }
    const std::string* asString() const { return std::get_if<std::string>(&storage_); }
    const ov::Data* asData() const { return std::get_if<ov::Data>(&storage_); }
    const ov::Date* asDate() const { return std::get_if<ov::Date>(&storage_); }
    const ov::Array* asArray() const { return std::get_if<ov::Array>(&storage_); }
    const ov::Dictionary* asDictionary() const { return std::get_if<ov::Dictionary>(&storage_); }
    bool* asBool() { return std::get_if<bool>(&storage_); }
    std::int64_t* asInteger() { return std::get_if<std::int64_t>(&storage_); }
    std::uint64_t* asUnsigned() { return std::get_if<std::uint64_t>(&storage_); }
    double* asReal() { return std::get_if<double>(&storage_); }
    std::string* asString() { return std::get_if<std::string>(&storage_); }
    ov::Data* asData() { return std::get_if<ov::Data>(&storage_); }
    ov::Date* asDate() { return std::get_if<ov::Date>(&storage_); }
    ov::Array* asArray() { return std::get_if<ov::Array>(&storage_); }
    ov::Dictionary* asDictionary() { return std::get_if<ov::Dictionary>(&storage_); }

    // An Integer, or an Unsigned that fits in int64_t; empty for every other kind.
    std::optional<std::int64_t> integerValue() const;
    // A switch stored as a boolean or a number: a Boolean as it is, an Integer or Unsigned on
    // unless zero; empty for every other kind (a string "YES" is no switch).
    std::optional<bool> switchValue() const;

    // Same kind and same contents: Integer 1 and Unsigned 1 differ, as do 1 and 1.0.
    friend bool operator==(const Value&, const Value&) = default;

private:
    // The order follows ValueKind.
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, ov::Data, ov::Date,
                 ov::Array, ov::Dictionary>
        storage_;
};

}  // namespace ov
