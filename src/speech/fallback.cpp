/*
 * Finds out which speech providers answer and picks a substitute when the wanted one does not. One
 * path starts at PreflightProviders, which resolves a cast's profiles, probes their providers and
 * runs ResolveFallback for each. The other is FallbackResolver: CheckAllAvailability collects
 * probes, and Resolve then picks a provider and voice from them. Neither resolver probes anything
 * itself, so probing has to come first. Both paths share the bounded thread helper and the offline
 * switch, which is read from the environment on each call. Silence generation stands apart and
 * runs ffmpeg.
 */
#include "speech/fallback.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "core/flags.h"
#include "core/fs.h"
#include "core/process.h"
#include "speech/convert.h"
#include "speech/detail.h"
#include "speech/scratch.h"

namespace speech {

namespace {

using namespace std::chrono_literals;

// At most this many health probes are in flight at once, in every probe.
constexpr std::size_t kMaxParallelProbes = 6;
// The deadline runs from the moment a worker takes a target, not from the start of the batch, so
// targets waiting for a thread keep their full time.
constexpr auto kAvailabilityDeadline = 3s;
constexpr auto kResolverDeadline = 5s;
// Must equal the name NewTTSAdapter tests for and the keys of the hint and voice tables.
constexpr std::string_view kOfflineProvider = "espeak-ng";

// These hints end up in error messages. A provider without a row gets an empty hint, and
// PreflightProviders then puts a general one in its place.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kRemediation = {{
    {"edge-tts", "Install edge-tts: pip install edge-tts (requires Python). No API key needed."},
    {"kittentts", "Start KittenTTS server: see ~/.zarno/docs/kittentts.md. Default port 8200."},
    {"voicebox", "Start Voicebox server (Qwen3-TTS): see ~/.zarno/docs/voicebox.md. Default port 8000."},
    {"openai", "Set ZARNO_TTS_OPENAI_KEY or configure OpenAI API key in ~/.zarno/keys.json."},
    {"elevenlabs", "Set ZARNO_TTS_ELEVENLABS_KEY or configure ElevenLabs API key in ~/.zarno/keys.json."},
    {"polly", "Configure AWS credentials (aws configure) and set ZARNO_TTS_POLLY_REGION."},
    {"sonra", "Set ZARNO_TTS_SONRA_KEY or configure Sonra API key in ~/.zarno/keys.json."},
    {"kokoro", "Ensure the Kokoro MLX backend is running: zarno-tools mlx start kokoro."},
    {"espeak-ng", "Install espeak-ng (apt install espeak-ng) or set ZARNO_ESPEAK_NG_BIN."},
}};

using VoiceRow = std::vector<std::pair<std::string_view, std::string_view>>;
// Built on first use, which C++ makes thread-safe for a local static. Each row needs an "en"
// entry, because fallbackVoiceID falls back to it for languages the row lacks.
const std::map<std::string_view, VoiceRow>& fallbackVoices() {
    static const std::map<std::string_view, VoiceRow> table = {
        {"edge-tts",
         {{"en", "en-US-AriaNeural"},
          {"es", "es-ES-ElviraNeural"},
          {"fr", "fr-FR-DeniseNeural"},
          {"de", "de-DE-KatjaNeural"},
          {"zh", "zh-CN-XiaoxiaoNeural"},
          {"ja", "ja-JP-NanamiNeural"}}},
        {"openai", {{"en", "alloy"}, {"es", "alloy"}, {"fr", "alloy"}, {"de", "alloy"}, {"zh", "alloy"}, {"ja", "alloy"}}},
        {"kittentts", {{"en", "default"}}},
        {"voicebox", {{"en", "default"}}},
        {"espeak-ng", {{"en", "en"}, {"es", "es"}, {"fr", "fr"}, {"de", "de"}, {"zh", "cmn"}, {"ja", "ja"}}},
    };
    return table;
}

