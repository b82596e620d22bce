// bot <operation>: per-entity analysis of scenes, characters and locations.
//
// Providers: "deterministic" (the default: the rule engine's findings and the
// story's statistics, no network) and any chat-completions provider (see
// chat.h). Each analysed entity gets, with --save, analysis/<kind>/<id>.json;
// its findings go to the signals log through the same batch duplicate check as
// the analyze command; semantic events go to events.jsonl as the work
// proceeds ("bot.analyze" started/completed around the run, and
// "bot.analyze.<kind>" started/completed or failed per entity).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "companion/chat.h"
#include "companion/cli.h"
#include "core/fs.h"
#include "core/hash.h"
#include "core/ids.h"
#include "core/json_parse.h"
#include "core/json_read.h"
#include "core/json_write.h"
#include "core/text.h"
#include "core/timeutil.h"
#include "core/value.h"
#include "rule/engine.h"
#include "signals/latest.h"
#include "signals/log.h"
#include "story/model.h"

namespace companion {
namespace {

constexpr std::string_view kBotUsage =
    "Usage: zarno-tools bot <operation> [--json] [--save] [--force] [--provider P] [--model M] [--api-key K]\n"
    "                       [--endpoint URL] [--log-format json] [--scene-id|--character-id|--location-id ID] <project> [entity]\n"
    "Operations: analyze-screenplay, analyze-all-scenes, analyze-scene, analyze-character, analyze-location,\n"
    "            detect-characters, analyze-all-characters, analyze-all-locations\n"
    "Providers: deterministic (default, offline), openai, ollama, lmstudio, llamacpp, openai-compatible\n";

// One unit of work. The id must be a key of the StoryIndex map for its kind, because the helpers
// below look it up with at(), which throws on a missing key. RunBot keeps this rule by taking ids
// from the story or checking them first.
struct Entity {
    std::string kind;  // scene, character, location
    std::string id;
    // Empty for a single-entity operation until RunBot fills it in from the story.
    std::string name;
};

// Exactly one of kinds and single is filled in for each operation; RunBot branches on single being
// empty and then relies on kinds having at least one element.
struct Operation {
    std::string_view name;
    std::vector<std::string_view> kinds;  // kinds analysed, all of each
    std::string_view single;              // the one kind of a single-entity operation
};

// These words also form the analysis directory, the per-entity event name, the signal scope and
// the "-id" option name, so renaming one changes stored paths and the command line. RunBot repeats
// them as literals when it fills the work list.
constexpr std::string_view kScene = "scene", kCharacter = "character", kLocation = "location";
// Built on the first call and not changed afterwards, so the pointer RunBot keeps to one element
// stays valid.
const std::vector<Operation>& operations() {
    static const std::vector<Operation> ops = {
        {"analyze-screenplay", {kScene, kCharacter, kLocation}, {}},
        {"analyze-all-scenes", {kScene}, {}},
        {"analyze-scene", {}, kScene},
        {"analyze-character", {}, kCharacter},
        {"analyze-location", {}, kLocation},
        {"detect-characters", {kCharacter}, {}},
        {"analyze-all-characters", {kCharacter}, {}},
        {"analyze-all-locations", {kLocation}, {}},
    };
    return ops;
}

// Appends one JSON object per line to the event file. The path, run id and operation are fixed at
// construction, so all events of one run share a runId and can be grouped by it.
class EventLog {
public:
    EventLog(std::string path, std::string runId, std::string op) : path_(std::move(path)), runId_(std::move(runId)), op_(std::move(op)) {}
    void emit(std::string_view eventOp, std::string_view status, std::string_view kind, std::string_view id,
              const std::vector<std::pair<std::string, std::int64_t>>& metrics = {}, std::string_view error = {}) const {
        core::JsonWriter w;
        w.beginObject();
        w.member("schemaVersion", "veld.events.v1");
        w.member("eventId", core::newUlid());
        w.member("ts", core::formatRfc3339Nano(core::now()));
        w.member("op", eventOp);
        w.member("status", status);
        w.key("producer");
        w.beginObject();
        w.member("name", "zarno-tools");
        w.member("version", toolVersion());
        w.endObject();
        w.key("target");
        w.beginObject();
        w.member("kind", kind);
        w.member("id", id);
        w.endObject();
        w.key("run");
        w.beginObject();
        w.member("operation", op_);
        w.member("runId", runId_);
        w.endObject();
        // Metrics and error are left out entirely when empty, so a reader must treat both keys as
        // optional.
        if (!metrics.empty()) {
            w.key("metrics");
            w.beginObject();
            for (const auto& [k, v] : metrics) w.member(k, v);
            w.endObject();
        }
        if (!error.empty()) {
            w.key("error");
            w.beginObject();
            w.member("message", error);
            w.endObject();
        }
        w.endObject();
        std::string line = w.take();
        // The newline joins the object before the write, so a single append carries the complete
        // record.
        line += "\n";
        (void)core::appendFile(path_, line);  // progress reporting must never fail the analysis
    }

private:
    std::string path_, runId_, op_;
};

// Story facts used by every provider.
struct StoryIndex {
    // A reference, with maps that point into its vectors: the story must outlive the index, and
    // its scenes, characters and locations must not be added to or removed while the index is in
    // use.
    const story::Story& st;
    std::unordered_map<std::string, const story::Scene*> scenes;
    std::unordered_map<std::string, const story::Character*> characters;
    std::unordered_map<std::string, const story::Location*> locations;
    explicit StoryIndex(const story::Story& s) : st(s) {
        // emplace does not overwrite, so if an id occurs twice the first entry is the one found.
        for (const auto& x : s.scenes) scenes.emplace(x.id, &x);
        for (const auto& x : s.characters) characters.emplace(x.id, &x);
        for (const auto& x : s.locations) locations.emplace(x.id, &x);
    }
    // Falls back to the id itself, so a reference to an unknown character still shows something
    // readable.
    std::string characterName(const std::string& id) const {
        auto it = characters.find(id);
        return it == characters.end() ? id : it->second->name;
    }
};

// Fingerprint that lets RunBot recognise an entity it has already analysed. It hashes the entity's
// own JSON record with the provider and model, so a change in any of the three leads to a new
// analysis. The 0x1f separators keep the parts apart: "ab" with "c" cannot hash like "a" with
// "bc".
std::string entityHash(const Entity& e, const StoryIndex& ix, const std::string& provider, const std::string& model) {
    core::JsonWriter w;
    if (e.kind == kScene) story::writeScene(w, *ix.scenes.at(e.id));
    else if (e.kind == kCharacter) story::writeCharacter(w, *ix.characters.at(e.id));
    else story::writeLocation(w, *ix.locations.at(e.id));
    return core::sha256Hex(w.str() + "\x1f" + provider + "\x1f" + model);
}

// The entity's facts: written into its analysis file and given to the model.
void writeFacts(core::JsonWriter& w, const Entity& e, const StoryIndex& ix) {
    // Members go into an object that the caller has already opened and will close, which lets
    // RunBot use the same facts for the prompt and inside the larger saved document.
    if (e.kind == kScene) {
        const auto& s = *ix.scenes.at(e.id);
        w.member("slugline", s.slugline);
        w.member("index", s.index);
        w.key("location");
        // A scene whose location id is not in the story gets null, so the key is present either
        // way.
        if (auto it = ix.locations.find(s.locationId); it != ix.locations.end()) w.string(it->second->name);
        else w.null();
        w.key("characters");
        w.beginArray();
        for (const auto& c : s.characters) w.string(ix.characterName(c));
        w.endArray();
        w.key("stats");
        w.beginObject();
        const int dialogue = s.DialogueLineCount(), action = s.ActionLineCount();
        w.member("wordCount", s.wordCount);
        w.member("elementCount", std::int64_t(s.elements.size()));
        w.member("dialogueCount", std::int64_t(dialogue));
        w.member("actionCount", std::int64_t(action));
        // Share of dialogue among dialogue and action elements, rounded to three decimals: 7
        // dialogue and 5 action give 7/12, then 583.33, rounded to 583 and written as 0.583. The
        // guard avoids dividing by zero when a scene has neither.
        w.member("dialogueRatio", dialogue + action > 0 ? std::round(1000.0 * dialogue / (dialogue + action)) / 1000 : 0.0);
        w.member("pageCount", s.pageCount);
        w.endObject();
    } else if (e.kind == kCharacter) {
        const auto& c = *ix.characters.at(e.id);
        // Counts, for each other character, how often it is listed in this character's scenes. The
        // ordered map sorts the output by id, so the same story gives the same order each time.
        std::map<std::string, std::int64_t> shared;
        std::vector<std::string> sample;
        for (const auto& sid : c.scenes) {
            auto it = ix.scenes.find(sid);
            // Scene ids without a matching scene are passed over here and in the location branch,
            // so the counts taken from scenes may be lower than the stored sceneCount.
            if (it == ix.scenes.end()) continue;
            for (const auto& o : it->second->characters)
                if (o != c.id) shared[o]++;
            // Keeps the first five dialogue elements in scene order. The loops go on after the
            // fifth because the shared-scene counts still need the remaining scenes.
            for (const auto& el : it->second->elements)
                if (el.characterId == c.id && el.type == "dialogue" && sample.size() < 5) sample.push_back(el.text);
        }
        w.key("stats");
        w.beginObject();
        w.member("dialogueLines", c.dialogueLines);
        w.member("words", c.words);
        w.member("sceneCount", c.sceneCount);
        w.member("percentage", c.percentage);
        // Average rounded to one decimal: 47 words in 6 lines give 7.83, then 78.3, rounded to 78
        // and written as 7.8. A character without lines gets 0.
        w.member("wordsPerLine", c.dialogueLines > 0 ? std::round(10.0 * double(c.words) / double(c.dialogueLines)) / 10 : 0.0);
        w.endObject();
        w.member("importance", c.importance);
        w.key("scenes");
        w.stringList(c.scenes, false);
        w.key("sharesScenesWith");
        w.beginArray();
        for (const auto& [o, n] : shared) {
            w.beginObject();
            w.member("id", o);
            w.member("name", ix.characterName(o));
            w.member("scenes", n);
            w.endObject();
        }
        w.endArray();
        w.key("sampleLines");
        w.beginArray();
        for (const auto& l : sample) w.string(l);
        w.endArray();
    } else {
        const auto& l = *ix.locations.at(e.id);
        std::map<std::string, std::int64_t> times;
        // A vector with a linear search rather than a set, which lists each character once in
        // order of first appearance.
        std::vector<std::string> cast;
        for (const auto& sid : l.scenes) {
            auto it = ix.scenes.find(sid);
            if (it == ix.scenes.end()) continue;
            // Scenes without a time of day are not counted, so these numbers may add up to less
            // than the scene count.
            if (!it->second->timeOfDay.empty()) times[it->second->timeOfDay]++;
            for (const auto& c : it->second->characters)
                if (std::find(cast.begin(), cast.end(), c) == cast.end()) cast.push_back(c);
        }
        w.member("locationKind", l.kind);
        w.key("stats");
        w.beginObject();
        w.member("sceneCount", l.sceneCount);
        w.member("pageCount", l.pageCount);
        w.key("timesOfDay");
        w.beginObject();
        for (const auto& [t, n] : times) w.member(t, n);
        w.endObject();
        w.endObject();
        w.key("characters");
        w.beginArray();
        for (const auto& c : cast) w.string(ix.characterName(c));
        w.endArray();
    }
}

// The entity as plain text for a model: the scene's script, a character's lines, a location's scenes.
std::string entityText(const Entity& e, const StoryIndex& ix) {
    std::string t;
    // Appends one scene to t. With a character id in only, the elements of others are dropped but
    // the slugline stays, so the model still sees where the lines are spoken; an empty string
    // keeps everything.
    auto sceneText = [&](const story::Scene& s, const std::string& only) {
        t += s.slugline + "\n";
        for (const auto& el : s.elements) {
            if (!only.empty() && el.characterId != only) continue;
            // Elements that belong to no character, such as action, are written without a name
            // prefix.
            if (!el.characterId.empty()) t += ix.characterName(el.characterId) + ": ";
            t += el.text + "\n";
        }
        t += "\n";
    };
    if (e.kind == kScene) sceneText(*ix.scenes.at(e.id), "");
    else if (e.kind == kCharacter)
        for (const auto& sid : ix.characters.at(e.id)->scenes) {
            if (auto it = ix.scenes.find(sid); it != ix.scenes.end()) sceneText(*it->second, e.id);
            // Stops collecting once the limit is passed, since the rest would be cut off below
            // anyway. The test follows a whole scene: 23900 bytes plus a scene of 500 gives 24400,
            // which ends the loop and is then trimmed to 24000.
            if (t.size() > 24000) break;
        }
    else
        for (const auto& sid : ix.locations.at(e.id)->scenes) {
            if (auto it = ix.scenes.find(sid); it != ix.scenes.end()) t += it->second->slugline + ": " +
                                                                         std::to_string(it->second->elements.size()) + " elements\n";
        }
    // The limit counts bytes, so the cut can fall inside a multi-byte character. The UTF-8
    // conversion therefore has to come after it.
    if (t.size() > 24000) t.resize(24000);
    return core::toValidUtf8(t);
}

// Builds the summary from stored story numbers alone, where a chat provider would have the model
// write it. The findings argument is the number of rule findings that target this entity.
std::string deterministicSummary(const Entity& e, const StoryIndex& ix, std::size_t findings) {
    std::string s;
    if (e.kind == kScene) {
        const auto& sc = *ix.scenes.at(e.id);
        s = "Scene " + std::to_string(sc.index) + " (" + sc.slugline + "): " + std::to_string(sc.wordCount) + " words, " +
            std::to_string(sc.DialogueLineCount()) + " dialogue and " + std::to_string(sc.ActionLineCount()) +
            " action elements, " + std::to_string(sc.characters.size()) + " speaking characters.";
    } else if (e.kind == kCharacter) {
        const auto& c = *ix.characters.at(e.id);
        s = c.name + " speaks " + std::to_string(c.dialogueLines) + " lines (" + std::to_string(c.words) + " words) in " +
            std::to_string(c.sceneCount) + " scenes" + (c.importance.empty() ? "." : "; a " + c.importance + " character.");
    } else {
        const auto& l = *ix.locations.at(e.id);
        s = l.name + " hosts " + std::to_string(l.sceneCount) + " scenes" + (l.kind.empty() ? "." : " (" + l.kind + ").");
    }
    // Nothing is added for zero findings; one gives " 1 finding." and three give " 3 findings.".
    if (findings > 0) s += " " + std::to_string(findings) + " finding" + (findings == 1 ? "" : "s") + ".";
    return s;
}

// An id becomes a file name under analysis/: it must be one plain path component.
bool plainComponent(std::string_view id) {
    // Separators of both styles are refused on every platform. An id such as "a/b" would otherwise
    // name a file in a subdirectory that RunBot has not created.
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

// Kind and id must both match, because a scene and a character could carry the same id. A signal
// with several targets matches each of them, so a finding about two scenes is taken by both.
bool targets(const signals::Signal& s, const Entity& e) {
    return s.scope.kind == e.kind && std::find(s.scope.targets.begin(), s.scope.targets.end(), e.id) != s.scope.targets.end();
}

// Upper-case names introduced in action ("MAREN HOLT (30s)") that never speak.
std::vector<std::string> silentIntroductions(const story::Story& st) {
    // Speaking names are upper-cased because the candidates below are upper-case text, and the
    // comparison is exact and covers the whole name.
    std::unordered_set<std::string> speaking;
    for (const auto& c : st.characters) {
        std::string up;
        for (char ch : c.name) up.push_back(char(std::toupper(static_cast<unsigned char>(ch))));
        speaking.insert(up);
    }
    std::vector<std::string> found;
    // Lets a name introduced several times be reported once, while found keeps the order of first
    // appearance.
    std::unordered_set<std::string> seen;
    for (const auto& s : st.scenes)
        for (const auto& el : s.elements) {
            if (el.type != "action") continue;
            const std::string& t = el.text;
            for (std::size_t p = t.find(" ("); p != std::string::npos; p = t.find(" (", p + 1)) {
                // A digit must follow the parenthesis, so "(30s)" counts as an age while "(V.O.)"
                // does not. The length test keeps the index inside the text.
                if (p + 2 >= t.size() || !std::isdigit(static_cast<unsigned char>(t[p + 2]))) continue;
                // Walks back from the parenthesis over capitals, spaces, apostrophes and hyphens.
                // In "Enter MAREN HOLT (30s)" it stops after the "r" of "Enter", leaving " MAREN
                // HOLT", whose leading space is then removed.
                std::size_t b = p;
                while (b > 0 && (std::isupper(static_cast<unsigned char>(t[b - 1])) || t[b - 1] == ' ' || t[b - 1] == '\'' || t[b - 1] == '-')) --b;
                std::string name(t.substr(b, p - b));
                while (!name.empty() && name.front() == ' ') name.erase(0, 1);
                // Drops single letters and the empty result of lower-case text: "a man (30s)"
                // stops at once on the "n" and yields no name.
                if (name.size() < 2) continue;
                if (!speaking.count(name) && seen.insert(name).second) found.push_back(name);
            }
        }
    return found;
}

}  // namespace

// Runs one operation from argument parsing to exit code. Usage and input errors return before the
// "started" event is emitted; after it, failures are collected per entity and no branch returns
// early, so the closing event and the report are still reached.
int RunBot(const std::vector<std::string>& raw) {
    if (raw.empty()) {
        err(kBotUsage);
        return kExitUsage;
    }
    // Operation names match without regard to ASCII case; the error message below repeats the word
    // as it was typed.
    const std::string opName = core::asciiLower(raw[0]);
    const Operation* op = nullptr;
    for (const auto& o : operations())
        if (o.name == opName) op = &o;
    if (!op) return fail(kExitUsage, "unsupported operation \"" + raw[0] + "\"\n" + std::string(kBotUsage));
    auto args = parseArgs(std::vector<std::string>(raw.begin() + 1, raw.end()),
                          {{"provider", "model", "api-key", "endpoint", "log-format", "log-level", "log-file", "config",
                            "scene-id", "character-id", "location-id", "entity-id"},
                           {"json", "save", "force", "verbose"}});
    if (!args) return fail(kExitUsage, args.error().message() + "\n" + std::string(kBotUsage));
    auto& pos = args->positional;
    if (pos.empty() || pos.size() > 2) return fail(kExitUsage, "bot " + opName + " needs <project> [entity]\n" + std::string(kBotUsage));
    const std::string root = projectRoot(pos[0]);
    const Progress progress(args->get("log-format") == "json");
    // An empty provider value selects the deterministic provider, as leaving the option out does.
    const std::string provider = args->get("provider", "deterministic").empty() ? "deterministic" : args->get("provider", "deterministic");
    const bool deterministic = provider == "deterministic";

    ChatConfig chat;
    if (!deterministic) {
        chat.provider = provider;
        chat.endpoint = args->get("endpoint");
        chat.apiKey = args->get("api-key");
        chat.model = args->get("model");
        // Checked before the story is loaded, so an unusable provider setup ends the command
        // before any event or file is written.
        if (auto s = completeChatConfig(chat); !s) return fail(kExitUsage, s.error().message());
    }
    // Taken from chat only after completeChatConfig has accepted it, so the entity hash, the
    // signal provenance and the report name the model held in the configuration used for the
    // requests. It is empty for the deterministic provider.
    const std::string model = deterministic ? std::string() : chat.model;

    const std::string storyPath = root + "/story/story.json";
    if (!core::isRegularFile(storyPath)) return fail(kExitUsage, "no story at " + storyPath + " (run zarno-tools parser parse first)");
    auto graph = story::Parse(storyPath);
    if (!graph) return fail(kExitUsage, graph.error().message());
    // ix points into graph->story, so graph must stay alive and its story unchanged for the rest
    // of the function.
    const StoryIndex ix(graph->story);

    // The entities to analyse.
    std::vector<Entity> work;
    if (!op->single.empty()) {
        // The kind's own option wins, then --entity-id, then the second positional argument. For
        // analyze-scene that means --scene-id first.
        std::string id = args->get(std::string(op->single) + "-id");
        if (id.empty()) id = args->get("entity-id");
        if (id.empty() && pos.size() == 2) id = pos[1];
        if (id.empty()) return fail(kExitUsage, "bot " + opName + " needs the " + std::string(op->single) + " id (--" + std::string(op->single) + "-id or a second argument)");
        // Looks only in the map of the operation's kind. Passing this check is what allows the
        // later at() lookups on the id.
        const bool known = op->single == kScene ? ix.scenes.count(id) : op->single == kCharacter ? ix.characters.count(id) : ix.locations.count(id);
        if (!known) return fail(kExitUsage, std::string(op->single) + " not found: " + id);
        work.push_back({std::string(op->single), id, ""});
    } else {
        // Follows the order of kinds in the table, so a screenplay run handles all scenes, then
        // characters, then locations.
        for (auto kind : op->kinds) {
            if (kind == kScene)
                for (const auto& s : ix.st.scenes) work.push_back({"scene", s.id, s.slugline});
            if (kind == kCharacter)
                for (const auto& c : ix.st.characters) work.push_back({"character", c.id, c.name});
            if (kind == kLocation)
                for (const auto& l : ix.st.locations) work.push_back({"location", l.id, l.name});
        }
    }
    for (auto& e : work)
        if (e.name.empty()) e.name = e.kind == kScene ? ix.scenes.at(e.id)->slugline : e.kind == kCharacter ? ix.characters.at(e.id)->name : ix.locations.at(e.id)->name;

    const std::string runId = core::newUlid();
    const EventLog events(root + "/events.jsonl", runId, opName);
    events.emit("bot.analyze", "started", "project", root);
    progress.info("analysing " + std::to_string(work.size()) + " entities", {{"operation", opName}, {"provider", provider}, {"runId", runId}});

    // The rule engine runs once over the whole story; each entity takes the findings about it.
    std::vector<signals::Signal> ruleSignals;
    // Stays empty for chat providers, whose findings are built per entity in the loop below.
    if (deterministic) ruleSignals = rule::Engine().analyzeStory(*graph);

    const bool save = args->has("save"), force = args->has("force");
    // Each entity ends up in exactly one of analyzed, skipped and failed, so these three add up to
    // the size of work. detected counts findings instead, once for each entity that takes them.
    std::int64_t analyzed = 0, skipped = 0, failed = 0, detected = 0;
    std::vector<std::pair<Entity, std::string>> failures;
    std::vector<signals::Signal> toWrite;
    auto ctx = core::Context::background();
    const std::string version = toolVersion();

    for (std::size_t i = 0; i < work.size(); ++i) {
        const Entity& e = work[i];
        // Has to come before the id is used in a file path. Such an entity counts as failed but
        // gets no event of its own, because its "started" event would only come later.
        if (!plainComponent(e.id)) {
            ++failed;
            failures.emplace_back(e, "invalid " + e.kind + " id (not a plain file name)");
            progress.warn("skipping " + e.kind + " with an invalid id");
            continue;
        }
        const std::string file = root + "/analysis/" + e.kind + "/" + e.id + ".json";
        const std::string hash = entityHash(e, ix, provider, model);
        // Skipping needs --save, no --force and an existing file. A file that cannot be read or
        // parsed, or that has no matching entityHash, falls through to a fresh analysis.
        if (save && !force && core::isRegularFile(file)) {
            // An unchanged entity analysed by the same provider and model is not analysed again.
            if (auto prev = core::readFile(file, core::kRecordFileLimit))
                if (auto v = core::json::parseValue(*prev); v && v->asMap())
                    if (auto it = v->asMap()->find("entityHash"); it != v->asMap()->end() && it->second.asString() && *it->second.asString() == hash) {
                        ++skipped;
                        continue;
                    }
        }
        const std::string eventOp = "bot.analyze." + e.kind;
        events.emit(eventOp, "started", e.kind, e.id);
        std::string summary;
        std::vector<signals::Signal> found;
        if (deterministic) {
            // Matching signals are copied, not moved: another entity may need the same one, and
            // the full list is recorded after the loop.
            for (const auto& s : ruleSignals)
                if (targets(s, e)) found.push_back(s);
            summary = deterministicSummary(e, ix, found.size());
        } else {
            // Written without the surrounding members of the saved document, because this object
            // goes into the prompt as it is.
            core::JsonWriter facts;
            facts.beginObject();
            writeFacts(facts, e, ix);
            facts.endObject();
            // The keys requested here correspond to the summary, severity, domain and message read
            // from the result below, so the two must change together. The provenance below stores
            // a fixed prompt name, which does not follow edits to this text.
            const std::string system =
                "You are a script editor. Analyse the " + e.kind +
                " you are given and answer with one JSON object only: {\"summary\": \"two or three sentences\", "
                "\"findings\": [{\"severity\": \"high|medium|low\", \"domain\": \"character|dialogue|pacing|scene-purpose|structure|relationships\", "
                "\"message\": \"one concrete, actionable note\"}]}. Give at most five findings; none when there is nothing to fix.";
            const std::string user = "Story: " + ix.st.title + "\n" + e.kind + " " + e.name + " (id " + e.id + ")\nFacts: " +
                                     facts.str() + "\n\n" + entityText(e, ix);
            auto res = AnalyzeWithChat(chat, system, user, ctx);
            // One failed request does not end the run. The entity is recorded as failed, nothing
            // is saved or logged as a finding for it, and the loop moves on.
            if (!res) {
                ++failed;
                failures.emplace_back(e, res.error().message());
                events.emit(eventOp, "failed", e.kind, e.id, {}, res.error().message());
                progress.warn(e.kind + " " + e.id + " failed: " + res.error().message());
                continue;
            }
            summary = res->summary;
            for (const auto& f : res->findings) {
                signals::Signal s;
                s.severity = f.severity;
                s.domain = f.domain;
                // The scope comes from the entity being analysed, not from the model's answer, so
                // a finding cannot be filed under some other entity.
                s.scope.kind = e.kind;
                s.scope.targets = {e.id};
                s.message = f.message;
                s.provenance.engine = "zarno-tools/" + provider + ":" + model;
                s.provenance.prompt = "entity-analysis-v1";
                s.provenance.version = version;
                found.push_back(std::move(s));
            }
        }
        detected += std::int64_t(found.size());
        if (save) {
            core::JsonWriter w(2);
            w.beginObject();
            w.member("id", e.id);
            w.member("kind", e.kind);
            w.member("name", e.name);
            writeFacts(w, e, ix);
            w.member("summary", summary);
            // The file keeps only three fields of each finding; scope and provenance go to the
            // signals log with the full signal.
            w.key("findings");
            w.beginArray();
            for (const auto& s : found) {
                w.beginObject();
                w.member("severity", s.severity);
                w.member("domain", s.domain);
                w.member("message", s.message);
                w.endObject();
            }
            w.endArray();
            w.member("provider", provider);
            w.member("model", model);
            w.member("engineVersion", version);
            // This is the value the skip test above compares on the next run; without it the
            // entity would be analysed each time.
            w.member("entityHash", hash);
            w.member("generatedAt", core::formatRfc3339(core::now()));
            w.member("runId", runId);
            w.endObject();
            std::string doc = w.take();
            doc += "\n";
            // The directory must exist before the write, and st carries whichever step failed
            // first. On failure the continue passes over the hand-over below, so findings of an
            // entity whose file was not saved do not reach the signals log.
            core::Status st = core::makeDirs(root + "/analysis/" + e.kind);
            if (st) st = core::writeFileAtomic(file, doc);
            if (!st) {
                ++failed;
                failures.emplace_back(e, "write " + file + ": " + st.error().message());
                events.emit(eventOp, "failed", e.kind, e.id, {}, st.error().message());
                continue;
            }
        }
        // Reached only when the entity succeeded. found is not read again, so its signals can be
        // moved.
        for (auto& s : found) toWrite.push_back(std::move(s));
        ++analyzed;
        events.emit(eventOp, "completed", e.kind, e.id);
        progress.info("analysed " + e.kind + " " + e.id, {{"done", std::to_string(i + 1)}, {"total", std::to_string(work.size())}});
    }

    // Findings go to the signals log in one pass with the duplicate check.
    std::int64_t emitted = 0;
    // Stays true when there is nothing to write, so a whole-story run without any findings can
    // still be recorded below.
    bool allWritten = true;
    if (!toWrite.empty()) {
        const signals::SignalGenerator gen;
        const auto outcomes = gen.WriteSignalDetectedEvents(root + "/.zarno/signals.jsonl", toWrite);
        for (const auto& o : outcomes) {
            // Counts only signals that were really added to the log, so the number can be smaller
            // than detected even when no write failed.
            if (o.appended) ++emitted;
            if (!o.status) {
                allWritten = false;
                progress.warn("signal not written: " + o.status.error().message());
            }
        }
    }
    // The rules ran over the whole story: what they found is the latest
    // findings, which tell current signals from those no longer detected.
    if (deterministic && save && allWritten && op->single.empty() && op->kinds.size() > 1 &&
        core::makeDirs(root + "/.zarno")) {
        // The domains come from the enabled rules and not from the findings, so a domain whose
        // rules found nothing this time is still passed on as covered.
        const auto groups = rule::Engine().enabledRules();
        (void)signals::RecordWholeStoryFindings(root + "/.zarno", ruleSignals, rule::domainsOf(groups), runId);
    }

    // Skipped entities do not count as analysed: one failure beside nine unchanged entities makes
    // this true, while one failure beside one analysed entity does not.
    const bool allFailed = failed > 0 && analyzed == 0;
    // A partly failed run is still reported as "completed"; entitiesFailed in the metrics shows
    // the difference.
    events.emit("bot.analyze", failed == 0 ? "completed" : (allFailed ? "failed" : "completed"), "project", root,
                {{"entitiesAnalyzed", analyzed}, {"entitiesFailed", failed}, {"entitiesSkipped", skipped}, {"signalsEmitted", emitted}});

    // Scope: the kind analysed and its ids; the whole story for a screenplay run.
    std::string scopeKind = op->kinds.size() > 1 ? "story" : std::string(op->single.empty() ? op->kinds[0] : op->single);
    std::vector<std::string> scopeTargets;
    if (scopeKind != "story")
        for (const auto& e : work) scopeTargets.push_back(e.id);

    if (args->has("json")) {
        core::JsonWriter w;
        w.beginObject();
        w.member("signalsEmitted", emitted);
        w.member("scopeKind", scopeKind);
        w.key("scopeTargets");
        w.stringList(scopeTargets, false);
        w.member("operation", opName);
        w.member("provider", provider);
        if (!model.empty()) w.member("model", model);
        w.member("runId", runId);
        w.member("entitiesAnalyzed", analyzed);
        w.member("entitiesSkipped", skipped);
        w.member("entitiesFailed", failed);
        w.member("signalsDetected", detected);
        if (!failures.empty()) {
            w.key("failures");
            w.beginArray();
            // Gathers the same failures as the array in plain text, one per line in the form
            // "scene s3: message", for the "stderr" member.
            std::string text;
            for (const auto& [e, msg] : failures) {
                w.beginObject();
                w.member("kind", e.kind);
                w.member("id", e.id);
                w.member("error", msg);
                w.endObject();
                text += (text.empty() ? "" : "\n") + e.kind + " " + e.id + ": " + msg;
            }
            w.endArray();
            w.member("stderr", text);
        }
        // Adds the detected names to the report only. Characters of the story are marked as
        // speaking and carry an id; names found in action text have no entry in the story, so they
        // get a name without an id and are not analysed.
        if (opName == "detect-characters") {
            w.key("detected");
            w.beginArray();
            for (const auto& c : ix.st.characters) {
                w.beginObject();
                w.member("id", c.id);
                w.member("name", c.name);
                w.member("speaking", true);
                w.endObject();
            }
            for (const auto& n : silentIntroductions(ix.st)) {
                w.beginObject();
                w.member("name", n);
                w.member("speaking", false);
                w.endObject();
            }
            w.endArray();
        }
        w.endObject();
        outJson(w.take() + "\n");
    } else {
        out(opName + ": " + std::to_string(analyzed) + " analysed, " + std::to_string(skipped) + " unchanged, " +
            std::to_string(failed) + " failed, " + std::to_string(emitted) + " new signals\n");
    }
    // Without failures the result is kExitOk, even if all entities were skipped. Otherwise
    // kExitPartial means at least one entity was analysed and kExitFailure means none was.
    if (failed == 0) return kExitOk;
    return allFailed ? kExitFailure : kExitPartial;
}

}  // namespace companion
