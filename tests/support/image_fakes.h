// Test fixtures for image generation: real PNG and JPEG pictures made with
// ffmpeg, and a look at a picture through ffprobe. The fake services
// themselves are speechtest::FakeService (local cpp-httplib servers on
// 127.0.0.1). Header-only; include from test files only.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/process.h"
#include "support/speech_fakes.h"
#include "support/test_support.h"

namespace imagetest {

using speechtest::FakeService;
using speechtest::ScopedEnv;

struct Pictures {
    std::string png;   // 8x6, red
    std::string jpeg;  // 10x4, blue
};

// Made once per build tree and shared by every test process.
inline const Pictures& pictures() {
    static const Pictures p = [] {
        namespace fs = std::filesystem;
        const fs::path dir = fs::path(ZARNO_BINARY_DIR) / "image-test-pictures";
        fs::create_directories(dir);
        auto make = [&](const std::string& name, const std::string& source, const std::string& codec) {
            const fs::path target = dir / name;
            if (!fs::exists(target)) {
                const std::string tmp = target.string() + ".tmp" + std::to_string(::getpid());
                auto r = core::runProcess({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", source,
                                           "-frames:v", "1", "-f", "image2", "-c:v", codec, tmp});
                if (!r || r->exitCode != 0)
                    throw std::runtime_error("making a test picture failed: " + (r ? r->err : r.error().message()));
                fs::rename(tmp, target);
            }
            return testsupport::readFile(target.string());
        };
        return Pictures{make("red.png", "color=c=red:s=8x6", "png"), make("blue.jpg", "color=c=blue:s=10x4", "mjpeg")};
    }();
    return p;
}

// ffprobe's view of a picture: "codec,width,height" ("png,8,6"), or "" when it
// does not decode.
inline std::string probeImage(const std::string& bytes) {
    testsupport::TempDir d;
    const std::string in = d / "in";
    testsupport::writeFile(in, bytes);
    auto r = core::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                               "stream=codec_name,width,height", "-of", "csv=p=0", in});
    if (!r || r->exitCode != 0) return "";
    std::string out = r->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace imagetest
