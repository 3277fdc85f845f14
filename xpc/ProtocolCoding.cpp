/*
 * Converts wire values to and from C++ types for numbers, property-list dictionaries and string
 * arrays. The transport has already checked the declared kinds, so a value of another kind becomes
 * an empty result or zero instead of an error.
 */
#include "xpc/ProtocolCoding.h"

#include <cmath>
#include <limits>

namespace ov::protocols {

std::optional<std::int64_t> Number::integerValue() const
{
    if (auto integer = value_.integerValue())
        return integer;
    // The limit is 2^63 as a double: one past the largest int64, hence the strict upper
    // comparison, since casting it would be undefined. 3.0 gives 3; 2.5 gives nothing.
    if (const double* real = value_.asReal()) {
        // Only a whole number inside the range converts; anything else has no integer value.
        if (std::isfinite(*real) && std::trunc(*real) == *real && *real >= -9.2233720368547758e18 &&
            *real < 9.2233720368547758e18)
            return static_cast<std::int64_t>(*real);
    }
    return std::nullopt;
}

double Number::doubleValue() const
{
    if (const double* real = value_.asReal())
        return *real;
    if (const std::int64_t* integer = value_.asInteger())
        return static_cast<double>(*integer);
    if (const std::uint64_t* integer = value_.asUnsigned())
        return static_cast<double>(*integer);
    return 0.0;
}

ov::Dictionary Codec<ov::Dictionary>::decode(const xpc::WireValue& value)
{
    auto plist = value.toPlist();
    if (!plist || !plist->asDictionary())
        return {};
    return *plist->asDictionary();
}

xpc::WireValue Codec<std::vector<std::string>>::encode(const std::vector<std::string>& value)
{
    xpc::WireArray array;
    array.reserve(value.size());
    for (const auto& element : value)
        array.emplace_back(element);
    return xpc::WireValue(std::move(array));
}

std::vector<std::string> Codec<std::vector<std::string>>::decode(const xpc::WireValue& value)
{
    std::vector<std::string> result;
    if (const xpc::WireArray* array = value.asArray()) {
        result.reserve(array->size());
        // An element that is not a string becomes an empty one, so the others keep their
        // positions.
        for (const auto& element : *array)
            result.push_back(element.asString() ? *element.asString() : std::string());
    }
    return result;
}

}  // namespace ov::protocols
