// "cast": giving the story's characters and its narrator their voices.
//
//   cast set <project> <character> <profile>   assets/characters/<id>/casting.json
//   cast narrator <project> <profile>          narratorVoiceProfileId in info.json
//   cast auto [--force] <project>              every character a distinct built-in
//                                              offline voice that fits what the script
//                                              says of it, the narrator "narrator"
//   cast show <project>                        who speaks with which voice
//   cast alias <project> <cue> <character>     the cue speaks as that character
//                                              from the next parse on (story/aliases.json)
//
// A character is named by its id or by its name (or an alias) from the story.
// Every profile must resolve as "voice resolve" resolves it (a profile whose key
// variable is not set is refused too), so a table read never starts with a cast
// it cannot voice. Both files keep their other keys and are replaced atomically.
#include <algorithm>
#include <map>

#include "companion/cast_hints.h"
#include "companion/cli.h"
#include "fountain/aliases.h"
#include "companion/voice.h"
#include "core/fs.h"
#include "core/json_parse.h"
#include "core/json_write.h"
#include "core/text.h"
#include "core/try.h"
#include "core/value.h"
#include "story/model.h"

namespace companion {
namespace {

constexpr std::string_view kUsage =
    "Usage: zarno-tools cast set [--json] <project> <character> <profile>\n"
    "       zarno-tools cast narrator [--json] <project> <profile>\n"
    "       zarno-tools cast auto [--json] [--force] <project>\n"
    "       zarno-tools cast show [--json] <project>\n"
    "       zarno-tools cast alias [--json] <project> <cue> <character>\n\n"
    "set       casts a character (its id, name or alias) with a voice profile:\n"
    "          <project>/assets/characters/<id>/casting.json\n"
    "narrator  sets the narrator's voice profile (narratorVoiceProfileId in <project>/info.json)\n"
    "auto      casts every character not cast yet with a distinct built-in offline voice\n"
    "          fitting the script's hints (an introduction such as \"MRS. PIKE (70s)\" or\n"
    "          \"TEO, 19,\", an honorific, the pronouns of the action) and the narrator\n"
    "          with \"narrator\"; --force recasts everyone\n"
    "show      lists the characters with their voice profiles and the narrator's\n"
    "alias     makes a cue speak as a character (its id, name or alias) from the next\n"
    "          parse on: <project>/story/aliases.json\n\n"
    "Profiles are those of \"zarno-tools voice list\"; one that does not resolve is refused.\n";

// An id that may name a directory: one plain path component.
bool validComponent(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string castingPath(const std::string& project, const std::string& id) {
    return project + "/assets/characters/" + id + "/casting.json";
}

// A JSON object file: nothing when it does not exist; an error when it cannot be
// read or is not an object (such a file is never overwritten).
core::Result<std::optional<core::Map>> readObjectFile(const std::string& path) {
    if (!core::pathExists(path)) return std::optional<core::Map>();
    const std::string text = TRY(core::readFile(path, core::kSettingsFileLimit));
    auto v = core::json::parseValue(text);
    if (!v) return core::fail(core::Error::wrap("parse " + path, v.error()));
    const core::Map* m = v->asMap();
    if (!m) return core::fail(path + " is not a JSON object");
    return std::optional<core::Map>(*m);
}

// Sets `key` in the object file at `path` (created with its directory when
// missing), keeping every other key; replaced atomically.
core::Status setStringKey(const std::string& path, std::string_view key, const std::string& value) {
    core::Map m = TRY(readObjectFile(path)).value_or(core::Map{});
    m[std::string(key)] = core::Value(value);
    if (auto st = core::makeDirs(path.substr(0, path.rfind('/'))); !st) return st;
    core::JsonWriter w(2);
    core::WriteMap(w, m);
    return core::writeFileAtomic(path, w.take() + "\n");
}

std::string stringKey(const std::optional<core::Map>& m, std::string_view key) {
    if (!m) return {};
    auto it = m->find(key);
    if (it == m->end()) return {};
    const std::string* s = it->second.asString();
    return s ? *s : std::string();
}

// The story's characters; empty when the project has no story file.
core::Result<std::vector<story::Character>> storyCharacters(const std::string& project) {
    const std::string path = project + "/story/story.json";
    if (!core::pathExists(path)) return std::vector<story::Character>();
    return TRY(story::Parse(path)).story.characters.items;
}

// The character's id: an exact id first, then a name or alias in any letter case.
core::Result<std::string> findCharacter(const std::vector<story::Character>& chars, const std::string& want) {
    if (chars.empty()) return want;
    for (const auto& c : chars)
        if (c.id == want) return c.id;
    for (const auto& c : chars) {
        if (core::equalFoldAscii(c.name, want)) return c.id;
        for (const auto& al : c.aliases)
            if (core::equalFoldAscii(al, want)) return c.id;
    }
    std::string known;
    for (const auto& c : chars) known += (known.empty() ? "" : ", ") + c.id + " (" + c.name + ")";
    return core::fail("no character \"" + want + "\" in the story (characters: " + known + ")");
}

// The profile must resolve now, with its key when it needs one.
core::Status checkProfile(const std::string& profile) {
    if (!validComponent(profile)) return core::fail("invalid voice profile id \"" + profile + "\"");
    TRY(ResolveVoice(profile, processEnv()));
    return {};
}

int castSet(const Args& a) {
    if (a.positional.size() != 4) {
        err(kUsage);
        return kExitUsage;
    }
    const std::string project = projectRoot(a.positional[1]);
    const std::string& who = a.positional[2];
    const std::string& profile = a.positional[3];
    auto chars = storyCharacters(project);
    if (!chars) return fail(kExitUsage, chars.error().message());
    auto id = findCharacter(*chars, who);
    if (!id) return fail(kExitUsage, id.error().message());
    if (!validComponent(*id)) return fail(kExitUsage, "invalid character id \"" + *id + "\": it must be one path component");
    if (auto st = checkProfile(profile); !st) return fail(kExitUsage, st.error().message());
    const std::string path = castingPath(project, *id);
    if (auto st = setStringKey(path, "voiceProfileId", profile); !st)
        return fail(kExitIO, "write " + path + ": " + st.error().message());
    if (a.has("json")) {
        core::JsonWriter w;
        w.beginObject();
        w.member("characterId", *id);
        w.member("voiceProfileId", profile);
        w.member("castingPath", path);
        w.endObject();
        outJson(w.take() + "\n");
    } else {
        out(*id + " is voiced by " + profile + " (" + path + ")\n");
    }
    return kExitOk;
}

int castNarrator(const Args& a) {
    if (a.positional.size() != 3) {
        err(kUsage);
        return kExitUsage;
    }
    const std::string project = projectRoot(a.positional[1]);
    const std::string& profile = a.positional[2];
    if (!core::isDirectory(project)) return fail(kExitUsage, "no project at " + project);
    if (auto st = checkProfile(profile); !st) return fail(kExitUsage, st.error().message());
    const std::string path = project + "/info.json";
    if (auto st = setStringKey(path, "narratorVoiceProfileId", profile); !st)
        return fail(kExitIO, "write " + path + ": " + st.error().message());
    if (a.has("json")) {
        core::JsonWriter w;
        w.beginObject();
        w.member("narratorVoiceProfileId", profile);
        w.member("infoPath", path);
        w.endObject();
        outJson(w.take() + "\n");
    } else {
        out("the narrator is voiced by " + profile + " (" + path + ")\n");
    }
    return kExitOk;
}

struct CastLine {
    std::string id, name, profile;
    bool kept = false;
    VoiceHints hints;  // what the script said, when the voice was picked now
};

// Each character's hints from the story (empty when there is no story).
std::map<std::string, VoiceHints> storyVoiceHints(const std::string& project) {
    std::map<std::string, VoiceHints> out;
    auto g = story::Parse(project + "/story/story.json");
    if (!g) return out;
    const auto hints = collectHints(g->story);
    for (std::size_t i = 0; i < hints.size(); ++i) out[g->story.characters[i].id] = hints[i];
    return out;
}

// " (female, about 70: MRS. PIKE (70s))" for a voice picked from hints.
std::string hintText(const VoiceHints& h) {
    if (h.gender.empty() && h.age == 0) return {};
    std::string t = " (";
    if (!h.gender.empty()) t += h.gender;
    if (h.age > 0) t += std::string(h.gender.empty() ? "" : ", ") + "about " + std::to_string(h.age);
    if (!h.source.empty()) t += ": " + h.source;
    return t + ")";
}

void printCast(const std::vector<CastLine>& lines, const std::string& narrator, bool narratorKept, bool json,
               bool withKept) {
    if (json) {
        core::JsonWriter w;
        w.beginObject();
        w.key("cast");
        w.beginArray();
        for (const auto& l : lines) {
            w.beginObject();
            w.member("characterId", l.id);
            w.member("name", l.name);
            w.member("voiceProfileId", l.profile);
            if (withKept) w.member("kept", l.kept);
            if (!l.hints.gender.empty()) w.member("gender", l.hints.gender);
            if (l.hints.age > 0) w.member("age", l.hints.age);
            w.endObject();
        }
        w.endArray();
        w.member("narratorVoiceProfileId", narrator);
        if (withKept) w.member("narratorKept", narratorKept);
        w.endObject();
        outJson(w.take() + "\n");
        return;
    }
    for (const auto& l : lines)
        out(l.id + " (" + l.name + "): " + (l.profile.empty() ? "not cast" : l.profile) +
            (withKept && l.kept ? " (kept)" : "") + hintText(l.hints) + "\n");
    out("narrator: " + (narrator.empty() ? std::string("not cast") : narrator) +
        (withKept && narratorKept ? " (kept)" : "") + "\n");
}

int castAuto(const Args& a, bool show) {
    if (a.positional.size() != 2) {
        err(kUsage);
        return kExitUsage;
    }
    const std::string project = projectRoot(a.positional[1]);
    auto chars = storyCharacters(project);
    if (!chars) return fail(kExitUsage, chars.error().message());
    if (!core::pathExists(project + "/story/story.json"))
        return fail(kExitUsage, "no story at " + project + "/story/story.json (parse a screenplay first: zarno-tools parser parse)");
    const bool force = a.has("force");

    // Current casting, read before anything is written.
    std::vector<CastLine> lines;
    for (const auto& c : *chars) {
        if (!validComponent(c.id)) continue;  // never a directory outside assets/characters/<id>
        CastLine l{c.id, c.name, {}, false, {}};
        auto cur = readObjectFile(castingPath(project, c.id));
        if (cur) l.profile = stringKey(*cur, "voiceProfileId");
        lines.push_back(std::move(l));
    }
    auto info = readObjectFile(project + "/info.json");
    if (!info) return fail(kExitUsage, info.error().message());
    std::string narrator = stringKey(*info, "narratorVoiceProfileId");
    if (show) {
        printCast(lines, narrator, false, a.has("json"), false);
        return kExitOk;
    }

    // The built-in offline voices that fit what the script says of each
    // character (cast_hints.h), in story order, distinct while unused ones
    // remain; voices of kept castings count as taken.
    std::vector<CastVoice> pool;
    for (const auto& v : BuiltInVoices())
        if (v.id != "narrator") pool.push_back({v.id, v.gender.empty() ? "neutral" : v.gender, v.minAge, v.maxAge});
    std::vector<std::string> used;
    if (!force)
        for (const auto& l : lines)
            if (!l.profile.empty()) used.push_back(l.profile);
    auto storyHints = storyVoiceHints(project);
    std::vector<VoiceHints> wanted;
    for (auto& l : lines)
        if (force || l.profile.empty()) wanted.push_back(storyHints.count(l.id) ? storyHints[l.id] : VoiceHints{});
    const std::vector<std::string> picked = pickVoices(wanted, pool, used);
    std::size_t next = 0;
    for (auto& l : lines) {
        if (!force && !l.profile.empty()) {
            l.kept = true;
            continue;
        }
        l.hints = wanted[next];
        l.profile = picked[next++];
        const std::string path = castingPath(project, l.id);
        if (auto st = setStringKey(path, "voiceProfileId", l.profile); !st)
            return fail(kExitIO, "write " + path + ": " + st.error().message());
    }
    bool narratorKept = !force && !narrator.empty();
    if (!narratorKept) {
        narrator = "narrator";
        const std::string path = project + "/info.json";
        if (auto st = setStringKey(path, "narratorVoiceProfileId", narrator); !st)
            return fail(kExitIO, "write " + path + ": " + st.error().message());
    }
    if (next + used.size() > pool.size())
        Progress().warn("more characters than built-in voices: some characters share a voice");
    printCast(lines, narrator, narratorKept, a.has("json"), true);
    return kExitOk;
}

// cast alias: the cue speaks as the character from the next parse on.
int castAlias(const Args& a) {
    if (a.positional.size() != 4) {
        err(kUsage);
        return kExitUsage;
    }
    const std::string project = projectRoot(a.positional[1]);
    const std::string cue = fountain::CanonicalName(a.positional[2]);
    if (cue.empty()) return fail(kExitUsage, "the cue is empty");
    auto chars = storyCharacters(project);
    if (!chars) return fail(kExitUsage, chars.error().message());
    if (chars->empty())
        return fail(kExitUsage, "no story at " + project + "/story/story.json (parse a screenplay first: zarno-tools parser parse)");
    auto id = findCharacter(*chars, a.positional[3]);
    if (!id) return fail(kExitUsage, id.error().message());
    std::string name;
    for (const auto& c : *chars)
        if (c.id == *id) name = c.name;
    if (fountain::CanonicalName(name) == cue) return fail(kExitUsage, "the cue " + cue + " is the name of " + *id + " already");
    auto aliases = fountain::ReadAliases(project);
    if (!aliases) return fail(kExitUsage, aliases.error().message());
    (*aliases)[cue] = {*id, name};
    if (auto st = fountain::WriteAliases(project, *aliases); !st) return fail(kExitIO, "write aliases: " + st.error().message());
    const std::string path = project + "/" + std::string(fountain::kAliasesFile);
    if (a.has("json")) {
        core::JsonWriter w;
        w.beginObject();
        w.member("cue", cue);
        w.member("characterId", *id);
        w.member("aliasesPath", path);
        w.endObject();
        outJson(w.take() + "\n");
    } else {
        out(cue + " speaks as " + *id + " (" + path + "); parse the script again to apply it\n");
    }
    return kExitOk;
}

}  // namespace

int RunCast(const std::vector<std::string>& raw) {
    auto a = parseArgs(raw, {{}, {"json", "force"}});
    if (!a || a->positional.empty()) {
        if (!a) err("Error: " + a.error().message() + "\n");
        err(kUsage);
        return kExitUsage;
    }
    const std::string& sub = a->positional[0];
    if (sub == "set") return castSet(*a);
    if (sub == "narrator") return castNarrator(*a);
    if (sub == "auto") return castAuto(*a, false);
    if (sub == "show") return castAuto(*a, true);
    if (sub == "alias") return castAlias(*a);
    err("Error: unknown cast command \"" + sub + "\"\n");
    err(kUsage);
    return kExitUsage;
}

}  // namespace companion
