#include "story/model.h"

#include <array>

#include "core/fs.h"
#include "core/json_file.h"
#include "core/json_members.h"
#include "core/json_read.h"

namespace story {

namespace cj = core::json;
using cj::Element;

int Scene::DialogueLineCount() const {
    int n = 0;
    for (const auto& e : elements) n += e.type == "dialogue";
    return n;
}

int Scene::ActionLineCount() const {
    int n = 0;
    for (const auto& e : elements) n += e.type == "action";
    return n;
}

namespace {

// Runs `body`, prefixing the member name to any type error raised inside it.
template <typename F>
void within(std::string_view member, F&& body) {
    try {
        body();
    } catch (cj::DecodeError& e) {
        e.prepend(member);
        throw;
    }
}

template <typename T, typename F>
void readList(Element e, std::string_view field, List<T>& out, F&& decodeItem) {
    out.items.clear();
    out.present = false;
    if (e.is_null()) return;
    if (!e.is_array()) cj::typeError(e, field, "array");
    out.present = true;
    auto arr = e.get_array().value_unsafe();
    out.items.reserve(arr.size());
    within(field, [&] {
        // Decoded in place: a scene is a large record, and moving it costs.
        for (Element item : arr) decodeItem(item, out.items.emplace_back());
    });
}

template <typename T, typename F>
void readVector(Element e, std::string_view field, std::vector<T>& out, F&& decodeItem) {
    List<T> tmp;
    readList(e, field, tmp, decodeItem);
    out = std::move(tmp.items);
}

constexpr std::array<std::string_view, 5> kElementFields = {"id", "type", "text", "characterId", "order"};

void decodeElement(Element e, SceneElement& out) {
    cj::Object obj;
    if (!cj::asObject(e, "elements", obj)) return;
    for (auto [k, v] : obj) {
        switch (cj::matchField(k, kElementFields)) {
            case 0: cj::readString(v, "id", out.id); break;
            case 1: cj::readString(v, "type", out.type); break;
            case 2: cj::readString(v, "text", out.text); break;
            case 3: cj::readString(v, "characterId", out.characterId); break;
            case 4: cj::readInt(v, "order", out.order); break;
            default: break;
        }
    }
}

constexpr std::array<std::string_view, 21> kSceneFields = {
    "id",      "index",   "slugline", "type",       "timeOfDay", "locationId", "characters",
    "pageStart", "pageEnd", "wordCount", "lineCount", "text",      "summary",    "tone",
    "heading", "transition", "synopsis", "pageCount", "duration",  "elements",   "title"};

void decodeScene(Element e, Scene& out) {
    cj::Object obj;
    if (!cj::asObject(e, "scenes", obj)) return;
    for (auto [k, v] : obj) {
        switch (cj::matchField(k, kSceneFields)) {
            case 0: cj::readString(v, "id", out.id); break;
            case 1: cj::readInt(v, "index", out.index); break;
            case 2: cj::readString(v, "slugline", out.slugline); break;
            case 3: cj::readString(v, "type", out.type); break;
            case 4: cj::readString(v, "timeOfDay", out.timeOfDay); break;
            case 5: cj::readString(v, "locationId", out.locationId); break;
            case 6: cj::readStringList(v, "characters", out.characters); break;
            case 7: cj::readInt(v, "pageStart", out.pageStart); break;
            case 8: cj::readInt(v, "pageEnd", out.pageEnd); break;
            case 9: cj::readInt(v, "wordCount", out.wordCount); break;
            case 10: cj::readInt(v, "lineCount", out.lineCount); break;
            case 11: cj::readString(v, "text", out.text); break;
            case 12: cj::readString(v, "summary", out.summary); break;
            case 13: cj::readString(v, "tone", out.tone); break;
            case 14: cj::readString(v, "heading", out.heading); break;
            case 15: cj::readString(v, "transition", out.transition); break;
            case 16: cj::readString(v, "synopsis", out.synopsis); break;
            case 17: cj::readFloat(v, "pageCount", out.pageCount); break;
            case 18: cj::readInt(v, "duration", out.duration); break;
            case 19: readVector(v, "elements", out.elements, decodeElement); break;
            case 20: cj::readString(v, "title", out.title); break;
            default: break;
        }
    }
}

constexpr std::array<std::string_view, 16> kCharacterFields = {
    "id",         "name",       "shortName", "aliases", "importance", "dialogueLines",    "words", "scenes",
    "sceneCount", "percentage", "isMain",    "traits",  "bio",        "voice_and_speech", "voice", "relationships"};

void decodeCharacter(Element e, Character& out) {
    cj::Object obj;
    if (!cj::asObject(e, "characters", obj)) return;
    for (auto [k, v] : obj) {
        switch (cj::matchField(k, kCharacterFields)) {
            case 0: cj::readString(v, "id", out.id); break;
            case 1: cj::readString(v, "name", out.name); break;
            case 2: cj::readString(v, "shortName", out.shortName); break;
            case 3: cj::readStringList(v, "aliases", out.aliases); break;
            case 4: cj::readString(v, "importance", out.importance); break;
            case 5: cj::readInt(v, "dialogueLines", out.dialogueLines); break;
            case 6: cj::readInt(v, "words", out.words); break;
            case 7: cj::readStringList(v, "scenes", out.scenes); break;
            case 8: cj::readInt(v, "sceneCount", out.sceneCount); break;
            case 9: cj::readFloat(v, "percentage", out.percentage); break;
            case 10: cj::readBool(v, "isMain", out.isMain); break;
            case 11: cj::readStringMap(v, "traits", out.traits); break;
            case 12: cj::readString(v, "bio", out.bio); break;
            case 13: cj::readString(v, "voice_and_speech", out.voiceAndSpeech); break;
            case 14: cj::readString(v, "voice", out.voice); break;
            case 15: cj::readStringMap(v, "relationships", out.relationships); break;
            default: break;
        }
    }
}

constexpr std::array<std::string_view, 7> kLocationFields = {"id",         "name",      "kind", "scenes",
                                                             "sceneCount", "pageCount", "types"};

void decodeLocation(Element e, Location& out) {
    cj::Object obj;
    if (!cj::asObject(e, "locations", obj)) return;
    for (auto [k, v] : obj) {
        switch (cj::matchField(k, kLocationFields)) {
            case 0: cj::readString(v, "id", out.id); break;
            case 1: cj::readString(v, "name", out.name); break;
            case 2: cj::readString(v, "kind", out.kind); break;
            case 3: cj::readStringList(v, "scenes", out.scenes); break;
            case 4: cj::readInt(v, "sceneCount", out.sceneCount); break;
            case 5: cj::readFloat(v, "pageCount", out.pageCount); break;
            case 6: cj::readStringList(v, "types", out.types); break;
            default: break;
        }
    }
}

constexpr std::array<std::string_view, 5> kStoryFields = {"id", "title", "scenes", "characters", "locations"};

void decodeStory(Element e, std::string_view field, Story& out) {
    cj::Object obj;
    if (!cj::asObject(e, field, obj)) return;
    within(field, [&] {
        for (auto [k, v] : obj) {
            switch (cj::matchField(k, kStoryFields)) {
                case 0: cj::readString(v, "id", out.id); break;
                case 1: cj::readString(v, "title", out.title); break;
                case 2: readList(v, "scenes", out.scenes, decodeScene); break;
                case 3: readList(v, "characters", out.characters, decodeCharacter); break;
                case 4: readList(v, "locations", out.locations, decodeLocation); break;
                default: break;
            }
        }
    });
}

constexpr std::array<std::string_view, 2> kGraphFields = {"schemaVersion", "story"};

void decodeGraph(Element e, StoryGraph& out) {
    cj::Object obj;
    if (!cj::asObject(e, "StoryGraph", obj)) return;
    for (auto [k, v] : obj) {
        switch (cj::matchField(k, kGraphFields)) {
            case 0: cj::readString(v, "schemaVersion", out.schemaVersion); break;
            case 1: decodeStory(v, "story", out.story); break;
            default: break;
        }
    }
}

bool storyIsEmpty(const Story& s) { return s.scenes.empty() && s.characters.empty() && s.locations.empty(); }

}  // namespace

namespace {

// One parser per thread for story documents; a document lives until the next parse.
cj::Parser& storyParser() {
    thread_local cj::Parser parser;
    return parser;
}

core::Result<StoryGraph> decodeStoryDocument(Element doc) {
    StoryGraph g;
    try {
        decodeGraph(doc, g);
    } catch (const cj::DecodeError& e) {
        return core::fail("failed to parse story.json: " + e.message());
    }
    if (storyIsEmpty(g.story)) {
        // Flat form: the story's members at the top level of the document.
        try {
            Story flat;
            decodeStory(doc, "Story", flat);
            if (!storyIsEmpty(flat)) g.story = std::move(flat);
        } catch (const cj::DecodeError&) {
            // The second reading is only a fallback; its failure keeps the empty story.
        }
    }
    return g;
}

}  // namespace

core::Result<StoryGraph> ParseStoryJSON(std::string_view bytes) {
    auto doc = storyParser().parse(bytes);
    if (!doc) return core::fail(core::Error::wrap("failed to parse story.json", doc.error()));
    return decodeStoryDocument(*doc);
}

core::Result<StoryGraph> DecodeStoryGraph(std::string_view bytes) {
    thread_local cj::Parser parser;
    auto doc = parser.parse(bytes);
    if (!doc) return core::fail(doc.error());
    StoryGraph g;
    try {
        decodeGraph(*doc, g);
    } catch (const cj::DecodeError& e) {
        return core::fail(e.message());
    }
    return g;
}

core::Result<StoryGraph> Parse(const std::string& path) {
    if (path.empty()) return core::fail("failed to read story.json: open : no such file or directory");
    // The file is read into the parser's padded form directly, and dropped as soon
    // as it is parsed (the parsed document keeps its own copy of the strings), so
    // a large story is not held twice while it is decoded.
    auto file = cj::PaddedFile::open(path);
    if (!file) return core::fail(core::Error::wrap("failed to read story.json", file.error()));
    const bool large = file->text().size() >= (4u << 20);
    auto doc = storyParser().parseInPlace(file->text());
    file->release();
    if (!doc) return core::fail(core::Error::wrap("failed to parse story.json", doc.error()));
    auto graph = decodeStoryDocument(*doc);
    // The parsed document is no longer needed; do not keep buffers the size of
    // a large story alive while the records are used.
    if (large) storyParser().release();
    return graph;
}

void writeElement(core::JsonWriter& w, const SceneElement& e) {
    w.beginObject();
    w.member("id", e.id);
    w.member("type", e.type);
    w.member("text", e.text);
    if (!e.characterId.empty()) w.member("characterId", e.characterId);
    w.key("order");
    w.integer(e.order);
    w.endObject();
}

namespace {

using core::optFloat;
using core::optInt;
using core::optList;
using core::optMap;
using core::optString;

}  // namespace

void writeScene(core::JsonWriter& w, const Scene& s) {
    w.beginObject();
    w.member("id", s.id);
    w.key("index");
    w.integer(s.index);
    w.member("slugline", s.slugline);
    optString(w, "type", s.type);
    optString(w, "timeOfDay", s.timeOfDay);
    optString(w, "locationId", s.locationId);
    optList(w, "characters", s.characters);
    optInt(w, "pageStart", s.pageStart);
    optInt(w, "pageEnd", s.pageEnd);
    optInt(w, "wordCount", s.wordCount);
    optInt(w, "lineCount", s.lineCount);
    optString(w, "text", s.text);
    optString(w, "summary", s.summary);
    optString(w, "tone", s.tone);
    optString(w, "heading", s.heading);
    optString(w, "transition", s.transition);
    optString(w, "synopsis", s.synopsis);
    optFloat(w, "pageCount", s.pageCount);
    optInt(w, "duration", s.duration);
    if (!s.elements.empty()) {
        w.key("elements");
        w.beginArray();
        for (const auto& e : s.elements) writeElement(w, e);
        w.endArray();
    }
    optString(w, "title", s.title);
    w.endObject();
}

void writeCharacter(core::JsonWriter& w, const Character& c) {
    w.beginObject();
    w.member("id", c.id);
    w.member("name", c.name);
    optString(w, "shortName", c.shortName);
    optList(w, "aliases", c.aliases);
    optString(w, "importance", c.importance);
    optInt(w, "dialogueLines", c.dialogueLines);
    optInt(w, "words", c.words);
    optList(w, "scenes", c.scenes);
    optInt(w, "sceneCount", c.sceneCount);
    optFloat(w, "percentage", c.percentage);
    if (c.isMain) w.member("isMain", true);
    optMap(w, "traits", c.traits);
    optString(w, "bio", c.bio);
    optString(w, "voice_and_speech", c.voiceAndSpeech);
    optString(w, "voice", c.voice);
    optMap(w, "relationships", c.relationships);
    w.endObject();
}

void writeLocation(core::JsonWriter& w, const Location& l) {
    w.beginObject();
    w.member("id", l.id);
    w.member("name", l.name);
    optString(w, "kind", l.kind);
    optList(w, "scenes", l.scenes);
    optInt(w, "sceneCount", l.sceneCount);
    optFloat(w, "pageCount", l.pageCount);
    optList(w, "types", l.types);
    w.endObject();
}

void writeStory(core::JsonWriter& w, const Story& s) {
    w.beginObject();
    w.member("id", s.id);
    w.member("title", s.title);
    w.key("scenes");
    writeList(w, s.scenes, writeScene);
    w.key("characters");
    writeList(w, s.characters, writeCharacter);
    w.key("locations");
    writeList(w, s.locations, writeLocation);
    w.endObject();
}

void writeStoryGraph(core::JsonWriter& w, const StoryGraph& g) {
    w.beginObject();
    optString(w, "schemaVersion", g.schemaVersion);
    w.key("story");
    writeStory(w, g.story);
    w.endObject();
}

}  // namespace story
