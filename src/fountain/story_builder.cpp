#include "fountain/story_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

#include "core/text.h"
#include "fountain/aliases.h"
#include "fountain/script_file.h"

namespace fountain {
namespace {




// 64-bit FNV-1a: ids must be the same on every machine and every run.
std::uint64_t fnv1a(std::string_view s, std::uint64_t h = 1469598103934665603ULL) {
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}
// The last `digits` hexadecimal digits of `h`.
std::string hex(std::uint64_t h, int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(std::size_t(digits), '0');
    for (int i = digits - 1; i >= 0; --i, h >>= 4) out[std::size_t(i)] = kDigits[h & 15];
    return out;
}

// "MAREN HOLT" -> "Maren Holt", "O'BRIEN" -> "O'Brien"; names already in mixed case stay.
std::string displayName(std::string_view name) {
    bool anyLower = false;
    for (char c : name) anyLower = anyLower || core::isAsciiLower(c);
    if (anyLower) return std::string(name);
    std::string out(name);
    bool wordStart = true;
    std::size_t wordLen = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        if (!core::isAsciiAlnum(c) && static_cast<unsigned char>(c) < 0x80) {
            // "O'B": a letter after a one-letter prefix and an apostrophe starts a word.
            wordStart = c == ' ' || c == '-' || c == '(' || c == '/' || (c == '\'' && wordLen == 1);
            if (c == ' ' || c == '-' || c == '(' || c == '/') wordLen = 0;
            continue;
        }
        out[i] = wordStart ? c : core::asciiLower(c);
        wordStart = false;
        ++wordLen;
    }
    return out;
}

int countWords(std::string_view s) {
    int n = 0;
    bool in = false;
    for (char c : s) {
        if (core::isAsciiSpace(c)) {
            in = false;
        } else if (!in) {
            in = true;
            ++n;
        }
    }
    return n;
}

// Printed lines an element takes on a screenplay page (plus the blank line after it).
int pageLines(Kind k, std::string_view text) {
    int width = 60;
    if (k == Kind::Dialogue || k == Kind::Lyrics) width = 35;
    else if (k == Kind::Parenthetical) width = 25;
    int lines = 0;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        const int len = int(nl - pos);
        lines += len == 0 ? 1 : (len + width - 1) / width;
        if (nl == text.size()) break;
        pos = nl + 1;
    }
    return lines + (k == Kind::Parenthetical || k == Kind::Dialogue ? 0 : 1);
}
constexpr int kLinesPerPage = 55;

struct HeadingParts {
    std::string prefix;    // "INT", "EXT", "INT/EXT", "EST"; empty for forced headings
    std::string location;  // "LIGHTHOUSE GALLERY"
    std::string timeOfDay; // "DUSK"
};

HeadingParts splitHeading(std::string_view text, bool forced) {
    HeadingParts h;
    std::string_view rest = core::trimAscii(text);
    if (!forced) {
        std::size_t i = 0;
        while (i < rest.size() && rest[i] != '.' && rest[i] != ' ' && rest[i] != '\t') ++i;
        std::string p;
        for (char c : rest.substr(0, i)) p.push_back(core::asciiUpper(c));
        // "INT./EXT." keeps going after its first dot.
        if (p == "INT" && rest.substr(i).starts_with("./EXT")) {
            p = "INT/EXT";
            i += 5;
        }
        if (p == "I/E" || p == "E/I" || p == "INT./EXT" || p == "INT/EXT") p = "INT/EXT";
        h.prefix = p;
        rest = rest.substr(i);
        while (!rest.empty() && (rest.front() == '.' || core::isAsciiSpace(rest.front()))) rest.remove_prefix(1);
    }
    // The time of day follows the last dash that stands between spaces.
    std::size_t cut = std::string_view::npos, cutLen = 0;
    for (std::string_view dash : {" - ", " \xE2\x80\x93 ", " \xE2\x80\x94 "}) {
        const auto p = rest.rfind(dash);
        if (p != std::string_view::npos && (cut == std::string_view::npos || p > cut)) cut = p, cutLen = dash.size();
    }
    if (cut != std::string_view::npos) {
        h.timeOfDay = std::string(core::trimAscii(rest.substr(cut + cutLen)));
        rest = core::trimAscii(rest.substr(0, cut));
    }
    h.location = std::string(core::trimAscii(rest));
    return h;
}

std::string locationKind(const std::string& prefix) {
    if (prefix == "INT") return "interior";
    if (prefix == "EXT") return "exterior";
    if (prefix == "INT/EXT") return "interior/exterior";
    if (prefix == "EST") return "establishing";
    return "";
}

