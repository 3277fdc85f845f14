/*
 * Checks how declared method signatures are matched against real values and selectors. checkValues
 * compares a list of values with a list of TypeSpecs and returns a description of the problem, or
 * nothing when they fit. The second half reads a declaration back as a MethodSpec and compares its
 * argument count with the colons in its selector.
 */
#include "platform/xpc/MethodSpec.h"

#include <gtest/gtest.h>

namespace ov::xpc {
namespace {

inline constexpr std::string_view kClasses[] = {"TestItem"};
// orNull yields a new type and leaves kString as it was, so plain kString still refuses null.
inline constexpr TypeSpec kStringOrNull = kString.orNull();
// Here the class may appear at some depth inside a dictionary, while kItem below is for a value
// that is itself the coded object.
inline constexpr TypeSpec kItemTable = kDictionary.allowing(kClasses);
inline constexpr TypeSpec kItem = codedObject(kClasses);

TEST(XpcMethodSpecTest, ValuesAreCheckedAgainstTheirDeclaration)
{
    const CodedObject item{"TestItem", {{"name", "x"}}};
    const CodedObject other{"Other", {}};
    // The kind decides, not the number: a literal 1 is an integer and is refused for kUnsigned
    // although it is not negative. Containers are searched to the bottom, and an error's user info
    // is checked in the same way.
    const struct {
        const char* name;
        TypeSpec type;
        WireValue value;
        const char* problem;  // null: accepted
    } cases[] = {
        {"string", kString, "a", nullptr},
        {"nil where not declared", kString, WireValue(), "a value of kind 'null' is not of the declared type"},
        {"nil where declared", kStringOrNull, WireValue(), nullptr},
        {"number takes a real", kNumber, 1.5, nullptr},
        {"number takes an unsigned", kNumber, std::uint64_t{1}, nullptr},
        {"integer is not unsigned", kUnsigned, 1, "a value of kind 'integer' is not of the declared type"},
        {"plist dictionary", kDictionary, WireDictionary{{"a", WireArray{1, "b"}}}, nullptr},
        {"URL inside a dictionary", kDictionary, WireDictionary{{"a", FileURL{"/x"}}}, "holds a value of kind 'file URL'"},
        {"descriptor deep inside", kArray, WireArray{WireArray{WireDictionary{{"fd", FileDescriptor()}}}},
         "holds a value of kind 'file descriptor'"},
        {"coded object not allowed", kArray, WireArray{item}, "holds a value of kind 'coded object'"},
        {"allowed class nested", kItemTable, WireDictionary{{"scan", WireArray{item}}}, nullptr},
        {"other class nested", kItemTable, WireDictionary{{"scan", WireArray{other}}}, "class 'Other' is not allowed"},
        {"coded object itself", kItem, item, nullptr},
        {"coded object of another class", kItem, other, "class 'Other' is not allowed"},
        {"error with plain user info", kError, ErrorRecord{"d", 1, {{"Error reason", "r"}}}, nullptr},
        {"error smuggling an endpoint", kError, ErrorRecord{"d", 1, {{"x", Endpoint{"s"}}}}, "holds a value of kind 'endpoint'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One type against one value, so the count always fits and the result depends on the value
        // alone.
        auto problem = checkValues(std::span(&c.type, 1), WireArray{c.value});
        if (!c.problem) {
            // The streamed text is evaluated only when the check fails, which is when the optional
            // holds a problem to print.
            EXPECT_EQ(problem, std::nullopt) << *problem;
            continue;
        }
        ASSERT_TRUE(problem);
        EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
    // The number of values has to match the declaration too; here the full text is compared.
    EXPECT_EQ(checkValues(std::span(&kItem, 1), {}), "0 values where 1 are declared");
}

TEST(XpcMethodSpecTest, OneDeclarationDescribesBothEnds)
{
    // The selector has three colons: two for the file URLs and one for the reply block. "stop:"
    // has one colon for two arguments, so its arity does not match, and quitHelperTool has
    // neither.
    static constexpr auto kMove = method("moveFile:toURL:withReply:", kFileURL, kFileURL).withReply(kError.orNull());
    static constexpr auto kQuit = method("quitHelperTool");
    static constexpr auto kWrong = method("stop:", kString, kString);
    const MethodSpec move = kMove;
    EXPECT_EQ(move.selector, "moveFile:toURL:withReply:");
    EXPECT_EQ(move.arguments.size(), 2u);
    EXPECT_TRUE(move.hasReply);
    ASSERT_EQ(move.replyValues.size(), 1u);
    // orNull shows up as Null among the accepted kinds of the reply value.
    EXPECT_TRUE(move.replyValues[0].kinds.contains(WireKind::Null));
    EXPECT_TRUE(selectorMatchesArity(kMove));
    EXPECT_TRUE(selectorMatchesArity(kQuit));
    EXPECT_FALSE(selectorMatchesArity(kWrong));
}

}  // namespace
}  // namespace ov::xpc
