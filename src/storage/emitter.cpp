/*
 * Turns a finished composition into at most one HTTP POST, in two stages. Preparation reads
 * info.json, finds the credentials, settles the endpoint and builds the request; every check that
 * fails returns early with a status and without a request. Sending then performs the request and
 * turns the answer into a status. Nothing is cached between calls, so a changed file or
 * environment variable takes effect on the next event.
 */
#include "storage/emitter.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include <simdjson.h>

#include "core/fs.h"
#include "core/json_write.h"
#include "core/timeutil.h"
#include "net/http.h"

namespace storage {

namespace {

// An unset variable and an empty one look the same to callers. The null test matters because a
// std::string may not be built from a null pointer.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string trimSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

core::Result<std::string> userHome() {
    // $HOME wins over the password database. The directory from getpwuid is copied at once,
    // because that record belongs to the C library.
    if (std::string h = env("HOME"); !h.empty()) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
    return core::fail("user home: $HOME is not defined");
}

// A string member of an object; empty when absent or of another type.
std::string member(simdjson::dom::object o, std::string_view key) {
    std::string_view v;
    // get returns an error code, nonzero for a missing key as well as for a value that is not a
    // string. The result is a copy because the view points into memory owned by the caller's
    // parser.
    if (o[key].get(v)) return "";
    return std::string(v);
}

struct Info {
    std::string id, title;
    bool hasStorage = false;
    std::string endpoint;
};

core::Result<Info> loadInfo(const std::string& projectPath) {
    auto text = core::readFile(projectPath + "/info.json", core::kSettingsFileLimit);
    if (!text) return core::fail(core::Error::wrap("load info.json", core::Error::wrap("read", text.error())));
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    simdjson::dom::object obj;
    // The object test runs only after a successful parse, so a zero err inside this branch means
    // valid JSON of another type, such as an array.
    if (auto err = parser.parse(*text).get(doc); err || doc.get(obj)) {
        return core::fail(core::Error::wrap(
            "load info.json", core::Error::wrap("parse", core::Error(err ? simdjson::error_message(err)
                                                                         : "info.json is not a JSON object"))));
    }
    Info info;
    info.id = member(obj, "id");
    info.title = member(obj, "title");
    simdjson::dom::object st;
    // Success is the zero code. An empty "storage" object therefore links the project, with an
    // empty endpoint, while a null or a string there leaves it local.
    if (!obj["storage"].get(st)) {
        info.hasStorage = true;
        info.endpoint = member(st, "endpoint");
    }
    return info;
}

class TimeoutClient final : public net::Client {
public:
    core::Result<net::Response> send(const std::shared_ptr<core::Context>& ctx, const net::Request& req) override {
        net::Request r = req;
        // A zero timeout counts as not set; a caller's own limit is kept. The request is copied
        // first because the parameter is const.
        if (r.timeout.count() == 0) r.timeout = std::chrono::seconds(5);
        return net::defaultClient().send(ctx, r);
    }
};

}  // namespace

core::Result<std::optional<Credentials>> resolveCredentials() {
    // A key in the environment decides alone: storage.json is not opened and its members are not
    // mixed in. The default endpoint is filled in on this branch only.
    if (std::string key = env("ZARNO_STORAGE_API_KEY"); !key.empty()) {
        std::string endpoint = env("ZARNO_STORAGE_ENDPOINT");
        if (endpoint.empty()) endpoint = std::string(kDefaultEndpoint);
        return Credentials{trimSlashes(endpoint), env("ZARNO_STORAGE_ACTOR_ID"), key};
    }
    std::string path;
    if (std::string home = env("ZARNO_HOME"); !home.empty()) {
        path = home + "/storage.json";
    } else {
        auto home2 = userHome();
        if (!home2) return core::fail(home2.error());
        path = *home2 + "/.zarno/storage.json";
    }
    auto text = core::readFile(path, core::kSettingsFileLimit);
    if (!text) {
        // Asked only after the read failed: a missing file is the normal case of no credentials,
        // whereas one that exists but cannot be read is an error.
        if (!core::pathExists(path)) return std::optional<Credentials>{};
        return core::fail(core::Error::wrap("read " + path, text.error()));
    }
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    simdjson::dom::object obj;
    if (auto err = parser.parse(*text).get(doc); err || doc.get(obj))
        return core::fail(core::Error("parse " + path + ": " +
                                      (err ? simdjson::error_message(err) : "credentials file is not a JSON object")));
    return Credentials{member(obj, "endpoint"), member(obj, "actor_id"), member(obj, "api_key")};
}

PreparedEvent Emitter::prepare(const std::string& projectPath, const CompositionCompletedPayload& payload) const {
    auto info = loadInfo(projectPath);
    if (!info) return {{"info_unreadable", info.error()}, std::nullopt};
    // Tested before the credentials, so a broken credentials file cannot turn a local project's
    // skip into an error.
    if (!info->hasStorage) return {{"skipped_local_only", std::nullopt}, std::nullopt};
    auto creds = resolveCredentials();
    if (!creds) return {{"creds_error", core::Error::wrap("resolve credentials", creds.error())}, std::nullopt};
    // Two layers: the Result above tells of a failure, the optional inside it of credentials that
    // do not exist.
    if (!*creds) return {{"skipped_no_credentials", std::nullopt}, std::nullopt};

    // The key goes only where the user sent it: a project may name the user's
    // own service (with a path of its own), never another one.
    const std::string configured = trimSlashes((*creds)->endpoint);
    std::string endpoint = trimSlashes(info->endpoint);
    if (!endpoint.empty()) {
        const std::string projectOrigin = net::origin(endpoint);
        if (projectOrigin.empty() || projectOrigin != net::origin(configured)) {
            core::Error why("storage: info.json names the endpoint " + net::redactUrl(endpoint) +
                            ", which is not the configured storage service" +
                            (configured.empty() ? std::string() : " " + net::redactUrl(configured)) +
                            "; the event is not sent");
            // Must come before the move below, which empties the error whose text is passed here.
            if (warn) warn(why.message());
            return {{"skipped_foreign_endpoint", std::move(why)}, std::nullopt};
        }
    } else {
        endpoint = configured;
    }
    // Reached with nothing when info.json names no endpoint and the credentials file has none
    // either.
    if (endpoint.empty()) return {{"skipped_no_endpoint", std::nullopt}, std::nullopt};

    core::JsonWriter w;
    w.beginObject();
    w.member("type", "composition.completed");
    w.member("actor_id", (*creds)->actorId);
    w.member("project_id", info->id);
    w.member("occurred_at", core::formatRfc3339(core::now()));
    w.key("data");
    w.beginObject();  // keys in ascending order, as a map writes them
    w.key("character_count");
    w.integer(payload.characterCount);
    w.key("duration_seconds");
    w.number(payload.durationSeconds);
    w.key("scene_count");
    w.integer(payload.sceneCount);
    w.member("tools_version", payload.toolsVersion);
    w.endObject();
    w.endObject();
    // One test after the whole document stands for all the writes above.
    if (!w.ok()) return {{"marshal_failed", core::Error("marshal event: json: unsupported value")}, std::nullopt};

    net::Request req;
    req.method = "POST";
    // Both possible sources of endpoint have been through trimSlashes, so the path joins with a
    // single slash.
    req.url = endpoint + "/v1/events";
    req.headers = {{"Content-Type", "application/json"}, {"X-Api-Key", (*creds)->apiKey}};
    req.body = w.take();
    req.errorBodyCap = 4096;
    req.bodyCap = 1 << 20;
    // The same rule as every key: https, or plain http to this machine only.
    if (auto st = net::checkCredential(req); !st) {
        // An endpoint can pass the origin test and still stop here, as when the project and the
        // user both name the same plain http host elsewhere.
        core::Error why("storage: " + st.error().message() + "; the event is not sent");
        if (warn) warn(why.message());
        return {{"skipped_insecure_endpoint", std::move(why)}, std::nullopt};
    }
    // The empty status means undecided. Callers must look at the request, not the status, to learn
    // whether there is something to send.
    return {{"", std::nullopt}, std::move(req)};
}

EmitResult Emitter::send(const std::shared_ptr<core::Context>& ctx, const net::Request& req) const {
    TimeoutClient fallback;
    // A client set by the owner is used as it is, without the five-second default; the fallback
    // lives on this stack frame for the length of the call.
    net::Client& client = httpClient ? *httpClient : static_cast<net::Client&>(fallback);
    auto resp = client.send(ctx, req);
    if (!resp) return {"post_failed", core::Error::wrap("POST events", resp.error())};
    // Any answer outside 200 to 299 is a failure, including a redirect handed back as a response:
    // 307 gives "non_2xx".
    if (resp->status >= 200 && resp->status <= 299) return {"emitted", std::nullopt};
    return {"non_2xx", core::Error("RBE POST returned " + std::to_string(resp->status))};
}

EmitResult Emitter::emitCompositionCompleted(const std::shared_ptr<core::Context>& ctx, const std::string& projectPath,
                                             const CompositionCompletedPayload& payload) const {
    auto prepared = prepare(projectPath, payload);
    if (!prepared.request) return prepared.result;
    return send(ctx, *prepared.request);
}

}  // namespace storage
