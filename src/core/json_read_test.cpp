/*
 * Pins down how JSON text is parsed and read into typed values, from key matching through typed
 * readers to error wording. Most tests parse a literal with a local parser, check that the result
 * holds a document, and only then take elements from it. Failures arrive in two ways: parsing
 * returns a result carrying an error message, while the typed readers throw DecodeError. The
 * messages are compared word for word, so rewording one breaks a test.
 */
#include "core/json_read.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using core::json::Element;

TEST(JsonRead, MatchFieldPrefersExactThenFoldsCase) {
    constexpr std::array<std::string_view, 3> names = {"id", "ID", "title"};
    EXPECT_EQ(core::json::matchField("ID", names), 1);
    EXPECT_EQ(core::json::matchField("id", names), 0);
    // "Id" equals no entry exactly but folds to both "id" and "ID"; the lower index wins, so the
    // order of the names matters.
    EXPECT_EQ(core::json::matchField("Id", names), 0);
    EXPECT_EQ(core::json::matchField("TITLE", names), 2);
    EXPECT_EQ(core::json::matchField("titles", names), -1);
}

TEST(JsonRead, TypedReadersRejectWrongTypes) {
    core::json::Parser p;
    auto doc = p.parse(R"({"i":1.5,"e":1e3,"s":5,"n":null,"ok":42,"big":99999999999})");
    ASSERT_TRUE(doc);
    auto obj = doc->get_object().value();
    std::int64_t i = 7;
    EXPECT_THROW(core::json::readInt(obj["i"].value(), "i", i), core::json::DecodeError);
    // 1e3 equals 1000, yet it is refused: the exponent form makes it a float, whatever its value.
    EXPECT_THROW(core::json::readInt(obj["e"].value(), "e", i), core::json::DecodeError);
    EXPECT_FALSE(core::json::readInt(obj["n"].value(), "n", i));
    EXPECT_EQ(i, 7);  // null leaves the field alone
    EXPECT_TRUE(core::json::readInt(obj["ok"].value(), "ok", i));
    EXPECT_EQ(i, 42);
    int small = 0;
    // The range checked is that of the destination type: 99999999999 fits std::int64_t but not a
    // 32-bit int.
    EXPECT_THROW(core::json::readInt(obj["big"].value(), "big", small), core::json::DecodeError);
    std::string s;
    try {
        core::json::readString(obj["s"].value(), "s", s);
        FAIL();
    } catch (core::json::DecodeError& e) {
        // Each enclosing level puts its name in front, so the path "s" becomes "story.s".
        e.prepend("story");
        EXPECT_EQ(e.message(), "json: cannot unmarshal number 5 into field story.s of type string");
    }
}

TEST(JsonRead, ParseErrorsAndLimits) {
    core::json::Parser p;
    EXPECT_EQ(p.parse("").error().message(), "unexpected end of JSON input");
    EXPECT_FALSE(p.parse("{\"a\":"));
    EXPECT_FALSE(p.parse("[1,2"));
    EXPECT_FALSE(p.parse("{} x"));
    // The brackets balance, so the refusal comes from the nesting depth and not from the syntax.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    EXPECT_FALSE(p.parse(deep));
    // Invalid UTF-8 is read as U+FFFD rather than rejected.
    auto doc = p.parse("\"a\xFF\"");
    ASSERT_TRUE(doc);
    EXPECT_EQ(std::string(doc->get_string().value()), "a\xEF\xBF\xBD");
}

// Valid JSON with numbers beyond 64-bit integers or the float range is read,
// the numbers as floats; strings that look like such numbers stay untouched.
TEST(JsonRead, NumbersBeyondTheIntegerAndFloatRange) {
    core::json::Parser p;
    struct Case {
        const char* text;
        double want;
    };
    // The first two lie one past the unsigned maximum and one below the signed minimum. The 1e400
    // pair is clamped to the largest finite double of its sign instead of becoming infinite.
    const Case cases[] = {
        {"18446744073709551616", 18446744073709551616.0},
        {"-9223372036854775809", -9223372036854775809.0},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"1e400", 1.7976931348623157e308},
        {"-1e400", -1.7976931348623157e308},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each number appears twice, around a string with an escaped quote and number-like text,
        // so mistaking where the string ends would show. The ordinary integers after it must keep
        // their integer types.
        auto doc = p.parse(std::string("{\"ignored\":") + c.text + ",\"s\":\"1e400 \\\" 18446744073709551616\",\"x\":[" +
                           c.text + ",1,-2,18446744073709551615]}");
        ASSERT_TRUE(doc) << doc.error().message();
        auto x = (*doc)["x"].get_array().value();
        EXPECT_EQ(x.at(0).value().get_double().value(), c.want);
        EXPECT_EQ(x.at(1).value().get_int64().value(), 1);
        EXPECT_EQ(x.at(3).value().get_uint64().value(), 18446744073709551615ULL);
        EXPECT_EQ(std::string((*doc)["s"].get_string().value()), "1e400 \" 18446744073709551616");
    }
}

// Syntax errors say what and where in plain words.
TEST(JsonRead, SyntaxErrorsNameThePlace) {
    core::json::Parser p;
    const std::pair<std::string, std::string> cases[] = {
        {R"({"a": tru})", "byte 7: expected a value, found 't'"},
        {R"({"a" 1})", "byte 6: expected ':' after an object key, found '1'"},
        {R"({"a":1,})", "byte 8: expected a string (an object key), found '}'"},
        {"[1,]", "byte 4: expected a value, found ']'"},
        {"[1 2]", "byte 4: expected ',' or ']', found '2'"},
        {"{\n  \"a\": [1,\n  \"b\" }\n", "byte 20 (line 3, column 7): expected ',' or ']', found '}'"},
        {"[01]", "byte 2: invalid number literal"},
        {"[\"a\\qb\"]", "byte 4: invalid escape 'q' in a string"},
        {"[\"a\tb\"]", "byte 4: control character byte 0x09 in a string"},
        {"{} x", "byte 4: unexpected 'x' after the JSON value"},
        {"", "unexpected end of JSON input"},
        {"[1,2", "unexpected end of JSON input"},
    };
    for (const auto& [text, want] : cases) {
        // The same parser runs every case, so a failed parse must not affect the next.
        auto doc = p.parse(text);
        ASSERT_FALSE(doc) << text;
        EXPECT_EQ(doc.error().message(), want) << text;
    }
}

TEST(JsonRead, GenericLaterDuplicateWins) {
    auto v = core::json::parseGeneric(R"({"a":1,"a":2,"b":[true,null,"x",1.5]})");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["a"], 2);
    EXPECT_EQ((*v)["b"].dump(), R"([true,null,"x",1.5])");
}

}  // namespace
