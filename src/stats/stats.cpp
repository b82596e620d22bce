/*
 * Lays a story out as printed screenplay lines, counts them, and reports the result as JSON or
 * plain text. Compute walks the scenes in order and feeds wrapped line counts to one Pages
 * counter, whose position carries over from scene to scene; the count it returns for an element is
 * credited to the scene and, for a speech, to the character. A second pass counts words, and only
 * then are silent characters dropped and the lists sorted. forcedBreaksOf supplies the ids that
 * Compute breaks pages before, while WriteJSON and Text only read the finished record.
 */
#include "stats/stats.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "story/model.h"
#include "story/source_map.h"

namespace stats {

namespace {

// UTF-8 characters in `s` (continuation bytes not counted).
int chars(std::string_view s) {
    int n = 0;
    // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80 for them alone.
    // "é" (0xC3 0xA9) therefore counts as 1.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Newline is absent because wrappedLines has already split on it. Carriage return is included so
// that text with CRLF line ends gains no extra character.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Greedy wrap of text without newlines: a word goes on the current line if it fits with one space
// before it. Runs of spaces count as one and leading spaces as none. With width 10, "hello world"
// needs 5 + 1 + 5 = 11 columns and takes 2 lines. The width must be at least 1, since a long word
// is shortened by that amount on each turn of the inner loop.
int wrapLine(std::string_view line, int width) {
    // Starting at 1 makes an empty or blank line count as one printed line.
    int lines = 1, col = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isSpace(line[i])) ++i;
        if (i >= line.size()) break;
        std::size_t j = i;
        while (j < line.size() && !isSpace(line[j])) ++j;
        int w = chars(line.substr(i, j - i));
        if (col > 0 && col + 1 + w > width) {
            ++lines;
            col = 0;
        }
        if (col > 0) ++col;
        // With width 10, a 25-character word leaves 15, then 5, and adds 2 lines, so it fills 3 in
        // all. The comparison is strict, so a word of exactly the width adds none.
        while (w > width) {  // a word longer than the line is broken
            if (col > 0) ++lines;
            w -= width;
            col = 0;
            ++lines;
        }
        col += w;
        i = j;
    }
    return lines;
}

// Changes ASCII letters only; the bytes of other UTF-8 characters stay as they are.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

std::string intExtOf(std::string_view slugline) {
    const std::string h = upper(slugline);
    // The prefix must be the whole heading or be followed by a space or a dot, so "INTERIOR" does
    // not match "INT".
    auto starts = [&](std::string_view p) {
        return h.starts_with(p) && (h.size() == p.size() || h[p.size()] == ' ' || h[p.size()] == '.');
    };
    // The combined forms come first because "INT./EXT. CAR" would also pass the plain "INT" test:
    // its next character is a dot.
    if (starts("INT./EXT") || starts("INT/EXT") || starts("I/E") || starts("EXT./INT") || starts("EXT/INT")) return "INT/EXT";
    if (starts("INT")) return "INT";
    if (starts("EXT")) return "EXT";
    return "";
}

// Looks for the words anywhere in the text, night words first, so "SUNDAY NIGHT" is night although
// it contains "DAY". Empty or unknown text gives "other".
std::string dayNightOf(std::string_view timeOfDay) {
    const std::string t = upper(timeOfDay);
    for (std::string_view w : {"NIGHT", "EVENING", "DUSK", "SUNSET", "MIDNIGHT", "TWILIGHT"})
        if (t.find(w) != std::string::npos) return "night";
    for (std::string_view w : {"DAY", "MORNING", "AFTERNOON", "NOON", "DAWN", "SUNRISE"})
        if (t.find(w) != std::string::npos) return "day";
    return "other";
}

bool isSpeech(std::string_view type) { return type == "dialogue" || type == "parenthetical" || type == "lyrics"; }

// Lines flowing onto pages of kLinesPerPage.
class Pages {
public:
    // One element: a blank line before it (dropped at the top of a page), its
    // lines, whether it must not end a page (a heading), whether it is a
    // speech (its break costs "(MORE)" and the cue again).
    int add(int lines, bool keepWithNext, bool speech, bool blankBefore = true) {
        // Counts what this element is charged: its blank line, its own lines and the cost of
        // breaks. Space left empty at the foot of a page is not included.
        int used = 0;
        if (line_ > 0 && blankBefore) {
            // With 54 lines used, the blank would take the last line and leave no room for text,
            // so the page is turned and no blank is charged.
            if (line_ + 1 >= kLinesPerPage) {
                newPage();
            } else {
                ++line_;
                ++used;
            }
        }
        if (keepWithNext && line_ + lines + 1 > kLinesPerPage) newPage();
        // Example: with 50 lines used, a speech of 10 lines first takes a blank (51), which leaves
        // room for 4. Three lines are placed, 2 are charged for the break, and the other 7 follow
        // the repeated cue on the next page. The call returns 1 + 10 + 2 = 13.
        while (lines > 0) {
            const int room = kLinesPerPage - line_;
            if (lines <= room) {
                line_ += lines;
                used += lines;
                break;
            }
            // The rest goes on; a speech marks its break on both pages.
            const int here = speech ? std::max(room - 1, 0) : room;
            line_ += here;
            used += here + (speech ? 2 : 0);
            lines -= here;
            newPage();
            if (speech) ++line_;
        }
        return used;
    }
    // A forced page break: what follows starts a new page (a page already
    // empty stays the one it goes on).
    void breakPage() {
        if (line_ > 0) newPage();
    }
    double position() const { return static_cast<double>(page_ - 1) + static_cast<double>(line_) / kLinesPerPage; }
    // A page with nothing on it is not counted, so a story without scenes has 0 pages.
    int pageCount() const { return line_ > 0 ? page_ : page_ - 1; }
    int lines() const { return total_ + line_; }

private:
    void newPage() {
        // The old page's lines must be added to the total before line_ is cleared, or lines()
        // would lose them.
        total_ += line_;
        line_ = 0;
        ++page_;
    }
    int page_ = 1;
    int line_ = 0;
    int total_ = 0;
};

// Measures length by lines alone, wherever the page breaks fall: 110 lines are 2.0 pages.
double pagesOf(int lines) { return static_cast<double>(lines) / kLinesPerPage; }

}  // namespace

