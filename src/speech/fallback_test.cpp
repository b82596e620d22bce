#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/fd.h"
#include "speech/adapters.h"
#include "speech/fallback.h"
#include "speech/segment.h"
#include "support/speech_fakes.h"

namespace {

using namespace std::chrono_literals;
using speechtest::FakeService;
using speechtest::ScopedEnv;

// These texts are compared character for character, both inside tried() and in the preflight test,
// so a change of a hint's wording must be made here as well. A provider without an entry is listed
// by its bare name.
const std::map<std::string, std::string> kHints = {
    {"edge-tts", "Install edge-tts: pip install edge-tts (requires Python). No API key needed."},
    {"kittentts", "Start KittenTTS server: see ~/.zarno/docs/kittentts.md. Default port 8200."},
    {"kokoro", "Ensure the Kokoro MLX backend is running: zarno-tools mlx start kokoro."},
    {"openai", "Set ZARNO_TTS_OPENAI_KEY or configure OpenAI API key in ~/.zarno/keys.json."},
    {"voicebox", "Start Voicebox server (Qwen3-TTS): see ~/.zarno/docs/voicebox.md. Default port 8000."},
};

// Builds the whole expected error. Names are joined by a space alone, each followed by its hint if
// it has one: tried({"mystery"}) gives "no TTS provider available (tried: mystery)", while
// "kokoro" would be followed by a dash and its hint.
std::string tried(const std::vector<std::string>& names) {
    std::string s = "no TTS provider available (tried:";
    for (const auto& n : names) {
        s += " " + n;
        if (kHints.count(n)) s += " \u2014 " + kHints.at(n);
    }
    return s + ")";
}

// A loopback port that takes connections and never answers: it counts who came.
class ConnectionCounter {
public:
    // The socket is non-blocking so that accept() in connections() returns at once when nobody is
    // waiting, instead of hanging the test.
    ConnectionCounter() {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        // Zeroing leaves sin_port at 0, which asks the kernel for any free port; getsockname below
        // writes the chosen one back into this struct.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The order matters, as each call needs the one before it, and the chain stops at the
        // first failure. With a backlog of 64 the kernel completes connections by itself, so a
        // client can connect although nothing is accepting yet.
        if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), 64) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("ConnectionCounter: no loopback port");
        port_ = ntohs(a.sin_port);
    }
    ConnectionCounter(const ConnectionCounter&) = delete;
    ConnectionCounter& operator=(const ConnectionCounter&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Drains the backlog: each accepted socket lives for one turn of the loop, and an empty queue
    // makes accept() return -1, which ends it. Connections that arrived since the last call are
    // thus added to the earlier ones.
    int connections() {
        while (core::UniqueFd(::accept(fd_.get(), nullptr, nullptr))) ++count_;  // closed at once
        return count_;
    }

private:
    core::UniqueFd fd_;
    int port_ = 0;
    // Running total since construction, not the number found by the latest call.
    int count_ = 0;
};

