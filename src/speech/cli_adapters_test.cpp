/*
 * Runs the edge-tts, polly and espeak-ng adapters through speech::NewTTSAdapter and checks the
 * audio or the exact error text that comes back. The fixture first puts the fake programs ahead on
 * PATH and a private directory in TMPDIR; a test then builds an adapter, calls Generate and may
 * read the argument log a fake left. The environment belongs to the whole process, so a variable
 * that would disturb a later case is confined to a block. After successes and failures alike the
 * temporary directory must be empty.
 */
#include <filesystem>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "speech/adapters.h"
#include "failure/classify.h"
#include "support/speech_fakes.h"

namespace {

using namespace std::chrono_literals;

using speechtest::ScopedEnv;

// Whether `path` is a temporary named `prefix`* in this process's scratch
// directory under `tmp` (tmp/zarno-oru-<pid>-<random>/prefix...).
bool inScratchDir(const std::string& path, const std::string& tmp, const std::string& prefix) {
    // Compares names only and does not touch the disk, as the file is already gone when the tests
    // ask. The path must lie exactly two levels down: with tmp /t, /t/zarno-oru-12-ab/polly-x
    // passes, while /t/polly-x fails because its parent's parent is /.
    const std::filesystem::path p(path);
    return p.parent_path().parent_path() == std::filesystem::path(tmp) &&
           p.parent_path().filename().string().starts_with("zarno-oru-") &&
           p.filename().string().starts_with(prefix);
}

// Only text closed by a newline counts: "a\nb\n" gives a and b, an empty line gives an empty
// entry, and a last piece without a newline is dropped.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// A private $TMPDIR, the fake programs first on PATH, and their log.
class CliAdapters : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: dir must come before the paths
    // made from it, and the environment objects are gone before dir is.
    testsupport::TempDir dir;
    std::string tmp = dir / "tmp";
    std::string log = dir / "argv.log";
    std::string fakes = testsupport::sourcePath("tests/fakes");
    ScopedEnv tmpdir{"TMPDIR", tmp};
    ScopedEnv path{"PATH", fakes + ":" + std::string(std::getenv("PATH"))};
    ScopedEnv logEnv{"FAKE_TTS_LOG", log};
    ScopedEnv mp3{"FAKE_TTS_MP3", speechtest::clips().mp3Path};
    void SetUp() override { std::filesystem::create_directories(tmp); }
    std::vector<std::string> loggedArgs() { return splitLines(testsupport::readFile(log)); }
    void expectTmpEmpty() { EXPECT_EQ(speechtest::listDir(tmp), std::vector<std::string>{}); }
};

TEST_F(CliAdapters, EdgeTTSRunsTheProgramAndReadsItsMedia) {
    ScopedEnv bin("ZARNO_EDGE_TTS_BIN", fakes + "/edge-tts");
    auto a = speech::NewTTSAdapter("edge-tts", "", "");
    ASSERT_TRUE(a) << a.error().message();
    auto h = (*a)->Health(nullptr);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->Connected);

    auto r = (*a)->Generate(core::Context::background(), {"Hello there.", "en-US-AriaNeural", "en", "", ""});
    ASSERT_TRUE(r) << r.error().message();
    // The bytes must match exactly, ID3 tag included, so the adapter may not convert or trim the
    // media.
    EXPECT_EQ(r->Audio, speechtest::clips().mp3WithID3);
    EXPECT_EQ(r->Format, "mp3");
    auto args = loggedArgs();
    ASSERT_EQ(args.size(), 7u);
    EXPECT_EQ((std::vector<std::string>(args.begin(), args.begin() + 5)),
              (std::vector<std::string>{"--voice", "en-US-AriaNeural", "--text", "Hello there.", "--write-media"}));
    EXPECT_TRUE(inScratchDir(args[5], tmp, "edge-tts-")) << args[5];
    EXPECT_TRUE(args[5].ends_with(".mp3"));
    expectTmpEmpty();

    // A line that begins with a dash stays the text, never an option.
    std::filesystem::remove(log);
    r = (*a)->Generate(core::Context::background(), {"- Wait!", "en-US-AriaNeural", "", "", ""});
    ASSERT_TRUE(r) << r.error().message();
    // Here option and text form one argument at index 2; the first run had --text at 2 and its
    // text at 3. The log was deleted in between, so the indexes start afresh.
    EXPECT_EQ(loggedArgs()[2], "--text=- Wait!");
    expectTmpEmpty();
}