// Sums the wrapped lines of each piece between newlines. The piece after the last newline counts
// even when empty, so "a\n" is 2 lines.
int wrappedLines(std::string_view text, int width) {
    int n = 0;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', pos);
        n += wrapLine(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos), width);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return n;
}

StoryStats Compute(const story::Story& s, const std::unordered_set<std::string>& breakBefore) {
    StoryStats st;
    st.title = s.title;
    std::unordered_map<std::string, std::size_t> charIndex;
    for (const auto& c : s.characters) {
        // The maps hold positions, not pointers, because the vectors may grow and move their
        // elements. If an id is listed twice, the first entry collects all the counts; the second
        // stays at zero and is erased near the end.
        charIndex.emplace(c.id, st.characters.size());
        st.characters.push_back({c.id, c.name});
    }
    std::unordered_map<std::string, std::size_t> locIndex;
    for (const auto& l : s.locations) {
        locIndex.emplace(l.id, st.locations.size());
        st.locations.push_back({l.id, l.name});
    }
    // Finds the record for an id, adding one named after the id when the story does not list that
    // character. The reference lasts only until a call that adds another character.
    auto character = [&](const std::string& id) -> CharacterStats& {
        auto [it, fresh] = charIndex.emplace(id, st.characters.size());
        if (fresh) st.characters.push_back({id, id});
        return st.characters[it->second];
    };
    std::map<std::pair<std::string, std::string>, int> pairs;

    Pages pages;
    st.scenes.reserve(s.scenes.size());
    for (const auto& scene : s.scenes) {
        SceneStats sc;
        sc.id = scene.id;
        sc.index = scene.index;
        sc.heading = scene.slugline.empty() ? scene.title : scene.slugline;
        sc.intExt = intExtOf(scene.slugline);
        sc.timeOfDay = scene.timeOfDay;
        sc.dayNight = dayNightOf(scene.timeOfDay);
        if (breakBefore.contains(scene.id)) pages.breakPage();
        // Read after a forced break, so a scene that opens a new page starts at a whole number.
        sc.startPage = pages.position() + 1;
        // Heading lines go into sc.lines only, so that total exceeds dialogueLines plus
        // actionLines by what the heading took.
        sc.lines += pages.add(wrappedLines(sc.heading, kActionWidth), true, false);
        std::set<std::string> speakers;
        std::string speaker;  // the speech in progress
        bool inSpeech = false;
        for (const auto& el : scene.elements) {
            // A speech type without a character id is laid out and counted as action, since there
            // is nobody to credit.
            const bool speech = isSpeech(el.type) && !el.characterId.empty();
            int lines = 0;
            if (breakBefore.contains(el.id)) {
                pages.breakPage();
                // Ending the speech here makes the text after the break print its cue again, and
                // it counts as a further speech of that character.
                inSpeech = false;
            }
            if (speech) {
                const int width = el.type == "parenthetical" ? kParentheticalWidth : kDialogueWidth;
                const int body = wrappedLines(el.text, width);
                CharacterStats& who = character(el.characterId);
                // Dialogue, parentheticals and lyrics of one character in a row form a single
                // speech. Any other element between them ends it, even if the same character goes
                // on speaking.
                if (!inSpeech || speaker != el.characterId) {
                    // A new speech: its cue, after a blank line.
                    lines = pages.add(1 + body, false, true);
                    ++who.speeches;
                    speaker = el.characterId;
                } else {
                    // The speech goes on: no blank line before it.
                    lines = pages.add(body, false, true, false);
                }
                inSpeech = true;
                who.lines += lines;
                sc.dialogueLines += lines;
                speakers.insert(el.characterId);
            } else {
                inSpeech = false;
                const int width = el.type == "lyrics" ? kDialogueWidth : kActionWidth;
                // A transition takes one line however long its text is.
                const int body = el.type == "transition" ? 1 : wrappedLines(el.text, width);
                lines = pages.add(body, false, false);
                sc.actionLines += lines;
            }
            sc.lines += lines;
        }
        sc.pages = pagesOf(sc.lines);
        // The set holds each speaker once, so a character gains one scene here however often they
        // speak in it.
        for (const auto& id : speakers) ++character(id).scenes;
        // The set is sorted, so the smaller id comes first and a pair has one key only. Speakers
        // A, B and C give AB, AC and BC.
        for (auto a = speakers.begin(); a != speakers.end(); ++a)
            for (auto b = std::next(a); b != speakers.end(); ++b) ++pairs[{*a, *b}];
        const std::string& loc = scene.locationId;
        if (!loc.empty()) {
            auto [it, fresh] = locIndex.emplace(loc, st.locations.size());
            if (fresh) st.locations.push_back({loc, loc});
            LocationStats& l = st.locations[it->second];
            ++l.scenes;
            l.pages += sc.pages;
        }
        // Each scene goes into exactly one of these four shares and one of the three time shares
        // below, so both groups add up to the same page total.
        Share& place = sc.intExt == "INT" ? st.interior : sc.intExt == "EXT" ? st.exterior : sc.intExt == "INT/EXT" ? st.both : st.other;
        ++place.scenes;
        place.pages += sc.pages;
        Share& time = sc.dayNight == "day" ? st.day : sc.dayNight == "night" ? st.night : st.otherTime;
        ++time.scenes;
        time.pages += sc.pages;
        st.scenes.push_back(std::move(sc));
    }
    st.totalLines = pages.lines();
    st.pageCount = pages.pageCount();
    st.pages = pages.position();
    st.runningMinutes = st.pages;

    // Words spoken: counted apart from the layout (one pass over the speeches).
    for (auto& c : st.characters) c.words = 0;
    for (const auto& scene : s.scenes)
        for (const auto& el : scene.elements)
            if ((el.type == "dialogue" || el.type == "lyrics") && !el.characterId.empty()) {
                // A word is a run of characters between whitespace, so "Well - no" counts as 3.
                // Parentheticals are left out because they are not spoken.
                std::int64_t words = 0;
                bool in = false;
                for (char ch : el.text) {
                    const bool sp = ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r';
                    if (!sp && !in) ++words;
                    in = !sp;
                }
                character(el.characterId).words += words;
            }
    for (auto& c : st.characters) {
        c.pages = pagesOf(c.lines);
        // At 150 words a minute, 300 words take 300 * 60 / 150 = 120 seconds.
        c.speakingSeconds = static_cast<double>(c.words) * 60.0 / kWordsPerMinute;
    }
    // From here on the positions in charIndex no longer match the vector, so character() must not
    // be called again.
    std::erase_if(st.characters, [](const CharacterStats& c) { return c.speeches == 0; });
    // The sort is stable, so characters with equal line counts keep the order they were added in.
    std::stable_sort(st.characters.begin(), st.characters.end(),
                     [](const auto& a, const auto& b) { return a.lines > b.lines; });
    std::erase_if(st.locations, [](const LocationStats& l) { return l.scenes == 0; });
    std::stable_sort(st.locations.begin(), st.locations.end(),
                     [](const auto& a, const auto& b) { return a.pages > b.pages; });
    // These views point into the strings of st.characters, so the map is built after the erase and
    // sort, which move those strings about. Everyone in a pair has at least one speech and so is
    // still in the list.
    std::unordered_map<std::string_view, std::string_view> names;
    for (const auto& c : st.characters) names.emplace(c.id, c.name);
    for (const auto& [ab, n] : pairs)
        st.pairs.push_back({ab.first, ab.second, std::string(names[ab.first]), std::string(names[ab.second]), n});
    // The map delivered the pairs in id order, and the stable sort keeps that order among equal
    // counts.
    std::stable_sort(st.pairs.begin(), st.pairs.end(),
                     [](const auto& a, const auto& b) { return a.sharedScenes > b.sharedScenes; });
    return st;
}

