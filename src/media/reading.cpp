/*
 * Works out what is read aloud from a composition, in whose voice and in which words, and keeps
 * the stored composition in step with its story. Switches from the blackboard become ReadOptions,
 * which decide both the voice of an element type and whether scene headings are added to the plan;
 * eventsFor then splits that plan by voice. The text helpers turn script notation into sentences a
 * speech engine can say. Separately, refreshComposition asks compositionIsStale whether the plan
 * is out of date and runs an external tool to rebuild it.
 */
#include "media/reading.h"

#include <sys/stat.h>

#include "core/flags.h"
#include "core/fs.h"
#include "core/hash.h"
#include "core/json_parse.h"
#include "core/process.h"
#include "media/casting.h"
#include "plexa/value.h"

namespace media {

namespace {

// Whether the part a "no_..." key switches off is still read: a key that is
// absent or not a bool leaves it on.
bool switchOf(const plexa::BlackboardReader& r, std::string_view key) {
    auto v = r.Get(key);
    if (!v) return true;
    if (auto b = v->asBool()) return !*b;
    return true;
}

bool isUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
// 32 is the distance between the two cases in ASCII; other bytes, including those of multi-byte
// characters, pass through unchanged.
char lower(char c) { return isUpper(static_cast<unsigned char>(c)) ? static_cast<char>(c + 32) : c; }

// Text in capitals (no lower-case letter, at least one capital).
bool allCaps(std::string_view s) {
    // Digits, spaces and punctuation do not count either way: "ROOM 12" is in capitals, while "12"
    // and empty text are not and so keep their form.
    bool any = false;
    for (unsigned char c : s) {
        if (isLower(c)) return false;
        any = any || isUpper(c);
    }
    return any;
}

// "HARBOUR OFFICE" -> "Harbour office": first letter kept, ASCII letters after
// it in lower case.
std::string sentenceCase(std::string_view s) {
    std::string out(s);
    bool first = true;
    for (char& c : out) {
        if (isUpper(static_cast<unsigned char>(c)) || isLower(static_cast<unsigned char>(c))) {
            if (!first) c = lower(c);
            first = false;
        }
    }
    return out;
}

// Ends a phrase with a full stop unless it already ends in punctuation; a
// trailing colon becomes the stop.
std::string asSentence(std::string_view s) {
    std::string out(core::trimSpace(s));
    while (!out.empty() && (out.back() == ':' || out.back() == '-' || out.back() == ' ')) out.pop_back();
    // Text made only of colons, dashes and spaces ends up empty and gets no stop, so callers must
    // expect an empty result.
    if (out.empty()) return out;
    const char last = out.back();
    if (last != '.' && last != '!' && last != '?') out += '.';
    return out;
}

std::string_view trimmed(std::string_view s) { return core::trimSpace(s); }

}  // namespace

// The keys are negative and the options positive, so a blackboard with none of the keys set turns
// all four parts on.
ReadOptions readOptionsFrom(const plexa::BlackboardReader& r) {
    ReadOptions o;
    o.headings = switchOf(r, kNoHeadingsKey);
    o.transitions = switchOf(r, kNoTransitionsKey);
    o.centered = switchOf(r, kNoCenteredKey);
    o.lyrics = switchOf(r, kNoLyricsKey);
    return o;
}

// Dialogue and action have no switch and are always voiced. A type not named here gets
// Voice::None, so eventsFor leaves it out of both the character and the narrator list.
Voice voiceOf(std::string_view type, const ReadOptions& opts) {
    if (type == "dialogue") return Voice::Character;
    if (type == "lyrics") return opts.lyrics ? Voice::Character : Voice::None;
    if (type == "action") return Voice::Narrator;
    if (type == "heading") return opts.headings ? Voice::Narrator : Voice::None;
    if (type == "transition") return opts.transitions ? Voice::Narrator : Voice::None;
    if (type == "centered") return opts.centered ? Voice::Narrator : Voice::None;
    return Voice::None;
}

// Parses the composition and, with headings on, puts a heading event before the first event of
// each run of the same scene. Scenes A, A, B, A give headings before the first, third and fourth
// events, provided the story elements hold a heading under those ids. With a null elements pointer
// no heading is added.
core::Result<std::vector<CompositionEvent>> readingPlan(std::string_view compJSON, const ReadOptions& opts,
                                                        const StoryElements* elements) {
    auto events = parseComposition(compJSON);
    if (!events) return core::fail(core::Error::wrap("parse composition_data", events.error()));
    if (!opts.headings) return events;
    std::vector<CompositionEvent> plan;
    // Room for about one heading per eight events; more headings only cost a reallocation.
    plan.reserve(events->size() + events->size() / 8 + 1);
    std::string scene;
    bool first = true;
    for (auto& e : *events) {
        const bool hasHeading = elements && [&] {
            auto it = elements->find(e.sceneId);
            return it != elements->end() && it->second.type == "heading";
        }();
        if (!e.sceneId.empty() && (first || scene != e.sceneId) && hasHeading) {
            // The planned length of a heading that cannot be voiced.
            plan.push_back({e.sceneId, "heading", e.sceneId, 2000});
        }
        first = false;
        // Must come before the move below, which may leave e.sceneId empty. It is also set for
        // events without a scene, so A, none, A announces A twice.
        scene = e.sceneId;
        plan.push_back(std::move(e));
    }
    return plan;
}

std::vector<CompositionEvent> eventsFor(const std::vector<CompositionEvent>& plan, Voice voice, const ReadOptions& opts) {
    std::vector<CompositionEvent> out;
    for (const auto& e : plan)
        if (voiceOf(e.elementType, opts) == voice) out.push_back(e);
    return out;
}

// Builds the spoken form in steps: strip the markers, replace the prefix by words, then make a
// sentence of each part. "INT. HARBOUR OFFICE - NIGHT #12#" loses "#12#", its prefix becomes
// "Interior.", and the result is "Interior. Harbour office. Night."
std::string spokenHeading(std::string_view slugline) {
    std::string_view s = trimmed(slugline);
    if (s.starts_with('.') && !s.starts_with("..")) s.remove_prefix(1);  // a forced heading
    // A scene number "#12#" at the end is not read.
    if (s.ends_with('#')) {
        // The search leaves out the closing '#', so a slugline with a single '#' at its end stays
        // whole.
        if (auto open = s.substr(0, s.size() - 1).rfind('#'); open != std::string_view::npos) s = trimmed(s.substr(0, open));
    }
    std::string prefix;
    static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
        {"INT./EXT.", "Interior, exterior."}, {"INT/EXT.", "Interior, exterior."}, {"INT/EXT", "Interior, exterior."},
        {"EXT./INT.", "Exterior, interior."}, {"EXT/INT", "Exterior, interior."}, {"I/E.", "Interior, exterior."},
        {"I/E", "Interior, exterior."},       {"INT.", "Interior."},              {"INT", "Interior."},
        {"EXT.", "Exterior."},                {"EXT", "Exterior."},               {"EST.", "Establishing."},
        {"EST", "Establishing."},
    };
    // The first match wins, so combined prefixes must stand before their short forms. With "INT"
    // ahead of "INT./EXT.", the dot would pass as a boundary and "/EXT. CAR" would be left to
    // read.
    for (const auto& [word, spoken] : kPrefixes) {
        if (s.size() < word.size()) continue;
        bool match = true;
        for (std::size_t i = 0; i < word.size() && match; ++i)
            match = (s[i] >= 'a' && s[i] <= 'z' ? s[i] - 32 : s[i]) == word[i];
        // Keeps a word that merely begins like a prefix, such as "INTERSTATE", from being cut. The
        // size check above makes the index valid whenever the sizes differ.
        const bool boundary = s.size() == word.size() || s[word.size()] == ' ' || s[word.size()] == '.';
        if (match && boundary) {
            prefix = spoken;
            s = trimmed(s.substr(word.size()));
            while (s.starts_with('.')) s = trimmed(s.substr(1));
            break;
        }
    }
    std::string out = prefix;
    // The rest in its parts: location, sub-location, time of day.
    std::size_t start = 0;
    while (start <= s.size()) {
        // Only a dash with a space on both sides separates parts, so "CO-OP" stays one word.
        std::size_t dash = s.find(" - ", start);
        std::string_view part = trimmed(s.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (!part.empty()) {
            // Parts in mixed case keep their spelling, since their capitals may mark names.
            std::string p = asSentence(allCaps(part) ? sentenceCase(part) : std::string(part));
            if (!p.empty()) out += (out.empty() ? "" : " ") + p;
        }
        if (dash == std::string_view::npos) break;
        start = dash + 3;
    }
    return out;
}

// Headings are only trimmed, because headingElement has already put them through spokenHeading.
// "CUT TO:" becomes "Cut to." and "> THE END <" becomes "The end."; centered text in mixed case
// gets no added stop.
std::string spokenNarration(std::string_view type, std::string_view text) {
    std::string_view t = trimmed(text);
    if (type == "heading") return std::string(t);
    if (type == "transition") return asSentence(allCaps(t) ? sentenceCase(t) : std::string(t));
    if (type == "centered") {
        std::string s(t);
        if (s.starts_with('>')) s.erase(0, 1);
        if (s.ends_with('<')) s.pop_back();
        s = std::string(trimmed(s));
        return allCaps(s) ? asSentence(sentenceCase(s)) : s;
    }
    return std::string(t);
}

// Uses the scene id as the element's own id, matching the heading events that readingPlan inserts.
StoryElement headingElement(const std::string& sceneId, std::string_view slugline) {
    return StoryElement{sceneId, "heading", "", spokenHeading(slugline), sceneId};
}

namespace {

// Modification time in nanoseconds; nullopt when the file is missing.
std::optional<std::int64_t> modifiedNs(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Widened before multiplying so the nanosecond count is computed in 64 bits.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

// A missing composition or story counts as not stale, so callers that care about a missing plan
// must check for it themselves, as refreshComposition does.
core::Result<bool> compositionIsStale(const std::string& projectPath) {
    const std::string compPath = projectPath + "/composition.json";
    auto compTime = modifiedNs(compPath);
    if (!compTime) return false;
    const std::string storyPath = projectPath + "/story/story.json";
    auto storyTime = modifiedNs(storyPath);
    if (!storyTime) return false;
    auto text = loadComposition(projectPath);
    if (!text) return core::fail(text.error());
    // A plan that names its story by hash is stale exactly when the story
    // changed; one that does not (written by hand or by an older tool) when
    // the story file is newer.
    std::string recorded;
    // Text that does not parse, or is not a map, leaves the hash empty and falls back to comparing
    // times, where equal times count as fresh.
    if (auto v = core::json::parseValue(*text); v && v->asMap()) recorded = core::StringAt(*v->asMap(), "storySha256");
    if (recorded.empty()) return *storyTime > *compTime;
    auto story = core::readFile(storyPath);
    if (!story) return core::fail(core::Error::wrap("read story", story.error()));
    return core::sha256Hex(*story) != recorded;
}

// Returns true only after the tool has run successfully, and false when there was nothing to do.
core::Result<bool> refreshComposition(const std::shared_ptr<core::Context>& ctx, const std::string& projectPath,
                                      const std::string& toolsPath, bool buildWhenMissing) {
    const bool missing = !core::pathExists(projectPath + "/composition.json");
    auto stale = compositionIsStale(projectPath);
    if (!stale) return core::fail(stale.error());
    if (!*stale && !(missing && buildWhenMissing)) return false;
    const std::string tool = toolsPath.empty() ? "zarno-tools" : toolsPath;
    const std::string outer = "rebuild the reading plan (zarno-tools composition build " + projectPath + ")";
    core::ProcessOptions opts;
    opts.ctx = ctx;
    opts.maxOutput = 1 << 20;
    auto res = core::runProcess({tool, "composition", "build", projectPath}, opts);
    if (!res) return core::fail(core::Error::wrap(outer, res.error()));
    // Both are checked so that a tool ended by a signal is not taken for a success.
    if (res->exitCode != 0 || res->termSignal != 0) {
        // When the context has ended, its error is reported in place of the exit status and error
        // output.
        if (ctx)
            if (auto e = ctx->err()) return core::fail(core::Error::wrap(outer, *e));
        std::string why(core::trimSpace(res->err));
        if (why.size() > 512) why.resize(512);
        return core::fail(outer + ": " + res->statusText() + (why.empty() ? "" : ": " + why));
    }
    return true;
}

}  // namespace media
