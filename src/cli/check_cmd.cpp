// `zarno-oru check [--format gnu|json|sarif] [--min-severity low|medium|high]
// [script.fountain | project]`: the current findings of a script or a project
// as linter output, one line per finding at the writer's script line.
//
// A script is parsed in memory; a project is read as it is (its story and the
// source map its last parse recorded). The rules run over the whole story in
// memory and nothing is written. When the script belongs to a project (the
// project given with --project, or the enclosing project that recorded this
// script as its source) the project's signals log lends its ids to the
// findings it has, and findings the writer ignored, resolved or archived are
// not reported.
//
// Columns count characters (Unicode code points) of the script's line, as
// editors and SARIF readers count them. Exit codes: 0 no finding at or above
// the threshold, 1 some, 2 an error (including a bad flag or argument).
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "analysis/in_memory.h"
#include "cli/entry.h"
#include "cli/output.h"
#include "cli/project_args.h"
#include "core/dir.h"
#include "core/flags.h"
#include "core/fs.h"
#include "core/hash.h"
#include "core/try.h"
#include "feedback/index.h"
#include "fountain/story_builder.h"
#include "project/loader.h"
#include "project/paths.h"
#include "signals/decode.h"
#include "story/source_map.h"
#include "version/version.h"

namespace cli {

namespace {

constexpr int kExitClean = 0, kExitFindings = 1, kExitError = 2;

int severityRank(std::string_view s) { return s == "high" ? 3 : s == "medium" ? 2 : s == "low" ? 1 : 0; }

// The level compilers and problem matchers read.
std::string_view levelOf(std::string_view severity) {
    return severity == "high" ? "error" : severity == "medium" ? "warning" : "note";
}

// What each rule domain is about (SARIF rule descriptions).
std::string_view domainDescription(std::string_view domain) {
    if (domain == "structure") return "Scene structure and act breaks";
    if (domain == "character") return "Character consistency";
    if (domain == "relationships") return "Consistency of relationships between characters";
    if (domain == "dialogue") return "Balance of dialogue across the cast";
    if (domain == "scene-purpose") return "What each scene is for";
    if (domain == "pacing") return "Scene length and dialogue density";
    return "Story feedback";
}

// Byte columns of the parsed text -> character columns.
class LineIndex {
public:
    explicit LineIndex(std::string_view text) : text_(text) {
        starts_.push_back(0);
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') starts_.push_back(i + 1);
    }
    int charColumn(int line, int byteColumn) const {
        if (text_.empty() || line < 1 || std::size_t(line) > starts_.size() || byteColumn < 1) return byteColumn;
        const std::size_t from = starts_[std::size_t(line) - 1];
        const std::size_t to = std::min(text_.size(), from + std::size_t(byteColumn) - 1);
        int col = 1;
        for (std::size_t i = from; i < to; ++i)
            if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++col;
        return col;
    }

private:
    std::string_view text_;
    std::vector<std::size_t> starts_;
};

// What is checked.
struct Subject {
    std::string path;         // the script's path as printed (empty: no source map)
    story::StoryGraph graph;  // the story the rules read
    story::SourceMap map;     // where its parts are in the script
    std::string text;         // the text the map's columns count in (may be empty)
    std::string projectRoot;  // the project whose log names the findings (may be empty)
};

struct Finding {
    signals::Signal signal;
    bool logged = false;
    std::string state;  // the log's state of a logged finding
    std::optional<story::Range> range;
};

// `path` relative to the working directory when it lies below it, else as given.
std::string shownPath(const std::string& path) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec || path.empty() || path[0] != '/') return path;
    const std::string base = cwd.string() + "/";
    return path.starts_with(base) ? path.substr(base.size()) : path;
}

std::string absolutePath(const std::string& path) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    return ec ? path : abs.lexically_normal().string();
}

// Whether the project at `dir` recorded `script` (an absolute path) as its
// source, or holds it as its copy of its source.
bool records(const std::filesystem::path& dir, const std::string& script) {
    if (!core::isRegularFile((dir / "story/story.json").string())) return false;
    auto map = story::readSourceMap(dir.string());
    return map && !map->script.empty() &&
           (map->script == script || (!map->copy.empty() && (dir / map->copy).string() == script));
}