std::unordered_set<std::string> forcedBreaksOf(const std::string& projectRoot) {
    std::unordered_set<std::string> out;
    // The second read, which supplies scenes and elements, is made only if this one finds a page
    // break. A map that cannot be read gives an empty set, the same as no breaks.
    auto outline = story::readSourceMap(projectRoot, story::SourceParts::Outline);
    if (!outline || outline->pageBreaks.empty()) return out;
    auto map = story::readSourceMap(projectRoot);
    if (!map) return out;
    // Where each scene heading and element starts, in script order.
    std::vector<std::pair<int, const std::string*>> starts;
    // The entries point at ids inside map, which must therefore outlive them.
    starts.reserve(map->scenes.size() + map->elements.size());
    for (const auto& sc : map->scenes) starts.emplace_back(sc.heading.start.line, &sc.id);
    for (const auto& el : map->elements) starts.emplace_back(el.range.start.line, &el.id);
    // Scenes were added before elements, so when both start on the same line the stable sort puts
    // the scene first and the break goes to it.
    std::stable_sort(starts.begin(), starts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (int line : map->pageBreaks) {
        auto it = std::upper_bound(starts.begin(), starts.end(), line,
                                   [](int l, const auto& s) { return l < s.first; });
        if (it != starts.end()) out.insert(*it->second);
    }
    return out;
}

namespace {

// Used for output only; the record itself keeps full precision.
double round2(double v) { return std::round(v * 100) / 100; }

// Writes a key with its object, so the caller must have an object open.
void writeShare(core::JsonWriter& w, std::string_view key, const Share& s) {
    w.key(key);
    w.beginObject();
    w.member("pages", round2(s.pages));
    w.member("scenes", s.scenes);
    w.endObject();
}

}  // namespace

// Within each object the keys go out in byte order, which puts "EXT" and "INT" before "other". The
// arrays keep the order Compute gave them.
void WriteJSON(core::JsonWriter& w, const StoryStats& st) {
    w.beginObject();
    w.key("characters");
    w.beginArray();
    for (const auto& c : st.characters) {
        w.beginObject();
        w.member("id", c.id);
        w.member("lines", c.lines);
        w.member("name", c.name);
        w.member("pages", round2(c.pages));
        w.member("scenes", c.scenes);
        w.member("speakingSeconds", std::round(c.speakingSeconds));
        w.member("speeches", c.speeches);
        w.member("words", static_cast<long long>(c.words));
        w.endObject();
    }
    w.endArray();
    w.key("dayNight");
    w.beginObject();
    writeShare(w, "day", st.day);
    writeShare(w, "night", st.night);
    writeShare(w, "other", st.otherTime);
    w.endObject();
    w.key("intExt");
    w.beginObject();
    writeShare(w, "EXT", st.exterior);
    writeShare(w, "INT", st.interior);
    writeShare(w, "INT/EXT", st.both);
    writeShare(w, "other", st.other);
    w.endObject();
    w.member("lines", st.totalLines);
    w.key("locations");
    w.beginArray();
    for (const auto& l : st.locations) {
        w.beginObject();
        w.member("id", l.id);
        w.member("name", l.name);
        w.member("pages", round2(l.pages));
        w.member("scenes", l.scenes);
        w.endObject();
    }
    w.endArray();
    w.member("pageCount", st.pageCount);
    w.member("pages", round2(st.pages));
    w.member("runningMinutes", round2(st.runningMinutes));
    w.key("scenes");
    w.beginArray();
    for (const auto& sc : st.scenes) {
        w.beginObject();
        w.member("actionLines", sc.actionLines);
        w.member("dayNight", sc.dayNight);
        w.member("dialogueLines", sc.dialogueLines);
        w.member("heading", sc.heading);
        w.member("id", sc.id);
        w.member("index", static_cast<long long>(sc.index));
        w.member("intExt", sc.intExt);
        w.member("lines", sc.lines);
        w.member("pages", round2(sc.pages));
        w.member("startPage", round2(sc.startPage));
        w.member("timeOfDay", sc.timeOfDay);
        w.endObject();
    }
    w.endArray();
    w.member("title", st.title);
    w.key("together");
    w.beginArray();
    for (const auto& p : st.pairs) {
        w.beginObject();
        w.member("a", p.a);
        w.member("aName", p.aName);
        w.member("b", p.b);
        w.member("bName", p.bName);
        w.member("sharedScenes", p.sharedScenes);
        w.endObject();
    }
    w.endArray();
    w.endObject();
}

namespace {

// Formats minutes as h:mm:ss. Rounding to whole seconds comes first so that a carry reaches the
// larger units: 59.999 minutes become 3600 seconds and print as 1:00:00.
std::string minutes(double m) {
    const long long s = std::llround(m * 60);
    return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

// An empty whole gives "0%" instead of a division by zero. Each share is rounded alone, so three
// equal thirds print as 33% and add up to 99.
std::string percent(double part, double whole) {
    return whole > 0 ? fmt::format("{:.0f}%", part * 100 / whole) : std::string("0%");
}

}  // namespace

std::string Text(const StoryStats& st) {
    std::string out;
    out += fmt::format("{}\n", st.title.empty() ? std::string("(untitled)") : st.title);
    out += fmt::format("Pages: {} ({:.1f} by lines, {} lines at {} a page)\n", st.pageCount, st.pages, st.totalLines,
                       kLinesPerPage);
    out += fmt::format("Running time: about {} (a page a minute)\n", minutes(st.runningMinutes));
    // This sum also serves as the whole for the day/night line, because those shares cover the
    // same scenes.
    const double total = st.interior.pages + st.exterior.pages + st.both.pages + st.other.pages;
    out += fmt::format("Interior/exterior: INT {} scenes ({} of pages), EXT {} ({}), INT/EXT {} ({}), other {} ({})\n",
                       st.interior.scenes, percent(st.interior.pages, total), st.exterior.scenes,
                       percent(st.exterior.pages, total), st.both.scenes, percent(st.both.pages, total), st.other.scenes,
                       percent(st.other.pages, total));
    out += fmt::format("Day/night: day {} scenes ({}), night {} ({}), other {} ({})\n", st.day.scenes,
                       percent(st.day.pages, total), st.night.scenes, percent(st.night.pages, total),
                       st.otherTime.scenes, percent(st.otherTime.pages, total));
    out += "\nCharacters (pages of speeches, speaking time, speeches, scenes):\n";
    for (const auto& c : st.characters)
        out += fmt::format("  {:<28} {:>6.2f} pages  {:>8}  {:>4} speeches  {:>4} scenes\n", c.name, c.pages,
                           minutes(c.speakingSeconds / 60), c.speeches, c.scenes);
    out += "\nScenes (story order: pages, day/night, dialogue/action lines):\n";
    for (const auto& sc : st.scenes) {
        // The base for the dialogue percentage leaves out the heading: 30 dialogue and 10 action
        // lines give 75%.
        const int spoken = sc.dialogueLines + sc.actionLines;
        out += fmt::format("  {:>4}  {:>5.2f}  {:<5}  dialogue {:>3} / action {:>3} ({} dialogue)  {}\n", sc.index,
                           sc.pages, sc.dayNight, sc.dialogueLines, sc.actionLines,
                           percent(sc.dialogueLines, spoken), sc.heading);
    }
    out += "\nLocations (scenes, pages):\n";
    for (const auto& l : st.locations) out += fmt::format("  {:<40} {:>4}  {:>6.2f}\n", l.name, l.scenes, l.pages);
    out += "\nWho speaks with whom (scenes shared):\n";
    for (const auto& p : st.pairs) out += fmt::format("  {} & {}: {}\n", p.aName, p.bName, p.sharedScenes);
    return out;
}

}  // namespace stats
