// Speech synthesis overhead over a local fake service.
//
//   BM_GenerateOurs        one Voicebox synthesis through our adapter (JSON body,
//                          shared HTTP client, context, 50 MiB cap) against a
//                          fake that answers at once with a 1-second WAV clip.
//   BM_GenerateBareCurl    the floor: the same POST of the same body to the same
//                          fake with one reused bare libcurl handle.
//   BM_FallbackBatch100    100 segments whose own provider (Voicebox) is down
//                          (closed loopback port), each regenerated on the
//                          substitute (a KittenTTS-style fake): one probe round
//                          for the batch, then the segments. Counters give the
//                          health probes the fake received per batch.
#include <atomic>
#include <cmath>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "speech/adapters.h"
#include "speech/fallback.h"
#include "speech/segment.h"
#include "support/loopback_server.h"

namespace {

// A 1-second 22.05 kHz mono 16-bit WAV of a 440 Hz tone.
std::string oneSecondWav() {
    const uint32_t rate = 22050, n = rate;
    std::string w;
    auto u32 = [&](uint32_t v) { w.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { w.append(reinterpret_cast<const char*>(&v), 2); };
    w += "RIFF";
    u32(36 + n * 2);
    w += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    w += "data";
    u32(n * 2);
    for (uint32_t i = 0; i < n; ++i) u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(i * 2 * M_PI * 440 / rate))));
    return w;
}

// The fake speech service: every synthesis answered at once with a 1-second
// WAV clip; health probes counted.
struct Fake {
    std::string clip = oneSecondWav();
    std::atomic<int> healthCalls{0};
    testsupport::LoopbackServer server{testsupport::LoopbackOptions{.threads = 16, .record = false}};
    Fake() {
        server.post("/generate", [this](const httplib::Request&, httplib::Response& w) { w.set_content(clip, "audio/wav"); });
        server.get("/health", [this](const httplib::Request&, httplib::Response& w) {
            ++healthCalls;
            w.set_content(R"({"model_loaded":true,"model_name":"bench"})", "application/json");
        });
        server.start();
    }
    std::string base() const { return server.base(); }
};

Fake& fake() {
    static Fake* f = new Fake();  // serves until the process exits
    return *f;
}

const speech::TTSRequest kRequest{"The quick brown fox jumps over the lazy dog.", "narrator", "en", "", ""};

void BM_GenerateOurs(benchmark::State& state) {
    auto adapter = *speech::NewTTSAdapter("voicebox", fake().base(), "");
    auto ctx = core::Context::background();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = adapter->Generate(ctx, kRequest);
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            break;
        }
        bytes += r->Audio.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_GenerateOurs)->UseRealTime();

size_t collect(char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
}

void BM_GenerateBareCurl(benchmark::State& state) {
    const std::string url = fake().base() + "/generate";
    const std::string body =
        R"({"text":"The quick brown fox jumps over the lazy dog.","profile_id":"narrator","language":"en"})";
    CURL* e = curl_easy_init();
    curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
    std::string out;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    std::size_t bytes = 0;
    for (auto _ : state) {
        out.clear();
        if (curl_easy_perform(e) != CURLE_OK) {
            state.SkipWithError("curl failed");
            break;
        }
        bytes += out.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    curl_slist_free_all(h);
    curl_easy_cleanup(e);
}
BENCHMARK(BM_GenerateBareCurl)->UseRealTime();

void BM_FallbackBatch100(benchmark::State& state) {
    const std::string down = testsupport::closedURL();
    const std::string up = fake().base();
    speech::FallbackResolver resolver;
    resolver.FallbackOrder = {"kittentts", "voicebox"};
    resolver.NewAdapter = [&](const std::string& p, const std::string& ep, const std::string& key) {
        return speech::NewTTSAdapter(p, ep.empty() ? (p == "voicebox" ? down : up) : ep, key);
    };
    const speech::SegmentConfig own{*speech::NewTTSAdapter("voicebox", down, ""), "hero", "", "voicebox"};
    const int before = fake().healthCalls;
    std::int64_t batches = 0, fallbacks = 0;
    for (auto _ : state) {
        auto ctx = core::Context::background();
        auto probes = resolver.CheckAllAvailability(ctx);
        for (int i = 0; i < 100; ++i) {
            auto seg = speech::GenerateWithFallback(ctx, &resolver, probes, "e" + std::to_string(i), "dialogue", own,
                                                    kRequest, nullptr);
            if (seg && seg->fallbackProvider == "kittentts") ++fallbacks;
        }
        ++batches;
    }
    state.counters["probes_per_batch"] = static_cast<double>(fake().healthCalls - before) / static_cast<double>(batches);
    state.counters["fallbacks_per_batch"] = static_cast<double>(fallbacks) / static_cast<double>(batches);
}
BENCHMARK(BM_FallbackBatch100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