// Hands out ids, adding "-2", "-3" when two names make the same slug.
class IdSet {
public:
    std::string claim(std::string id) {
        if (used_.insert(id).second) return id;
        for (int n = 2;; ++n) {
            auto alt = id + "-" + std::to_string(n);
            if (used_.insert(alt).second) return alt;
        }
    }

private:
    std::unordered_set<std::string> used_;
};

std::string entityId(std::string_view prefix, std::string_view name, IdSet& ids) {
    std::string slug = slugify(name);
    bool ascii = true;
    for (unsigned char c : name) ascii = ascii && c < 0x80;
    // Names outside ASCII keep a hash so that different names stay apart.
    if (slug.empty() || !ascii) slug += (slug.empty() ? "" : "-") + hex(fnv1a(CanonicalName(name)), 8);
    return ids.claim(std::string(prefix) + slug);
}

struct CharacterWork {
    std::string canonicalName;
    std::string display;
    std::vector<std::string> spellings;  // cue names as written, when they differ from the display name
    std::int64_t dialogueLines = 0, words = 0;
    std::vector<std::int32_t> scenes;  // scene numbers (from 0), each once
};

struct LocationWork {
    story::Location loc;
    double pages = 0;  // page counts of its scenes, added in story order
};

}  // namespace

std::string slugify(std::string_view s, std::size_t maxLen) {
    std::string out;
    bool dash = false;
    for (char c : s) {
        if (core::isAsciiAlnum(c)) {
            if (dash && !out.empty()) out.push_back('-');
            dash = false;
            out.push_back(core::asciiLower(c));
            if (out.size() >= maxLen) break;
        } else {
            dash = true;
        }
    }
    return out;
}

void CastIndex::addCue(std::string_view name) {
    if (name.empty() || !seen_.insert(name).second) return;
    auto key = CanonicalName(name);
    if (firstSpelling_.emplace(key, std::string(name)).second) order_.push_back(std::move(key));
}

