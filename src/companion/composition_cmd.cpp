// "composition build": the reading plan of a table read. It writes
// composition.json at the project's root from story/story.json: one segment per
// scene in story order, one event per scene element in element order, each with
// its type, its id and an estimated length in milliseconds. Spoken elements
// (dialogue and action) last as long as their words take at a steady reading
// pace, never less than a short floor; other elements (parentheticals,
// transitions, ...) are not voiced and only leave a short pause.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "companion/cli.h"
#include "companion/composition.h"
#include "core/fs.h"
#include "core/hash.h"
#include "core/json_write.h"
#include "story/model.h"

namespace companion {

// Turns a parsed story into a timed plan and writes it beside the story. RunComposition checks the
// arguments and the story, then passes it to BuildComposition, which gives each element a length
// through estimateDurationMs and its word count. CompositionJSON renders the filled Composition as
// text, and the command saves that text before it reports. BuildComposition leaves storySha256
// empty, so a caller that wants the hash in the file must set it between building and rendering.
int countWords(std::string_view text) {
    int words = 0;
    bool inWord = false;
    for (unsigned char c : text) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        if (!space && !inWord) ++words;
        // A word is counted on its first byte only, so runs of blanks and blanks at either end add
        // nothing: " to  sea " gives 2. Bytes of multi-byte characters count as part of a word.
        inWord = !space;
    }
    return words;
}

std::int64_t estimateDurationMs(std::string_view elementType, std::string_view text, int wordsPerMinute) {
    if (elementType != "dialogue" && elementType != "action") return kPauseMs;
    // Keeps the division below defined for a zero or negative pace.
    if (wordsPerMinute <= 0) wordsPerMinute = kDefaultWordsPerMinute;
    // 60000.0 is the milliseconds in a minute and makes the arithmetic floating point, so nothing
    // is cut off before rounding: 10 words at 170 give 3529.4, stored as 3529.
    const double ms = std::round(countWords(text) * 60000.0 / wordsPerMinute);
    // At 150 words per minute two words come to 800 ms and are raised to 1000, while three keep
    // their 1200. Empty dialogue or action also gets the full floor.
    return std::max<std::int64_t>(kSpokenFloorMs, static_cast<std::int64_t>(ms));
}

Composition BuildComposition(const story::Story& s, int wordsPerMinute) {
    Composition c;
    c.storyId = s.id;
    c.wordsPerMinute = wordsPerMinute;
    for (const auto& scene : s.scenes) {
        CompositionSegment seg;
        seg.sceneId = scene.id;
        for (const auto& el : scene.elements) {
            CompositionEvent ev{el.type, el.id, estimateDurationMs(el.type, el.text, wordsPerMinute)};
            // The total includes the pauses of unvoiced elements, not just speech. Both tallies
            // are taken before the event is moved away.
            c.totalDurationMs += ev.durationMs;
            ++c.eventCount;
            seg.events.push_back(std::move(ev));
        }
        // A scene without elements still adds a segment with no events, so segments and scenes
        // match one to one.
        c.segments.push_back(std::move(seg));
    }
    return c;
}

std::string CompositionJSON(const Composition& c) {
    core::JsonWriter w(2);
    w.beginObject();
    w.member("storyId", c.storyId);
    // The story the plan was made from: a read compares it with the story it
    // is about to read, and rebuilds a plan made from another one.
    if (!c.storySha256.empty()) w.member("storySha256", c.storySha256);
    w.member("wordsPerMinute", c.wordsPerMinute);
    // The key lacks the field's Ms suffix, but the value is still in milliseconds, as is each
    // event's duration.
    w.member("totalDuration", static_cast<long long>(c.totalDurationMs));
    w.key("segments");
    w.beginArray();
    for (const auto& seg : c.segments) {
        w.beginObject();
        w.member("sceneId", seg.sceneId);
        w.key("events");
        w.beginArray();
        for (const auto& ev : seg.events) {
            w.beginObject();
            w.member("elementType", ev.elementType);
            w.member("elementId", ev.elementId);
            w.member("duration", static_cast<long long>(ev.durationMs));
            w.endObject();
        }
        w.endArray();
        w.endObject();
    }
    w.endArray();
    w.endObject();
    std::string out = w.take();
    out += "\n";
    return out;
}

