// The storage notification: after a completed workflow run on a project that
// is linked to remote storage (info.json "storage"), POST one
// "composition.completed" event to <endpoint>/v1/events with the user's
// storage credentials.
//
// Credentials: $ZARNO_STORAGE_API_KEY (with $ZARNO_STORAGE_ENDPOINT and
// $ZARNO_STORAGE_ACTOR_ID), else <$ZARNO_HOME or ~/.zarno>/storage.json.
// The key is sent only over https, or plain http to a loopback address, and
// redirects are not followed: a project file naming another host never
// receives the key in clear.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace net {
class Client;
}

namespace storage {

// The storage service's API base URL when neither the project nor the
// environment names one.
inline constexpr std::string_view kDefaultEndpoint = "https://storage.zarno.app";

struct CompositionCompletedPayload {
    std::int64_t sceneCount = 0;      // "scene_count"
    std::int64_t characterCount = 0;  // "character_count"
    std::string toolsVersion;         // "tools_version"
    double durationSeconds = 0;       // "duration_seconds"
};

struct Credentials {
    std::string endpoint;  // "endpoint"
    std::string actorId;   // "actor_id"
    std::string apiKey;    // "api_key"
};

// The credentials, or nullopt when there are none (no key in the environment
// and no credentials file). Errors: "user home: %w", "read <path>: %w",
// "parse <path>: %w".
core::Result<std::optional<Credentials>> ResolveCredentials();

// Statuses: "emitted", "skipped_local_only", "skipped_no_credentials",
// "skipped_no_endpoint", "skipped_insecure_endpoint", "info_unreadable",
// "creds_error", "marshal_failed", "request_build_failed", "post_failed",
// "non_2xx". `error` is set for every failure status.
struct EmitResult {
    std::string status;
    std::optional<core::Error> error;
};

class Emitter {
public:
    // Null: the process-wide HTTP client, with a 5-second limit per request.
    std::shared_ptr<net::Client> httpClient;

    EmitResult EmitCompositionCompleted(const std::shared_ptr<core::Context>& ctx, const std::string& projectPath,
                                        const CompositionCompletedPayload& payload) const;
};

// Whether `url` may carry the API key: https, or http to 127.0.0.0/8, ::1 or localhost.
bool SafeForKey(std::string_view url);

}  // namespace storage
