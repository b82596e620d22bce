// parser parse: a Fountain screenplay -> the project's story/story.json, its
// source map story/source.json and text.fountain.
// parser query: answers from story/story.json.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <filesystem>
#include <functional>
#include <optional>
#include <unordered_map>

#include "companion/aliases.h"
#include "companion/cli.h"
#include "core/fs.h"
#include "core/hash.h"
#include "core/json_write.h"
#include "fountain/script_file.h"
#include "fountain/id_carry.h"
#include "fountain/story_builder.h"
#include "story/model.h"
#include "story/source_map.h"

namespace companion {
namespace {

// Both subcommands append this text to their usage errors, so an option added to parseArgs below
// needs its line here too.
constexpr std::string_view kParserUsage =
    "Usage: zarno-tools parser parse [--json] [--format fountain] [--threshold X] [--no-consolidate] <input> <project>\n"
    "       zarno-tools parser query [--json | --format json|text] --type scenes|characters|locations|elements|dialogue|story\n"
    "                                [--scene-id ID] [--sort FIELD|-FIELD] [--limit N] [--offset N] <project>\n";

// Gives the title to fall back on: "drafts/pilot.fountain" becomes "pilot".
std::string fileStem(const std::string& path) { return std::filesystem::path(path).stem().string(); }

// Compares the files themselves rather than the spelling of their paths, so a relative path or a
// link to the same file counts as equal. An error, such as a copy that does not exist yet, answers
// false, which sends parseCommand on to write the copy.
bool sameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

// Whether the file at `path` holds exactly `text` (a re-parse of an unchanged
// script). Compared piece by piece, so the old copy is never held whole.
bool holdsText(const std::string& path, std::string_view text) {
    std::error_code ec;
    // The size is compared first, so a script of another length is told apart without reading a
    // byte. Only a copy of equal length goes on to the full comparison.
    if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) != text.size() || ec)
        return false;
    // The deleter closes the file on each of the returns below.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return false;
    std::vector<char> buf(1 << 16);
    std::size_t at = 0;
    for (;;) {
        const std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
        if (n == 0) break;
        // The file may have grown since its size was taken, so the bound is checked before memcmp
        // reads from text at this offset.
        if (at + n > text.size() || std::memcmp(buf.data(), text.data() + at, n) != 0) return false;
        at += n;
    }
    // fread gives 0 both at the end and on an error. ferror tells the two apart, and the length
    // check catches a file that became shorter while it was read.
    return !std::ferror(f.get()) && at == text.size();
}

