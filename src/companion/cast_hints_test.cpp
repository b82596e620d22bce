/*
 * Checks voice casting from both ends. The first test feeds single sentences to
 * hintsFromIntroduction and names to genderFromHonorific; the second builds a small story with
 * storyOf for collectHints to read, then gives hand-written hints to pickVoices. The picking
 * checks do not use the collected hints, so a wrong hint cannot change what they expect or get.
 */
#include "companion/cast_hints.h"

#include <gtest/gtest.h>

#include "story/model.h"

namespace companion {
namespace {

// An age given as a decade is expected as one number inside it: 70s gives 75, early 20s gives 22,
// mid-40s gives 45 and late 50s gives 58; teens gives 16. An age alone leaves the gender empty.
TEST(CastHints, IntroductionsGiveGenderAndAge) {
    const struct {
        std::string_view text, name, gender;
        int age;
    } cases[] = {
        {"MRS. PIKE (70s) peers over her glasses.", "PIKE", "female", 75},
        {"MRS. PIKE (70s) peers over the counter.", "MRS. PIKE", "female", 75},
        {"TEO, 19, all elbows, drops the tray.", "TEO", "", 19},
        {"TEO, 19, a gangly boy, drops the tray.", "TEO", "male", 19},
        {"CAPTAIN IRIS VALE (60s), a weathered woman, counts cars.", "IRIS", "female", 65},
        {"DESMOND OKAFOR (late 50s), the harbourmaster, hurries down.", "DESMOND", "", 58},
        {"NELL (early 20s) and her brother wait.", "NELL", "female", 22},
        {"SIR TOBIAS (mid-40s) bows.", "TOBIAS", "male", 45},
        {"LADY ASH waves.", "LADY ASH", "female", 0},
        {"A KID (teens) runs past.", "KID", "", 16},
        {"Later, Teo (19) returns.", "TEO", "", 0},  // not written in capitals: no introduction
        {"The TEOREM is proven.", "TEO", "", 0},      // part of a word
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const VoiceHints h = hintsFromIntroduction(c.text, c.name);
        EXPECT_EQ(h.gender, c.gender);
        EXPECT_EQ(h.age, c.age);
    }
    EXPECT_EQ(genderFromHonorific("Mrs. Pike"), "female");
    EXPECT_EQ(genderFromHonorific("MR. ADEYEMI"), "male");
    EXPECT_EQ(genderFromHonorific("SIRIUS"), "");
    EXPECT_EQ(genderFromHonorific("MISS"), "") << "a title alone is a name";
}

// Puts the actions first and one line of dialogue for each cast member after them, in a single
// scene. The counter runs on across both loops, so two actions and three characters give a1, a2,
// d3, d4, d5 and the ids stay distinct.
story::Story storyOf(std::vector<std::string> actions, std::vector<std::pair<std::string, std::string>> cast) {
    story::Story s;
    story::Scene sc;
    sc.id = "s1";
    int n = 0;
    for (auto& a : actions) sc.elements.push_back({"a" + std::to_string(++n), "action", a, "", n});
    for (auto& [id, name] : cast) {
        story::Character c;
        c.id = id;
        c.name = name;
        s.characters.push_back(c);
        sc.elements.push_back({"d" + std::to_string(++n), "dialogue", "Hello.", id, n});
    }
    s.scenes.push_back(sc);
    return s;
}

TEST(CastHints, PronounsAfterTheFirstAppearanceAndDistinctVoices) {
    const story::Story s = storyOf({"MARA enters. She sets down her bag and she sighs.", "Bo waits. He taps his foot."},
                                   {{"c-mara", "MARA"}, {"c-bo", "BO"}, {"c-x", "X"}});
    // X speaks but no action names it, so its gender stays empty. Bo stands in the action in mixed
    // case and still gets male from "He" and "his".
    const auto hints = collectHints(s);
    ASSERT_EQ(hints.size(), 3u);
    EXPECT_EQ(hints[0].gender, "female");
    EXPECT_EQ(hints[1].gender, "male");
    EXPECT_EQ(hints[2].gender, "");

    const std::vector<CastVoice> voices = {{"f-young", "female", 14, 32}, {"f-old", "female", 55, 100},
                                           {"m-young", "male", 16, 38},   {"m-old", "male", 60, 100},
                                           {"neutral", "neutral", 18, 60}};
    const std::vector<VoiceHints> want = {{"female", 75, ""}, {"male", 19, ""}, {"", 0, ""},
                                          {"female", 20, ""}, {"female", 80, ""}, {"male", 70, ""}};
    // The old woman takes the old woman's voice; the second old woman gets
    // the one unused voice rather than sharing; once all are used, the best
    // fit is shared.
    const auto picked = pickVoices(want, voices);
    EXPECT_EQ(picked, (std::vector<std::string>{"f-old", "m-young", "neutral", "f-young", "m-old", "m-old"}));
    EXPECT_EQ(pickVoices(want, voices), picked) << "the same story casts the same way";
    // The age 75 also fits m-old (60 to 100), yet f-young is expected: with f-old taken, the right
    // gender outweighs the right age range.
    EXPECT_EQ(pickVoices({{"female", 75, ""}}, voices, {"f-old"}), (std::vector<std::string>{"f-young"}));
}

}  // namespace
}  // namespace companion
