// Synthetic signals logs for the benchmarks: realistic record sizes, ULID
// identifiers, every signal distinct by state hash, and (optionally) lifecycle
// records for earlier signals mixed in.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/ids.h"
#include "signals/records.h"

namespace signalgen {

inline const char* kSeverities[] = {"high", "medium", "low"};
inline const char* kDomains[] = {"character", "relationships", "dialogue", "pacing", "scene-purpose", "structure"};
inline const char* kLifecycle[] = {"acknowledged", "deferred", "resolved", "ignored", "archived"};

// The content of signal number `i`; `variant` changes only the numbers in the
// message, so signals with the same `i` share their state hash.
inline signals::Signal signalFor(std::uint64_t i, int variant = 0) {
    signals::Signal s;
    s.severity = kSeverities[i % 3];
    s.domain = kDomains[i % 6];
    s.scope = story::Scope{"scene", {"scene-" + std::to_string(i), "scene-" + std::to_string(i + 1)}, true};
    s.message = "Character char-" + std::to_string(i) + " speaks " + std::to_string(40 + variant) + "." +
                std::to_string(i % 10) + "% of the dialogue in this scene & dominates <the exchange>";
    return s;
}

// Writes `records` lines; with `lifecyclePercent` > 0 that share of the lines
// are lifecycle records for earlier signals. Returns the number of detected records.
inline std::uint64_t writeLog(const std::string& path, std::uint64_t records, int lifecyclePercent) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::vector<std::string> ids;
    std::uint64_t ms = 1'700'000'000'000ULL, rng = 88172645463325252ULL;
    auto next = [&] {
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        return rng;
    };
    std::uint64_t detected = 0;
    for (std::uint64_t n = 0; n < records; ++n) {
        ms += 1 + next() % 50;
        signals::SignalEventRecord r;
        r.signalEventId = core::newUlidAt(ms);
        r.timestamp = core::fromUnixNanos(static_cast<std::int64_t>(ms) * 1'000'000 + static_cast<std::int64_t>(next() % 1'000'000));
        if (!ids.empty() && static_cast<int>(next() % 100) < lifecyclePercent) {
            r.signalId = ids[next() % ids.size()];
            r.eventType = kLifecycle[next() % 5];
            r.signal.scope.targetsPresent = false;
            if (next() % 4 == 0) r.note = "looked at it";
        } else {
            r.signal = signalFor(detected++);
            r.signal.signalId = core::newUlidAt(ms);
            r.signalId = r.signal.signalId;
            r.eventType = "detected";
            ids.push_back(r.signalId);
        }
        const std::string line = signals::encodeSignalEventLine(r);
        std::fwrite(line.data(), 1, line.size(), f);
    }
    std::fclose(f);
    return detected;
}

// A batch of `n` signals: every other one repeats a signal already in a log of
// `inLog` detected records (with other numbers in its message), the rest are new.
inline std::vector<signals::Signal> batch(std::uint64_t n, std::uint64_t inLog) {
    std::vector<signals::Signal> out;
    for (std::uint64_t k = 0; k < n; ++k)
        out.push_back(k % 2 == 0 ? signalFor((k * 7919) % inLog, 7) : signalFor(inLog + 1000 + k));
    return out;
}

}  // namespace signalgen
