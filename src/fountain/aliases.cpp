/*
 * Reads, resolves and writes the cue aliases of a project. ReadAliases brings each cue to its
 * canonical form and drops unusable entries, AliasTargets turns the result into a map from cue to
 * character name, and WriteAliases replaces the whole file.
 */
#include "fountain/aliases.h"

#include "core/fs.h"
#include "core/json_parse.h"
#include "core/json_write.h"
#include "core/text.h"
#include "core/try.h"
#include "core/value.h"

namespace fountain {

std::string CanonicalName(std::string_view s) {
    std::string out;
    // A gap is only noted here and written before the next visible character, so " rosalind \t
    // vance" becomes "ROSALIND VANCE".
    bool space = false;
    for (char c : core::trimAscii(s)) {
        if (core::isAsciiSpace(c)) {
            space = true;
            continue;
        }
        if (space && !out.empty()) out.push_back(' ');
        space = false;
        out.push_back(core::asciiUpper(c));
    }
    return out;
}

core::Result<std::map<std::string, CueAlias>> ReadAliases(const std::string& projectRoot) {
    const std::string path = projectRoot + "/" + std::string(kAliasesFile);
    std::map<std::string, CueAlias> out;
    if (!core::pathExists(path)) return out;
    const std::string text = TRY(core::readFile(path, core::kSettingsFileLimit));
    auto v = core::json::parseValue(text);
    if (!v) return core::fail(core::Error::wrap("parse " + path, v.error()));
    const core::Map* top = v->asMap();
    const core::Map* list = nullptr;
    if (top)
        if (auto it = top->find("aliases"); it != top->end()) list = it->second.asMap();
    // A missing file means no aliases, but a file without the object is an error.
    if (!list) return core::fail(path + " holds no \"aliases\" object");
    for (const auto& [cue, entry] : *list) {
        const core::Map* m = entry.asMap();
        if (!m) continue;
        CueAlias a;
        if (auto it = m->find("characterId"); it != m->end() && it->second.asString()) a.characterId = *it->second.asString();
        if (auto it = m->find("name"); it != m->end() && it->second.asString()) a.name = *it->second.asString();
        const std::string key = CanonicalName(cue);
        // Cues that differ only in case or spacing share a key, and the one visited last wins. An
        // entry with neither id nor name is dropped.
        if (!key.empty() && (!a.characterId.empty() || !a.name.empty())) out[key] = a;
    }
    return out;
}

std::map<std::string, std::string> AliasTargets(const std::map<std::string, CueAlias>& aliases, const story::StoryGraph* story) {
    std::map<std::string, std::string> out;
    for (const auto& [cue, a] : aliases) {
        std::string name = a.name;
        // Without a story or a matching id, the name kept with the alias stands.
        if (story)
            for (const auto& c : story->story.characters)
                if (c.id == a.characterId) name = c.name;
        if (!name.empty()) out[cue] = name;
    }
    return out;
}

core::Status WriteAliases(const std::string& projectRoot, const std::map<std::string, CueAlias>& aliases) {
    core::JsonWriter w(2);
    w.beginObject();
    w.key("aliases");
    w.beginObject();
    for (const auto& [cue, a] : aliases) {
        // Keys are written as given; ReadAliases brings them to canonical form.
        w.key(cue);
        w.beginObject();
        w.member("characterId", a.characterId);
        w.member("name", a.name);
        w.endObject();
    }
    w.endObject();
    w.endObject();
    TRY(core::makeDirs(projectRoot + "/story"));
    return core::writeFileAtomic(projectRoot + "/" + std::string(kAliasesFile), w.take() + "\n");
}

}  // namespace fountain