// Runs fn(i) for i in [0, n) on at most kMaxParallelProbes threads; returns when all are done.
template <typename Fn>
void forEachBounded(std::size_t n, Fn fn) {
    // The shared counter hands out each index exactly once. With n = 8, six workers take 0 to 5
    // and whichever finish first take 6 and 7. fn runs on several threads at once, so it must lock
    // what it shares, and it must not throw, since an exception leaving a thread ends the program.
    std::atomic<std::size_t> next{0};
    const std::size_t workers = std::min(n, kMaxParallelProbes);
    // Declared after the counter so that it is destroyed first: each jthread joins in its
    // destructor, which makes the function wait and keeps the captured references valid.
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            for (std::size_t i = next++; i < n; i = next++) fn(i);
        });
}

// An empty std::function would throw when called, so it is replaced by the standard factory.
AdapterFactory orDefault(const AdapterFactory& f) { return f ? f : AdapterFactory(NewTTSAdapter); }

// Lets callers pass a null context; their probes are then bound by the deadline alone.
std::shared_ptr<core::Context> base(const std::shared_ptr<core::Context>& ctx) {
    return ctx ? ctx : core::Context::background();
}

}  // namespace

// Only the exact text "1" switches it on; "true" or "yes" leave it off.
bool OfflineFallbackEnabled() {
    const char* v = std::getenv("ZARNO_TTS_OFFLINE_FALLBACK");
    return v && std::string_view(v) == "1";
}

std::vector<std::string> ProviderPriority() {
    std::vector<std::string> v{"edge-tts", "kittentts", "kokoro", "openai", "voicebox"};
    if (OfflineFallbackEnabled()) v.emplace_back(kOfflineProvider);
    return v;
}

// Unlike ProviderPriority this has no "kokoro", so a FallbackResolver offers kokoro as a
// substitute only when its own FallbackOrder lists it.
std::vector<std::string> DefaultFallbackOrder() {
    std::vector<std::string> v{"edge-tts", "kittentts", "openai", "voicebox"};
    if (OfflineFallbackEnabled()) v.emplace_back(kOfflineProvider);
    return v;
}

std::string providerRemediation(std::string_view provider) {
    for (const auto& [p, hint] : kRemediation)
        if (p == provider) return std::string(hint);
    return {};
}

// With Kind "dialogue" and three ids this reads "tts: all dialogue segments failed: no available
// provider (skipped 3 segments)".
std::string AllSegmentsFailedError::message() const {
    return fmt::format("tts: all {} segments failed: no available provider (skipped {} segments)", Kind,
                       SkippedIDs.size());
}

core::Result<FallbackResult> ResolveFallback(const std::string& preferred,
                                             const std::map<std::string, bool>& available) {
    // A name that was never probed counts as down. find is used because the map is const and has
    // no operator[].
    auto isUp = [&](const std::string& name) {
        auto it = available.find(name);
        return it != available.end() && it->second;
    };
    if (isUp(preferred)) return FallbackResult{preferred, preferred, false};
    // The list serves only the failure message; the set keeps a preferred provider that is also in
    // the priority list from being named twice.
    std::vector<std::string> tried;
    std::set<std::string> seen;
    if (!preferred.empty()) {
        tried.push_back(preferred);
        seen.insert(preferred);
    }
    // With "openai" preferred and only "kokoro" up, edge-tts and kittentts are passed over and the
    // result is {openai, kokoro, true}.
    for (const auto& name : ProviderPriority()) {
        if (seen.insert(name).second) tried.push_back(name);
        if (isUp(name)) return FallbackResult{preferred, name, true};
    }
    std::string msg = "no TTS provider available (tried:";
    for (const auto& name : tried) {
        msg += " " + name;
        if (auto hint = providerRemediation(name); !hint.empty()) msg += " \u2014 " + hint;
    }
    msg += ")";
    return core::fail(std::move(msg));
}

