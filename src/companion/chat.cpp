/*
 * Asks a chat-completions server for one analysis and turns its reply into a ChatAnalysis.
 * completeChatConfig must run first when fields may be empty, since AnalyzeWithChat uses endpoint
 * and model as they stand. AnalyzeWithChat builds the request once, sends it until an attempt
 * settles the matter or the attempts run out, and gives the text of a 200 answer to
 * parseChatAnswer. The last failure is kept across attempts and becomes the result when none
 * succeeds.
 */
#include "companion/chat.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>

#include "companion/cli.h"
#include "core/json_parse.h"
#include "core/json_read.h"
#include "core/json_write.h"
#include "core/text.h"
#include "core/value.h"
#include "net/http.h"

namespace companion {
namespace {

std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Default base URLs: the hosted service for "openai", local servers for the others.
std::string defaultEndpoint(const std::string& provider) {
    if (provider == "openai") return "https://api.openai.com/v1";
    if (provider == "ollama") return "http://127.0.0.1:11434/v1";
    if (provider == "lmstudio") return "http://127.0.0.1:1234/v1";
    if (provider == "llamacpp" || provider == "llama.cpp") return "http://127.0.0.1:8080/v1";
    // Other names, such as openai-compatible, have no default address; completeChatConfig then
    // reports that the endpoint is missing.
    return {};
}

std::string statusWords(int status) {
    switch (status) {
        case 400: return "400 bad request";
        case 401: return "401 unauthorized";
        case 403: return "403 forbidden";
        case 404: return "404 not found (model not found?)";
        case 429: return "429 too many requests (rate limit)";
        case 500: return "500 internal server error";
        case 502: return "502 bad gateway";
        case 503: return "503 service unavailable";
        case 504: return "504 gateway timeout";
    }
    return std::to_string(status);
}

// The start of an error body, without anything that looks like our key.
std::string errorSnippet(std::string body, const std::string& key) {
    if (body.size() > 300) body.resize(300);
    // The test for an empty key is needed because find("") matches at position 0 every time and
    // the loop would insert text forever.
    if (!key.empty())
        for (std::size_t p; (p = body.find(key)) != std::string::npos;) body.replace(p, key.size(), "[redacted]");
    for (char& c : body)
        if (c == '\n' || c == '\r') c = ' ';
    // The cut at 300 counts bytes and can split a multi-byte character, so the text is made valid
    // UTF-8 last.
    return core::toValidUtf8(body);
}

}  // namespace

// Each field is settled in the same order: the value already in c, then the environment, then the
// provider's default where there is one. c is changed in place, so after an error the fields
// before the missing one may already be filled.
core::Status completeChatConfig(ChatConfig& c) {
    if (c.endpoint.empty()) c.endpoint = envOr("ZARNO_LLM_ENDPOINT");
    if (c.endpoint.empty()) c.endpoint = defaultEndpoint(c.provider);
    if (c.endpoint.empty())
        return core::fail("endpoint not set for provider " + c.provider + " (pass --endpoint or set ZARNO_LLM_ENDPOINT)");
    while (!c.endpoint.empty() && c.endpoint.back() == '/') c.endpoint.pop_back();
    if (c.apiKey.empty()) c.apiKey = envOr("ZARNO_LLM_API_KEY");
    // Only provider openai reads OPENAI_API_KEY or insists on a key; for the others an empty key
    // is accepted and AnalyzeWithChat sends no Authorization header.
    if (c.apiKey.empty() && c.provider == "openai") c.apiKey = envOr("OPENAI_API_KEY");
    if (c.apiKey.empty() && c.provider == "openai")
        return core::fail("api key not set for provider openai (pass --api-key or set OPENAI_API_KEY)");
    if (c.model.empty()) c.model = envOr("ZARNO_LLM_MODEL");
    if (c.model.empty() && c.provider == "openai") c.model = "gpt-4o-mini";
    if (c.model.empty()) return core::fail("model not set for provider " + c.provider + " (pass --model or set ZARNO_LLM_MODEL)");
    return {};
}

core::Result<ChatAnalysis> parseChatAnswer(std::string_view content) {
    // Taking the text from the first { to the last } drops a code fence or chatter around the
    // object. Extra braces in that chatter land inside the slice and make the parse fail.
    const auto open = content.find('{');
    const auto close = content.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return core::fail("malformed model answer: no JSON object in the reply");
    auto v = core::json::parseValue(content.substr(open, close - open + 1));
    if (!v) return core::fail(core::wrapf(v.error(), "malformed model answer"));
    const core::Map* m = v->asMap();
    if (!m) return core::fail("malformed model answer: not a JSON object");
    ChatAnalysis a;
    a.summary = core::StringAt(*m, "summary");
    // Absent or null findings mean an empty list, while a value of another type is an error.
    if (auto it = m->find("findings"); it != m->end() && !it->second.isNull()) {
        const core::List* list = it->second.asList();
        if (!list) return core::fail("malformed model answer: \"findings\" is not a list");
        for (const auto& f : *list) {
            const core::Map* fm = f.asMap();
            if (!fm) continue;
            ChatFinding cf{core::StringAt(*fm, "severity"), core::StringAt(*fm, "domain"), core::StringAt(*fm, "message")};
            cf.severity = core::asciiLower(cf.severity);
            // Severity ends as high, medium or low: "HIGH" becomes high, while "critical" or an
            // empty value becomes medium.
            if (cf.severity != "high" && cf.severity != "medium" && cf.severity != "low") cf.severity = "medium";
            if (cf.domain.empty()) cf.domain = "story";
            if (!cf.message.empty()) a.findings.push_back(std::move(cf));
        }
    }
    return a;
}

core::Result<ChatAnalysis> AnalyzeWithChat(const ChatConfig& c, const std::string& system, const std::string& user,
                                           const std::shared_ptr<core::Context>& ctx) {
    core::JsonWriter body;
    body.beginObject();
    body.member("model", c.model);
    body.key("messages");
    body.beginArray();
    for (auto [role, text] : {std::pair{"system", &system}, std::pair{"user", &user}}) {
        body.beginObject();
        body.member("role", role);
        body.member("content", *text);
        body.endObject();
    }
    body.endArray();
    body.member("temperature", 0.2);
    body.endObject();

    net::Request req;
    req.method = "POST";
    req.url = c.endpoint + "/chat/completions";
    req.headers.emplace_back("Content-Type", "application/json");
    if (!c.apiKey.empty()) req.headers.emplace_back("Authorization", "Bearer " + c.apiKey);
    req.body = body.take();
    req.timeout = c.timeout;
    req.bodyCap = 8 << 20;
    net::Client& client = c.client ? *c.client : net::defaultClient();

    core::Error last("no attempt made");
    for (int attempt = 1; attempt <= std::max(1, c.maxAttempts); ++attempt) {
        auto resp = client.send(ctx, req);
        if (!resp) {
            // Transport failures carry the URL without its query and never the headers.
            last = core::Error(c.provider + ": " + resp.error().message());
            // Other transport errors go straight to the next attempt, without the wait used for
            // 429 and 5xx.
            if (resp.error().is(core::kCanceled) || resp.error().is(core::kDeadlineExceeded)) break;
        } else if (resp->status == 200) {
            auto v = core::json::parseValue(resp->body);
            // A 200 answer is final: if its body is malformed the error returns at once, with no
            // further attempt.
            if (!v) return core::fail(core::wrapf(v.error(), "malformed model answer"));
            const core::Map* m = v->asMap();
            const core::List* choices = nullptr;
            if (m)
                if (auto it = m->find("choices"); it != m->end()) choices = it->second.asList();
            const core::Map* msg = nullptr;
            if (choices && !choices->empty())
                if (const core::Map* ch = (*choices)[0].asMap())
                    if (auto it = ch->find("message"); it != ch->end()) msg = it->second.asMap();
            if (!msg) return core::fail("malformed model answer: no choices[0].message");
            return parseChatAnswer(core::StringAt(*msg, "content"));
        } else {
            last = core::Error(c.provider + ": " + statusWords(resp->status) + ": " + errorSnippet(resp->body, c.apiKey));
            const bool retry = resp->status == 429 || resp->status >= 500;
            if (!retry) break;
            if (attempt < c.maxAttempts) {
                // The wait grows by attempt, 500 ms then 1000 ms with three attempts. A
                // Retry-After in whole seconds replaces it, a date there does not parse and is
                // ignored, and maxRetryWait caps the result: 30 becomes 30000 ms, then 5000 ms by
                // default.
                std::chrono::milliseconds wait(500 * attempt);
                if (auto ra = parseInt(resp->header("Retry-After"))) wait = std::chrono::milliseconds(*ra * 1000);
                wait = std::min(wait, c.maxRetryWait);
                // The comma expression yields false after a plain sleep, so without a context the
                // loop goes on; sleepFor returning false ends it with the last error.
                if (ctx ? !ctx->sleepFor(wait) : (std::this_thread::sleep_for(wait), false)) break;
            }
            continue;
        }
    }
    return core::fail(last);
}

}  // namespace companion
