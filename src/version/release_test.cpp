/*
 * Pins down the decisions the self-update check makes from plain text, with no process or network
 * involved. The first test covers version comparison and the status line built on it, the second
 * the decoding of gh's JSON and its error texts. The last follows a checksum from the choice of
 * asset to the digest read from its content.
 */
#include "version/release.h"

#include <gtest/gtest.h>

namespace version {
namespace {

TEST(Release, VersionComparison) {
    struct Case {
        const char* current;
        const char* tag;
        const char* status;
    };
    // Two texts that are not the same version fall through to the last status unless both parse as
    // semantic versions, so "nightly", "v0.0" and a blank tag never offer an update.
    const Case cases[] = {
        {"v0.0.90", "0.0.90", "up to date"},               // the same numbers
        {"V0.0.90", "v0.0.90", "up to date"},              // the same text but for case
        {"v0.0.90", "v0.1.0-beta", "update available"},    // pre-release suffix ignored
        {"v0.0.90", "v0.0.90.7", "up to date"},            // a fourth part is ignored
        {"v1.2.0", "v1.1.9", "current build appears newer or non-semver"},
        {"v0.0.90", "nightly", "current build appears newer or non-semver"},
        {"v0.0.90", "v0.0", "current build appears newer or non-semver"},
        {"v0.0.90", "v0.x.1", "current build appears newer or non-semver"},
        {"unknown", "v0.0.90", "update available (current build version unknown)"},
        {"v0.0.90", "  ", "current build appears newer or non-semver"},
    };
    for (const auto& c : cases) EXPECT_EQ(updateStatus(c.current, c.tag), c.status) << c.current << " vs " << c.tag;
    EXPECT_FALSE(sameVersion("", ""));
    EXPECT_EQ(normalizeLdflagsVersion(" 0.0.90 "), "v0.0.90");
    EXPECT_EQ(normalizeLdflagsVersion("v1.0.0"), "v1.0.0");
    EXPECT_EQ(normalizeLdflagsVersion("  "), "");
}

// Mixes key spellings, an unknown key and a null asset. The null entry keeps its place as an empty
// name, so three array items give three assets.
TEST(Release, DecodesGhOutput) {
    auto r = decodeRelease(R"({"TagName":"v1.2.3","name":"One","publishedAt":"2026-01-02T03:04:05Z","extra":[1],
                              "assets":[{"name":"zarno-oru-linux-amd64","size":3},null,{"NAME":"SHA256SUMS"}]})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->tagName, "v1.2.3");
    EXPECT_EQ(r->name, "One");
    EXPECT_EQ(r->publishedAt, "2026-01-02T03:04:05Z");
    EXPECT_EQ(r->assets, (std::vector<std::string>{"zarno-oru-linux-amd64", "", "SHA256SUMS"}));

    struct Bad {
        const char* json;
        const char* error;
    };
    // The error names the path of the field that failed: a bad name inside an asset is reported as
    // assets.name, and a top-level array as releaseInfo.
    const Bad bad[] = {
        {R"({"tagName":5})", "json: cannot unmarshal number 5 into field tagName of type string"},
        {R"({"assets":{}})", "json: cannot unmarshal object into field assets of type []releaseAsset"},
        {R"({"assets":[{"name":true}]})", "json: cannot unmarshal bool into field assets.name of type string"},
        {R"({"assets":["x"]})", "json: cannot unmarshal string into field assets of type object"},
        {R"([1])", "json: cannot unmarshal array into field releaseInfo of type object"},
    };
    for (const auto& b : bad) {
        auto got = decodeRelease(b.json);
        ASSERT_FALSE(got) << b.json;
        EXPECT_EQ(got.error().message(), b.error) << b.json;
    }
}

TEST(Release, ChecksumChoiceAndDigest) {
    const std::string hex(64, 'a');
    ReleaseInfo r;
    // The padded name checks that the choice comes back trimmed.
    r.assets = {"zarno-oru-linux-amd64", " SHA256SUMS "};
    EXPECT_EQ(checksumAssetFor(r, "zarno-oru-linux-amd64"), "SHA256SUMS");
    // The sidecar wins although it is listed after SHA256SUMS.
    r.assets.push_back("zarno-oru-linux-amd64.sha256");
    EXPECT_EQ(checksumAssetFor(r, "zarno-oru-linux-amd64"), "zarno-oru-linux-amd64.sha256");
    EXPECT_EQ(checksumAssetFor(ReleaseInfo{}, "zarno-oru-linux-amd64"), "");

    // The first line belongs to another asset and must be skipped, though its digest is well
    // formed.
    const std::string upper(64, 'B');
    const std::string listing = upper + "  other\n" + hex + " *zarno-oru-linux-amd64\n";
    EXPECT_EQ(digestFor(listing, "zarno-oru-linux-amd64", "SHA256SUMS"), hex);
    // A listing must name the asset; a bare digest only counts in a sidecar file.
    EXPECT_EQ(digestFor(hex + "\n", "zarno-oru-linux-amd64", "SHA256SUMS"), "");
    EXPECT_EQ(digestFor(upper + "\n", "zarno-oru-linux-amd64", "zarno-oru-linux-amd64.sha256"), std::string(64, 'b'));
    // Three hex digits are too short for a SHA-256, which has 64, so the matching name does not
    // help.
    EXPECT_EQ(digestFor("abc  zarno-oru-linux-amd64\n", "zarno-oru-linux-amd64", "SHA256SUMS"), "");
}

}  // namespace
}  // namespace version