// Runs in three stages: check the options, read the script together with the old story and
// aliases, then write story, source map and screenplay copy through temporary files. A first parse
// leaves a Screenplay in play and streams it out; a re-parse leaves a finished BuildResult in
// built, whose ids CarryIds has matched with the old story.
int parseCommand(const std::vector<std::string>& raw) {
    auto args = parseArgs(raw, {{"format", "threshold"}, {"json", "no-consolidate"}});
    if (!args) return fail(kExitUsage, args.error().message() + "\n" + std::string(kParserUsage));
    if (args->positional.size() != 2) return fail(kExitUsage, std::string("parser parse needs <input> and <project>\n") + std::string(kParserUsage));
    const std::string format = args->get("format");
    // No --format at all counts as fountain, the one format accepted.
    if (!format.empty() && format != "fountain")
        return fail(kExitUsage, "unsupported format \"" + format + "\" (supported: fountain)");
    fountain::BuildOptions opts;
    if (args->values.count("threshold")) {
        auto t = parseFloat(args->get("threshold"));
        if (!t || *t < 0) return fail(kExitUsage, "invalid --threshold \"" + args->get("threshold") + "\" (a number from 0 to 1, or a percentage)");
        // A threshold of 0 passes the check above but leaves the default of BuildOptions in place;
        // only a positive number replaces it.
        if (*t > 0) opts.mainThreshold = *t;
    }
    opts.consolidate = !args->has("no-consolidate");
    const std::string input = args->positional[0];
    const std::string root = projectRoot(args->positional[1]);
    opts.fallbackTitle = fileStem(input);

    Progress progress;
    auto script = fountain::ScriptFile::Read(input);
    if (!script) return fail(kExitUsage, "read input: " + script.error().message());
    // text is only a view, so script has to stay in scope down to the last use: the parse, the
    // screenplay copy and the hash all read from it.
    const std::string_view text = script->text();
    if (core::isRegularFile(root)) return fail(kExitUsage, "project path is a file: " + root);

    // A re-parse starts from the story it replaces: its ids are carried over
    // to the scenes, elements and characters that are still there. A story
    // that cannot be read is replaced as on a first parse.
    const std::string storyPath = root + "/story/story.json";
    // Whether this is set decides the path below: empty means a first parse that streams, set
    // means a re-parse that carries ids over. An old story that could not be read leaves it empty
    // and so takes the first path.
    std::optional<story::StoryGraph> previous;
    story::SourceMap previousSource;
    if (core::isRegularFile(storyPath)) {
        if (auto g = story::Parse(storyPath)) previous = std::move(*g);
        else progress.warn("previous story not read, ids start afresh: " + g.error().message());
        // A source map that cannot be read costs only a warning. previousSource then stays empty
        // and CarryIds works with the old story and an empty map.
        if (auto m = story::readSourceMap(root)) previousSource = std::move(*m);
        else progress.warn(m.error().message());
    }
    // The cue aliases the writer declared, by the names their characters have now.
    auto aliases = ReadAliases(root);
    // Unlike an unreadable story or source map, an alias file that fails to read ends the command,
    // before anything in the project is touched.
    if (!aliases) return fail(kExitUsage, aliases.error().message());
    for (const auto& [cue, a] : *aliases) {
        // The name stored with the alias is the fallback. If the previous story has a character
        // with the alias's id, that character's present name wins, so an alias still reaches
        // someone who was renamed since. This needs previous, which is dropped further down.
        std::string name = a.name;
        if (previous)
            for (const auto& c : previous->story.characters)
                if (c.id == a.characterId) name = c.name;
        // An alias that ends up without a name is left out of the options.
        if (!name.empty()) opts.aliases[cue] = name;
    }

    // The whole script is read (and checked) before anything is written, so a
    // bad input leaves an existing story as it was. A first parse streams the
    // story scene by scene; a re-parse holds it whole to match it with the old one.
    std::optional<fountain::Screenplay> play;
    // Exactly one of play and built is set once the branches below are through, and the writing
    // code relies on that: without play it reads built unchecked.
    std::optional<fountain::BuildResult> built;
    if (!previous) {
        auto p = fountain::Screenplay::Read(text);
        if (!p) return fail(kExitUsage, "parse " + input + ": " + p.error().message());
        play.emplace(std::move(*p));
    } else {
        auto b = fountain::ParseScreenplay(text, opts);
        if (!b) return fail(kExitUsage, "parse " + input + ": " + b.error().message());
        built.emplace(std::move(*b));
        // The ids have to be carried over before anything is written, since the story and the
        // source map are both written from built. The old story is not needed after this and is
        // released before the writing starts.
        fountain::CarryIds(*previous, previousSource, *built);
        previous.reset();
    }

    // This is the first change to the project; the checks of options, aliases and script all lie
    // before it.
    if (auto s = core::makeDirs(root + "/story"); !s) return fail(kExitIO, s.error().message());
    // The screenplay's copy goes to its temporary file first and is started on
    // its way to the disk, so that it is there by the time the story is done
    // and its own sync has little left to wait for. A copy that already holds
    // the same text is left alone.
    const std::string textPath = root + "/text.fountain";
    std::optional<core::AtomicFile> textFile;
    // When the input is the project's own text.fountain, it is the copy already and must not be
    // replaced. Otherwise the copy is rewritten only if its bytes differ, so a repeated parse
    // leaves the file itself untouched.
    if (!sameFile(input, textPath) && !holdsText(textPath, text)) {
        auto file = core::AtomicFile::create(textPath);
        if (!file) return fail(kExitIO, "write screenplay text: " + file.error().message());
        textFile.emplace(std::move(*file));
        (void)textFile->write(text);
        textFile->startSync();
    }
    // The story goes to a temporary file that is renamed over the old one; a
    // first parse never holds it whole in memory.
    fountain::StorySummary sum;
    story::SourceMap fresh;
    // Both paths fill the same reference: on a re-parse it is the map that was built with the
    // story, on a first parse an empty one that play->write is given below. The three fields set
    // next must be in place before the head of the map is written.
    story::SourceMap& source = built ? built->source : fresh;
    // The script is stored as an absolute path, so the map still names it when a later command
    // runs from another directory. The copy is named relative to the project.
    source.script = absolutePath(input);
    source.copy = "text.fountain";
    source.scriptSha256 = core::sha256Hex(text);
    const std::string sourcePath = root + "/" + std::string(story::kSourceMapFile);
    // Opened out here, not in the block below, because elements are written to the map while the
    // story is being streamed, and the map is committed only after the story.
    auto sourceFile = core::AtomicFile::create(sourcePath);
    if (!sourceFile) return fail(kExitIO, "write source map: " + sourceFile.error().message());
    // Compact: the map of a long script runs to many megabytes, and programs read it.
    core::JsonWriter sw;
    // The writer hands its output on in chunks instead of gathering the whole map; the size given
    // is 256 << 10 = 262144 bytes. The lambda refers to sourceFile, which therefore has to outlive
    // the writer.
    sw.setSink([&](std::string_view chunk) { (void)sourceFile->write(chunk); }, 256 << 10);
    {
        // The block ends the life of the story's file and writer before the source map is
        // finished. The file is declared ahead of the writer because the sink refers to it.
        auto file = core::AtomicFile::create(storyPath);
        if (!file) return fail(kExitIO, "write story: " + file.error().message());
        core::JsonWriter w(2);
        w.setSink(
            [&](std::string_view chunk) {
                (void)file->write(chunk);
                // Each chunk is started on its way to the disk at once, as with the screenplay
                // copy, so that the commit has less left to wait for.
                file->startSync();
            },
            256 << 10);
        if (play) {
            // The elements' sources go to the file as they are built; the rest waits for the end.
            bool head = false;
            // One pass over the screenplay feeds two files: the story goes to w, and each
            // element's source goes through the callback to sw. The head is written just before
            // the first element and the flag keeps it from being written twice.
            sum = play->write(w, opts, &source, [&](const story::ElementSource& e) {
                if (!head) story::writeSourceMapHead(sw, source);
                head = true;
                story::writeElementSource(sw, e);
            });
            // A script without elements never runs the callback, so the head is still owed here;
            // the tail must follow a head.
            if (!head) story::writeSourceMapHead(sw, source);
            story::writeSourceMapTail(sw, source);
        } else {
            const story::Story& st = built->graph.story;
            story::writeStoryGraph(w, built->graph);
            // On this path no summary comes back from the writer, so it is put together from the
            // finished story. The segment count and the ties are taken from the build result, not
            // from the story.
            sum.id = st.id;
            sum.title = st.title;
            sum.sceneCount = std::int64_t(st.scenes.size());
            sum.characterCount = std::int64_t(st.characters.size());
            sum.locationCount = std::int64_t(st.locations.size());
            sum.segmentCount = built->segmentCount;
            sum.ties = built->ties;
            story::writeSourceMap(sw, source);
        }
        // The newline is added to what the writer still holds, so flush passes it on behind the
        // last of the JSON. Flush has to come before commit, or the end of the story would be
        // missing from the file that replaces the old one.
        w.str() += "\n";
        w.flush();
        if (auto s = file->commit(); !s) return fail(kExitIO, "write story: " + s.error().message());
    }
    sw.str() += "\n";
    sw.flush();
    // The files are committed in a fixed order: story, source map, screenplay copy. A commit that
    // fails returns at once, so the ones after it are not made.
    if (auto s = sourceFile->commit(); !s) return fail(kExitIO, "write source map: " + s.error().message());
    if (textFile)
        if (auto s = textFile->commit(); !s) return fail(kExitIO, "write screenplay text: " + s.error().message());

    // A tie is a cue that fits several characters. It does not fail the parse: the cue stays a
    // character of its own and the writer is told which command joins it.
    for (const auto& tie : sum.ties) {
        std::string names;
        // Joins the names for reading: two give "ANN LEE or ANN BELL", three give "A, B or C".
        for (std::size_t i = 0; i < tie.names.size(); ++i)
            names += (i == 0 ? "" : i + 1 == tie.names.size() ? " or " : ", ") + tie.names[i];
        progress.warn("cue " + tie.cue + " could be " + names + ": kept apart (join it with: zarno-tools cast alias " +
                      root + " " + tie.cue + " <character>)");
    }
    progress.info("parsed " + std::to_string(sum.sceneCount) + " scenes, " + std::to_string(sum.characterCount) +
                  " characters, " + std::to_string(sum.locationCount) + " locations into " + storyPath);
    if (args->has("json")) {
        core::JsonWriter o;
        o.beginObject();
        o.member("storyId", sum.id);
        o.member("title", sum.title);
        o.member("sceneCount", sum.sceneCount);
        o.member("characterCount", sum.characterCount);
        o.member("locationCount", sum.locationCount);
        o.member("segmentCount", sum.segmentCount);
        o.member("storyPath", storyPath);
        o.member("sourcePath", root + "/" + std::string(story::kSourceMapFile));
        // The member is present only when there are ties, so a reader of the JSON has to allow for
        // its absence.
        if (!sum.ties.empty()) {
            o.key("ties");
            o.beginArray();
            for (const auto& tie : sum.ties) {
                o.beginObject();
                o.member("cue", tie.cue);
                o.key("names");
                o.stringList(tie.names, false);
                o.endObject();
            }
            o.endArray();
        }
        o.endObject();
        outJson(o.take() + "\n");
    } else {
        out("Parsed \"" + sum.title + "\": " + std::to_string(sum.sceneCount) + " scenes, " +
            std::to_string(sum.characterCount) + " characters, " + std::to_string(sum.locationCount) +
            " locations -> " + storyPath + "\n");
    }
    return kExitOk;
}

