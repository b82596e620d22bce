/*
 * Tests the settings and voice profile functions directly, without a running daemon. The settings
 * tests apply JSON to a Settings value in memory and look at the value or the environment made
 * from it. The profile test works on a real file in a temporary directory, and its steps build on
 * each other: later saves expect the profile stored by the first.
 */
#include "zarnod/settings.h"

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/json_parse.h"
#include "support/test_support.h"

namespace zarnod {
namespace {

// The parse result is dereferenced unchecked, so `text` must be valid JSON.
core::Value json(const char* text) { return *core::json::parseValue(text); }

TEST(ZarnodSettings, RefusesWhatCouldLeakOrMislead) {
    const char* refused[] = {
        R"({"serviceAddresses":{"voicebox":"ftp://127.0.0.1:8000"}})",
        R"({"serviceAddresses":{"voicebox":"http://user:pw@127.0.0.1:8000"}})",
        R"({"serviceAddresses":{"voicebox":"http://127.0.0.1:8000/a b"}})",
        R"({"serviceAddresses":{"mystery":"http://127.0.0.1:1"}})",
        R"({"offlineFallback":"yes"})",
        R"({"projectsFolder":"relative/dir"})",
        R"({"projectsFolder":"/no/such/folder/anywhere"})",
        R"({"apiKey":"sk-123"})",
    };
    for (const char* text : refused) {
        Settings s;
        // Set beforehand so that a change applied in part would show: the first three inputs aim
        // at this same service.
        s.serviceAddresses["voicebox"] = "http://127.0.0.1:8000";
        EXPECT_FALSE(applySettings(s, json(text))) << text;
        EXPECT_EQ(s.serviceAddresses["voicebox"], "http://127.0.0.1:8000") << "a refused change leaves nothing behind: " << text;
    }
}

TEST(ZarnodSettings, ReachTheDaemonsAsTheSpeechVariables) {
    Settings s;
    ASSERT_TRUE(applySettings(s, json(R"({"offlineFallback":true,"serviceAddresses":{"kittentts":"http://127.0.0.1:9"}})")));
    auto env = settingsEnvironment(s);
    EXPECT_EQ(env["ZARNO_TTS_OFFLINE_FALLBACK"], "1");
    EXPECT_EQ(env["ZARNO_TTS_KITTENTTS_ENDPOINT"], "http://127.0.0.1:9");
    // An address sent as "" is erased and the fallback flag goes back to false, so no variable at
    // all is left.
    ASSERT_TRUE(applySettings(s, json(R"({"offlineFallback":false,"serviceAddresses":{"kittentts":""}})")));
    EXPECT_TRUE(settingsEnvironment(s).empty());
}

TEST(ZarnodSettings, VoiceProfilesNameTheirKeyNeverHoldIt) {
    testsupport::TempDir dir;
    const std::string file = dir.path() + "/zarno/voices.json";
    ASSERT_TRUE(saveVoiceProfile(file, "maren",
                                 *json(R"({"provider":"elevenlabs","providerVoiceId":"v1","apiKeyEnv":"ELEVEN_KEY"})").asMap()));
    // Each input fails for its own reason: three names that look like keys ("secretValue" by the
    // "secret" inside it), a user name in the endpoint, no provider, and a member that is not on
    // the list.
    const char* refused[] = {
        R"({"provider":"elevenlabs","apiKey":"sk-1"})",
        R"({"provider":"elevenlabs","token":"t"})",
        R"({"provider":"elevenlabs","secretValue":"s"})",
        R"({"provider":"elevenlabs","endpoint":"http://me:pw@127.0.0.1:1"})",
        R"({"providerVoiceId":"v"})",
        R"({"provider":"elevenlabs","colour":"blue"})",
    };
    for (const char* text : refused) EXPECT_FALSE(saveVoiceProfile(file, "ada", *json(text).asMap())) << text;
    EXPECT_FALSE(saveVoiceProfile(file, "../x", *json(R"({"provider":"espeak-ng"})").asMap()));
    auto text = core::readFile(file);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("ELEVEN_KEY"), std::string::npos);
    // None of the refused saves may have written its profile: "ada" is the id they all used.
    EXPECT_EQ(text->find("ada"), std::string::npos);
    // Saving again keeps what the page did not send (the address set by hand)
    // and takes away a member sent empty.
    ASSERT_TRUE(saveVoiceProfile(file, "maren", *json(R"({"provider":"elevenlabs","endpoint":"https://127.0.0.1:8443"})").asMap()));
    // Leaves out the endpoint stored by the save before it, changes one member and empties
    // another, so one request covers keeping, replacing and removing.
    ASSERT_TRUE(saveVoiceProfile(file, "maren", *json(R"({"provider":"elevenlabs","providerVoiceId":"v2","apiKeyEnv":""})").asMap()));
    const auto saved = json(core::readFile(file)->c_str());
    const core::Map& maren = *saved.asMap()->at("profiles").asMap()->at("maren").asMap();
    EXPECT_EQ(core::StringAt(maren, "endpoint"), "https://127.0.0.1:8443");
    EXPECT_EQ(core::StringAt(maren, "providerVoiceId"), "v2");
    EXPECT_EQ(maren.count("apiKeyEnv"), 0u);
    ASSERT_TRUE(removeVoiceProfile(file, "maren"));
    EXPECT_EQ(core::readFile(file)->find("maren"), std::string::npos);
}

}  // namespace
}  // namespace zarnod
