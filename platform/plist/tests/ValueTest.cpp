/*
 * Pins down how a property-list value gets its kind, when it may be read as another type, and how
 * an ordered dictionary and a date behave around it. Most tests loop over a table of values with
 * the expected answer, and SCOPED_TRACE names the row that failed. The lookups follow one pattern:
 * a mismatch or a missing key gives an empty optional or a null pointer, not a converted or
 * default value. Dictionary order is part of the contract, for iteration as well as equality.
 */
#include "platform/plist/Value.h"

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace {

using ov::Dictionary;
using ov::Value;
using ov::ValueKind;

TEST(ValueTest, ConstructorsChooseTheKind)
{
    struct Case {
        const char* name;
        Value value;
        ValueKind kind;
    };
    // The C++ argument type picks the kind, not the number: 3u becomes Integer, yet the same 3 as
    // uint64_t becomes Unsigned. The literal row guards against a const char* turning into a bool.
    const Case cases[] = {
        {"default", Value(), ValueKind::Null},
        {"nullptr", Value(nullptr), ValueKind::Null},
        {"bool", Value(true), ValueKind::Boolean},
        {"int", Value(-3), ValueKind::Integer},
        {"unsigned int", Value(3u), ValueKind::Integer},
        {"int64_t", Value(std::int64_t{-3}), ValueKind::Integer},
        {"uint64_t", Value(std::uint64_t{3}), ValueKind::Unsigned},
        {"double", Value(2.5), ValueKind::Real},
        {"literal", Value("text"), ValueKind::String},
        {"string_view", Value(std::string_view("text")), ValueKind::String},
        {"data", Value(ov::Data{1, 2}), ValueKind::Data},
        {"date", Value(ov::Date{5}), ValueKind::Date},
        {"array", Value(ov::Array{1, "a"}), ValueKind::Array},
        {"dictionary", Value(Dictionary{{"a", 1}}), ValueKind::Dictionary},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.kind(), c.kind);
        EXPECT_EQ(c.value.isNull(), c.kind == ValueKind::Null);
    }
    EXPECT_EQ(*Value("text").asString(), "text");
    // The pointer accessors report a wrong kind with null, so callers must test the result before
    // dereferencing it.
    EXPECT_EQ(Value("text").asInteger(), nullptr);
}

TEST(ValueTest, IntegerValueAcceptsOnlyWholeNumbersThatFit)
{
    struct Case {
        const char* name;
        Value value;
        std::optional<std::int64_t> expected;
    };
    // Held as unsigned so that adding 1 below gives 9223372036854775808, the first value that no
    // longer fits, instead of overflowing a signed type.
    const std::uint64_t int64Max = std::numeric_limits<std::int64_t>::max();
    // Being whole is not enough: 3.0 is refused because its kind is Real, and true is not read as
    // 1.
    const Case cases[] = {
        {"integer", Value(-7), -7},
        {"unsigned that fits", Value(int64Max), std::numeric_limits<std::int64_t>::max()},
        {"unsigned too large", Value(int64Max + 1), std::nullopt},
        {"real", Value(3.0), std::nullopt},
        {"string", Value("3"), std::nullopt},
        {"bool", Value(true), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.integerValue(), c.expected);
    }
}

