// The storage notification: after a completed workflow run on a project that
// is linked to remote storage (info.json "storage"), POST one
// "composition.completed" event to <endpoint>/v1/events with the user's
// storage credentials.
//
// Credentials: $ZARNO_STORAGE_API_KEY (with $ZARNO_STORAGE_ENDPOINT and
// $ZARNO_STORAGE_ACTOR_ID), else <$ZARNO_HOME or ~/.zarno>/storage.json.
// The key goes only to the storage service the user configured: info.json
// may name an endpoint of the same origin (scheme, host and port), and the
// event is skipped with a warning when it names another. As every key, it
// travels only over https or to a loopback address and never through a
// redirect (net::checkCredential).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"

#include "net/http.h"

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
core::Result<std::optional<Credentials>> resolveCredentials();

// Statuses: "emitted", "skipped_local_only", "skipped_no_credentials",
// "skipped_no_endpoint", "skipped_foreign_endpoint" (info.json names another
// service than the user's), "skipped_insecure_endpoint" (plain http off this
// machine), "info_unreadable", "creds_error", "marshal_failed",
// "request_build_failed", "post_failed", "non_2xx". `error` is set for every
// failure status and for the two endpoint skips.
struct EmitResult {
    std::string status;
    std::optional<core::Error> error;
};

// The event ready to send, or why there is nothing to send (`result`).
struct PreparedEvent {
    EmitResult result;
    std::optional<net::Request> request;
};

class Emitter {
public:
    // Null: the process-wide HTTP client, with a 5-second limit per request.
    std::shared_ptr<net::Client> httpClient;
    // Receives the text of a skip the user should hear of (an endpoint the
    // key may not go to); called on the thread of prepare. Null: not told.
    std::function<void(std::string_view)> warn;

    // Reads info.json and the credentials and builds the request; sends nothing.
    PreparedEvent prepare(const std::string& projectPath, const CompositionCompletedPayload& payload) const;
    EmitResult send(const std::shared_ptr<core::Context>& ctx, const net::Request& req) const;
    // prepare, then send when there is something to send.
    EmitResult emitCompositionCompleted(const std::shared_ptr<core::Context>& ctx, const std::string& projectPath,
                                        const CompositionCompletedPayload& payload) const;
};

}  // namespace storage