TEST(Fallback, ResolveFallbackWalksThePriorityOrder) {
    ::unsetenv("ZARNO_TTS_OFFLINE_FALLBACK");
    // A provider absent from `available` counts as down, as the first case with its empty map
    // shows.
    struct Case {
        std::string preferred;
        std::map<std::string, bool> available;
        std::string resolved;  // empty: fails with `err`
        bool fallback;
        std::string err;
    };
    // The preferred name is tried first, then the standard order without repeating it: with
    // voicebox preferred it heads the list and is gone from the end. An unknown name such as
    // "mystery" is no error by itself; with kokoro down the walk reaches openai. "sonra" being up
    // does not help, since it is outside the standard order, whereas elevenlabs is accepted when
    // it is the preferred one.
    const std::vector<Case> cases = {
        {"", {}, "", false, tried({"edge-tts", "kittentts", "kokoro", "openai", "voicebox"})},
        {"voicebox", {{"voicebox", false}, {"edge-tts", true}}, "edge-tts", true, ""},
        {"voicebox", {{"voicebox", false}}, "", false, tried({"voicebox", "edge-tts", "kittentts", "kokoro", "openai"})},
        {"elevenlabs", {{"elevenlabs", true}, {"edge-tts", true}}, "elevenlabs", false, ""},
        {"mystery", {{"openai", true}, {"kokoro", false}}, "openai", true, ""},
        {"mystery", {{"sonra", true}}, "", false,
         tried({"mystery", "edge-tts", "kittentts", "kokoro", "openai", "voicebox"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preferred);
        auto r = speech::ResolveFallback(c.preferred, c.available);
        // An empty `resolved` marks a case that must fail. The loop then moves on, because a
        // failed result has no value for the checks below to read.
        if (c.resolved.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.err);
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        // Original keeps the name that was asked for even when another provider is chosen:
        // voicebox down and edge-tts up gives Original "voicebox", Resolved "edge-tts", Fallback
        // true.
        EXPECT_EQ(r->Original, c.preferred);
        EXPECT_EQ(r->Resolved, c.resolved);
        EXPECT_EQ(r->Fallback, c.fallback);
    }
}

// A probe that did get an answer. With false it stands for a service that replied but is not
// connected, which the resolver reports differently from a probe with no health at all.
speech::ProviderProbe healthy(bool connected) {
    speech::ProviderProbe p;
    p.Health = speech::TTSHealth{connected, false, "", "", ""};
    return p;
}

TEST(Fallback, ResolverPicksTheFirstHealthyProviderAndItsVoice) {
    ::unsetenv("ZARNO_TTS_OFFLINE_FALLBACK");
    // Left at its defaults, so it walks its own order of edge-tts, kittentts, openai and voicebox;
    // kokoro is not part of it.
    speech::FallbackResolver r;
    struct Case {
        std::string preferred, language;
        speech::ProbeMap probes;
        std::string provider, voice;
    };
    const std::vector<Case> cases = {
        {"elevenlabs", "es-MX", {{"elevenlabs", healthy(true)}, {"openai", healthy(true)}}, "elevenlabs", ""},
        {"elevenlabs", "es-MX", {{"openai", healthy(true)}}, "openai", "alloy"},
        {"elevenlabs", "es_MX", {{"kittentts", healthy(true)}}, "kittentts", "default"},
        {"voicebox", "en-GB", {{"voicebox", healthy(false)}, {"edge-tts", healthy(true)}}, "edge-tts", "en-US-AriaNeural"},
        {"voicebox", "DE", {{"edge-tts", healthy(true)}}, "edge-tts", "de-DE-KatjaNeural"},
        {"voicebox", "_", {{"edge-tts", healthy(true)}}, "edge-tts", "en-US-AriaNeural"},
        {"voicebox", "", {{"openai", healthy(true)}}, "openai", "alloy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preferred + " " + c.language);
        auto got = r.Resolve(c.preferred, c.language, c.probes);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->first, c.provider);
        EXPECT_EQ(got->second, c.voice);
    }

    // One map with each way of being unusable, so that a single message shows all the reasons:
    // elevenlabs and kittentts are missing from it, edge-tts has an error, openai has an empty
    // probe and voicebox answered without being connected.
    speech::ProbeMap down;
    down["voicebox"] = healthy(false);
    down["edge-tts"].Err = core::Error("create adapter: edge-tts: binary not found");
    down["edge-tts"].Health = speech::TTSHealth{true, false, "", "", ""};  // the error decides
    down["openai"] = speech::ProviderProbe{};
    auto e = r.Resolve("elevenlabs", "en", down);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(),
              "tts: all providers unavailable: elevenlabs(no probe) edge-tts(err: create adapter: edge-tts: binary not "
              "found) kittentts(no probe) openai(no health) voicebox(connected=false)");

    // The tag is cut at its first "-" or "_" and lower-cased, so "EN_us" gives "en". An empty tag
    // means English, but "_" is not empty: the part before the separator is, and it stays "".
    for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
             {"", "en"}, {"en-US", "en"}, {"EN_us", "en"}, {"fr", "fr"}, {"_", ""}, {"zh-Hans-CN", "zh"}})
        EXPECT_EQ(speech::normalizeLanguage(in), want) << in;
    // Providers with no voice list for the purpose get the literal "default", whatever the
    // language.
    EXPECT_EQ(speech::fallbackVoiceID("polly", "fr"), "default");
    EXPECT_EQ(speech::fallbackVoiceID("voicebox", "ja"), "default");
}

