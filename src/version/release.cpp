/*
 * Decodes release data from JSON, compares version texts and finds the names and digests of
 * release assets. decodeRelease fills a ReleaseInfo through the field tables; checksumAssetFor
 * picks a checksum file from its assets, and digestFor takes one asset's digest out of that file's
 * text. sameVersion and isLatestNewer both rest on parseSemver, and updateStatus turns their
 * answers into words.
 */
#include "version/release.h"

#include <charconv>

#include "core/fs.h"
#include "core/json_read.h"
#include "core/json_record.h"
#include "core/text.h"
#include "core/try.h"
#include "version/version.h"

namespace version {

namespace {

namespace cj = core::json;

std::string trimmed(std::string_view s) { return std::string(core::trimSpace(s)); }

// One element of "assets": only its name is read.
struct AssetName {
    std::string name;
};
constexpr auto kAssetFields = std::to_array<cj::Field<AssetName>>({
    cj::text<&AssetName::name>("name"),
});
static_assert(cj::distinctNames(kAssetFields));

// Appends each asset's name; null gives no assets.
void readAssets(cj::Element e, ReleaseInfo& out) {
    // Clearing first means that a further call replaces the names instead of adding to them.
    out.assets.clear();
    if (e.is_null()) return;
    if (!e.is_array()) cj::typeError(e, "", "[]releaseAsset");
    for (cj::Element item : cj::arrayOf(e)) {
        // A fresh object per item keeps the name of one asset from carrying over to an item that
        // has none.
        AssetName a;
        cj::decodeFields(item, kAssetFields, a);
        out.assets.push_back(std::move(a.name));
    }
}

constexpr auto kReleaseFields = std::to_array<cj::Field<ReleaseInfo>>({
    cj::text<&ReleaseInfo::tagName>("tagName"),
    cj::text<&ReleaseInfo::name>("name"),
    cj::text<&ReleaseInfo::publishedAt>("publishedAt"),
    cj::custom<ReleaseInfo>("assets", nullptr, nullptr, &readAssets),
});
static_assert(cj::distinctNames(kReleaseFields));

}  // namespace

core::Result<ReleaseInfo> decodeRelease(std::string_view json) {
    cj::Parser parser;
    auto doc = parser.parse(json);
    if (!doc) return core::fail(doc.error());
    ReleaseInfo info;
    TRY(cj::decodeRecord(*doc, "releaseInfo", kReleaseFields, info));
    return info;
}

// "1.2.3" becomes "v1.2.3" and "v1.2.3" stays; empty text stays empty and gets no lone "v".
std::string normalizeLdflagsVersion(std::string_view text) {
    std::string v = trimmed(text);
    if (v.empty() || v[0] == 'v') return v;
    return "v" + v;
}

// Writes the three outputs only on success, so callers must not read them after false. "
// v1.2.3-rc1" gives 1, 2 and 3.
bool parseSemver(std::string_view text, long& major, long& minor, long& patch) {
    std::string_view s = core::trimSpace(text);
    if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
    s = s.substr(0, s.find('-'));
    long parts[3];
    for (int i = 0; i < 3; ++i) {
        auto dot = s.find('.');
        // The first two numbers must be followed by a dot, so "1.2" is refused.
        if (i < 2 && dot == std::string_view::npos) return false;
        std::string_view piece = s.substr(0, dot);
        auto r = std::from_chars(piece.data(), piece.data() + piece.size(), parts[i]);
        // from_chars stops at the first character that is no digit, so the end pointer must be
        // tested to refuse "3a". A number too large for long sets ec.
        if (piece.empty() || r.ec != std::errc() || r.ptr != piece.data() + piece.size()) return false;
        s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
    }
    major = parts[0];
    minor = parts[1];
    patch = parts[2];
    return true;
}

// Empty text equals nothing, not even other empty text. Comparing as text first lets names that
// are no version numbers match; the numbers then make "1.2.3" equal to "v1.2.3".
bool sameVersion(std::string_view a, std::string_view b) {
    const std::string x = trimmed(a), y = trimmed(b);
    if (x.empty() || y.empty()) return false;
    if (core::asciiLower(x) == core::asciiLower(y)) return true;
    long a1, a2, a3, b1, b2, b3;
    return parseSemver(x, a1, a2, a3) && parseSemver(y, b1, b2, b3) && a1 == b1 && a2 == b2 && a3 == b3;
}

bool isLatestNewer(std::string_view current, std::string_view latest) {
    long c1, c2, c3, l1, l2, l3;
    if (!parseSemver(current, c1, c2, c3) || !parseSemver(latest, l1, l2, l3)) return false;
    // The first part that differs decides, compared as a number: 1.10.0 is newer than 1.9.0,
    // though it sorts lower as text.
    if (l1 != c1) return l1 > c1;
    if (l2 != c2) return l2 > c2;
    return l3 > c3;
}

std::string currentVersion() {
    std::string v = normalizeLdflagsVersion(getBuildInfo().version);
    // A build version of "dev" arrives here as "vdev" because of the added prefix.
    if (v.empty() || v == "vdev") return "unknown";
    return v;
}

std::string updateStatus(std::string_view current, std::string_view tag) {
    if (sameVersion(current, tag)) return "up to date";
    // Must come before isLatestNewer, which gives false for "unknown" and would lead to the last
    // text.
    if (current == "unknown") return "update available (current build version unknown)";
    if (isLatestNewer(current, tag)) return "update available";
    return "current build appears newer or non-semver";
}

std::string expectedAssetName() {
#if defined(_WIN32)
    return "zarno-oru-windows-amd64.exe";
#elif defined(__aarch64__)
    return "zarno-oru-linux-arm64";
#else
    return "zarno-oru-linux-amd64";
#endif
}

bool hasAsset(const ReleaseInfo& release, std::string_view name) {
    for (const auto& a : release.assets)
        if (core::trimSpace(a) == name) return true;
    return false;
}

// A file for this asset alone is preferred to the shared list; an empty result means that neither
// exists.
std::string checksumAssetFor(const ReleaseInfo& release, std::string_view assetName) {
    std::string sidecar = std::string(assetName) + ".sha256";
    if (hasAsset(release, sidecar)) return sidecar;
    if (hasAsset(release, "SHA256SUMS")) return "SHA256SUMS";
    return "";
}

std::string digestFor(std::string_view content, std::string_view assetName, std::string_view checksumAsset) {
    const bool listing = checksumAsset == "SHA256SUMS";
    std::size_t pos = 0;
    while (pos < content.size()) {
        auto nl = content.find('\n', pos);
        auto line = core::trimSpace(content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        // Moved on before the continue statements below, so a skipped line cannot stall the loop.
        pos = nl == std::string_view::npos ? content.size() : nl + 1;
        if (line.empty()) continue;
        auto sp = line.find_first_of(" \t");
        std::string_view hex = line.substr(0, sp);
        std::string_view file = sp == std::string_view::npos ? "" : core::trimSpace(line.substr(sp));
        if (!file.empty() && file[0] == '*') file.remove_prefix(1);  // binary-mode marker
        // A SHA-256 digest is 256 bits, written as 64 hex digits; lines that start otherwise are
        // skipped.
        if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) continue;
        // The shared list must name the asset, while a file for one asset may hold the bare
        // digest. The first match wins, in lower case.
        if (listing ? file == assetName : (file.empty() || file == assetName)) return core::asciiLower(hex);
    }
    return "";
}

}  // namespace version