std::map<std::string, bool> CheckTargetsAvailability(const std::shared_ptr<core::Context>& ctx,
                                                     const std::vector<ProbeTarget>& targets,
                                                     const AdapterFactory& factory) {
    // Drop repeats, keeping the first occurrence's order.
    std::vector<ProbeTarget> distinct;
    for (const auto& t : targets) {
        // All three fields must match. One provider with two different keys stays as two targets,
        // as one key may work where the other fails.
        bool dup = std::any_of(distinct.begin(), distinct.end(), [&](const ProbeTarget& d) {
            return d.provider == t.provider && d.endpoint == t.endpoint && d.apiKey == t.apiKey;
        });
        if (!dup) distinct.push_back(t);
    }
    // This one factory is called from several threads at once, so a custom one must allow that.
    const AdapterFactory make = orDefault(factory);
    std::mutex mu;
    std::map<std::string, bool> out;
    forEachBounded(distinct.size(), [&](std::size_t i) {
        const ProbeTarget& t = distinct[i];
        auto pctx = base(ctx)->withTimeout(kAvailabilityDeadline);
        bool up = false;
        // A factory error, a null adapter and a failed health call all count as down; the reason
        // is not kept.
        if (auto adapter = make(t.provider, t.endpoint, t.apiKey); adapter && *adapter) {
            auto h = (*adapter)->Health(pctx);
            up = h && h->Connected;
        }
        pctx->cancel();
        // Locked only after the slow health call, so that probes do not wait for one another.
        std::lock_guard lock(mu);
        // operator[] starts a new entry at false, and the OR makes the order of arrival
        // irrelevant: if one key for a provider fails and another connects, the provider is up.
        out[t.provider] = out[t.provider] || up;
    });
    return out;
}

// The empty endpoint and key leave the choice to the factory; NewTTSAdapter fills in the default
// endpoint.
std::map<std::string, bool> CheckProviderAvailability(const std::shared_ptr<core::Context>& ctx,
                                                      const std::vector<std::string>& providers,
                                                      const AdapterFactory& factory) {
    std::vector<ProbeTarget> targets;
    targets.reserve(providers.size());
    for (const auto& p : providers) targets.push_back({p, "", ""});
    return CheckTargetsAvailability(ctx, targets, factory);
}

PreflightResult PreflightProviders(const std::shared_ptr<core::Context>& ctx,
                                   const std::map<std::string, std::string>& castingMap,
                                   const std::string& toolsPath, const AdapterFactory& factory) {
    PreflightResult res;
    // As a set, it makes a profile shared by several characters resolve just once. Characters
    // without a profile are left out.
    std::set<std::string> profileIDs;
    for (const auto& [character, profile] : castingMap)
        if (!profile.empty()) profileIDs.insert(profile);

    std::vector<std::string> providers;  // distinct, in the order found
    std::vector<ProbeTarget> targets;
    for (const auto& id : profileIDs) {
        // A profile that cannot be resolved is recorded as an error and the rest of the cast
        // carries on.
        auto p = resolveVoiceProfileConfig(ctx, id, toolsPath);
        if (!p) {
            res.Errors.push_back("profile " + core::quote(id) + ": " + p.error().message());
            continue;
        }
        // A profile without a provider is still returned in Profiles, but nothing is probed for
        // it.
        if (!p->Provider.empty()) {
            if (std::find(providers.begin(), providers.end(), p->Provider) == providers.end())
                providers.push_back(p->Provider);
            // Each profile is probed with the endpoint and key it will be used with.
            targets.push_back({p->Provider, p->Endpoint, p->APIKey});
        }
        // Must come last, because the move empties the fields that were copied into the target
        // above.
        res.Profiles.emplace(id, std::move(*p));
    }
    // With the offline voice switched on, it is probed too, so a cast whose
    // services are all down can still be voiced.
    if (!targets.empty() && OfflineFallbackEnabled()) targets.push_back({std::string(kOfflineProvider), "", ""});
    // Only the cast's own providers, plus the offline one if enabled, are probed, so substitutes
    // come from these alone. If a cast uses openai and elevenlabs and only openai answers, openai
    // stands in; edge-tts, not probed, counts as down.
    if (!targets.empty()) res.Availability = CheckTargetsAvailability(ctx, targets, factory);
    // The offline provider is not added to this list, so unless a profile names it, it gets no
    // fallback entry or error of its own.
    for (const auto& provider : providers) {
        auto fb = ResolveFallback(provider, res.Availability);
        if (fb) {
            res.Fallbacks[provider] = *fb;
            continue;
        }
        // The resolver's error lists every provider tried; here only the hint for the cast's own
        // provider is reported.
        std::string hint = providerRemediation(provider);
        if (hint.empty()) hint = "check provider configuration";
        res.Errors.push_back("provider " + core::quote(provider) + " unavailable: " + hint);
        // An empty Resolved marks a provider with no substitute, so each provider in the list has
        // an entry either way.
        res.Fallbacks[provider] = FallbackResult{provider, "", false};
    }
    return res;
}

