// The self-update check, against a stand-in `gh` that serves fixture releases.
#include <filesystem>
#include <gtest/gtest.h>

#include "core/hash.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::writeFile;

struct UpdateFixture : ::testing::Test {
    TempDir dir;
    std::string exe;
    std::map<std::string, std::string> env;

    void SetUp() override {
        // Run a copy of the program: an install replaces the running executable.
        exe = dir / "bin/zarno-oru";
        // copy_file does not create missing directories, so bin has to exist first.
        fs::create_directories(dir / "bin");
        fs::copy_file(testsupport::programPath(), exe);
        env = {{"PATH", testsupport::sourcePath("tests/fakes") + ":/usr/bin:/bin"},
               {"FAKE_GH_LOG", dir / "gh.log"},
               {"FAKE_GH_RELEASE", dir / "release.json"},
               {"FAKE_GH_ASSETS", dir / "assets"}};
    }
    // Replaces the release that `gh` reports. The tag and the asset names go into the JSON without
    // escaping, so they must not contain quotes or backslashes. The title and date are fixed,
    // which is why the tests can expect "(Spring)" and the same time throughout.
    void release(const std::string& tag, const std::vector<std::string>& assets) {
        std::string list;
        // The comma goes in front of each entry but the first: two assets a and b become
        // {"name":"a"},{"name":"b"}.
        for (const auto& a : assets) list += (list.empty() ? "" : ",") + std::string("{\"name\":\"") + a + "\"}";
        writeFile(dir / "release.json", "{\"tagName\":\"" + tag + "\",\"name\":\"Spring\",\"publishedAt\":\"2026-03-01T00:00:00Z\",\"assets\":[" + list + "]}");
    }
    // stdinText is the answer to the install prompt; left empty, the program finds the end of its
    // input there. With install set, the extra flag is passed as well.
    testsupport::RunResult check(const std::string& stdinText = "", bool install = false) {
        std::vector<std::string> argv{exe, "--update-check"};
        if (install) argv.push_back("--update-install");
        return testsupport::run(argv, dir.path(), env, stdinText);
    }
};

TEST_F(UpdateFixture, ReportsStatusAndHonoursTheAnswer) {
    struct Case {
        std::string tag, answer, status, tail;
    };
    // An equal version is up to date with or without a leading V and shows no prompt. 0.1.0-beta
    // counts as newer than 0.0.90. A tag that is no version, or an older one, still leads to the
    // prompt, and there an empty input, "n" and "maybe" all decline.
    const Case cases[] = {
        {"0.0.90", "", "Status: up to date\n", ""},
        {"V0.0.90", "", "Status: up to date\n", ""},
        {"v0.1.0-beta", "n\n", "Status: update available\n", "Install latest now? [y/N]: Skipped install.\n"},
        {"nightly", "", "Status: current build appears newer or non-semver\n", "Install latest now? [y/N]: Skipped install.\n"},
        {"v0.0.1", "maybe\n", "Status: current build appears newer or non-semver\n", "Install latest now? [y/N]: Skipped install.\n"},
    };
    for (const auto& c : cases) {
        release(c.tag, {"zarno-oru-linux-amd64", "zarno-oru-windows-amd64.exe"});
        auto r = check(c.answer);
        EXPECT_EQ(r.exitCode, 0) << c.tag << r.err;
        EXPECT_EQ(r.out, "Current: v0.0.90\nLatest:  " + c.tag + " (Spring) published 2026-03-01T00:00:00Z\n" + c.status + c.tail);
    }
}

TEST_F(UpdateFixture, Failures) {
    // The release offers a Windows build only, so the check has to fail even though the version is
    // newer.
    release("v0.2.0", {"zarno-oru-windows-amd64.exe"});
    auto r = check();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Error: update check failed: latest release does not include expected asset: zarno-oru-linux-amd64\n");

    env["FAKE_GH_AUTH"] = "fail";
    r = check();
    EXPECT_EQ(r.err, "Error: update check failed: gh auth not available: You are not logged into any GitHub hosts.\n");
    env.erase("FAKE_GH_AUTH");

    // With the failing exit code set, the text of this file is what the error message has to
    // quote.
    writeFile(dir / "release.json", "rate limited");
    env["FAKE_GH_VIEW_EXIT"] = "1";
    r = check();
    EXPECT_EQ(r.err, "Error: update check failed: failed to query latest release: rate limited\n");
    env.erase("FAKE_GH_VIEW_EXIT");

    // A tag made of blanks counts as empty, so the check must look at the trimmed text.
    writeFile(dir / "release.json", "{\"tagName\":\"  \"}");
    EXPECT_EQ(check().err, "Error: update check failed: latest release tag is empty\n");

    env["PATH"] = "/nonexistent";
    EXPECT_EQ(check().err, "Error: update check failed: gh CLI not found in PATH\n");
}

TEST_F(UpdateFixture, InstallsOnlyAVerifiedAsset) {
    const std::string payload = "#!/bin/sh\necho new build\n";
    writeFile(dir / "assets/zarno-oru-linux-amd64", payload);
    // Kept to prove byte for byte that a refused install leaves the program as it was.
    const auto original = testsupport::readFile(exe);

    // No published checksum: refused, executable untouched.
    release("v0.3.0", {"zarno-oru-linux-amd64"});
    // Uses the install flag and gives no answer, so the refusal must hold without the prompt too.
    auto r = check("", true);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Error: update check failed: latest release publishes no SHA-256 checksum for zarno-oru-linux-amd64; refusing to install\n");
    EXPECT_EQ(testsupport::readFile(exe), original);

    // A checksum that does not match: refused.
    writeFile(dir / "assets/zarno-oru-linux-amd64.sha256", std::string(64, 'a') + "  zarno-oru-linux-amd64\n");
    // The checksum file is well formed, with 64 hex digits and the right name, so the refusal
    // comes from the value and not from the format.
    release("v0.3.0", {"zarno-oru-linux-amd64", "zarno-oru-linux-amd64.sha256"});
    // Accepts through the prompt this time. The blank after YES must not spoil the answer.
    r = check("YES \n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("checksum mismatch for zarno-oru-linux-amd64"), std::string::npos) << r.err;
    EXPECT_EQ(testsupport::readFile(exe), original);
    // A refused download must not stay behind next to the program.
    EXPECT_FALSE(fs::exists(exe + ".new"));

    // A listing with the right digest: installed, and the prompt answer in capitals counts.
    writeFile(dir / "assets/SHA256SUMS", std::string(64, 'b') + "  other\n" + core::sha256Hex(payload) + " *zarno-oru-linux-amd64\n");
    // The release now lists SHA256SUMS instead of the single checksum file. Its first line has a
    // wrong digest for another name, so the entry must be picked by file name, and the asterisk
    // before the name, sha256sum's mark for binary mode, must not get in the way.
    release("v0.3.0", {"zarno-oru-linux-amd64", "SHA256SUMS"});
    r = check("YES \n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Installed v0.3.0 to " + exe + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(testsupport::readFile(exe), payload);
    // The replaced file has to remain executable for its owner, or the next start of the program
    // would fail.
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // The download has to name the tag that was checked, so that a release published in between
    // cannot be installed instead.
    EXPECT_NE(testsupport::readFile(dir / "gh.log").find("release download v0.3.0 --repo "), std::string::npos);
}

}  // namespace
