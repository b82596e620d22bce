/*
 * Checks the action table and the note format as plain functions, then runs ApplyLifecycle against
 * a log in a temporary directory. The second test walks one log through its states in order:
 * absent, holding a single lifecycle record, and extended by the change under test. It ends with a
 * path that cannot be read as a log.
 */
#include "signals/lifecycle.h"

#include <gtest/gtest.h>

#include "signals/log.h"
#include "support/test_support.h"

namespace signals {
namespace {

using testsupport::readFile;
using testsupport::TempDir;

TEST(Lifecycle, ActionsAndNotes) {
    ASSERT_EQ(LifecycleActions().size(), 5u);
    EXPECT_EQ(FindLifecycleAction("defer")->eventType, "deferred");
    EXPECT_EQ(FindLifecycleAction("archive")->eventType, "archived");
    // Matching is case-sensitive, and the next line shows that an event type is not accepted as an
    // action word.
    EXPECT_EQ(FindLifecycleAction("Ack"), nullptr);
    EXPECT_EQ(FindLifecycleAction("deferred"), nullptr);

    struct Case {
        const char* eventType;
        const char* note;
        const char* until;
        const char* want;
    };
    const Case cases[] = {
        {"deferred", "", "2026-01-01", "until: 2026-01-01"},
        {"deferred", "later", "2026-01-01", "later (until: 2026-01-01)"},
        {"deferred", "later", "", "later"},
        {"deferred", "", " ", "until:  "},  // kept verbatim
        {"resolved", "done", "2026-01-01", "done"},
    };
    for (const auto& c : cases) EXPECT_EQ(LifecycleNote(c.eventType, c.note, c.until), c.want) << c.eventType << c.until;
}

TEST(Lifecycle, AppliesOnlyToKnownSignals) {
    TempDir dir;
    const std::string log = dir / ".zarno/signals.jsonl";

    // No log exists yet, which counts as an unknown signal and not as a failed check.
    auto none = ApplyLifecycle(log, "S1", "resolved", "", "");
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(kSignalNotFound));
    EXPECT_EQ(none.error().message(), "signal 'S1' not found");

    // An id known only from a lifecycle record counts as existing.
    ASSERT_TRUE(SignalGenerator{}.WriteSignalEvent(log, "S1", "acknowledged", ""));
    auto change = ApplyLifecycle(log, "S1", "deferred", "n", "Friday");
    ASSERT_TRUE(change) << change.error().message();
    EXPECT_EQ(change->note, "n (until: Friday)");
    EXPECT_EQ(change->eventType, "deferred");
    const std::string text = readFile(log);
    EXPECT_NE(text.find(R"("eventType":"deferred")"), std::string::npos);
    // The raw string needs the delimiter x because the text itself contains `)"`, which would end
    // a plain R"(...)" too early.
    EXPECT_NE(text.find(R"x("note":"n (until: Friday)")x"), std::string::npos);

    auto unreadable = ApplyLifecycle(dir.path(), "S1", "resolved", "", "");  // the log is a directory
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().is(kLifecycleCheckFailed)) << unreadable.error().message();
}

}  // namespace
}  // namespace signals