// A service that answered but reports itself as not connected is unavailable, just like a missing
// probe.
bool probeHealthAvailable(const ProviderProbe* probe) {
    return probe && !probe->Err && probe->Health && probe->Health->Connected;
}

std::string normalizeLanguage(std::string_view language) {
    if (language.empty()) return "en";
    std::string s = detail::languageTag(language);
    // Without a "-" find gives npos and substr keeps the whole text. "pt_BR" becomes "pt-br" and
    // then "pt".
    return s.substr(0, s.find('-'));
}

// Tries the language's own voice, then the row's English one, then "default". For edge-tts,
// "pt_BR" gives "en-US-AriaNeural"; for espeak-ng, "zh-CN" gives "cmn"; kokoro has no row and
// gives "default".
std::string fallbackVoiceID(std::string_view provider, std::string_view language) {
    const auto& table = fallbackVoices();
    auto row = table.find(provider);
    if (row == table.end()) return "default";
    const std::string lang = normalizeLanguage(language);
    for (const auto& [l, v] : row->second)
        if (l == lang) return std::string(v);
    for (const auto& [l, v] : row->second)
        if (l == "en") return std::string(v);
    return "default";
}

std::vector<std::string> FallbackResolver::fallbackOrder() const {
    return FallbackOrder.empty() ? DefaultFallbackOrder() : FallbackOrder;
}

core::Result<AdapterPtr> FallbackResolver::newAdapter(const std::string& provider, const std::string& endpoint,
                                                      const std::string& apiKey) const {
    return NewAdapter ? NewAdapter(provider, endpoint, apiKey) : NewTTSAdapter(provider, endpoint, apiKey);
}

// Unlike CheckTargetsAvailability this keeps each probe's error and duration, which Resolve needs
// for its report. Results are stored by name, so a provider listed twice is probed twice and the
// last to finish is kept.
ProbeMap FallbackResolver::CheckAllAvailability(const std::shared_ptr<core::Context>& ctx) const {
    const auto order = fallbackOrder();
    std::mutex mu;
    ProbeMap out;
    forEachBounded(order.size(), [&](std::size_t i) {
        // Started before the adapter is made, so Duration includes any program lookup as well as
        // the health call.
        const auto start = std::chrono::steady_clock::now();
        auto pctx = base(ctx)->withTimeout(kResolverDeadline);
        ProviderProbe probe;
        auto adapter = newAdapter(order[i], "", "");
        if (!adapter) {
            probe.Err = core::Error::wrap("create adapter", adapter.error());
        } else {
            auto h = (*adapter)->Health(pctx);
            // Any health record is stored, even one that is not connected; Resolve tells the two
            // apart.
            if (h) probe.Health = *h;
            else probe.Err = h.error();
        }
        pctx->cancel();
        probe.Duration = std::chrono::steady_clock::now() - start;
        std::lock_guard lock(mu);
        out[order[i]] = std::move(probe);
    });
    return out;
}