TEST_F(CliAdapters, EdgeTTSFailuresAndCancellationLeaveNothingBehind) {
    ScopedEnv bin("ZARNO_EDGE_TTS_BIN", fakes + "/edge-tts");
    auto a = *speech::NewTTSAdapter("edge-tts", "", "");
    {
        // The padding spaces and the newline exercise the trimming. The block ends the variable's
        // life before the slow cases, which must fail by their context alone.
        ScopedEnv fail("FAKE_TTS_FAIL", "  No audio was received. Please verify that your parameters are correct.\n");
        auto r = a->Generate(core::Context::background(), {"Hi", "xx-Nobody", "", "", ""});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "edge-tts: No audio was received. Please verify that your parameters are correct.");
        expectTmpEmpty();
    }
    ScopedEnv slow("FAKE_TTS_SLEEP", "10");
    struct Case {
        std::string name;
        bool cancel;
        std::string want;
        failure::ErrorCategory category;
    };
    // Both cases stop a 10 second run after about 300 ms, but they must stay distinguishable: a
    // cancel classifies as Cancelled, a passed deadline as Transient.
    for (const auto& c : std::vector<Case>{{"cancel", true, "edge-tts: context canceled", failure::ErrorCategory::Cancelled},
                                           {"deadline", false, "edge-tts: context deadline exceeded",
                                            failure::ErrorCategory::Transient}}) {
        SCOPED_TRACE(c.name);
        auto ctx = core::Context::background()->withCancel();
        if (!c.cancel) ctx = ctx->withTimeout(300ms);
        // Declared outside the if so that the thread runs alongside Generate. Inside, the
        // jthread's destructor would join it first, and the context would already be cancelled
        // when the call starts.
        std::jthread canceller;
        if (c.cancel) canceller = std::jthread([ctx] { std::this_thread::sleep_for(300ms); ctx->cancel(); });
        const auto start = std::chrono::steady_clock::now();
        auto r = a->Generate(ctx, {"Hi", "v", "", "", ""});
        ASSERT_FALSE(r);
        // The bound lies between the 300 ms stop and the 10 second sleep, so passing shows that
        // Generate did not wait for the program to finish.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_EQ(r.error().message(), c.want);
        EXPECT_EQ(failure::ClassifyError(r.error()), c.category);
        expectTmpEmpty();
    }
}

// Fixes the order of lookup: the override, then .local/bin under HOME, then PATH. An override that
// fails ends the search.
TEST_F(CliAdapters, EdgeTTSDiscovery) {
    {
        // An override that names a directory fails, even with edge-tts on PATH.
        ScopedEnv bin("ZARNO_EDGE_TTS_BIN", tmp);
        auto a = speech::NewTTSAdapter("edge-tts", "", "");
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().message(), "edge-tts: override binary not found: " + tmp);
    }
    ::unsetenv("ZARNO_EDGE_TTS_BIN");
    // Set before the PATH lookup, because an edge-tts in the user's real home would be found
    // first.
    ScopedEnv home("HOME", dir.path());
    auto onPath = speech::findEdgeTTSBinary();
    ASSERT_TRUE(onPath);
    EXPECT_EQ(*onPath, fakes + "/edge-tts");
    testsupport::writeFile(dir / ".local/bin/edge-tts", "");
    auto local = speech::findEdgeTTSBinary();
    ASSERT_TRUE(local);
    EXPECT_EQ(*local, dir / ".local/bin/edge-tts");
    {
        ScopedEnv bare("PATH", tmp);
        std::filesystem::remove(dir / ".local/bin/edge-tts");
        auto none = speech::NewTTSAdapter("edge-tts", "", "");
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().message(), "edge-tts: binary not found");
    }
}

