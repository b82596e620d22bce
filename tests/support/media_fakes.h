// Test fixtures for the media workflows end to end: the bundled screenplay made
// into a project by the real zarno-tools (parse, composition, cast), voice
// profiles in a temporary XDG_CONFIG_HOME that point at local fake speech
// services, the environment that keeps every hosted default on a closed
// loopback port, and audio measurement with the real ffprobe. Header-only;
// include from test files only.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "support/speech_fakes.h"
#include "support/test_support.h"

namespace mediatest {

using speechtest::FakeService;

inline std::string toolsPath() { return std::string(ZARNO_BINARY_DIR) + "/src/zarno-tools"; }
inline std::string ferryScript() { return std::string(ZARNO_SOURCE_DIR) + "/examples/the-night-ferry.fountain"; }

// Every speech, image and storage service default moved to a closed loopback
// port, the command-line voices out of reach, and voice profiles read from
// `configHome`. Used for the daemon and for zarno-tools alike.
inline std::map<std::string, std::string> isolatedEnv(const std::string& configHome) {
    std::map<std::string, std::string> env{{"XDG_CONFIG_HOME", configHome},
                                           {"ZARNO_EDGE_TTS_BIN", configHome + "/no-edge-tts"},
                                           {"ZARNO_TTS_OFFLINE_FALLBACK", "0"},
                                           {"ZARNO_STORAGE_API_KEY", ""},
                                           {"ZARNO_STORAGE_ENDPOINT", speechtest::closedURL()}};
    for (const char* p : {"VOICEBOX", "KITTENTTS", "ELEVENLABS", "SONRA", "OPENAI"})
        env[std::string("ZARNO_TTS_") + p + "_ENDPOINT"] = speechtest::closedURL();
    for (const char* p : {"OPENAI", "GEMINI", "NANOBANANA"})
        env[std::string("ZARNO_IMAGE_") + p + "_ENDPOINT"] = speechtest::closedURL();
    return env;
}

// A voicebox-style speech service: GET /health, POST /generate answering a real
// WAV. `statusFor` picks the status of a line by its text (200 speaks it);
// `bodyFor`, when it gives a non-empty text, answers that instead of the WAV.
inline void serveVoicebox(FakeService& svc, const std::string& wav,
                          std::function<int(const std::string& text)> statusFor = nullptr,
                          std::function<std::string(const std::string& text)> bodyFor = nullptr) {
    svc.get("/health", [](const httplib::Request&, httplib::Response& w) {
        w.set_content(R"({"model_loaded":true,"model_size":"1.7B","gpu_type":"none","backend_type":"fake"})",
                      "application/json");
    });
    svc.post("/generate", [wav, statusFor, bodyFor](const httplib::Request& r, httplib::Response& w) {
        const std::string text = nlohmann::json::parse(r.body, nullptr, false).value("text", "");
        const int status = statusFor ? statusFor(text) : 200;
        if (status != 200) {
            w.status = status;
            w.set_content("refused", "text/plain");
            return;
        }
        const std::string body = bodyFor ? bodyFor(text) : std::string();
        w.set_content(body.empty() ? wav : body, "audio/wav");
    });
}

// Writes <configHome>/zarno/voices.json.
inline void writeVoices(const std::string& configHome, const nlohmann::json& profiles) {
    testsupport::writeFile(configHome + "/zarno/voices.json", nlohmann::json{{"profiles", profiles}}.dump(2));
}

inline testsupport::RunResult tools(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv{toolsPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run(argv, "", env);
}

// The bundled screenplay parsed into `project` with its composition.
inline void parseFerry(const std::string& project, const std::map<std::string, std::string>& env) {
    auto r = tools({"parser", "parse", "--json", ferryScript(), project}, env);
    if (r.exitCode != 0) throw std::runtime_error("parse failed: " + r.err);
    r = tools({"composition", "build", project}, env);
    if (r.exitCode != 0) throw std::runtime_error("composition failed: " + r.err);
}

inline nlohmann::json readJson(const std::string& path) { return nlohmann::json::parse(testsupport::readFile(path)); }

// The story's character ids in story order.
inline std::vector<std::string> characterIds(const std::string& project) {
    std::vector<std::string> out;
    const nlohmann::json story = readJson(project + "/story/story.json");
    for (const auto& c : story["story"]["characters"]) out.push_back(c["id"]);
    return out;
}

// ffprobe's duration of an audio file in seconds (-1 when it does not decode).
inline double probeSeconds(const std::string& path) {
    auto r = core::runProcess({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path});
    if (!r || r->exitCode != 0) return -1;
    try {
        return std::stod(r->out);
    } catch (...) {
        return -1;
    }
}

// Decodes the whole file with ffmpeg: the decoded length in seconds, -1 when
// it does not decode cleanly.
inline double decodedSeconds(const std::string& path) {
    auto r = core::runProcess({"ffmpeg", "-v", "error", "-nostdin", "-i", path, "-f", "s16le", "-ac", "1", "-ar", "22050", "-"});
    if (!r || r->exitCode != 0 || r->out.empty()) return -1;
    return static_cast<double>(r->out.size() / 2) / 22050.0;
}

inline std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace mediatest