// The project that recorded `script` as its source: one beside it (a
// directory in the script's own directory, as `zarno-tools parser parse
// draft.fountain myproject` makes it), else the nearest enclosing project.
std::string projectRecording(const std::string& script) {
    const auto here = std::filesystem::path(script).parent_path();
    if (auto names = core::listDir(here.string(), "readdirent")) {
        std::sort(names->begin(), names->end());
        for (const auto& name : *names)
            if (core::isDirectory((here / name).string()) && records(here / name, script)) return (here / name).string();
    }
    for (auto dir = here; !dir.empty(); dir = dir.parent_path()) {
        if (core::isRegularFile((dir / "story/story.json").string())) return records(dir, script) ? dir.string() : "";
        if (dir == dir.root_path()) break;
    }
    return {};
}

core::Result<Subject> fromScript(const std::string& arg, const std::string& projectFlag) {
    Subject s;
    s.text = TRY(core::readFile(arg, core::kStoryFileLimit));
    fountain::BuildOptions opts;
    opts.fallbackTitle = std::filesystem::path(arg).stem().string();
    auto built = fountain::ParseScreenplay(s.text, opts);
    if (!built) return core::fail(core::Error::wrap("failed to parse " + arg, built.error()));
    s.graph = std::move(built->graph);
    s.map = std::move(built->source);
    s.path = arg;
    const std::string abs = absolutePath(arg);
    s.map.script = abs;  // an in-memory parse leaves the script to its caller
    s.projectRoot = projectFlag.empty() ? projectRecording(abs) : projectFlag;
    return s;
}

core::Result<Subject> fromProject(project::Loader& loader) {
    Subject s;
    s.projectRoot = loader.ProjectPath();
    const std::string storyPath = loader.ResolveStoryJSON();
    s.graph = TRY(story::Parse(storyPath));
    s.map = TRY(story::readSourceMap(s.projectRoot));
    if (s.map.script.empty()) {
        s.path = shownPath(storyPath);  // no source map: the findings point at the story file
        return s;
    }
    s.path = shownPath(s.map.script);
    // The columns count in the text that was parsed: the project's copy.
    if (!s.map.copy.empty()) {
        if (auto copy = core::readFile(s.projectRoot + "/" + s.map.copy, core::kStoryFileLimit)) s.text = std::move(*copy);
    }
    return s;
}

// The findings of `s` at or above `minRank`, positioned and ordered by place.
core::Result<std::vector<Finding>> findingsOf(const Subject& s, int minRank) {
    auto found = analysis::analyzeInMemory(s.graph);
    std::vector<bool> logged(found.size(), false);
    std::optional<feedback::FeedbackState> index;
    if (!s.projectRoot.empty()) {
        const project::Paths paths(s.projectRoot);
        logged = TRY(analysis::adoptLoggedIds(paths.signalsLog(), found));
        if (std::find(logged.begin(), logged.end(), true) != logged.end())
            index = TRY(feedback::Builder{}.LoadIndex(paths.feedbackIndex(), paths.signalsLog()));
    }
    const LineIndex lines(s.text);
    std::vector<Finding> out;
    for (std::size_t i = 0; i < found.size(); ++i) {
        Finding f{std::move(found[i]), logged[i], {}, std::nullopt};
        if (severityRank(f.signal.severity) < minRank) continue;
        if (f.logged && index) {
            if (auto it = index->signals.find(f.signal.signalId); it != index->signals.end()) f.state = it->second.state;
            // The writer has dealt with these.
            if (f.state == "ignored" || f.state == "resolved" || f.state == "archived") continue;
        }
        if (!s.map.script.empty()) {
            for (const auto& t : f.signal.scope.targets)
                if (auto r = s.map.rangeOf(t)) {
                    f.range = r;
                    break;
                }
            if (!f.range) f.range = story::Range{{1, 1}, {1, 1}};  // about the whole story
            f.range->start.column = lines.charColumn(f.range->start.line, f.range->start.column);
            f.range->end.column = lines.charColumn(f.range->end.line, f.range->end.column);
        }
        out.push_back(std::move(f));
    }
    auto place = [](const Finding& f) {
        return f.range ? std::make_pair(f.range->start.line, f.range->start.column) : std::make_pair(1, 1);
    };
    std::stable_sort(out.begin(), out.end(), [&](const Finding& a, const Finding& b) {
        if (place(a) != place(b)) return place(a) < place(b);
        return severityRank(a.signal.severity) > severityRank(b.signal.severity);
    });
    return out;
}

