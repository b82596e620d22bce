#include "report/outline.h"

#include <array>

#include "core/json_file.h"
#include "core/json_read.h"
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

constexpr std::array<std::string_view, 3> kSceneFields = {"id", "slugline", "title"};

Scene readScene(od::value v) {
    Scene s;
    if (isNull(v)) return s;  // a null scene stays in the list, empty
    std::string slugline, title;
    for (auto field : take(v.get_object())) {
        od::field f = take(std::move(field));
        switch (core::json::matchField(take(f.unescaped_key()), kSceneFields)) {
            case 0: readText(f.value(), s.id); break;
            case 1: readText(f.value(), slugline); break;
            case 2: readText(f.value(), title); break;
            default: break;
        }
    }
    s.title = slugline.empty() ? std::move(title) : std::move(slugline);
    return s;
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

constexpr std::array<std::string_view, 5> kStoryFields = {"id", "title", "scenes", "characters", "locations"};

// The members of a story object; a later duplicate replaces an earlier one.
void readStory(od::object obj, Walked& out) {
    for (auto field : obj) {
        od::field f = take(std::move(field));
        switch (core::json::matchField(take(f.unescaped_key()), kStoryFields)) {
            case 1: readText(f.value(), out.outline.title); break;
            case 2: {
                out.outline.scenes.clear();
                od::value v = f.value();
                if (isNull(v)) break;
                for (auto item : take(v.get_array())) out.outline.scenes.push_back(readScene(take(std::move(item))));
                break;
            }
            case 3: out.characters = nonEmptyList(f.value()); break;
            case 4: out.locations = nonEmptyList(f.value()); break;
            default: break;
        }
    }
}

constexpr std::array<std::string_view, 2> kGraphFields = {"schemaVersion", "story"};

bool empty(const Walked& w) { return w.outline.scenes.empty() && !w.characters && !w.locations; }

StoryOutline walk(od::document& doc) {
    Walked nested;
    if (take(doc.type()) == od::json_type::null) return {};
    for (auto field : take(doc.get_object())) {
        od::field f = take(std::move(field));
        if (core::json::matchField(take(f.unescaped_key()), kGraphFields) != 1) continue;
        od::value v = f.value();
        if (isNull(v)) continue;
        readStory(take(v.get_object()), nested);
    }
    if (!empty(nested)) return std::move(nested.outline);
    // A bare story: its members at the top level of the document. This second
    // reading is only a fallback; its failure keeps the empty story.
    try {
        doc.rewind();
        Walked flat;
        readStory(take(doc.get_object()), flat);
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