core::Result<std::pair<std::string, std::string>> FallbackResolver::Resolve(const std::string& preferred,
                                                                            const std::string& language,
                                                                            const ProbeMap& probes) const {
    auto probeOf = [&](const std::string& name) -> const ProviderProbe* {
        auto it = probes.find(name);
        return it == probes.end() ? nullptr : &it->second;
    };
    // The empty voice id means no substitution took place, as fallbackVoiceID never returns one.
    // CheckAllAvailability probes only the fallback order, so a preferred provider outside it
    // counts as down unless the caller adds its probe.
    if (probeHealthAvailable(probeOf(preferred))) return std::pair<std::string, std::string>{preferred, ""};
    const auto order = fallbackOrder();
    for (const auto& name : order)
        if (probeHealthAvailable(probeOf(name))) return std::pair{name, fallbackVoiceID(name, language)};

    // The preferred provider comes first and is not repeated if the order holds it too.
    std::vector<std::string> report;
    if (!preferred.empty()) report.push_back(preferred);
    for (const auto& name : order)
        if (std::find(report.begin(), report.end(), name) == report.end()) report.push_back(name);
    std::string msg = "tts: all providers unavailable:";
    for (const auto& name : report) {
        // The error is tested before the health record, so it wins if a probe holds both. A
        // service that answered without being connected shows as "openai(connected=false)".
        const ProviderProbe* p = probeOf(name);
        if (!p) msg += " " + name + "(no probe)";
        else if (p->Err) msg += " " + name + "(err: " + p->Err->message() + ")";
        else if (p->Health) msg += " " + name + "(connected=" + (p->Health->Connected ? "true" : "false") + ")";
        else msg += " " + name + "(no health)";
    }
    return core::fail(std::move(msg));
}

core::Result<std::string> generateSilenceMP3(std::int64_t durationMs, const std::shared_ptr<core::Context>& ctx) {
    // Tested before looking for ffmpeg, so zero or negative padding succeeds with an empty string
    // even where ffmpeg is not installed.
    if (durationMs < 1) return std::string();
    const std::string bin = ffmpegBin();
    if (bin.empty()) return core::fail("ffmpeg not found; install ffmpeg to generate silence padding");
    auto out = ScratchFile::create("silence-*.mp3");
    if (!out) return core::fail(core::Error::wrap("create temp output", out.error()));
    core::ProcessOptions opts;
    opts.ctx = ctx;
    opts.maxOutput = 16 << 20;
    // Keeps full millisecond precision: 1500 gives "1.500" and 1 gives "0.001". fmt ignores the
    // locale here, so the decimal sign is a point, as ffmpeg expects.
    const std::string seconds = fmt::format("{:.3f}", static_cast<double>(durationMs) / 1000.0);
    // The input is a fixed generator, not a file: nothing else may be opened.
    auto res = core::runProcess({bin, "-y", "-protocol_whitelist", "file", "-f", "lavfi", "-i",
                                 "anullsrc=r=22050:cl=mono", "-t", seconds, "-f", "mp3", "-ar", "22050", "-ac", "1",
                                 "file:" + out->path()},
                                opts);
    if (!res) return core::fail(core::Error::wrap("ffmpeg silence generation failed", res.error()));
    // runProcess can succeed although ffmpeg itself failed, so the exit code and the ending signal
    // are tested separately.
    if (res->exitCode != 0 || res->termSignal != 0) {
        // An ended context is reported first; otherwise a cancelled run would look like a fault of
        // ffmpeg.
        if (ctx) {
            if (auto e = ctx->err()) return core::fail(core::Error::wrap("ffmpeg silence generation failed", *e));
        }
        std::string why = detail::trimSpace(res->err);
        // A killed process may leave nothing on its error output, so its status text is used
        // instead.
        if (why.empty()) why = res->statusText();
        return core::fail("ffmpeg silence generation failed: " + why);
    }
    return core::readFile(out->path());
}

}  // namespace speech