// A health endpoint that answers after `delay` and counts calls in flight.
struct HealthFarm {
    FakeService fast, slow;
    // Atomic because the destructor sets it on the test's thread while a handler of `slow` polls
    // it on a server thread.
    std::atomic<bool> release{false};
    HealthFarm() {
        fast.get("/health", [](const httplib::Request&, httplib::Response& w) {
            // Long enough for probes started together to overlap, which is what makes the peak of
            // calls in flight measurable.
            std::this_thread::sleep_for(300ms);
            w.set_content(R"({"model_loaded":true})", "application/json");
        });
        slow.get("/health", [this](const httplib::Request&, httplib::Response& w) {
            // 200 turns of 50 ms make 10 s, well past the probe deadline; polling in short steps
            // lets the handler leave soon after `release` is set.
            for (int i = 0; i < 200 && !release; ++i) std::this_thread::sleep_for(50ms);  // up to 10 s
            w.set_content(R"({"model_loaded":true})", "application/json");
        });
        fast.start();
        slow.start();
    }
    // The body runs before the members are destroyed, so a handler still waiting in `slow` is told
    // to finish before that server is torn down.
    ~HealthFarm() { release = true; }
    // Every provider is a Voicebox-style server; "slow" answers after 10 s.
    speech::AdapterFactory factory() {
        // The lambda holds `this`, so the farm must outlive the factory. Endpoint and key
        // arguments are ignored: the name alone picks the server, and "broken" fails before an
        // adapter exists.
        return [this](const std::string& name, const std::string&, const std::string&) -> core::Result<speech::AdapterPtr> {
            if (name == "broken") return core::fail("no such program");
            auto a = std::make_shared<speech::VoiceboxAdapter>();
            a->Endpoint = name == "slow" ? slow.base() : fast.base();
            return a;
        };
    }
};

TEST(Fallback, ProbesRunAtMostSixAtOnceAndStopAtTheirDeadline) {
    HealthFarm farm;
    std::vector<std::string> twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back("p" + std::to_string(i));
    twelve.push_back("p3");  // repeats are probed once

    auto start = std::chrono::steady_clock::now();
    auto avail = speech::CheckProviderAvailability(core::Context::background(), twelve, farm.factory());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);  // two waves of 300 ms, not twelve
    // Thirteen names went in, but the repeated "p3" shares one entry.
    EXPECT_EQ(avail.size(), 12u);
    for (const auto& [name, up] : avail) EXPECT_TRUE(up) << name;
    // Equality checks both sides: a higher peak would break the limit, a lower one would mean that
    // the slots are not all used.
    EXPECT_EQ(farm.fast.inFlightMax(), 6);
    EXPECT_EQ(farm.fast.calls().size(), 12u);

    start = std::chrono::steady_clock::now();
    // One name for each outcome: "slow" runs into the deadline, "broken" has no adapter, "p0"
    // answers in 300 ms. The failures must not spoil the result of p0.
    avail = speech::CheckProviderAvailability(core::Context::background(), {"slow", "broken", "p0"}, farm.factory());
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the slow probe was given its time, the upper one that it was cut
    // off near 3 s. That is below the 5 s the adapter's own health request allows, so the limit
    // comes from the probing.
    EXPECT_GT(took, 2900ms);
    EXPECT_LT(took, 4s);
    EXPECT_EQ(avail, (std::map<std::string, bool>{{"slow", false}, {"broken", false}, {"p0", true}}));

    // The detailed probe keeps the same bound and each probe's outcome.
    HealthFarm farm2;
    speech::FallbackResolver r;
    r.FallbackOrder = twelve;
    // Overwrites the repeated "p3" at the end, leaving thirteen different names and hence thirteen
    // probes.
    r.FallbackOrder.back() = "broken";
    r.NewAdapter = farm2.factory();
    auto probes = r.CheckAllAvailability(core::Context::background());
    EXPECT_EQ(farm2.fast.inFlightMax(), 6);
    ASSERT_EQ(probes.size(), 13u);
    EXPECT_TRUE(speech::probeHealthAvailable(&probes["p0"]));
    EXPECT_GE(probes["p0"].Duration, 300ms);
    ASSERT_TRUE(probes["broken"].Err);
    // The factory's own text is kept behind a "create adapter: " prefix, and such a probe has an
    // error but no health.
    EXPECT_EQ(probes["broken"].Err->message(), "create adapter: no such program");
    EXPECT_FALSE(probes["broken"].Health);
}

