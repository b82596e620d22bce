/*
 * Reads a parsed story for what it says about each character's gender and age, then matches
 * characters to voices by lowest penalty. Evidence is tried in order: a capitalised introduction
 * in the action, a title in the name or an alias, which overrides the introduction's gender, and
 * pronoun counts when the gender is still unknown. The voice picker takes the resulting hints in
 * order and keeps a use count per voice, so earlier characters choose first. Both result lists
 * match their input by position, and callers index them that way.
 */
#include "companion/cast_hints.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>

#include "story/model.h"

namespace companion {

namespace {

bool isUpperAscii(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool isLowerAscii(unsigned char c) { return c >= 'a' && c <= 'z'; }
// Bytes from 0x80 up count as letters, so a UTF-8 accented letter does not end a word. The
// parameter is unsigned because a signed char would make those bytes negative.
bool isLetter(unsigned char c) { return isUpperAscii(c) || isLowerAscii(c) || c >= 0x80; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (isLowerAscii(static_cast<unsigned char>(c))) c = static_cast<char>(c - 32);
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (isUpperAscii(static_cast<unsigned char>(c))) c = static_cast<char>(c + 32);
    return out;
}

// A word of capitals (letters, apostrophes, dots, hyphens; at least one capital, no lower case).
bool capsWord(std::string_view w) {
    bool any = false;
    for (unsigned char c : w) {
        if (isLowerAscii(c)) return false;
        any = any || isUpperAscii(c);
    }
    return any;
}

// Position of `name` in `text` as whole words, or npos.
std::size_t findWord(std::string_view text, std::string_view name, std::size_t from = 0) {
    while (true) {
        const std::size_t at = text.find(name, from);
        if (at == std::string_view::npos) return at;
        const bool before = at == 0 || !isLetter(static_cast<unsigned char>(text[at - 1]));
        const std::size_t end = at + name.size();
        const bool after = end >= text.size() || !isLetter(static_cast<unsigned char>(text[end]));
        if (before && after) return at;
        from = at + 1;
    }
}

// Age in an expression such as "70s", "mid-30s", "early 20s", "19", "teens".
int ageOf(std::string_view expr) {
    const std::string e = lower(expr);
    std::size_t i = 0;
    while (i < e.size() && !isDigit(static_cast<unsigned char>(e[i]))) ++i;
    if (i < e.size()) {
        int n = 0;
        std::size_t j = i;
        while (j < e.size() && isDigit(static_cast<unsigned char>(e[j])) && n < 1000) n = n * 10 + (e[j++] - '0');
        // Zero means no age was found. The digit loop stops once n reaches 1000, so a long number
        // cannot overflow; "1990s" yields 1990 and is dropped here.
        if (n <= 0 || n > 120) return 0;
        // A decade becomes one age inside it: "early 20s" gives 22, "late 20s" gives 28, and
        // "mid-30s" or plain "30s" gives 35.
        if (j < e.size() && e[j] == 's') {  // a decade
            if (e.find("early") != std::string::npos) return n + 2;
            if (e.find("late") != std::string::npos) return n + 8;
            return n + 5;
        }
        return n;
    }
    // Reached when the expression holds no digit; the words are matched as substrings, so "teens"
    // and "teenager" both give 16.
    if (e.find("teen") != std::string::npos) return 16;
    if (e.find("child") != std::string::npos || e.find("kid") != std::string::npos) return 9;
    if (e.find("elderly") != std::string::npos || e.find("ancient") != std::string::npos) return 78;
    return 0;
}

// The gender the first telling word of `text` gives.
std::string genderOfWords(std::string_view text) {
    static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
        {"woman", "female"},   {"girl", "female"},      {"lady", "female"},   {"mother", "female"},
        {"wife", "female"},    {"daughter", "female"},  {"sister", "female"}, {"grandmother", "female"},
        {"widow", "female"},   {"she", "female"},       {"her", "female"},    {"man", "male"},
        {"boy", "male"},       {"gentleman", "male"},   {"father", "male"},   {"husband", "male"},
        {"son", "male"},       {"brother", "male"},     {"grandfather", "male"}, {"widower", "male"},
        {"he", "male"},        {"his", "male"},         {"him", "male"},
    };
    const std::string t = lower(text);
    std::size_t best = std::string::npos;
    std::string_view gender;
    for (const auto& [word, g] : kWords) {
        // The earliest word in the text wins, whatever its place in the table: "an old man and his
        // wife" gives male. A word that is not found returns npos, which is never below best.
        const std::size_t at = findWord(t, word);
        if (at < best) best = at, gender = g;
    }
    return std::string(gender);
}

struct PronounCount {
    int female = 0, male = 0;
};

void countPronouns(std::string_view text, PronounCount& n) {
    const std::string t = lower(text);
    std::size_t i = 0;
    while (i < t.size()) {
        while (i < t.size() && !isLetter(static_cast<unsigned char>(t[i]))) ++i;
        std::size_t j = i;
        while (j < t.size() && isLetter(static_cast<unsigned char>(t[j]))) ++j;
        const std::string_view w(t.data() + i, j - i);
        if (w == "she" || w == "her" || w == "hers" || w == "herself") ++n.female;
        else if (w == "he" || w == "him" || w == "his" || w == "himself") ++n.male;
        i = j;
    }
}

}  // namespace

std::string genderFromHonorific(std::string_view name) {
    const std::string n = upper(name);
    std::size_t end = 0;
    while (end < n.size() && n[end] != ' ') ++end;
    std::string first = n.substr(0, end);
    while (!first.empty() && first.back() == '.') first.pop_back();
    static constexpr std::pair<std::string_view, std::string_view> kTitles[] = {
        {"MRS", "female"}, {"MS", "female"},     {"MISS", "female"},  {"LADY", "female"}, {"MADAM", "female"},
        {"MADAME", "female"}, {"DAME", "female"}, {"QUEEN", "female"}, {"AUNT", "female"}, {"GRANDMA", "female"},
        {"MR", "male"},    {"SIR", "male"},      {"LORD", "male"},    {"KING", "male"},   {"UNCLE", "male"},
        {"GRANDPA", "male"}, {"MONSIEUR", "male"},
    };
    for (const auto& [title, g] : kTitles)
        if (first == title && end < n.size()) return std::string(g);
    return {};
}

VoiceHints hintsFromIntroduction(std::string_view text, std::string_view name) {
    VoiceHints h;
    const std::string wanted = upper(name);
    if (wanted.empty()) return h;
    // The text keeps its own letter case while the name is upper-cased, so "Teo" in running action
    // is passed over and "TEO" is found. The empty name was rejected above because it could match
    // without naming anyone.
    const std::size_t at = findWord(text, wanted);
    if (at == std::string_view::npos || !capsWord(text.substr(at, wanted.size()))) return h;
    // The run of capital words the name stands in ("CAPTAIN IRIS VALE").
    std::size_t start = at, end = at + wanted.size();
    // Widening to the left brings in a title the story's name lacks: for the name "PIKE" in "MRS.
    // PIKE", the run starts at "MRS.", which the honorific check below needs.
    while (start > 0) {
        std::size_t s = start;
        while (s > 0 && text[s - 1] == ' ') --s;
        std::size_t w = s;
        while (w > 0 && text[w - 1] != ' ' && text[w - 1] != '\n') --w;
        if (w == s || !capsWord(text.substr(w, s - w))) break;
        start = w;
    }
    // Widening to the right stops at a comma or an opening bracket, which leaves the age that may
    // follow for the code below.
    while (end < text.size()) {
        std::size_t s = end;
        while (s < text.size() && text[s] == ' ') ++s;
        std::size_t w = s;
        while (w < text.size() && text[w] != ' ' && text[w] != ',' && text[w] != '(' && text[w] != '\n') ++w;
        if (w == s || !capsWord(text.substr(s, w - s))) break;
        end = w;
    }
    const std::string_view run = text.substr(start, end - start);
    std::size_t p = end;
    while (p < text.size() && text[p] == ' ') ++p;
    int age = 0;
    std::size_t after = p;
    if (p < text.size() && text[p] == '(') {
        const std::size_t close = text.find(')', p);
        // A bracket that is unclosed or runs to 40 bytes or more is not read as an age; its text
        // then stays part of the sentence searched for gender words.
        if (close != std::string_view::npos && close - p < 40) {
            age = ageOf(text.substr(p + 1, close - p - 1));
            after = close + 1;
        }
    } else if (p < text.size() && text[p] == ',') {
        std::size_t q = p + 1;
        while (q < text.size() && text[q] == ' ') ++q;
        std::size_t r = q;
        while (r < text.size() && text[r] != ',' && text[r] != '.' && text[r] != ')' && text[r] != ';') ++r;
        const std::string_view token = text.substr(q, r - q);
        // The token must start with a digit. "TEO, 19, a tired man" gives 19 and moves past it,
        // while "TEO, a tired man" leaves the whole phrase for the gender search.
        if (!token.empty() && token.size() < 20 && isDigit(static_cast<unsigned char>(token[0]))) {
            age = ageOf(token);
            after = r;
        }
    }
    // The rest of the introducing sentence.
    std::size_t stop = after;
    while (stop < text.size() && text[stop] != '.' && text[stop] != '\n' && stop - after < 160) ++stop;
    const std::string_view rest = text.substr(after, stop - after);
    h.age = age;
    h.gender = genderFromHonorific(run);
    if (h.gender.empty()) h.gender = genderOfWords(rest);
    // The source is filled exactly when an age or a gender was found, and collectHints relies on
    // that to end its search.
    if (h.age > 0 || !h.gender.empty()) h.source = std::string(text.substr(start, std::min(stop, start + 80) - start));
    return h;
}

std::vector<VoiceHints> collectHints(const story::Story& s) {
    std::vector<VoiceHints> out;
    out.reserve(s.characters.size());
    for (const auto& c : s.characters) {
        VoiceHints h;
        std::vector<std::string> names{c.name};
        for (const auto& a : c.aliases) names.push_back(a);
        // The introduction: the first action that names the character in capitals.
        for (const auto& scene : s.scenes) {
            for (const auto& el : scene.elements) {
                if (el.type != "action") continue;
                for (const auto& n : names) {
                    VoiceHints found = hintsFromIntroduction(el.text, n);
                    // A capitalised mention that gives neither age nor gender does not end the
                    // search, so a later action can still supply the hints. The character's name
                    // is tried before its aliases.
                    if (found.age > 0 || !found.gender.empty()) {
                        h = std::move(found);
                        break;
                    }
                }
                if (!h.source.empty()) break;
            }
            if (!h.source.empty()) break;
        }
        for (const auto& n : names) {
            if (std::string g = genderFromHonorific(n); !g.empty()) {
                // A title overrides the gender read from the introduction, whose words may concern
                // someone else. If several names carry titles, the last one wins; the age is left
                // as it was.
                h.gender = g;
                if (h.source.empty()) h.source = n;
            }
        }
        if (h.gender.empty()) {
            // Pronouns in the action that follows a mention of the character,
            // from its first appearance on: the sentence of the mention and the next.
            const std::string first = lower(c.name.substr(0, c.name.find(' ')));
            PronounCount n;
            bool appeared = false;
            for (const auto& scene : s.scenes) {
                for (const auto& el : scene.elements) {
                    if (el.characterId == c.id) appeared = true;
                    if (el.type != "action" || first.empty()) continue;
                    const std::string t = lower(el.text);
                    const std::size_t at = findWord(t, first);
                    if (at == std::string::npos) continue;
                    appeared = true;
                    std::size_t end = at;
                    // The span ends just after the second sentence mark or at the end of the text,
                    // and starts at the first mention in each action.
                    for (int sentences = 0; end < t.size() && sentences < 2; ++end)
                        if (t[end] == '.' || t[end] == '!' || t[end] == '?') ++sentences;
                    if (appeared) countPronouns(std::string_view(t).substr(at, end - at), n);
                }
            }
            // One gender needs at least two pronouns and at least twice the other's count: 4 to 2
            // decides, 3 to 2 or 1 to 0 leaves the gender open.
            if (n.female >= 2 && n.female >= 2 * n.male) h.gender = "female";
            else if (n.male >= 2 && n.male >= 2 * n.female) h.gender = "male";
            if (!h.gender.empty() && h.source.empty()) h.source = "pronouns in the action";
        }
        // Added even when nothing was found, since storyVoiceHints pairs entry i with character i.
        out.push_back(std::move(h));
    }
    return out;
}

std::vector<std::string> pickVoices(const std::vector<VoiceHints>& hints, const std::vector<CastVoice>& voices,
                                    const std::vector<std::string>& taken) {
    std::map<std::string, int> uses;
    for (const auto& t : taken) ++uses[t];
    std::vector<std::string> out;
    out.reserve(hints.size());
    for (const auto& h : hints) {
        const CastVoice* best = nullptr;
        long bestScore = std::numeric_limits<long>::max();
        for (const auto& v : voices) {
            // Each earlier use costs 1000, which outweighs a wrong gender (200) unless the age gap
            // is very large. An unused male voice at 200 therefore beats a fitting female voice
            // already used once at 1000.
            long score = 1000L * uses[v.id];
            // With no known gender a neutral voice is preferred slightly. With a known one the
            // order is match 0, neutral 30, opposite 200.
            if (h.gender.empty()) score += v.gender == "neutral" ? 0 : 15;
            else if (v.gender == "neutral") score += 30;
            else if (v.gender != h.gender) score += 200;
            if (h.age > 0) {
                // Each year outside the voice's range costs one point: age 70 against a range
                // ending at 40 adds 30, as much as a neutral voice costs a gendered character.
                if (h.age < v.minAge) score += v.minAge - h.age;
                if (h.age > v.maxAge) score += h.age - v.maxAge;
            }
            // The strict comparison lets the earlier voice in the list win a tie, which keeps the
            // choice repeatable for the same input.
            if (score < bestScore) bestScore = score, best = &v;
        }
        // With no voices to choose from, an empty id holds the place so that later picks stay
        // aligned with their hints.
        if (!best) {
            out.emplace_back();
            continue;
        }
        ++uses[best->id];
        out.push_back(best->id);
    }
    return out;
}

}  // namespace companion
