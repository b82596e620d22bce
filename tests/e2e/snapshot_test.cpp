// `snapshot create|list|show` end to end.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "inspect_fixture.h"

namespace {

using inspectfixture::Project;
using testsupport::writeFile;

// Accepts exactly 64 lowercase hex digits; uppercase digits fail. The length is tested as well
// because find_first_not_of also returns npos for an empty string.
bool isHash(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Three different values, so a hash shown with the wrong snapshot is noticed. The parentheses
// matter: with braces, {64, 'a'} would be a string of two characters instead of 64 copies.
const std::string kHash1(64, 'a'), kHash2(64, 'b'), kHash3(64, 'c');

// Two named snapshots around one written without an identifier, and a line of another type.
std::string stateLog() {
    // Of these five lines the list should show three. The record of type `other` and the line that
    // is not JSON have to be skipped without failing the command. The identifier ending in 9
    // belongs to the `other` record, and the failure cases use it to check that `show` does not
    // find it.
    return R"({"type":"story-state","timestamp":"2024-03-01T10:00:00Z","stateHash":")" + kHash1 +
           R"(","snapshotId":"01HQSNAP000000000000000001","note":"first draft"})" "\n"
           R"({"type":"story-state","timestamp":"2024-03-01T11:00:00Z","stateHash":")" + kHash2 + R"("})" "\n"
           R"({"type":"other","timestamp":"2024-03-01T11:30:00Z","stateHash":"x","snapshotId":"01HQSNAP000000000000000009"})" "\n"
           "not json\n"
           R"({"type":"story-state","timestamp":"2024-03-01T12:00:00Z","stateHash":")" + kHash3 +
           R"(","snapshotId":"01HQSNAP000000000000000002"})" "\n";
}