TEST(Fallback, PreflightProbesEachProfileWithItsOwnEndpointAndKey) {
    ::unsetenv("ZARNO_TTS_OFFLINE_FALLBACK");
    FakeService openai;
    // Answers 401 unless the key is the one in the narrator profile, so openai can be up only if
    // the probe used that profile's key.
    openai.get("/v1/models", [](const httplib::Request& r, httplib::Response& w) {
        if (r.get_header_value("Authorization") != "Bearer sk-good") {
            w.status = 401;
            return;
        }
        w.set_content(R"({"data":[{"id":"tts-1"}]})", "application/json");
    });
    openai.start();
    testsupport::TempDir dir;
    const std::string tool = dir / "zarno-tools";
    // A shell script plays the command-line tool. It accepts just "voice resolve <name>" and
    // prints the profile's JSON; for an unknown name it writes to stderr and exits with 1, and
    // both the status and that text reappear in the expected error below.
    testsupport::writeFile(tool, "#!/bin/sh\n[ \"$1 $2\" = \"voice resolve\" ] || exit 2\n"
                                 "f=\"" + dir.path() + "/profiles/$3.json\"\n"
                                 "[ -f \"$f\" ] || { echo \"unknown voice profile: $3\" >&2; exit 1; }\ncat \"$f\"\n");
    // The script is run as a program, so it needs the execute bit.
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    testsupport::writeFile(dir / "profiles/narrator.json",
                           R"({"provider":"openai","providerVoiceId":"alloy","endpoint":")" + openai.base() +
                               R"(","apiKey":"sk-good","voiceName":"Alloy","language":"en"})");
    testsupport::writeFile(dir / "profiles/hero.json",
                           R"({"provider":"voicebox","providerVoiceId":"h","endpoint":")" + speechtest::closedURL() +
                               R"(","apiKey":"","voiceName":"Hero"})");
    // Has a key but no provider. The errors are compared in full below, so the key turning up in
    // one would fail the test.
    testsupport::writeFile(dir / "profiles/blank.json", R"({"provider":"","apiKey":"sk-hidden"})");

    // Each pair is a cast member and a profile name. "hero" and "twin" share a profile, which is
    // kept once; "nobody" has an empty profile name and is passed over without an error.
    auto res = speech::PreflightProviders(core::Context::background(),
                                          {{"hero", "hero"}, {"villain", "villain"}, {"narrator", "narrator"},
                                           {"nobody", ""}, {"twin", "hero"}, {"odd", "blank"}},
                                          tool, nullptr);
    // Keyed by provider, not by profile or cast member.
    EXPECT_EQ(res.Availability, (std::map<std::string, bool>{{"openai", true}, {"voicebox", false}}));
    ASSERT_EQ(res.Fallbacks.size(), 2u);
    EXPECT_EQ(res.Fallbacks["openai"].Resolved, "openai");
    EXPECT_FALSE(res.Fallbacks["openai"].Fallback);
    // The hero's provider is down, so the one from the narrator's profile takes over.
    EXPECT_EQ(res.Fallbacks["voicebox"].Resolved, "openai");
    EXPECT_TRUE(res.Fallbacks["voicebox"].Fallback);
    EXPECT_EQ(res.Profiles.size(), 2u);
    EXPECT_EQ(res.Profiles["narrator"].APIKey, "sk-good");
    // The error for "blank" comes first although "villain" stands earlier in the cast above. Bad
    // profiles are collected here and do not stop the others from being probed.
    EXPECT_EQ(res.Errors, (std::vector<std::string>{
                              R"(profile "blank": voice profile "blank" resolved with empty provider)",
                              R"(profile "villain": resolve voice profile "villain": exit status 1: unknown voice profile: villain)"}));
    EXPECT_EQ(openai.calls().back().header("Authorization"), "Bearer sk-good");

    // A cast whose every provider is down fails with the provider's hint.
    res = speech::PreflightProviders(core::Context::background(), {{"hero", "hero"}}, tool, nullptr);
    EXPECT_EQ(res.Errors, (std::vector<std::string>{"provider \"voicebox\" unavailable: " + kHints.at("voicebox")}));
    // A failed choice still leaves an entry, with the wanted name in Original and an empty
    // Resolved.
    EXPECT_EQ(res.Fallbacks["voicebox"].Original, "voicebox");
    EXPECT_EQ(res.Fallbacks["voicebox"].Resolved, "");

    // With the offline voice on, the same cast passes: espeak-ng stands in.
    ScopedEnv on("ZARNO_TTS_OFFLINE_FALLBACK", "1");
    res = speech::PreflightProviders(core::Context::background(), {{"hero", "hero"}}, tool, nullptr);
    EXPECT_EQ(res.Errors, std::vector<std::string>{});
    // espeak-ng joins the map although no profile names it.
    EXPECT_EQ(res.Availability, (std::map<std::string, bool>{{"espeak-ng", true}, {"voicebox", false}}));
    EXPECT_EQ(res.Fallbacks["voicebox"].Resolved, "espeak-ng");
    EXPECT_TRUE(res.Fallbacks["voicebox"].Fallback);
}

