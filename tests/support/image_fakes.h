// Test fixtures for image generation: real PNG and JPEG pictures made with
// ffmpeg, a look at a picture through ffprobe, and Base64 as the services
// send pictures. The fake services themselves are the loopback test server
// (support/loopback_server.h). Header-only; include from test files only.
#pragma once

#include <string>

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
        auto make = [](const std::string& name, const std::string& source, const std::string& codec) {
            return testsupport::readFile(speechtest::madeOnce(
                "image-test-pictures", name,
                {"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", source, "-frames:v", "1", "-f",
                 "image2", "-c:v", codec, "@OUT"}));
        };
        return Pictures{make("red.png", "color=c=red:s=8x6", "png"), make("blue.jpg", "color=c=blue:s=10x4", "mjpeg")};
    }();
    return p;
}

// ffprobe's view of a picture: "codec,width,height" ("png,8,6"), or "" when it
// does not decode.
inline std::string probeImage(const std::string& bytes) {
    return speechtest::probeCsv(bytes, "v:0", "stream=codec_name,width,height");
}

// Standard Base64 with padding, as the image services send pictures; written
// out here rather than taken from the product, so a fault there shows.
inline std::string base64(const std::string& bytes) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = (unsigned char)bytes[i] << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

}  // namespace imagetest
