/*
 * Answers the web app's HTTP requests by joining the project catalog, the settings, the project
 * daemons and command-line tools into JSON, files, pages and event streams. App::handle() passes a
 * request to Impl::dispatch(), which runs the guard and then either serves a page or finds the
 * handler in routes(). A handler that works on a project first resolves it with projectOf() or
 * projectRequest(), and only then reaches the catalog, a tool or the daemon. Failures travel as
 * finished responses with a status, which handlers return at once. The handlers share one Impl and
 * its members.
 */
#include "zarnod/app.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "core/fs.h"
#include "core/json_parse.h"
#include "core/json_write.h"
#include "core/process.h"
#include "feedback/index.h"
#include "project/paths.h"
#include "story/model.h"
#include "workspace/registry.h"
#include "zarnod/catalog.h"
#include "zarnod/daemons.h"
#include "zarnod/events.h"
#include "zarnod/json.h"
#include "zarnod/security.h"
#include "zarnod/settings.h"
#include "zarnod/web_assets.h"

namespace zarnod {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sets status and body and leaves the content type at HttpResponse's default; answers that are not
// JSON set their own type.
HttpResponse jsonAnswer(int status, const core::Value& v) {
    HttpResponse r;
    r.status = status;
    r.body = jsonText(v);
    return r;
}
HttpResponse ok(const core::Value& v) { return jsonAnswer(200, v); }
// The counterpart of ok() for errors: handlers return it directly, so a failed check ends the
// request with this status and message.
HttpResponse fail(int status, std::string_view message) {
    HttpResponse r;
    r.status = status;
    r.body = errorJson(message);
    return r;
}

// Tool and daemon texts shown to the writer: the last line that says something.
std::string lastWords(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// An empty body gives an empty map and no error, so a request that names everything in its query
// still works. A failure returns an empty map as well, so callers must test `error`, not the map.
core::Map bodyMap(const HttpRequest& req, std::string& error) {
    if (req.body.empty()) return {};
    auto v = core::json::parseValue(req.body);
    if (!v || !v->asMap()) {
        error = "the request body must be a JSON object";
        return {};
    }
    return *v->asMap();
}

// Takes digits only and never reports an error: empty text, a sign, a letter or a number above
// 1000000000 gives the fallback. "25" yields 25, while "-1" and "12a" yield the fallback.
std::int64_t intParam(const std::string& text, std::int64_t fallback) {
    if (text.empty()) return fallback;
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fallback;
        v = v * 10 + (c - '0');
        // Tested after each digit, so v stays far below the 64-bit limit however long the text is.
        if (v > 1'000'000'000) return fallback;
    }
    return v;
}

// A file of a project read without following a symbolic link below the project.
core::Result<std::string> readBeneath(const std::string& root, const std::string& rel, std::size_t limit) {
    auto fd = core::openBeneath(root, rel, O_RDONLY);
    if (!fd) return core::fail(fd.error());
    struct stat st {};
    // fstat looks at the open descriptor, so type and size belong to the very file read below,
    // even if its name is given to another file meanwhile. Directories and devices are refused.
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return core::fail("not a regular file: " + rel);
    // The limit is tested before the buffer is allocated, so an oversized file costs no memory.
    if (static_cast<std::size_t>(st.st_size) > limit)
        return core::fail(core::tooLargeError(root + "/" + rel, limit, static_cast<std::uint64_t>(st.st_size)));
    std::string out;
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // read() may return fewer bytes than asked for or be interrupted by a signal. The loop goes on
    // until the size seen by fstat is reached, the file ends or another error occurs.
    while (got < out.size()) {
        ssize_t n = ::read(fd->get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // If the file shrank after fstat, the loop ended early, and without this trim the result would
    // end in zero bytes. Bytes added after fstat are not read.
    out.resize(got);
    return out;
}

// A project's file as a download (media, the report, artwork).
HttpResponse fileAnswer(const std::string& root, const std::string& rel, std::string_view downloadName = {}) {
    // The file is held in memory whole, up to 1 GiB. A failure to read it is answered with 404
    // whatever the reason, be it a missing file or one over the limit.
    auto data = readBeneath(root, rel, std::size_t{1} << 30);
    if (!data) return fail(404, data.error().message());
    HttpResponse r;
    r.contentType = std::string(mediaTypeOf(rel));
    r.body = std::move(*data);
    r.headers.emplace_back("Accept-Ranges", "bytes");
    if (!downloadName.empty())
        r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + std::string(downloadName) + "\"");
    return r;
}

// A value handed to a tool as one of its arguments: never read as an option
// (no leading "-") and free of control characters.
bool safeArgument(std::string_view v) {
    if (v.empty() || v.front() == '-') return false;
    // The unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up would be negative,
    // compare below 0x20 and be refused.
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    // A directory that cannot be opened gives the same empty list as one without entries, so
    // callers cannot tell the two apart.
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    // readdir promises no order. Sorting makes answers repeatable and lets tableReads() get its
    // order by reversing the names.
    std::sort(out.begin(), out.end());
    return out;
}

// Percent-encodes a query value byte by byte. A space (0x20) becomes "%20" from its high half 2
// and its low half 0. "/" is kept, so project paths stay readable in the links.
std::string urlEncode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') out += static_cast<char>(c);
        else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

// Holds what the handlers share. Members are built in the order declared here, and later ones use
// earlier ones: catalog, settings, daemons and guard read opts, and daemons is given hub.
// Reordering them could hand out a member that is not built yet. Destruction runs the other way,
// so daemons goes before hub.
struct App::Impl {
    AppOptions opts;
    // A steady clock, so the uptime in health() does not jump when the system time is changed.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    Catalog catalog;
    SettingsStore settings;
    EventHub hub;
    Daemons daemons;
    RequestGuard guard;

    // The later initialisers read opts and not o, which has been moved from. The lambda given to
    // daemons asks for the settings when it is called, so it yields the values of that moment and
    // not those at startup.
    explicit Impl(AppOptions o)
        : opts(std::move(o)),
          catalog(opts.zarnoDir),
          settings(opts.zarnoDir + "/zarnod-settings.json"),
          daemons(DaemonOptions{opts.oruBin, opts.toolsBin,
                                [this] { return settingsEnvironment(settings.get()); }},
                  hub),
          guard{opts.port, opts.token} {}

    using Route = HttpResponse (Impl::*)(const HttpRequest&);
    // One row of the table in routes(): a method and path, both matched exactly, and the member
    // function that answers them.
    struct RouteEntry {
        std::string_view method, path;
        Route fn;
    };

    // ---- helpers ----

    // The registered project a request names, or the refusal.
    // A request that changes a project: its JSON body and the registered
    // project it names; nothing (with `refusal` set) when either is wrong.
    struct ProjectRequest {
        core::Map body;
        std::string project;
    };
    // For handlers that read a JSON body. Nothing is returned when the body is malformed (400) or
    // projectOf() refuses the project; the caller must then return `refusal` as it stands.
    std::optional<ProjectRequest> projectRequest(const HttpRequest& req, HttpResponse& refusal) {
        std::string err;
        core::Map body = bodyMap(req, err);
        if (!err.empty()) {
            refusal = fail(400, err);
            return std::nullopt;
        }
        // Has to run before body is moved into the result, since the project may be named in the
        // body.
        auto project = projectOf(req, body, refusal);
        if (!project) return std::nullopt;
        return ProjectRequest{std::move(body), std::move(*project)};
    }

    // Finds the project a request is about and checks that it may be used. The query's projectPath
    // wins over the body's. On failure `refusal` holds 400 for a missing path or 403 for an
    // unknown one. The path returned is the cleaned one, which handlers compare with catalog paths
    // and pass to tools.
    std::optional<std::string> projectOf(const HttpRequest& req, const core::Map& body, HttpResponse& refusal) {
        std::string raw = req.param("projectPath");
        if (raw.empty()) raw = core::StringAt(body, "projectPath");
        if (raw.empty()) {
            refusal = fail(400, "projectPath is required");
            return std::nullopt;
        }
        const std::string path = cleanPath(raw);
        // The leading slash is tested on the raw text, because cleanPath() would turn "demo" into
        // an absolute path under the server's working directory.
        if (raw.front() != '/' || !catalog.known(path, settings.get().projectsFolder)) {
            refusal = fail(403, "refused: projectPath is not a registered project");
            return std::nullopt;
        }
        core::declareProjectRoot(path);
        return path;
    }

    // Runs a program with an environment made from the settings, which are read for each run so
    // that a change applies to the next one. Output is capped at 512 MiB. Callers treat an error
    // result as a program that could not be run, and must test exitCode separately for one that
    // ran and failed.
    core::Result<core::ProcessResult> runTool(const std::vector<std::string>& argv, const std::string& cwd = {}) {
        core::ProcessOptions po;
        po.cwd = cwd;
        po.env = settingsEnvironment(settings.get());
        po.maxOutput = std::size_t{512} << 20;
        return core::runProcess(argv, po);
    }

    // Runs a tool that answers JSON on standard output.
    HttpResponse toolJson(const std::vector<std::string>& argv) {
        // The status tells the failures apart: 503 when the tool cannot be run, 422 when it exits
        // with an error, 502 when its output is not JSON. A failing tool is quoted from standard
        // error, or from standard output if that is empty.
        auto r = runTool(argv);
        if (!r) return fail(503, "cannot run " + argv[0] + ": " + r.error().message());
        if (r->exitCode != 0) return fail(422, lastWords(r->err.empty() ? r->out : r->err));
        auto v = core::json::parseValue(r->out);
        if (!v) return fail(502, "unreadable answer from " + argv[0]);
        return ok(*v);
    }

    // Forwards one call to the project's daemon and returns its result as the answer. A call the
    // daemon refuses becomes 422, other failures 503. The wait is 60 seconds unless the handler
    // passes its own, as analyze() does.
    HttpResponse daemonAnswer(const std::string& project, std::string_view method, core::Map params,
                              std::chrono::milliseconds timeout = 60s) {
        auto r = daemons.call(project, method, std::move(params), timeout);
        if (!r) return fail(r.error().is(kDaemonRefused) ? 422 : 503, r.error().message());
        return ok(*r);
    }

    // Lists the assets in media.json, each with a url that mediaFile() answers. A missing,
    // unreadable or malformed registry gives an empty list and not another kind of value, so
    // callers may use asList() without a check.
    core::Value mediaAssets(const std::string& project) {
        auto text = readBeneath(project, "media.json", core::kRecordFileLimit);
        if (!text) return core::Value(core::List{});
        auto v = core::json::parseValue(*text);
        if (!v || !v->asMap()) return core::Value(core::List{});
        auto it = v->asMap()->find("assets");
        if (it == v->asMap()->end() || !it->second.asList()) return core::Value(core::List{});
        core::List out;
        for (const auto& a : *it->second.asList()) {
            const core::Map* m = a.asMap();
            // Only objects get into the list, which lets mediaFile() dereference asMap() on each
            // item.
            if (!m) continue;
            core::Map item = *m;
            // Replaces a url already stored in the entry. The link carries the asset's id and not
            // its path; mediaFile() looks the path up again.
            item["url"] = core::Value("/api/media/file?projectPath=" + urlEncode(project) + "&id=" +
                                      urlEncode(core::StringAt(*m, "id")));
            out.push_back(core::Value(std::move(item)));
        }
        return core::Value(std::move(out));
    }

    // ---- service ----

    HttpResponse health(const HttpRequest&) {
        auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
        const std::int64_t present = catalog.presentCount(settings.get().projectsFolder);
        return ok(core::Value(core::Map{{"ok", core::Value(true)},
                                        {"service", core::Value("zarnod")},
                                        {"version", core::Value(opts.version)},
                                        {"uptime_seconds", core::Value(static_cast<std::int64_t>(up))},
                                        {"pid", core::Value(static_cast<std::int64_t>(::getpid()))},
                                        {"port", core::Value(static_cast<std::int64_t>(opts.port))},
                                        {"project_count", core::Value(present)},
                                        {"active_jobs", core::Value(daemons.activeJobs())}}));
    }

    HttpResponse stop(const HttpRequest&) {
        // The callback runs before the answer is built, so it should only request the stop and
        // return. One that waited for the server to finish would hold up this very answer.
        if (opts.requestStop) opts.requestStop();
        return ok(core::Value(core::Map{{"stopping", core::Value(true)}}));
    }

    // ---- projects ----

    HttpResponse projects(const HttpRequest&) {
        core::List out;
        for (const auto& p : catalog.list(settings.get().projectsFolder, false)) {
            // Projects whose directory is gone are left out here, while projectDetails() keeps
            // them.
            if (p.missing) continue;
            out.push_back(core::Value(core::Map{{"id", core::Value(p.id)},
                                                {"title", core::Value(p.title)},
                                                {"path", core::Value(p.path)},
                                                {"modified", core::Value(p.modified)}}));
        }
        return ok(core::Value(std::move(out)));
    }

    HttpResponse projectDetails(const HttpRequest&) {
        core::List out;
        for (const auto& p : catalog.list(settings.get().projectsFolder)) {
            core::Value v = summaryValue(p);
            core::Map m = *v.asMap();
            DaemonState d = daemons.state(p.path);
            // Here the daemon is a plain word, while projectInfo() gives an object under the same
            // key. An empty state is shown as "stopped".
            m["daemon"] = core::Value(d.state.empty() ? std::string("stopped") : d.state);
            out.push_back(core::Value(std::move(m)));
        }
        return ok(core::Value(std::move(out)));
    }

    // The one place a new path is accepted: a directory holding a project, or a
    // Fountain script made into a project (beside it, or at `target`).
    HttpResponse addProject(const HttpRequest& req) {
        std::string err;
        core::Map body = bodyMap(req, err);
        if (!err.empty()) return fail(400, err);
        const std::string raw = core::StringAt(body, "path");
        // Tested before cleaning, which would otherwise resolve a relative path against the
        // server's own working directory.
        if (raw.empty() || raw.front() != '/') return fail(400, "path must be an absolute path");
        const std::string path = cleanPath(raw);
        workspace::Registry reg(opts.zarnoDir);
        if (core::isDirectory(path)) {
            // A directory is registered as it stands, without running a tool; the rest of the
            // method deals with scripts.
            if (!isProjectDir(path)) return fail(422, "no project in " + path + " (it has no story/story.json)");
            if (auto st = reg.add(path, "app"); !st) return fail(500, st.error().message());
            return projectAnswer(path);
        }
        if (!core::isRegularFile(path) || !path.ends_with(".fountain"))
            return fail(422, "path must name a project directory or a .fountain script");
        std::string target = core::StringAt(body, "target");
        if (target.empty()) {
            // Without a target, "/work/Pilot.fountain" is imported into "/work/Pilot".
            fs::path p(path);
            target = (p.parent_path() / p.stem()).string();
        } else if (target.front() != '/') {
            return fail(400, "target must be an absolute path");
        }
        // Cleaned so that the tool's argument, the registry entry and the comparison in
        // projectAnswer() use the same text.
        target = cleanPath(target);
        // An existing project may be imported into again and an empty directory may be filled. A
        // directory with other content is refused, so an import does not mix with it.
        if (core::pathExists(target) && !isProjectDir(target) && !listDir(target).empty())
            return fail(422, "target " + target + " exists and holds no project");
        auto r = runTool({opts.toolsBin, "parser", "parse", "--json", path, target});
        if (!r) return fail(503, "zarno-tools is missing: " + r.error().message());
        if (r->exitCode != 0) return fail(422, "import failed: " + lastWords(r->err.empty() ? r->out : r->err));
        // Registered after the tool has succeeded, so a failed import adds no entry here. If the
        // path is already listed, add() succeeds and keeps the older entry with its source.
        if (auto st = reg.add(target, "import"); !st) return fail(500, st.error().message());
        return projectAnswer(target);
    }

    HttpResponse projectAnswer(const std::string& path) {
        // The comparison is on exact text, so `path` must already be clean. Reading the catalog
        // again gives the answer the same summary as the project lists.
        for (const auto& p : catalog.list(settings.get().projectsFolder))
            if (p.path == path) return ok(summaryValue(p));
        return fail(404, "project not found");
    }

    HttpResponse forgetProject(const HttpRequest& req) {
        HttpResponse refusal;
        auto request = projectRequest(req, refusal);
        if (!request) return refusal;
        auto& [body, project] = *request;
        // The registry entry goes and the project's files stay. A project without an entry is
        // answered as removed too, because remove() does not treat that as an error.
        if (auto st = workspace::Registry(opts.zarnoDir).remove(project); !st) return fail(500, st.error().message());
        return ok(core::Value(core::Map{{"removed", core::Value(project)}}));
    }

    // ---- one project ----

    core::Value daemonValue(const std::string& project) {
        DaemonState d = daemons.state(project);
        core::Map m{{"state", core::Value(d.state.empty() ? std::string("stopped") : d.state)},
                    {"ours", core::Value(d.ours)},
                    {"activeJobs", core::Value(d.activeJobs)}};
        // pid and error are present only when there is something to tell, so a reader of this
        // object must treat both as optional.
        if (d.pid) m["pid"] = core::Value(static_cast<std::int64_t>(d.pid));
        if (!d.error.empty()) m["error"] = core::Value(d.error);
        return core::Value(std::move(m));
    }

    HttpResponse projectInfo(const HttpRequest& req) {
        HttpResponse refusal;
        auto project = projectOf(req, {}, refusal);
        if (!project) return refusal;
        // projectOf() accepts a project through known(), but the summary comes from list(). A
        // project the list does not contain ends in the 404 below.
        for (const auto& p : catalog.list(settings.get().projectsFolder)) {
            if (p.path != *project) continue;
            core::Map m = *summaryValue(p).asMap();
            m["daemon"] = daemonValue(*project);
            return ok(core::Value(std::move(m)));
        }
        return fail(404, "project not found");
    }

    HttpResponse openProject(const HttpRequest& req) {
        HttpResponse refusal;
        auto request = projectRequest(req, refusal);
        if (!request) return refusal;
        auto& [body, project] = *request;
        // A project stays registered after its directory is gone, so this is checked before a
        // daemon is opened for it.
        if (!isProjectDir(project)) return fail(404, "the project is missing: " + project);
        auto st = daemons.open(project);
        // Built after open(), so it shows the state that call led to. A failure answers 503 with
        // this same object and not with an error message, so the reason has to come from the
        // daemon's error field.
        core::Map m{{"projectPath", core::Value(project)}, {"daemon", daemonValue(project)}};
        return jsonAnswer(st ? 200 : 503, core::Value(std::move(m)));
    }

    HttpResponse outline(const HttpRequest& req) {
        HttpResponse refusal;
        auto project = projectOf(req, {}, refusal);
        if (!project) return refusal;
        // The story is required, the findings further down are not: if they cannot be read, the
        // outline is still sent with zero counts.
        auto graph = catalog.story(*project);
        if (!graph) return fail(422, graph.error().message());
        // Open findings per scene and severity, from the feedback index.
        std::map<std::string, std::map<std::string, std::int64_t>> badges;
        if (auto f = catalog.findings(*project)) {
            for (const auto& [id, e] : (*f)->signals) {
                if (!isOpenState(e.state)) continue;
                // A finding counts once for each target: one aimed at s1 and s2 adds 1 to both, so
                // the scene totals can exceed the number of findings. Targets that are no scene
                // ids are collected as well, but no scene picks them up.
                for (const auto& t : e.scope.targets) ++badges[t][e.severity];
            }
        }
        const auto& st = (*graph)->story;
        std::map<std::string, std::string> names;
        for (const auto& c : st.characters) names[c.id] = c.name;
        core::List scenes;
        for (const auto& s : st.scenes) {
            core::List chars;
            for (const auto& c : s.characters) {
                auto it = names.find(c);
                // A character id that the story does not define is shown under the id itself.
                chars.push_back(core::Value(core::Map{{"id", core::Value(c)},
                                                      {"name", core::Value(it == names.end() ? c : it->second)}}));
            }
            core::Map counts;
            // The sum over the severities: 2 findings of one and 3 of another give openFindings 5.
            std::int64_t total = 0;
            if (auto b = badges.find(s.id); b != badges.end())
                for (const auto& [sev, n] : b->second) {
                    counts[sev] = core::Value(n);
                    total += n;
                }
            scenes.push_back(core::Value(core::Map{{"id", core::Value(s.id)},
                                                   {"index", core::Value(static_cast<std::int64_t>(s.index))},
                                                   {"heading", core::Value(s.DisplayTitle())},
                                                   {"title", core::Value(s.title)},
                                                   {"summary", core::Value(s.summary)},
                                                   {"characters", core::Value(std::move(chars))},
                                                   {"findings", core::Value(std::move(counts))},
                                                   {"openFindings", core::Value(total)}}));
        }
        core::List characters;
        for (const auto& c : st.characters)
            characters.push_back(core::Value(core::Map{{"id", core::Value(c.id)}, {"name", core::Value(c.name)}}));
        return ok(core::Value(core::Map{{"id", core::Value(st.id)},
                                        {"title", core::Value(st.title)},
                                        {"scenes", core::Value(std::move(scenes))},
                                        {"characters", core::Value(std::move(characters))}}));
    }

    HttpResponse stats(const HttpRequest& req) {
        HttpResponse refusal;
        auto project = projectOf(req, {}, refusal);
        if (!project) return refusal;
        // The reverse of outline(): here the findings are required, and a story that cannot be
        // read only leaves perScene empty.
        auto f = catalog.findings(*project);
        if (!f) return fail(422, f.error().message());
        auto counts = [](const std::map<std::string, std::int64_t>& m) {
            core::Map out;
            // Findings counted under an empty key are shown as "none", so the page has a label for
            // them.
            for (const auto& [k, v] : m) out[k.empty() ? std::string("none") : k] = core::Value(v);
            return core::Value(std::move(out));
        };
        const auto& s = (*f)->statistics;
        // Counts findings in all states, so a scene can show a higher number here than
        // openFindings in outline().
        std::map<std::string, std::int64_t> perScene;
        for (const auto& [id, e] : (*f)->signals)
            for (const auto& t : e.scope.targets) ++perScene[t];
        core::List scenes;
        if (auto g = catalog.story(*project)) {
            // Walks the story's scenes and not the counts, so a scene without findings appears
            // with 0 and a target that is no scene is left out.
            for (const auto& sc : (*g)->story.scenes) {
                auto it = perScene.find(sc.id);
                scenes.push_back(core::Value(core::Map{{"id", core::Value(sc.id)},
                                                       {"heading", core::Value(sc.DisplayTitle())},
                                                       {"count", core::Value(it == perScene.end() ? 0 : it->second)}}));
            }
        }
        return ok(core::Value(core::Map{{"total", core::Value(s.total)},
                                        {"byState", counts(s.byState)},
                                        {"bySeverity", counts(s.bySeverity)},
                                        {"byDomain", counts(s.byDomain)},
                                        {"perScene", core::Value(std::move(scenes))}}));
    }

    HttpResponse findings(const HttpRequest& req) {
        HttpResponse refusal;
        auto project = projectOf(req, {}, refusal);
        if (!project) return refusal;
        // The limit defaults to 50 and is kept within 1 to 1000: "0" asks for 1, "5000" for 1000
        // and "abc" for 50.
        core::Map params{{"limit", core::Value(std::clamp<std::int64_t>(intParam(req.param("limit"), 50), 1, 1000))},
                         {"offset", core::Value(intParam(req.param("offset"), 0))}};
        for (std::string_view k : {"state", "severity", "domain"})
            if (auto v = req.param(k); !v.empty()) params[std::string(k)] = core::Value(v);
        // The query's scene goes to the daemon under the name "scope". Like the filters above, it
        // is sent only when given.
        if (auto scene = req.param("scene"); !scene.empty()) params["scope"] = core::Value(scene);
        auto page = daemons.call(*project, "oru.getSignals", params);
        if (!page) return fail(page.error().is(kDaemonRefused) ? 422 : 503, page.error().message());
        // How many findings match in all, for the page's paging.
        core::Map out = page->asMap() ? *page->asMap() : core::Map{};
        // The page comes from the daemon, the total from the catalog with the same four filters.
        // If the total cannot be had, the page is still sent, without one added here.
        if (auto total = catalog.matching(*project, req.param("state"), req.param("severity"), req.param("domain"),
                                          req.param("scene")))
            out["total"] = core::Value(*total);
        return ok(core::Value(std::move(out)));
    }

    HttpResponse finding(const HttpRequest& req) {
        HttpResponse refusal;
        auto project = projectOf(req, {}, refusal);
        if (!project) return refusal;
        const std::string id = req.param("signalId");
        // The id is a positional argument on the command line, where a value such as "--help"
        // would be read as an option.
        if (!safeArgument(id)) return fail(400, "signalId must be a finding's id");
        return toolJson({opts.oruBin, "signals", "show", id, "--format", "json", "--project", *project});
    }

    HttpResponse findingAction(const HttpRequest& req) {
        HttpResponse refusal;
        auto request = projectRequest(req, refusal);
        if (!request) return refusal;
        auto& [body, project] = *request;
        const std::string action = core::StringAt(body, "action");
        static constexpr std::string_view actions[] = {"ack", "defer", "resolve", "ignore", "archive"};
        // The action becomes part of the method name, "ack" giving "oru.signal.ack", so only the
        // listed words may go into it.
        if (std::find(std::begin(actions), std::end(actions), action) == std::end(actions))
            return fail(400, "action must be one of ack, defer, resolve, ignore, archive");
        // signalId and note are sent even when empty, which leaves judging them to the daemon;
        // until is added only when given.
        core::Map params{{"signalId", core::Value(core::StringAt(body, "signalId"))},
                         {"note", core::Value(core::StringAt(body, "note"))}};
        if (auto until = core::StringAt(body, "until"); !until.empty()) params["until"] = core::Value(until);
        return daemonAnswer(project, "oru.signal." + action, std::move(params));
    }

    HttpResponse analyze(const HttpRequest& req) {
        // The request may stay open for 1800 seconds, half an hour, where a daemon call otherwise
        // waits 60 seconds by default.
        HttpResponse refusal;
        auto request = projectRequest(req, refusal);
        if (!request) return refusal;
        auto& [body, project] = *request;
        // The daemon answers when the analysis ends; its progress reaches the
        // page meanwhile as events on the project's event stream.
        return daemonAnswer(project, "oru.analyze", core::Map{{"trigger", core::Value("manual")}}, 1800s);
    }

    HttpResponse workflowStatus(const HttpRequest& req) {
        HttpResponse refusal;
        auto project = projectOf(req, {}, refusal);
        if (!project) return refusal;
        return daemonAnswer(*project, "oru.workflow.status",
                            core::Map{{"sessionId", core::Value(req.param("sessionId"))}});
    }

    HttpResponse report(const HttpRequest& req) {
        HttpResponse refusal;
        auto project = projectOf(req, {}, refusal);
        if (!project) return refusal;
        // toolJson() does not fit here, because standard output is the PDF itself and not JSON.
        auto r = runTool({opts.oruBin, "export", "report", "--format", "pdf", "--project", *project});
        if (!r) return fail(503, "cannot run zarno-oru: " + r.error().message());
        // Only standard error is quoted, as standard output may already hold part of a PDF.
        if (r->exitCode != 0) return fail(422, lastWords(r->err));
        HttpResponse res;
        res.contentType = "application/pdf";
        res.body = std::move(r->out);
        res.headers.emplace_back("Content-Disposition", "attachment; filename=\"report.pdf\"");
        return res;
    }

    // ---- cast and voices ----

    HttpResponse cast(const HttpRequest& req) {
        HttpResponse refusal;
        auto project = projectOf(req, {}, refusal);
        if (!project) return refusal;
        return toolJson({opts.toolsBin, "cast", "show", "--json", *project});
    }

    HttpResponse setCast(const HttpRequest& req) {
        HttpResponse refusal;
        auto request = projectRequest(req, refusal);
        if (!request) return refusal;
        auto& [body, project] = *request;
        const std::string profile = core::StringAt(body, "voiceProfileId");
        const std::string character = core::StringAt(body, "characterId");
        // Three forms, tested in this order: auto casts the project and needs no ids, narrator
        // needs a voice profile, and otherwise one character gets one profile. If a body sets both
        // auto and narrator, auto wins.
        if (core::TrueAt(body, "auto")) {
            std::vector<std::string> argv = {opts.toolsBin, "cast", "auto", "--json"};
            if (core::TrueAt(body, "force")) argv.push_back("--force");
            argv.push_back(project);
            return toolJson(argv);
        }
        if (!safeArgument(profile)) return fail(400, "voiceProfileId must name a voice profile");
        if (core::TrueAt(body, "narrator"))
            return toolJson({opts.toolsBin, "cast", "narrator", "--json", project, profile});
        // Checked last, since the two forms above do not use a character.
        if (!safeArgument(character)) return fail(400, "characterId must name a character");
        return toolJson({opts.toolsBin, "cast", "set", "--json", project, character, profile});
    }

    HttpResponse voices(const HttpRequest&) {
        // getSettings(), saveVoice() and removeVoice() call this handler too, so the profile list
        // has the same shape wherever it is returned.
        HttpResponse r = toolJson({opts.toolsBin, "voice", "list", "--json"});
        if (r.status != 200) return r;
        // Whether each profile's key variable is set (never its value).
        auto v = core::json::parseValue(r.body);
        // An answer that is no JSON object is passed on unchanged, without the keyPresent marks.
        if (!v || !v->asMap()) return r;
        core::Map m = *v->asMap();
        if (auto it = m.find("profiles"); it != m.end() && it->second.asList()) {
            core::List list;
            for (const auto& p : *it->second.asList()) {
                core::Map item = p.asMap() ? *p.asMap() : core::Map{};
                const std::string var = core::StringAt(item, "apiKeyEnv");
                // Looked up in this process's own environment. A variable set to empty text counts
                // as absent, and so does a profile that names no variable.
                const char* set = var.empty() ? nullptr : std::getenv(var.c_str());
                item["keyPresent"] = core::Value(set && *set);
                list.push_back(core::Value(std::move(item)));
            }
            m["profiles"] = core::Value(std::move(list));
        }
        return ok(core::Value(std::move(m)));
    }

    // ---- media: auditions, table reads, artwork ----

    HttpResponse runMedia(const HttpRequest& req, std::string_view workflow, bool needsEntity, bool wait) {
        // Shared by audition(), tableRead() and artwork(). needsEntity makes a characterId
        // compulsory; wait is handed on to the daemon and also lengthens the timeout of the call
        // below.
        HttpResponse refusal;
        auto request = projectRequest(req, refusal);
        if (!request) return refusal;
        auto& [body, project] = *request;
        core::Map params{{"workflowId", core::Value(workflow)}, {"wait", core::Value(wait)}};
        if (needsEntity) {
            const std::string id = core::StringAt(body, "characterId");
            // Held to the same rule as the names of table reads and tracks before it goes to the
            // daemon as entityId.
            if (!project::isPlainComponent(id)) return fail(400, "characterId must be a character's id");
            params["entityId"] = core::Value(id);
        }
        if (auto v = core::StringAt(body, "voiceProfileId"); !v.empty()) params["voiceProfileId"] = core::Value(v);
        if (auto v = core::StringAt(body, "provider"); !v.empty()) params["provider"] = core::Value(v);
        // A run that is waited for gets 600 seconds, one that is merely started gets 60.
        auto r = daemons.call(project, "oru.workflow.run", std::move(params), wait ? 600s : 60s);
        if (!r) return fail(r.error().is(kDaemonRefused) ? 422 : 503, r.error().message());
        // The assets are read after the call has returned. When the run is not waited for, the
        // list may still lack its files.
        core::Map m{{"run", *r}, {"media", mediaAssets(project)}};
        return ok(core::Value(std::move(m)));
    }
    // Waits for the run, so the media list in the answer is read after it.
    HttpResponse audition(const HttpRequest& req) { return runMedia(req, "generate-audition", true, true); }
    // A table read reads the plan in composition.json, built again from the
    // story first so the read follows the script as it is now.
    HttpResponse tableRead(const HttpRequest& req) {
        HttpResponse refusal;
        auto request = projectRequest(req, refusal);
        if (!request) return refusal;
        auto& [body, project] = *request;
        // The build has to finish before the workflow starts. If it fails, the request ends here
        // and no read is made from an outdated plan.
        auto r = runTool({opts.toolsBin, "composition", "build", project});
        if (!r) return fail(503, "zarno-tools is missing: " + r.error().message());
        if (r->exitCode != 0) return fail(422, "reading plan: " + lastWords(r->err.empty() ? r->out : r->err));
        // runMedia() starts from the request and not from a resolved project, so body and project
        // are checked a second time there.
        return runMedia(req, "generate-table-read", false, false);
    }
    // Needs a character as audition() does, but answers without waiting for the run.
    HttpResponse artwork(const HttpRequest& req) { return runMedia(req, "generate-artwork", true, false); }

    HttpResponse media(const HttpRequest& req) {
        HttpResponse refusal;
        auto project = projectOf(req, {}, refusal);
        if (!project) return refusal;
        return ok(core::Value(core::Map{{"assets", mediaAssets(*project)}}));
    }

    // A file listed in the project's media registry, by its asset id.
    HttpResponse mediaFile(const HttpRequest& req) {
        HttpResponse refusal;
        auto project = projectOf(req, {}, refusal);
        if (!project) return refusal;
        // The request gives an id and never a path; which file is sent is decided by the project's
        // media registry.
        const std::string id = req.param("id");
        core::Value assets = mediaAssets(*project);
        for (const auto& a : *assets.asList()) {
            const core::Map& m = *a.asMap();
            // Entries without an id never match, so a request with an empty id falls through to
            // the 404.
            if (core::StringAt(m, "id") != id || id.empty()) continue;
            std::string rel = core::StringAt(m, "path");
            // The registry may hold absolute paths. In project /work/p, "/work/p/media/a.mp3"
            // becomes "media/a.mp3". The slash in the prefix keeps "/work/p2/a.mp3" from matching;
            // it stays absolute and is refused on the next line.
            if (rel.starts_with(*project + "/")) rel = rel.substr(project->size() + 1);
            if (rel.empty() || rel.front() == '/') return fail(403, "refused: the asset lies outside the project");
            return fileAnswer(*project, rel);
        }
        return fail(404, "no such media asset");
    }

    static constexpr std::string_view kReadsDir = "audio/table-reads";

    HttpResponse tableReads(const HttpRequest& req) {
        HttpResponse refusal;
        auto project = projectOf(req, {}, refusal);
        if (!project) return refusal;
        core::List reads;
        const std::string base = *project + "/" + std::string(kReadsDir);
        auto names = listDir(base);
        std::reverse(names.begin(), names.end());  // newest first (names are milliseconds)
        for (const auto& name : names) {
            // Names that tableReadFile() would refuse are not offered in the list.
            if (!project::isPlainComponent(name)) continue;
            const std::string rel = std::string(kReadsDir) + "/" + name;
            auto manifestText = readBeneath(*project, rel + "/manifest.json", core::kRecordFileLimit);
            if (!manifestText) continue;  // incomplete or in progress
            auto manifest = core::json::parseValue(*manifestText);
            // The sequence is optional: without a usable one the read is still listed, with null
            // in its place. A manifest that exists but is not JSON is shown as null in the same
            // way.
            auto sequence = readBeneath(*project, rel + "/sequence.json", core::kRecordFileLimit);
            core::Value seq;
            if (sequence)
                if (auto s = core::json::parseValue(*sequence)) seq = withLineTexts(*s, *project);
            // On its own this is the link to the full mix; with "&track=" added it names a single
            // track. tableReadFile() answers both.
            const std::string prefix =
                "/api/tableread/file?projectPath=" + urlEncode(*project) + "&read=" + urlEncode(name);
            core::List tracks;
            for (const auto& t : listDir(base + "/" + name + "/tracks")) {
                if (!t.ends_with(".mp3")) continue;
                // Cuts the four characters of ".mp3", so "c1.mp3" is offered as "c1";
                // tableReadFile() puts the ending back.
                tracks.push_back(core::Value(
                    core::Map{{"name", core::Value(t.substr(0, t.size() - 4))},
                              {"url", core::Value(prefix + "&track=" + urlEncode(t.substr(0, t.size() - 4)))}}));
            }
            reads.push_back(core::Value(core::Map{{"id", core::Value(name)},
                                                  {"manifest", manifest ? *manifest : core::Value()},
                                                  {"sequence", seq},
                                                  {"fullMix", core::Value(prefix)},
                                                  {"tracks", core::Value(std::move(tracks))}}));
        }
        return ok(core::Value(core::Map{{"reads", core::Value(std::move(reads))}}));
    }

    // The reading plan with each line's words and speaker from the story, so
    // the page shows what is read rather than element ids (a heading line
    // carries its scene's heading). Lines the story no longer has stay as they are.
    core::Value withLineTexts(const core::Value& sequence, const std::string& project) {
        const core::List* lines = sequence.asList();
        auto g = catalog.story(project);
        // Without a readable story the plan goes back untouched, so the read can still be shown
        // with its ids.
        if (!lines || !g) return sequence;
        // Maps a scene or element id to its words and its speaker. Keys and pointers refer to
        // strings inside the story graph, so g has to stay alive while this map is in use.
        std::unordered_map<std::string_view, std::pair<const std::string*, const std::string*>> said;
        for (const auto& sc : (*g)->story.scenes) {
            // A heading has no speaker, hence the null pointer that is tested below. emplace()
            // keeps the first entry if an id occurs twice.
            said.emplace(sc.id, std::pair{&sc.slugline, nullptr});
            for (const auto& el : sc.elements) said.emplace(el.id, std::pair{&el.text, &el.characterId});
        }
        core::List out;
        out.reserve(lines->size());
        for (const auto& line : *lines) {
            const core::Map* m = line.asMap();
            // A line that is no object takes the same way as one with an unknown id: both give
            // end() and are copied unchanged.
            auto it = m ? said.find(core::StringAt(*m, "elementId")) : said.end();
            if (it == said.end()) {
                out.push_back(line);
                continue;
            }
            core::Map entry = *m;
            // try_emplace keeps a text or characterId that the plan already carries and only fills
            // in missing ones.
            entry.try_emplace("text", core::Value(*it->second.first));
            if (it->second.second && !it->second.second->empty())
                entry.try_emplace("characterId", core::Value(*it->second.second));
            out.push_back(core::Value(std::move(entry)));
        }
        return core::Value(std::move(out));
    }

    // The full mix of a read, or one track (by the track's name, one plain component).
    HttpResponse tableReadFile(const HttpRequest& req) {
        HttpResponse refusal;
        auto project = projectOf(req, {}, refusal);
        if (!project) return refusal;
        const std::string read = req.param("read");
        const std::string track = req.param("track");
        // Both names are built into a file path below, so each must be a plain component. An empty
        // track is allowed and asks for the full mix.
        if (!project::isPlainComponent(read)) return fail(400, "read must name a table read");
        if (!track.empty() && !project::isPlainComponent(track)) return fail(400, "track must name a track");
        const std::string rel = std::string(kReadsDir) + "/" + read;
        // tableReads() hides a read without a manifest, and this applies the same rule to a direct
        // link, so a read in progress is not served. The manifest has to be readable; its content
        // is not examined.
        if (!readBeneath(*project, rel + "/manifest.json", core::kRecordFileLimit))
            return fail(404, "no such table read");
        return fileAnswer(*project, track.empty() ? rel + "/full-mix.mp3" : rel + "/tracks/" + track + ".mp3");
    }

    // ---- events and log ----

    HttpResponse events(const HttpRequest& req) {
        std::string project;
        // The project is optional here: without projectPath the hub is asked with an empty name,
        // otherwise the usual project check applies.
        if (!req.param("projectPath").empty()) {
            HttpResponse refusal;
            auto p = projectOf(req, {}, refusal);
            if (!p) return refusal;
            project = *p;
        }
        HttpResponse res;
        res.contentType = "text/event-stream";
        res.headers.emplace_back("X-Accel-Buffering", "no");
        // Listening starts before the response is returned, ahead of the first write to the
        // client.
        auto listener = hub.listen(project);
        // Runs after events() has returned, so listener is captured by value. Impl is reached
        // through `this` and must outlive the open streams.
        res.stream = [this, listener](StreamSink& sink) {
            // Tells the client to wait 2000 ms before it reconnects. The line that starts with a
            // colon is a comment, which event-stream clients ignore.
            if (!sink.write("retry: 2000\n: connected\n\n")) return;
            for (;;) {
                // No line after 15 seconds means either silence or a closed listener. In silence a
                // comment is written, which keeps the connection in use and reveals a client that
                // has gone, because the failed write ends the loop.
                auto line = listener->next(15s);
                if (!line) {
                    if (listener->closed()) break;
                    if (!sink.write(": keep-alive\n\n")) break;
                    continue;
                }
                std::string frame;
                std::string_view rest = *line;
                // Each line of the payload becomes an event of its own, closed by a blank line: a
                // payload of lines a and b is sent as "data: a" and "data: b" in two events. A raw
                // line break inside a data field would break the stream's format.
                while (!rest.empty()) {
                    auto nl = rest.find('\n');
                    frame += "data: ";
                    frame.append(rest.substr(0, nl));
                    frame += "\n\n";
                    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
                }
                if (!sink.write(frame)) break;
            }
            hub.unlisten(listener);
        };
        return res;
    }

    HttpResponse recentEvents(const HttpRequest& req) {
        std::string project;
        if (!req.param("projectPath").empty()) {
            HttpResponse refusal;
            auto p = projectOf(req, {}, refusal);
            if (!p) return refusal;
            project = *p;
        }
        core::List out;
        // The hub hands out lines of text; one that does not parse is left out and does not fail
        // the whole answer.
        for (const auto& line : hub.recent(project))
            if (auto v = core::json::parseValue(line)) out.push_back(*v);
        return ok(core::Value(core::Map{{"events", core::Value(std::move(out))}}));
    }

    HttpResponse logTail(const HttpRequest& req) {
        // Defaults to 200 lines and stays within 1 to 5000, so the value is positive when it is
        // cast to an unsigned size below.
        const std::int64_t want = std::clamp<std::int64_t>(intParam(req.param("lines"), 200), 1, 5000);
        const std::string file = opts.zarnoDir + "/logs/zarno-oru.log";
        core::List lines;
        core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        // A log that cannot be opened, for instance because none exists yet, is no error: the
        // answer has an empty list and the file's name.
        if (fd) {
            struct stat st {};
            (void)::fstat(fd.get(), &st);
            // Reads at most the last 1 MiB; of a 3 MiB log, the bytes from 2 MiB on. If fstat
            // fails, the zeroed size makes this an empty read.
            const off_t span = std::min<off_t>(st.st_size, off_t{1} << 20);
            std::string buf(static_cast<std::size_t>(span), '\0');
            ssize_t n = ::pread(fd.get(), buf.data(), buf.size(), st.st_size - span);
            buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            std::vector<std::string_view> all;
            std::string_view rest = buf;
            // A start in the middle of the file usually cuts a line, so the text up to the first
            // line break is dropped. If there is none, npos + 1 wraps to 0 and the text is kept
            // whole.
            if (span < st.st_size) rest = rest.substr(std::min(rest.size(), rest.find('\n') + 1));
            while (!rest.empty()) {
                auto nl = rest.find('\n');
                all.push_back(rest.substr(0, nl));
                rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            }
            // With 1000 lines found and 200 wanted, output starts at index 800; with no more lines
            // than wanted it starts at 0.
            std::size_t from = all.size() > static_cast<std::size_t>(want) ? all.size() - want : 0;
            // Log bytes can be anything, also a character cut in two, but JSON text has to be
            // valid UTF-8.
            for (std::size_t i = from; i < all.size(); ++i) lines.push_back(core::Value(core::toValidUtf8(all[i])));
        }
        return ok(core::Value(core::Map{{"file", core::Value(file)}, {"lines", core::Value(std::move(lines))}}));
    }

    // ---- settings ----

    HttpResponse getSettings(const HttpRequest& req) {
        core::Map m = *settingsValue(settings.get()).asMap();
        // Takes the finished answer of voices() and parses it again. If the tool fails, the
        // settings are still sent, without voiceProfiles.
        HttpResponse v = voices(req);
        if (v.status == 200)
            if (auto parsed = core::json::parseValue(v.body); parsed && parsed->asMap())
                m["voiceProfiles"] = core::Value(parsed->asMap()->count("profiles") ? parsed->asMap()->at("profiles")
                                                                                   : core::Value(core::List{}));
        m["voicesFile"] = core::Value(opts.voicesFile);
        return ok(core::Value(std::move(m)));
    }

    HttpResponse putSettings(const HttpRequest& req) {
        auto v = core::json::parseValue(req.body);
        if (!v) return fail(400, "the request body must be a JSON object");
        if (auto st = settings.update(*v); !st) return fail(400, st.error().message());
        // Reads the settings back after the update, so the page gets what is now in force and not
        // an echo of its request.
        return ok(settingsValue(settings.get()));
    }

    HttpResponse saveVoice(const HttpRequest& req) {
        std::string err;
        core::Map body = bodyMap(req, err);
        if (!err.empty()) return fail(400, err);
        auto it = body.find("profile");
        if (it == body.end() || !it->second.asMap()) return fail(400, "profile must be a JSON object");
        if (auto st = saveVoiceProfile(opts.voicesFile, core::StringAt(body, "id"), *it->second.asMap()); !st)
            return fail(400, st.error().message());
        // The list is fetched through the tool after the profile is saved. An error status from
        // here therefore does not mean that the save failed.
        return voices(req);
    }

    HttpResponse removeVoice(const HttpRequest& req) {
        std::string err;
        core::Map body = bodyMap(req, err);
        if (!err.empty()) return fail(400, err);
        if (auto st = removeVoiceProfile(opts.voicesFile, core::StringAt(body, "id")); !st)
            return fail(400, st.error().message());
        return voices(req);
    }

    // ---- pages ----

    HttpResponse page(const HttpRequest& req) {
        if (req.method != "GET" && req.method != "HEAD") return fail(405, "method not allowed");
        std::string path = req.path;
        if (path == "/") {
            HttpResponse r;
            r.status = 302;
            r.headers.emplace_back("Location", "/projects/");
            return r;
        }
        // Refuses two dots anywhere in the path, even inside a name such as "/a..b".
        if (path.find("..") != std::string::npos) return fail(404, "not found");
        std::string rel = path.substr(1);
        // "/projects/" is looked up as "projects/index.html".
        if (rel.empty() || rel.back() == '/') rel += "index.html";
        const WebAsset* a = findWebAsset(rel);
        // Only a name without a dot is tried as a directory, so a missing "app.js" goes straight
        // to the 404.
        if (!a && rel.find('.') == std::string::npos) {
            // "/projects" without its slash: the page is at "/projects/".
            if (findWebAsset(rel + "/index.html")) {
                HttpResponse r;
                r.status = 301;
                // A redirect and not the page itself, because a browser resolves relative links
                // against the last slash: from "/projects" they would point beside the directory
                // instead of into it.
                r.headers.emplace_back("Location", path + "/");
                return r;
            }
        }
        if (!a) return fail(404, "not found");
        HttpResponse r;
        r.contentType = std::string(mediaTypeOf(rel));
        r.body = std::string(a->data);
        if (rel.ends_with(".html")) {
            // Puts the token that the guard was given into HTML pages as they are served. The
            // search resumes behind the inserted text, so a token that contained the placeholder
            // could not make the loop run forever.
            for (auto at = r.body.find(kTokenPlaceholder); at != std::string::npos;
                 at = r.body.find(kTokenPlaceholder, at + opts.token.size()))
                r.body.replace(at, kTokenPlaceholder.size(), opts.token);
        }
        return r;
    }

    static const std::vector<RouteEntry>& routes() {
        // Built once, on the first call. Paths must begin with "/api/", since dispatch() hands
        // others to page() without looking here. A path that takes two methods needs two rows, as
        // "/api/projects" has.
        static const std::vector<RouteEntry> table = {
            {"GET", "/api/health", &Impl::health},
            {"POST", "/api/stop", &Impl::stop},
            {"GET", "/api/projects", &Impl::projects},
            {"POST", "/api/projects", &Impl::addProject},
            {"GET", "/api/projects/details", &Impl::projectDetails},
            {"POST", "/api/projects/forget", &Impl::forgetProject},
            {"GET", "/api/project", &Impl::projectInfo},
            {"POST", "/api/project/open", &Impl::openProject},
            {"GET", "/api/outline", &Impl::outline},
            {"GET", "/api/stats", &Impl::stats},
            {"GET", "/api/findings", &Impl::findings},
            {"GET", "/api/finding", &Impl::finding},
            {"POST", "/api/findings/action", &Impl::findingAction},
            {"POST", "/api/analyze", &Impl::analyze},
            {"GET", "/api/workflow", &Impl::workflowStatus},
            {"GET", "/api/report.pdf", &Impl::report},
            {"GET", "/api/cast", &Impl::cast},
            {"POST", "/api/cast", &Impl::setCast},
            {"GET", "/api/voices", &Impl::voices},
            {"POST", "/api/audition", &Impl::audition},
            {"POST", "/api/tableread", &Impl::tableRead},
            {"GET", "/api/tablereads", &Impl::tableReads},
            {"GET", "/api/tableread/file", &Impl::tableReadFile},
            {"POST", "/api/artwork", &Impl::artwork},
            {"GET", "/api/media", &Impl::media},
            {"GET", "/api/media/file", &Impl::mediaFile},
            {"GET", "/api/events", &Impl::events},
            {"GET", "/api/events/recent", &Impl::recentEvents},
            {"GET", "/api/log", &Impl::logTail},
            {"GET", "/api/settings", &Impl::getSettings},
            {"POST", "/api/settings", &Impl::putSettings},
            {"POST", "/api/settings/voices", &Impl::saveVoice},
            {"POST", "/api/settings/voices/remove", &Impl::removeVoice},
        };
        return table;
    }

    HttpResponse dispatch(const HttpRequest& req) {
        // The guard runs before anything else, so pages, handlers and even the answers for unknown
        // paths come after it.
        if (auto refusal = guard.check(req)) return fail(refusal->status, refusal->message);
        if (!req.path.starts_with("/api/")) return page(req);
        // HEAD is answered by the GET handler, which does its full work and builds the body as
        // well.
        const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
        // Separates a wrong method from a wrong path: GET on "/api/stop" gives 405, a path that is
        // in no row gives 404.
        bool pathKnown = false;
        for (const auto& r : routes()) {
            if (r.path != req.path) continue;
            pathKnown = true;
            if (r.method == method) return (this->*r.fn)(req);
        }
        return pathKnown ? fail(405, "method not allowed") : fail(404, "no such route");
    }
};

App::App(AppOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

// Runs shutdown() even if the owner has already called it, so the hub and the daemons must
// tolerate being stopped twice.
App::~App() { shutdown(); }

HttpResponse App::handle(const HttpRequest& req) {
    HttpResponse res = impl_->dispatch(req);
    // Applied to whatever dispatch() returns, so refusals and error answers carry these headers as
    // well.
    addSecurityHeaders(res);
    return res;
}

void App::shutdown() {
    // The hub goes first: event streams run until their listener reports closed, and stopping the
    // daemons may take a while.
    impl_->hub.shutdown();
    impl_->daemons.stopAll();
}

}  // namespace zarnod
