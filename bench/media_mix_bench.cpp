// The assembly step of a long table read: a generated 60-scene, 1,200-line
// composition with a 1-second MP3 clip per line (held in memory, as the audio
// batches leave them), saved through saveTableReadWithSequence (clips, tracks,
// narrator track, full mix, sequence, manifest), against one
// `ffmpeg -f concat -c copy` of the same clips, the floor of joining them.
//
// Also reports the peak resident memory the save adds on top of the clips
// already in memory, against the total audio size.
//
// Usage: media_mix_bench [runs]   (default 5; medians are printed)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/process.h"
#include "media/elements.h"
#include "mixing/table_read.h"

namespace fs = std::filesystem;

namespace {

constexpr int kScenes = 60;
constexpr int kLinesPerScene = 20;
constexpr int kCharacters = 8;

long statusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string want = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(want, 0) == 0) return std::atol(line.c_str() + want.size());
    return -1;
}

// Resets the process's peak RSS (VmHWM) to its current RSS.
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string makeClip(const std::string& dir, int hz) {
    const std::string out = dir + "/tone-" + std::to_string(hz) + ".mp3";
    auto r = core::runProcess({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                               "sine=frequency=" + std::to_string(hz) + ":duration=1", "-ar", "22050", "-ac", "1",
                               "-f", "mp3", out});
    if (!r || r->exitCode != 0) {
        std::fprintf(stderr, "ffmpeg failed\n");
        std::exit(1);
    }
    return core::readFile(out).value();
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    char tmpl[] = "/tmp/media-mix-bench-XXXXXX";
    const std::string root = ::mkdtemp(tmpl);

    std::vector<std::string> tones;
    for (int i = 0; i < 6; ++i) tones.push_back(makeClip(root, 300 + 70 * i));

    // Every fourth line is an action line (the narrator), the rest dialogue.
    mixing::Clips dialogue, action;
    media::StoryElements elements;
    std::string comp = R"({"segments":[)";
    std::size_t totalAudio = 0;
    const std::string clipsDir = root + "/clips";
    fs::create_directories(clipsDir);
    std::string concatList;
    int n = 0;
    for (int s = 1; s <= kScenes; ++s) {
        if (s > 1) comp += ",";
        comp += R"({"sceneId":"s)" + std::to_string(s) + R"(","events":[)";
        for (int l = 1; l <= kLinesPerScene; ++l, ++n) {
            const std::string id = "s" + std::to_string(s) + "e" + std::to_string(l);
            const bool isAction = l % 4 == 0;
            // A copy per line, as clips generated one by one would be.
            std::string clip = tones[static_cast<std::size_t>(n) % tones.size()];
            totalAudio += clip.size();
            std::ofstream(clipsDir + "/" + id + ".mp3", std::ios::binary) << clip;
            concatList += "file '" + clipsDir + "/" + id + ".mp3'\n";
            if (isAction) {
                action.emplace(id, core::Value::Bytes(std::move(clip)));
                elements[id] = {id, "action", "", "Line.", "s" + std::to_string(s)};
            } else {
                dialogue.emplace(id, core::Value::Bytes(std::move(clip)));
                elements[id] = {id, "dialogue", "c" + std::to_string(n % kCharacters), "Line.", "s" + std::to_string(s)};
            }
            if (l > 1) comp += ",";
            comp += R"({"elementType":")" + std::string(isAction ? "action" : "dialogue") + R"(","elementId":")" + id +
                    R"(","duration":1000})";
        }
        comp += "]}";
    }
    comp += "]}";
    std::ofstream(root + "/list.txt") << concatList;

    const std::string project = root + "/proj";
    std::vector<double> saveMs, concatMs;
    std::vector<double> extraKb;  // per run; the first run also pages in the code it runs
    for (int i = 0; i < runs; ++i) {
        fs::remove_all(project + "/audio");
        const long before = statusKb("VmRSS");
        resetPeak();
        const auto t0 = std::chrono::steady_clock::now();
        auto saved = mixing::saveTableReadWithSequence(project, dialogue, action, elements, comp, {});
        const auto t1 = std::chrono::steady_clock::now();
        if (!saved) {
            std::fprintf(stderr, "save failed: %s\n", saved.error().message().c_str());
            return 1;
        }
        extraKb.push_back(static_cast<double>(statusKb("VmHWM") - before));
        saveMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

        const auto c0 = std::chrono::steady_clock::now();
        auto r = core::runProcess({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "concat", "-safe", "0", "-i",
                                   root + "/list.txt", "-c", "copy", root + "/concat.mp3"});
        const auto c1 = std::chrono::steady_clock::now();
        if (!r || r->exitCode != 0) {
            std::fprintf(stderr, "ffmpeg concat failed\n");
            return 1;
        }
        concatMs.push_back(std::chrono::duration<double, std::milli>(c1 - c0).count());
    }

    const double save = median(saveMs), concat = median(concatMs);
    std::printf("lines %d (scenes %d), total audio %.1f MiB, runs %d\n", kScenes * kLinesPerScene, kScenes,
                totalAudio / 1048576.0, runs);
    std::printf("saveTableReadWithSequence median %.1f ms\n", save);
    std::printf("ffmpeg -f concat -c copy  median %.1f ms\n", concat);
    std::printf("ratio save/concat %.2f\n", save / concat);
    const double firstKb = extraKb.front(), medianKb = median(extraKb);
    std::printf("peak RSS added by the save: first run %.1f MiB, median %.1f MiB (%.2fx the total audio; "
                "clips already in memory %.1f MiB)\n",
                firstKb / 1024.0, medianKb / 1024.0, (medianKb * 1024.0) / static_cast<double>(totalAudio),
                totalAudio / 1048576.0);
    fs::remove_all(root);
    return 0;
}
