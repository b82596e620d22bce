// Image generation: one small interface, ImageAdapter, in front of three image
// services: OpenAI's images API, Imagen through the Gemini "predict" API (key
// in the query), and the NanoBanana task API (submit, poll, download).
//
// An adapter holds only its configuration and may serve concurrent calls. Each
// call is bounded by the caller's core::Context (no time limit of its own) and
// goes through the shared HTTP client. Only status 200 is success.
//
// Secrets: error texts never carry the API key, a request header, the Gemini
// request URL's query or NanoBanana's result URL (a pre-signed link).
//
// Size: a picture is held in memory whole and may not exceed kMaxImageBytes; a
// larger answer fails the call instead of being cut short.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace artwork {

// The largest picture accepted from a service (50 MiB).
inline constexpr std::size_t kMaxImageBytes = 50u * 1024 * 1024;

struct ImageRequest {
    std::string Prompt;
    std::string AspectRatio;  // "16:9", ...; empty: the adapter's default
    std::string Model;        // empty: the adapter's default model
};

struct ImageResult {
    std::string ImageData;      // the encoded picture
    std::string Format;         // "png" or "jpg"
    std::string RevisedPrompt;  // filled by OpenAI only
};

using ContextPtr = std::shared_ptr<core::Context>;

class ImageAdapter {
public:
    virtual ~ImageAdapter() = default;
    virtual core::Result<ImageResult> Generate(const ContextPtr& ctx, const ImageRequest& req) const = 0;
};
using ImageAdapterPtr = std::shared_ptr<const ImageAdapter>;

// POST <endpoint>/v1/images/generations with a Bearer key; Base64 PNG answers.
class OpenAIImageAdapter final : public ImageAdapter {
public:
    std::string Endpoint;
    std::string APIKey;
    core::Result<ImageResult> Generate(const ContextPtr& ctx, const ImageRequest& req) const override;
};

// POST <endpoint>/v1beta/models/<model>:predict?key=<key>; Base64 answers.
class GeminiImageAdapter final : public ImageAdapter {
public:
    std::string Endpoint;
    std::string APIKey;
    core::Result<ImageResult> Generate(const ContextPtr& ctx, const ImageRequest& req) const override;
};

// Submits a task, polls its record every PollInterval until PollTimeout has
// passed, then downloads the result URL. A cancelled context ends a wait at
// once with the context's error.
class NanoBananaAdapter final : public ImageAdapter {
public:
    std::string Endpoint;
    std::string APIKey;
    std::chrono::milliseconds PollInterval{2000};
    std::chrono::milliseconds PollTimeout{120000};
    core::Result<ImageResult> Generate(const ContextPtr& ctx, const ImageRequest& req) const override;
};

// The base URL for a provider when none is given: the setting
// ZARNO_IMAGE_<PROVIDER>_ENDPOINT when set, else the service's public HTTPS
// address; empty for an unknown provider.
std::string defaultImageEndpoint(std::string_view provider);
// The environment variable holding a provider's key (OPENAI_API_KEY,
// GEMINI_API_KEY, NANOBANANA_API_KEY); empty for an unknown provider.
std::string_view imageAPIKeyEnvVar(std::string_view provider);

// "openai", "gemini" or "nanobanana"; an empty endpoint takes the default.
// Any other name fails with "unsupported image provider: %q".
core::Result<ImageAdapterPtr> NewImageAdapter(const std::string& provider, const std::string& endpoint,
                                              const std::string& apiKey);

// The size OpenAI is asked for: "16:9" -> "1792x1024", "9:16" -> "1024x1792",
// anything else "1024x1024".
std::string openAISize(std::string_view aspectRatio);
// "jpg" when the lower-cased URL ends in ".jpg" or ".jpeg", else "png".
std::string formatFromResultURL(std::string_view url);

// Standard Base64 (RFC 4648, padded; line breaks ignored). The error reads
// "illegal base64 data at input byte N".
core::Result<std::string> decodeBase64(std::string_view text);

}  // namespace artwork