TEST(SnapshotCreate, AppendsANamedRecordAndReportsIt) {
    // Starts without a signals log and adds no state log, so the record of the first `create` is
    // also the first line of its file.
    Project p(false);
    auto r = p.run({"snapshot", "create", "--note", "before rewrite"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Checked before the cuts below, which count characters from this prefix.
    ASSERT_TRUE(r.out.starts_with("Snapshot created: ")) << r.out;
    // "Snapshot created: " has 18 characters, and the identifier after it has 26.
    const std::string id = r.out.substr(18, 26);
    // Skips the prefix (18), the identifier (26), a newline (1) and "State hash: " (12), so the
    // hash starts at index 57.
    const std::string hash = r.out.substr(18 + 26 + 1 + 12, 64);
    EXPECT_TRUE(testsupport::isUlid(id)) << r.out;
    EXPECT_TRUE(isHash(hash)) << r.out;
    // Builds the whole output again from the extracted parts, which proves that nothing else is
    // printed around them.
    EXPECT_EQ(r.out, "Snapshot created: " + id + "\nState hash: " + hash + "\nNote: before rewrite\n");

    auto j = p.run({"snapshot", "create", "--format", "json"});
    ASSERT_EQ(j.exitCode, 0) << j.err;
    auto doc = nlohmann::json::parse(j.out);
    const std::string id2 = doc["data"]["snapshotId"];
    EXPECT_TRUE(testsupport::isUlid(id2));
    // The story did not change between the two runs, yet each `create` makes a snapshot of its own
    // with a new identifier.
    EXPECT_NE(id2, id);
    // The same story gives the same hash; the note is written even when empty.
    EXPECT_EQ(j.out, "{\n  \"command\": \"snapshot create\",\n  \"data\": {\n    \"note\": \"\",\n    \"snapshotId\": \"" + id2 +
                         "\",\n    \"storyStateHash\": \"" + hash + "\"\n  },\n  \"ok\": true\n}\n");

    // Both records are in the log and can be shown by their identifiers.
    auto log = testsupport::readFile(p.path(".zarno/story-state.jsonl"));
    // The first line belongs to the first `create`, because records are appended and the second
    // one follows it.
    auto first = nlohmann::json::parse(log.substr(0, log.find('\n')));
    EXPECT_EQ(first["type"], "story-state");
    EXPECT_EQ(first["snapshotId"], id);
    EXPECT_EQ(first["stateHash"], hash);
    EXPECT_EQ(first["note"], "before rewrite");
    auto shown = p.run({"snapshot", "show", id2});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    // The timestamp is not known in advance, so only the text around it is compared. Ending right
    // after the hash also shows that an empty note gets no Note line.
    EXPECT_TRUE(shown.out.starts_with("Snapshot: " + id2 + "\nTimestamp: ")) << shown.out;
    EXPECT_TRUE(shown.out.ends_with("\nState hash: " + hash + "\n")) << shown.out;
}

TEST(SnapshotList, TextJsonAndLimit) {
    Project p(false);
    writeFile(p.path(".zarno/story-state.jsonl"), stateLog());
    auto r = p.run({"snapshot", "list"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Snapshots appear in the order of the log. The one without an identifier is still listed, as
    // <no-id>, and only the snapshot that has a note gets a Note line.
    EXPECT_EQ(r.out, "Snapshots (3):\n"
                     "  01HQSNAP000000000000000001 - 2024-03-01T10:00:00Z\n    Note: first draft\n    Hash: " + kHash1 + "\n"
                     "  <no-id> - 2024-03-01T11:00:00Z\n    Hash: " + kHash2 + "\n"
                     "  01HQSNAP000000000000000002 - 2024-03-01T12:00:00Z\n    Hash: " + kHash3 + "\n");
    // The limit keeps the entries at the front of the log, here the oldest one, and count gives
    // the number returned (1) rather than the number stored (3).
    auto one = p.run({"snapshot", "list", "--limit", "1", "--format", "json"});
    EXPECT_EQ(one.out, "{\n  \"command\": \"snapshot list\",\n  \"data\": {\n    \"count\": 1,\n    \"snapshots\": [\n      {\n"
                       "        \"note\": \"first draft\",\n        \"snapshotId\": \"01HQSNAP000000000000000001\",\n"
                       "        \"stateHash\": \"" + kHash1 + "\",\n        \"timestamp\": \"2024-03-01T10:00:00Z\"\n"
                       "      }\n    ]\n  },\n  \"ok\": true\n}\n");
    // A limit above the number of snapshots returns all of them. Flags are accepted with one dash
    // or two and with the value after an equals sign.
    auto all = nlohmann::json::parse(p.run({"snapshot", "list", "-limit=5", "--format=json"}).out);
    EXPECT_EQ(all["data"]["count"], 3);
    // In JSON a missing identifier is an empty string; the <no-id> marker belongs to the text
    // output.
    EXPECT_EQ(all["data"]["snapshots"][1]["snapshotId"], "");
    EXPECT_EQ(all["data"]["snapshots"][1]["note"], "");

    Project empty(false);
    EXPECT_EQ(empty.run({"snapshot", "list"}).out, "No snapshots found\n");
    // Without a log the list is an empty array, not null, and the text form above prints a message
    // of its own.
    EXPECT_EQ(empty.run({"snapshot", "list", "--format", "json"}).out,
              "{\n  \"command\": \"snapshot list\",\n  \"data\": {\n    \"count\": 0,\n    \"snapshots\": []\n  },\n  \"ok\": true\n}\n");
}

TEST(SnapshotShow, TextAndJson) {
    Project p(false);
    writeFile(p.path(".zarno/story-state.jsonl"), stateLog());
    auto t = p.run({"snapshot", "show", "01HQSNAP000000000000000001"});
    EXPECT_EQ(t.exitCode, 0) << t.err;
    EXPECT_EQ(t.out, "Snapshot: 01HQSNAP000000000000000001\nTimestamp: 2024-03-01T10:00:00Z\nState hash: " + kHash1 +
                         "\nNote: first draft\n");
    // This snapshot was stored without a note. JSON still carries the member as an empty string,
    // where the text form would drop the line.
    auto j = p.run({"snapshot", "show", "01HQSNAP000000000000000002", "--format", "json"});
    EXPECT_EQ(j.out, "{\n  \"command\": \"snapshot show\",\n  \"data\": {\n    \"note\": \"\",\n"
                     "    \"snapshotId\": \"01HQSNAP000000000000000002\",\n    \"stateHash\": \"" + kHash3 +
                         "\",\n    \"timestamp\": \"2024-03-01T12:00:00Z\"\n  },\n  \"ok\": true\n}\n");
}

TEST(Snapshot, Failures) {
    Project p(false);
    writeFile(p.path(".zarno/story-state.jsonl"), stateLog());
    testsupport::TempDir outside;
    // The story is cut off in the middle of its JSON, so `create` fails before there is a state to
    // hash.
    writeFile(outside / "broken/story/story.json", "{\"schemaVersion\":");
    writeFile(outside / "blocked/story/story.json", inspectfixture::kStory);
    // The log lives inside .zarno, so a plain file of that name makes the creation of its parent
    // directory fail.
    writeFile(outside / "blocked/.zarno", "a file where the directory belongs");
    // `create` knows only the note flag. `-limit` belongs to `list`, so passing it here must be
    // refused as undefined.
    const std::string createUsage =
        "Usage: zarno-oru snapshot create [flags]\n\nCreate a story state snapshot\n\n"
        "  -note string\n    \tOptional note for the snapshot\n";
    // Wrong usage expects exit code 1 here, unlike the `signal` command, which expects 2 for it.
    // An unknown snapshot, a missing project or a broken story expects 2, and a failed write
    // expects 3.
    const inspectfixture::FailureCase cases[] = {
        {"no subcommand", {"snapshot"}, 1,
         "Error: snapshot command requires a subcommand\nUsage: zarno-oru snapshot <create|list|show> [flags]\n"},
        {"unknown subcommand", {"snapshot", "delete"}, 1,
         "Error: unknown subcommand 'delete'\nValid subcommands: create, list, show\n"},
        {"show without id", {"snapshot", "show"}, 1,
         "Error: snapshot show requires a snapshot ID\nUsage: zarno-oru snapshot show <snapshotId>\n"},
        {"unknown id", {"snapshot", "show", "01HQNOPE", "--project", p.root}, 2, "Error: snapshot not found: 01HQNOPE\n"},
        {"unknown id, json", {"snapshot", "show", "01HQNOPE", "--format", "json", "--project", p.root}, 2,
         "Error: snapshot not found: 01HQNOPE\n"},
        // A record without an identifier cannot be shown, not even by an empty one.
        {"empty id", {"snapshot", "show", "", "--project", p.root}, 2, "Error: snapshot not found: \n"},
        {"record of another type", {"snapshot", "show", "01HQSNAP000000000000000009", "--project", p.root}, 2,
         "Error: snapshot not found: 01HQSNAP000000000000000009\n"},
        {"bad flag", {"snapshot", "create", "-limit", "3", "--project", p.root}, 1,
         "flag provided but not defined: -limit\n" + createUsage +
             "Error: failed to parse flags: flag provided but not defined: -limit\n"},
        {"no project", {"snapshot", "list"}, 2, inspectfixture::kNoProject},
        {"story not parsable", {"snapshot", "create", "--project", outside / "broken"}, 2,
         "Error: failed to parse story: ..."},
        {"log not writable", {"snapshot", "create", "--project", outside / "blocked"}, 3,
         "Error: failed to save snapshot: failed to create parent directory: ..."},
    };
    inspectfixture::expectFailures(p, outside.path(), cases);
}

}  // namespace
