#include "artwork/artwork.h"

#include <stdlib.h>
#include <array>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <mutex>

#include <simdjson.h>

#include "core/flags.h"
#include "core/fs.h"
#include "core/json_write.h"
#include "core/try.h"
#include "core/value.h"
#include "media/json_doc.h"
#include "media/keys.h"
#include "workflow/media_registry.h"

namespace artwork {

namespace {

using core::Value;
namespace keys = media::keys;
namespace cj = core::json;

constexpr std::string_view kPromptTail = ". Professional character design, clean lines, cinematic lighting, character profile image.";

std::string characterDir(const std::string& projectPath, const std::string& id) {
    return projectPath + "/assets/characters/" + id;
}

void debugLog(const media::LogFunc& log, std::string_view message, const core::Error& err) {
    if (log) log("debug", message, {{"error", err.message()}});
}

// Reads a file, or "{}" when it cannot be read.
std::string readOrEmptyObject(const std::string& path) {
    auto text = core::readFile(path, core::kSettingsFileLimit);
    return text ? std::move(*text) : std::string("{}");
}

// The members of appearance.json and of a character's analysis a portrait
// prompt is built from (of the analysis only its summary, not its traits). A
// run carries these members of the files, set ones only and in key order,
// never the files' own text.
struct Appearance {
    std::string ageRange, build, distinguishingFeatures, physicalDescription, wardrobeNotes;
};
constexpr auto kAppearanceFields = std::to_array<cj::Field<Appearance>>({
    cj::text<&Appearance::ageRange>("ageRange", cj::Omit::WhenEmpty),
    cj::text<&Appearance::build>("build", cj::Omit::WhenEmpty),
    cj::text<&Appearance::distinguishingFeatures>("distinguishingFeatures", cj::Omit::WhenEmpty),
    cj::text<&Appearance::physicalDescription>("physicalDescription", cj::Omit::WhenEmpty),
    cj::text<&Appearance::wardrobeNotes>("wardrobeNotes", cj::Omit::WhenEmpty),
});
static_assert(cj::distinctNames(kAppearanceFields));

struct Analysis {
    std::string summary;
};
constexpr auto kAnalysisFields = std::to_array<cj::Field<Analysis>>({
    cj::text<&Analysis::summary>("summary", cj::Omit::WhenEmpty),
});

// The pictures appearance.json names as references, read apart from the
// prompt's members so that a fault in one leaves the other.
struct References {
    std::vector<std::string> names;
};
constexpr auto kReferenceFields = std::to_array<cj::Field<References>>({
    cj::strings<&References::names>("referenceImages"),
});

using media::decodeDocument;

// What a run carries of a document: the members of `fields` that are set
// ("{}" when none is, or the text does not read).
template <typename T, typename Fields>
std::string keptMembers(std::string_view text, const Fields& fields) {
    T rec;
    (void)decodeDocument(text, "", fields, rec);
    core::JsonWriter w;
    cj::writeFields(w, fields, rec);
    return w.take();
}

// One mutex per character directory for the saves of this process; the file
// lock covers other processes. Entries live as long as the process (one per
// character saved, a handful of bytes each).
std::mutex& directoryMutex(const std::string& dir) {
    static std::mutex mapMu;
    static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
    std::string key = dir;
    if (char* real = ::realpath(dir.c_str(), nullptr)) {
        key = real;
        ::free(real);
    }
    std::lock_guard lock(mapMu);
    auto& m = mutexes[key];
    if (!m) m = std::make_unique<std::mutex>();
    return *m;
}

// Adds `fileName` to appearance.json's `generatedArtwork` list, keeping every
// other member. A missing file starts empty; a file that cannot be read or is
// not a JSON object is left untouched and reported, since rewriting it would
// lose what the writer put there.
core::Status appendToAppearance(const std::string& dir, const std::string& fileName) {
    const std::string path = dir + "/appearance.json";
    std::lock_guard inProcess(directoryMutex(dir));
    auto lock = core::FileLock::acquire(dir + "/appearance.json.lock");
    if (!lock) return core::fail(lock.error());

    core::Map members;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
        auto text = core::readFile(path, core::kSettingsFileLimit);
        if (!text) return core::fail(text.error());
        auto value = core::json::parseValue(*text);
        if (!value) return core::fail(core::Error::wrap("parse appearance.json", value.error()));
        const core::Map* m = value->asMap();
        if (!m) return core::fail("parse appearance.json: not a JSON object");
        members = *m;
    }
    core::List artwork;
    if (auto it = members.find("generatedArtwork"); it != members.end()) {
        if (const core::List* l = it->second.asList()) artwork = *l;
    }
    artwork.emplace_back(fileName);
    members.insert_or_assign("generatedArtwork", Value(std::move(artwork)));

