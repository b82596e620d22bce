// `read [flags] [project]`: a table read of the project's story from the
// command line. It rebuilds a reading plan (composition.json) that is older
// than the story, voices the plan line by line in reading order (characters
// in their cast voices, the narrator for action, scene headings, transitions
// and centered text), shows a progress bar on a terminal, and saves the read
// under audio/table-reads/<ms>/ (clips, tracks, full mix, sequence, manifest).
//
// SIGINT or SIGTERM stops it between lines: what was read so far is saved as a
// read whose manifest says "cancelled" (exit 130); a second signal abandons
// that save too, and nothing half-written stays behind under a real name.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "cli/entry.h"
#include "cli/output.h"
#include "cli/project_args.h"
#include "core/flags.h"
#include "core/fs.h"
#include "core/json_parse.h"
#include "core/process.h"
#include "media/batch.h"
#include "media/casting.h"
#include "media/reading.h"
#include "media/voicing.h"
#include "mixing/table_read.h"
#include "speech/fallback.h"
#include "speech/profile.h"
#include "tools/executor.h"
#include "workflow/media_registry.h"

namespace cli {

namespace {

constexpr int kExitCancelled = 130;

struct ReadFlags {
    bool offline = false;
    bool noHeadings = false, noTransitions = false, noCentered = false, noLyrics = false;
    std::string toolsPath;
    std::string language = "en";
};

// Stops the read on SIGINT/SIGTERM: the signals are taken by one thread
// (sigwait), which cancels the voicing on the first and the save on the
// second. Children run in their own process groups, so a Ctrl-C on the
// terminal reaches only this process.
class Interrupts {
public:
    Interrupts() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGUSR1);  // wakes the thread when the read is over
        ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
        thread_ = std::thread([this] {
            for (;;) {
                int sig = 0;
                if (::sigwait(&set_, &sig) != 0) continue;
                if (sig == SIGUSR1 && stopping_.load()) return;
                if (sig == SIGUSR1) continue;
                const int n = ++count_;
                if (n == 1 && voicing_) voicing_->cancel();
                if (n >= 2 && saving_) saving_->cancel();
            }
        });
    }
    ~Interrupts() {
        stopping_ = true;
        ::pthread_kill(thread_.native_handle(), SIGUSR1);
        thread_.join();
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    void watch(std::shared_ptr<core::Context> voicing, std::shared_ptr<core::Context> saving) {
        voicing_ = std::move(voicing);
        saving_ = std::move(saving);
    }
    int count() const { return count_.load(); }

private:
    sigset_t set_{}, old_{};
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> count_{0};
    std::shared_ptr<core::Context> voicing_, saving_;
};

std::string clock(std::chrono::seconds s) {
    const long long t = s.count();
    if (t >= 3600) return fmt::format("{}:{:02}:{:02}", t / 3600, t / 60 % 60, t % 60);
    return fmt::format("{}:{:02}", t / 60, t % 60);
}

// The progress bar on a terminal: n/N, elapsed, an estimate of what is left.
class ProgressBar {
public:
    explicit ProgressBar(Invocation& ctx, bool show) : ctx_(ctx), show_(show), start_(std::chrono::steady_clock::now()) {}
    void update(std::size_t done, std::size_t total, std::string_view status) {
        if (!show_ || total == 0) return;
        using namespace std::chrono;
        const auto elapsed = duration_cast<seconds>(steady_clock::now() - start_);
        constexpr std::size_t kWidth = 24;
        const std::size_t filled = done * kWidth / total;
        std::string line = "\r\x1b[K[" + std::string(filled, '#') + std::string(kWidth - filled, '-') + "] " +
                           fmt::format("{}/{} lines  {} elapsed", done, total, clock(elapsed));
        if (done > 0 && done < total) {
            const auto left = seconds(elapsed.count() * static_cast<long long>(total - done) / static_cast<long long>(done));
            line += ", about " + clock(left) + " left";
        }
        if (status == "failed") line += "  (a line failed)";
        std::fputs(line.c_str(), ctx_.err);
        std::fflush(ctx_.err);
        drawn_ = true;
    }
    void finish() {
        if (drawn_) std::fputs("\n", ctx_.err);
        drawn_ = false;
    }

private:
    Invocation& ctx_;
    bool show_;
    std::chrono::steady_clock::time_point start_;
    bool drawn_ = false;
};

// The built-in offline voices other than the narrator's, as the companion
// lists them ("voice list --json").
core::Result<std::vector<std::string>> offlineVoices(const std::shared_ptr<core::Context>& ctx, const std::string& tools) {
    core::ProcessOptions opts;
    opts.ctx = ctx;
    opts.maxOutput = 1 << 20;
    auto res = core::runProcess({tools, "voice", "list", "--json"}, opts);
    if (!res || res->exitCode != 0) return core::fail("list the offline voices: " + (res ? res->statusText() : res.error().message()));
    auto v = core::json::parseValue(res->out);
    std::vector<std::string> out;
    const core::Map* top = v ? v->asMap() : nullptr;
    auto it = top ? top->find("profiles") : decltype(top->end()){};
    const core::List* list = top && it != top->end() ? it->second.asList() : nullptr;
    if (!list) return core::fail("list the offline voices: unexpected output");
    for (const auto& p : *list) {
        const core::Map* m = p.asMap();
        if (!m) continue;
        const std::string id = core::StringAt(*m, "id"), provider = core::StringAt(*m, "provider");
        if (provider == "espeak-ng" && id != "narrator") out.push_back(id);
    }
    if (out.empty()) return core::fail("list the offline voices: none found");
    return out;
}

// --offline: every voice is the offline one. Cast profiles that are offline
// already stay; the others, and speaking characters without a cast, get the
// built-in offline voices in turn (distinct while unused ones remain); the
// narrator keeps an offline profile or gets "narrator". Nothing is written to
// the project.
core::Status offlineCasting(const std::shared_ptr<core::Context>& ctx, const std::string& tools,
                            const std::vector<media::CompositionEvent>& plan, const media::StoryElements& elements,
                            std::map<std::string, std::string>& casting, std::string& narrator) {
    std::map<std::string, bool> offline;  // profile -> resolves to the offline voice
    auto isOffline = [&](const std::string& profile) {
        if (profile.empty()) return false;
        auto [it, fresh] = offline.emplace(profile, false);
        if (fresh) {
            auto p = speech::resolveVoiceProfileConfig(ctx, profile, tools);
            it->second = p && p->Provider == "espeak-ng";
        }
        return it->second;
    };
    auto voices = offlineVoices(ctx, tools);
    if (!voices) return core::fail(voices.error());
    std::vector<std::string> speakers;
    for (const auto& ev : plan) {
        auto el = elements.find(ev.elementId);
        if (el == elements.end() || el->second.characterId.empty()) continue;
        if (std::find(speakers.begin(), speakers.end(), el->second.characterId) == speakers.end())
            speakers.push_back(el->second.characterId);
    }
    std::vector<std::string> used;
    for (const auto& id : speakers)
        if (auto c = casting.find(id); c != casting.end() && isOffline(c->second)) used.push_back(c->second);
    std::vector<std::string> pool;
    for (const auto& v : *voices)
        if (std::find(used.begin(), used.end(), v) == used.end()) pool.push_back(v);
    for (const auto& v : *voices)
        if (std::find(pool.begin(), pool.end(), v) == pool.end()) pool.push_back(v);
    std::size_t next = 0;
    for (const auto& id : speakers) {
        auto c = casting.find(id);
        if (c != casting.end() && isOffline(c->second)) continue;
        casting[id] = pool[next++ % pool.size()];
    }
    if (!isOffline(narrator)) narrator = "narrator";
    return {};
}

}  // namespace