// A segment whose own service is down: with the offline switch on, espeak-ng
// voices it; with the switch off every text stays as before.
TEST(Fallback, OfflineVoiceTakesOverWhenEveryServiceIsDown) {
    testsupport::TempDir dir;
    // Kept in a variable because the cancellation check at the end needs the same address for its
    // expected message.
    const std::string closed = speechtest::closedURL();
    ScopedEnv vb("ZARNO_TTS_VOICEBOX_ENDPOINT", closed);
    ScopedEnv kt("ZARNO_TTS_KITTENTTS_ENDPOINT", closed);
    ScopedEnv oa("ZARNO_TTS_OPENAI_ENDPOINT", closed);
    // Names a file that does not exist in the empty directory, so edge-tts cannot start.
    ScopedEnv edge("ZARNO_EDGE_TTS_BIN", dir / "no-edge-tts");
    // Temporary files land in this directory, which lets the test check afterwards that none were
    // left behind.
    ScopedEnv tmp("TMPDIR", dir.path());

    auto own = speech::NewTTSAdapter("voicebox", closed, "");
    ASSERT_TRUE(own);
    const speech::SegmentConfig cfg{*own, "hero-voice", "", "voicebox"};
    std::vector<std::string> logged;
    // Keeps level and message as one string, such as "warn tts: ...", and drops the extra fields,
    // so the checks depend on the wording alone.
    auto log = [&](std::string_view level, std::string_view msg, const std::vector<std::pair<std::string, std::string>>&) {
        logged.push_back(std::string(level) + " " + std::string(msg));
    };
    speech::FallbackResolver resolver;
    const speech::TTSRequest req{"- Where were you?", "hero-voice", "en-GB", "", ""};

    {
        // Bound to this block, so its setting is gone before the switch is turned on below.
        ScopedEnv off("ZARNO_TTS_OFFLINE_FALLBACK", "0");
        EXPECT_EQ(resolver.fallbackOrder(), (std::vector<std::string>{"edge-tts", "kittentts", "openai", "voicebox"}));
        auto probes = resolver.CheckAllAvailability(core::Context::background());
        auto seg = speech::GenerateWithFallback(core::Context::background(), &resolver, probes, "e1", "dialogue", cfg,
                                                req, log);
        ASSERT_TRUE(seg) << seg.error().message();
        // Having no provider left is not an error: the call succeeds with `skip` set, and one
        // segment without a voice need not end the batch.
        EXPECT_TRUE(seg->skip);
        EXPECT_EQ(logged, (std::vector<std::string>{"warn tts: skipping segment after fallback resolution failed"}));
    }

    ScopedEnv on("ZARNO_TTS_OFFLINE_FALLBACK", "1");
    // The same resolver object now gives a longer order, so the switch is read at each call and
    // not once at construction.
    EXPECT_EQ(resolver.fallbackOrder().back(), "espeak-ng");
    EXPECT_EQ(speech::ProviderPriority().back(), "espeak-ng");
    // Probed again, since the earlier map was made without espeak-ng.
    auto probes = resolver.CheckAllAvailability(core::Context::background());
    ASSERT_TRUE(speech::probeHealthAvailable(&probes["espeak-ng"]));
    logged.clear();
    auto seg = speech::GenerateWithFallback(core::Context::background(), &resolver, probes, "e1", "dialogue", cfg, req,
                                            log);
    ASSERT_TRUE(seg) << seg.error().message();
    ASSERT_FALSE(seg->skip);
    EXPECT_EQ(seg->fallbackProvider, "espeak-ng");
    EXPECT_EQ(seg->result->Format, "wav");
    // Decoding the audio and measuring it shows that there is real speech in it, not just a
    // header.
    EXPECT_GT(speechtest::decodedSeconds(seg->result->Audio), 0.5);
    EXPECT_EQ(logged, (std::vector<std::string>{"info tts: used fallback provider for dialogue segment"}));
    EXPECT_EQ(speechtest::listDir(dir.path()), std::vector<std::string>{});

    // A cancelled batch stops instead of falling back.
    auto ctx = core::Context::background()->withCancel();
    ctx->cancel();
    seg = speech::GenerateWithFallback(ctx, &resolver, probes, "e2", "dialogue", cfg, req, log);
    ASSERT_FALSE(seg);
    EXPECT_EQ(seg.error().message(),
              "generate dialogue speech for e2: voicebox: request failed: POST " + closed + "/generate: context canceled");
}

