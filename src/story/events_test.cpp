/*
 * Tests reading the event log, picking the entity an event is about, and deriving the scope from a
 * list of events. Log tests write small files into a temporary directory and compare either the
 * events written back as JSON or the error text. Target and scope tests build events in memory
 * with withTarget and withData, so they do not depend on the decoder.
 */
#include "story/events.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace story {
namespace {

using testsupport::TempDir;
using testsupport::writeFile;

// Writing an event back lets one string comparison cover member values, their order and what is
// left out.
std::string eventJson(const Event& e) {
    core::JsonWriter w;
    writeEvent(w, e);
    return w.take();
}

TEST(ParseEvents, ReadsEveryLineWithItsMembers) {
    TempDir dir;
    const std::string path = dir / "events.jsonl";
    // The input mixes a blank first line, leading spaces, a CRLF ending, an unknown member and a
    // last line with no newline; none of these may cause an error or an extra event.
    writeFile(path,
              "\n"
              "  {\"schemaVersion\":\"veld.events.v1\",\"eventId\":\"e1\",\"ts\":\"2024-05-01T10:00:00Z\","
              "\"op\":\"scene.update\",\"status\":\"completed\",\"target\":{\"kind\":\"scene\",\"id\":\"s1\"},"
              "\"data\":{\"z\":1,\"a\":\"<b>\"},\"producer\":{},\"unknown\":true}\r\n"
              "{\"EVENTID\":\"e2\",\"Op\":\"character.rename\",\"target\":null,\"run\":{\"id\":\"r\"}}");
    auto events = ParseEvents(path);
    ASSERT_TRUE(events) << events.error().message();
    ASSERT_EQ(events->size(), 2u);
    // Members in declared order, empty objects and absent members left out,
    // generic maps with sorted keys and the system's escapes.
    EXPECT_EQ(eventJson((*events)[0]),
              "{\"schemaVersion\":\"veld.events.v1\",\"eventId\":\"e1\",\"ts\":\"2024-05-01T10:00:00Z\","
              "\"op\":\"scene.update\",\"status\":\"completed\",\"target\":{\"kind\":\"scene\",\"id\":\"s1\"},"
              "\"data\":{\"a\":\"\\u003cb\\u003e\",\"z\":1}}");
    // EVENTID and Op are matched without regard to case but written back under their declared
    // names, and the missing ts appears as an empty text.
    EXPECT_EQ(eventJson((*events)[1]), "{\"eventId\":\"e2\",\"ts\":\"\",\"op\":\"character.rename\",\"run\":{\"id\":\"r\"}}");
    EXPECT_FALSE((*events)[1].target.has_value());
}

TEST(ParseEvents, FailuresNameTheFileOrTheLine) {
    TempDir dir;
    // 70 * 1024 is 71680 letters, past the limit of 65536 bytes. The line is valid JSON, so its
    // length is the one reason to refuse it.
    const std::string longLine = "{\"op\":\"" + std::string(70 * 1024, 'x') + "\"}\n";
    struct Case {
        const char* name;
        std::string content;
        std::string wantPrefix;
    };
    // Where the rest of the message is the parser's own wording, the expected prefix stops at the
    // line number.
    const Case cases[] = {
        {"broken third line after a blank one", "{\"op\":\"a.b\"}\n\n{\"op\":", "failed to parse line 3: "},
        {"wrong member type", "{\"eventId\":\"e\"}\n{\"op\":5}\n",
         "failed to parse line 2: json: cannot unmarshal number 5 into field op of type string"},
        {"object member that is a list", "{\"data\":[1]}\n", "failed to parse line 1: json: cannot unmarshal array"},
        {"a line that is not an object", "42\n", "failed to parse line 1: json: cannot unmarshal number 42"},
        {"two values on one line", "{} {}\n", "failed to parse line 1: "},
        {"line over 64 KiB", "{\"op\":\"a.b\"}\n" + longLine, "failed to read events.jsonl: line 2: longer than 64 KiB"},
    };
    for (const auto& c : cases) {
        // The case name becomes the file name, so it must not contain a slash.
        const std::string path = dir / (std::string(c.name) + ".jsonl");
        writeFile(path, c.content);
        auto got = ParseEvents(path);
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(got.error().message().starts_with(c.wantPrefix)) << c.name << ": " << got.error().message();
    }

    auto missing = ParseEvents(dir / "none.jsonl");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "failed to open events.jsonl: open " + (dir / "none.jsonl") + ": no such file or directory");

