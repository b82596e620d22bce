/*
 * Pins the text form of generated identifiers: strictly rising ULIDs within one fixed millisecond,
 * the time read back from them, and the fixed positions of a version 4 UUID.
 */
#include "core/ids.h"

#include <gtest/gtest.h>

namespace {

TEST(Ulid, MonotonicWithinOneMillisecondAndEncodesTime) {
    std::string prev = core::newUlidAt(1700000000000ULL);
    for (int i = 0; i < 1000; ++i) {
        std::string next = core::newUlidAt(1700000000000ULL);
        ASSERT_EQ(next.size(), 26u);
        ASSERT_LT(prev, next);
        prev = next;
    }
    std::uint64_t ms = 0;
    ASSERT_TRUE(core::ulidTime(prev, ms));
    EXPECT_EQ(ms, 1700000000000ULL);
    EXPECT_EQ(prev.substr(0, 10), "01HF7YAT00");
    EXPECT_EQ(prev.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
}

TEST(Uuid, Version4Form) {
    std::string u = core::newUuidV4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    // Index 19 holds the variant bits 10xx, hence 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    EXPECT_NE(u, core::newUuidV4());
}

}  // namespace
