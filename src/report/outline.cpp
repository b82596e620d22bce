#include "report/outline.h"

#include <array>

#include "core/json_file.h"
#include "core/json_record.h"
#include "story/model.h"

namespace report {

namespace {

namespace od = simdjson::ondemand;

// Anything the walk cannot take as it comes; the caller then decodes the whole
// story, which words the fault.
struct Unreadable {};

template <typename T>
T take(simdjson::simdjson_result<T> r) {
    T v;
    if (std::move(r).get(v)) throw Unreadable{};
    return v;
}

bool isNull(od::value& v) { return take(v.is_null()); }

void readText(od::value v, std::string& out) {
    if (isNull(v)) return;
    out.assign(take(v.get_string()));
}

// A member the walk reads: its key and what it does with the value. Keys are
// matched as the record decoders match them (core::json::findField).
template <typename T>
struct WalkField {
    std::string_view name;
    void (*read)(od::value, T&);
};

// Reads the members of `obj` that `fields` names into `out`.
template <typename T, std::size_t N>
void readFields(od::object obj, const std::array<WalkField<T>, N>& fields, T& out) {
    for (auto field : obj) {
        od::field f = take(std::move(field));
        if (const auto* wf = core::json::findField(fields, take(f.unescaped_key()))) wf->read(f.value(), out);
    }
}

struct SceneMembers {
    Scene scene;
    std::string slugline, title;
};

constexpr auto kSceneFields = std::to_array<WalkField<SceneMembers>>({
    {"id", [](od::value v, SceneMembers& m) { readText(v, m.scene.id); }},
    {"slugline", [](od::value v, SceneMembers& m) { readText(v, m.slugline); }},
    {"title", [](od::value v, SceneMembers& m) { readText(v, m.title); }},
});

Scene readScene(od::value v) {
    SceneMembers m;
    if (isNull(v)) return m.scene;  // a null scene stays in the list, empty
    readFields(take(v.get_object()), kSceneFields, m);
    m.scene.title = m.slugline.empty() ? std::move(m.title) : std::move(m.slugline);
    return std::move(m.scene);
}

struct Walked {
    StoryOutline outline;
    bool characters = false, locations = false;  // the lists are not empty
};

bool nonEmptyList(od::value v) {
    if (isNull(v)) return false;
    od::array a = take(v.get_array());
    return !take(a.is_empty());
}

// The members of a story object; a later duplicate replaces an earlier one.
constexpr auto kStoryFields = std::to_array<WalkField<Walked>>({
    {"title", [](od::value v, Walked& w) { readText(v, w.outline.title); }},
    {"scenes",
     [](od::value v, Walked& w) {
         w.outline.scenes.clear();
         if (isNull(v)) return;
         for (auto item : take(v.get_array())) w.outline.scenes.push_back(readScene(take(std::move(item))));
     }},
    {"characters", [](od::value v, Walked& w) { w.characters = nonEmptyList(v); }},
    {"locations", [](od::value v, Walked& w) { w.locations = nonEmptyList(v); }},
});

// A graph document: only its story is read.
constexpr auto kGraphFields = std::to_array<WalkField<Walked>>({
    {"story",
     [](od::value v, Walked& w) {
         if (!isNull(v)) readFields(take(v.get_object()), kStoryFields, w);
     }},
});

bool empty(const Walked& w) { return w.outline.scenes.empty() && !w.characters && !w.locations; }

StoryOutline walk(od::document& doc) {
    Walked nested;
    if (take(doc.type()) == od::json_type::null) return {};
    readFields(take(doc.get_object()), kGraphFields, nested);
    if (!empty(nested)) return std::move(nested.outline);
    // A bare story: its members at the top level of the document. This second
    // reading is only a fallback; its failure keeps the empty story.
    try {
        doc.rewind();
        Walked flat;
        readFields(take(doc.get_object()), kStoryFields, flat);
        if (!empty(flat)) return std::move(flat.outline);
    } catch (const Unreadable&) {
    }
    return std::move(nested.outline);
}

StoryOutline fromStory(const story::Story& st) {
    StoryOutline out;
    out.title = st.title;
    out.scenes.reserve(st.scenes.size());
    for (const auto& sc : st.scenes) out.scenes.push_back({sc.id, sc.DisplayTitle()});
    return out;
}

}  // namespace

core::Result<StoryOutline> ReadStoryOutline(const std::string& path) {
    if (!path.empty()) {
        auto file = core::json::PaddedFile::open(path);
        if (file) {
            const std::string_view text = file->text();
            od::parser parser;
            try {
                od::document doc = take(parser.iterate(text.data(), text.size(), text.size() + simdjson::SIMDJSON_PADDING));
                return walk(doc);
            } catch (const Unreadable&) {
            }
        }
    }
    auto graph = story::Parse(path);
    if (!graph) return core::fail(graph.error());
    return fromStory(graph->story);
}

}  // namespace report
