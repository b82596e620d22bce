#include "story/model.h"

#include <array>
#include <filesystem>
#include <type_traits>

#include "story/compact_read.h"
#include "story/view.h"

#include "core/fs.h"
#include "core/json_file.h"
#include "core/json_record.h"
#include "core/member_ptr.h"
#include "core/try.h"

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

// The story's records are declared once per family: a field list generic over
// the owning record and its view (which points into the parsed document), so
// both read by the same rules and write the same bytes.

// A list of texts (owned, or views into the document); null reads as empty.
template <typename S>
void readTexts(Element e, std::vector<S>& out) {
    out.clear();
    if (e.is_null()) return;
    if (!e.is_array()) cj::typeError(e, "", "[]string");
    const auto arr = cj::arrayOf(e);
    out.reserve(arr.size());
    for (Element item : arr) cj::readText(item, out.emplace_back());
}

// A map of text to text; null reads as empty, a later duplicate key wins.
template <typename M>
void readTextMap(Element e, M& out) {
    out.clear();
    if (e.is_null()) return;
    if (!e.is_object()) cj::typeError(e, "", "map[string]string");
    for (auto [k, v] : cj::Object(e.get_object().value_unsafe())) {
        typename M::mapped_type text{};
        cj::readText(v, text);
        out[typename M::key_type(k)] = std::move(text);
    }
}

// The member kinds of the story's records that core's field kinds do not
// cover for both forms; each is left out when empty.
template <auto M>
constexpr cj::Field<core::MemberClass<M>> texts(std::string_view name) {
    using R = core::MemberClass<M>;
    return cj::custom<R>(
        name, [](const R& r) { return (r.*M).empty(); },
        [](core::JsonWriter& w, const R& r) {
            w.beginArray();
            for (const auto& t : r.*M) w.string(t);
            w.endArray();
        },
        [](Element e, R& out) { readTexts(e, out.*M); }, cj::Omit::WhenEmpty);
}

template <auto M>
constexpr cj::Field<core::MemberClass<M>> textMap(std::string_view name) {
    using R = core::MemberClass<M>;
    return cj::custom<R>(
        name, [](const R& r) { return (r.*M).empty(); },
        [](core::JsonWriter& w, const R& r) {
            w.beginObject();
            for (const auto& [k, v] : r.*M) w.member(std::string_view(k), std::string_view(v));
            w.endObject();
        },
        [](Element e, R& out) { readTextMap(e, out.*M); }, cj::Omit::WhenEmpty);
}

// Nested records in a std::vector, decoded in place (a scene is a large record,
// and moving it costs).
template <auto Fs, auto M>
constexpr cj::Field<core::MemberClass<M>> items(std::string_view name) {
    using R = core::MemberClass<M>;
    return cj::custom<R>(
        name, [](const R& r) { return (r.*M).empty(); },
        [](core::JsonWriter& w, const R& r) {
            w.beginArray();
            for (const auto& item : r.*M) cj::writeFields(w, *Fs, item);
            w.endArray();
        },
        [](Element e, R& out) {
            auto& list = out.*M;
            list.clear();
            if (e.is_null()) return;
            if (!e.is_array()) cj::typeError(e, "", "array");
            const auto arr = cj::arrayOf(e);
            list.reserve(arr.size());
            for (Element item : arr) cj::decodeFields(item, *Fs, list.emplace_back());
        },
        cj::Omit::WhenEmpty);
}

// A story list (List<T>), which remembers whether the document had it.
template <auto Fs, auto M>
constexpr cj::Field<core::MemberClass<M>> storyList(std::string_view name) {
    using R = core::MemberClass<M>;
    return cj::custom<R>(
        name, nullptr,
        [](core::JsonWriter& w, const R& r) {
            writeList(w, r.*M, [](core::JsonWriter& w2, const auto& item) { cj::writeFields(w2, *Fs, item); });
        },
        [](Element e, R& out) {
            auto& list = out.*M;
            list.items.clear();
            list.present = false;
            if (e.is_null()) return;
            if (!e.is_array()) cj::typeError(e, "", "array");
            list.present = true;
            const auto arr = cj::arrayOf(e);
            list.items.reserve(arr.size());
            for (Element item : arr) cj::decodeFields(item, *Fs, list.items.emplace_back());
        });
}

constexpr auto kOmit = cj::Omit::WhenEmpty;

template <typename E>
constexpr auto kElementFields = std::to_array<cj::Field<E>>({
    cj::text<&E::id>("id"),
    cj::text<&E::type>("type"),
    cj::text<&E::text>("text"),
    cj::text<&E::characterId>("characterId", kOmit),
    cj::integer<&E::order>("order"),
});

template <typename S>
constexpr auto kSceneFields = std::to_array<cj::Field<S>>({
    cj::text<&S::id>("id"),
    cj::integer<&S::index>("index"),
    cj::text<&S::slugline>("slugline"),
    cj::text<&S::type>("type", kOmit),
    cj::text<&S::timeOfDay>("timeOfDay", kOmit),
    cj::text<&S::locationId>("locationId", kOmit),
    texts<&S::characters>("characters"),
    cj::integer<&S::pageStart>("pageStart", kOmit),
    cj::integer<&S::pageEnd>("pageEnd", kOmit),
    cj::integer<&S::wordCount>("wordCount", kOmit),
    cj::integer<&S::lineCount>("lineCount", kOmit),
    cj::text<&S::text>("text", kOmit),
    cj::text<&S::summary>("summary", kOmit),
    cj::text<&S::tone>("tone", kOmit),
    cj::text<&S::heading>("heading", kOmit),
    cj::text<&S::transition>("transition", kOmit),
    cj::text<&S::synopsis>("synopsis", kOmit),
    cj::number<&S::pageCount>("pageCount", kOmit),
    cj::integer<&S::duration>("duration", kOmit),
    items<&kElementFields<typename decltype(S::elements)::value_type>, &S::elements>("elements"),
    cj::text<&S::title>("title", kOmit),
});

