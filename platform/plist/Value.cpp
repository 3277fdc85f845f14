/*
 * Converts dates and looks up entries in the value tree. A dictionary is a vector of pairs
 * searched from the front; set() and the typed lookups build on find(), and the lookups then ask
 * the found Value for its kind. A missing key or another kind is no error: the answer is empty or
 * null.
 */
#include "platform/plist/Value.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ov {

Date Date::fromTimePoint(std::chrono::system_clock::time_point time)
{
    using Seconds = std::chrono::duration<double>;
    return fromUnixTime(std::chrono::duration_cast<Seconds>(time.time_since_epoch()).count());
}

std::chrono::system_clock::time_point Date::timePoint() const
{
    using Seconds = std::chrono::duration<double>;
    // The cast truncates to whole clock ticks. Near 1.7e9 seconds neighbouring doubles lie about
    // 2.4e-7 apart, so a time point may not come back exact to the nanosecond.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(Seconds(unixTime())));
}

Dictionary::Dictionary(std::initializer_list<Entry> entries)
{
    for (const auto& entry : entries)
        set(entry.first, entry.second);
}

const Value* Dictionary::find(std::string_view key) const
{
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
    return it == entries_.end() ? nullptr : &it->second;
}

Value* Dictionary::find(std::string_view key)
{
    // Reuses the const search; dropping const is sound because this overload runs only on a
    // non-const Dictionary.
    return const_cast<Value*>(std::as_const(*this).find(key));
}

void Dictionary::set(std::string key, Value value)
{
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    // May reallocate entries_, so iterators and the pointers from find(), dictionaryFor() and the
    // like must not be kept across the adding of a key.
    entries_.emplace_back(std::move(key), std::move(value));
}

bool Dictionary::erase(std::string_view key)
{
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
    if (it == entries_.end())
        return false;
    // Later entries move up one place, which keeps the order but leaves pointers to them stale.
    entries_.erase(it);
    return true;
}

std::vector<std::string> Dictionary::keys() const
{
    std::vector<std::string> result;
    result.reserve(entries_.size());
    for (const auto& entry : entries_)
        result.push_back(entry.first);
    return result;
}

std::optional<std::string> Dictionary::stringFor(std::string_view key) const
{
    const Value* value = find(key);
    if (!value || !value->asString())
        return std::nullopt;
    return *value->asString();
}

std::optional<std::int64_t> Dictionary::integerFor(std::string_view key) const
{
    const Value* value = find(key);
    return value ? value->integerValue() : std::nullopt;
}

std::optional<bool> Dictionary::boolFor(std::string_view key) const
{
    const Value* value = find(key);
    if (!value || !value->asBool())
        return std::nullopt;
    return *value->asBool();
}

std::optional<double> Dictionary::realFor(std::string_view key) const
{
    const Value* value = find(key);
    if (!value)
        return std::nullopt;
    if (const double* real = value->asReal())
        return *real;
    // Wide integers round: 9007199254740993 (2^53 + 1) comes back as 9007199254740992. A Boolean
    // is not taken as a number.
    if (const std::int64_t* integer = value->asInteger())
        return static_cast<double>(*integer);
    if (const std::uint64_t* unsignedValue = value->asUnsigned())
        return static_cast<double>(*unsignedValue);
    return std::nullopt;
}

const Dictionary* Dictionary::dictionaryFor(std::string_view key) const
{
    const Value* value = find(key);
    return value ? value->asDictionary() : nullptr;
}

const Array* Dictionary::arrayFor(std::string_view key) const
{
    const Value* value = find(key);
    return value ? value->asArray() : nullptr;
}

const Data* Dictionary::dataFor(std::string_view key) const
{
    const Value* value = find(key);
    return value ? value->asData() : nullptr;
}

std::optional<Date> Dictionary::dateFor(std::string_view key) const
{
    const Value* value = find(key);
    if (!value || !value->asDate())
        return std::nullopt;
    return *value->asDate();
}

// The caller must know the key is absent. A second entry with the same key would be counted by
// size() and compared by ==, yet find() would stop at the first.
void detail::DictionaryBuilder::appendUniqueKey(Dictionary& dictionary, std::string key, Value value)
{
    dictionary.entries_.emplace_back(std::move(key), std::move(value));
}

std::optional<std::int64_t> Value::integerValue() const
{
    if (const std::int64_t* integer = asInteger())
        return *integer;
    // Compared as unsigned, since casting first would turn 2^63 into a negative number: 2^63 - 1
    // passes, 2^63 gives an empty result.
    if (const std::uint64_t* unsignedValue = asUnsigned();
        unsignedValue && *unsignedValue <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(*unsignedValue);
    return std::nullopt;
}

std::optional<bool> Value::switchValue() const
{
    if (const bool* flag = asBool())
        return *flag;
    if (const std::int64_t* integer = asInteger())
        return *integer != 0;
    if (const std::uint64_t* unsignedValue = asUnsigned())
        return *unsignedValue != 0;
    return std::nullopt;
}

}  // namespace ov
