/*
 * Pins down how strictly the decoders treat JSON types, using literal inputs. One table feeds each
 * text to both object decoders, since a key known to one may be unknown to the other; project
 * lists have their own test.
 */
#include "tray/core/records.h"

#include <gtest/gtest.h>

namespace tray {
namespace {

TEST(Records, KnownKeysMustHaveTheirTypesOthersAreIgnored) {
    struct Case {
        const char* json;
        bool health;   // decodes as a health answer
        bool runtime;  // decodes as a runtime file
    };
    // `{"ok":"yes"}` fails only as health, because a runtime file has no `ok`. Null is accepted
    // for a known key, but not as the whole document.
    const Case cases[] = {
        {R"({"ok":true,"version":"1.2","unknown":{"a":[1]}})", true, true},
        {R"({})", true, true},
        {R"({"version":null,"port":null})", true, true},
        {R"({"version":5})", false, false},
        {R"({"port":"8080"})", false, false},
        {R"({"port":80.5})", false, false},
        {R"({"ok":"yes"})", false, true},
        {R"({"startedAt":1})", true, false},
        {R"([])", false, false},
        {R"(null)", false, false},
        {R"({"ok":true)", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(DecodeHealth(c.json).has_value(), c.health);
        EXPECT_EQ(DecodeRuntimeFile(c.json).has_value(), c.runtime);
    }
    auto rt = DecodeRuntimeFile(R"({"pid":12,"port":8321,"version":"v","startedAt":"t","port":8322})");
    // Stops the test here on failure, so an empty `rt` isn't dereferenced below.
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->port, 8322);  // a repeated key keeps its last value
    EXPECT_EQ(DecodeHealth(R"({"version":"2.0.0"})")->version, "2.0.0");
}

TEST(Records, ProjectsAreAnArrayOfObjects) {
    auto list = DecodeProjects(R"([{"id":"a","title":"A","path":"/p/a b","modified":1700000000123},{"id":"b"}])");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].path, "/p/a b");
    EXPECT_EQ((*list)[0].modified, 1700000000123);
    EXPECT_EQ((*list)[1].modified, 0);
    // One bad element, such as the `1` in `[1]`, rejects the whole list instead of being skipped.
    for (const char* bad : {R"({"id":"a"})", R"([1])", R"([{"modified":"x"}])", "null", "[{]"}) {
        EXPECT_FALSE(DecodeProjects(bad)) << bad;
    }
    EXPECT_TRUE(DecodeProjects("[]"));
}

}  // namespace
}  // namespace tray
