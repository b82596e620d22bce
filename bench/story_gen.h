// A deterministic generator of large, realistic stories for benchmarks: scenes
// with sluglines and dialogue/action elements, characters with traits and
// relationships, locations with their scene lists. The same arguments always
// give the same story (a fixed pseudo-random sequence seeded by `seed`).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "story/model.h"

namespace benchgen {

// splitmix64: small, fast and the same on every platform.
class Rng {
public:
    // Any seed works, zero included, because next() adds its increment to the state before mixing
    // it.
    explicit Rng(std::uint64_t seed) : s_(seed) {}
    std::uint64_t next() {
        // The state only steps by a fixed odd constant, and the shifts and multiplications
        // scramble a copy of it. Overflow wraps because the type is unsigned, so the sequence
        // repeats only after 2^64 calls.
        std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n).
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    // The length comes from the array's type, so below() gets the right bound without the caller
    // passing one. The result refers into the array and lives as long as it does.
    template <typename T, std::size_t N>
    const T& pick(const std::array<T, N>& a) { return a[below(N)]; }

private:
    std::uint64_t s_;
};

// An aggregate that callers fill by position, as in {5000, 400, 40, 42}, so reordering the fields
// would silently change their meaning. A new field belongs at the end with a default.
struct StoryParams {
    int scenes = 5000;
    int characters = 400;
    int elementsPerScene = 40;
    std::uint64_t seed = 1;
    // Characters per scene: 2 to 5 when 0 (a small cast, leads more often),
    // else that many, drawn from the whole cast (crowd scenes: every character
    // then appears in many scenes).
    int castPerScene = 0;
};

// The length and order of these tables are part of the generated story: pick() takes the random
// number modulo the length, so adding or moving an entry changes which value a seed gives.
inline constexpr std::array<const char*, 48> kWords = {
    "the",    "door",   "opens",  "slowly", "and",    "she",    "looks",   "back",   "at",     "him",
    "rain",   "falls",  "on",     "empty",  "street", "we",     "never",   "talked", "about",  "that",
    "night",  "you",    "know",   "what",   "I",      "mean",   "quiet",   "light",  "through", "window",
    "coffee", "cold",   "again",  "why",    "would",  "anyone", "stay",    "here",   "phone",  "rings",
    "twice",  "before", "silence", "train", "leaves", "station", "without", "us"};
inline constexpr std::array<const char*, 24> kPlaces = {
    "KITCHEN",    "HOSPITAL CORRIDOR", "TRAIN STATION", "ROOFTOP",      "DINER",        "POLICE STATION",
    "APARTMENT",  "PARKING LOT",       "OFFICE",        "BEACH",        "MOTEL ROOM",   "CHURCH",
    "BAR",        "SCHOOL GYM",        "FOREST ROAD",   "BRIDGE",       "LAUNDROMAT",   "COURTROOM",
    "BASEMENT",   "GAS STATION",       "MUSEUM",        "AIRPORT GATE", "HARBOR",       "GARDEN"};
inline constexpr std::array<const char*, 5> kTimes = {"DAY", "NIGHT", "MORNING", "EVENING", "CONTINUOUS"};
inline constexpr std::array<const char*, 20> kNames = {
    "ANNA",  "BEN",   "CLARA", "DMITRI", "ELENA", "FRANK", "GRACE", "HUGO",  "IRIS",  "JONAS",
    "KIRA",  "LEON",  "MAYA",  "NOAH",   "OLGA",  "PAUL",  "QUINN", "ROSA",  "SAMIR", "TESSA"};
inline constexpr std::array<const char*, 8> kTraitKeys = {"age",    "temper", "goal",  "fear",
                                                          "accent", "height", "habit", "secret"};
// The last value carries <, > and &, so text with these characters also reaches the code being
// measured.
inline constexpr std::array<const char*, 10> kTraitValues = {
    "calm", "restless", "ambitious", "loyal", "38", "northern", "tall", "smokes", "hides a debt", "<unknown> & vague"};
inline constexpr std::array<const char*, 6> kRelations = {"sister", "rival", "friend", "boss", "ex-partner", "neighbour"};

// Both bounds are inclusive: with 3 and 12, below(10) gives 0 to 9 and so 3 to 12 words. maxWords
// must not be less than minWords, since a range of zero would divide by zero in below().
inline std::string sentence(Rng& rng, int minWords, int maxWords) {
    const int n = minWords + static_cast<int>(rng.below(static_cast<std::size_t>(maxWords - minWords + 1)));
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i) out.push_back(' ');
        out += rng.pick(kWords);
    }
    // Subtracting 32 turns an ASCII lower-case letter into its capital; a word such as "I" is
    // already upper case and stays.
    if (!out.empty()) out[0] = static_cast<char>(out[0] >= 'a' && out[0] <= 'z' ? out[0] - 32 : out[0]);
    out += rng.below(4) == 0 ? "?" : ".";
    return out;
}