TEST(ValueTest, SwitchValueReadsBooleansAndNumbersOnly)
{
    struct Case {
        const char* name;
        Value value;
        std::optional<bool> expected;
    };
    // A number counts as on when it is not zero, so -1 gives true. Text such as YES and the real
    // 1.0 give no answer, which lets a caller tell "off" from "not a switch".
    const Case cases[] = {
        {"true", Value(true), true},
        {"false", Value(false), false},
        {"integer 1", Value(1), true},
        {"integer -1", Value(-1), true},
        {"integer 0", Value(0), false},
        {"unsigned 1", Value(1ul), true},
        {"unsigned 0", Value(0ul), false},
        {"string YES", Value("YES"), std::nullopt},
        {"real", Value(1.0), std::nullopt},
        {"null", Value(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.switchValue(), c.expected);
    }
}

TEST(ValueTest, EqualityComparesKindAndContents)
{
    EXPECT_EQ(Value(Dictionary{{"a", ov::Array{1, 2.5}}}), Value(Dictionary{{"a", ov::Array{1, 2.5}}}));
    // Equal numbers of different kinds differ: Integer 1 matches neither Unsigned 1 nor Real 1.0.
    // Code that compares values has to build both sides with the same kind.
    EXPECT_NE(Value(1), Value(std::uint64_t{1}));
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(Value(Dictionary{{"a", 1}, {"b", 2}}), Value(Dictionary{{"b", 2}, {"a", 1}}));  // order counts
}

TEST(DictionaryTest, KeepsInsertionOrderAndReplacesInPlace)
{
    Dictionary dictionary;
    dictionary.set("zeta", 1);
    dictionary.set("alpha", 2);
    dictionary.set("mid", 3);
    // Setting an existing key changes its value, here even its kind, but leaves zeta in first
    // place instead of moving it behind mid.
    dictionary.set("zeta", "replaced");
    EXPECT_EQ(dictionary.keys(), (std::vector<std::string>{"zeta", "alpha", "mid"}));
    EXPECT_EQ(dictionary.stringFor("zeta"), "replaced");

    EXPECT_TRUE(dictionary.erase("alpha"));
    // The second erase finds nothing and says so by returning false; the remaining keys keep their
    // order.
    EXPECT_FALSE(dictionary.erase("alpha"));
    EXPECT_EQ(dictionary.keys(), (std::vector<std::string>{"zeta", "mid"}));
    EXPECT_EQ(dictionary.size(), 2u);

    std::vector<std::string> iterated;
    for (const auto& [key, value] : dictionary)
        iterated.push_back(key);
    EXPECT_EQ(iterated, dictionary.keys());

    // A repeated key in an initializer list acts like a second set: a keeps its first position and
    // takes the last value, 3.
    Dictionary repeated{{"a", 1}, {"b", 2}, {"a", 3}};
    EXPECT_EQ(repeated.keys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(repeated.integerFor("a"), 3);
}

TEST(DictionaryTest, TypedLookupsAnswerOnlyForTheirKind)
{
    const Dictionary inner{{"x", 1}};
    // The entry big is 2 to the power 63, one more than int64_t can hold, so its integer lookup
    // below must come back empty rather than wrap to a negative number.
    const Dictionary dictionary{
        {"string", "text"},     {"integer", -5},           {"big", std::uint64_t{1} << 63},
        {"bool", false},        {"real", 0.25},            {"data", ov::Data{9}},
        {"date", ov::Date{10}}, {"array", ov::Array{"a"}}, {"dictionary", inner},
    };
    EXPECT_EQ(dictionary.stringFor("string"), "text");
    EXPECT_EQ(dictionary.integerFor("integer"), -5);
    EXPECT_EQ(dictionary.boolFor("bool"), false);
    EXPECT_EQ(dictionary.realFor("real"), 0.25);
    // Reading an integer as a real is the one conversion these lookups are shown to make: -5 comes
    // back as -5.0.
    EXPECT_EQ(dictionary.realFor("integer"), -5.0);
    EXPECT_EQ(*dictionary.dataFor("data"), ov::Data{9});
    EXPECT_EQ(dictionary.dateFor("date"), ov::Date{10});
    EXPECT_EQ(*dictionary.arrayFor("array"), ov::Array{"a"});
    EXPECT_EQ(*dictionary.dictionaryFor("dictionary"), inner);

    EXPECT_EQ(dictionary.integerFor("big"), std::nullopt);
    // The keys integer, real and big are left out, since realFor answers for the first two and
    // integerFor for the first; big has its own check above.
    for (const char* key : {"string", "bool", "data", "date", "array", "dictionary", "missing"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(dictionary.integerFor(key), std::nullopt);
        EXPECT_EQ(dictionary.realFor(key), std::nullopt);
    }
    for (const char* key : {"integer", "real", "missing"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(dictionary.stringFor(key), std::nullopt);
        EXPECT_EQ(dictionary.boolFor(key), std::nullopt);
        EXPECT_EQ(dictionary.dataFor(key), nullptr);
        EXPECT_EQ(dictionary.dateFor(key), std::nullopt);
        EXPECT_EQ(dictionary.arrayFor(key), nullptr);
        EXPECT_EQ(dictionary.dictionaryFor(key), nullptr);
    }
}

TEST(DateTest, CountsFromTheStartOf2001)
{
    // From the start of 1970 to the start of 2001 there are 11323 days of 86400 seconds, which is
    // 978307200. Converting subtracts that offset, and unixTime() adds it back.
    EXPECT_EQ(ov::Date::fromUnixTime(978307200.0), ov::Date{0});
    EXPECT_EQ(ov::Date{-978307200.0}.unixTime(), 0.0);
    const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    const auto date = ov::Date::fromTimePoint(time);
    // The difference is 721692800 seconds. Whole seconds of this size are exact in a double, so
    // plain equality works here and for the round trip below.
    EXPECT_EQ(date.sinceReferenceDate, 1700000000.0 - 978307200.0);
    EXPECT_EQ(date.timePoint(), time);
    EXPECT_LT(ov::Date{1}, ov::Date{2});
}

}  // namespace
