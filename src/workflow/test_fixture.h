// Shared pieces of the workflow tests: a project with a story of n scenes,
// characters and locations, the fake zarno-tools and its call log.
#pragma once

#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/tool_fakes.h"

namespace workflow::testing {

using testsupport::fakeTool;

inline std::string storyJson(int scenes, int characters, int locations) {
    std::string s = R"({"schemaVersion":"1.0.0","story":{"id":"st","title":"Test","scenes":[)";
    for (int i = 1; i <= scenes; ++i) {
        if (i > 1) s += ",";
        s += R"({"id":"s)" + std::to_string(i) + R"(","index":)" + std::to_string(i) +
             R"(,"slugline":"INT. ROOM )" + std::to_string(i) + R"( - DAY","type":"scene","title":"Scene )" +
             std::to_string(i) + R"(","summary":"Something happens.","characters":["c1"],"locationId":"l1",)" +
             R"("elements":[{"id":"s)" + std::to_string(i) +
             R"(e1","type":"dialogue","text":"Hello there.","characterId":"c1","order":1}]})";
    }
    s += R"(],"characters":[)";
    for (int i = 1; i <= characters; ++i) {
        if (i > 1) s += ",";
        s += R"({"id":"c)" + std::to_string(i) + R"(","name":"Person )" + std::to_string(i) + R"("})";
    }
    s += R"(],"locations":[)";
    for (int i = 1; i <= locations; ++i) {
        if (i > 1) s += ",";
        s += R"({"id":"l)" + std::to_string(i) + R"(","name":"Place )" + std::to_string(i) + R"("})";
    }
    return s + "]}}";
}

// <dir>/proj with story/story.json.
inline std::string makeProject(const testsupport::TempDir& dir, int scenes, int characters, int locations) {
    testsupport::writeFile(dir / "proj/story/story.json", storyJson(scenes, characters, locations));
    return dir / "proj";
}

// The argv of every call in the fake's log, one joined line per call.
inline std::vector<std::string> calls(const std::string& logPath) { return testsupport::fakeToolCalls(logPath); }

}  // namespace workflow::testing
