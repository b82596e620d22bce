// The dialogue batch of a table read over a local fake speech service.
//
//   BM_DialogueBatch/N      the "process-dialogue-batch" node over a composition
//                           of N dialogue lines (20 per scene, 4 characters on
//                           2 voice profiles) against a fake that answers at
//                           once with a 1-second MP3 clip: preflight (profile
//                           resolution through a stand-in zarno-tools script,
//                           provider probes), one probe round of the fallback
//                           order, then every line. Counters: peak RSS growth
//                           of the process against the audio the batch holds.
//   BM_DirectGenerate/N     the floor: N synthesis calls of the same lines on
//                           one adapter against the same fake.
//   BM_DialogueBatchWav/N   as BM_DialogueBatch with 1-second WAV clips, each
//                           normalised to MP3 by ffmpeg.
//
// MEDIA_BENCH_TRACE=1 prints the batch's log lines with the elapsed milliseconds.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "core/process.h"
#include "media/nodes.h"
#include "plexa/blackboard.h"
#include "speech/tts.h"
#include "support/loopback_server.h"
#include "workflow/node_executor.h"

namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A 1-second tone made by the real ffmpeg, in the given container.
std::string toneClip(const fs::path& dir, const std::string& ext) {
    const fs::path out = dir / ("tone." + ext);
    auto r = core::runProcess({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                               "sine=frequency=440:duration=1", "-ar", "22050", "-ac", "1", out.string()});
    if (!r || r->exitCode != 0) throw std::runtime_error("ffmpeg could not make the test tone");
    return readFile(out);
}

// The fake speech service: every synthesis answered at once with `clip`.
struct Fake {
    std::string clip;  // before the server: it outlives every answer
    testsupport::LoopbackServer server{testsupport::LoopbackOptions{.threads = 8, .record = false}};
    Fake() {
        server.post("/generate", [this](const httplib::Request&, httplib::Response& w) { w.set_content(clip, "audio/mpeg"); });
        server.get("/health", [](const httplib::Request&, httplib::Response& w) {
            w.set_content(R"({"model_loaded":true})", "application/json");
        });
        server.start();
    }
    std::string base() const { return server.base(); }
};

struct World {
    fs::path dir = fs::temp_directory_path() / ("media-bench-" + std::to_string(::getpid()));
    fs::path project = dir / "proj";
    Fake fake;
    std::string mp3, wav;

    World() {
        fs::create_directories(dir);
        mp3 = toneClip(dir, "mp3");
        wav = toneClip(dir, "wav");
        // Every hosted default points at a closed loopback port.
        const std::string closed = testsupport::closedURL();
        for (const char* v : {"ZARNO_TTS_VOICEBOX_ENDPOINT", "ZARNO_TTS_KITTENTTS_ENDPOINT", "ZARNO_TTS_OPENAI_ENDPOINT",
                              "ZARNO_TTS_ELEVENLABS_ENDPOINT", "ZARNO_TTS_SONRA_ENDPOINT"})
            ::setenv(v, closed.c_str(), 1);
        ::setenv("ZARNO_EDGE_TTS_BIN", (dir / "no-edge-tts").c_str(), 1);
        ::setenv("ZARNO_TTS_OFFLINE_FALLBACK", "0", 1);
        // zarno-tools' voice resolution: one profile file per id.
        const fs::path tool = dir / "zarno-tools";
        writeFile(tool, "#!/bin/sh\ncat \"" + (dir / "profiles").string() + "/$3.json\"\n");
        fs::permissions(tool, fs::perms::owner_all);
        for (const char* p : {"p1", "p2"})
            writeFile(dir / "profiles" / (std::string(p) + ".json"),
                      R"({"provider":"voicebox","providerVoiceId":")" + std::string(p) + R"(","endpoint":")" +
                          fake.base() + R"("})");
    }
    ~World() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // A story and composition of `lines` dialogue lines, 20 per scene.
    void makeProject(int lines) {
        fs::remove_all(project);
        std::string scenes, segments;
        const char* chars[] = {"ann", "ben", "cy", "di"};
        for (int s = 0; s * 20 < lines; ++s) {
            std::string els, evs;
            for (int i = s * 20; i < std::min(lines, s * 20 + 20); ++i) {
                const std::string id = "e" + std::to_string(i);
                const std::string sep = els.empty() ? "" : ",";
                els += sep + R"({"id":")" + id + R"(","type":"dialogue","characterId":")" + chars[i % 4] +
                       R"(","text":"Line number )" + std::to_string(i) + R"( of the read."})";
                evs += sep + R"({"elementType":"dialogue","elementId":")" + id + R"(","duration":1000})";
            }
            const std::string sid = "s" + std::to_string(s);
            scenes += std::string(scenes.empty() ? "" : ",") + R"({"id":")" + sid + R"(","index":)" +
                      std::to_string(s + 1) + R"(,"elements":[)" + els + "]}";
            segments += std::string(segments.empty() ? "" : ",") + R"({"sceneId":")" + sid + R"(","events":[)" + evs + "]}";
        }
        writeFile(project / "story/story.json",
                  R"({"schemaVersion":"1.0.0","story":{"id":"b","title":"B","scenes":[)" + scenes + "]}}");
        writeFile(project / "composition.json", R"({"segments":[)" + segments + "]}");
        int n = 0;
        for (const char* c : chars)
            writeFile(project / "assets/characters" / c / "casting.json",
                      std::string(R"({"voiceProfileId":"p)") + std::to_string(1 + (n++ % 2)) + "\"}");
    }
};

