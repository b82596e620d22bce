/*
 * Checks core::Value through equality, JSON conversion and the sharing of large payloads. The
 * equality table runs each pair through NumericEqual in both orders. The JSON tests compare exact
 * WriteValue text or ToJson trees, and one sends parsed JSON through FromJson and back. Every test
 * builds its own values, so none depends on another having run.
 */
#include "core/value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_write.h"

namespace core {
namespace {

// `equal` is the result expected in either order; `name` is printed when a check fails.
struct Pair {
    std::string name;
    Value a;
    Value b;
    bool equal;
};

TEST(NumericEqual, Table) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The literal "1e400" is beyond the double range (about 1.8e308), so it has no float form and
    // the pair falls back to structural equality, where Number and Float differ. Lists never
    // convert either, so their elements are compared by kind: List{1} and List{1.0} differ
    // although 1 and 1.0 alone are equal. NaN does convert, and a NaN float is unequal even to
    // itself.
    const std::vector<Pair> cases = {
        {"int and float", Value(1), Value(1.0), true},
        {"int and literal", Value(std::int64_t{1}), Value::NumberLiteral("1"), true},
        {"literal with fraction", Value::NumberLiteral("2.50"), Value(2.5), true},
        {"literal exponent", Value::NumberLiteral("1e3"), Value(1000u), true},
        {"int8 and uint64", Value(std::int8_t{-0}), Value(std::uint64_t{0}), true},
        {"int16 and float32", Value(std::int16_t{3}), Value(3.0f), true},
        {"uint8 and int", Value(std::uint8_t{200}), Value(200), true},
        {"different numbers", Value(3), Value(3.5), false},
        {"string never converts", Value("1"), Value(1), false},
        {"bool never converts", Value(true), Value(1), false},
        {"null and zero", Value(), Value(0), false},
        {"null and null", Value(nullptr), Value(), true},
        {"strings", Value("a"), Value(std::string("a")), true},
        {"bad literal vs string", Value::NumberLiteral("abc"), Value("abc"), false},
        {"out-of-range literal does not convert", Value::NumberLiteral("1e400"),
         Value(std::numeric_limits<double>::infinity()), false},
        {"NaN", Value(nan), Value(nan), false},
        {"lists equal", Value(List{1, "x"}), Value(List{1, "x"}), true},
        {"lists compare kinds strictly", Value(List{1}), Value(List{1.0}), false},
        {"maps", Value(Map{{"k", List{true}}}), Value(Map{{"k", List{true}}}), true},
        {"maps differ", Value(Map{{"k", 1}}), Value(Map{{"j", 1}}), false},
        {"bytes", Value::Bytes("\x01\x02"), Value::Bytes("\x01\x02"), true},
        {"bytes vs string", Value::Bytes("ab"), Value("ab"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NumericEqual(c.a, c.b), c.equal) << c.name;
        // The swapped call catches a conversion applied to one side only.
        EXPECT_EQ(NumericEqual(c.b, c.a), c.equal) << c.name << " (swapped)";
    }
}

struct Point {
    int x = 0;
    int y = 0;
};
void writePoint(core::JsonWriter& w, const Point& p) {
    w.beginObject();
    w.member("x", p.x);
    w.member("y", p.y);
    w.endObject();
}

TEST(Value, RecordsKeepTheirTypeAndWriteTheirOwnForm) {
    // The lambda must stay without captures, since RecordOf keeps its writer as a plain function
    // pointer.
    Value v = Value::MakeRecord<std::vector<Point>>("points", {{1, 2}}, [](core::JsonWriter& w, const auto& ps) {
        w.beginArray();
        for (const auto& p : ps) writePoint(w, p);
        w.endArray();
    });
    ASSERT_NE(v.recordAs<std::vector<Point>>(), nullptr);
    EXPECT_EQ(v.recordAs<std::vector<Point>>()->at(0).y, 2);
    // The lookup goes by the C++ type wrapped in RecordOf, not by the name "points", so asking for
    // a single Point gives nullptr.
    EXPECT_EQ(v.recordAs<Point>(), nullptr);
    EXPECT_EQ(v.typeName(), "points");

    core::JsonWriter w;
    WriteValue(w, v);
    EXPECT_EQ(w.str(), R"([{"x":1,"y":2}])");
    EXPECT_EQ(ToJson(v), nlohmann::json::parse(R"([{"x":1,"y":2}])"));

    // Has the same type name as `v` but writes {"x":1,"y":2} instead of an array around it, which
    // is enough for Record::equals to tell them apart. `other` is a separate object with its own
    // writer, yet equals `v` because name and JSON both match.
    Value same = Value::MakeRecord<Point>("points", {1, 2}, writePoint);
    Value other = Value::MakeRecord<std::vector<Point>>("points", {{1, 2}}, [](core::JsonWriter& w, const auto& ps) {
        w.beginArray();
        for (const auto& p : ps) writePoint(w, p);
        w.endArray();
    });
    EXPECT_TRUE(NumericEqual(v, other));
    EXPECT_FALSE(NumericEqual(v, same));  // same name, different form
}

TEST(Value, CanonicalJsonOfEveryKind) {
    // z_null is listed first but written last, because Map sorts by key. The text "1.5.0" is no
    // JSON number, so it is expected as a quoted string, while 1.50 keeps its trailing zero.
    Map m{
        {"z_null", Value()},
        {"bool", true},
        {"int", std::int64_t{-3}},
        {"uint", std::numeric_limits<std::uint64_t>::max()},
        {"float", 0.1},
        {"literal", Value::NumberLiteral("1.50")},
        {"bad_literal", Value::NumberLiteral("1.5.0")},
        {"text", "<a&b>"},
        {"bytes", Value::Bytes("\x01\x02\x03\xff")},
        {"list", List{1, "x", Value()}},
    };
    core::JsonWriter w;
    WriteValue(w, Value(m));
    EXPECT_EQ(w.str(),
              R"({"bad_literal":"1.5.0","bool":true,"bytes":"AQID/w==","float":0.1,"int":-3,"list":[1,"x",null],)"
              R"("literal":1.50,"text":"\u003ca\u0026b\u003e","uint":18446744073709551615,"z_null":null})");
}

TEST(Value, Base64Padding) {
    // Base64 turns three bytes into four characters. One byte left over ends in "==", two in "=":
    // "abcd" gives "YWJj" for "abc", then "ZA==" for "d".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="}};
    for (const auto& [in, out] : cases) EXPECT_EQ(ToJson(Value::Bytes(in)), out) << in;
}

TEST(Value, JsonRoundTrip) {
    const auto j = nlohmann::json::parse(R"({"a":[1,-2,2.5,"s",true,null],"b":{"c":18446744073709551615}})");
    const Value v = FromJson(j);
    const auto* a = v.asMap()->at("a").asList();
    ASSERT_NE(a, nullptr);
    // The kinds are checked one by one because nlohmann::json counts 1 and 1.0 as equal, so the
    // tree comparison below would miss an integer that became a float.
    EXPECT_EQ((*a)[0].kind(), Value::Kind::Int);
    EXPECT_EQ((*a)[2].kind(), Value::Kind::Float);
    EXPECT_EQ(v.asMap()->at("b").asMap()->at("c").kind(), Value::Kind::Uint);
    EXPECT_EQ(ToJson(v), j);

    const Value lit = FromJson(nlohmann::json::parse("[7, 2.5]"), true);
    EXPECT_EQ(*lit.asList()->at(0).asNumberLiteral(), "7");
    EXPECT_EQ(*lit.asList()->at(1).asNumberLiteral(), "2.5");
    EXPECT_EQ(ToJson(lit), nlohmann::json::parse("[7, 2.5]"));
}

TEST(Value, CopiesShareLargePayloads) {
    Value a = Value::Bytes(std::string(1 << 20, 'x'));
    Value b = a;
    // Compares addresses, not contents: both values must point at the same 1 MiB string.
    EXPECT_EQ(a.asBytes(), b.asBytes());
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace core