template <typename C>
constexpr auto kCharacterFields = std::to_array<cj::Field<C>>({
    cj::text<&C::id>("id"),
    cj::text<&C::name>("name"),
    cj::text<&C::shortName>("shortName", kOmit),
    texts<&C::aliases>("aliases"),
    cj::text<&C::importance>("importance", kOmit),
    cj::integer<&C::dialogueLines>("dialogueLines", kOmit),
    cj::integer<&C::words>("words", kOmit),
    texts<&C::scenes>("scenes"),
    cj::integer<&C::sceneCount>("sceneCount", kOmit),
    cj::number<&C::percentage>("percentage", kOmit),
    cj::boolean<&C::isMain>("isMain", kOmit),
    textMap<&C::traits>("traits"),
    cj::text<&C::bio>("bio", kOmit),
    cj::text<&C::voiceAndSpeech>("voice_and_speech", kOmit),
    cj::text<&C::voice>("voice", kOmit),
    textMap<&C::relationships>("relationships"),
});

template <typename L>
constexpr auto kLocationFields = std::to_array<cj::Field<L>>({
    cj::text<&L::id>("id"),
    cj::text<&L::name>("name"),
    cj::text<&L::kind>("kind", kOmit),
    texts<&L::scenes>("scenes"),
    cj::integer<&L::sceneCount>("sceneCount", kOmit),
    cj::number<&L::pageCount>("pageCount", kOmit),
    texts<&L::types>("types"),
});

template <typename St>
constexpr auto kStoryFields = std::to_array<cj::Field<St>>({
    cj::text<&St::id>("id"),
    cj::text<&St::title>("title"),
    storyList<&kSceneFields<typename decltype(St::scenes.items)::value_type>, &St::scenes>("scenes"),
    storyList<&kCharacterFields<typename decltype(St::characters.items)::value_type>, &St::characters>("characters"),
    storyList<&kLocationFields<typename decltype(St::locations.items)::value_type>, &St::locations>("locations"),
});

template <typename G>
constexpr auto kGraphFields = std::to_array<cj::Field<G>>({
    cj::text<&G::schemaVersion>("schemaVersion", kOmit),
    cj::record<&kStoryFields<decltype(G::story)>, &G::story>("story"),
});

static_assert(cj::distinctNames(kSceneFields<Scene>) && cj::distinctNames(kCharacterFields<Character>) &&
              cj::distinctNames(kLocationFields<Location>) && cj::distinctNames(kStoryFields<Story>));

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
    if (auto st = cj::decodeRecord(doc, "StoryGraph", kGraphFields<G>, g); !st)
        return core::fail("failed to parse story.json: " + st.error().message());
    if (storyIsEmpty(g.story)) {
        // Flat form: the story's members at the top level of the document. The
        // second reading is only a fallback; its failure keeps the empty story.
        decltype(g.story) flat;
        if (cj::decodeRecord(doc, "Story", kStoryFields<decltype(g.story)>, flat) && !storyIsEmpty(flat))
            g.story = std::move(flat);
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
    TRY(cj::decodeRecord(*doc, "StoryGraph", kGraphFields<StoryGraph>, g));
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

void writeElement(core::JsonWriter& w, const SceneElement& e) { cj::writeFields(w, kElementFields<SceneElement>, e); }
void writeScene(core::JsonWriter& w, const Scene& s) { cj::writeFields(w, kSceneFields<Scene>, s); }
void writeCharacter(core::JsonWriter& w, const Character& c) { cj::writeFields(w, kCharacterFields<Character>, c); }
void writeLocation(core::JsonWriter& w, const Location& l) { cj::writeFields(w, kLocationFields<Location>, l); }
void writeStory(core::JsonWriter& w, const Story& s) { cj::writeFields(w, kStoryFields<Story>, s); }
void writeStoryGraph(core::JsonWriter& w, const StoryGraph& g) { cj::writeFields(w, kGraphFields<StoryGraph>, g); }

void writeElementView(core::JsonWriter& w, const SceneElementView& e) {
    cj::writeFields(w, kElementFields<SceneElementView>, e);
}
void writeSceneView(core::JsonWriter& w, const SceneView& s) { cj::writeFields(w, kSceneFields<SceneView>, s); }
void writeCharacterView(core::JsonWriter& w, const CharacterView& c) {
    cj::writeFields(w, kCharacterFields<CharacterView>, c);
}
void writeLocationView(core::JsonWriter& w, const LocationView& l) {
    cj::writeFields(w, kLocationFields<LocationView>, l);
}
void writeStoryGraphView(core::JsonWriter& w, const StoryGraphView& g) {
    cj::writeFields(w, kGraphFields<StoryGraphView>, g);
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