// Numbers start at 1, so index 0 becomes char-0001. Padding keeps text order equal to numeric
// order up to 9999; larger numbers just grow wider.
inline std::string characterId(int i) { return fmt::format("char-{:04d}", i + 1); }
inline std::string locationId(int i) { return fmt::format("loc-{:03d}", i + 1); }

// One Rng feeds every choice, so the order of the draws is part of the result: an extra or moved
// draw changes everything generated after it. With scenes to generate, there must be at least one
// character, because the cast is drawn modulo the number of characters.
inline story::StoryGraph generateStory(const StoryParams& p) {
    Rng rng(p.seed);
    story::StoryGraph g;
    g.schemaVersion = "1.0.0";
    g.story.id = fmt::format("story-{}", p.seed);
    g.story.title = "The Long Night";
    g.story.scenes.present = g.story.characters.present = g.story.locations.present = true;

    // Each place name is used three times, told apart by a number: index 0 is "KITCHEN #1" and
    // index 24 is "KITCHEN #2".
    const int locations = static_cast<int>(kPlaces.size()) * 3;
    std::vector<story::Location> locs(static_cast<std::size_t>(locations));
    for (int i = 0; i < locations; ++i) {
        auto& l = locs[static_cast<std::size_t>(i)];
        l.id = locationId(i);
        l.name = fmt::format("{} #{}", kPlaces[static_cast<std::size_t>(i) % kPlaces.size()], i / kPlaces.size() + 1);
        // Odd indexes are interiors. The slugline below repeats this parity test to choose INT or
        // EXT, so the two must change together.
        l.kind = i % 2 ? "interior" : "exterior";
        l.types = {i % 2 ? "INT" : "EXT"};
    }
    std::vector<story::Character> chars(static_cast<std::size_t>(p.characters));
    for (int i = 0; i < p.characters; ++i) {
        auto& c = chars[static_cast<std::size_t>(i)];
        c.id = characterId(i);
        c.name = fmt::format("{} {}", kNames[static_cast<std::size_t>(i) % kNames.size()], i + 1);
        c.shortName = kNames[static_cast<std::size_t>(i) % kNames.size()];
        if (i % 3 == 0) c.aliases = {c.shortName + "Y"};
        c.importance = i < 10 ? "lead" : i < 60 ? "supporting" : "minor";
        c.isMain = i < 10;
        // Four draws give at most four traits, since a repeated key overwrites the earlier value.
        // The right side of the assignment is evaluated first, so the value is drawn before the
        // key.
        for (int t = 0; t < 4; ++t) c.traits[rng.pick(kTraitKeys)] = rng.pick(kTraitValues);
        for (int r = 0; r < 4; ++r)
            c.relationships[characterId(static_cast<int>(rng.below(static_cast<std::size_t>(p.characters))))] =
                rng.pick(kRelations);
        c.bio = sentence(rng, 12, 30);
        c.voiceAndSpeech = sentence(rng, 4, 10);
    }

    std::int64_t totalDialogue = 0;
    std::int64_t page = 1;
    for (int s = 0; s < p.scenes; ++s) {
        story::Scene sc;
        sc.id = fmt::format("scene-{:05d}", s + 1);
        sc.index = s;
        const int loc = static_cast<int>(rng.below(static_cast<std::size_t>(locations)));
        const char* time = rng.pick(kTimes);
        sc.slugline = fmt::format("{}. {} - {}", loc % 2 ? "INT" : "EXT", locs[static_cast<std::size_t>(loc)].name, time);
        sc.type = "scene";
        sc.timeOfDay = time;
        sc.locationId = locs[static_cast<std::size_t>(loc)].id;
        locs[static_cast<std::size_t>(loc)].scenes.push_back(sc.id);
        // A small cast per scene, leads more often.
        std::vector<int> cast;
        const int castSize = p.castPerScene > 0 ? std::min(p.castPerScene, p.characters) : 2 + static_cast<int>(rng.below(4));
        // A run of neighbours from a random start, wrapping at the end: with 400 characters, start
        // 398 and size 5 give 398, 399, 0, 1, 2. Capping the size at the number of characters
        // keeps the run free of repeats.
        if (p.castPerScene > 0) {
            const std::size_t first = rng.below(chars.size());
            for (int k = 0; k < castSize; ++k) cast.push_back(static_cast<int>((first + static_cast<std::size_t>(k)) % chars.size()));
        }
        for (int k = 0; p.castPerScene == 0 && k < castSize; ++k) {
            // One draw in three is limited to the first ten characters, the ones marked as leads
            // above. With 400 characters a draw hits a lead with chance 1/3 + 2/3 * 10/400, or
            // 35%.
            int who = rng.below(3) == 0 ? static_cast<int>(rng.below(std::min<std::size_t>(10, chars.size())))
                                        : static_cast<int>(rng.below(chars.size()));
            // A repeat is dropped, not redrawn, so a cast can be smaller than castSize. The first
            // draw is always kept, so the cast is never empty and a speaker can be picked from it
            // below.
            if (std::find(cast.begin(), cast.end(), who) == cast.end()) cast.push_back(who);
        }
        for (int who : cast) {
            sc.characters.push_back(chars[static_cast<std::size_t>(who)].id);
            chars[static_cast<std::size_t>(who)].scenes.push_back(sc.id);
        }
        std::int64_t words = 0;
        for (int e = 0; e < p.elementsPerScene; ++e) {
            story::SceneElement el;
            el.id = fmt::format("{}-el-{:03d}", sc.id, e + 1);
            el.order = e + 1;
            // Three of five outcomes, so about 60% of the elements are dialogue.
            if (rng.below(5) < 3) {
                el.type = "dialogue";
                const int who = cast[rng.below(cast.size())];
                el.characterId = chars[static_cast<std::size_t>(who)].id;
                el.text = sentence(rng, 3, 12);
                chars[static_cast<std::size_t>(who)].dialogueLines++;
                ++totalDialogue;
            } else {
                el.type = "action";
                el.text = sentence(rng, 5, 18);
            }
            // Words are separated by single spaces, so a sentence has one word more than it has
            // spaces.
            words += static_cast<std::int64_t>(std::count(el.text.begin(), el.text.end(), ' ') + 1);
            sc.elements.push_back(std::move(el));
        }
        sc.wordCount = words;
        sc.lineCount = p.elementsPerScene * 2;
        sc.pageCount = static_cast<double>(words) / 250.0;
        sc.pageStart = page;
        // The next scene starts on the page where this one ends. With 620 words from page 1,
        // integer division gives 1 + 2, so pageEnd is 4, while pageCount is 2.48.
        page += 1 + words / 250;
        sc.pageEnd = page;
        sc.summary = sentence(rng, 8, 20);
        g.story.scenes.push_back(std::move(sc));
    }
    // Totals can be filled in only now, after all scenes have added to the scene lists and line
    // counts. Each character is moved into the story, so chars must not be read after this loop.
    for (auto& c : chars) {
        c.sceneCount = static_cast<std::int64_t>(c.scenes.size());
        // The share of all dialogue lines in the story, in percent: 300 of 120,000 lines give
        // 0.25. A story without dialogue gets 0 instead of a division by zero.
        c.percentage = totalDialogue ? 100.0 * static_cast<double>(c.dialogueLines) / static_cast<double>(totalDialogue) : 0;
        g.story.characters.push_back(std::move(c));
    }
    for (auto& l : locs) {
        l.sceneCount = static_cast<std::int64_t>(l.scenes.size());
        l.pageCount = static_cast<double>(l.sceneCount) * 1.25;
        g.story.locations.push_back(std::move(l));
    }
    return g;
}

}  // namespace benchgen
