#include "core/json_read.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using core::json::Element;

TEST(JsonRead, MatchFieldPrefersExactThenFoldsCase) {
    constexpr std::array<std::string_view, 3> names = {"id", "ID", "title"};
    EXPECT_EQ(core::json::matchField("ID", names), 1);
    EXPECT_EQ(core::json::matchField("id", names), 0);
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
    EXPECT_THROW(core::json::readInt(obj["e"].value(), "e", i), core::json::DecodeError);
    EXPECT_FALSE(core::json::readInt(obj["n"].value(), "n", i));
    EXPECT_EQ(i, 7);  // null leaves the field alone
    EXPECT_TRUE(core::json::readInt(obj["ok"].value(), "ok", i));
    EXPECT_EQ(i, 42);
    int small = 0;
    EXPECT_THROW(core::json::readInt(obj["big"].value(), "big", small), core::json::DecodeError);
    std::string s;
    try {
        core::json::readString(obj["s"].value(), "s", s);
        FAIL();
    } catch (core::json::DecodeError& e) {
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
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    EXPECT_FALSE(p.parse(deep));
    // Invalid UTF-8 is read as U+FFFD rather than rejected.
    auto doc = p.parse("\"a\xFF\"");
    ASSERT_TRUE(doc);
    EXPECT_EQ(std::string(doc->get_string().value()), "a\xEF\xBF\xBD");
}

TEST(JsonRead, GenericLaterDuplicateWins) {
    auto v = core::json::parseGeneric(R"({"a":1,"a":2,"b":[true,null,"x",1.5]})");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["a"], 2);
    EXPECT_EQ((*v)["b"].dump(), R"([true,null,"x",1.5])");
}

}  // namespace