    // A directory can be opened but not read, so the failure belongs to the read step and carries
    // that prefix, not the one for opening.
    auto directory = ParseEvents(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_TRUE(directory.error().message().starts_with("failed to read events.jsonl: ")) << directory.error().message();
}

Event withTarget(std::string kind, std::string id) {
    Event e;
    // This op does not contain "scene", so such an event cannot widen the scope to the whole story
    // by its op alone.
    e.op = "entity.update";
    e.target = EventTarget{std::move(kind), std::move(id)};
    return e;
}

// Leaves the target unset, so that extractEventTarget has to go by data. An empty map gives an
// event about nothing.
Event withData(core::Map data, std::string op = "entity.update") {
    Event e;
    e.op = std::move(op);
    e.data = core::Value(std::move(data));
    return e;
}

TEST(ExtractEventTarget, TargetFirstThenData) {
    struct Case {
        const char* name;
        Event event;
        bool found;
        std::string kind, id;
    };
    // The target's id is trimmed and data's values are not: " s1 " becomes "s1", while " e1" keeps
    // its space.
    const Case cases[] = {
        {"target kind trimmed and lower-cased", withTarget(" Scene ", " s1 "), true, "scene", "s1"},
        {"unknown kind keeps the id", withTarget("act", "a1"), true, "", "a1"},
        {"blank target id falls back to data",
         [] {
             // Both sources are set here; the target's id is blank after trimming, so its kind
             // "scene" must be ignored along with it.
             Event e = withData({{"locationId", "l1"}});
             e.target = EventTarget{"scene", "  "};
             return e;
         }(),
         true, "location", "l1"},
        {"non-string sceneId is passed over", withData({{"sceneId", 7}, {"characterId", "c1"}}), true, "character", "c1"},
        {"empty sceneId is passed over", withData({{"sceneId", ""}, {"nodeId", "n1"}}), true, "node", "n1"},
        {"data value used untrimmed", withData({{"entityId", " e1"}}), true, "entity", " e1"},
        {"nothing to go by", withData({{"other", "x"}}), false, "", ""},
    };
    for (const auto& c : cases) {
        auto t = extractEventTarget(c.event);
        // Stops the test on a mismatch, since t is dereferenced below; cases that expect no target
        // end at the continue.
        ASSERT_EQ(t.has_value(), c.found) << c.name;
        if (!t) continue;
        EXPECT_EQ(t->kind, c.kind) << c.name;
        EXPECT_EQ(t->id, c.id) << c.name;
    }
}

TEST(ComputeScopeFromEvents, FirstTargetedKindWins) {
    // An empty graph is enough, because ComputeScopeFromEvents does not use it.
    const StoryGraph graph;
    Event sceneOpWithoutTarget;
    // Contains "scene" and comes with neither target nor data, which is what triggers the
    // widening.
    sceneOpWithoutTarget.op = "parse.scenes";
    // The target is complete, so the blank op is the one reason to skip the event. Were it
    // counted, character would outrank location and the case would give c9 instead of l1.
    Event blankOp = withTarget("character", "c9");
    blankOp.op = "  ";
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::string kind;
        std::vector<std::string> targets;
    };
    // In the second case c1 comes first but scene ranks higher, "SCENE " counts as scene, and the
    // repeated s2 is dropped, leaving s2, s1. In the third, the ids gathered before the untargeted
    // scene operation are given up.
    const Case cases[] = {
        {"no events", {}, "story", {}},
        {"scenes beat characters, ids once in first-seen order",
         {withTarget("character", "c1"), withTarget("scene", "s2"), withTarget("SCENE ", "s1"), withTarget("scene", "s2")},
         "scene",
         {"s2", "s1"}},
        {"a scene operation without a target widens to the story",
         {withTarget("scene", "s1"), sceneOpWithoutTarget, withTarget("scene", "s2")},
         "story",
         {}},
        {"events with an empty op are skipped", {blankOp, withTarget("location", "l1")}, "location", {"l1"}},
        {"unknown kinds add nothing", {withTarget("act", "a1")}, "story", {}},
        {"data targets count", {withData({{"sceneId", 3}, {"characterId", "c1"}})}, "character", {"c1"}},
        {"an untargeted non-scene op is ignored", {withData({}, "story.sync"), withTarget("node", "n1")}, "node", {"n1"}},
    };
    for (const auto& c : cases) {
        Scope s = ComputeScopeFromEvents(c.events, graph);
        EXPECT_EQ(s.kind, c.kind) << c.name;
        EXPECT_EQ(s.targets, c.targets) << c.name;
        // Holds for the story scope too, where the list of targets is present but empty.
        EXPECT_TRUE(s.targetsPresent) << c.name;
    }
}

TEST(DecodeEvent, ErrorsNameTheFieldByItsPath) {
    // Paths use the declared names, not the line's spelling: "Target" and "ID" are reported as
    // target.id. When the whole line has the wrong type there is no member to name, and the record
    // name Event stands in.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"target":{"kind":["scene"]}})", "json: cannot unmarshal array into field target.kind of type string"},
        {R"({"Target":{"ID":7}})", "json: cannot unmarshal number 7 into field target.id of type string"},
        {R"({"target":"s1"})", "json: cannot unmarshal string into field target of type object"},
        {R"({"metrics":[1]})", "json: cannot unmarshal array into field metrics of type object"},
        {R"({"ts":false})", "json: cannot unmarshal bool into field ts of type string"},
        {R"(["e1"])", "json: cannot unmarshal array into field Event of type object"},
    };
    for (const auto& [line, want] : cases) {
        auto e = DecodeEvent(line);
        ASSERT_FALSE(e) << line;
        // The whole message is compared, so a change in the decoder's wording shows up here.
        EXPECT_EQ(e.error().message(), want) << line;
    }
    // An empty target object still makes a target, written with both members.
    auto empty = DecodeEvent(R"({"eventId":"e","target":{}})");
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(eventJson(*empty), R"({"eventId":"e","ts":"","op":"","target":{"kind":"","id":""}})");
}

}  // namespace
}  // namespace story
