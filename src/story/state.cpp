#include "story/state.h"

#include <unordered_map>
#include <unordered_set>

#include "core/fs.h"
#include "core/json_read.h"
#include "core/json_record.h"
#include "core/text.h"
#include "core/timeutil.h"
#include "core/try.h"

namespace story {

namespace cj = core::json;
using cj::Element;

namespace {

// The text for a record that has a float with no JSON form (NaN, infinities).
constexpr std::string_view kUnsupportedFloat = "json: unsupported value: non-finite float";

// The members of a story-state line, declared once for the writer and the decoder.
constexpr auto kStateFields = std::to_array<cj::Field<StoryState>>({
    cj::text<&StoryState::type>("type"),
    cj::text<&StoryState::timestamp>("timestamp"),
    cj::text<&StoryState::stateHash>("stateHash"),
    cj::text<&StoryState::snapshotId>("snapshotId", cj::Omit::WhenEmpty),
    cj::text<&StoryState::note>("note", cj::Omit::WhenEmpty),
});
static_assert(cj::distinctNames(kStateFields));

core::Result<StoryState> decodeStateWith(cj::Parser& parser, std::string_view line) {
    auto doc = parser.parse(line);
    if (!doc) return core::fail(doc.error());
    StoryState s;
    TRY(cj::decodeRecord(*doc, "StoryState", kStateFields, s));
    return s;
}

// Calls `each` with every "story-state" record of the log; a missing log has none.
template <typename F>
core::Status forEachStoryState(const std::string& path, F&& each) {
    auto reader = core::LineReader::open(path, core::LongLines::Fail);
    if (!reader) {
        if (reader.error().is(core::kFileMissing)) return {};
        return core::fail(core::Error::wrap("failed to open story-state.jsonl", reader.error()));
    }
    cj::Parser parser;
    std::string_view line;
    while (reader->next(line)) {
        line = core::trimSpace(line);
        if (line.empty()) continue;
        auto s = decodeStateWith(parser, line);
        if (!s || s->type != kStoryStateType) continue;
        each(std::move(*s));
    }
    if (reader->error()) return core::fail(core::Error::wrap("failed to read story-state.jsonl", *reader->error()));
    return {};
}

// Adds `id` to `out` unless it is there already.
void addOnce(std::vector<std::string>& out, std::unordered_set<std::string_view>& seen, const std::string& id) {
    if (seen.insert(id).second) out.push_back(id);
}

// The ids of current entities that are new or differ from the previous entity
// with the same id (a later duplicate in `previous` replaces an earlier one).
template <typename T, typename Differs>
std::vector<std::string> changedIds(const List<T>& current, const List<T>& previous, Differs&& differs) {
    std::unordered_map<std::string_view, const T*> before;
    before.reserve(previous.size());
    for (const auto& p : previous) before[p.id] = &p;
    std::vector<std::string> out;
    std::unordered_set<std::string_view> seen;
    for (const auto& c : current) {
        auto it = before.find(c.id);
        if (it == before.end() || differs(c, *it->second)) addOnce(out, seen, c.id);
    }
    return out;
}

}  // namespace

core::Result<StoryState> DecodeStoryState(std::string_view line) {
    thread_local cj::Parser parser;
    return decodeStateWith(parser, line);
}

void writeStoryState(core::JsonWriter& w, const StoryState& s) { cj::writeFields(w, kStateFields, s); }

core::Result<std::string> LoadPreviousStateHash(const std::string& storyStatePath) {
    std::string last;
    TRY(forEachStoryState(storyStatePath, [&](StoryState&& s) {
        if (!s.stateHash.empty()) last = std::move(s.stateHash);
    }));
    return last;
}

core::Status SaveStoryStateSnapshot(const std::string& storyStatePath, const std::string& stateHash,
                                    const std::string& snapshotId, const std::string& note) {
    if (auto st = core::makeDirs(core::parentDir(storyStatePath)); !st)
        return core::fail(core::Error::wrap("failed to create parent directory", st.error()));
    StoryState s{std::string(kStoryStateType), core::formatRfc3339(core::now()), stateHash, snapshotId, note};
    core::JsonWriter w;
    writeStoryState(w, s);
    w.str().push_back('\n');
    // The record and its newline go out in one write under the log's lock, so
    // concurrent writers never interleave half lines and a crashed writer's
    // unterminated line never swallows this record.
    if (auto st = core::appendRecord(storyStatePath, w.str()); !st) {
        const bool openFailed = core::LogAppender::isOpenError(st.error());
        return core::fail(core::Error::wrap(openFailed ? "failed to open story-state.jsonl" : "failed to write story state",
                                            st.error()));
    }
    return {};
}

core::Result<std::vector<StoryState>> ParseStoryStates(const std::string& storyStatePath) {
    std::vector<StoryState> out;
    TRY(forEachStoryState(storyStatePath, [&](StoryState&& s) { out.push_back(std::move(s)); }));
    return out;
}

core::Result<std::optional<StoryGraph>> LoadPreviousStoryGraph(const std::string& cachePath) {
    if (!core::pathExists(cachePath)) return std::optional<StoryGraph>{};
    auto bytes = core::readFile(cachePath);
    if (!bytes) return core::fail(core::Error::wrap("failed to read story graph cache", bytes.error()));
    auto g = DecodeStoryGraph(*bytes);
    if (!g) return core::fail(core::Error::wrap("failed to parse story graph cache", g.error()));
    return std::optional<StoryGraph>(std::move(*g));
}

core::Status SaveStoryGraphCache(const std::string& cachePath, const StoryGraph& g) {
    if (auto st = core::makeDirs(core::parentDir(cachePath)); !st)
        return core::fail(core::Error::wrap("failed to create cache directory", st.error()));
    // The cache is as large as the story: encode it straight into the file in
    // chunks instead of holding a second copy of the story as text.
    auto file = core::AtomicFile::create(cachePath);
    if (!file) return core::fail(core::Error::wrap("failed to write story graph cache", file.error()));
    core::JsonWriter w(2);
    w.setSink([&](std::string_view chunk) { (void)file->write(chunk); });
    writeStoryGraph(w, g);
    w.flush();
    if (!w.ok()) return core::fail(std::string("failed to marshal story graph: ").append(kUnsupportedFloat));
    if (auto st = file->commit(); !st)
        return core::fail(core::Error::wrap("failed to write story graph cache", st.error()));
    return {};
}

Scope ComputeScopeFromHashDelta(const StoryGraph& current, const StoryGraph* previous) {
    if (previous == nullptr) return Scope::storyScope();
    const Story& now = current.story;
    const Story& before = previous->story;

    std::unordered_set<std::string_view> currentScenes;
    currentScenes.reserve(now.scenes.size());
    for (const auto& s : now.scenes) currentScenes.insert(s.id);
    for (const auto& s : before.scenes)
        if (!currentScenes.contains(s.id)) return Scope::storyScope();  // a scene was removed

    auto scenes = changedIds(now.scenes, before.scenes, [](const Scene& a, const Scene& b) {
        return a.slugline != b.slugline || a.title != b.title || a.type != b.type;
    });
    if (!scenes.empty()) return Scope{"scene", std::move(scenes), true};
    auto characters = changedIds(now.characters, before.characters,
                                 [](const Character& a, const Character& b) { return a.name != b.name; });
    if (!characters.empty()) return Scope{"character", std::move(characters), true};
    auto locations = changedIds(now.locations, before.locations,
                                [](const Location& a, const Location& b) { return a.name != b.name; });
    if (!locations.empty()) return Scope{"location", std::move(locations), true};
    return Scope::storyScope();
}

}  // namespace story