World& world() {
    static World* w = new World();
    return *w;
}

long maxRssKiB() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

void runBatch(benchmark::State& state, const std::string& clip) {
    World& w = world();
    w.fake.clip = clip;
    const int lines = static_cast<int>(state.range(0));
    w.makeProject(lines);
    workflow::NodeExecutor ex((w.dir / "zarno-tools").string());
    media::NodeEnv env;
    env.fallbackProject = w.project.string();
    env.toolsPath = (w.dir / "zarno-tools").string();
    if (std::getenv("MEDIA_BENCH_TRACE")) {
        static const auto t0 = std::chrono::steady_clock::now();
        env.log = [](std::string_view level, std::string_view msg, const std::vector<std::pair<std::string, std::string>>& attrs) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
            std::string line = std::to_string(ms) + " " + std::string(level) + " " + std::string(msg);
            for (const auto& [k, v] : attrs) line += " " + k + "=" + v;
            std::fprintf(stderr, "%s\n", line.c_str());
        };
    }
    media::installSpeechNodes(ex, env);
    auto reader = plexa::NewBlackboardReader({{}});
    const long rssBefore = maxRssKiB();
    std::size_t audio = 0;
    for (auto _ : state) {
        auto res = ex.RunNode(core::Context::background(), "process-dialogue-batch", *reader);
        if (!res) {
            state.SkipWithError(res.error().message().c_str());
            return;
        }
        audio = 0;
        for (const auto& e : *res)
            if (e.key == "dialogue_clips")
                for (const auto& [id, v] : *e.value.asMap()) audio += v.asBytes()->size();
    }
    state.counters["us_per_line"] = benchmark::Counter(static_cast<double>(lines) * 1e-6,
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
    state.counters["held_audio_MiB"] = audio / 1048576.0;
    state.counters["peak_rss_growth_MiB"] = (maxRssKiB() - rssBefore) / 1024.0;
}

void BM_DialogueBatch(benchmark::State& state) { runBatch(state, world().mp3); }
void BM_DialogueBatchWav(benchmark::State& state) { runBatch(state, world().wav); }

void BM_DirectGenerate(benchmark::State& state) {
    World& w = world();
    w.fake.clip = w.mp3;
    auto adapter = speech::NewTTSAdapter("voicebox", w.fake.base(), "");
    const int lines = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int i = 0; i < lines; ++i) {
            auto r = (*adapter)->Generate(core::Context::background(),
                                          {"Line number " + std::to_string(i) + " of the read.", "p1", "en", "", ""});
            benchmark::DoNotOptimize(r);
        }
    }
    state.counters["us_per_line"] = benchmark::Counter(static_cast<double>(lines) * 1e-6,
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

BENCHMARK(BM_DialogueBatch)->Arg(1200)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_DirectGenerate)->Arg(1200)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_DialogueBatchWav)->Arg(120)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
