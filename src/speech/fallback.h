// Provider fallback and preflight: the fixed provider tables, the availability
// probes, the two resolvers that pick a substitute provider, the preflight of a
// whole cast, and MP3 silence for padding.
//
// Probes run in parallel, never more than six at a time, each with its own
// deadline (3 s for CheckProviderAvailability, 5 s for CheckAllAvailability),
// so probing costs a few seconds whatever the number of providers. Everything
// else is stateless: callers pass in what was probed, and a batch probes once
// and resolves every segment against that one set of probes.
//
// The offline voice: with ZARNO_TTS_OFFLINE_FALLBACK=1 the espeak-ng adapter
// joins the end of both fallback orders, so a writer hears every line even with
// no speech service and no key. With the switch off nothing here changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "speech/profile.h"
#include "speech/tts.h"

namespace speech {

// Whether ZARNO_TTS_OFFLINE_FALLBACK is "1".
bool OfflineFallbackEnabled();

// The order in which ResolveFallback tries substitutes:
// "edge-tts", "kittentts", "kokoro", "openai", "voicebox" (+ "espeak-ng").
std::vector<std::string> ProviderPriority();
// The order FallbackResolver uses when its own is empty:
// "edge-tts", "kittentts", "openai", "voicebox" (+ "espeak-ng").
std::vector<std::string> DefaultFallbackOrder();
// The user's hint for a provider, or empty when it has none.
std::string providerRemediation(std::string_view provider);

struct FallbackResult {
    std::string Original;   // the provider asked for
    std::string Resolved;   // the provider to use
    bool Fallback = false;  // Resolved is a substitute
};

struct ProviderProbe {
    std::optional<TTSHealth> Health;  // absent when the probe got no record
    std::optional<core::Error> Err;   // the probe's error
    std::chrono::nanoseconds Duration{0};
};
using ProbeMap = std::map<std::string, ProviderProbe>;

struct PreflightResult {
    std::map<std::string, bool> Availability;
    std::map<std::string, FallbackResult> Fallbacks;
    std::map<std::string, ResolvedProfile> Profiles;  // by voice-profile id; holds keys
    std::vector<std::string> Errors;
};

// The error of a batch in which every segment failed. Recognised through any
// wrapping by its code kAllSegmentsFailed; the ids travel in this record.
inline constexpr std::string_view kAllSegmentsFailed = "tts_all_segments_failed";
struct AllSegmentsFailedError {
    std::string Kind;                     // "dialogue" or "action"
    std::vector<std::string> SkippedIDs;  // element ids of the failed segments
    // "tts: all %s segments failed: no available provider (skipped %d segments)"
    std::string message() const;
    core::Error error() const { return core::Error(message(), kAllSegmentsFailed); }
};

// `available[preferred]`, else the first available name of ProviderPriority.
// Fails with "no TTS provider available (tried: ...)" naming each provider tried
// with its hint.
core::Result<FallbackResult> ResolveFallback(const std::string& preferred,
                                             const std::map<std::string, bool>& available);

// Probes each distinct provider with factory(name, "", "") and Health under a
// 3-second deadline, at most six at once. A null factory means NewTTSAdapter.
std::map<std::string, bool> CheckProviderAvailability(const std::shared_ptr<core::Context>& ctx,
                                                      const std::vector<std::string>& providers,
                                                      const AdapterFactory& factory);

// One probe target: the provider name and the endpoint and key to probe it with.
struct ProbeTarget {
    std::string provider;
    std::string endpoint;
    std::string apiKey;
};
// As CheckProviderAvailability for explicit endpoints and keys. A provider is
// available when any of its targets answered as connected.
std::map<std::string, bool> CheckTargetsAvailability(const std::shared_ptr<core::Context>& ctx,
                                                     const std::vector<ProbeTarget>& targets,
                                                     const AdapterFactory& factory);

// Resolves the cast's voice profiles one by one through the outside tool, probes
// their providers with the endpoint and key each profile carries, and finds a
// substitute for every provider that is down. `castingMap` maps character ids to
// voice-profile ids. With the offline switch on, espeak-ng is probed as well and
// can stand in for any provider. Errors: "profile %q: %v", "provider %q unavailable: %s".
PreflightResult PreflightProviders(const std::shared_ptr<core::Context>& ctx,
                                   const std::map<std::string, std::string>& castingMap,
                                   const std::string& toolsPath, const AdapterFactory& factory);

bool probeHealthAvailable(const ProviderProbe* probe);
// "" -> "en"; otherwise lower-cased, "_" -> "-", the part before the first "-".
std::string normalizeLanguage(std::string_view language);
// The voice to use on a substitute provider for a language.
std::string fallbackVoiceID(std::string_view provider, std::string_view language);

struct FallbackResolver {
    std::vector<std::string> FallbackOrder;  // empty: DefaultFallbackOrder()
    std::string ToolsPath;                   // carried for the batch
    AdapterFactory NewAdapter;               // null: NewTTSAdapter

    std::vector<std::string> fallbackOrder() const;
    // Probes every provider of the fallback order (5-second deadline each, at
    // most six at once) with its default endpoint and no key.
    ProbeMap CheckAllAvailability(const std::shared_ptr<core::Context>& ctx) const;
    // (provider, voice id): the preferred provider with an empty voice id when it
    // is up, else the first available of the fallback order with its fallback
    // voice. Fails with "tts: all providers unavailable: ...".
    core::Result<std::pair<std::string, std::string>> Resolve(const std::string& preferred,
                                                              const std::string& language,
                                                              const ProbeMap& probes) const;
    core::Result<AdapterPtr> newAdapter(const std::string& provider, const std::string& endpoint,
                                        const std::string& apiKey) const;
};

// An MP3 of digital silence (22.05 kHz mono) of the given length; nothing for
// less than 1 ms. The ffmpeg child is killed when `ctx` (optional) ends.
// Failures: "ffmpeg not found; install ffmpeg to generate silence padding",
// "create temp output: %w", "ffmpeg silence generation failed: %s".
core::Result<std::string> generateSilenceMP3(std::int64_t durationMs,
                                             const std::shared_ptr<core::Context>& ctx = nullptr);

}  // namespace speech