// ---- query ----

// One field of a text answer: a tab, a line break or a backslash inside it is
// written as an escape, so every row stays one line and its columns stay columns.
std::string field(std::string_view s) {
    // The backslash is escaped as well, because otherwise a real tab and a backslash followed by a
    // t in the screenplay would come out alike. Other control characters pass through here
    // unchanged.
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

// The row owns nothing: its pointers lead into the parsed story and the source map, so both must
// stay alive and unchanged while rows are in use.
struct ElementRow {
    const story::SceneElement* el;
    const std::string* sceneId;
    const story::ElementSource* src;  // null when the project has no source map for it
};

// Members without a value are left out instead of written empty. Extensions and the dual flag
// appear only along with a cue, while the line appears for any element that has a source.
void writeElementRow(core::JsonWriter& w, const ElementRow& r) {
    w.beginObject();
    w.member("id", r.el->id);
    w.member("type", r.el->type);
    w.member("text", r.el->text);
    if (!r.el->characterId.empty()) w.member("characterId", r.el->characterId);
    w.member("order", r.el->order);
    w.member("sceneId", *r.sceneId);
    if (r.src && !r.src->cue.empty()) {
        w.member("cue", r.src->cue);
        if (!r.src->extensions.empty()) {
            w.key("extensions");
            w.stringList(r.src->extensions, false);
        }
        if (r.src->dual) w.member("dual", true);
    }
    if (r.src) {
        w.key("line");
        w.integer(r.src->range.start.line);
    }
    w.endObject();
}

// The cue column of an element row: the cue as written, "^" after a dual one.
std::string cueColumn(const story::ElementSource* src) {
    // An empty result still takes up its column, so an action row shows two tabs in a row there
    // and the text stays in the last column.
    if (!src || src->cue.empty()) return {};
    return src->cue + (src->dual ? " ^" : "");
}

// Sorting by a named field; "-field" sorts descending. Ties keep story order.
template <typename T>
core::Status sortBy(std::vector<const T*>& rows, std::string field,
                    const std::map<std::string, std::function<bool(const T*, const T*)>>& keys) {
    // Without a sort field the rows keep the order of the story.
    if (field.empty()) return {};
    bool desc = field.front() == '-';
    // "-wordCount" becomes the key "wordCount" with desc set. A lone "-" becomes an empty name,
    // which is not among the keys and is refused below.
    if (desc) field.erase(0, 1);
    auto it = keys.find(field);
    if (it == keys.end()) {
        std::string names;
        // The keys come from a std::map, so the message lists them alphabetically.
        for (const auto& [k, _] : keys) names += (names.empty() ? "" : ", ") + k;
        return core::fail("unsupported sort field \"" + field + "\" (supported: " + names + ")");
    }
    auto less = it->second;
    // Descending order swaps the arguments instead of reversing the sorted rows, which would turn
    // ties around. Scenes A, B, C with 5, 9 and 5 words sort descending to B, A, C.
    std::stable_sort(rows.begin(), rows.end(), [&](const T* a, const T* b) { return desc ? less(b, a) : less(a, b); });
    return {};
}

// Drops the first offset rows, then cuts the rest to limit. Of 10 rows, offset 8 and limit 5 leave
// the last 2; an offset past the end leaves none, and a limit of 0 means no limit. Callers must
// take the total beforehand. The resize needs T to be default-constructible.
template <typename T>
void page(std::vector<T>& rows, std::int64_t offset, std::int64_t limit) {
    if (offset > 0) rows.erase(rows.begin(), rows.begin() + std::min<std::ptrdiff_t>(offset, std::ptrdiff_t(rows.size())));
    if (limit > 0 && std::int64_t(rows.size()) > limit) rows.resize(std::size_t(limit));
}

// Reads the story, picks the rows for the type, sorts and pages them, and builds the JSON and the
// text answer side by side. Printing waits for the very end, so an error on the way leaves no half
// answer behind. The project is only read.
int queryCommand(const std::vector<std::string>& raw) {
    auto args = parseArgs(raw, {{"type", "scene-id", "format", "sort", "limit", "offset"}, {"json"}});
    if (!args) return fail(kExitUsage, args.error().message() + "\n" + std::string(kParserUsage));
    if (args->positional.size() != 1) return fail(kExitUsage, std::string("parser query needs <project>\n") + std::string(kParserUsage));
    // --json wins over --format, whatever that one says; with neither the answer is JSON.
    std::string format = args->has("json") ? "json" : args->get("format", "json");
    if (format != "json" && format != "text") return fail(kExitUsage, "unsupported format \"" + format + "\" (json or text)");
    const std::string type = args->get("type");
    if (type.empty()) return fail(kExitUsage, std::string("parser query needs --type\n") + std::string(kParserUsage));
    std::int64_t limit = 0, offset = 0;
    // An option that is not given leaves its 0, which page takes as no limit or no offset. A
    // negative number is refused here, so page never sees one.
    for (auto [name, dest] : {std::pair{"limit", &limit}, std::pair{"offset", &offset}}) {
        if (!args->values.count(name)) continue;
        auto v = parseInt(args->get(name));
        if (!v || *v < 0) return fail(kExitUsage, "invalid --" + std::string(name) + " \"" + args->get(name) + "\"");
        *dest = *v;
    }
    const std::string root = projectRoot(args->positional[0]);
    const std::string storyPath = root + "/story/story.json";
    if (!core::isRegularFile(storyPath)) return fail(kExitUsage, "no story at " + storyPath + " (run zarno-tools parser parse first)");
    auto graph = story::Parse(storyPath);
    if (!graph) return fail(kExitUsage, graph.error().message());
    const story::Story& st = graph->story;

    const std::string sceneId = args->get("scene-id");
    // Points into the parsed story. The branches below recognise the scene by its address, so the
    // scenes must not be copied or moved while it is in use.
    const story::Scene* only = nullptr;
    if (!sceneId.empty()) {
        for (const auto& s : st.scenes)
            if (s.id == sceneId) only = &s;
        if (!only) return fail(kExitUsage, "scene not found: " + sceneId);
    }
    const std::string sort = args->get("sort");
    core::JsonWriter w;
    std::string text;
    std::int64_t total = 0;
    w.beginObject();
    // The type becomes the key of the result before it has been checked. An unknown one ends in
    // the last branch, which returns with w unprinted.
    w.key(type);
    w.beginArray();
    if (type == "scenes") {
        std::vector<const story::Scene*> rows;
        for (const auto& s : st.scenes)
            if (!only || &s == only) rows.push_back(&s);
        using P = const story::Scene*;
        if (auto s = sortBy<story::Scene>(rows, sort, {
                {"index", [](P a, P b) { return a->index < b->index; }},
                {"id", [](P a, P b) { return a->id < b->id; }},
                {"slugline", [](P a, P b) { return a->slugline < b->slugline; }},
                {"wordCount", [](P a, P b) { return a->wordCount < b->wordCount; }},
                {"lineCount", [](P a, P b) { return a->lineCount < b->lineCount; }},
                {"pageCount", [](P a, P b) { return a->pageCount < b->pageCount; }}});
            !s)
            return fail(kExitUsage, s.error().message());
        // Counted before paging, so the answer gives the number of rows that matched even when
        // limit shows only a few of them.
        total = std::int64_t(rows.size());
        page(rows, offset, limit);
        for (P s : rows) {
            // Elements only for the one scene asked for: a scene list stays small.
            if (only) {
                story::writeScene(w, *s);
            } else {
                // The story is const here, so the elements are removed from a copy.
                story::Scene head = *s;
                head.elements.clear();
                story::writeScene(w, head);
            }
            text += std::to_string(s->index) + "\t" + field(s->id) + "\t" + field(s->slugline) + "\n";
        }
    } else if (type == "characters") {
        std::vector<const story::Character*> rows;
        // With --scene-id only the characters listed in that scene remain, still in the order of
        // the story's character list.
        for (const auto& c : st.characters)
            if (!only || std::find(only->characters.begin(), only->characters.end(), c.id) != only->characters.end())
                rows.push_back(&c);
        using P = const story::Character*;
        if (auto s = sortBy<story::Character>(rows, sort, {
                {"id", [](P a, P b) { return a->id < b->id; }},
                {"name", [](P a, P b) { return a->name < b->name; }},
                {"dialogueLines", [](P a, P b) { return a->dialogueLines < b->dialogueLines; }},
                {"words", [](P a, P b) { return a->words < b->words; }},
                {"sceneCount", [](P a, P b) { return a->sceneCount < b->sceneCount; }}});
            !s)
            return fail(kExitUsage, s.error().message());
        total = std::int64_t(rows.size());
        page(rows, offset, limit);
        for (P c : rows) {
            story::writeCharacter(w, *c);
            text += field(c->id) + "\t" + field(c->name) + "\t" + std::to_string(c->dialogueLines) + " lines\n";
        }
    } else if (type == "locations") {
        // With --scene-id this comes down to the location whose id the scene names.
        std::vector<const story::Location*> rows;
        for (const auto& l : st.locations)
            if (!only || l.id == only->locationId) rows.push_back(&l);
        using P = const story::Location*;
        if (auto s = sortBy<story::Location>(rows, sort, {
                {"id", [](P a, P b) { return a->id < b->id; }},
                {"name", [](P a, P b) { return a->name < b->name; }},
                {"sceneCount", [](P a, P b) { return a->sceneCount < b->sceneCount; }}});
            !s)
            return fail(kExitUsage, s.error().message());
        total = std::int64_t(rows.size());
        page(rows, offset, limit);
        for (P l : rows) {
            story::writeLocation(w, *l);
            text += field(l->id) + "\t" + field(l->name) + "\t" + std::to_string(l->sceneCount) + " scenes\n";
        }
    } else if (type == "elements" || type == "dialogue") {
        // Cues, extensions and dual dialogue come from the source map, which
        // the story records do not hold.
        auto source = story::readSourceMap(root);
        if (!source) return fail(kExitUsage, source.error().message());
        // Finds an element's source by its id without searching the list for each row. Keys and
        // values both point into source, which has to stay alive as long as the rows do.
        std::unordered_map<std::string_view, const story::ElementSource*> sourceOf;
        for (const auto& e : source->elements) sourceOf.emplace(e.id, &e);
        std::vector<ElementRow> rows;
        for (const auto& s : st.scenes) {
            if (only && &s != only) continue;
            for (const auto& e : s.elements) {
                // "dialogue" is the same query as "elements", narrowed to elements of that type.
                if (type != "elements" && e.type != "dialogue") continue;
                auto it = sourceOf.find(e.id);
                // An element the source map does not know is still listed, with a null source, and
                // then has no cue and no line.
                rows.push_back({&e, &s.id, it == sourceOf.end() ? nullptr : it->second});
            }
        }
        // The rows were gathered scene by scene in story order, so "order" asks for what is
        // already there and nothing is sorted. "-order" is refused.
        if (!sort.empty() && sort != "order") return fail(kExitUsage, "unsupported sort field \"" + sort + "\" (supported: order)");
        total = std::int64_t(rows.size());
        page(rows, offset, limit);
        for (const auto& r : rows) {
            writeElementRow(w, r);
            text += field(*r.sceneId) + "\t" + field(r.el->type) + "\t" + field(r.el->characterId) + "\t" +
                    field(cueColumn(r.src)) + "\t" + field(r.el->text) + "\n";
        }
    } else if (type == "story") {
        // The story is answered as an array of one object, so the result has the same shape for
        // each type. Sort, limit and offset have no effect here.
        total = 1;
        w.beginObject();
        w.member("id", st.id);
        w.member("title", st.title);
        w.member("sceneCount", std::int64_t(st.scenes.size()));
        w.member("characterCount", std::int64_t(st.characters.size()));
        w.member("locationCount", std::int64_t(st.locations.size()));
        w.endObject();
        text = field(st.id) + "\t" + field(st.title) + "\n";
    } else {
        return fail(kExitUsage, "unsupported query type \"" + type + "\" (scenes, characters, locations, elements, dialogue, story)");
    }
    w.endArray();
    w.member("total", total);
    w.endObject();
    if (format == "text") out(text);
    else outJson(w.take() + "\n");
    return kExitOk;
}

}  // namespace

// Expects the arguments after the word "parser", with the subcommand first. The empty case has to
// return before the first argument is split off. Each command gets only what follows its name.
int RunParser(const std::vector<std::string>& args) {
    if (args.empty()) {
        err(kParserUsage);
        return kExitUsage;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "parse") return parseCommand(rest);
    if (args[0] == "query") return queryCommand(rest);
    err("Error: unknown parser command \"" + args[0] + "\"\n");
    err(kParserUsage);
    return kExitUsage;
}

}  // namespace companion