// One line of text: line breaks in a message would split a finding over lines.
std::string oneLine(std::string text) {
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return text;
}

std::string gnuReport(const Subject& s, const std::vector<Finding>& found) {
    std::string text;
    for (const auto& f : found) {
        const auto p = f.range ? f.range->start : story::Position{1, 1};
        fmt::format_to(std::back_inserter(text), "{}:{}:{}: {}: {} [{}]\n", s.path, p.line, p.column,
                       levelOf(f.signal.severity), oneLine(f.signal.message), f.signal.domain);
    }
    return text;
}

void writePosition(core::JsonWriter& w, const story::Position& p) {
    w.beginObject();
    w.member("line", p.line);
    w.member("column", p.column);
    w.endObject();
}

void writeRange(core::JsonWriter& w, const std::optional<story::Range>& r) {
    if (!r) {
        w.null();
        return;
    }
    w.beginObject();
    w.key("start");
    writePosition(w, r->start);
    w.key("end");
    writePosition(w, r->end);
    w.endObject();
}

void jsonReport(core::JsonWriter& w, const Subject& s, const std::vector<Finding>& found, std::string_view minSeverity) {
    w.beginObject();
    w.member("path", s.path);
    w.member("minSeverity", minSeverity);
    w.member("count", static_cast<long long>(found.size()));
    w.key("findings");
    w.beginArray();
    for (const auto& f : found) {
        w.beginObject();
        w.member("signalId", f.signal.signalId);
        w.member("logged", f.logged);
        if (f.logged) w.member("state", f.state);
        w.member("severity", f.signal.severity);
        w.member("level", levelOf(f.signal.severity));
        w.member("domain", f.signal.domain);
        w.member("message", f.signal.message);
        w.key("scope");
        story::writeScope(w, f.signal.scope);
        w.member("path", s.path);
        w.key("range");
        writeRange(w, f.range);
        w.endObject();
    }
    w.endArray();
    w.endObject();
}

// A path as a URI reference: every byte outside the unreserved set and "/" escaped.
std::string uriPath(std::string_view path) {
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') out.push_back(char(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// SARIF 2.1.0: one run of one tool; one rule per domain; results with the
// script's region, the signal id and the finding's state hash as its fingerprint.
void sarifReport(core::JsonWriter& w, const Subject& s, const std::vector<Finding>& found) {
    std::vector<std::string> rules;
    for (const auto& f : found)
        if (std::find(rules.begin(), rules.end(), f.signal.domain) == rules.end()) rules.push_back(f.signal.domain);
    std::sort(rules.begin(), rules.end());
    const bool relative = !s.path.empty() && s.path[0] != '/';
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();

    w.beginObject();
    w.member("$schema", "https://json.schemastore.org/sarif-2.1.0.json");
    w.member("version", "2.1.0");
    w.key("runs");
    w.beginArray();
    w.beginObject();
    w.key("tool");
    w.beginObject();
    w.key("driver");
    w.beginObject();
    w.member("name", "zarno-oru");
    w.member("version", version::getBuildInfo().version);
    w.key("rules");
    w.beginArray();
    for (const auto& r : rules) {
        w.beginObject();
        w.member("id", r);
        w.member("name", r);
        w.key("shortDescription");
        w.beginObject();
        w.member("text", domainDescription(r));
        w.endObject();
        w.endObject();
    }
    w.endArray();
    w.endObject();
    w.endObject();
    if (relative && !ec) {
        w.key("originalUriBaseIds");
        w.beginObject();
        w.key("%SRCROOT%");
        w.beginObject();
        w.member("uri", "file://" + uriPath(cwd) + "/");
        w.endObject();
        w.endObject();
    }
    w.member("columnKind", "unicodeCodePoints");
    w.key("results");
    w.beginArray();
    for (const auto& f : found) {
        const auto rule = std::find(rules.begin(), rules.end(), f.signal.domain) - rules.begin();
        w.beginObject();
        w.member("ruleId", f.signal.domain);
        w.member("ruleIndex", static_cast<long long>(rule));
        w.member("level", levelOf(f.signal.severity));
        w.key("message");
        w.beginObject();
        w.member("text", f.signal.message);
        w.endObject();
        w.key("locations");
        w.beginArray();
        w.beginObject();
        w.key("physicalLocation");
        w.beginObject();
        w.key("artifactLocation");
        w.beginObject();
        if (relative) {
            w.member("uri", uriPath(s.path));
            w.member("uriBaseId", "%SRCROOT%");
        } else {
            w.member("uri", "file://" + uriPath(s.path));
        }
        w.endObject();
        const auto r = f.range.value_or(story::Range{{1, 1}, {1, 1}});
        w.key("region");
        w.beginObject();
        w.member("startLine", r.start.line);
        w.member("startColumn", r.start.column);
        if (r.end.line > 0) {
            w.member("endLine", r.end.line);
            w.member("endColumn", r.end.column);
        }
        w.endObject();
        w.endObject();
        w.endObject();
        w.endArray();
        w.key("partialFingerprints");
        w.beginObject();
        w.member("zarnoFinding/v1", signals::stateHash(signals::SignalView::of(f.signal)));
        w.endObject();
        w.key("properties");
        w.beginObject();
        w.member("signalId", f.signal.signalId);
        w.member("severity", f.signal.severity);
        w.key("scope");
        story::writeScope(w, f.signal.scope);
        if (f.logged) w.member("state", f.state);
        w.endObject();
        w.endObject();
    }
    w.endArray();
    w.endObject();
    w.endArray();
    w.endObject();
}

// A warning when the script changed since the parse whose map gives the lines.
void warnIfStale(Invocation& ctx, const Subject& s) {
    if (s.map.script.empty() || s.map.scriptSha256.empty()) return;
    auto now = core::readFile(s.map.script, core::kStoryFileLimit);
    if (!now || core::sha256Hex(*now) == s.map.scriptSha256) return;
    err(ctx, fmt::format("Warning: {} changed since it was parsed; lines may be off (parse it again with "
                         "'zarno-tools parser parse')\n",
                         s.path));
}

}  // namespace

