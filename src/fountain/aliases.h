// The cue aliases a writer declared for a project: story/aliases.json, read
// by every parse of the project and written by `zarno-tools cast alias`.
//
//   {"aliases": {"ROSALIND": {"characterId": "char-...", "name": "Detective Rosalind Vance"}}}
//
// Each cue (upper case, as the parser compares cues) speaks as the character
// with that id; the name is the character's name when the alias was declared,
// used when the story no longer has the id.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "story/model.h"

namespace fountain {

struct CueAlias {
    std::string characterId;
    std::string name;
};

inline constexpr std::string_view kAliasesFile = "story/aliases.json";

// The project's aliases by cue; none when it has no file.
core::Result<std::map<std::string, CueAlias>> ReadAliases(const std::string& projectRoot);
// Replaces the project's alias file with `aliases`.
core::Status WriteAliases(const std::string& projectRoot, const std::map<std::string, CueAlias>& aliases);
// A name as the parser compares it (a cue, a scene heading, a location):
// upper case, white space runs as one space.
std::string CanonicalName(std::string_view name);
// The declared aliases as BuildOptions::aliases wants them (cue -> the
// character's name): the name the character has in `story` (the project's
// current story, when it has one), else the name kept with the alias.
std::map<std::string, std::string> AliasTargets(const std::map<std::string, CueAlias>& aliases, const story::StoryGraph* story);

}  // namespace fountain
