/*
 * Runs the artwork steps as four handlers that share state through the blackboard and do not call
 * one another. The appearance data feeds the prompt, the prompt feeds the image request, and the
 * returned picture goes to saveGeneratedArtwork together with the project path. A handler reads
 * its inputs, checks them where a bad value would matter, and returns either the values to write
 * or an error carrying the node's name. The order of the steps is not enforced here, so a handler
 * run too early sees only what the board holds at that moment.
 */
#include "artwork/nodes.h"

#include <cstdlib>

#include "artwork/artwork.h"
#include "core/flags.h"
#include "core/value.h"
#include "media/keys.h"

namespace artwork {

namespace {

using core::Value;
namespace keys = media::keys;
using workflow::NodeExecutionError;
using workflow::Writes;

// Takes plain text, so the cause's own error object is lost. Where a caller up the chain must
// recognise the cause, wrap the error itself, as generateImage does when Generate fails.
core::Result<Writes> fail(std::string_view node, std::string_view message) {
    return core::fail(NodeExecutionError(node, message));
}

// The character id as a path component; an error names the bad id.
core::Result<std::string> characterId(std::string_view node, const plexa::BlackboardReader& r) {
    std::string id = media::bbString(r, keys::kEntityId);
    // Tested before the id is combined with the project path, so a rejected id reaches neither
    // loadAppearanceContext nor saveGeneratedArtwork.
    if (!media::ValidPathComponent(id))
        return core::fail(NodeExecutionError(node, "invalid character id " + core::quote(id)));
    return id;
}

// Checks go from configuration to content: provider, adapter, then prompt. A wrong provider is
// therefore reported even when the prompt is missing too, and Generate is reached after all three
// have passed.
core::Result<Writes> generateImage(const ImageAdapterFactory& factory, const workflow::ContextPtr& ctx,
                                   const plexa::BlackboardReader& r) {
    constexpr std::string_view node = "generate-image";
    const std::string provider = media::bbString(r, keys::kImageProvider);
    if (provider.empty()) return fail(node, "no image generation provider configured; set provider in settings");
    std::string key = media::bbString(r, "image_api_key");
    if (key.empty()) {
        // The key on the board wins and the environment is the fallback. An unknown provider has
        // an empty variable name, so getenv is skipped and the factory gets an empty key. The
        // std::string copy is needed because getenv wants a zero-terminated name, which a
        // string_view does not promise.
        const std::string_view var = imageAPIKeyEnvVar(provider);
        if (!var.empty()) {
            if (const char* v = std::getenv(std::string(var).c_str())) key = v;
        }
    }
    auto adapter = factory(provider, media::bbString(r, "image_endpoint"), key);
    if (!adapter) return fail(node, adapter.error().message());
    ImageRequest req;
    req.Prompt = media::bbString(r, keys::kImagePrompt);
    if (req.Prompt.empty()) return fail(node, "image_prompt is empty");
    req.AspectRatio = media::bbString(r, "aspect_ratio");
    req.Model = media::bbString(r, "model");
    if (req.Model.empty()) req.Model = media::bbString(r, keys::kImageProviderModel);
    auto result = (*adapter)->Generate(ctx, req);
    // The cause's sentinel stays, so a cancelled run is recognised as such.
    if (!result) return core::fail(NodeExecutionError(node, result.error()));
    Writes w{
        {keys::kGeneratedImageData, Value::Bytes(std::move(result->ImageData))},
        {keys::kGeneratedImageFormat, Value(std::move(result->Format))},
    };
    // The moves above took ImageData and Format only, so RevisedPrompt is still intact here.
    if (!result->RevisedPrompt.empty()) w.push_back({keys::kRevisedPrompt, Value(std::move(result->RevisedPrompt))});
    return w;
}

// Accepts the picture in two forms: bytes, as generateImage writes them, are used unchanged, while
// a string is decoded as Base64, so "aGk=" becomes the two bytes "hi". Every check comes before
// the save, so a failed one leaves nothing written.
core::Result<Writes> saveArtwork(const media::NodeEnv& env, const plexa::BlackboardReader& r) {
    constexpr std::string_view node = "save-artwork";
    auto raw = r.Get(keys::kGeneratedImageData);
    if (!raw || raw->isNull()) return fail(node, "no generated_image_data on blackboard");
    std::string data;
    if (const std::string* b = raw->asBytes()) {
        data = *b;
    } else if (const std::string* s = raw->asString()) {
        auto decoded = decodeBase64(*s);
        if (!decoded) return fail(node, "invalid base64 image data");
        data = std::move(*decoded);
    } else {
        return fail(node, "generated_image_data is not bytes or string");
    }
    auto id = characterId(node, r);
    if (!id) return core::fail(id.error());
    std::string format = media::bbString(r, keys::kGeneratedImageFormat);
    if (format.empty()) format = "png";
    // Lives on this stack frame and is passed by address, so saveGeneratedArtwork must not keep
    // the pointer.
    SaveArtworkContext context{
        media::bbString(r, keys::kImageProvider), media::bbString(r, keys::kImageProviderModel),
        media::bbString(r, keys::kCharacterName), media::bbString(r, keys::kImagePrompt),
        media::bbString(r, keys::kRevisedPrompt),
    };
    // Without a project the character directory would land under "/".
    const std::string project = media::projectPath(r, env);
    if (project.empty()) return fail(node, "project_path not found on blackboard");
    auto writes = saveGeneratedArtwork(project, *id, data, format, &context, env.log);
    if (!writes) return fail(node, writes.error().message());
    return writes;
}

}  // namespace

void installNodes(workflow::NodeExecutor& ex, const media::NodeEnv& env) {
    installNodes(ex, env, [](const std::string& p, const std::string& e, const std::string& k) {
        return NewImageAdapter(p, e, k);
    });
}

// The handlers capture copies of env and the factory, so the arguments themselves need not outlive
// this call. Assigning by name replaces a handler already registered under it.
void installNodes(workflow::NodeExecutor& ex, const media::NodeEnv& env, ImageAdapterFactory factory) {
    ex.mediaHandlers["load-appearance"] = [env](const workflow::ContextPtr&, const plexa::BlackboardReader& r)
        -> core::Result<Writes> {
        auto id = characterId("load-appearance", r);
        if (!id) return core::fail(id.error());
        return loadAppearanceContext(media::projectPath(r, env), *id, env.log);
    };
    ex.mediaHandlers["build-image-prompt"] = [env](const workflow::ContextPtr&, const plexa::BlackboardReader& r)
        -> core::Result<Writes> {
        std::string prompt =
            buildPromptFromContext(media::bbString(r, keys::kEntityId), media::bbString(r, keys::kAppearanceData),
                                   media::bbString(r, keys::kCharacterAnalysis), env.log);
        return Writes{{keys::kImagePrompt, Value(std::move(prompt))}};
    };
    ex.mediaHandlers["generate-image"] = [factory = std::move(factory)](const workflow::ContextPtr& ctx,
                                                                        const plexa::BlackboardReader& r) {
        return generateImage(factory, ctx, r);
    };
    ex.mediaHandlers["save-artwork"] = [env](const workflow::ContextPtr&, const plexa::BlackboardReader& r) {
        return saveArtwork(env, r);
    };
}

}  // namespace artwork