int HandleCheck(Invocation& ctx, const Args& args) {
    std::string minSeverity;
    core::FlagSet fs("check",
                     "Analyse a script or project and print its findings as linter output (--format gnu|json|sarif)");
    fs.setOutput(ctx.err);
    fs.stringFlag("min-severity", &minSeverity, "low", "Report findings of this severity and above (low, medium, high)");
    auto rest = fs.parse(args);
    if (!rest) return rest.error().is(core::kFlagHelpRequested) ? kExitClean : kExitError;
    std::string format = ctx.format == "text" || ctx.format.empty() ? "gnu" : ctx.format;
    if (format != "gnu" && format != "json" && format != "sarif") {
        err(ctx, fmt::format("Error: unknown format '{}' for check (use gnu, json or sarif)\n", ctx.format));
        return kExitError;
    }
    const int minRank = severityRank(minSeverity);
    if (minRank == 0) {
        err(ctx, fmt::format("Error: unknown severity '{}' (use low, medium or high)\n", minSeverity));
        return kExitError;
    }
    if (rest->size() > 1) {
        err(ctx, "Error: check takes one script or project\nUsage: zarno-oru check [flags] [script.fountain | project]\n");
        return kExitError;
    }

    core::Result<Subject> subject = core::fail("no subject");
    const std::string arg = rest->empty() ? std::string() : rest->front();
    if (!arg.empty() && !core::isDirectory(arg)) {
        subject = fromScript(arg, ctx.project);
    } else {
        auto loader = resolveAndLoadProject(ctx, arg.empty() ? ctx.project : arg);
        if (!loader) return kExitError;
        subject = fromProject(*loader);
    }
    if (!subject) {
        err(ctx, fmt::format("Error: {}\n", subject.error().message()));
        return kExitError;
    }
    warnIfStale(ctx, *subject);
    auto found = findingsOf(*subject, minRank);
    if (!found) {
        err(ctx, fmt::format("Error: {}\n", found.error().message()));
        return kExitError;
    }
    const int code = found->empty() ? kExitClean : kExitFindings;
    if (format == "gnu") {
        out(ctx, gnuReport(*subject, *found));
    } else if (format == "json") {
        if (writeJsonEnvelope(ctx, "check", 0, [&](core::JsonWriter& w) { jsonReport(w, *subject, *found, minSeverity); }) != 0)
            return kExitError;
    } else {
        core::JsonWriter w(2);
        sarifReport(w, *subject, *found);
        w.str().push_back('\n');
        outJson(ctx, w.str());
    }
    return code;
}

}  // namespace cli
