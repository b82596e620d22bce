// The doctor command on small project directories.
#include <filesystem>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

using testsupport::TempDir;
using testsupport::writeFile;

// Runs the doctor command of the built program and compares its complete output, as text and as
// JSON, with the expected report. The helper passes --project explicitly; cases that need other
// arguments or rely on discovery call run directly. Validation findings go to stdout with exit
// code 2, while a failed discovery is reported on stderr.
testsupport::RunResult doctor(const std::string& project, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{testsupport::programPath(), "doctor", "--project", project};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testsupport::run(argv);
}

TEST(Doctor, ValidAndInvalidProjects) {
    TempDir dir;
    const std::string p = dir / "p";
    writeFile(p + "/story/story.json", R"({"schemaVersion":"1.0.0","story":{}})");
    auto r = doctor(p);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "\u2713 Project is valid\n  \u2139 story/story.json is valid JSON\n");
    // The check must leave no probe file behind in the analysis directory.
    EXPECT_FALSE(std::filesystem::exists(p + "/analysis/.write-test"));

    r = doctor(p, {"-json"});
    // JSON carries the warning about text.fountain that the text form omits for a valid project.
    // The raw strings need the delimiter J because "(optional)" followed by a quote would end a
    // plain one.
    EXPECT_EQ(r.out,
              R"J({"command":"doctor","data":{"valid":true,"warnings":["text.fountain not found (optional)"],)J"
              R"J("info":["story/story.json is valid JSON"]},"ok":true})J"
              "\n");

    struct Case {
        std::string story, error;
    };
    // In order: an unsupported version, no version at all, and JSON that is cut off.
    const Case cases[] = {
        {R"({"schemaVersion":"2.0.0"})", "incompatible schema version '2.0.0' in story.json. Supported versions: 1.0.0"},
        {R"({"story":{}})", "story.json is missing required 'schemaVersion' field"},
        {R"({"schemaVersion":)", "story/story.json is not valid JSON"},
    };
    for (const auto& c : cases) {
        writeFile(p + "/story/story.json", c.story);
        r = doctor(p);
        EXPECT_EQ(r.exitCode, 2);
        // Unlike the valid case, a failed validation prints its warnings in text form too.
        EXPECT_EQ(r.out, "\u2717 Project validation failed\n  \u2717 " + c.error + "\n  \u26A0 text.fountain not found (optional)\n");
    }

    std::filesystem::create_directories(dir / "empty");
    r = testsupport::run({testsupport::programPath(), "doctor", "--format=json", "--project", dir / "empty"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, R"J({"command":"doctor","data":{"valid":false,"projectInvalid":true,"errors":["Required file missing: )J" +
                         (dir / "empty") +
                         R"J(/story/story.json"],"warnings":["text.fountain not found (optional)"]},"ok":false})J"
                         "\n");

    r = doctor(dir / "missing");
    // A missing directory is the only finding; the files inside are not reported as well.
    EXPECT_EQ(r.out, "\u2717 Project validation failed\n  \u2717 Project path does not exist: " + (dir / "missing") + "\n");

    // No project found by discovery.
    r = testsupport::run({testsupport::programPath(), "doctor"}, dir / "empty");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "Error: no VELD project found (looking for story/story.json)\n"
                     "Hint: Use --project <path> to specify project location\n");
}

}  // namespace
