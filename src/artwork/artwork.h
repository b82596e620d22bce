// Character artwork on disk: what the project knows about a character's looks,
// the portrait prompt made from it, and saving a generated picture beside the
// character's appearance file.
//
// Layout (relative to the project root, <id> the character id):
//   assets/characters/<id>/appearance.json   the character's looks; this module
//                                            only adds to `generatedArtwork`
//   assets/characters/<id>/generated_<ms>.<format>   a saved picture
//   analysis/character/<id>.json             the analysis tool's record
//   media.json                               one "artwork" asset per picture
//
// Character ids and formats become path components and must be single plain
// components (media::ValidPathComponent).
//
// Concurrency: saves for one character are serialised by an in-process mutex
// per character directory and an advisory lock on appearance.json.lock, so
// concurrent saves from this and other processes each keep their
// `generatedArtwork` entry. appearance.json is replaced atomically.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "media/common.h"
#include "workflow/node_executor.h"

namespace artwork {

// Reads appearance.json and analysis/character/<id>.json ("{}" when a file
// cannot be read, or when the id is not a plain path component) and writes
// `appearance_data`, `character_analysis` and `reference_image_paths` (the
// character directory joined with each name in `referenceImages`). Never fails.
workflow::Writes loadAppearanceContext(const std::string& projectPath, const std::string& characterID,
                                       const media::LogFunc& log = {});

// "A concept art sketch portrait of <name>, <description>, age <range>,
// <build> build, <features>, wearing <wardrobe>. Professional character
// design, clean lines, cinematic lighting, character profile image." with the
// parts that are empty left out; the description is the appearance's
// physicalDescription, else the analysis summary.
std::string buildPromptFromContext(std::string_view characterName, std::string_view appearanceJSON,
                                   std::string_view analysisJSON, const media::LogFunc& log = {});

// Details recorded with a saved picture.
struct SaveArtworkContext {
    std::string Provider;
    std::string ProviderModel;
    std::string CharacterName;
    std::string Prompt;
    std::string RevisedPrompt;
};

// Writes the picture as a new generated_<ms>.<format> (never replacing
// another), appends its name to appearance.json's `generatedArtwork` and
// registers it in media.json. Writes `saved_image_path` (full path) and
// `saved_image_filename`. Errors: "invalid character id %q", "invalid image
// format %q", "create assets dir: %w", "write image: %w", and, after the
// picture was kept and registered, "update appearance.json: %w" when the
// appearance file cannot be read, decoded as an object or replaced (it is
// then left as it was). A registry failure is logged, not returned.
core::Result<workflow::Writes> saveGeneratedArtwork(const std::string& projectPath, const std::string& characterID,
                                                    std::string_view imageData, const std::string& format,
                                                    const SaveArtworkContext* context,
                                                    const media::LogFunc& log = {});

}  // namespace artwork