namespace {

std::string clockText(std::int64_t ms) {
    // Adding 500 rounds to the nearest second before the split: 3725500 ms becomes 3726 s, printed
    // as 1:02:06.
    const std::int64_t s = (ms + 500) / 1000;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    return buf;
}

}  // namespace

int RunComposition(const std::vector<std::string>& raw) {
    constexpr std::string_view kUsage =
        "Usage: zarno-tools composition build [--json] [--wpm N] <project>\n\n"
        "Writes <project>/composition.json, the reading plan of a table read, from the\n"
        "project's story/story.json: one segment per scene in story order, one event per\n"
        "scene element with its estimated length in milliseconds (dialogue and action at\n"
        "N words per minute, default 150, at least 1000 ms; other elements 400 ms).\n"
        "An existing composition.json is replaced.\n";
    auto a = parseArgs(raw, {{"wpm"}, {"json"}});
    if (!a || a->positional.size() != 2 || a->positional[0] != "build") {
        // A parse failure and a wrong verb each get their own message; a missing or surplus
        // argument after "build" shows the usage alone.
        if (!a) err("Error: " + a.error().message() + "\n");
        else if (!a->positional.empty() && a->positional[0] != "build")
            err("Error: unknown composition command \"" + a->positional[0] + "\"\n");
        err(kUsage);
        return kExitUsage;
    }
    int wpm = kDefaultWordsPerMinute;
    if (a->values.count("wpm")) {
        auto n = parseInt(a->get("wpm"));
        // Both ends are allowed, and the range is checked before the value is narrowed to int.
        if (!n || *n < 40 || *n > 600) return fail(kExitUsage, "--wpm must be a whole number from 40 to 600");
        wpm = static_cast<int>(*n);
    }
    const std::string project = projectRoot(a->positional[1]);
    const std::string storyPath = project + "/story/story.json";
    if (!core::isRegularFile(storyPath))
        return fail(kExitUsage, "no story at " + storyPath + " (parse a screenplay first: zarno-tools parser parse)");
    auto g = story::Parse(storyPath);
    if (!g) return fail(kExitUsage, g.error().message());
    // Stops before anything is written, so an earlier composition.json stays as it was.
    if (g->story.scenes.empty()) return fail(kExitUsage, "the story at " + storyPath + " has no scenes");

    Composition c = BuildComposition(g->story, wpm);
    // The hash covers the file's bytes, not the parsed model, so a change of layout alone also
    // changes it. If this read fails the plan is still written, without the storySha256 key.
    if (auto bytes = core::readFile(storyPath)) c.storySha256 = core::sha256Hex(*bytes);
    const std::string path = project + "/composition.json";
    if (auto st = core::writeFileAtomic(path, CompositionJSON(c)); !st)
        return fail(kExitIO, "write " + path + ": " + st.error().message());

    if (a->has("json")) {
        core::JsonWriter w;
        w.beginObject();
        w.member("compositionPath", path);
        w.member("segmentCount", static_cast<long long>(c.segments.size()));
        w.member("eventCount", static_cast<long long>(c.eventCount));
        w.member("totalDuration", static_cast<long long>(c.totalDurationMs));
        w.endObject();
        outJson(w.take() + "\n");
    } else {
        out("composition written to " + path + ": " + std::to_string(c.segments.size()) + " scenes, " +
            std::to_string(c.eventCount) + " events, about " + clockText(c.totalDurationMs) + "\n");
    }
    return kExitOk;
}

}  // namespace companion