TEST_F(CliAdapters, PollyRunsTheAWSProgram) {
    struct Region {
        std::string polly, aws, want;
    };
    // ZARNO_TTS_POLLY_REGION beats AWS_DEFAULT_REGION: the first row gives eu-west-1, not
    // us-west-2. With neither naming a region the adapter uses us-east-1.
    for (const auto& c : std::vector<Region>{{"eu-west-1", "us-west-2", "eu-west-1"},
                                             {"", "us-west-2", "us-west-2"},
                                             {"", "", "us-east-1"}}) {
        ScopedEnv p("ZARNO_TTS_POLLY_REGION", c.polly);
        ScopedEnv d("AWS_DEFAULT_REGION", c.aws);
        auto a = std::dynamic_pointer_cast<const speech::PollyAdapter>(*speech::NewTTSAdapter("polly", "", ""));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->Region, c.want);
        EXPECT_EQ(a->AWSBin, fakes + "/aws");
    }
    ScopedEnv p("ZARNO_TTS_POLLY_REGION", "eu-central-1");
    auto a = *speech::NewTTSAdapter("polly", "", "");
    // A line that reads like a file reference is spoken, never read from disk
    // by the AWS program (which the stand-in refuses, as the real one would read it).
    auto r = a->Generate(core::Context::background(), {"file:///home/w/.aws/credentials", "Joanna", "", "", ""});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Audio, speechtest::clips().mp3WithID3);
    EXPECT_EQ(r->Format, "mp3");
    EXPECT_EQ(r->SampleRate, 16000);
    auto args = loggedArgs();
    ASSERT_EQ(args.size(), 14u);
    EXPECT_EQ((std::vector<std::string>(args.begin(), args.begin() + 13)),
              (std::vector<std::string>{"polly", "synthesize-speech", "--engine", "neural", "--output-format", "mp3",
                                        "--sample-rate", "16000", "--cli-input-json",
                                        R"({"Text":"file:///home/w/.aws/credentials","VoiceId":"Joanna"})",
                                        "--region", "eu-central-1", args[12]}));
    EXPECT_TRUE(inScratchDir(args[12], tmp, "polly-")) << args[12];
    EXPECT_TRUE(args[12].ends_with(".pcm"));
    expectTmpEmpty();

    ScopedEnv fail("FAKE_TTS_FAIL", "An error occurred (AccessDeniedException)\n");
    r = a->Generate(core::Context::background(), {"Hello.", "Joanna", "", "", ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "polly: An error occurred (AccessDeniedException)");
    expectTmpEmpty();

    // Without the AWS program the adapter still builds, and says so when used.
    ScopedEnv bare("PATH", tmp);
    // Unlike edge-tts, whose construction fails when no program is found, polly reports the lack
    // from Health and Generate.
    auto none = *speech::NewTTSAdapter("polly", "", "");
    EXPECT_FALSE(none->Health(nullptr)->Connected);
    auto e = none->Generate(nullptr, {"Hi", "Joanna", "", "", ""});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "polly: aws CLI not found");
}

TEST_F(CliAdapters, EspeakNGSpeaksOffline) {
    auto a = speech::NewTTSAdapter("espeak-ng", "", "");
    ASSERT_TRUE(a) << a.error().message();
    auto h = (*a)->Health(nullptr);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->Connected);

    // Text on standard input: a leading dash is spoken, not read as an option.
    auto r = (*a)->Generate(core::Context::background(), {"-v xx Wait for me, please.", "", "en-GB", "", ""});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Format, "wav");
    EXPECT_EQ(r->SampleRate, 22050);
    EXPECT_EQ(r->Audio.compare(0, 4, "RIFF"), 0);
    // More than a second of decoded sound shows that the sentence was spoken; a bare WAV header
    // would pass the RIFF check too.
    EXPECT_GT(speechtest::decodedSeconds(r->Audio), 1.0);
    expectTmpEmpty();

    struct Case {
        std::string name;
        speech::TTSRequest req;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{
             {"unknown voice", {"Hello", "zz-nobody", "", "", ""}, "espeak-ng: Error: The specified espeak-ng voice does not exist."},
             {"nothing to say", {"", "en", "", "", ""}, "espeak-ng: no audio produced"},
             {"option as voice", {"Hello", "--help", "", "", ""}, "espeak-ng: invalid voice --help"},
         }) {
        SCOPED_TRACE(c.name);
        auto e = (*a)->Generate(core::Context::background(), c.req);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().message(), c.want);
        expectTmpEmpty();
    }

    // The program was found without an override above, so this failure shows that a bad override
    // is not passed over in favour of another copy.
    ScopedEnv missing("ZARNO_ESPEAK_NG_BIN", dir / "nope");
    auto m = speech::NewTTSAdapter("espeak-ng", "", "");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "espeak-ng: override binary not found: " + (dir / "nope"));
}

}  // namespace
