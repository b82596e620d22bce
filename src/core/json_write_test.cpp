/*
 * Pins the exact bytes that the JSON writer and its free helper functions produce, since records
 * and hash inputs depend on them. Most checks feed one input through an append helper into a
 * string and compare the whole result, enclosing quotes included. Strings are tried first as
 * single cases, then with special characters moved across block boundaries and deep into long
 * text. The remaining tests cover floats, nested generic values in both layouts, and a writer that
 * drains into a sink.
 */
#include "core/json_write.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

TEST(JsonWriter, StringEscapes) {
    struct Case {
        std::string in, want;
    };
    // The inputs with control bytes pass an explicit length; for "\0" it is essential, because
    // construction from a C string would stop at the NUL and give an empty input. "a\xFF" "b" is
    // split because a hex escape takes every hex digit that follows, so an unsplit literal would
    // read \xFFb.
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {"<a>&", R"("\u003ca\u003e\u0026")"},
        {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
        {"caf\xC3\xA9 \xF0\x9F\x8E\xAD", "\"caf\xC3\xA9 \xF0\x9F\x8E\xAD\""},  // valid UTF-8 kept
        {"a\xFF" "b", R"("a\ufffdb")"},                                      // stray byte
        {"\xE2\x82", R"("\ufffd\ufffd")"},                                   // truncated sequence: per byte
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},                         // surrogate
        {"\xC0\xAF", R"("\ufffd\ufffd")"},                                   // overlong
        {std::string("\0", 1), R"("\u0000")"},
    };
    for (const auto& c : cases) {
        std::string out;
        core::appendJsonString(out, c.in);
        EXPECT_EQ(out, c.want) << c.in;
    }
}

TEST(JsonWriter, FloatsShortestPlainOrExponent) {
    struct Case {
        double in;
        const char* want;
    };
    // Both switches of notation are tested from each side: 1e20 is still written out as 21 digits
    // while 1e21 becomes "1e+21", and 1e-6 stays plain while 1e-7 does not.
    const Case cases[] = {
        {0.0, "0"},          {1.0, "1"},         {-2.5, "-2.5"},         {0.1, "0.1"},
        {61.5, "61.5"},      {1e20, "100000000000000000000"},            {1e21, "1e+21"},
        {1.5e21, "1.5e+21"}, {1e-6, "0.000001"}, {1e-7, "1e-7"},         {1.25e-10, "1.25e-10"},
        {123456789.125, "123456789.125"},        {1.0 / 3, "0.3333333333333333"},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_TRUE(core::appendJsonFloat(out, c.in));
        EXPECT_EQ(out, c.want);
    }
    // Non-finite input is reported differently by the two layers: the helper through its return
    // value, the writer through ok(), because number() returns nothing.
    std::string out;
    EXPECT_FALSE(core::appendJsonFloat(out, std::numeric_limits<double>::quiet_NaN()));
    core::JsonWriter w;
    w.number(std::numeric_limits<double>::infinity());
    EXPECT_FALSE(w.ok());
}

TEST(JsonWriter, GenericValuesSortKeysCompactAndIndented) {
    auto v = nlohmann::json::parse(R"({"b":[1,2,{}],"a":{"z":null,"y":true},"c":[],"d":"x"})");
    EXPECT_EQ(core::toJson(v), R"({"a":{"y":true,"z":null},"b":[1,2,{}],"c":[],"d":"x"})");
    EXPECT_EQ(core::toJson(v, 2),
              "{\n  \"a\": {\n    \"y\": true,\n    \"z\": null\n  },\n  \"b\": [\n    1,\n    2,\n    {}\n  ],\n"
              "  \"c\": [],\n  \"d\": \"x\"\n}");
}

