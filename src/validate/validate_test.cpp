/*
 * Writes files into temporary directories, runs the validators on them and compares the whole
 * error list, in order, with the expected texts. The cases for the line files go through runCases,
 * which also checks the valid flag and the line count. Missing, overlong, unreadable and
 * non-regular files have a test of their own. The analysis and feedback-index tests change files
 * in one directory step by step, so the order of their steps matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "core/fs.h"
#include "feedback/index.h"
#include "support/test_support.h"
#include "validate/validate.h"

namespace validate {
namespace {

using testsupport::TempDir;
using Errors = std::vector<std::string>;

// Compares error lists; an expected text ending in "*" matches any text with
// that prefix (the parser's own wording is not ours to pin down).
bool sameErrors(const Errors& got, const Errors& want) {
    // Equal sizes are needed first: an unexpected extra error must fail the case, and the loop
    // indexes want by positions of got.
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const std::string& w = want[i];
        if (!w.empty() && w.back() == '*' ? !got[i].starts_with(w.substr(0, w.size() - 1)) : got[i] != w) return false;
    }
    return true;
}

// As a matcher, the comparison lets EXPECT_THAT print the actual list when it fails.
MATCHER_P(ErrorsAre, want, "") { return sameErrors(arg, want); }

struct LineCase {
    // Also the file name that runCases uses inside the temporary directory, so it must be valid as
    // one.
    const char* name;
    std::string content;
    Errors errors;
    // Non-blank lines only, including those that give errors.
    std::int64_t lineCount;
};

void runCases(ValidationResult (*fn)(const std::string&), const std::vector<LineCase>& cases) {
    TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir / c.name;
        testsupport::writeFile(path, c.content);
        ValidationResult r = fn(path);
        EXPECT_THAT(r.errors, ErrorsAre(c.errors)) << c.name;
        // The flag must be true exactly when the case expects no errors; warnings are not compared
        // here.
        EXPECT_EQ(r.valid, c.errors.empty()) << c.name;
        EXPECT_EQ(r.lineCount, c.lineCount) << c.name;
    }
}

// "Completed" and "Scene" are capitalised so that a good line also proves that case is ignored for
// status and target.kind. One case below cuts off the closing brace to add more keys, so the text
// must end with it.
const std::string kGoodEvent =
    R"({"schemaVersion":"veld.events.v1","eventId":"e1","ts":"2024-01-01T10:00:00.5Z","op":"scene.update","status":"Completed","target":{"kind":"Scene","id":"s1"}})";

// "typed" expects a single error although required fields are absent too, because a type error
// ends the line; "bad-values" has the right types and so collects six. In the case with ignored
// keys, 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, and 1e400 is
// beyond a double.
TEST(ValidateEvents, Lines) {
    runCases(ValidateEvents, {
        {"empty", "", {}, 0},
        {"blank", "\n  \n\n", {}, 0},
        {"good", kGoodEvent + "\n\n" + kGoodEvent, {}, 2},
        {"broken", "\n\n{oops\n",
         {"Line 3: Invalid JSON: *"},
         1},
        {"typed", R"({"producer":"me"})", {"Line 1: Invalid JSON: json: cannot unmarshal string into field producer of type map[string]interface {}"}, 1},
        {"nothing", "{}",
         {"Line 1: Missing required field 'schemaVersion'", "Line 1: Missing required field 'eventId'",
          "Line 1: Missing required field 'ts'", "Line 1: Missing required field 'op'",
          "Line 1: Missing required field 'target'"},
         1},
        // null reads as an empty event, as the events reader takes it.
        {"null", "null",
         {"Line 1: Missing required field 'schemaVersion'", "Line 1: Missing required field 'eventId'",
          "Line 1: Missing required field 'ts'", "Line 1: Missing required field 'op'",
          "Line 1: Missing required field 'target'"},
         1},
        {"number beyond 64 bits in an ignored key", kGoodEvent.substr(0, kGoodEvent.size() - 1) + R"(,"x":18446744073709551616,"y":1e400})",
         {}, 1},
        {"array", "[1]", {"Line 1: Invalid JSON: expected an object, found array"}, 1},
        {"bad-values",
         "\n" R"({"schemaVersion":"v0","eventId":"e","ts":"noon","op":"Scene.update","status":"done","target":{"kind":"planet"}})",
         {"Line 2: Unsupported schemaVersion 'v0' (expected 'veld.events.v1')",
          "Line 2: Invalid 'ts' format (must be RFC3339): parsing time \"noon\": not an RFC 3339 time",
          "Line 2: Invalid 'op' format 'Scene.update' (expected dotted lowercase tokens)",
          "Line 2: Unsupported target.kind 'planet'", "Line 2: Missing required field 'target.id'",
          "Line 2: Unsupported status 'done'"},
         1},
        {"empty-target", R"({"schemaVersion":"veld.events.v1","eventId":"e","ts":"2024-01-01T10:00:00Z","op":"a.b","target":{}})",
         {"Line 1: Missing required field 'target.kind'", "Line 1: Missing required field 'target.id'"},
         1},
    });
}

// The refused names fail in different ways: one token only, a capital, a leading digit in the
// first or second token, an empty token, and a dot at the end. "a.b2.c" shows that digits may
// follow a letter and that more than two tokens are allowed.
TEST(ValidateEvents, OperationPattern) {
    const std::pair<const char*, bool> cases[] = {
        {"scene.update", true}, {"a.b2.c", true},  {"scene", false},   {"scene.Update", false},
        {"2a.b", false},        {"a..b", false},   {"a.b.", false},    {"a.2b", false},
    };
    for (const auto& [op, ok] : cases) EXPECT_EQ(isDottedOp(op), ok) << op;
}

// "bad-time" lacks signalId and eventType as well but expects one error, since decoding fails
// first. "empty-detected" decodes, so it collects seven: three for the event itself, with the zero
// time counted as missing, and four for the signal.
TEST(ValidateSignals, Lines) {
    const std::string sig = R"("signal":{"signalId":"S","severity":"high","domain":"pacing","message":"m"})";
    runCases(ValidateSignals, {
        {"good-detected",
         R"({"signalEventId":"E","signalId":"S","eventType":"detected","timestamp":"2024-01-01T10:00:00Z",)" + sig + "}\n",
         {}, 1},
        {"ack-without-signal", R"({"signalEventId":"E","signalId":"S","eventType":"acknowledged","timestamp":"2024-01-01T10:00:00Z"})", {}, 1},
        {"bad-time", "\n" R"({"signalEventId":"E","timestamp":"tuesday"})",
         {"Line 2: Invalid JSON: parsing time \"tuesday\": not an RFC 3339 time"}, 1},
        {"empty-detected", R"({"eventType":"detected","timestamp":"0001-01-01T00:00:00Z"})",
         {"Line 1: Missing required field 'signalEventId'", "Line 1: Missing required field 'signalId'",
          "Line 1: Missing required field 'timestamp'",
          "Line 1: Missing required field 'signal.signalId' (required for detected events)",
          "Line 1: Missing required field 'signal.severity' (required for detected events)",
          "Line 1: Missing required field 'signal.domain' (required for detected events)",
          "Line 1: Missing required field 'signal.message' (required for detected events)"},
         1},
    });
}

// The good case has a null timestamp on purpose: the key alone is enough.
TEST(ValidateStoryState, Lines) {
    runCases(ValidateStoryState, {
        {"good", R"({"type":"story-state","timestamp":null,"stateHash":"abc"})", {}, 1},
        {"empty-object", "\n{}\n",
         {"Line 2: Missing required field 'timestamp'", "Line 2: Missing required field 'stateHash'"}, 1},
        {"not-object", "[1]", {"Line 1: Invalid JSON: expected an object, found array"}, 1},
    });
}

TEST(ValidateLineFiles, FileProblems) {
    TempDir dir;
    auto missing = ValidateSignals(dir / "none.jsonl");
    EXPECT_EQ(missing.errors, Errors{"File does not exist: " + dir / "none.jsonl"});
    EXPECT_FALSE(missing.valid);

    ASSERT_TRUE(core::makeDirs(dir / "adir"));
    // A directory passes the open step and fails on the first read, hence the read text and not
    // the open one.
    EXPECT_EQ(ValidateEvents(dir / "adir").errors, Errors{"Failed to read file: read " + dir / "adir" + ": is a directory"});

    // Reading stops at a line over 64 KiB; the lines before it still count.
    testsupport::writeFile(dir / "long", "{}\n" + std::string(64 * 1024, ' ') + "\n{}\n");
    auto longLine = ValidateStoryState(dir / "long");
    // The one counted line is the first {}. The overlong line holds only spaces, yet it is an
    // error and not a blank line, because the reader stops before validateLines can trim it.
    EXPECT_EQ(longLine.lineCount, 1);
    // The first {} has already added its two missing-field errors, so the read error is looked for
    // at the end of the list.
    EXPECT_EQ(longLine.errors.back(), "Failed to read file: line 2: longer than 64 KiB");

    // A FIFO or a device in place of a log is refused at once instead of blocking or reading forever.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    // The device is reached through a symbolic link, so the file type must be judged on the link's
    // target, while the message names the link.
    std::filesystem::create_symlink("/dev/zero", dir / "zero");
    for (const char* name : {"fifo", "zero"}) {
        EXPECT_EQ(ValidateSignals(dir / name).errors, Errors{"Failed to open file: open " + dir / name + ": not a regular file"});
        EXPECT_EQ(ValidateStoryState(dir / name).errors.size(), 1u);
    }

    if (::geteuid() != 0) {  // root reads any file
        // Mode 0 takes away every permission, so opening fails for an ordinary user.
        testsupport::writeFile(dir / "locked", "{}\n");
        ::chmod((dir / "locked").c_str(), 0);
        auto locked = ValidateStoryState(dir / "locked");
        // Stops the test if the list is empty, because the next line reads element 0.
        ASSERT_EQ(locked.errors.size(), 1u);
        // Only the prefix is fixed; the reason after it comes from the failed open.
        EXPECT_TRUE(locked.errors[0].starts_with("Failed to open file: ")) << locked.errors[0];
    }
}

// Starts without the directory, then adds files to it, so each expectation depends on what was
// written before.
TEST(ValidateAnalysis, Directory) {
    TempDir dir;
    EXPECT_EQ(ValidateAnalysis(dir / "analysis").errors, Errors{"Directory does not exist: " + dir / "analysis"});

    // Neither file counts as an analysis record: deep.json lies one level down and notes.txt has
    // another extension. Finding none is a warning, so the result stays valid.
    testsupport::writeFile(dir / "analysis/sub/deep.json", "{}");
    testsupport::writeFile(dir / "analysis/notes.txt", "x");
    auto none = ValidateAnalysis(dir / "analysis");
    EXPECT_TRUE(none.valid);
    EXPECT_EQ(none.warnings, Errors{"No analysis files found"});

    // A complete record that must add no errors, even with a time offset, an empty targets list
    // and a null executed list.
    testsupport::writeFile(dir / "analysis/b.json",
                           R"({"runId":"R","binaryVersion":"1","timestamp":"2024-01-01T10:00:00+02:00","duration":"1.5s",)"
                           R"("trigger":"manual","engine":"deterministic","scope":{"kind":"story","targets":[]},)"
                           R"("rules":{"executed":null},"result":{"signalsEmitted":2,"scopesEvaluated":["story"]}})");
    // An empty runId and the zero timestamp count as missing, just like absent fields. trigger has
    // a value and must not be reported.
    testsupport::writeFile(dir / "analysis/a.json", R"({"runId":"","timestamp":"0001-01-01T00:00:00Z","trigger":"x"})");
    // 1.5 does not fit an integer field, so only this type error is expected and none of the
    // missing-field ones.
    testsupport::writeFile(dir / "analysis/c.json", R"({"result":{"signalsEmitted":1.5}})");
    // A directory whose name ends in .json is not skipped; it must give a read error.
    ASSERT_TRUE(core::makeDirs(dir / "analysis/d.json"));
    auto r = ValidateAnalysis(dir / "analysis");
    // The errors come in order of file name, a, c, d, although b.json was written first; the file
    // that fails to read does not end the run.
    EXPECT_EQ(r.errors, (Errors{
                            "a.json: Missing required field 'runId'",
                            "a.json: Missing required field 'binaryVersion'",
                            "a.json: Missing required field 'timestamp'",
                            "a.json: Missing required field 'duration'",
                            "a.json: Missing required field 'engine'",
                            "c.json: Invalid JSON: json: cannot unmarshal number 1.5 into field result.signalsEmitted of type int",
                            "Failed to read d.json: read " + dir / "analysis/d.json" + ": is a directory",
                        }));
    // The warning about finding no files must be gone now.
    EXPECT_TRUE(r.warnings.empty());
}

TEST(ValidateFeedbackIndex, File) {
    TempDir dir;
    const std::string p = dir / "feedback-state.json";
    EXPECT_EQ(ValidateFeedbackIndex(p).errors, Errors{"File does not exist: " + p});
    // In the second case a null signals member counts as missing, while the {} in the first is
    // accepted. A total of 0 is the lowest allowed, and -1 is refused.
    const std::pair<std::string, Errors> cases[] = {
        {R"({"version":"1.0","generatedAt":"2024-01-01T10:00:00Z","signals":{},"statistics":{"total":0}})", {}},
        {R"({"statistics":{"total":-1},"signals":null})",
         {"Missing required field 'version'", "Missing required field 'generatedAt'", "Missing required field 'signals'",
          "Invalid 'statistics.total' (must be >= 0)"}},
        {R"({"version":"1.0","generatedAt":"soon"})", {"Invalid JSON: parsing time \"soon\": not an RFC 3339 time"}},
        {"[", {"Invalid JSON: *"}},
    };
    for (const auto& [text, want] : cases) {
        // Each case replaces the file of the one before.
        testsupport::writeFile(p, text);
        auto r = ValidateFeedbackIndex(p);
        EXPECT_THAT(r.errors, ErrorsAre(want)) << text;
        EXPECT_EQ(r.valid, want.empty()) << text;
    }
}

// Builds an index from an empty log, then lets the log grow without rebuilding.
TEST(ValidateFeedbackIndex, ReportsAnIndexBehindItsLog) {
    TempDir dir;
    const std::string p = dir / "feedback-state.json", log = dir / "signals.jsonl";
    testsupport::writeFile(log, "");
    feedback::Builder b;
    ASSERT_TRUE(b.WriteIndex(p, *b.BuildIndex(log)));
    // This must hold before the log grows, so that the error below can only come from the appended
    // line.
    EXPECT_TRUE(ValidateFeedbackIndex(p).valid);
    ASSERT_TRUE(core::appendFile(log, R"({"signalId":"A","eventType":"acknowledged","timestamp":"2024-01-01T10:00:00Z"})" "\n"));
    EXPECT_EQ(ValidateFeedbackIndex(p).errors,
              Errors{"Index is behind signals.jsonl (rebuild it with 'zarno-oru signals rebuild-index')"});
}

// Fixes the order of the members as well as which are left out. The second result fills every
// member, and only addError turns valid to false.
TEST(ValidationResultJson, LeavesOutEmptyMembers) {
    core::JsonWriter a, b;
    writeValidationResult(a, ValidationResult{});
    EXPECT_EQ(a.str(), R"({"valid":true})");
    ValidationResult r;
    r.addError("e");
    r.addWarning("w");
    r.lineCount = 3;
    writeValidationResult(b, r);
    EXPECT_EQ(b.str(), R"({"valid":false,"errors":["e"],"warnings":["w"],"lineCount":3})");
}

}  // namespace
}  // namespace validate
