// How an error from an outside call (a service, a tool, a speech provider)
// should be treated by a caller that can retry or fall back: the workflow
// node executor and the speech fallback chain. The categories and their
// numbers are the node executor's: 1 transient, 2 configuration, 3 permanent,
// 4 cancelled.
//
// Sentinel codes decide first, so the real cause counts whatever the wording
// around it (an HTTP 503 whose body says nothing useful is still transient);
// then the words of the text, lower-cased.
#pragma once

#include <string_view>

#include "core/error.h"

namespace failure {

// Codes on "HTTP %d: %s" errors of the speech adapters (httpStatusCode).
inline constexpr std::string_view kHttpTransient = "tts_http_transient";  // 429, 502, 503, 504
inline constexpr std::string_view kHttpAuth = "tts_http_auth";            // 401, 403

enum class ErrorCategory { Transient = 1, Configuration = 2, Permanent = 3, Cancelled = 4 };

ErrorCategory ClassifyError(const core::Error& err);

// The code an "HTTP <status>" failure carries (empty for other statuses).
std::string_view httpStatusCode(int status);

}  // namespace failure
