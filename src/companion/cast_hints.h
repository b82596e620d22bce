// What a script says about a character's voice, for "cast auto": gender and
// age from the character's introduction in the action ("MRS. PIKE (70s)",
// "TEO, 19, all elbows", "IRIS VALE (60s), a weathered woman"), from an
// honorific in the name (Mrs., Mr., Ms., Miss, Sir, Lady, ...), and from the
// pronouns the action uses for the character after it first appears.
//
// Casting picks, in story order, the built-in voice whose gender and age range
// fit best, never a voice already taken while an unused one remains; a
// character without hints gets a neutral voice when one is free. The same
// story always gives the same cast.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace story {
struct Story;
}

namespace companion {

struct VoiceHints {
    std::string gender;   // "female", "male" or "" (unknown)
    int age = 0;          // years; 0 unknown
    std::string source;   // the words the hints came from, for the report
};

// The hints an introduction gives: `text` is action text, `name` the
// character's name as written in capitals. Empty hints when the name is not
// introduced there.
VoiceHints hintsFromIntroduction(std::string_view text, std::string_view name);

// Gender from an honorific at the start of a name ("MRS. PIKE", "Sir Tobias").
std::string genderFromHonorific(std::string_view name);

// All hints for every character of the story, in the order of s.characters.
std::vector<VoiceHints> collectHints(const story::Story& s);

struct CastVoice {
    std::string id;
    std::string gender;  // "female", "male", "neutral"
    int minAge = 0, maxAge = 0;
};

// One voice per character (in the order given), best fit first, distinct
// while unused voices remain; `taken` are voices already in use (kept casts).
std::vector<std::string> pickVoices(const std::vector<VoiceHints>& hints, const std::vector<CastVoice>& voices,
                                    const std::vector<std::string>& taken = {});

}  // namespace companion
