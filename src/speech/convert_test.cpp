/*
 * Checks conversion to MP3, silence generation and the clearing of scratch directories with the
 * real ffmpeg behind a logging script. The script stands first on PATH and appends its arguments
 * to a log, so a test can tell both how ffmpeg was called and, from a missing log, that it was not
 * called. Tests that need a fresh answer delete the log first. Limits, signals and environment are
 * shared by the whole process and have to be put back before later steps rely on them.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "core/fd.h"
#include "speech/convert.h"
#include "speech/fallback.h"
#include "speech/scratch.h"
#include "support/speech_fakes.h"

namespace {

using namespace std::chrono_literals;
using speechtest::ScopedEnv;

// A private $TMPDIR and an ffmpeg first on PATH that logs its arguments and
// runs the real one (optionally after a sleep).
class Conversion : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    std::string tmp = dir / "tmp";
    std::string bin = dir / "bin";
    std::string log = dir / "ffmpeg.log";
    // Looked up before `path` puts bin in front, so the script holds the real program's full path
    // and its exec cannot lead back to the script.
    std::string realFFmpeg = core::lookPath("ffmpeg");
    std::string originalPath = std::getenv("PATH");
    const speechtest::Clips& made = speechtest::clips();  // made before PATH changes
    ScopedEnv tmpdir{"TMPDIR", tmp};
    ScopedEnv path{"PATH", bin + ":" + originalPath};

    // The script writes one argument per line, then sleeps if FAKE_FFMPEG_SLEEP is set. exec
    // replaces the shell with ffmpeg, so ffmpeg's exit status reaches the caller unchanged.
    void SetUp() override {
        ASSERT_FALSE(realFFmpeg.empty());
        std::filesystem::create_directories(tmp);
        testsupport::writeFile(bin + "/ffmpeg", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log +
                                                    "'; done\n[ -n \"$FAKE_FFMPEG_SLEEP\" ] && sleep \"$FAKE_FFMPEG_SLEEP\"\nexec '" +
                                                    realFFmpeg + "' \"$@\"\n");
        std::filesystem::permissions(bin + "/ffmpeg", std::filesystem::perms::owner_all);
    }
    bool ffmpegRan() { return std::filesystem::exists(log); }
    std::string loggedArgs() { return testsupport::readFile(log); }
    void expectTmpEmpty() { EXPECT_EQ(speechtest::listDir(tmp), std::vector<std::string>{}); }
};

TEST_F(Conversion, WavBecomesMonoMP3At22050Hz) {
    EXPECT_EQ(speech::ffmpegBin(), bin + "/ffmpeg");
    const auto& clips = speechtest::clips();
    auto r = speech::convertToMP3(core::Context::background(), clips.wav);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(speech::looksLikeMP3(*r));
    EXPECT_EQ(speechtest::probeStream(*r), "mp3,22050,1,64000");
    // Lengths may differ a little because MP3 holds whole frames: 576 samples at 22050 Hz are
    // about 26 ms, so 0.1 s allows nearly four.
    EXPECT_NEAR(speechtest::decodedSeconds(*r), speechtest::decodedSeconds(clips.wav), 0.1);
    const std::string args = loggedArgs();
    EXPECT_NE(args.find("-f\nmp3\n-ac\n1\n-ar\n22050\n-b:a\n64k\nfile:" + tmp + "/"), std::string::npos) << args;
    // rfind from position 0 matches only at the start of the log. This pins the input options
    // before -i, where ffmpeg applies them to the input.
    EXPECT_EQ(args.rfind("-y\n-protocol_whitelist\nfile\n-f\nwav\n-i\nfile:" + tmp + "/", 0), 0u) << args;
    EXPECT_NE(args.find("/audio-in-"), std::string::npos) << args;
    EXPECT_NE(args.find("/audio-out-"), std::string::npos) << args;
    expectTmpEmpty();
}

// A reply is converted only as the container its first bytes name. A playlist
// naming a local recording (ffmpeg left to guess would read that file into the
// clip) and other non-audio data are refused before ffmpeg runs.
TEST_F(Conversion, ReplyIsReadOnlyAsTheContainerItsBytesName) {
    const auto& clips = speechtest::clips();
    auto made = [&](const std::string& name, const std::string& format) {
        return testsupport::readFile(speechtest::madeOnce("speech-test-audio", name,
                                                          {realFFmpeg, "-v", "error", "-nostdin", "-y", "-i",
                                                           clips.wavPath, "-f", format, "@OUT"}));
    };
    // Both entries name clips that exist and can be decoded, so the refusal cannot be owed to a
    // missing or broken file.
    const std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:2,\n" + clips.mp3Path +
                                 "\n#EXTINF:2,\n" + clips.wavPath + "\n#EXT-X-ENDLIST\n";
    // The RIFF row gives its length because the text holds zero bytes, at which a plain literal
    // would end: 4 for RIFF, 4 for the size and 8 for "AVI LIST" make 16. At offset 8 stands "AVI
    // " where a WAV file has WAVE.
    const struct {
        std::string name, data, format;  // format "" = refused
    } cases[] = {
        {"wav", clips.wav, "wav"},
        {"ogg", made("clip.ogg", "ogg"), "ogg"},
        {"flac", made("clip.flac", "flac"), "flac"},
        {"hls playlist", playlist, ""},
        {"text", "Internal Server Error", ""},
        {"riff that is not wave", std::string("RIFF\x10\0\0\0AVI LIST", 16), ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Otherwise an earlier case's log would make ffmpegRan true for a refused one.
        std::filesystem::remove(log);
        EXPECT_EQ(speech::sniffAudioFormat(c.data), c.format);
        auto r = speech::convertToMP3(core::Context::background(), c.data);
        if (c.format.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "ffmpeg mp3 conversion refused: the audio is not WAV, MP3, Ogg or FLAC data");
            EXPECT_TRUE(r.error().is(speech::kNotAudio));
            EXPECT_FALSE(ffmpegRan());
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(speechtest::probeStream(*r), "mp3,22050,1,64000");
            EXPECT_NE(loggedArgs().find("-protocol_whitelist\nfile\n-f\n" + c.format + "\n-i\nfile:"),
                      std::string::npos)
                << loggedArgs();
        }
        expectTmpEmpty();
    }
}

TEST_F(Conversion, MP3PassesThroughUntouchedWithoutFFmpeg) {
    const auto& clips = speechtest::clips();
    // Makes sure this clip begins with a frame sync and not an ID3 tag, so the loop below covers
    // both ways an MP3 can start.
    ASSERT_EQ(clips.mp3Plain.substr(0, 2), "\xFF\xFB");
    ScopedEnv bare("PATH", tmp);  // no ffmpeg at all
    for (const std::string* in : {&clips.mp3WithID3, &clips.mp3Plain}) {
        auto r = speech::convertToMP3(core::Context::background(), *in);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, *in);
    }
    EXPECT_FALSE(ffmpegRan());
    // The counterproof under the same PATH: a clip that does need converting fails, so ffmpeg was
    // truly out of reach while the MP3 clips passed.
    auto wav = speech::convertToMP3(core::Context::background(), clips.wav);
    ASSERT_FALSE(wav);
    EXPECT_EQ(wav.error().message(), "ffmpeg not found; install ffmpeg for audio format conversion");
}

TEST_F(Conversion, FailuresAndCancellationLeaveTmpEmpty) {
    // Two frame-sync bytes alone are not MP3: ffmpeg is asked, and refuses.
    auto r = speech::convertToMP3(core::Context::background(), std::string("\xFF\xFB", 2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("ffmpeg mp3 conversion failed: ", 0), 0u) << r.error().message();
    // Something must follow the prefix: ffmpeg's own words or, if it printed none, its exit
    // status.
    EXPECT_GT(r.error().message().size(), std::string("ffmpeg mp3 conversion failed: ").size());
    EXPECT_TRUE(ffmpegRan());
    expectTmpEmpty();

    {
        ScopedEnv slow("FAKE_FFMPEG_SLEEP", "10");
        auto ctx = core::Context::background()->withCancel();
        std::jthread canceller([ctx] {
            std::this_thread::sleep_for(300ms);
            ctx->cancel();
        });
        const auto start = std::chrono::steady_clock::now();
        r = speech::convertToMP3(ctx, speechtest::clips().wav);
        ASSERT_FALSE(r);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_EQ(r.error().message(), "ffmpeg mp3 conversion failed: context canceled");
        // The sentinel has to survive the wrapping, as callers tell a cancel from a broken
        // conversion by it and not by the text.
        EXPECT_TRUE(r.error().is(core::kCanceled));
        expectTmpEmpty();
    }

    // A temporary input that cannot be written whole fails the conversion
    // rather than converting a truncated clip.
    std::filesystem::remove(log);
    // By default, writing past the file size limit kills the process with SIGXFSZ. With the signal
    // ignored, the write fails with an error instead, so this must come before the limit is
    // lowered.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit changes. Lowering the hard limit too could not be undone without
    // privileges.
    rlimit small = old;
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    r = speech::convertToMP3(core::Context::background(), speechtest::clips().wav);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    // Asserted only after the limit and the handler are back: a failed ASSERT returns at once and
    // would leave both in force for later tests.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("write temp input: write " + tmp + "/zarno-oru-", 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find("/audio-in-"), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find("file too large"), std::string::npos) << r.error().message();
    EXPECT_FALSE(ffmpegRan());
    expectTmpEmpty();
}

TEST_F(Conversion, SilenceOfTheAskedLength) {
    {
        ScopedEnv bare("PATH", tmp);
        // Nothing to pad is a success with empty audio, even without ffmpeg; 10 ms below does need
        // it and fails.
        for (std::int64_t ms : {0, -5}) {
            auto r = speech::generateSilenceMP3(ms);
            ASSERT_TRUE(r);
            EXPECT_TRUE(r->empty());
        }
        auto missing = speech::generateSilenceMP3(10);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message(), "ffmpeg not found; install ffmpeg to generate silence padding");
    }
    EXPECT_FALSE(ffmpegRan());

    auto r = speech::generateSilenceMP3(1500);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(speech::looksLikeMP3(*r));
    EXPECT_EQ(loggedArgs().rfind("-y\n-protocol_whitelist\nfile\n-f\nlavfi\n", 0), 0u) << loggedArgs();
    // The length is passed in seconds with three decimals, so 1500 ms becomes 1.500.
    EXPECT_NE(loggedArgs().find("-t\n1.500\n-f\nmp3\n-ar\n22050\n-ac\n1\nfile:" + tmp + "/"), std::string::npos)
        << loggedArgs();
    EXPECT_NE(loggedArgs().find("/silence-"), std::string::npos) << loggedArgs();
    const auto samples = speechtest::decodeSamples(*r);
    // 1.5 s is 33075 samples; the tolerance of 0.03 s is about 661, a little more than one
    // 576-sample frame.
    EXPECT_NEAR(samples.size() / 22050.0, 1.5, 0.03);
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](int16_t s) { return s == 0; }));
    expectTmpEmpty();
}

// Temporaries live in one directory per process. The first conversion of a
// process removes the directories killed runs left (their process gone, their
// lock free) and keeps every other: one whose lock is held, one just made by a
// live process, and a symbolic link.
TEST_F(Conversion, ScratchDirsOfKilledRunsAreRemovedByTheNextRun) {
    // Yields a process id that is known to have ended. The child leaves by _exit so that it does
    // not flush buffers copied from the test, and waitpid reaps it, since an unreaped child still
    // counts as existing.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    auto scratch = [&](pid_t pid, const std::string& tail) {
        const std::string d = tmp + "/zarno-oru-" + std::to_string(pid) + "-" + tail;
        std::filesystem::create_directories(d);
        return d;
    };
    const std::string killed = scratch(gone, "k1lled");
    testsupport::writeFile(killed + "/audio-in-abc123", "RIFF");
    testsupport::writeFile(killed + "/silence-def456.mp3", "ID3");
    const std::string held = scratch(gone, "held00");  // its holder may live in another pid namespace
    // This one has a live id and a free lock, so only its being new keeps it; the sweep at the end
    // of the test removes it.
    const std::string young = scratch(::getpid(), "young0");
    const std::string outside = dir / "outside";
    testsupport::writeFile(outside + "/keep", "KEEP");
    // Named like a killed run's directory but pointing outside tmp: a sweep that followed it would
    // delete the file `keep`.
    const std::string link = tmp + "/zarno-oru-" + std::to_string(gone) + "-link00";
    std::filesystem::create_directory_symlink(outside, link);
    // A flock belongs to the open file description, so it conflicts with a second open of the
    // directory even within this process. O_CLOEXEC keeps the descriptor out of the ffmpeg child,
    // which would otherwise share the lock.
    core::UniqueFd lock(::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(lock);
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);

    auto r = speech::convertToMP3(core::Context::background(), speechtest::clips().wav);
    // Released only after the conversion has swept, and before the later sweep, which is to find
    // this directory free.
    lock.reset();
    ASSERT_TRUE(r) << r.error().message();
    auto names = [&] {
        auto n = speechtest::listDir(tmp);
        std::sort(n.begin(), n.end());
        return n;
    };
    std::vector<std::string> kept{std::filesystem::path(held).filename(), std::filesystem::path(link).filename(),
                                  std::filesystem::path(young).filename()};
    // The names begin with process ids, whose order varies from run to run, so both sides are
    // sorted before comparing.
    std::sort(kept.begin(), kept.end());
    // The run's own directory went with its last temporary.
    EXPECT_EQ(names(), kept);
    EXPECT_EQ(testsupport::readFile(outside + "/keep"), "KEEP");
    // Once old enough, a directory with a live process id and a free lock is
    // a reused id's: removed, like the one whose lock was let go.
    EXPECT_EQ(speech::sweepScratchDirs(tmp, -1), 2);
    // The two removed were held00 and young0, as k1lled went with the conversion. The link stays
    // whatever its age.
    EXPECT_EQ(names(), std::vector<std::string>{std::filesystem::path(link).filename()});
}

}  // namespace
