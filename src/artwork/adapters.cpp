// The three image adapters, their defaults and the Base64 decoder they share.
#include <array>
#include <cstdlib>
#include <utility>

#include <simdjson.h>

#include "artwork/image.h"
#include "core/flags.h"
#include "core/json_read.h"
#include "core/json_record.h"
#include "core/json_write.h"
#include "core/text.h"
#include "core/timeutil.h"
#include "core/try.h"
#include "net/http.h"

namespace artwork {

namespace {

// How much of an error answer is read; the message shows the first 200 bytes.
constexpr std::size_t kErrorBodyBytes = 4096;
constexpr std::size_t kErrorTextBytes = 200;
// JSON answers carrying a Base64 picture: 4/3 of the picture cap plus room
// for the rest of the document.
constexpr std::size_t kMaxEncodedAnswerBytes = kMaxImageBytes / 3 * 4 + 1024 * 1024;
// Task answers (submit and poll) are small records.
constexpr std::size_t kMaxTaskAnswerBytes = 1024 * 1024;

// One row per provider. The views point at string literals, so copying a row is cheap. `variable`
// is a `const char*` because `std::getenv` needs a terminated string, which a `string_view` does
// not promise.
struct EndpointSetting {
    std::string_view provider;
    const char* variable;
    std::string_view fallback;
    std::string_view keyVariable;
};

// A provider needs a row here and also a branch in NewImageAdapter. The names must match exactly,
// since both places compare them case-sensitively.
constexpr std::array<EndpointSetting, 3> kProviders = {{
    {"openai", "ZARNO_IMAGE_OPENAI_ENDPOINT", "https://api.openai.com", "OPENAI_API_KEY"},
    {"gemini", "ZARNO_IMAGE_GEMINI_ENDPOINT", "https://generativelanguage.googleapis.com", "GEMINI_API_KEY"},
    {"nanobanana", "ZARNO_IMAGE_NANOBANANA_ENDPOINT", "https://api.nanobananaapi.ai", "NANOBANANA_API_KEY"},
}};

// The pointer refers to the constant table, so it stays valid for the whole run. An unknown name
// gives null, which both callers check before reading the row.
const EndpointSetting* settingFor(std::string_view provider) {
    for (const auto& s : kProviders)
        if (s.provider == provider) return &s;
    return nullptr;
}

// Takes off one slash, so that joining a path such as "/v1/images/generations" does not produce
// "//v1". A second trailing slash would stay, and an empty string passes through.
std::string trimTrailingSlash(std::string s) {
    if (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// Every occurrence of `secret` (when not empty) cut out of `text`.
std::string redact(std::string text, std::string_view secret) {
    // Searching for an empty string matches at every position, so without this return the loop
    // below would insert its marker again and again.
    if (secret.empty()) return text;
    // The step of 10 is the length of "[redacted]". The search resumes behind the inserted marker,
    // so a secret that itself occurs in that word, such as "red", cannot be found there again and
    // keep the loop running.
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 10))
        text.replace(pos, secret.size(), "[redacted]");
    return text;
}

// The code is carried over with the cleaned text, so a caller can still recognise a kind of error,
// for instance a cancelled context, after the message was rewritten.
core::Error redacted(core::Error e, std::string_view secret) {
    return core::Error(redact(e.message(), secret), e.code());
}

// A request can only be sent to an http or https URL.
core::Status checkURL(std::string_view url) {
    if (url.starts_with("http://") || url.starts_with("https://")) return {};
    // The address goes through redactUrl because Gemini's request URL holds the API key in its
    // query, and this message travels up to the caller.
    return core::fail("unsupported protocol scheme in \"" + net::redactUrl(url) + "\"");
}

// Sets two separate caps: `bodyCap` for the expected answer and the much smaller kErrorBodyBytes
// for an error answer. The Generate methods therefore test the status before `truncated`;
// otherwise a long error page would be reported as an oversized answer and its text lost.
net::Request makeRequest(std::string method, std::string url, std::size_t bodyCap) {
    net::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.bodyCap = bodyCap;
    r.errorBodyCap = kErrorBodyBytes;
    return r;
}

// Both strings are taken by value and moved on, so a caller can hand over `w.take()` without
// copying the body. Authorization is left to the caller, as Gemini sends its key in the URL
// instead of a header.
net::Request jsonPost(std::string url, std::string body, std::size_t bodyCap) {
    net::Request r = makeRequest("POST", std::move(url), bodyCap);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
}

// The first 200 bytes of an error answer, with "..." when there was more. The
// key is cut out first, so no part of it survives the cut.
std::string errorText(const net::Response& r, std::string_view secret) {
    std::string body = redact(r.body, secret);
    // Exactly 200 bytes still pass whole. `truncated` is tested as well because cutting the key
    // out can shrink a body that was already stopped at its cap, and the dots must still show that
    // text is absent.
    if (body.size() <= kErrorTextBytes && !r.truncated) return body;
    return body.substr(0, kErrorTextBytes) + "...";
}

// Returns a reference, either to the caller's pointer or to the static background context, so no
// pointer is copied. The result must not be kept longer than the argument. With this, the code
// behind it can use the context without testing for null.
const ContextPtr& orBackground(const ContextPtr& ctx) {
    static const ContextPtr bg = core::Context::background();
    return ctx ? ctx : bg;
}

// ---- JSON answers ----

using core::json::DecodeError;
using core::json::Element;
using core::json::Object;

// Runs `body` over the parsed document; parse and type errors become an error
// value with the decoder's text.
template <typename F>
core::Status decodeJson(std::string_view text, F&& body) {
    // The parser lives for this call and the elements belong to its document, so `body` must copy
    // out whatever it wants to keep, as decodeImageList does with strings.
    core::json::Parser parser;
    auto root = parser.parse(text);
    if (!root) return core::fail(root.error());
    // The readers report a wrong type by throwing, which lets them leave nested loops and lambdas
    // in one step. The exception is turned into a status here, so callers deal with one kind of
    // failure.
    try {
        body(*root);
    } catch (const DecodeError& e) {
        return core::fail(e.message());
    }
    return {};
}

// Calls `member(key, value)` for each member of an object; null has none,
// another type fails.
template <typename F>
void forEachMember(Element e, std::string_view field, F&& member) {
    Object o;
    if (!core::json::asObject(e, field, o)) return;
    for (auto [k, v] : o) member(k, v);
}

// The same two slots serve both services, so decodeImageList needs no provider-specific code. The
// caller knows what it asked for as `extraKey`.
struct ImageEntry {
    std::string data;   // Base64 picture
    std::string extra;  // revised prompt (OpenAI) or mime type (Gemini)
};

// Reads `listKey`, a list of objects, keeping `dataKey` and `extraKey` of each.
core::Result<std::vector<ImageEntry>> decodeImageList(std::string_view text, std::string_view listKey,
                                                      std::string_view dataKey, std::string_view extraKey) {
    std::vector<ImageEntry> out;
    auto st = decodeJson(text, [&](Element root) {
        const std::array<std::string_view, 1> top{listKey};
        const std::array<std::string_view, 2> names{dataKey, extraKey};
        // Full names such as "data.b64_json" are built once, for the error text of a member with
        // the wrong type.
        const std::string dataField = std::string(listKey) + "." + std::string(dataKey);
        const std::string extraField = std::string(listKey) + "." + std::string(extraKey);
        forEachMember(root, "", [&](std::string_view key, Element value) {
            // matchField yields the index of the matching name, and the list has one name, so
            // anything but 0 is another member. A null list is treated like an absent one and
            // leaves `out` empty, which the callers report as an answer without images.
            if (core::json::matchField(key, top) != 0 || value.is_null()) return;
            if (!value.is_array()) core::json::typeError(value, listKey, "list");
            // If the list member appears twice, the later list replaces the earlier one instead of
            // being appended to it.
            out.clear();
            for (Element item : value.get_array()) {
                ImageEntry entry;
                forEachMember(item, listKey, [&](std::string_view k, Element v) {
                    switch (core::json::matchField(k, names)) {
                        case 0: core::json::readString(v, dataField, entry.data); break;
                        case 1: core::json::readString(v, extraField, entry.extra); break;
                        default: break;
                    }
                });
                // An entry is added for each item even when it lacks the wanted members, so
                // positions in `out` match positions in the JSON list.
                out.push_back(std::move(entry));
            }
        });
    });
    if (!st) return core::fail(st.error());
    return out;
}

// A decoded picture within the size cap.
core::Result<std::string> decodeImage(std::string_view b64) {
    auto img = decodeBase64(b64);
    if (!img) return core::fail(core::Error::wrap("decode base64 image", img.error()));
    // The cap on the encoded answer is not enough by itself. It leaves 1 MiB for the rest of the
    // document, and a picture could use that room for up to 786432 bytes beyond its own cap
    // (1048576 / 4 * 3).
    if (img->size() > kMaxImageBytes)
        return core::fail("decode base64 image: image exceeds the " + std::to_string(kMaxImageBytes) + "-byte limit");
    return img;
}

// `what` is the same prefix that the transport errors of that request carry, so both kinds of
// failure read alike.
core::Error tooLarge(std::string_view what, std::size_t cap) {
    return core::Error(std::string(what) + ": answer exceeds the " + std::to_string(cap) + "-byte limit");
}

}  // namespace

// ---- Settings ----

std::string defaultImageEndpoint(std::string_view provider) {
    const EndpointSetting* s = settingFor(provider);
    if (!s) return {};
    const char* v = std::getenv(s->variable);
    // A variable that is set but empty counts as unset. The value is copied at once because the
    // buffer behind `getenv` belongs to the environment and may change later. It is read on each
    // call, so a changed variable affects adapters made afterwards.
    return v && *v ? std::string(v) : std::string(s->fallback);
}

// Returns the name of the variable, not the key in it. An unknown provider gives an empty view.
std::string_view imageAPIKeyEnvVar(std::string_view provider) {
    const EndpointSetting* s = settingFor(provider);
    return s ? s->keyVariable : std::string_view();
}

// An explicit endpoint wins over the environment, which wins over the built-in address. An empty
// key is accepted here, since no request is made until Generate runs.
core::Result<ImageAdapterPtr> NewImageAdapter(const std::string& provider, const std::string& endpoint,
                                              const std::string& apiKey) {
    // Trimming wraps both sources, so an endpoint from the environment may end in a slash too. For
    // an unknown provider the base is empty, which does no harm because the function then ends in
    // the error at the bottom.
    const std::string base = trimTrailingSlash(endpoint.empty() ? defaultImageEndpoint(provider) : endpoint);
    if (provider == "openai") {
        auto a = std::make_shared<OpenAIImageAdapter>();
        a->Endpoint = base;
        a->APIKey = apiKey;
        return a;
    }
    if (provider == "gemini") {
        auto a = std::make_shared<GeminiImageAdapter>();
        a->Endpoint = base;
        a->APIKey = apiKey;
        return a;
    }
    if (provider == "nanobanana") {
        auto a = std::make_shared<NanoBananaAdapter>();
        a->Endpoint = base;
        a->APIKey = apiKey;
        return a;
    }
    return core::fail("unsupported image provider: " + core::quote(provider));
}

// Maps onto three fixed sizes. Other ratios are not refused but become the square: "4:3" and an
// empty string both give "1024x1024".
std::string openAISize(std::string_view aspectRatio) {
    if (aspectRatio == "16:9") return "1792x1024";
    if (aspectRatio == "9:16") return "1024x1792";
    return "1024x1024";
}

// Judges by the end of the whole URL, ignoring case: "a.JPEG" gives "jpg", while "a.jpg?x=1" ends
// in its query and gives "png". The picture's bytes are not looked at.
std::string formatFromResultURL(std::string_view url) {
    const std::string lower = core::asciiLower(url);
    if (lower.ends_with(".jpg") || lower.ends_with(".jpeg")) return "jpg";
    return "png";
}

// Strict decoding of the standard alphabet with required padding; line breaks are skipped
// anywhere. Four characters form 24 bits, which give up to three bytes. For "YWI=" the values are
// 24, 22, 8 and a zero for the pad, so n is 0x616200. The first two bytes are "ab", and the third
// is dropped because of the one pad.
core::Result<std::string> decodeBase64(std::string_view text) {
    auto value = [](unsigned char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // Positions count from 0 in the raw text, line breaks included, so they point at the real
    // place in the input.
    auto illegal = [](std::size_t at) {
        return core::fail("illegal base64 data at input byte " + std::to_string(at));
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned quad[4];
    std::size_t have = 0, pads = 0, lastStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n') continue;
        // Remembers where the current group began. Input that ends inside a group is reported at
        // that start: "YWJ" fails at byte 0, not at its end.
        if (have == 0) lastStart = i;
        if (c == '=') {
            // Padding only in the last two places of a group, then nothing more.
            if (have < 2) return illegal(i);
            ++pads;
            quad[have++] = 0;
        } else {
            const int v = value(c);
            // A letter after a pad is refused even though the letter itself is legal: "YW=j" fails
            // at byte 3.
            if (v < 0 || pads > 0) return illegal(i);
            quad[have++] = static_cast<unsigned>(v);
        }
        if (have == 4) {
            const unsigned n = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
            // n has at most 24 bits, so the top byte needs no mask; the two lower ones do. One pad
            // drops the last byte and two pads drop the last two.
            out.push_back(static_cast<char>(n >> 16));
            if (pads < 2) out.push_back(static_cast<char>(n >> 8 & 0xFF));
            if (pads < 1) out.push_back(static_cast<char>(n & 0xFF));
            have = 0;
            if (pads > 0) {
                // Only line breaks may follow the padding.
                for (std::size_t j = i + 1; j < text.size(); ++j)
                    if (text[j] != '\r' && text[j] != '\n') return illegal(j);
                // Padding ends the data. "YQ==YQ==" is refused at byte 4 by the loop above and is
                // not read as two joined pieces.
                return out;
            }
        }
    }
    if (have != 0) return illegal(lastStart);
    return out;
}

// ---- OpenAI ----

core::Result<ImageResult> OpenAIImageAdapter::Generate(const ContextPtr& ctx, const ImageRequest& req) const {
    core::JsonWriter w;
    w.beginObject();
    w.member("model", req.Model.empty() ? std::string("dall-e-3") : req.Model);
    w.member("prompt", req.Prompt);
    // One picture is requested, and further down the first list entry is the one used.
    w.member("n", 1);
    w.member("size", openAISize(req.AspectRatio));
    // Asks for the picture inside the JSON, so there is no second download. The member read from
    // the answer below has to agree with this value.
    w.member("response_format", "b64_json");
    w.endObject();
    const std::string url = Endpoint + "/v1/images/generations";
    if (auto ok = checkURL(url); !ok) return core::fail(core::Error::wrap("build request", ok.error()));
    net::Request http = jsonPost(url, w.take(), kMaxEncodedAnswerBytes);
    http.headers.emplace_back("Authorization", "Bearer " + APIKey);
    auto r = net::send(orBackground(ctx), http);
    // The error text comes from the HTTP layer, so the key is cut out before it is passed up; the
    // error code stays.
    if (!r) return core::fail(redacted(core::Error::wrap("openai images request", r.error()), APIKey));
    if (r->status != 200)
        return core::fail(redact("openai images API " + std::to_string(r->status) + ": " + errorText(*r, APIKey), APIKey));
    // An answer cut at its cap would fail in the JSON parser with a misleading message, so its
    // size is reported before any parsing.
    if (r->truncated) return core::fail(tooLarge("openai images request", kMaxEncodedAnswerBytes));
    auto list = decodeImageList(r->body, "data", "b64_json", "revised_prompt");
    if (!list) return core::fail(core::Error::wrap("parse openai response", list.error()));
    // Also covers an answer with no "data" member or with null there, since both leave the list
    // empty. It must come before `front()`, which needs an element.
    if (list->empty()) return core::fail("openai returned no images");
    auto img = decodeImage(list->front().data);
    if (!img) return core::fail(img.error());
    // The format is a fixed label here; the bytes are passed on as decoded. The revised prompt
    // stays empty when the service sent none.
    return ImageResult{std::move(*img), "png", std::move(list->front().extra)};
}

// ---- Imagen through the Gemini API ----

core::Result<ImageResult> GeminiImageAdapter::Generate(const ContextPtr& ctx, const ImageRequest& req) const {
    core::JsonWriter w;
    w.beginObject();
    w.key("instances");
    w.beginArray();
    w.beginObject();
    w.member("prompt", req.Prompt);
    w.endObject();
    w.endArray();
    w.key("parameters");
    w.beginObject();
    w.member("sampleCount", 1);
    w.endObject();
    w.endObject();
    const std::string model = req.Model.empty() ? std::string("imagen-3.0-generate-002") : req.Model;
    // The model and the key are escaped so that neither can change the path or
    // add members to the query. The key rides in the query, which the HTTP
    // client never puts into error texts; it is cut out of answers too.
    const std::string url = Endpoint + "/v1beta/models/" + net::escapePathSegment(model) +
                            ":predict?key=" + net::escapePathSegment(APIKey);
    if (auto ok = checkURL(url); !ok) return core::fail(core::Error::wrap("build request", ok.error()));
    net::Request http = jsonPost(url, w.take(), kMaxEncodedAnswerBytes);
    http.credential = true;  // the key is in the URL: https or loopback only, no redirects
    auto r = net::send(orBackground(ctx), http);
    if (!r) return core::fail(redacted(core::Error::wrap("gemini imagen request", r.error()), APIKey));
    if (r->status != 200)
        return core::fail(redact("gemini imagen API " + std::to_string(r->status) + ": " + errorText(*r, APIKey), APIKey));
    if (r->truncated) return core::fail(tooLarge("gemini imagen request", kMaxEncodedAnswerBytes));
    auto list = decodeImageList(r->body, "predictions", "bytesBase64Encoded", "mimeType");
    if (!list) return core::fail(core::Error::wrap("parse gemini response", list.error()));
    if (list->empty()) return core::fail("gemini returned no predictions");
    auto img = decodeImage(list->front().data);
    if (!img) return core::fail(img.error());
    // Looks for "jpeg" within the type, so "image/jpeg" gives "jpg". A missing or different type
    // falls back to "png".
    const std::string format = list->front().extra.find("jpeg") != std::string::npos ? "jpg" : "png";
    // `extra` held the mime type in this case, so there is no revised prompt to return.
    return ImageResult{std::move(*img), format, ""};
}

// ---- NanoBanana ----

namespace {

// The zero code matters: an answer without "code" then fails the comparison with 200 in Generate
// instead of passing as a success.
struct NanoSubmit {
    std::int64_t code = 0;
    std::string msg;
    std::string taskId;  // data.taskId
};

// A record with no "data", or with null there, keeps successFlag at 0. The polling loop takes that
// as "not finished yet" and asks again.
struct NanoRecord {
    std::int64_t code = 0;
    std::int64_t successFlag = 0;     // data.successFlag
    std::string errorMessage;         // data.errorMessage
    std::string resultImageUrl;       // data.response.resultImageUrl
};

// The answers are read with field lists; the members nested under "data" (and
// "data.response") are kept flat in the record, so their objects are read by
// fields that decode the inner list into the same record.
namespace cj = core::json;

template <auto Inner, typename R>
constexpr cj::Field<R> nested(std::string_view name) {
    // The inner list is a template argument, so the lambda captures nothing. That requires the
    // inner list to be a constant at namespace scope, defined before the list that nests it. `out`
    // is passed straight down, which is how nested members land in the flat record.
    return cj::custom<R>(name, nullptr, nullptr, [](Element e, R& out) { cj::decodeFields(e, *Inner, out); });
}

constexpr auto kSubmitDataFields = std::to_array<cj::Field<NanoSubmit>>({cj::text<&NanoSubmit::taskId>("taskId")});
constexpr auto kSubmitFields = std::to_array<cj::Field<NanoSubmit>>({
    cj::integer<&NanoSubmit::code>("code"),
    cj::text<&NanoSubmit::msg>("msg"),
    nested<&kSubmitDataFields, NanoSubmit>("data"),
});

constexpr auto kRecordResponseFields =
    std::to_array<cj::Field<NanoRecord>>({cj::text<&NanoRecord::resultImageUrl>("resultImageUrl")});
// Two levels deep: this list is nested under "data" and itself nests the "response" list. The
// order of these definitions therefore runs from the innermost outwards.
constexpr auto kRecordDataFields = std::to_array<cj::Field<NanoRecord>>({
    cj::integer<&NanoRecord::successFlag>("successFlag"),
    cj::text<&NanoRecord::errorMessage>("errorMessage"),
    nested<&kRecordResponseFields, NanoRecord>("response"),
});
constexpr auto kRecordFields = std::to_array<cj::Field<NanoRecord>>({
    cj::integer<&NanoRecord::code>("code"),
    nested<&kRecordDataFields, NanoRecord>("data"),
});

// One answer decoded with `fields`; a document that is not an object (or null)
// fails with the reader's text, naming no field.
template <typename R, typename Fields>
core::Result<R> decodeAnswer(std::string_view text, const Fields& fields) {
    cj::Parser parser;
    auto root = parser.parse(text);
    if (!root) return core::fail(root.error());
    R out;
    TRY(cj::decodeRecord(*root, "", fields, out));
    return out;
}

// These two wrappers tie each record type to its field list, so a caller cannot pair them wrongly.
core::Result<NanoSubmit> decodeSubmit(std::string_view text) { return decodeAnswer<NanoSubmit>(text, kSubmitFields); }
core::Result<NanoRecord> decodeTaskRecord(std::string_view text) { return decodeAnswer<NanoRecord>(text, kRecordFields); }

// The error of a transfer to the result URL with the URL itself left out: a
// pre-signed link is a credential even without its query.
core::Error withoutURL(const core::Error& e, std::string_view url) {
    // Rebuilds the start of the HTTP client's error text, so the two must change together. If the
    // text does not start this way, it is passed on unchanged.
    const std::string prefix = "GET " + net::redactUrl(url) + ": ";
    std::string text = e.message();
    if (text.starts_with(prefix)) text = text.substr(prefix.size());
    return core::Error(std::move(text), e.code());
}

}  // namespace

// Runs three steps: submit the task, poll its record until it ends, then download the picture.
// Failures of the first and last step return at once, while most failures of a single poll are
// retried until the deadline.
core::Result<ImageResult> NanoBananaAdapter::Generate(const ContextPtr& ctxIn, const ImageRequest& req) const {
    const ContextPtr& ctx = orBackground(ctxIn);
    const std::string model = req.Model.empty() ? std::string("nanobanana-v1") : req.Model;
    const std::string aspect = req.AspectRatio.empty() ? std::string("1:1") : req.AspectRatio;
    const std::string bearer = "Bearer " + APIKey;

    // Submit.
    core::JsonWriter w;
    w.beginObject();
    std::string path;
    // The model name is not sent in the body; it selects the path, and each path expects its own
    // members. Any name other than these two, the default included, takes the last branch.
    if (model == "nanobanana-2") {
        path = "/api/v1/nanobanana/generate-2";
        w.member("prompt", req.Prompt);
        w.key("imageUrls");
        w.beginArray();
        w.endArray();
        w.member("aspectRatio", aspect);
        w.member("resolution", "1K");
        w.member("googleSearch", false);
        w.member("outputFormat", "png");
    } else if (model == "nanobanana-pro") {
        path = "/api/v1/nanobanana/generate-pro";
        w.member("prompt", req.Prompt);
        w.member("numImages", 1);
        w.member("type", "TEXTTOIAMGE");
    } else {
        path = "/api/v1/nanobanana/generate";
        w.member("prompt", req.Prompt);
        w.member("numImages", 1);
        w.member("type", "TEXTTOIAMGE");
        w.member("image_size", aspect);
    }
    w.endObject();
    const std::string submitURL = Endpoint + path;
    if (auto ok = checkURL(submitURL); !ok) return core::fail(core::Error::wrap("build request", ok.error()));
    net::Request submit = jsonPost(submitURL, w.take(), kMaxTaskAnswerBytes);
    submit.headers.emplace_back("Authorization", bearer);
    auto sr = net::send(ctx, submit);
    if (!sr) return core::fail(redacted(core::Error::wrap("nanobanana submit", sr.error()), APIKey));
    if (sr->status != 200)
        return core::fail(redact("nanobanana submit " + std::to_string(sr->status) + ": " + errorText(*sr, APIKey), APIKey));
    if (sr->truncated) return core::fail(tooLarge("nanobanana submit", kMaxTaskAnswerBytes));
    auto task = decodeSubmit(sr->body);
    if (!task) return core::fail(core::Error::wrap("parse nanobanana response", task.error()));
    // The service can report a failure inside an HTTP 200 answer, so the code in the body is
    // tested too; for example, code 402 with "no credits" ends here. An empty task id would leave
    // nothing to poll for.
    if (task->code != 200 || task->taskId.empty())
        return core::fail(redact("nanobanana submit failed: code=" + std::to_string(task->code) + " msg=" + task->msg, APIKey));
    const std::string taskId = task->taskId;

    // Poll until the task ends or the deadline passes. Transport failures and
    // answers that do not decode are skipped: the service is eventually
    // consistent and the deadline bounds the loop.
    const std::string pollURL = Endpoint + "/api/v1/nanobanana/record-info?taskId=" + net::escapePathSegment(taskId);
    if (auto ok = checkURL(pollURL); !ok) return core::fail(core::Error::wrap("build poll request", ok.error()));
    std::string resultURL;
    // The steady clock is not moved by changes to the system time. The time spent on submitting is
    // not counted, because the deadline is set after it.
    const auto deadline = std::chrono::steady_clock::now() + PollTimeout;
    for (;;) {
        // Tested at the top so that each `continue` below passes through it. A wait or request
        // already under way is not cut short by this test, so the loop can end somewhat after
        // PollTimeout.
        if (std::chrono::steady_clock::now() > deadline) {
            return core::fail("nanobanana task " + taskId + " timed out after " +
                              core::formatDuration(std::chrono::duration_cast<core::Duration>(PollTimeout)));
        }
        // Waits before the first poll too. The wait goes through the context, so a cancel ends it
        // early and its error is returned instead of a timeout.
        if (!ctx->sleepFor(PollInterval)) {
            if (auto e = ctx->err()) return core::fail(*e);
        }
        net::Request poll = makeRequest("GET", pollURL, kMaxTaskAnswerBytes);
        poll.headers.emplace_back("Authorization", bearer);
        auto pr = net::send(ctx, poll);
        if (!pr) {
            // An ended context also makes the request fail. It is returned at once here, so a
            // cancel is not mistaken for a passing network failure.
            if (auto e = ctx->err()) return core::fail(*e);
            continue;
        }
        if (pr->truncated) continue;
        // The HTTP status is not consulted: an error page, such as a 500 with HTML, does not
        // decode as JSON and is skipped by the next line.
        auto rec = decodeTaskRecord(pr->body);
        if (!rec) continue;
        // 1 ends the loop with a picture; 2 and 3 end it with an error. Any other value, 0
        // included, leads to another round.
        if (rec->successFlag == 1) {
            if (rec->resultImageUrl.empty())
                return core::fail("nanobanana task " + taskId + " completed but no resultImageUrl");
            resultURL = rec->resultImageUrl;
            break;
        }
        if (rec->successFlag == 2) return core::fail(redact("nanobanana task creation failed: " + rec->errorMessage, APIKey));
        if (rec->successFlag == 3) return core::fail(redact("nanobanana generation failed: " + rec->errorMessage, APIKey));
    }

    // Download: no credentials are sent to the result host.
    if (auto ok = checkURL(resultURL); !ok) return core::fail("build download request: unsupported protocol scheme");
    net::Request dl = makeRequest("GET", resultURL, kMaxImageBytes);
    // Redirects are acceptable here because the request carries no Authorization header that could
    // travel to another host.
    dl.followRedirects = true;
    auto dr = net::send(ctx, dl);
    if (!dr) return core::fail(core::Error::wrap("download image", withoutURL(dr.error(), resultURL)));
    // Reports the status alone and does not quote the result host's answer.
    if (dr->status != 200) return core::fail("download image " + std::to_string(dr->status));
    if (dr->truncated)
        return core::fail("read image body: image exceeds the " + std::to_string(kMaxImageBytes) + "-byte limit");
    // The format comes from the link the service gave, not from the address a redirect may have
    // led to.
    return ImageResult{std::move(dr->body), formatFromResultURL(resultURL), ""};
}

}  // namespace artwork
