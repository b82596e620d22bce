#include "story/model.h"

#include <array>
#include <filesystem>
#include <type_traits>

#include "story/compact_read.h"
#include "story/view.h"

#include "core/fs.h"
#include "core/json_file.h"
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

// String readers for the owning records and for the views: one set of rules.
// A view points into the parsed document instead of copying the text.
bool readText(Element e, std::string_view field, std::string& out) { return cj::readString(e, field, out); }

bool readText(Element e, std::string_view field, std::string_view& out) {
    if (e.is_null()) return false;
    if (!e.is_string()) cj::typeError(e, field, "string");
    out = e.get_string().value_unsafe();
    return true;
}

void readTextList(Element e, std::string_view field, std::vector<std::string>& out) {
    cj::readStringList(e, field, out);
}

void readTextList(Element e, std::string_view field, std::vector<std::string_view>& out) {
    out.clear();
    if (e.is_null()) return;
    if (!e.is_array()) cj::typeError(e, field, "[]string");
    const auto arr = e.get_array().value_unsafe();
    out.reserve(arr.size());
    for (Element item : arr) readText(item, field, out.emplace_back());
}

void readTextMap(Element e, std::string_view field, std::map<std::string, std::string>& out) {
    cj::readStringMap(e, field, out);
}

void readTextMap(Element e, std::string_view field, std::map<std::string_view, std::string_view>& out) {
    out.clear();
    if (e.is_null()) return;
    if (!e.is_object()) cj::typeError(e, field, "map[string]string");
    const auto obj = e.get_object().value_unsafe();
    for (auto [k, v] : obj) {
        std::string_view s;
        readText(v, field, s);
        out[k] = s;  // a later duplicate key wins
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

template <typename E>
void decodeElement(Element e, E& out) {
    cj::Object obj;
    if (!cj::asObject(e, "elements", obj)) return;
    for (auto [k, v] : obj) {
        switch (cj::matchField(k, kElementFields)) {
            case 0: readText(v, "id", out.id); break;
            case 1: readText(v, "type", out.type); break;
            case 2: readText(v, "text", out.text); break;
            case 3: readText(v, "characterId", out.characterId); break;
            case 4: cj::readInt(v, "order", out.order); break;
            default: break;
        }
    }
}

constexpr std::array<std::string_view, 21> kSceneFields = {
    "id",      "index",   "slugline", "type",       "timeOfDay", "locationId", "characters",
    "pageStart", "pageEnd", "wordCount", "lineCount", "text",      "summary",    "tone",
    "heading", "transition", "synopsis", "pageCount", "duration",  "elements",   "title"};

template <typename S>
void decodeScene(Element e, S& out) {
    cj::Object obj;
    if (!cj::asObject(e, "scenes", obj)) return;
    for (auto [k, v] : obj) {
        switch (cj::matchField(k, kSceneFields)) {
            case 0: readText(v, "id", out.id); break;
            case 1: cj::readInt(v, "index", out.index); break;
            case 2: readText(v, "slugline", out.slugline); break;
            case 3: readText(v, "type", out.type); break;
            case 4: readText(v, "timeOfDay", out.timeOfDay); break;
            case 5: readText(v, "locationId", out.locationId); break;
            case 6: readTextList(v, "characters", out.characters); break;
            case 7: cj::readInt(v, "pageStart", out.pageStart); break;
            case 8: cj::readInt(v, "pageEnd", out.pageEnd); break;
            case 9: cj::readInt(v, "wordCount", out.wordCount); break;
            case 10: cj::readInt(v, "lineCount", out.lineCount); break;
            case 11: readText(v, "text", out.text); break;
            case 12: readText(v, "summary", out.summary); break;
            case 13: readText(v, "tone", out.tone); break;
            case 14: readText(v, "heading", out.heading); break;
            case 15: readText(v, "transition", out.transition); break;
            case 16: readText(v, "synopsis", out.synopsis); break;
            case 17: cj::readFloat(v, "pageCount", out.pageCount); break;
            case 18: cj::readInt(v, "duration", out.duration); break;
            case 19: readVector(v, "elements", out.elements, decodeElement<typename decltype(out.elements)::value_type>); break;
            case 20: readText(v, "title", out.title); break;
            default: break;
        }
    }
}

constexpr std::array<std::string_view, 16> kCharacterFields = {
    "id",         "name",       "shortName", "aliases", "importance", "dialogueLines",    "words", "scenes",
    "sceneCount", "percentage", "isMain",    "traits",  "bio",        "voice_and_speech", "voice", "relationships"};

template <typename C>
void decodeCharacter(Element e, C& out) {
    cj::Object obj;
    if (!cj::asObject(e, "characters", obj)) return;
    for (auto [k, v] : obj) {
        switch (cj::matchField(k, kCharacterFields)) {
            case 0: readText(v, "id", out.id); break;
            case 1: readText(v, "name", out.name); break;
            case 2: readText(v, "shortName", out.shortName); break;
            case 3: readTextList(v, "aliases", out.aliases); break;
            case 4: readText(v, "importance", out.importance); break;
            case 5: cj::readInt(v, "dialogueLines", out.dialogueLines); break;
            case 6: cj::readInt(v, "words", out.words); break;
            case 7: readTextList(v, "scenes", out.scenes); break;
            case 8: cj::readInt(v, "sceneCount", out.sceneCount); break;
            case 9: cj::readFloat(v, "percentage", out.percentage); break;
            case 10: cj::readBool(v, "isMain", out.isMain); break;
            case 11: readTextMap(v, "traits", out.traits); break;
            case 12: readText(v, "bio", out.bio); break;
            case 13: readText(v, "voice_and_speech", out.voiceAndSpeech); break;
            case 14: readText(v, "voice", out.voice); break;
            case 15: readTextMap(v, "relationships", out.relationships); break;
            default: break;
        }
    }
}

constexpr std::array<std::string_view, 7> kLocationFields = {"id",         "name",      "kind", "scenes",
                                                             "sceneCount", "pageCount", "types"};

template <typename L>
void decodeLocation(Element e, L& out) {
    cj::Object obj;
    if (!cj::asObject(e, "locations", obj)) return;
    for (auto [k, v] : obj) {
        switch (cj::matchField(k, kLocationFields)) {
            case 0: readText(v, "id", out.id); break;
            case 1: readText(v, "name", out.name); break;
            case 2: readText(v, "kind", out.kind); break;
            case 3: readTextList(v, "scenes", out.scenes); break;
            case 4: cj::readInt(v, "sceneCount", out.sceneCount); break;
            case 5: cj::readFloat(v, "pageCount", out.pageCount); break;
            case 6: readTextList(v, "types", out.types); break;
            default: break;
        }
    }
}

constexpr std::array<std::string_view, 5> kStoryFields = {"id", "title", "scenes", "characters", "locations"};

template <typename St>
void decodeStory(Element e, std::string_view field, St& out) {
    cj::Object obj;
    if (!cj::asObject(e, field, obj)) return;
    within(field, [&] {
        for (auto [k, v] : obj) {
            switch (cj::matchField(k, kStoryFields)) {
                case 0: readText(v, "id", out.id); break;
                case 1: readText(v, "title", out.title); break;
                case 2: readList(v, "scenes", out.scenes, decodeScene<typename decltype(out.scenes.items)::value_type>); break;
                case 3: readList(v, "characters", out.characters,
                                   decodeCharacter<typename decltype(out.characters.items)::value_type>); break;
                case 4: readList(v, "locations", out.locations,
                                  decodeLocation<typename decltype(out.locations.items)::value_type>); break;
                default: break;
            }
        }
    });
}

constexpr std::array<std::string_view, 2> kGraphFields = {"schemaVersion", "story"};

template <typename G>
void decodeGraph(Element e, G& out) {
    cj::Object obj;
    if (!cj::asObject(e, "StoryGraph", obj)) return;
    for (auto [k, v] : obj) {
        switch (cj::matchField(k, kGraphFields)) {
            case 0: readText(v, "schemaVersion", out.schemaVersion); break;
            case 1: decodeStory(v, "story", out.story); break;
            default: break;
        }
    }
}

template <typename St>
bool storyIsEmpty(const St& s) { return s.scenes.empty() && s.characters.empty() && s.locations.empty(); }

}  // namespace

namespace {

// One parser per thread for story documents; a document lives until the next parse.
cj::Parser& storyParser() {
    thread_local cj::Parser parser;
    return parser;
}

template <typename G = StoryGraph>
core::Result<G> decodeStoryDocument(Element doc) {
    G g;
    try {
        decodeGraph(doc, g);
    } catch (const cj::DecodeError& e) {
        return core::fail("failed to parse story.json: " + e.message());
    }
    if (storyIsEmpty(g.story)) {
        // Flat form: the story's members at the top level of the document.
        try {
            decltype(g.story) flat;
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
    if (large) storyParser().releaseIndex();
    if (!doc) return core::fail(core::Error::wrap("failed to parse story.json", doc.error()));
    auto graph = decodeStoryDocument(*doc);
    // The parsed document is no longer needed; do not keep buffers the size of
    // a large story alive while the records are used.
    if (large) storyParser().release();
    return graph;
}

namespace {

// Record writers shared by the owning records and the views: the same members,
// order and omission rules, so both forms give the same bytes.

void optText(core::JsonWriter& w, std::string_view k, std::string_view v) {
    if (!v.empty()) w.member(k, v);
}

void optInt(core::JsonWriter& w, std::string_view k, std::int64_t v) {
    if (v == 0) return;
    w.key(k);
    w.integer(v);
}

void optFloat(core::JsonWriter& w, std::string_view k, double v) {
    if (v != 0) w.member(k, v);
}

template <typename S>
void optTextList(core::JsonWriter& w, std::string_view k, const std::vector<S>& v) {
    if (v.empty()) return;
    w.key(k);
    w.beginArray();
    for (const auto& s : v) w.string(s);
    w.endArray();
}

template <typename M>
void optTextMap(core::JsonWriter& w, std::string_view k, const M& m) {
    if (m.empty()) return;
    w.key(k);
    w.beginObject();
    for (const auto& [mk, mv] : m) w.member(std::string_view(mk), std::string_view(mv));
    w.endObject();
}

template <typename E>
void writeElementT(core::JsonWriter& w, const E& e) {
    w.beginObject();
    w.member("id", std::string_view(e.id));
    w.member("type", std::string_view(e.type));
    w.member("text", std::string_view(e.text));
    optText(w, "characterId", e.characterId);
    w.key("order");
    w.integer(e.order);
    w.endObject();
}

template <typename S>
void writeSceneT(core::JsonWriter& w, const S& s) {
    w.beginObject();
    w.member("id", std::string_view(s.id));
    w.key("index");
    w.integer(s.index);
    w.member("slugline", std::string_view(s.slugline));
    optText(w, "type", s.type);
    optText(w, "timeOfDay", s.timeOfDay);
    optText(w, "locationId", s.locationId);
    optTextList(w, "characters", s.characters);
    optInt(w, "pageStart", s.pageStart);
    optInt(w, "pageEnd", s.pageEnd);
    optInt(w, "wordCount", s.wordCount);
    optInt(w, "lineCount", s.lineCount);
    optText(w, "text", s.text);
    optText(w, "summary", s.summary);
    optText(w, "tone", s.tone);
    optText(w, "heading", s.heading);
    optText(w, "transition", s.transition);
    optText(w, "synopsis", s.synopsis);
    optFloat(w, "pageCount", s.pageCount);
    optInt(w, "duration", s.duration);
    if (!s.elements.empty()) {
        w.key("elements");
        w.beginArray();
        for (const auto& e : s.elements) writeElementT(w, e);
        w.endArray();
    }
    optText(w, "title", s.title);
    w.endObject();
}

template <typename C>
void writeCharacterT(core::JsonWriter& w, const C& c) {
    w.beginObject();
    w.member("id", std::string_view(c.id));
    w.member("name", std::string_view(c.name));
    optText(w, "shortName", c.shortName);
    optTextList(w, "aliases", c.aliases);
    optText(w, "importance", c.importance);
    optInt(w, "dialogueLines", c.dialogueLines);
    optInt(w, "words", c.words);
    optTextList(w, "scenes", c.scenes);
    optInt(w, "sceneCount", c.sceneCount);
    optFloat(w, "percentage", c.percentage);
    if (c.isMain) w.member("isMain", true);
    optTextMap(w, "traits", c.traits);
    optText(w, "bio", c.bio);
    optText(w, "voice_and_speech", c.voiceAndSpeech);
    optText(w, "voice", c.voice);
    optTextMap(w, "relationships", c.relationships);
    w.endObject();
}

template <typename L>
void writeLocationT(core::JsonWriter& w, const L& l) {
    w.beginObject();
    w.member("id", std::string_view(l.id));
    w.member("name", std::string_view(l.name));
    optText(w, "kind", l.kind);
    optTextList(w, "scenes", l.scenes);
    optInt(w, "sceneCount", l.sceneCount);
    optFloat(w, "pageCount", l.pageCount);
    optTextList(w, "types", l.types);
    w.endObject();
}

template <typename G, typename WS, typename WC, typename WL>
void writeStoryGraphT(core::JsonWriter& w, const G& g, WS&& scene, WC&& character, WL&& location) {
    w.beginObject();
    optText(w, "schemaVersion", g.schemaVersion);
    w.key("story");
    w.beginObject();
    w.member("id", std::string_view(g.story.id));
    w.member("title", std::string_view(g.story.title));
    w.key("scenes");
    writeList(w, g.story.scenes, scene);
    w.key("characters");
    writeList(w, g.story.characters, character);
    w.key("locations");
    writeList(w, g.story.locations, location);
    w.endObject();
    w.endObject();
}

}  // namespace

void writeElement(core::JsonWriter& w, const SceneElement& e) { writeElementT(w, e); }
void writeScene(core::JsonWriter& w, const Scene& s) { writeSceneT(w, s); }
void writeCharacter(core::JsonWriter& w, const Character& c) { writeCharacterT(w, c); }
void writeLocation(core::JsonWriter& w, const Location& l) { writeLocationT(w, l); }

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
    writeStoryGraphT(w, g, writeScene, writeCharacter, writeLocation);
}

void writeElementView(core::JsonWriter& w, const SceneElementView& e) { writeElementT(w, e); }
void writeSceneView(core::JsonWriter& w, const SceneView& s) { writeSceneT(w, s); }
void writeCharacterView(core::JsonWriter& w, const CharacterView& c) { writeCharacterT(w, c); }
void writeLocationView(core::JsonWriter& w, const LocationView& l) { writeLocationT(w, l); }

void writeStoryGraphView(core::JsonWriter& w, const StoryGraphView& g) {
    writeStoryGraphT(w, g, writeSceneView, writeCharacterView, writeLocationView);
}

// Documents from this size on take the parser's large-document path.
constexpr std::uintmax_t kLargeDocument = 4u << 20;

// The parsed document and the parser that owns its buffers. Each document has
// its own parser: the views point into the parser's buffers, so they must not
// be shared with later parses.
struct StoryDocument::Impl {
    cj::Parser parser;
    Element root;
};

StoryDocument::StoryDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StoryDocument::StoryDocument(StoryDocument&&) noexcept = default;
StoryDocument& StoryDocument::operator=(StoryDocument&&) noexcept = default;
StoryDocument::~StoryDocument() = default;

core::Result<StoryDocument> StoryDocument::Open(const std::string& path) {
    if (path.empty()) return core::fail("failed to read story.json: open : no such file or directory");
    auto impl = std::make_unique<Impl>();
    // A large story is read without the white space between its tokens: the
    // text held during the parse shrinks by its indentation. Anything that goes
    // wrong on that way (a document that does not parse included) is done again
    // on the file as it is, so that errors name the file's own positions.
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) >= kLargeDocument && !ec) {
        if (auto text = CompactText::read(path)) {
            auto doc = impl->parser.parseInPlace(text->text());
            text->release();
            impl->parser.releaseIndex();
            if (doc) {
                impl->root = *doc;
                return StoryDocument(std::move(impl));
            }
        }
    }
    auto file = cj::PaddedFile::open(path);
    if (!file) return core::fail(core::Error::wrap("failed to read story.json", file.error()));
    auto doc = impl->parser.parseInPlace(file->text());
    // The document keeps its own copy of every string: the text and the
    // parser's index of it (together larger than the file) go back now.
    file->release();
    impl->parser.releaseIndex();
    if (!doc) return core::fail(core::Error::wrap("failed to parse story.json", doc.error()));
    impl->root = *doc;
    return StoryDocument(std::move(impl));
}

core::Result<StoryDocument> StoryDocument::FromJSON(std::string_view bytes) {
    auto impl = std::make_unique<Impl>();
    auto doc = impl->parser.parse(bytes);
    if (!doc) return core::fail(core::Error::wrap("failed to parse story.json", doc.error()));
    impl->root = *doc;
    return StoryDocument(std::move(impl));
}

core::Result<StoryGraphView> StoryDocument::View() const { return decodeStoryDocument<StoryGraphView>(impl_->root); }

core::Result<StoryGraph> StoryDocument::Model() const { return decodeStoryDocument<StoryGraph>(impl_->root); }

}  // namespace story
