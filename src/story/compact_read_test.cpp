/*
 * Checks the white-space dropping on short texts through compact itself, and on a story of more
 * than 4 MiB through StoryDocument::Open. The short cases compare the kept bytes with an expected
 * text, then the records parsed from both texts. The large one is written to a file and read by
 * Parse and by Open; Parse takes the file as it is, so it serves as the reference for output and
 * errors.
 */
#include "story/compact_read.h"

#include <gtest/gtest.h>

#include "../../bench/story_gen.h"
#include "story/model.h"
#include "story/view.h"
#include "support/test_support.h"

namespace {

// Compacts `in` fed in pieces of `piece` bytes; "<backslash>" when refused.
std::string compacted(std::string_view in, std::size_t piece) {
    std::string out(in.size(), '\0');
    story::CompactText::State st;
    char* end = out.data();
    for (std::size_t i = 0; i < in.size(); i += piece) {
        // State and end pointer carry over from piece to piece; a fresh state each time would
        // forget an open string or a half-read escape.
        end = story::CompactText::compact(in.substr(i, piece), end, st);
        if (!end) return "<backslash>";
    }
    out.resize(static_cast<std::size_t>(end - out.data()));
    return out;
}

std::string encoded(std::string_view doc) {
    auto g = story::ParseStoryJSON(doc);
    // One fixed text for every failure, because messages may hold positions, and those differ
    // between the compacted text and the original.
    if (!g) return "error";
    core::JsonWriter w;
    story::writeStoryGraph(w, *g);
    return w.take();
}

TEST(CompactText, DropsOnlyWhiteSpaceThatTouchesStructure) {
    struct Case {
        const char* name;
        std::string in, want;
    };
    const Case cases[] = {
        {"indentation", "{\n  \"a\" : [ 1 ,\t2 ]\r\n}\n", R"({"a":[1,2]})"},
        {"strings keep their spaces and escapes", R"({ "a b" : " x \" , y \\" , "c":"\\\"" })",
         R"({"a b":" x \" , y \\","c":"\\\""})"},
        {"white space between two values stays", "[1 2, true  false, \"a\"\t\"b\", 3 \"c\"]",
         "[1 2,true  false,\"a\"\t\"b\",3 \"c\"]"},
        {"broken literals stay broken", "[ tr ue , - 1 ]", "[tr ue,- 1]"},
        {"other white space is not dropped", "[\v1,\f2]", "[\v1,\f2]"},
        {"leading and trailing white space", "  \n{}\n\n", "{}"},
        {"an unterminated string keeps the rest", "{\"a\": \"b  , c", "{\"a\":\"b  , c"},
        {"only white space", " \n ", ""},
        {"long strings and long indentation",
         "{\n" + std::string(40, ' ') + "\"0123456789abcdef \\\"q\\\" 0123456789abcdef\\\\\"" + std::string(20, '\t') +
             ":\r\n" + std::string(17, ' ') + "\"0123456789abcdef, \\\\\\\" ] 0123456789abcdef\"\n}",
         "{\"0123456789abcdef \\\"q\\\" 0123456789abcdef\\\\\":\"0123456789abcdef, \\\\\\\" ] 0123456789abcdef\"}"},
        {"backslash outside a string", "{\"a\": \\\"b\"}", "<backslash>"},
    };
    for (const auto& c : cases) {
        // One-byte pieces part a backslash from the character it escapes and split runs of white
        // space; the last size passes the whole text in one call.
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, c.in.size() + 1}) {
            EXPECT_EQ(compacted(c.in, piece), c.want) << c.name << ", pieces of " << piece;
        }
        // Valid exactly when the original is, with the same records.
        if (c.want != "<backslash>") {
            EXPECT_EQ(encoded(c.want), encoded(c.in)) << c.name;
        }
    }
}

// A large indented story read through the compacting path gives the records and
// the errors the plain parse gives.
TEST(CompactText, LargeStoryOpensAsParse) {
    testsupport::TempDir dir;
    core::JsonWriter w(2);
    story::writeStoryGraph(w, benchgen::generateStory({600, 60, 40, 9}));
    std::string doc = w.take();
    // Open compacts files from 4 MiB (4194304 bytes) on; a smaller story would take the plain path
    // and leave compacting untested.
    ASSERT_GT(doc.size(), std::size_t{4} << 20);
    const std::string path = dir / "story.json";

    auto sameAsParse = [&](const std::string& text) {
        testsupport::writeFile(path, text);
        auto model = story::Parse(path);
        auto opened = story::StoryDocument::Open(path);
        if (!model) {
            // Open reports syntax errors and View those from decoding members, while Parse reports
            // both, so the message comes from whichever step failed.
            const std::string got = opened ? (opened->View() ? "" : opened->View().error().message())
                                           : opened.error().message();
            EXPECT_EQ(got, model.error().message());
            return;
        }
        ASSERT_TRUE(opened) << opened.error().message();
        auto view = opened->View();
        ASSERT_TRUE(view);
        core::JsonWriter a, b;
        story::writeStoryGraphView(a, *view);
        story::writeStoryGraph(b, *model);
        EXPECT_EQ(a.str(), b.str());
    };
    sameAsParse(doc);
    // A syntax error far into the file names the file's own line and column.
    std::string broken = doc;
    // This yields "x" "order" with no comma between. Compacting succeeds, parsing its result
    // fails, and Open then parses the file itself.
    broken.insert(broken.rfind("\"order\""), "\"x\" ");
    sameAsParse(broken);
    // A backslash outside a string: read as it is, and refused as the plain parse refuses it.
    std::string slashed = doc;
    slashed.insert(slashed.rfind("\"order\""), "\\");
    sameAsParse(slashed);
}

}  // namespace
