// `export signals|coverage|report`: project data for use outside the system.
// signals: the feedback index's entries and statistics (JSON or YAML);
// coverage: the analysis run records (JSON, YAML or Markdown);
// report: a Markdown report of the feedback index.
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/entry.h"
#include "cli/export_yaml.h"
#include "cli/inspect_output.h"
#include "cli/output.h"
#include "cli/project_args.h"
#include "core/dir.h"
#include "core/flags.h"
#include "core/fs.h"
#include "core/json_read.h"
#include "core/text.h"
#include "feedback/current.h"
#include "feedback/index.h"
#include "report/build.h"
#include "report/report.h"
#include "story/model.h"

namespace cli {

namespace {

// The YAML document for the JSON document `json` (see export_yaml.h), or the
// complaint ("Error: failed to encode YAML: ...", exit code 3).
std::optional<std::string> yamlDocument(Invocation& ctx, std::string_view json, YamlKeys keys) {
    auto doc = YamlFromJson(json, keys);
    if (!doc) {
        err(ctx, fmt::format("Error: failed to encode YAML: {}\n", doc.error().message()));
        return std::nullopt;
    }
    return std::move(*doc);
}

// ---- output ----

// Standard output, or a file created (or truncated) for writing.
class Output {
public:
    // Opens `path` ("-" or empty for standard output); on failure prints the
    // message and returns false.
    bool open(Invocation& ctx, const std::string& path) {
        ctx_ = &ctx;
        if (path.empty() || path == "-") {
            f_ = ctx.out;
            return true;
        }
        path_ = path;
        auto opened = core::openForWrite(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (!opened) {
            err(ctx, fmt::format("Error: failed to create output file: {}\n", opened.error().message()));
            return false;
        }
        const int fd = opened->release();
        f_ = ::fdopen(fd, "w");
        owned_ = true;
        return true;
    }
    void write(std::string_view s) {
        if (!s.empty() && std::fwrite(s.data(), 1, s.size(), f_) != s.size() && !errno_) errno_ = errno;
    }
    // Flushes and closes; a failed write prints the message and gives exit code 3.
    int finish() {
        int rc = owned_ ? std::fclose(f_) : std::fflush(f_);
        if (rc != 0 && !errno_) errno_ = errno;
        owned_ = false;
        if (errno_ != 0) {
            const std::string where = path_.empty() ? "/dev/stdout" : path_;
            err(*ctx_, fmt::format("Error: failed to write output: {}\n", core::errnoError("write", where, errno_).message()));
            return 3;
        }
        return 0;
    }
    ~Output() {
        if (owned_) std::fclose(f_);
    }

private:
    Invocation* ctx_ = nullptr;
    std::FILE* f_ = nullptr;
    std::string path_;
    bool owned_ = false;
    int errno_ = 0;
};

struct ExportFlags {
    std::string projectPath;
    std::string out;
    std::string format;  // the effective format: "json", "yaml" or "md"
    std::string formatFlag;      // the "format" flag as given (or its default)
    bool formatFlagSet = false;  // whether the flag was given at all
};

// Takes the project and format options, parses the subcommand's flags and
// settles the format. False after a flag error (already reported).
bool parseExportFlags(Invocation& ctx, const Args& args, const char* name, const char* description,
                      const char* formatDefault, const char* formatHelp, ExportFlags& f) {
    auto [projectPath, rest] = extractProjectFormatFlags(ctx, args);
    f.projectPath = projectPath;
    std::string format;
    core::FlagSet fs(name, description);
    fs.stringFlag("out", &f.out, "-", "Output file path (default: stdout)");
    fs.stringFlag("format", &format, formatDefault, formatHelp);
    Args positional;
    if (!parseFlagsOrReport(ctx, fs, rest, positional)) return false;
    f.formatFlag = format;
    f.formatFlagSet = fs.wasSet("format");
    f.format = "json";
    for (const std::string* candidate : {&format, &ctx.format}) {
        if (*candidate == "md" || *candidate == "yaml") {
            f.format = *candidate;
            break;
        }
    }
    return true;
}

Exit<feedback::FeedbackState> loadFeedback(Invocation& ctx, project::Loader& loader) {
    const project::Paths paths = loader.paths();
    auto index = feedback::Builder{}.LoadIndex(paths.feedbackIndex(), paths.signalsLog());
    if (!index) {
        err(ctx, fmt::format("Error: failed to load feedback index: {}\n", index.error().message()));
        return std::unexpected(3);
    }
    return std::move(*index);
}

int handleExportSignals(Invocation& ctx, const Args& args) {
    ExportFlags f;
    if (!parseExportFlags(ctx, args, "export signals", "Export signals in various formats", "json",
                          "Output format (json|yaml)", f))
        return 1;
    auto loaderOr = resolveAndLoadProject(ctx, f.projectPath);
    if (!loaderOr) return loaderOr.error();
    auto& loader = *loaderOr;
    auto indexOr = loadFeedback(ctx, loader);
    if (!indexOr) return indexOr.error();
    auto& index = *indexOr;
    const auto entries = entriesByFirstSeen(index);
    const auto& st = index.statistics;

    auto writeDocument = [&](core::JsonWriter& w) {
        w.beginObject();
        w.member("generatedAt", core::formatRfc3339Nano(index.generatedAt));
        w.key("signals");
        w.beginArray();
        for (const auto* e : entries) feedback::writeSignalEntry(w, *e);
        w.endArray();
        w.key("statistics");
        feedback::writeStatistics(w, st);
        w.member("version", index.version);
        w.endObject();
    };

    Output o;
    if (!o.open(ctx, f.out)) return 3;
    if (f.format == "yaml") {
        // The YAML export carries exactly the JSON export's data.
        core::JsonWriter w;
        writeDocument(w);
        auto doc = yamlDocument(ctx, w.str(), YamlKeys::SignalsExport);
        if (!doc) return 3;
        o.write(*doc);
        return o.finish();
    }
    // JSON, streamed: the document can hold every signal of a large log.
    core::JsonWriter w(2);
    w.setSink([&](std::string_view chunk) { o.write(chunk); });
    writeDocument(w);
    w.str().push_back('\n');
    w.flush();
    return o.finish();
}

// The analysis run records as generic objects, in file-name order.
core::Result<std::vector<nlohmann::json>> readRunRecords(const std::string& dir) {
    std::vector<nlohmann::json> runs;
    struct stat sb {};
    if (::stat(dir.c_str(), &sb) != 0 && errno == ENOENT) return runs;
    auto entries = core::listDir(dir, "readdirent");
    if (!entries) return core::fail(entries.error());
    std::vector<std::string> names;
    for (auto& name : *entries) {
        if (name.size() < 5 || !name.ends_with(".json")) continue;
        if (core::isDirectory(dir + "/" + name)) continue;
        names.push_back(std::move(name));
    }
    for (const auto& name : names) {
        auto text = core::readFile(dir + "/" + name, core::kRecordFileLimit);
        if (!text) continue;
        auto value = core::json::parseGeneric(*text);
        if (!value || !value->is_object()) continue;
        runs.push_back(std::move(*value));
    }
    return runs;
}

// A member's text, or empty when it is missing or not a string.
std::string textOf(const nlohmann::json& obj, std::string_view key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int handleExportCoverage(Invocation& ctx, const Args& args) {
    ExportFlags f;
    if (!parseExportFlags(ctx, args, "export coverage", "Export coverage data in various formats", "json",
                          "Output format (json|yaml|md)", f))
        return 1;
    auto loaderOr = resolveAndLoadProject(ctx, f.projectPath);
    if (!loaderOr) return loaderOr.error();
    auto& loader = *loaderOr;
    auto runs = readRunRecords(loader.paths().runsDir());
    if (!runs) {
        err(ctx, fmt::format("Error: failed to read analysis runs: {}\n", runs.error().message()));
        return 3;
    }

    Output o;
    if (!o.open(ctx, f.out)) return 3;
    if (f.format == "md") {
        std::string text = fmt::format("# Analysis Coverage Report\n\nTotal analysis runs: {}\n\n", runs->size());
        if (runs->empty()) {
            text += "No analysis runs found.\n";
        } else {
            text += "## Analysis Runs\n\n";
            for (std::size_t i = 0; i < runs->size(); ++i) {
                const auto& r = (*runs)[i];
                std::string scopeKind;
                if (auto it = r.find("scope"); it != r.end() && it->is_object()) scopeKind = textOf(*it, "kind");
                text += fmt::format("### Run {}\n\n- **Run ID**: `{}`\n- **Timestamp**: {}\n- **Scope**: {}\n\n", i + 1,
                                    textOf(r, "runId"), textOf(r, "timestamp"), scopeKind);
            }
        }
        o.write(core::terminalSafe(text));
    } else {
        core::JsonWriter w(f.format == "yaml" ? 0 : 2);
        w.beginObject();
        w.key("analysisRuns");
        w.beginArray();
        for (const auto& r : *runs) w.value(r);
        w.endArray();
        w.key("totalRuns");
        w.integer(static_cast<std::int64_t>(runs->size()));
        w.endObject();
        if (!w.ok()) {
            err(ctx, "Error: failed to encode JSON: json: unsupported value: NaN or infinity\n");
            return 3;
        }
        if (f.format == "yaml") {
            // The YAML export carries exactly the JSON export's data.
            auto doc = yamlDocument(ctx, w.str(), YamlKeys::AsIs);
            if (!doc) return 3;
            o.write(*doc);
        } else {
            w.str().push_back('\n');
            o.write(w.str());
        }
    }
    return o.finish();
}

// The PDF report: the Markdown report's statistics and signals, with charts and
// the signals grouped by scene in story order (the story file's scene ids and
// titles only; when it cannot be read the scenes follow the order in which the
// signals name them).
int writePdfReport(Invocation& ctx, project::Loader& loader, const feedback::FeedbackState& index, const std::string& out) {
    auto outline = report::ReadStoryOutline(loader.ResolveStoryJSON());
    if (!outline)
        err(ctx, fmt::format("Warning: scenes are listed in the order the signals name them: {}\n", outline.error().message()));
    std::string name = std::filesystem::path(loader.ProjectPath()).filename().string();
    if (outline && !outline->title.empty()) name = outline->title;
    const auto present = feedback::LoadPresent(loader.ResolveStoryJSON(), loader.paths().zarnoDir());
    auto data = report::fromIndex(index, entriesByFirstSeen(index), outline ? &*outline : nullptr, name, &present);
    data.writer = report::writerStatsOf(loader.ResolveStoryJSON());
    if (auto fonts = report::CheckFonts(); !fonts) {  // before the output file is created
        err(ctx, fmt::format("Error: failed to render PDF report: {}\n", fonts.error().message()));
        return 3;
    }
    Output o;
    if (!o.open(ctx, out)) return 3;
    auto rendered = report::WritePdf(data, [&](std::string_view chunk) {
        o.write(chunk);
        return true;
    });
    const int rc = o.finish();
    if (!rendered) {
        err(ctx, fmt::format("Error: failed to render PDF report: {}\n", rendered.error().message()));
        return 3;
    }
    return rc;
}

int handleExportReport(Invocation& ctx, const Args& args) {
    ExportFlags f;
    if (!parseExportFlags(ctx, args, "export report", "Export analysis report in various formats", "md",
                          "Output format (md|pdf)", f))
        return 1;
    auto loaderOr = resolveAndLoadProject(ctx, f.projectPath);
    if (!loaderOr) return loaderOr.error();
    auto& loader = *loaderOr;
    auto indexOr = loadFeedback(ctx, loader);
    if (!indexOr) return indexOr.error();
    auto& index = *indexOr;

    // A PDF when the flag asks for one, or when "--format pdf" (taken out before
    // the flags) does and the flag was left alone.
    if (f.formatFlag == "pdf" || (!f.formatFlagSet && ctx.format == "pdf")) return writePdfReport(ctx, loader, index, f.out);

    // Any other format gives the Markdown report: the current signals and
    // their counts, then those no longer detected, apart and uncounted.
    const auto present = feedback::LoadPresent(loader.ResolveStoryJSON(), loader.paths().zarnoDir());
    const auto split = feedback::SplitByCurrency(entriesByFirstSeen(index), present);
    const feedback::Statistics st = feedback::StatisticsOf(split.current);
    std::string text = fmt::format("# Oru Report\n\nGenerated at: {}\n\n## Statistics\n\n**Total Signals**: {}\n\n",
                                   core::formatRfc3339(index.generatedAt), st.total);
    const std::pair<const char*, const std::map<std::string, std::int64_t>*> sections[] = {
        {"### By State\n\n", &st.byState}, {"### By Severity\n\n", &st.bySeverity}, {"### By Domain\n\n", &st.byDomain}};
    for (const auto& [heading, counts] : sections) {
        if (counts->empty()) continue;
        text += heading;
        for (const auto& [k, v] : *counts) text += fmt::format("- **{}**: {}\n", k, v);
        text += "\n";
    }
    text += "## Signals\n\n";
    auto signalSection = [&](std::size_t i, const feedback::SignalEntry& e, const feedback::Gone* gone) {
        fmt::format_to(std::back_inserter(text),
                       "### Signal {}: {}\n\n- **State**: {}\n- **Severity**: {}\n- **Domain**: {}\n- **Message**: {}\n"
                       "- **First Seen**: {}\n- **Last Event**: {}\n- **Event Count**: {}\n",
                       i + 1, e.signalId, e.state, e.severity, e.domain, e.message, core::formatRfc3339(e.firstSeen),
                       core::formatRfc3339(e.lastEvent), e.eventCount);
        if (!e.scope.kind.empty()) text += "- **Scope**: " + e.scope.kind + "\n";
        if (gone) text += "- **No Longer Detected**: " + gone->reason() + "\n";
        text += "\n";
    };
    if (split.current.empty()) text += "No signals found.\n";
    for (std::size_t i = 0; i < split.current.size(); ++i) signalSection(i, *split.current[i], nullptr);
    if (!split.gone.empty()) {
        text += fmt::format("{}## No Longer Detected\n\n{} signal(s) kept until resolved or archived, not counted in the "
                            "statistics above.\n\n",
                            split.current.empty() ? "\n" : "", split.gone.size());
        for (std::size_t i = 0; i < split.gone.size(); ++i)
            signalSection(i, *split.gone[i].first, &split.gone[i].second);
    }

    // A Markdown report is read on a terminal as often as in an editor.
    Output o;
    if (!o.open(ctx, f.out)) return 3;
    o.write(core::terminalSafe(text));
    return o.finish();
}

}  // namespace

int HandleExport(Invocation& ctx, const Args& args) {
    static constexpr Subcommand kSubcommands[] = {
        {"signals", handleExportSignals},
        {"coverage", handleExportCoverage},
        {"report", handleExportReport},
    };
    return dispatchSubcommand(ctx, args, kSubcommands,
                              "Error: export command requires a subcommand\nUsage: zarno-oru export <signals|coverage|report> [flags]\n",
                              1);
}

}  // namespace cli
