/*
 * Pins the behaviour of small shared helpers: path and text functions are compared against fixed
 * tables, the TRY macro is run through a chain of functions that can fail, and descriptor
 * ownership is checked by asking the system whether a descriptor is still open. The tests share no
 * state.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/fd.h"
#include "core/text.h"
#include "core/try.h"

namespace core {
namespace {

TEST(Text, ParentDir) {
    // A trailing slash is ignored, so "a/b/" gives "a"; a run of slashes separates like one, and a
    // path without a slash gives ".".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a/b/c", "a/b"}, {"/a", "/"},  {"a", "."},       {"a/b/", "a"},
        {"/", "/"},       {"", "."},    {"a//b", "a"},    {"/x/y.json", "/x"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(parentDir(in), want) << in;
}

TEST(Text, AsciiFoldingLeavesOtherBytesAlone) {
    EXPECT_EQ(asciiLower("SceNe-ÄÖ"), "scene-ÄÖ");
    EXPECT_EQ(asciiUpper("scene_1"), "SCENE_1");
    EXPECT_TRUE(equalFoldAscii("signalId", "SIGNALID"));
    // Neither letter is ASCII, so their differing bytes are compared as they stand.
    EXPECT_FALSE(equalFoldAscii("ä", "Ä"));
    EXPECT_FALSE(equalFoldAscii("a", "ab"));
}

// Hostile story text comes out with every control a terminal would act on made
// visible; ordinary text, backslashes and non-ASCII letters stay as they are.
TEST(Text, TerminalSafeShowsControlsAsEscapes) {
    // Split literals such as "\x9b" "31m" are needed because a hex escape takes every hex digit
    // after it; the explicit length 3 keeps the NUL byte inside the view.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"INT. HOUSE - DAY", "INT. HOUSE - DAY"},
        {"line\n\tindented", "line\n\tindented"},
        {"back\\slash \\x1b", "back\\slash \\x1b"},
        {"Zoë — 東京 😀", "Zoë — 東京 😀"},
        {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},                                            // clear screen
        {"\x1b]52;c;ZXZpbA==\x07INT. LAB", "\\x1b]52;c;ZXZpbA==\\x07INT. LAB"},             // OSC 52 clipboard
        {"\x1b]0;title\x1b\\", "\\x1b]0;title\\x1b\\"},                                  // OSC with ST
        {std::string_view("a\0b", 3), "a\\x00b"},
        {"\r\b\x7f\x1f", "\\x0d\\x08\\x7f\\x1f"},
        {"\xc2\x9b" "31m", "\\u009b31m"},                                                  // C1 CSI as UTF-8
        {"\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0"},                             // U+00A0 is text
        {"\x9b" "31m", "\\x9b31m"},                                                          // lone C1 byte
        {"caf\xe9 \xff\xfe", "caf\\xe9 \\xff\\xfe"},                                      // not UTF-8
        {"\xe2\x82", "\\xe2\\x82"},                                                           // cut sequence
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(terminalSafe(in), want) << testing::PrintToString(std::string(in));
}

Result<int> half(int v) {
    if (v % 2) return fail(errorf("odd: {}", v));
    return v / 2;
}
Status checkEven(int v) {
    if (v % 2) return fail("odd");
    return {};
}
Result<int> quarter(int v) {
    TRY(checkEven(v));
    const int h = TRY(half(v));
    return TRY(half(h));
}

TEST(Try, ValueOrEarlyReturn) {
    // 8 passes the check and halves to 4, then 2. 7 stops at checkEven, whose message has no
    // number. 6 passes it, halves to 3 and fails in the second half.
    EXPECT_EQ(quarter(8).value(), 2);
    EXPECT_EQ(quarter(7).error().message(), "odd");
    EXPECT_EQ(quarter(6).error().message(), "odd: 3");
}

TEST(UniqueFd, ClosesOnceAndMoves) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        UniqueFd a(fd);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), fd);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed by the last owner

    UniqueFd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int raw = c.release();
    EXPECT_FALSE(c.valid());
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);  // released, still open
    // Takes ownership again, so that the raw descriptor does not leak.
    UniqueFd d(raw);
    EXPECT_EQ(d.close(), 0);
    EXPECT_EQ(d.close(), 0);  // nothing left to close
}

}  // namespace
}  // namespace core
