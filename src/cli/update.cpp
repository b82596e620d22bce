#include "cli/update.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/hash.h"
#include "core/json_read.h"
#include "core/process.h"
#include "core/text.h"
#include "version/version.h"

#ifndef ZARNO_RELEASE_HOST
#define ZARNO_RELEASE_HOST "github.com"
#endif
#ifndef ZARNO_RELEASE_REPO
#define ZARNO_RELEASE_REPO "zarno-labs/zarno-oru"
#endif

namespace cli {

namespace {

namespace fs = std::filesystem;
using core::fail;

std::string trimmed(std::string_view s) { return std::string(core::trimSpace(s)); }

std::string lower(std::string_view s) { return core::asciiLower(s); }

void print(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

// Runs gh with its output and errors captured together.
core::Result<core::ProcessResult> gh(std::vector<std::string> args) {
    args.insert(args.begin(), "gh");
    core::ProcessOptions opts;
    opts.mergeStderr = true;
    return core::runProcess(args, opts);
}

core::Result<ReleaseInfo> decodeRelease(std::string_view text) {
    core::json::Parser parser;
    auto doc = parser.parse(text);
    if (!doc) return fail(doc.error());
    ReleaseInfo info;
    try {
        core::json::Object obj;
        if (!core::json::asObject(*doc, "releaseInfo", obj)) return info;
        static constexpr std::array<std::string_view, 4> kFields = {"tagName", "name", "publishedAt", "assets"};
        for (auto [k, v] : obj) {
            switch (core::json::matchField(k, kFields)) {
                case 0: core::json::readString(v, "tagName", info.tagName); break;
                case 1: core::json::readString(v, "name", info.name); break;
                case 2: core::json::readString(v, "publishedAt", info.publishedAt); break;
                case 3: {
                    info.assets.clear();
                    if (v.is_null()) break;
                    if (!v.is_array()) core::json::typeError(v, "assets", "[]releaseAsset");
                    const auto arr = v.get_array().value_unsafe();
                    for (auto a : arr) {
                        std::string name;
                        core::json::Object ao;
                        if (core::json::asObject(a, "assets", ao))
                            for (auto [ak, av] : ao)
                                if (core::json::matchField(ak, std::array<std::string_view, 1>{"name"}) == 0)
                                    core::json::readString(av, "assets.name", name);
                        info.assets.push_back(std::move(name));
                    }
                    break;
                }
                default: break;
            }
        }
    } catch (const core::json::DecodeError& e) {
        return fail(e.message());
    }
    return info;
}

core::Result<ReleaseInfo> fetchLatestRelease() {
    auto r = gh({"release", "view", "--repo", ZARNO_RELEASE_REPO, "--json", "tagName,name,publishedAt,assets"});
    if (!r) return fail("failed to query latest release: " + r.error().message());
    if (r->exitCode != 0) return fail("failed to query latest release: " + trimmed(r->out));
    auto info = decodeRelease(r->out);
    if (!info) return fail(core::Error::wrap("failed to parse release response", info.error()));
    if (trimmed(info->tagName).empty()) return fail("latest release tag is empty");
    return info;
}

core::Result<bool> promptYesNo(std::string_view prompt) {
    print(prompt);
    std::string line;
    if (!std::getline(std::cin, line) && !std::cin.eof()) return fail("read answer: input error");
    line = lower(trimmed(line));
    return line == "y" || line == "yes";
}

bool hasAsset(const ReleaseInfo& r, std::string_view name) {
    for (const auto& a : r.assets)
        if (core::trimSpace(a) == name) return true;
    return false;
}

// Extracts the hex digest for `assetName` from a checksum file: either a bare
// digest ("<hex>" or "<hex>  <name>") or a SHA256SUMS listing.
std::string digestFor(std::string_view content, std::string_view assetName, bool listing) {
    std::size_t pos = 0;
    while (pos < content.size()) {
        auto nl = content.find('\n', pos);
        auto line = core::trimSpace(content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        pos = nl == std::string_view::npos ? content.size() : nl + 1;
        if (line.empty()) continue;
        auto sp = line.find_first_of(" \t");
        std::string_view hex = line.substr(0, sp);
        std::string_view file = sp == std::string_view::npos ? "" : core::trimSpace(line.substr(sp));
        if (!file.empty() && file[0] == '*') file.remove_prefix(1);  // binary-mode marker
        if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) continue;
        if (listing ? file == assetName : (file.empty() || file == assetName)) return lower(std::string(hex));
    }
    return "";
}

core::Status copyExecutable(const std::string& src, const std::string& dest) {
    auto data = core::readFile(src);
    if (!data) return fail(core::Error::wrap("open source binary", data.error()));
    std::FILE* f = std::fopen(dest.c_str(), "wb");
    if (!f) return fail(core::Error::wrap("open destination binary", core::errnoError("open", dest, errno)));
    ::fchmod(fileno(f), 0755);
    if (std::fwrite(data->data(), 1, data->size(), f) != data->size()) {
        std::fclose(f);
        return fail(core::Error::wrap("copy binary", core::errnoError("write", dest, errno)));
    }
    if (std::fclose(f) != 0) return fail(core::Error::wrap("flush destination binary", core::errnoError("close", dest, errno)));
    if (::chmod(dest.c_str(), 0755) != 0)
        return fail(core::Error::wrap("set executable bit", core::errnoError("chmod", dest, errno)));
    return {};
}

// Downloads the asset and its checksum, verifies it and replaces `destPath`.
core::Status installReleaseAsset(const ReleaseInfo& release, const std::string& assetName, const std::string& destPath) {
    // Never run downloaded code unchecked: the release must publish a SHA-256 for the asset.
    const std::string sidecar = assetName + ".sha256";
    std::string checksumAsset;
    if (hasAsset(release, sidecar)) checksumAsset = sidecar;
    else if (hasAsset(release, "SHA256SUMS")) checksumAsset = "SHA256SUMS";
    else return fail("latest release publishes no SHA-256 checksum for " + assetName + "; refusing to install");

    std::string tmpl = (fs::temp_directory_path() / "zarno-oru-update-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return fail(core::Error::wrap("create temp dir", core::errnoError("mkdtemp", tmpl, errno)));
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{tmpl};

    for (const std::string& pattern : {assetName, checksumAsset}) {
        auto r = gh({"release", "download", release.tagName, "--repo", ZARNO_RELEASE_REPO, "--pattern", pattern, "--dir",
                     tmpl, "--clobber"});
        if (!r) return fail("download release asset failed: " + r.error().message());
        if (r->exitCode != 0) return fail("download release asset failed: " + trimmed(r->out));
    }
    const std::string downloaded = tmpl + "/" + assetName;
    if (!core::isRegularFile(downloaded))
        return fail(core::Error::wrap("downloaded asset missing", core::errnoError("stat", downloaded, ENOENT)));
    auto sums = core::readFile(tmpl + "/" + checksumAsset);
    if (!sums) return fail(core::Error::wrap("read checksum", sums.error()));
    const std::string want = digestFor(*sums, assetName, checksumAsset == "SHA256SUMS");
    if (want.empty()) return fail(checksumAsset + " lists no SHA-256 checksum for " + assetName + "; refusing to install");
    auto bytes = core::readFile(downloaded);
    if (!bytes) return fail(core::Error::wrap("open source binary", bytes.error()));
    const std::string got = core::sha256Hex(*bytes);
    if (got != want)
        return fail("checksum mismatch for " + assetName + ": expected " + want + ", got " + got + "; refusing to install");

    const std::string staged = destPath + ".new";
    if (auto st = copyExecutable(downloaded, staged); !st) return st;
    if (::rename(staged.c_str(), destPath.c_str()) != 0)
        return fail(core::Error::wrap("replace executable", core::errnoError("rename", destPath, errno)));
    return {};
}

}  // namespace

std::string normalizeLdflagsVersion(std::string_view text) {
    std::string v = trimmed(text);
    if (v.empty() || v[0] == 'v') return v;
    return "v" + v;
}

bool parseSemver(std::string_view text, long& major, long& minor, long& patch) {
    std::string_view s = core::trimSpace(text);
    if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
    s = s.substr(0, s.find('-'));
    long parts[3];
    for (int i = 0; i < 3; ++i) {
        auto dot = s.find('.');
        if (i < 2 && dot == std::string_view::npos) return false;
        std::string_view piece = s.substr(0, dot);
        auto r = std::from_chars(piece.data(), piece.data() + piece.size(), parts[i]);
        if (piece.empty() || r.ec != std::errc() || r.ptr != piece.data() + piece.size()) return false;
        s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
    }
    major = parts[0];
    minor = parts[1];
    patch = parts[2];
    return true;
}

bool sameVersion(std::string_view a, std::string_view b) {
    const std::string x = trimmed(a), y = trimmed(b);
    if (x.empty() || y.empty()) return false;
    if (lower(x) == lower(y)) return true;
    long a1, a2, a3, b1, b2, b3;
    return parseSemver(x, a1, a2, a3) && parseSemver(y, b1, b2, b3) && a1 == b1 && a2 == b2 && a3 == b3;
}

bool isLatestNewer(std::string_view current, std::string_view latest) {
    long c1, c2, c3, l1, l2, l3;
    if (!parseSemver(current, c1, c2, c3) || !parseSemver(latest, l1, l2, l3)) return false;
    if (l1 != c1) return l1 > c1;
    if (l2 != c2) return l2 > c2;
    return l3 > c3;
}

std::string currentVersion() {
    std::string v = normalizeLdflagsVersion(version::GetBuildInfo().version);
    if (v.empty() || v == "vdev") return "unknown";
    return v;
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

core::Status checkForUpdate(bool install) {
    if (core::lookPath("gh").empty()) return fail("gh CLI not found in PATH");
    auto auth = gh({"auth", "status", "-h", ZARNO_RELEASE_HOST});
    if (!auth) return fail("gh auth not available: " + auth.error().message());
    if (auth->exitCode != 0) return fail("gh auth not available: " + trimmed(auth->out));

    const std::string current = currentVersion();
    auto release = fetchLatestRelease();
    if (!release) return fail(release.error());
    const std::string tag = trimmed(release->tagName);

    std::string latest = "Latest:  " + tag;
    if (auto n = trimmed(release->name); !n.empty()) latest += " (" + n + ")";
    if (auto p = trimmed(release->publishedAt); !p.empty()) latest += " published " + p;
    print("Current: " + current + "\n" + latest + "\n");

    const std::string asset = expectedAssetName();
    if (!hasAsset(*release, asset)) return fail("latest release does not include expected asset: " + asset);
    if (sameVersion(current, tag)) {
        print("Status: up to date\n");
        return {};
    }
    std::string status = current == "unknown"            ? "update available (current build version unknown)"
                         : isLatestNewer(current, tag) ? "update available"
                                                       : "current build appears newer or non-semver";
    print("Status: " + status + "\n");

    bool yes = install;
    if (!yes) {
        auto answer = promptYesNo("Install latest now? [y/N]: ");
        if (!answer) return fail(answer.error());
        yes = *answer;
    }
    if (!yes) {
        print("Skipped install.\n");
        return {};
    }
    auto exe = core::executablePath();
    if (!exe) return fail(core::Error::wrap("resolve executable path", exe.error()));
    if (auto st = installReleaseAsset(*release, asset, *exe); !st) return st;
    print("Installed " + tag + " to " + *exe + "\n");
    return {};
}

}  // namespace cli