    core::JsonWriter w(2);
    core::WriteMap(w, members);
    if (!w.ok()) return core::fail("encode appearance.json");
    TRY(core::writeFileAtomic(path, w.str()));
    return {};
}

}  // namespace

workflow::Writes loadAppearanceContext(const std::string& projectPath, const std::string& characterID,
                                       const media::LogFunc& log) {
    std::string appearance = "{}";
    std::string analysis = "{}";
    std::vector<std::string> references;
    // An id that is not a plain path component names no character: nothing is read.
    if (media::ValidPathComponent(characterID)) {
        const std::string dir = characterDir(projectPath, characterID);
        appearance = readOrEmptyObject(dir + "/appearance.json");
        analysis = readOrEmptyObject(projectPath + "/analysis/character/" + characterID + ".json");
        References refs;
        if (auto st = decodeDocument(appearance, "", kReferenceFields, refs); !st)
            debugLog(log, "artwork: failed to parse appearance for reference images", st.error());
        for (const auto& n : refs.names) references.push_back(dir + "/" + n);
    }
    return {
        {keys::kAppearanceData, Value(keptMembers<Appearance>(appearance, kAppearanceFields))},
        {keys::kCharacterAnalysis, Value(keptMembers<Analysis>(analysis, kAnalysisFields))},
        {"reference_image_paths", core::StringList(references)},
    };
}

std::string buildPromptFromContext(std::string_view characterName, std::string_view appearanceJSON,
                                   std::string_view analysisJSON, const media::LogFunc& log) {
    Appearance a;
    Analysis an;
    if (auto st = decodeDocument(appearanceJSON, "", kAppearanceFields, a); !st)
        debugLog(log, "artwork: failed to parse appearance for prompt", st.error());
    if (auto st = decodeDocument(analysisJSON, "", kAnalysisFields, an); !st)
        debugLog(log, "artwork: failed to parse analysis for prompt", st.error());
    const std::string& physical = a.physicalDescription;
    const std::string& age = a.ageRange;
    const std::string& build = a.build;
    const std::string& features = a.distinguishingFeatures;
    const std::string& wardrobe = a.wardrobeNotes;
    const std::string& summary = an.summary;

    std::string prompt = "A concept art sketch portrait of " + std::string(characterName);
    auto add = [&](const std::string& part) { prompt += ", " + part; };
    if (!physical.empty()) add(physical);
    else if (!summary.empty()) add(summary);
    if (!age.empty()) add("age " + age);
    if (!build.empty()) add(build + " build");
    if (!features.empty()) add(features);
    if (!wardrobe.empty()) add("wearing " + wardrobe);
    prompt += kPromptTail;
    return prompt;
}

core::Result<workflow::Writes> saveGeneratedArtwork(const std::string& projectPath, const std::string& characterID,
                                                    std::string_view imageData, const std::string& format,
                                                    const SaveArtworkContext* context, const media::LogFunc& log) {
    if (!media::ValidPathComponent(characterID)) return core::fail("invalid character id " + core::quote(characterID));
    if (!media::ValidPathComponent(format)) return core::fail("invalid image format " + core::quote(format));
    const std::string dir = characterDir(projectPath, characterID);
    if (auto ok = core::makeDirs(dir); !ok) return core::fail(core::Error::wrap("create assets dir", ok.error()));
    auto saved = media::writeNewTimestampedFile(dir, "generated", format, imageData);
    if (!saved) return core::fail(core::Error::wrap("write image", saved.error()));

    auto appearance = appendToAppearance(dir, saved->name);

    workflow::MediaAsset asset;
    asset.type = "artwork";
    asset.path = "assets/characters/" + characterID + "/" + saved->name;
    asset.format = format;
    asset.sizeBytes = static_cast<std::int64_t>(imageData.size());
    asset.context.emplace("characterId", Value(characterID));
    if (context) {
        asset.provider = context->Provider;
        asset.providerModel = context->ProviderModel;
        if (!context->CharacterName.empty()) asset.context.emplace("characterName", Value(context->CharacterName));
        if (!context->Prompt.empty()) asset.context.emplace("prompt", Value(context->Prompt));
        if (!context->RevisedPrompt.empty()) asset.context.emplace("revisedPrompt", Value(context->RevisedPrompt));
    }
    if (auto id = workflow::AppendAsset(projectPath, std::move(asset)); !id && log)
        log("warn", "artwork: failed to register artwork in media.json", {{"error", id.error().message()}, {"file", saved->name}});

    if (!appearance) return core::fail(core::Error::wrap("update appearance.json", appearance.error()));
    return workflow::Writes{
        {"saved_image_path", Value(saved->path)},
        {"saved_image_filename", Value(saved->name)},
    };
}

}  // namespace artwork
