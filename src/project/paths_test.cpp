/*
 * Checks which strings pass as a single path component and that names are joined onto the root
 * with one slash.
 */
#include "project/paths.h"

#include <gtest/gtest.h>

namespace project {
namespace {

TEST(Paths, PlainComponents) {
    struct Case {
        std::string_view text;
        bool plain;
    };
    // The NUL case passes its length, 3, because a view made from a plain literal would end at the
    // first NUL and hold just "a".
    const Case cases[] = {
        {"s1", true},         {"ma_01J", true},  {".hidden", true}, {"a..b", true},
        {"", false},          {".", false},      {"..", false},     {"a/b", false},
        {"..\\x", false},     {"/abs", false},   {std::string_view("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isPlainComponent(c.text), c.plain) << c.text;
}

TEST(Paths, NamesJoinOntoTheRoot) {
    const Paths p("/p");
    EXPECT_EQ(p.signalsLog(), "/p/.zarno/signals.jsonl");
    EXPECT_EQ(p.runRecord("01J"), "/p/analysis/01J.json");
    EXPECT_EQ(p.casting("c1"), "/p/assets/characters/c1/casting.json");
    EXPECT_EQ(p.entityAnalysis("character", "c1"), "/p/analysis/character/c1.json");
    EXPECT_EQ(daemonLogPath("/home/u"), "/home/u/.zarno/logs/zarno-oru.log");
}

}  // namespace
}  // namespace project
