/*
 * Resolves a voice profile by running an outside tool, waiting for it to finish and decoding the
 * JSON object it prints. Failures are checked in order: the run could not be made, the tool ended
 * badly, the output did not decode, the provider is empty. Only then is a profile returned.
 */
#include "speech/profile.h"

#include "core/flags.h"
#include "core/process.h"
#include "speech/detail.h"

namespace speech {

core::Result<ResolvedProfile> resolveVoiceProfileConfig(const std::shared_ptr<core::Context>& ctx,
                                                        const std::string& voiceProfileID,
                                                        const std::string& toolsPath) {
    const std::string tool = toolsPath.empty() ? "zarno-tools" : toolsPath;
    core::ProcessOptions opts;
    opts.ctx = ctx;
    opts.maxOutput = 4 << 20;
    auto res = core::runProcess({tool, "voice", "resolve", voiceProfileID}, opts);
    const std::string outer = "resolve voice profile " + core::quote(voiceProfileID);
    if (!res) return core::fail(core::Error::wrap(outer, res.error()));
    // If the context has ended, its error is the likely reason the tool was stopped, so it is
    // reported in place of the exit status and callers can still recognise a cancel or timeout.
    if (res->exitCode != 0 || res->termSignal != 0) {
        if (ctx) {
            if (auto e = ctx->err()) return core::fail(core::Error::wrap(outer, *e));
        }
        std::string why = res->statusText();
        std::string err = detail::trimSpace(res->err);
        // Keeps a talkative tool from flooding the error message; trimming comes first so that
        // blanks do not use up the 512 bytes.
        if (err.size() > 512) err.resize(512);
        if (!err.empty()) why += ": " + err;
        return core::fail(outer + ": " + why);
    }
    auto doc = detail::decodeObject(res->out, {{"provider", "string"},
                                               {"providerVoiceId", "string"},
                                               {"endpoint", "string"},
                                               {"apiKey", "string"},
                                               {"voiceName", "string"},
                                               {"language", "string"},
                                               {"sourceKey", "string"}});
    if (!doc) return core::fail(core::Error::wrap("parse voice resolve output", doc.error()));
    ResolvedProfile p;
    p.Provider = (*doc)["provider"].str;
    p.ProviderVoiceID = (*doc)["providerVoiceId"].str;
    p.Endpoint = (*doc)["endpoint"].str;
    p.APIKey = (*doc)["apiKey"].str;
    p.VoiceName = (*doc)["voiceName"].str;
    p.Language = (*doc)["language"].str;
    p.SourceKey = (*doc)["sourceKey"].str;
    if (p.Provider.empty())
        return core::fail("voice profile " + core::quote(voiceProfileID) + " resolved with empty provider");
    return p;
}

}  // namespace speech
