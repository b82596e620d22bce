// `zarno-oru read` with the offline voice (espeak-ng) and the real ffmpeg:
// a stale reading plan is rebuilt, the narrator reads headings, transitions
// and centered text, lyrics are sung by their singer, every line starts in the
// full mix where sequence.json says, and Ctrl-C stops with a cancelled
// manifest and no half files. Hosted voices point at closed loopback ports
// and are never asked (--offline).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/media_fakes.h"

namespace {

using namespace mediatest;
using json = nlohmann::json;
namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

constexpr std::string_view kReadScript = R"(Title: Short Crossing

INT. HARBOUR OFFICE - NIGHT

MAREN (40s) files a report. She frowns.

MAREN
The ferry is late.

TEO, 19, bursts in.

TEO
It's here.

CUT TO:

EXT. QUAY - DAWN

> THREE HOURS LATER <

TEO
~Row, row, row the boat.

MAREN
Enough.
)";

testsupport::RunResult readCmd(const std::string& project, const std::map<std::string, std::string>& env,
                            std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{testsupport::programPath(), "read", project, "--offline", "--zarno-tools-path", toolsPath()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testsupport::run(argv, "", env);
}

// Decoded PCM (22.05 kHz mono, 16 bit) of a file.
std::vector<std::int16_t> pcm(const std::string& path) {
    auto r = core::runProcess({"ffmpeg", "-v", "error", "-nostdin", "-i", path, "-f", "s16le", "-ac", "1", "-ar", "22050", "-"});
    if (!r || r->exitCode != 0) return {};
    std::vector<std::int16_t> out(r->out.size() / 2);
    std::memcpy(out.data(), r->out.data(), out.size() * 2);
    return out;
}

// Where, within ±30 ms of `at`, a window of `clip` sits in `mix` (samples
// from `at`; the best match by squared difference).
long bestLag(const std::vector<std::int16_t>& mix, const std::vector<std::int16_t>& clip, long at) {
    const long window = std::min<long>(4410, static_cast<long>(clip.size()) / 2);
    const long from = static_cast<long>(clip.size()) / 2 - window / 2;  // the middle of the line
    long best = 0;
    double bestErr = -1;
    for (long lag = -661; lag <= 661; ++lag) {
        const long start = at + from + lag;
        if (start < 0 || start + window > static_cast<long>(mix.size())) continue;
        double err = 0;
        for (long i = 0; i < window; ++i) {
            const double d = static_cast<double>(mix[start + i]) - clip[from + i];
            err += d * d;
        }
        if (bestErr < 0 || err < bestErr) bestErr = err, best = lag;
    }
    return best;
}

struct ReadProject {
    TempDir dir;
    std::string project = dir / "short";
    std::map<std::string, std::string> env = isolatedEnv(dir / "config");
    explicit ReadProject(std::string_view script = kReadScript) {
        writeFile(dir / "short.fountain", std::string(script));
        auto r = tools({"parser", "parse", "--json", dir / "short.fountain", project}, env);
        if (r.exitCode != 0) throw std::runtime_error(r.err);
    }
    std::string onlyRead() const {
        const auto reads = filesIn(project + "/audio/table-reads");
        return reads.size() == 1 ? reads[0] : std::string();
    }
};

TEST(Read, OfflineReadFollowsTheStoryAndTheMixMatchesTheSequence) {
    ReadProject p;
    // A plan from before an edit of the script: the read rebuilds it.
    ASSERT_EQ(tools({"composition", "build", p.project}, p.env).exitCode, 0);
    std::string edited(kReadScript);
    edited.replace(edited.find("EXT. QUAY - DAWN"), 16, "EXT. NEW QUAY - DAWN");
    writeFile(p.dir / "short.fountain", edited);
    ASSERT_EQ(tools({"parser", "parse", "--json", p.dir / "short.fountain", p.project}, p.env).exitCode, 0);

    auto r = readCmd(p.project, p.env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("composition.json was made from an earlier story: rebuilt"), std::string::npos) << r.err;
    const std::string dir = p.onlyRead();
    ASSERT_FALSE(dir.empty());
    EXPECT_NE(r.out.find("full mix: " + dir + "/full-mix.mp3"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("manifest: " + dir + "/manifest.json"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("track:    " + dir + "/tracks/narrator.mp3"), std::string::npos) << r.out;

    const json m = readJson(dir + "/manifest.json");
    EXPECT_EQ(m["status"], "completed");
    EXPECT_EQ(m["audioEntries"], m["totalEntries"]);
    const json seq = readJson(dir + "/sequence.json");
    const json story = readJson(p.project + "/story/story.json")["story"];
    std::vector<std::string> types;
    for (const auto& e : seq) types.push_back(e["elementType"]);
    EXPECT_EQ(types, (std::vector<std::string>{"heading", "action", "dialogue", "action", "dialogue", "transition",
                                                "heading", "centered", "lyrics", "dialogue"}));
    EXPECT_EQ(seq[6]["elementId"], story["scenes"][1]["id"]) << "the renamed scene is read";

    // Every line starts in the mix where the sequence says (to 10 ms), and
    // the mix lasts as long as the sequence.
    const auto mix = pcm(dir + "/full-mix.mp3");
    ASSERT_FALSE(mix.empty());
    const json& last = seq.back();
    EXPECT_NEAR(mix.size() / 22.05, last["offset"].get<double>() + last["duration"].get<double>(), 10);
    for (const auto& e : seq) {
        SCOPED_TRACE(e.dump());
        const auto clip = pcm(dir + "/" + e["audioFile"].get<std::string>());
        ASSERT_FALSE(clip.empty());
        EXPECT_NEAR(clip.size() / 22.05, e["duration"].get<double>(), 1.0);
        const long at = std::lround(e["offset"].get<double>() * 22.05);
        EXPECT_LE(std::abs(bestLag(mix, clip, at)), 220) << "more than 10 ms off";
    }

    // The lyrics are in their singer's track; the narrator's track holds
    // headings, action, the transition and the centered text.
    std::string teoId;
    for (const auto& c : story["characters"])
        if (c["name"] == "Teo" || c["name"] == "TEO") teoId = c["id"];
    ASSERT_FALSE(teoId.empty());
    const std::string lyrics = readFile(dir + "/" + seq[8]["audioFile"].get<std::string>());
    EXPECT_NE(readFile(dir + "/tracks/" + teoId + ".mp3").find(lyrics), std::string::npos);
    const std::string narrator = readFile(dir + "/tracks/narrator.mp3");
    for (int i : {0, 5, 6, 7}) EXPECT_NE(narrator.find(readFile(dir + "/" + seq[i]["audioFile"].get<std::string>())), std::string::npos);

    // Switched off, the narrator reads neither headings nor transitions, nor
    // the centered line, and lyrics are not sung.
    auto bare = readCmd(p.project, p.env, {"--no-headings", "--no-transitions", "--no-centered", "--no-lyrics", "--format", "json"});
    ASSERT_EQ(bare.exitCode, 0) << bare.err;
    const json out = json::parse(bare.out);
    const json bareSeq = readJson(fs::path(out["data"]["manifest"].get<std::string>()).parent_path() / "sequence.json");
    std::vector<std::pair<std::string, bool>> voiced;
    for (const auto& e : bareSeq) voiced.emplace_back(e["elementType"], e["hasAudio"]);
    EXPECT_EQ(voiced, (std::vector<std::pair<std::string, bool>>{{"action", true}, {"dialogue", true}, {"action", true},
                                                                  {"dialogue", true}, {"transition", false},
                                                                  {"centered", false}, {"lyrics", false}, {"dialogue", true}}));
}

TEST(Read, InterruptStopsWithACancelledManifestAndNoHalfFiles) {
    std::string script = "Title: Long Night\n\nINT. ROOM - NIGHT\n\n";
    for (int i = 0; i < 60; ++i)
        script += "ANN\nThis is line number " + std::to_string(i) + " of a very long evening of talk.\n\n";
    ReadProject p(script);

    std::vector<std::string> argv{testsupport::programPath(), "read", p.project, "--offline", "--zarno-tools-path", toolsPath()};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (const auto& [k, v] : p.env) ::setenv(k.c_str(), v.c_str(), 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ::kill(child, SIGINT);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);

    const std::string dir = p.onlyRead();
    ASSERT_FALSE(dir.empty());
    const json m = readJson(dir + "/manifest.json");
    EXPECT_EQ(m["status"], "cancelled");
    EXPECT_GT(m["totalEntries"].get<int>(), 0);
    EXPECT_LT(m["totalEntries"].get<int>(), 61);
    EXPECT_EQ(m["audioEntries"], m["totalEntries"]);
    for (const auto& f : fs::recursive_directory_iterator(p.project + "/audio"))
        EXPECT_FALSE(f.path().string().ends_with(".partial") || f.path().filename() == ".saving") << f.path();
    EXPECT_NEAR(decodedSeconds(dir + "/full-mix.mp3") * 1000,
                readJson(dir + "/sequence.json").back()["offset"].get<double>() +
                    readJson(dir + "/sequence.json").back()["duration"].get<double>(),
                10);
}

}  // namespace