int HandleRead(Invocation& ctx, const Args& argsIn) {
    auto [projectFlag, args] = extractProjectFormatFlags(ctx, argsIn);
    ReadFlags f;
    core::FlagSet fs("read", "Voice a table read of the project's story (audio/table-reads/<ms>/)");
    fs.boolFlag("offline", &f.offline, false, "read every line with the offline voice (espeak-ng); no voice service is asked");
    fs.boolFlag("no-headings", &f.noHeadings, false, "the narrator does not read scene headings");
    fs.boolFlag("no-transitions", &f.noTransitions, false, "the narrator does not read transitions (CUT TO:)");
    fs.boolFlag("no-centered", &f.noCentered, false, "the narrator does not read centered text");
    fs.boolFlag("no-lyrics", &f.noLyrics, false, "lyrics are not sung by their singer");
    fs.stringFlag("zarno-tools-path", &f.toolsPath, "", "path to zarno-tools (default: $ZARNO_TOOLS_PATH, beside zarno-oru, then PATH)");
    fs.stringFlag("language", &f.language, "en", "language of the read");
    fs.setOutput(ctx.err);
    // Flags may follow the project path: parse them wherever they stand.
    std::vector<std::string> flagArgs, positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() > 1 && a[0] == '-') {
            flagArgs.push_back(a);
            const bool takesValue = (a == "--zarno-tools-path" || a == "-zarno-tools-path" || a == "--language" ||
                                     a == "-language");
            if (takesValue && i + 1 < args.size()) flagArgs.push_back(args[++i]);
        } else {
            positional.push_back(a);
        }
    }
    auto rest = fs.parse(flagArgs);
    if (!rest) return rest.error().is(core::kFlagHelpRequested) ? 0 : 1;
    if (positional.size() > 1) {
        err(ctx, "Error: read takes one project path\n");
        return 1;
    }
    if (!positional.empty()) projectFlag = positional[0];
    auto loader = resolveAndLoadProject(ctx, projectFlag);
    if (!loader) return loader.error();
    const std::string project = loader->ProjectPath();
    const std::string tools = f.toolsPath.empty() ? tools::DefaultToolsPath() : f.toolsPath;

    media::ReadOptions opts;
    opts.headings = !f.noHeadings;
    opts.transitions = !f.noTransitions;
    opts.centered = !f.noCentered;
    opts.lyrics = !f.noLyrics;

    Interrupts interrupts;
    auto voicingCtx = core::Context::background()->withCancel();
    auto savingCtx = core::Context::background()->withCancel();
    interrupts.watch(voicingCtx, savingCtx);

    auto elements = media::loadStoryElements(project);
    if (!elements) {
        err(ctx, "Error: " + elements.error().message() + "\n");
        return 2;
    }
    // A reading plan made from an earlier story is rebuilt from the story:
    // reading it would leave renamed scenes silent and new ones out.
    const bool hadPlan = core::pathExists(project + "/composition.json");
    // Stopped before the first line: nothing to save.
    auto stoppedEarly = [&]() {
        err(ctx, "Error: table read cancelled before the first line; nothing saved\n");
        return kExitCancelled;
    };
    auto rebuilt = media::refreshComposition(voicingCtx, project, tools, /*buildWhenMissing=*/true);
    if (!rebuilt && interrupts.count() > 0) return stoppedEarly();
    if (!rebuilt) {
        err(ctx, "Error: " + rebuilt.error().message() + "\n");
        return 2;
    }
    if (*rebuilt && !ctx.quiet)
        err(ctx, hadPlan ? "composition.json was made from an earlier story: rebuilt (zarno-tools composition build)\n"
                         : "no composition.json yet: built (zarno-tools composition build)\n");
    auto comp = media::loadComposition(project);
    if (!comp) {
        err(ctx, "Error: " + comp.error().message() + "\n");
        return 2;
    }
    if (auto planned = media::parseComposition(*comp)) {
        double total = 0;
        for (const auto& e : *planned) total += std::max(e.durationMs, 0.0);
        if (auto st = media::checkReadLimits(planned->size(), total); !st) {
            err(ctx, "Error: " + st.error().message() + "\n");
            return 2;
        }
    }
    auto plan = media::readingPlan(*comp, opts, &*elements);
    if (!plan) {
        err(ctx, "Error: " + plan.error().message() + "\n");
        return 2;
    }

    media::VoicePlanInput in;
    in.plan = std::move(*plan);
    in.elements = &*elements;
    in.opts = opts;
    in.language = f.language;
    in.casting = media::loadFullCastingMap(project);
    if (auto n = media::readNarratorFromInfo(project)) in.narratorProfile = *n;
    media::NodeEnv env;
    env.fallbackProject = project;
    env.toolsPath = tools;
    if (ctx.verbose)
        env.log = [&ctx](std::string_view level, std::string_view message,
                         const std::vector<std::pair<std::string, std::string>>& attrs) {
            if (level == "debug") return;
            std::string line = std::string(level) + ": " + std::string(message);
            for (const auto& [k, v] : attrs) line += " " + k + "=" + v;
            err(ctx, line + "\n");
        };

    speech::FallbackResolver resolver;
    speech::ProbeMap probes;
    if (f.offline) {
        if (auto st = offlineCasting(voicingCtx, tools, in.plan, *elements, in.casting, in.narratorProfile); !st) {
            if (interrupts.count() > 0) return stoppedEarly();
            err(ctx, "Error: " + st.error().message() + "\n");
            return 2;
        }
    } else {
        // The cast's services are checked before the first line, as the
        // table-read workflow does; a line whose service fails later gets one
        // substitute from the fallback order.
        auto preflight = speech::PreflightProviders(voicingCtx, in.casting, tools, env.factory());
        if (interrupts.count() > 0) return stoppedEarly();
        if (!preflight.Errors.empty()) {
            std::string joined;
            for (const auto& e : preflight.Errors) joined += (joined.empty() ? "" : "; ") + e;
            err(ctx, "Error: " + joined + "\n");
            return 2;
        }
        resolver.FallbackOrder = speech::DefaultFallbackOrder();
        resolver.ToolsPath = tools;
        probes = resolver.CheckAllAvailability(voicingCtx);
        in.resolver = &resolver;
        in.probes = &probes;
    }

    ProgressBar bar(ctx, !ctx.quiet && ::isatty(::fileno(ctx.err)));
    in.progress = [&bar](std::size_t done, std::size_t total, const media::CompositionEvent&, std::string_view status) {
        bar.update(done, total, status);
    };
    bar.update(0, media::countVoicedLines(in), "");
    auto voiced = media::voicePlan(voicingCtx, env, in);
    bar.finish();
    if (!voiced) {
        if (interrupts.count() == 0) {
            err(ctx, "Error: " + voiced.error().message() + "\n");
            return 2;
        }
        voiced = media::VoicedPlan{};
        voiced->cancelled = true;
    }
    const bool cancelled = voiced->cancelled || interrupts.count() > 0;
    if (cancelled && !ctx.quiet) err(ctx, "Stopping: saving what was read so far...\n");

    mixing::SaveOptions so;
    so.read = opts;
    so.status = cancelled ? "cancelled" : "completed";
    if (cancelled) so.limit = voiced->reached;
    auto saved = mixing::saveTableReadWithSequence(project, voiced->dialogue, voiced->narration, *elements, *comp,
                                                   voiced->failed, savingCtx, so);
    if (!saved) {
        if (interrupts.count() >= 2) {
            err(ctx, "Error: table read cancelled; nothing saved\n");
            return kExitCancelled;
        }
        err(ctx, "Error: save table read: " + saved.error().message() + "\n");
        return 3;
    }
    const std::string rel = "audio/table-reads/" + std::to_string(saved->timestamp);
    workflow::MediaAsset asset;
    asset.type = "table-read";
    asset.path = rel + "/full-mix.mp3";
    asset.format = "mp3";
    asset.context = {{"manifestPath", core::Value(rel + "/manifest.json")}};
    if (auto id = workflow::AppendAsset(project, std::move(asset)); !id)
        err(ctx, "Warning: media registry not updated: " + id.error().message() + "\n");

    // The files of the read, from its manifest's track list.
    std::vector<std::string> tracks;
    if (auto text = core::readFile(saved->manifestPath, core::kRecordFileLimit))
        if (auto v = core::json::parseValue(*text); v && v->asMap())
            if (auto it = v->asMap()->find("tracks"); it != v->asMap()->end() && it->second.asList())
                for (const auto& t : *it->second.asList())
                    if (const core::Map* m = t.asMap()) tracks.push_back(saved->dir + "/tracks/" + core::StringAt(*m, "filename"));

    const std::size_t voicedLines = voiced->dialogue.size() + voiced->narration.size();
    if (ctx.format == "json") {
        int rc = writeJsonEnvelope(ctx, "read", 0, [&](core::JsonWriter& w) {
            w.beginObject();
            w.member("failedLines", static_cast<long long>(voiced->failed.size()));
            w.member("fullMix", saved->mixPath);
            w.member("lines", static_cast<long long>(voiced->total));
            w.member("manifest", saved->manifestPath);
            w.member("status", so.status);
            w.key("tracks");
            w.stringList(tracks, false);
            w.member("voicedLines", static_cast<long long>(voicedLines));
            w.endObject();
        });
        if (rc != 0) return rc;
    } else {
        std::string text = fmt::format("Table read {}: {} of {} lines voiced", so.status, voicedLines, voiced->total);
        if (!voiced->failed.empty()) text += fmt::format(", {} failed", voiced->failed.size());
        text += "\n  full mix: " + saved->mixPath + "\n";
        for (const auto& t : tracks) text += "  track:    " + t + "\n";
        text += "  manifest: " + saved->manifestPath + "\n";
        out(ctx, text);
    }
    return cancelled ? kExitCancelled : 0;
}

}  // namespace cli
