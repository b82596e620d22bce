/*
 * Checks for a newer release through the `gh` command line tool and, if wanted, replaces the
 * running executable with it. checkForUpdate drives the steps in order: find `gh`, check its
 * login, fetch the latest release, print the versions and the status, ask, install. Installing
 * downloads the asset and its checksum into a temporary directory, compares the SHA-256, and only
 * then puts the new file in place. Failures travel up as error results with a message, while
 * progress goes straight to standard output.
 */
#include "cli/update.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/hash.h"
#include "core/process.h"
#include "core/text.h"
#include "version/release.h"

#ifndef ZARNO_RELEASE_HOST
// A build can define its own host and repository. Both must be string literals, since they are
// passed as process arguments.
#define ZARNO_RELEASE_HOST "github.com"
#endif
#ifndef ZARNO_RELEASE_REPO
#define ZARNO_RELEASE_REPO "zarno-labs/zarno-oru"
#endif

namespace cli {

namespace {

using version::ReleaseInfo;

namespace fs = std::filesystem;
using core::fail;

// Returns an owned string, so the result stays valid even when the argument was a temporary.
std::string trimmed(std::string_view s) { return std::string(core::trimSpace(s)); }

// Flushes each time because the install prompt has no newline and would otherwise stay in the
// buffer while the program waits for an answer.
void print(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

// Runs gh with its output and errors captured together.
core::Result<core::ProcessResult> gh(std::vector<std::string> args) {
    args.insert(args.begin(), "gh");
    core::ProcessOptions opts;
    // With both streams in `out`, callers can quote that one field as the reason when `gh` exits
    // with an error.
    opts.mergeStderr = true;
    return core::runProcess(args, opts);
}

// Two failures are told apart: `gh` could not be run at all, or it ran and returned a non-zero
// code, in which case its own output becomes the message.
core::Result<ReleaseInfo> fetchLatestRelease() {
    auto r = gh({"release", "view", "--repo", ZARNO_RELEASE_REPO, "--json", "tagName,name,publishedAt,assets"});
    if (!r) return fail("failed to query latest release: " + r.error().message());
    if (r->exitCode != 0) return fail("failed to query latest release: " + trimmed(r->out));
    auto info = version::decodeRelease(r->out);
    if (!info) return fail(core::Error::wrap("failed to parse release response", info.error()));
    if (trimmed(info->tagName).empty()) return fail("latest release tag is empty");
    return info;
}

core::Result<bool> promptYesNo(std::string_view prompt) {
    print(prompt);
    std::string line;
    // End of input is not an error. It leaves the line empty, which counts as no, matching the
    // [y/N] default. " YES " is trimmed and lowered to "yes" and accepted.
    if (!std::getline(std::cin, line) && !std::cin.eof()) return fail("read answer: input error");
    line = core::asciiLower(trimmed(line));
    return line == "y" || line == "yes";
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
    // Buffered data may be written only at close, so a full disk can show up here after every
    // fwrite has succeeded.
    if (std::fclose(f) != 0) return fail(core::Error::wrap("flush destination binary", core::errnoError("close", dest, errno)));
    // Sets the mode explicitly, since the mode of a file made by fopen depends on the umask and
    // carries no execute bit.
    if (::chmod(dest.c_str(), 0755) != 0)
        return fail(core::Error::wrap("set executable bit", core::errnoError("chmod", dest, errno)));
    return {};
}

// Downloads the asset and its checksum, verifies it and replaces `destPath`.
core::Status installReleaseAsset(const ReleaseInfo& release, const std::string& assetName, const std::string& destPath) {
    // Never run downloaded code unchecked: the release must publish a SHA-256 for the asset.
    const std::string checksumAsset = version::checksumAssetFor(release, assetName);
    if (checksumAsset.empty())
        return fail("latest release publishes no SHA-256 checksum for " + assetName + "; refusing to install");

    // mkdtemp replaces the XXXXXX in place, so from here on `tmpl` holds the real directory name.
    std::string tmpl = (fs::temp_directory_path() / "zarno-oru-update-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return fail(core::Error::wrap("create temp dir", core::errnoError("mkdtemp", tmpl, errno)));
    // Removes the directory on every return path below. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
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
    // A zero exit code alone does not prove that the file is there under the expected name. The
    // check yields only a bool, so ENOENT is supplied for the message.
    if (!core::isRegularFile(downloaded))
        return fail(core::Error::wrap("downloaded asset missing", core::errnoError("stat", downloaded, ENOENT)));
    auto sums = core::readFile(tmpl + "/" + checksumAsset);
    if (!sums) return fail(core::Error::wrap("read checksum", sums.error()));
    const std::string want = version::digestFor(*sums, assetName, checksumAsset);
    if (want.empty()) return fail(checksumAsset + " lists no SHA-256 checksum for " + assetName + "; refusing to install");
    auto bytes = core::readFile(downloaded);
    if (!bytes) return fail(core::Error::wrap("open source binary", bytes.error()));
    const std::string got = core::sha256Hex(*bytes);
    // Compares character for character, so digestFor has to return the digest in the same letter
    // case as sha256Hex.
    if (got != want)
        return fail("checksum mismatch for " + assetName + ": expected " + want + ", got " + got + "; refusing to install");

    // The new file is staged beside the target, so the rename stays on one file system and swaps
    // it in a single step. Writing straight into the target could leave half a program behind, and
    // Linux refuses to open a running executable for writing.
    const std::string staged = destPath + ".new";
    if (auto st = copyExecutable(downloaded, staged); !st) return st;
    if (::rename(staged.c_str(), destPath.c_str()) != 0)
        return fail(core::Error::wrap("replace executable", core::errnoError("rename", destPath, errno)));
    return {};
}

}  // namespace

core::Status checkForUpdate(bool install) {
    if (core::lookPath("gh").empty()) return fail("gh CLI not found in PATH");
    auto auth = gh({"auth", "status", "-h", ZARNO_RELEASE_HOST});
    if (!auth) return fail("gh auth not available: " + auth.error().message());
    if (auth->exitCode != 0) return fail("gh auth not available: " + trimmed(auth->out));

    const std::string current = version::currentVersion();
    auto release = fetchLatestRelease();
    if (!release) return fail(release.error());
    const std::string tag = trimmed(release->tagName);

    std::string latest = "Latest:  " + tag;
    if (auto n = trimmed(release->name); !n.empty()) latest += " (" + n + ")";
    if (auto p = trimmed(release->publishedAt); !p.empty()) latest += " published " + p;
    print("Current: " + current + "\n" + latest + "\n");

    const std::string asset = version::expectedAssetName();
    // Comes before the version comparison, so a release without an asset for this platform is an
    // error even when the current version is already the latest.
    if (!version::hasAsset(*release, asset)) return fail("latest release does not include expected asset: " + asset);
    const std::string status = version::updateStatus(current, tag);
    print("Status: " + status + "\n");
    if (version::sameVersion(current, tag)) return {};

    // `install` stands for a yes given in advance and skips the prompt. Declining at the prompt is
    // a normal outcome and returns success.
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