// The offline recipe with no keys: a hosted service without a key is
// unavailable without being asked. Every address the probes could reach is one
// loopback listener: the services' endpoints, and the proxy through which
// OpenAI's own https address would go.
TEST(Fallback, HostedProvidersWithoutAKeyAreNeverAsked) {
    ConnectionCounter listener;
    ScopedEnv el("ZARNO_TTS_ELEVENLABS_ENDPOINT", listener.url());
    ScopedEnv so("ZARNO_TTS_SONRA_ENDPOINT", listener.url());
    ScopedEnv oa("ZARNO_TTS_OPENAI_ENDPOINT", "");  // empty: OpenAI's own address
    // OpenAI's address cannot be pointed at the listener directly, but a request to it would have
    // to open a connection to this proxy and so be counted.
    ScopedEnv proxy("https_proxy", listener.url());
    // Cleared so that an exclusion list from the surrounding environment cannot send requests past
    // the proxy.
    ScopedEnv noProxy("no_proxy", "");
    ScopedEnv offline("ZARNO_TTS_OFFLINE_FALLBACK", "1");

    speech::FallbackResolver resolver;
    // A list set by hand is used as it stands: espeak-ng is not added although the switch is on,
    // hence four probes below.
    resolver.FallbackOrder = {"openai", "kokoro", "elevenlabs", "sonra"};
    const auto probes = resolver.CheckAllAvailability(core::Context::background());
    ASSERT_EQ(probes.size(), 4u);
    for (const auto& [name, probe] : probes) {
        SCOPED_TRACE(name);
        // The streamed text is evaluated only if the check fails, so an empty Err is not
        // dereferenced here.
        EXPECT_FALSE(probe.Err) << probe.Err->message();
        // A missing key is an answer, not a failure: health is present and says not connected.
        ASSERT_TRUE(probe.Health);
        EXPECT_FALSE(probe.Health->Connected);
    }
    // The same rule through the other entry point, which takes name, endpoint and key; the blank
    // endpoints leave the address to the environment set above.
    const auto available = speech::CheckTargetsAvailability(
        core::Context::background(), {{"elevenlabs", listener.url(), ""}, {"sonra", "", ""}, {"openai", "", ""}},
        nullptr);
    EXPECT_EQ(available, (std::map<std::string, bool>{{"elevenlabs", false}, {"openai", false}, {"sonra", false}}));
    // Must be read before the keyed probe below, because the count adds up over the listener's
    // life.
    EXPECT_EQ(listener.connections(), 0);

    // With a key the same probe goes out, so the count above could have seen one.
    auto keyed = speech::NewTTSAdapter("elevenlabs", "", "el-key");
    ASSERT_TRUE(keyed);
    (void)(*keyed)->Health(core::Context::background()->withTimeout(300ms));
    EXPECT_EQ(listener.connections(), 1);
}

}  // namespace