// Strings are scanned sixteen bytes at a time, the last few in a block that
// overlaps the one before: every character that needs an escape is found
// wherever it falls, in strings of every length around two blocks, and a
// multi-byte sequence is kept or replaced the same when it straddles a block.
TEST(JsonWriter, EscapesAtEveryPositionAroundTheBlocks) {
    // "=" lies between "<" and ">" in ASCII and "?" follows ">", so a range test that is too wide
    // would escape them by mistake. 0x7f must also pass through unchanged.
    const std::pair<std::string, std::string> specials[] = {
        {"\"", "\\\""}, {"\\", "\\\\"}, {"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"},
        {"\n", "\\n"}, {std::string(1, '\x01'), "\\u0001"}, {std::string(1, '\x1f'), "\\u001f"},
        {"=", "="}, {"?", "?"}, {"\x7f", "\x7f"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xF0\x9F\x8E\xAD", "\xF0\x9F\x8E\xAD"},
        {"\xE2\x80\xA8", "\\u2028"}, {"\xE2\x80\xA9", "\\u2029"}, {"\xFF", "\\ufffd"}, {"\xE2\x82", "\\ufffd\\ufffd"},
    };
    for (const auto& [raw, escaped] : specials) {
        // len counts only the filler around the special character: len 3 with at 1 gives one 'a',
        // the character, then two 'b'.
        for (std::size_t len = 0; len <= 40; ++len) {
            for (std::size_t at = 0; at <= len; ++at) {
                const std::string text = std::string(at, 'a') + raw + std::string(len - at, 'b');
                std::string out;
                core::appendJsonString(out, text);
                ASSERT_EQ(out, "\"" + std::string(at, 'a') + escaped + std::string(len - at, 'b') + "\"")
                    << testing::PrintToString(raw) << " at " << at << " of " << len;
                // A second one further on, in the same block or a later one.
                const std::string twice = text + std::string(at % 7, 'c') + raw;
                // appendJsonString adds to what is already there, so the first result has to go
                // before the string is reused.
                out.clear();
                core::appendJsonString(out, twice);
                ASSERT_EQ(out, "\"" + std::string(at, 'a') + escaped + std::string(len - at, 'b') + std::string(at % 7, 'c') +
                                   escaped + "\"")
                    << testing::PrintToString(raw) << " twice, at " << at << " of " << len;
            }
        }
    }
}

// Long strings: an escape or a sequence far into the text, after many blocks.
TEST(JsonWriter, LongStrings) {
    const std::pair<std::string, std::string> specials[] = {
        {"\xC3\xA9", "\xC3\xA9"}, {"\xF0\x9F\x8E\xAD", "\xF0\x9F\x8E\xAD"}, {"\xE2\x80\xA8", "\\u2028"},
        {"\xE2\x82", "\\ufffd\\ufffd"}, {"<", "\\u003c"}, {"\n", "\\n"},
    };
    for (const auto& [raw, escaped] : specials) {
        // These offsets surround 65536. With 65535 bytes before it, a two-byte sequence has one
        // byte on each side of that boundary.
        for (std::size_t before = 65530; before <= 65537; ++before) {
            std::string out;
            core::appendJsonString(out, std::string(before, 'a') + raw + std::string(70000, 'b'));
            ASSERT_EQ(out, "\"" + std::string(before, 'a') + escaped + std::string(70000, 'b') + "\"")
                << testing::PrintToString(raw) << " after " << before;
        }
    }
}

TEST(JsonWriter, SinkReceivesWholeTextInChunks) {
    std::string sunk;
    core::JsonWriter w;
    // The 8-byte chunk is tiny against the 701 bytes written in total, so the text cannot simply
    // wait in the buffer for one large flush.
    w.setSink([&](std::string_view s) { sunk.append(s); }, 8);
    w.beginArray();
    for (int i = 0; i < 100; ++i) w.string("item");
    w.endArray();
    // Hands over any tail shorter than a chunk, which would otherwise stay in str() and be missing
    // from sunk.
    w.flush();
    std::string want = "[";
    for (int i = 0; i < 100; ++i) want += (i ? ",\"item\"" : "\"item\"");
    want += "]";
    EXPECT_EQ(sunk, want);
    EXPECT_TRUE(w.str().empty());
}

}  // namespace