// Builds the story from the elements as they come: each scene is complete,
// and handed to the scene sink, when the next heading (or the end) arrives;
// the cast and the locations are finished at the end. Needs the cue names of
// the whole script beforehand, because a one-word cue joins the longer name
// it belongs to wherever that name first appears.
class StoryBuilder {
public:
    StoryBuilder(const BuildOptions& opts, const CastIndex& cast, const std::string& titleValue,
                 std::function<void(story::Scene&)> onScene, story::SourceMap* source = nullptr)
        : opts_(opts), firstSpelling_(cast.firstSpelling_), onScene_(std::move(onScene)), src_(source) {
        std::string title = titleValue;
        if (auto nl = title.find('\n'); nl != std::string::npos) title = title.substr(0, nl);
        title_ = title.empty() ? opts.fallbackTitle : title;
        const std::string storySlug = slugify(title_);
        id_ = "story-" + (storySlug.empty() ? hex(fnv1a(title_), 12) : storySlug);
        if (opts.consolidate) {
            // The longer names by each of their words: a one-word cue joins the
            // name that holds it as a whole word (first, middle or last) when
            // exactly one name does; when several do, it stays apart and the
            // tie is reported.
            std::unordered_map<std::string_view, std::vector<const std::string*>> byWord;
            for (const auto& longName : cast.order_) {
                if (longName.find(' ') == std::string::npos) continue;
                const std::string_view name(longName);
                std::vector<std::string_view> words;
                for (std::size_t at = 0; at <= name.size();) {
                    auto sp = name.find(' ', at);
                    if (sp == std::string_view::npos) sp = name.size();
                    const auto word = name.substr(at, sp - at);
                    // "ANN ANN" is one candidate for "ANN".
                    if (!word.empty() && std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
                    at = sp + 1;
                }
                for (auto w : words) byWord[w].push_back(&longName);
            }
            for (const auto& shortName : cast.order_) {
                if (shortName.find(' ') != std::string::npos) continue;
                auto it = byWord.find(shortName);
                if (it == byWord.end()) continue;
                if (it->second.size() == 1) {
                    mergeInto_[shortName] = *it->second.front();
                } else {
                    CueTie& tie = ties_.emplace_back();
                    tie.cue = shortName;
                    for (const auto* n : it->second) tie.names.push_back(*n);
                }
            }
        }
        // Merges the writer declared win over the automatic ones; one that
        // names no cue of this script is left out.
        for (const auto& [cue, target] : opts.aliases) {
            const std::string from = CanonicalName(cue), to = CanonicalName(target);
            if (from == to || !firstSpelling_.count(from) || !firstSpelling_.count(to)) continue;
            mergeInto_[from] = to;
            ties_.erase(std::remove_if(ties_.begin(), ties_.end(), [&](const CueTie& t) { return t.cue == from; }), ties_.end());
        }
        // A merge into a name that is merged itself goes on to where that one goes.
        for (auto& [from, to] : mergeInto_) {
            for (int hops = 0; hops < 8; ++hops) {
                auto next = mergeInto_.find(to);
                if (next == mergeInto_.end() || next->second == from) break;
                to = next->second;
            }
        }
    }

    const std::vector<CueTie>& ties() const { return ties_; }
    const std::string& id() const { return id_; }
    const std::string& title() const { return title_; }
    std::int64_t segmentCount() const { return segments_; }
    std::int64_t sceneCount() const { return scenes_; }

    void add(const ElementView& e) {
        switch (e.kind) {
            case Kind::Section:
                if (src_) src_->sections.push_back({rangeOf(e), e.depth, std::string(e.text)});
                section_ = e.text;
                if (e.depth == 1) actOpen_ = true;
                afterSection_ = true;
                return;
            case Kind::Synopsis:
                if (open_ && pendingSynopsis_.empty() && !afterSection_) {
                    auto& syn = scene_.synopsis;
                    if (!syn.empty()) syn += '\n';
                    syn += e.text;
                } else {
                    if (!pendingSynopsis_.empty()) pendingSynopsis_ += '\n';
                    pendingSynopsis_ += e.text;
                }
                return;
            case Kind::PageBreak:
                if (src_) src_->pageBreaks.push_back(e.line);
                cumLines_ = (cumLines_ + kLinesPerPage - 1) / kLinesPerPage * kLinesPerPage;
                return;
            case Kind::Character:
                noteCue(e);
                cumLines_ += 1;
                if (open_) scene_.lineCount += 1;
                else keepPending(e);
                return;
            case Kind::SceneHeading:
                openScene(e);
                return;
            default:
                break;
        }
        if (!open_) {
            keepPending(e);
            return;
        }
        cumLines_ += pageLines(e.kind, e.text);
        addElement(e);
    }

    // Closes the last scene, then hands out the cast and the locations, one
    // record at a time.
    void finish(const std::function<void(story::Character&)>& onCharacter,
                const std::function<void(story::Location&)>& onLocation) {
        closeScene();
        const double threshold = opts_.mainThreshold > 1 ? opts_.mainThreshold / 100 : opts_.mainThreshold;
        for (const auto& id : castOrder_) {
            auto& w = cast_[id];
            story::Character c;
            c.id = id;
            c.name = w.display;
            if (auto sp = w.display.find(' '); sp != std::string::npos) c.shortName = w.display.substr(0, sp);
            c.aliases = std::move(w.spellings);
            c.dialogueLines = w.dialogueLines;
            c.words = w.words;
            c.sceneCount = std::int64_t(w.scenes.size());
            c.scenes.reserve(w.scenes.size());
            for (auto n : w.scenes) c.scenes.push_back(sceneIds_[std::size_t(n)]);
            std::vector<std::int32_t>().swap(w.scenes);
            const double share = totalDialogue_ > 0 ? double(w.dialogueLines) / double(totalDialogue_) : 0;
            c.percentage = std::round(share * 1000) / 10;
            c.isMain = share > 0 && share >= threshold;
            c.importance = c.isMain ? "main" : (c.sceneCount >= 2 || share >= threshold / 2 ? "supporting" : "minor");
            onCharacter(c);
        }
        if (src_) {
            std::unordered_map<std::string_view, story::CharacterSource*> byId;
            for (auto& [idPtr, cs] : charSrc_) byId.emplace(*idPtr, &cs);
            for (const auto& id : castOrder_) {
                auto it = byId.find(id);
                story::CharacterSource cs = it == byId.end() ? story::CharacterSource{} : std::move(*it->second);
                cs.id = id;
                src_->characters.push_back(std::move(cs));
            }
            for (const auto& id : locOrder_) {
                story::LocationSource ls;
                ls.id = id;
                if (auto it = locSrc_.find(id); it != locSrc_.end()) ls.headings = std::move(it->second);
                src_->locations.push_back(std::move(ls));
            }
        }
        for (const auto& id : locOrder_) {
            auto& lw = locs_[id];
            story::Location& l = lw.loc;
            l.sceneCount = std::int64_t(l.scenes.size());
            l.pageCount = std::round(lw.pages * 8) / 8;
            std::string kind;
            for (const auto& t : l.types) {
                auto k = locationKind(t);
                if (kind.empty()) kind = k;
                else if (kind != k) kind = "interior/exterior";
            }
            l.kind = kind;
            onLocation(l);
        }
    }

private:
    const std::string& resolveCue(const std::string& key) const {
        auto it = mergeInto_.find(key);
        return it == mergeInto_.end() ? key : it->second;
    }

    static story::Range rangeOf(const ElementView& e) {
        return {{e.line, e.column}, {e.lastLine ? e.lastLine : e.line, e.endColumn}};
    }

    // A cue line: its speaker is known once its first spoken element arrives.
    void noteCue(const ElementView& e) {
        if (!src_) return;
        cue_.range = rangeOf(e);
        cue_.pending = true;
        if (cue_.text != e.text) {
            cue_.text.assign(e.text);
            cue_.extensions = cueExtensions(e.text);
        }
        cue_.dual = e.dual;
    }

    // The character a cue (as written) stands for, with its id.
    std::pair<CharacterWork*, const std::string*> characterFor(std::string_view cueName) {
        const std::string written = CanonicalName(cueName);
        const std::string key = resolveCue(written);
        auto it = charIdByKey_.find(key);
        if (it == charIdByKey_.end()) {
            auto sp = firstSpelling_.find(key);
            const std::string_view written = sp != firstSpelling_.end() ? std::string_view(sp->second) : cueName;
            auto id = entityId("char-", key, ids_);
            it = charIdByKey_.emplace(key, id).first;
            CharacterWork w;
            w.canonicalName = key;
            w.display = displayName(written);
            castOrder_.push_back(id);
            cast_.emplace(id, std::move(w));
        }
        auto& w = cast_[it->second];
        if (cueName != w.display && std::find(w.spellings.begin(), w.spellings.end(), cueName) == w.spellings.end())
            w.spellings.emplace_back(cueName);
        if (src_) {
            if (key != written) src_->aliases[written] = it->second;
            auto& spellings = charSrc_[&it->second].spellings;
            if (std::find(spellings.begin(), spellings.end(), cueName) == spellings.end()) spellings.emplace_back(cueName);
        }
        return {&w, &it->second};
    }

    // Elements before the first heading wait for it; their texts may be
    // scratch texts of the caller, so they are copied.
    void keepPending(const ElementView& e) {
        pending_.emplace_back(e, std::string(e.text));
    }

    void openScene(const ElementView& e) {
        closeScene();
        // The elements' strings are kept for the next scene's elements.
        for (auto& el : scene_.elements) spare_.push_back(std::move(el));
        scene_ = story::Scene{};
        open_ = true;
        story::Scene& sc = scene_;
        sc.index = ++scenes_;
        sc.slugline = e.text;
        const auto parts = splitHeading(e.text, e.forced);
        sc.timeOfDay = parts.timeOfDay;
        const std::string headingKey = CanonicalName(e.text);
        const int occurrence = ++headingSeen_[headingKey];
        std::string id = !e.sceneNumber.empty() ? "scene-" + slugify(e.sceneNumber) : std::string();
        if (id == "scene-") id.clear();
        if (id.empty()) id = "scene-" + hex(fnv1a(headingKey + "\x1f" + std::to_string(occurrence)), 10);
        sc.id = ids_.claim(id);
        sceneIds_.push_back(sc.id);
        if (src_) src_->scenes.push_back({sc.id, rangeOf(e), e.line, std::string(e.sceneNumber)});
        sc.type = actOpen_ ? "act" : "scene";
        actOpen_ = false;
        afterSection_ = false;
        sc.heading = section_;
        sc.synopsis = std::move(pendingSynopsis_);
        pendingSynopsis_.clear();
        sc.wordCount = countWords(e.text);
        sc.lineCount = 1;
        loc_ = nullptr;
        if (!parts.location.empty()) {
            const auto key = CanonicalName(parts.location);
            auto it = locIdByKey_.find(key);
            if (it == locIdByKey_.end()) {
                auto lid = entityId("loc-", key, ids_);
                it = locIdByKey_.emplace(key, lid).first;
                LocationWork lw;
                lw.loc.id = lid;
                lw.loc.name = displayName(parts.location);
                locs_.emplace(lid, std::move(lw));
                locOrder_.push_back(lid);
            }
            sc.locationId = it->second;
            if (src_) locSrc_[it->second].push_back(rangeOf(e));
            loc_ = &locs_[it->second];
            auto& l = loc_->loc;
            l.scenes.push_back(sc.id);
            if (!parts.prefix.empty() && std::find(l.types.begin(), l.types.end(), parts.prefix) == l.types.end())
                l.types.push_back(parts.prefix);
        }
        elementSeen_.clear();
        sceneCast_.clear();
        sceneStartLines_ = cumLines_;
        cumLines_ += 2;
        // Anything before the first heading (a "FADE IN:", a cold open) opens the first scene.
        for (auto& [p, text] : pending_) {
            if (p.kind == Kind::Character) {
                p.text = text;
                noteCue(p);
                sc.lineCount += 1;
                continue;
            }
            p.text = text;
            cumLines_ += pageLines(p.kind, p.text);
            addElement(p);
        }
        pending_.clear();
    }

public:
    // Closes the open scene and hands it to the scene sink.
    void closeScene() {
        if (!open_) return;
        story::Scene& sc = scene_;
        const int lines = std::max(1, cumLines_ - sceneStartLines_);
        sc.pageStart = sceneStartLines_ / kLinesPerPage + 1;
        sc.pageEnd = std::max(cumLines_ - 1, sceneStartLines_) / kLinesPerPage + 1;
        sc.pageCount = std::max(1.0, std::round(double(lines) / kLinesPerPage * 8)) / 8;
        sc.duration = std::int64_t(std::llround(sc.pageCount * 60));
        // Reports list scenes by title: the first line of the synopsis, else the heading.
        sc.title = sc.synopsis.empty() ? sc.slugline : sc.synopsis.substr(0, sc.synopsis.find('\n'));
        if (loc_) loc_->pages += sc.pageCount;
        open_ = false;
        onScene_(sc);
    }

private:

    void addElement(const ElementView& e) {
        story::Scene& sc = scene_;
        const std::string_view type = kindName(e.kind);
        const int words = countWords(e.text);
        const std::string* charId = nullptr;
        if ((e.kind == Kind::Dialogue || e.kind == Kind::Parenthetical || e.kind == Kind::Lyrics) && !e.name.empty()) {
            // Lines under one cue share its name: look it up once for them all.
            if (e.name.data() != lastCue_.data() || e.name.size() != lastCue_.size()) {
                auto cached = byCue_.find(e.name);
                if (cached == byCue_.end()) cached = byCue_.emplace(e.name, characterFor(e.name)).first;
                lastCue_ = e.name;
                lastSpeaker_ = cached->second;
            }
            auto& w = *lastSpeaker_.first;
            charId = lastSpeaker_.second;
            if (e.kind != Kind::Parenthetical) {
                w.words += words;
                if (e.kind == Kind::Dialogue) {
                    w.dialogueLines++;
                    totalDialogue_++;
                }
            }
            // Ids are compared by identity: each character's id lives once, in charIdByKey_.
            if (std::find(sceneCast_.begin(), sceneCast_.end(), charId) == sceneCast_.end()) {
                sceneCast_.push_back(charId);
                sc.characters.push_back(*charId);
            }
            const auto n = std::int32_t(scenes_ - 1);
            if (w.scenes.empty() || w.scenes.back() != n) w.scenes.push_back(n);
        }
        if (e.kind == Kind::Transition) sc.transition = e.text;
        const std::string_view charIdText = charId ? std::string_view(*charId) : std::string_view();
        std::uint64_t h = fnv1a(type);
        h = fnv1a("\x1f", h);
        h = fnv1a(charIdText, h);
        h = fnv1a("\x1f", h);
        h = fnv1a(e.text, h);
        const int occurrence = ++elementSeen_[h];
        h = fnv1a("\x1f", h);
        h = fnv1a(std::to_string(occurrence), h);
        if (spare_.empty()) {
            sc.elements.emplace_back();
        } else {
            sc.elements.push_back(std::move(spare_.back()));
            spare_.pop_back();
        }
        story::SceneElement& el = sc.elements.back();
        el.id = sc.id;
        el.id += '-';
        el.id += hex(h, 8);
        el.type = type;
        el.text = e.text;
        el.characterId = charIdText;
        el.order = std::int64_t(sc.elements.size());
        if (src_) addElementSource(e, el, charId);
        sc.wordCount += words;
        sc.lineCount += e.lineCount;
        segments_++;
    }

    void addElementSource(const ElementView& e, const story::SceneElement& el, const std::string* charId) {
        story::ElementSource& es = onElementSource_ ? elementScratch_ : src_->elements.emplace_back();
        es.cue.clear();
        es.extensions.clear();
        es.dual = false;
        es.id = el.id;
        es.sceneId = scene_.id;
        es.range = rangeOf(e);
        if (charId && !cue_.text.empty()) {
            es.cue = cue_.text;
            es.extensions = cue_.extensions;
            es.dual = cue_.dual;
            if (cue_.pending) {
                charSrc_[charId].cues.push_back(cue_.range);
                cue_.pending = false;
            }
        }
        auto& sceneSrc = src_->scenes.back();
        sceneSrc.lastLine = std::max({sceneSrc.lastLine, es.range.end.line, es.range.start.line});
        if (onElementSource_) onElementSource_(es);
    }

public:
    // Hands each element's source to `f` as it is built instead of keeping it in the map.
    void streamElementSources(std::function<void(const story::ElementSource&)> f) { onElementSource_ = std::move(f); }

private:

    const BuildOptions& opts_;
    const std::unordered_map<std::string, std::string>& firstSpelling_;  // canonical cue -> as first written
    std::function<void(story::Scene&)> onScene_;
    // The source map being filled (null: none is wanted), with the parts that
    // are put in order at the end.
    story::SourceMap* src_ = nullptr;
    std::function<void(const story::ElementSource&)> onElementSource_;
    story::ElementSource elementScratch_;
    // By the character's id, which lives once in charIdByKey_: hashed as a pointer.
    std::unordered_map<const std::string*, story::CharacterSource> charSrc_;
    std::unordered_map<std::string, std::vector<story::Range>> locSrc_;
    struct {
        story::Range range;
        std::string text;
        std::vector<std::string> extensions;
        bool dual = false;
        bool pending = false;  // its character has no record of this cue line yet
    } cue_;  // the last cue line read
    std::string id_, title_;
    std::unordered_map<std::string, std::string> mergeInto_;  // short cue -> longer name
    std::vector<CueTie> ties_;
    IdSet ids_;
    std::unordered_map<std::string, std::string> charIdByKey_;
    std::unordered_map<std::string, CharacterWork> cast_;  // by character id
    std::vector<std::string> castOrder_;
    // Cue as written -> its character and id. The views stay valid while the build runs.
    std::unordered_map<std::string_view, std::pair<CharacterWork*, const std::string*>> byCue_;
    std::string_view lastCue_;
    std::pair<CharacterWork*, const std::string*> lastSpeaker_{};
    std::vector<const std::string*> sceneCast_;  // the open scene's characters
    std::unordered_map<std::string, std::string> locIdByKey_;
    std::unordered_map<std::string, LocationWork> locs_;
    std::vector<std::string> locOrder_;
    LocationWork* loc_ = nullptr;  // the open scene's location
    std::unordered_map<std::string, int> headingSeen_;

    std::vector<std::string> sceneIds_;  // by scene number
    story::Scene scene_;                 // the open scene
    bool open_ = false;
    std::int64_t scenes_ = 0, segments_ = 0;
    std::vector<std::pair<ElementView, std::string>> pending_;  // elements before the first heading, with their texts
    std::vector<story::SceneElement> spare_;  // elements of written scenes, reused for their buffers
    std::string section_, pendingSynopsis_;
    bool actOpen_ = false;
    bool afterSection_ = false;  // a synopsis right after a section describes what follows
    int cumLines_ = 0;           // printed lines so far
    int sceneStartLines_ = 0;
    std::unordered_map<std::uint64_t, int> elementSeen_;  // same type, speaker and text seen before in the scene
    std::int64_t totalDialogue_ = 0;
};

namespace {

const char kNoHeading[] = "no scene heading found (a screenplay needs at least one line such as \"INT. KITCHEN - NIGHT\")";

ElementView viewOf(const Element& e) {
    ElementView v;
    v.kind = e.kind;
    v.text = e.text;
    v.line = e.line;
    v.lineCount = e.lineCount;
    v.column = e.column;
    v.lastLine = e.lastLine;
    v.endColumn = e.endColumn;
    v.sceneNumber = e.sceneNumber;
    v.forced = e.forced;
    v.name = e.name;
    v.dual = e.dual;
    v.depth = e.depth;
    return v;
}

}  // namespace

core::Result<BuildResult> BuildStory(const Document& doc, const BuildOptions& opts) {
    bool anyHeading = false;
    CastIndex cast;
    for (const auto& e : doc.elements) {
        anyHeading = anyHeading || e.kind == Kind::SceneHeading;
        if (e.kind == Kind::Character) cast.addCue(e.name);
    }
    if (!anyHeading) return core::fail(std::string(kNoHeading));

    BuildResult res;
    res.graph.schemaVersion = "1.0.0";
    story::Story& st = res.graph.story;
    story::SourceMap& src = res.source;
    for (const auto& f : doc.titlePage) src.titlePage.push_back({f.key, f.value});
    for (const auto& n : doc.notes) src.notes.push_back({{{n.line, n.column}, {n.endLine, n.endColumn}}, n.text});
    StoryBuilder b(opts, cast, doc.titleValue("title"), [&](story::Scene& sc) { st.scenes.push_back(std::move(sc)); },
                   &src);
    for (const auto& e : doc.elements) b.add(viewOf(e));
    b.finish([&](story::Character& c) { st.characters.push_back(std::move(c)); },
             [&](story::Location& l) { st.locations.push_back(std::move(l)); });
    st.id = b.id();
    st.title = b.title();
    st.scenes.present = st.characters.present = st.locations.present = true;
    res.segmentCount = int(b.segmentCount());
    res.ties = b.ties();
    return res;
}

// ---- the streaming path ----

namespace {

// Keeps the texts that are not slices of the screenplay (joined lines,
// emphasis removed) in blocks that never move, so views of them stay valid.
class TextArena {
public:
    std::string_view keep(std::string_view s) {
        if (s.empty()) return {};
        if (s.size() > left_) {
            blocks_.emplace_back(std::max<std::size_t>(kBlock, s.size()));
            cur_ = blocks_.back().data();
            left_ = blocks_.back().size();
        }
        std::memcpy(cur_, s.data(), s.size());
        std::string_view v(cur_, s.size());
        cur_ += s.size();
        left_ -= s.size();
        return v;
    }

private:
    static constexpr std::size_t kBlock = 64 << 10;
    std::vector<PopulatedBlock> blocks_;
    char* cur_ = nullptr;
    std::size_t left_ = 0;
};

// An element in the few bytes the builder needs: its text, its speaker's cue
// name (or a heading's scene number), its shape and where it stands.
struct PackedElement {
    const char* text;
    const char* aux;
    std::uint32_t textLen;
    std::uint32_t auxLen;
    std::int32_t lineCount;
    std::int32_t line, column, lastLine, endColumn;
    std::uint8_t kind : 4;
    std::uint8_t forced : 1;
    std::uint8_t strip : 1;  // `text` is one line whose emphasis markers are still to be removed
    std::uint8_t dual : 1;
    std::uint8_t depth;  // a section's depth (up to 255)
};
static_assert(sizeof(PackedElement) <= 48);
static_assert(std::is_trivially_copyable_v<PackedElement>);

// The read elements in script order, in blocks that are filled one after the
// other (growth never copies) and let go one by one once written.
class ElementList {
public:
    void push(const PackedElement& e) {
        if (blocks_.empty() || used_ == kPerBlock) {
            blocks_.emplace_back(kPerBlock * sizeof(PackedElement));
            used_ = 0;
        }
        reinterpret_cast<PackedElement*>(blocks_.back().data())[used_++] = e;
    }
    std::size_t size() const { return blocks_.empty() ? 0 : (blocks_.size() - 1) * kPerBlock + used_; }
    // Hands each element to `f` in order, releasing each block after its last one.
    template <typename F>
    void drain(F&& f) {
        for (std::size_t b = 0; b < blocks_.size(); ++b) {
            const auto* items = reinterpret_cast<const PackedElement*>(blocks_[b].data());
            const std::size_t n = b + 1 == blocks_.size() ? used_ : kPerBlock;
            for (std::size_t i = 0; i < n; ++i) f(items[i]);
            PopulatedBlock done(std::move(blocks_[b]));  // unmapped here
        }
        blocks_.clear();
        used_ = 0;
    }

private:
    static constexpr std::size_t kPerBlock = 4096;  // 128 KiB
    std::vector<PopulatedBlock> blocks_;
    std::size_t used_ = 0;
};

// Hands the read elements to the builder in script order, letting them go.
void feedElements(ElementList& elements, StoryBuilder& b) {
    std::string scratch;
    elements.drain([&](const PackedElement& p) {
        ElementView v;
        v.kind = Kind(p.kind);
        v.text = std::string_view(p.text, p.textLen);
        if (p.strip) v.text = stripEmphasis(v.text, scratch);
        if (v.kind == Kind::SceneHeading) v.sceneNumber = std::string_view(p.aux, p.auxLen);
        else v.name = std::string_view(p.aux, p.auxLen);
        v.lineCount = p.lineCount;
        v.line = p.line;
        v.column = p.column;
        v.lastLine = p.lastLine;
        v.endColumn = p.endColumn;
        v.forced = p.forced;
        v.dual = p.dual;
        v.depth = p.depth;
        b.add(v);
    });
}

}  // namespace

struct Screenplay::Impl {
    std::string_view text;
    Document titles;  // the title page and the notes only
    CastIndex cast;
    TextArena arena;
    ElementList elements;
};

Screenplay::Screenplay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Screenplay::Screenplay(Screenplay&&) noexcept = default;
Screenplay::~Screenplay() = default;

core::Result<Screenplay> Screenplay::Read(std::string_view text) {
    // Element texts are kept with 32-bit lengths.
    if (text.size() > std::numeric_limits<std::uint32_t>::max())
        return core::fail("input is too large for a screenplay (" + std::to_string(text.size()) + " bytes)");
    auto impl = std::make_unique<Impl>();
    Impl& m = *impl;
    m.text = text;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    auto inInput = [&](std::string_view v) { return !v.empty() && v.data() >= begin && v.data() + v.size() <= end; };
    auto persist = [&](std::string_view v) -> std::string_view { return v.empty() || inInput(v) ? v : m.arena.keep(v); };
    bool anyHeading = false;
    auto st = ReadElements(text, m.titles.titlePage, &m.titles.notes, [&](const ElementView& v) {
        anyHeading = anyHeading || v.kind == Kind::SceneHeading;
        // A text with emphasis removed is kept as its line when that is a slice
        // of the screenplay, and stripped again when the story is written.
        const bool strip = !inInput(v.text) && inInput(v.raw);
        const std::string_view t = strip ? v.raw : persist(v.text);
        const std::string_view aux = persist(v.kind == Kind::SceneHeading ? v.sceneNumber : v.name);
        if (v.kind == Kind::Character) m.cast.addCue(aux);
        m.elements.push({t.data(), aux.data(), std::uint32_t(t.size()), std::uint32_t(aux.size()), v.lineCount, v.line,
                         v.column, v.lastLine, v.endColumn, std::uint8_t(v.kind), v.forced, strip, v.dual,
                         std::uint8_t(std::min(v.depth, 255))});
    });
    if (!st) return core::fail(st.error());
    if (!anyHeading) return core::fail(std::string(kNoHeading));
    return Screenplay(std::move(impl));
}

StorySummary Screenplay::write(core::JsonWriter& w, const BuildOptions& opts, story::SourceMap* source,
                               std::function<void(const story::ElementSource&)> onElementSource) {
    if (source) {
        for (const auto& f : impl_->titles.titlePage) source->titlePage.push_back({f.key, f.value});
        for (const auto& n : impl_->titles.notes)
            source->notes.push_back({{{n.line, n.column}, {n.endLine, n.endColumn}}, n.text});
    }
    StoryBuilder b(opts, impl_->cast, impl_->titles.titleValue("title"), [&](story::Scene& sc) { story::writeScene(w, sc); },
                   source);
    if (source && onElementSource) b.streamElementSources(std::move(onElementSource));
    // The same document writeStoryGraph writes, with the scenes written as they close.
    w.beginObject();
    w.member("schemaVersion", "1.0.0");
    w.key("story");
    w.beginObject();
    w.member("id", b.id());
    w.member("title", b.title());
    w.key("scenes");
    w.beginArray();
    feedElements(impl_->elements, b);
    StorySummary sum;
    b.closeScene();
    w.endArray();
    // The cast and the locations follow the scenes, as writeStory orders them.
    w.key("characters");
    w.beginArray();
    std::size_t nLocations = 0;
    bool inLocations = false;
    b.finish(
        [&](story::Character& c) {
            story::writeCharacter(w, c);
            ++sum.characterCount;
        },
        [&](story::Location& l) {
            if (!inLocations) {
                w.endArray();
                w.key("locations");
                w.beginArray();
                inLocations = true;
            }
            story::writeLocation(w, l);
            ++nLocations;
        });
    if (!inLocations) {
        w.endArray();
        w.key("locations");
        w.beginArray();
    }
    w.endArray();
    w.endObject();
    w.endObject();

    sum.id = b.id();
    sum.title = b.title();
    sum.sceneCount = b.sceneCount();
    sum.locationCount = std::int64_t(nLocations);
    sum.segmentCount = b.segmentCount();
    sum.ties = b.ties();
    return sum;
}

BuildResult Screenplay::build(const BuildOptions& opts) {
    BuildResult res;
    res.graph.schemaVersion = "1.0.0";
    story::Story& st = res.graph.story;
    for (const auto& f : impl_->titles.titlePage) res.source.titlePage.push_back({f.key, f.value});
    for (const auto& n : impl_->titles.notes) res.source.notes.push_back({{{n.line, n.column}, {n.endLine, n.endColumn}}, n.text});
    res.source.elements.reserve(impl_->elements.size());  // at most one per element read
    StoryBuilder b(opts, impl_->cast, impl_->titles.titleValue("title"), [&](story::Scene& sc) { st.scenes.push_back(std::move(sc)); },
                   &res.source);
    feedElements(impl_->elements, b);
    b.finish([&](story::Character& c) { st.characters.push_back(std::move(c)); },
             [&](story::Location& l) { st.locations.push_back(std::move(l)); });
    st.id = b.id();
    st.title = b.title();
    st.scenes.present = st.characters.present = st.locations.present = true;
    res.segmentCount = int(b.segmentCount());
    res.ties = b.ties();
    return res;
}

core::Result<BuildResult> ParseScreenplay(std::string_view text, const BuildOptions& opts) {
    auto doc = ParseDocument(text);
    if (!doc) return core::fail(doc.error());
    return BuildStory(*doc, opts);
}

}  // namespace fountain
