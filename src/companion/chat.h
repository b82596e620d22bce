// The chat-completions model provider: one entity's analysis from any server
// that speaks the OpenAI chat-completions protocol (hosted services and local
// model servers alike).
//
// POST <endpoint>/chat/completions with {"model","messages","temperature"}
// and, when there is a key, "Authorization: Bearer <key>". The answer's first
// choice is read as a JSON object {"summary": "...", "findings": [{"severity",
// "domain", "message"}]} (a fenced or surrounded object is found inside the
// text). 429 and 5xx answers are retried (3 attempts, honouring a short
// Retry-After); error texts carry the status and the words the callers' retry
// logic looks for ("429 rate limit", "401 unauthorized", "api key not set"),
// never the key.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace net {
class Client;
}

namespace companion {

struct ChatConfig {
    std::string provider;  // "openai", "ollama", "lmstudio", "llamacpp", "openai-compatible", ...
    std::string endpoint;  // base URL ending before "/chat/completions"
    std::string apiKey;
    std::string model;
    int maxAttempts = 3;
    std::chrono::milliseconds timeout{120000};
    std::chrono::milliseconds maxRetryWait{5000};
    net::Client* client = nullptr;  // null: the process-wide client
};

struct ChatFinding {
    std::string severity, domain, message;
};
struct ChatAnalysis {
    std::string summary;
    std::vector<ChatFinding> findings;
};

// Fills endpoint, key and model from the provider's defaults and the
// environment (ZARNO_LLM_ENDPOINT, ZARNO_LLM_API_KEY / OPENAI_API_KEY,
// ZARNO_LLM_MODEL) where the command line left them empty. Errors:
// "api key not set for provider openai (...)", "model not set (...)".
core::Status completeChatConfig(ChatConfig& c);

core::Result<ChatAnalysis> AnalyzeWithChat(const ChatConfig& c, const std::string& system, const std::string& user,
                                           const std::shared_ptr<core::Context>& ctx);

// Reads the model's answer text into an analysis. Errors: "malformed model answer: ...".
core::Result<ChatAnalysis> parseChatAnswer(std::string_view content);

}  // namespace companion
