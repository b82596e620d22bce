/*
 * Drives one hub through overflow, project filtering, recent history and shutdown, on a single
 * thread and with zero time-outs so that no read waits.
 */
#include "zarnod/events.h"

#include <gtest/gtest.h>

namespace zarnod {
namespace {

using namespace std::chrono_literals;

TEST(EventHub, AStalledPageLosesItsOldestLinesAndIsToldHowMany) {
    EventHub hub;
    auto stalled = hub.listen("");
    auto other = hub.listen("/p/other");
    // Three lines over the limit push out n = 0, 1 and 2, so the first read gives n = 3 with the
    // notice in front of it.
    const std::size_t sent = EventHub::kQueueLimit + 3;
    for (std::size_t i = 0; i < sent; ++i) hub.publish("/p/one", "{\"n\":" + std::to_string(i) + "}");
    auto first = stalled->next(0ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "{\"dropped\":3,\"topic\":\"zarnod.dropped\"}\n{\"n\":3}");
    EXPECT_EQ(*stalled->next(0ms), "{\"n\":4}");
    EXPECT_FALSE(other->next(0ms)) << "a page listening to another project gets nothing";
    EXPECT_EQ(hub.recent("/p/one").size(), EventHub::kRecentLimit);
    EXPECT_EQ(hub.recent("/p/one").back(), "{\"n\":" + std::to_string(sent - 1) + "}");

    hub.shutdown();
    EXPECT_TRUE(stalled->closed());
    auto late = hub.listen("");
    EXPECT_TRUE(late->closed()) << "a page that comes during shutdown is not kept waiting";
}

}  // namespace
}  // namespace zarnod
