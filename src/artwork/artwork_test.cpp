/*
 * Checks artwork at two levels, using a temporary project directory wherever files are involved.
 * The first tests call the library directly: they build prompts, load a character's files and save
 * pictures, then read appearance.json and media.json back to see what was recorded. Two of them
 * save from several threads and several processes at once, because each save rewrites shared JSON
 * files. The node tests then run the installed nodes over one blackboard, where each node's writes
 * become the next one's input, with a local HTTP fake standing in for the image services. Errors
 * are compared by message text, so rewording one in the library breaks a test here.
 */
#include "artwork/artwork.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "artwork/nodes.h"
#include "core/value.h"
#include "plexa/blackboard.h"
#include "support/image_fakes.h"

namespace {

using namespace std::chrono_literals;
using imagetest::FakeService;
using imagetest::pictures;
using imagetest::base64;
using imagetest::probeImage;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Repeats the closing text that artwork.cpp keeps in its unnamed namespace, which a test cannot
// reach. A change to the wording there has to be made here as well.
constexpr const char* kTail = ". Professional character design, clean lines, cinematic lighting, character profile image.";

// Malformed text makes the parser throw, so a damaged file ends the calling test with an exception
// instead of a failed comparison.
Json readJson(const std::string& path) { return Json::parse(testsupport::readFile(path)); }

// Returns a pointer into `w`, valid only while that list is alive and unchanged. A missing key
// gives nullptr, which callers here dereference without checking, so check that a key is written
// before looking it up.
const core::Value* find(const workflow::Writes& w, std::string_view key) {
    for (const auto& x : w)
        if (x.key == key) return &x.value;
    return nullptr;
}

TEST(Artwork, Prompt) {
    struct Case {
        std::string appearance, analysis, want;
    };
    // In the first case both a physical description and a summary are present and only the
    // description appears, since the summary is a fallback. The last case shows that one member of
    // the wrong type costs the whole document: ageRange is a number, so the valid build "wiry" is
    // missing from the prompt too.
    const Case cases[] = {
        {R"({"physicalDescription":"tall, red hair","ageRange":"30s","build":"wiry","distinguishingFeatures":"a scar over one eye","wardrobeNotes":"a grey coat"})",
         R"({"summary":"a sailor","traits":["brave"]})",
         "A concept art sketch portrait of Mara, tall, red hair, age 30s, wiry build, a scar over one eye, wearing a grey coat"},
        {R"({"wardrobeNotes":"a grey coat"})", "{}", "A concept art sketch portrait of Mara, wearing a grey coat"},
        {"{}", "{}", "A concept art sketch portrait of Mara"},
        {"{}", R"({"summary":"a sailor"})", "A concept art sketch portrait of Mara, a sailor"},
        // Undecodable documents leave their fields empty.
        {"{not json", R"({"summary":"a sailor"})", "A concept art sketch portrait of Mara, a sailor"},
        {R"({"ageRange":30,"build":"wiry"})", R"({"summary":7})", "A concept art sketch portrait of Mara"},
    };
    std::vector<std::string> logged;
    // Keeps the message and drops the level and attributes, so the comparison below does not
    // depend on the parser's own error text.
    media::LogFunc log = [&](std::string_view, std::string_view m, const auto&) { logged.emplace_back(m); };
    for (const auto& c : cases)
        EXPECT_EQ(artwork::buildPromptFromContext("Mara", c.appearance, c.analysis, log), c.want + kTail) << c.appearance;
    // The first four cases log nothing. The fifth logs once for its broken appearance, and the
    // sixth logs twice, appearance before analysis, which makes three messages in this order.
    EXPECT_EQ(logged, (std::vector<std::string>{"artwork: failed to parse appearance for prompt",
                                                "artwork: failed to parse appearance for prompt",
                                                "artwork: failed to parse analysis for prompt"}));
}

TEST(Artwork, LoadAppearance) {
    testsupport::TempDir tmp;
    const std::string proj = tmp / "p";
    // The run carries the members the prompt is built from, never the files'
    // text: a key pasted (or linked) into them stays out of the blackboard.
    testsupport::writeFile(proj + "/assets/characters/mara/appearance.json",
                           R"({"referenceImages":["a.png","refs/b.jpg"],"wardrobeNotes":"oilskins",)"
                           R"("ageRange":"40s","apiKey":"sk-secret"})");
    testsupport::writeFile(proj + "/analysis/character/mara.json",
                           R"({"summary":"a sailor","traits":["x"],"apiKey":"sk-secret"})");
    auto w = artwork::loadAppearanceContext(proj, "mara");
    // Compared as exact text, so member order counts: the file has wardrobeNotes before ageRange,
    // but the output follows the order of the field table. referenceImages is not among the kept
    // members and comes out only under its own key below.
    EXPECT_EQ(*find(w, "appearance_data")->asString(), R"({"ageRange":"40s","wardrobeNotes":"oilskins"})");
    EXPECT_EQ(*find(w, "character_analysis")->asString(), R"({"summary":"a sailor"})");
    // Names are joined to the character's directory as they stand, so "refs/b.jpg" keeps its
    // subdirectory. Neither picture exists here, because loading does not look for them.
    EXPECT_EQ(*find(w, "reference_image_paths"),
              core::Value(core::List{core::Value(proj + "/assets/characters/mara/a.png"),
                                     core::Value(proj + "/assets/characters/mara/refs/b.jpg")}));

    // Missing files read as "{}"; an id that is not one path component names
    // no character, so even a file it would reach is not read.
    testsupport::writeFile(proj + "/assets/appearance.json", R"({"referenceImages":["x.png"]})");
    // "nobody" is a usable component, so its reads are tried and fail, while the other two ids are
    // turned away before any read. Both routes must give the same result: all three keys present,
    // with "{}" twice and an empty list.
    for (std::string id : {"nobody", "..", ""}) {
        w = artwork::loadAppearanceContext(proj + "/assets/characters", id);
        EXPECT_EQ(*find(w, "appearance_data")->asString(), "{}") << id;
        EXPECT_EQ(*find(w, "character_analysis")->asString(), "{}") << id;
        EXPECT_TRUE(find(w, "reference_image_paths")->asList()->empty()) << id;
    }
}

TEST(Artwork, SaveAppendsToAppearanceAndRegistry) {
    testsupport::TempDir tmp;
    const std::string proj = tmp / "p";
    const std::string dir = proj + "/assets/characters/mara";
    // The number and the nested object are there to show that members this module knows nothing
    // about survive being parsed and written again.
    testsupport::writeFile(dir + "/appearance.json",
                           R"({"build":"wiry","generatedArtwork":"old.png","height":1.8,"tags":{"a":[1,2]}})");
    // The last field, the revised prompt, is left empty on purpose: the context compared below
    // must then have no revisedPrompt member at all, not an empty one.
    artwork::SaveArtworkContext ctx{"openai", "dall-e-3", "Mara", "a prompt", ""};
    auto first = artwork::saveGeneratedArtwork(proj, "mara", pictures().png, "png", &ctx);
    ASSERT_TRUE(first) << first.error().message();
    // A null context is allowed and leaves characterId as the only detail recorded. The format
    // given here is used unchanged as the file extension.
    auto second = artwork::saveGeneratedArtwork(proj, "mara", pictures().jpeg, "jpg", nullptr);
    ASSERT_TRUE(second) << second.error().message();

    const std::string name1 = *find(*first, "saved_image_filename")->asString();
    const std::string name2 = *find(*second, "saved_image_filename")->asString();
    EXPECT_TRUE(name1.starts_with("generated_") && name1.ends_with(".png")) << name1;
    EXPECT_TRUE(name2.ends_with(".jpg")) << name2;
    EXPECT_EQ(*find(*first, "saved_image_path")->asString(), dir + "/" + name1);
    EXPECT_EQ(probeImage(testsupport::readFile(dir + "/" + name1)), "png,8,6");
    EXPECT_EQ((fs::status(dir + "/" + name1).permissions() & fs::perms::all), fs::perms(0644));

    // A value that was not a list is replaced; every other member stays.
    EXPECT_EQ(readJson(dir + "/appearance.json"),
              (Json{{"build", "wiry"}, {"generatedArtwork", {name1, name2}}, {"height", 1.8}, {"tags", {{"a", {1, 2}}}}}));
    // The opening brace and the newline take offsets 0 and 1, so finding the indented "build" line
    // at offset 2 shows both that it comes first and that the file is indented by two spaces.
    EXPECT_EQ(testsupport::readFile(dir + "/appearance.json").find("  \"build\": \"wiry\""), 2u);

    auto assets = readJson(proj + "/media.json")["assets"];
    // The registry keeps the order of the saves, so index 0 is the PNG saved with details and
    // index 1 the JPEG saved without.
    ASSERT_EQ(assets.size(), 2u);
    EXPECT_EQ(assets[0]["type"], "artwork");
    EXPECT_EQ(assets[0]["path"], "assets/characters/mara/" + name1);
    EXPECT_EQ(assets[0]["format"], "png");
    EXPECT_EQ(assets[0]["sizeBytes"], pictures().png.size());
    EXPECT_EQ(assets[0]["provider"], "openai");
    EXPECT_EQ(assets[0]["providerModel"], "dall-e-3");
    EXPECT_EQ(assets[0]["context"], (Json{{"characterId", "mara"}, {"characterName", "Mara"}, {"prompt", "a prompt"}}));
    EXPECT_EQ(assets[1]["context"], (Json{{"characterId", "mara"}}));
    EXPECT_FALSE(assets[1].contains("providerModel"));
}

TEST(Artwork, ConcurrentSavesKeepEveryPictureAndEntry) {
    testsupport::TempDir tmp;
    const std::string proj = tmp / "p";
    testsupport::writeFile(proj + "/assets/characters/mara/appearance.json", R"({"build":"wiry"})");
    constexpr int kSaves = 12;
    // Sized before any thread starts and never resized afterwards. Each thread writes only its own
    // element, so the vector needs no lock.
    std::vector<std::string> names(kSaves);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSaves; ++i)
        threads.emplace_back([&, i] {
            auto w = artwork::saveGeneratedArtwork(proj, "mara", "picture " + std::to_string(i), "png", nullptr);
            if (w) names[i] = *find(*w, "saved_image_filename")->asString();
        });
    for (auto& t : threads) t.join();
    // A failed save leaves an empty name, which is removed before counting. One failure among the
    // twelve would therefore leave 11 names, and so would two saves that returned the same name.
    std::set<std::string> distinct(names.begin(), names.end());
    distinct.erase("");
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kSaves));
    // Compared as sets because the order of entries depends on which thread got the lock first.
    auto listed = readJson(proj + "/assets/characters/mara/appearance.json")["generatedArtwork"].get<std::vector<std::string>>();
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), distinct);
    EXPECT_EQ(readJson(proj + "/assets/characters/mara/appearance.json")["build"], "wiry");
    EXPECT_EQ(readJson(proj + "/media.json")["assets"].size(), static_cast<std::size_t>(kSaves));
    // Every picture has different contents, so a save that overwrote another's file would show up
    // here even if the names and counts looked right.
    for (int i = 0; i < kSaves; ++i)
        EXPECT_EQ(testsupport::readFile(proj + "/assets/characters/mara/" + names[i]), "picture " + std::to_string(i));
}

TEST(Artwork, SavesFromSeveralProcessesKeepEveryEntry) {
    testsupport::TempDir tmp;
    const std::string proj = tmp / "p";
    // Four processes with five saves each must leave 20 entries. The in-process mutex cannot help
    // between processes, so this depends on the file lock. No appearance.json exists at the start,
    // so the first save to hold the lock also creates it.
    constexpr int kProcesses = 4, kSaves = 5;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child reports its number of failed saves, at most 5, as its exit status. It leaves
        // through _exit so that it neither carries on into the rest of the test nor runs
        // destructors for objects it shares with the parent, such as the temporary directory.
        if (pid == 0) {
            int failed = 0;
            for (int i = 0; i < kSaves; ++i)
                failed += !artwork::saveGeneratedArtwork(proj, "mara", "picture", "png", nullptr);
            ::_exit(failed);
        }
        children.push_back(pid);
    }
    // Every child has to be reaped before the files are read, otherwise the counts below could be
    // taken while saves are still running.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto listed = readJson(proj + "/assets/characters/mara/appearance.json")["generatedArtwork"].get<std::vector<std::string>>();
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), static_cast<std::size_t>(kProcesses * kSaves));
    EXPECT_EQ(readJson(proj + "/media.json")["assets"].size(), static_cast<std::size_t>(kProcesses * kSaves));
}

TEST(Artwork, SaveRefusalsAndReportedFailures) {
    testsupport::TempDir tmp;
    const std::string proj = tmp / "p";
    // The last id is built with an explicit length because the literal alone would end at the NUL
    // and become "a", an ordinary valid id.
    for (std::string id : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3)}) {
        auto r = artwork::saveGeneratedArtwork(proj, id, "x", "png", nullptr);
        ASSERT_FALSE(r) << id;
        EXPECT_TRUE(r.error().message().starts_with("invalid character id ")) << r.error().message();
    }
    // The character id is valid here, so the refusal can only come from the format, which is
    // checked second.
    for (std::string format : {"", "..", "png/../../x"})
        EXPECT_TRUE(artwork::saveGeneratedArtwork(proj, "mara", "x", format, nullptr).error().message().starts_with(
            "invalid image format "));
    // Nothing earlier in this test creates the project directory, so its absence shows that both
    // checks come before the directories are made.
    EXPECT_FALSE(fs::exists(proj)) << "a refused save wrote something";

    // An appearance file that does not decode as an object is the writer's
    // data: it is left as it is and the failure is reported, while the picture
    // is kept and registered.
    const std::string dir = proj + "/assets/characters/mara";
    // The first text fails in the parser because of its trailing comma. The second is valid JSON
    // but not an object. Both messages carry two prefixes, one from the step that edits the file
    // and one from the save around it.
    for (std::string text : {"{\"build\": \"wiry\",}", "[1,2]"}) {
        testsupport::writeFile(dir + "/appearance.json", text);
        auto r = artwork::saveGeneratedArtwork(proj, "mara", pictures().png, "png", nullptr);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with("update appearance.json: parse appearance.json: ")) << r.error().message();
        EXPECT_EQ(testsupport::readFile(dir + "/appearance.json"), text);
    }
    // One that cannot be read (here a directory) is reported too.
    fs::remove(dir + "/appearance.json");
    // A directory passes the existence check, so it is not treated as a missing file that may
    // start empty. The read then fails and the save reports it.
    fs::create_directories(dir + "/appearance.json");
    auto r = artwork::saveGeneratedArtwork(proj, "mara", pictures().png, "png", nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("update appearance.json: ")) << r.error().message();
    // Two undecodable files and one directory make three assets: the picture is registered before
    // the appearance error is returned. The refused ids and formats added none.
    EXPECT_EQ(readJson(proj + "/media.json")["assets"].size(), 3u);
}

// ---- Nodes ----

// Runs artwork nodes one after another over one blackboard, as a run does.
struct NodeRun {
    workflow::NodeExecutor ex;
    std::shared_ptr<plexa::ScopedBlackboard> bb = plexa::NewBlackboard();
    std::vector<std::string> logs;

    // The log callback captures `this`, so a NodeRun must stay where it was built and not be
    // copied or moved. Without a fallback project, nodes that need one must find project_path on
    // the blackboard.
    explicit NodeRun(std::string fallbackProject = "") {
        media::NodeEnv env;
        env.fallbackProject = std::move(fallbackProject);
        env.log = [this](std::string_view level, std::string_view m, const auto& attrs) {
            std::string line = std::string(level) + " " + std::string(m);
            for (const auto& [k, v] : attrs) line += " " + k + "=" + v;
            logs.push_back(line);
        };
        artwork::installNodes(ex, env, [](const std::string& p, const std::string& e, const std::string& k) {
            auto a = artwork::NewImageAdapter(p, e, k);
            // The real factory builds the adapter, and only this provider's is replaced, by a copy
            // that polls every 10 ms to keep the test short. The reference cast throws if the
            // factory returns another type. Errors pass through unchanged, so an unsupported
            // provider is still reported in the library's own words.
            if (a && p == "nanobanana") {
                auto nb = std::make_shared<artwork::NanoBananaAdapter>(dynamic_cast<const artwork::NanoBananaAdapter&>(**a));
                nb->PollInterval = 10ms;
                return core::Result<artwork::ImageAdapterPtr>(nb);
            }
            return a;
        });
    }
    void seed(workflow::Writes w) { bb->Append(w, {}); }
    // Writes reach the blackboard only when the node succeeds, so a failed node adds nothing for
    // later ones. The 30 second limit applies to each node separately and includes any polling it
    // does.
    core::Result<workflow::Writes> run(std::string_view node) {
        auto w = ex.RunNode(core::Context::background()->withTimeout(30s), node, *bb->Reader());
        if (w) bb->Append(*w, {});
        return w;
    }
    // A missing key and an empty string both come back as "". Use Has on the reader where the
    // difference matters.
    std::string str(std::string_view key) { return plexa::BBString(*bb->Reader(), key).value_or(""); }
};

TEST(ArtworkNodes, EndToEndOnEveryService) {
    FakeService svc;
    svc.post("/v1/images/generations", [](const httplib::Request&, httplib::Response& w) {
        w.set_content(Json{{"data", {{{"b64_json", base64(pictures().png)}, {"revised_prompt", "revised"}}}}}.dump(), "application/json");
    });
    // The pattern accepts any model name, so a wrong one would still get a picture. That is why
    // the requested path is checked at the end of the test.
    svc.post(R"(/v1beta/models/(.+))", [](const httplib::Request&, httplib::Response& w) {
        w.set_content(Json{{"predictions", {{{"bytesBase64Encoded", base64(pictures().jpeg)}, {"mimeType", "image/jpeg"}}}}}.dump(),
                      "application/json");
    });
    // This service answers in steps: the first call returns a task id, the record lookup reports
    // success with a link, and the picture is then fetched from that link. The link is put
    // together when the request arrives, by which time the server is running.
    svc.post("/api/v1/nanobanana/generate", [](const httplib::Request&, httplib::Response& w) {
        w.set_content(R"({"code":200,"msg":"ok","data":{"taskId":"t-9"}})", "application/json");
    });
    svc.get("/api/v1/nanobanana/record-info", [&svc](const httplib::Request&, httplib::Response& w) {
        w.set_content(Json{{"code", 200},
                           {"data", {{"successFlag", 1}, {"response", {{"resultImageUrl", svc.base() + "/out/x.jpeg"}}}}}}
                          .dump(),
                      "application/json");
    });
    svc.get("/out/x.jpeg", [](const httplib::Request&, httplib::Response& w) { w.set_content(pictures().jpeg, "image/jpeg"); });
    svc.start();

    struct Case {
        std::string provider, model, format, probe;
        const std::string* picture;
        std::string revised;
    };
    // The format is the extension expected on the saved file: a picture served as image/jpeg is
    // saved as "jpg", even when its link ends in ".jpeg". An empty model also checks that the
    // asset records no model name.
    const Case cases[] = {
        {"openai", "", "png", "png,8,6", &pictures().png, "revised"},
        {"gemini", "imagen-4", "jpg", "mjpeg,10,4", &pictures().jpeg, ""},
        {"nanobanana", "", "jpg", "mjpeg,10,4", &pictures().jpeg, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        testsupport::TempDir tmp;
        const std::string proj = tmp / "p";
        testsupport::writeFile(proj + "/assets/characters/mara/appearance.json",
                               R"({"physicalDescription":"tall","referenceImages":["ref.png"]})");
        NodeRun run(proj);  // the project comes from the executor's fallback
        run.seed({{"entity_id", core::Value("mara")},
                  {"provider", core::Value(c.provider)},
                  {"provider_model", core::Value(c.model)},
                  {"image_endpoint", core::Value(svc.base())},
                  {"image_api_key", core::Value("k-1")},
                  {"character_name", core::Value("Mara Vell")}});
        // The order matters, since each node takes what the earlier ones left on the blackboard:
        // the character's looks, then the prompt, then the picture.
        for (auto node : {"load-appearance", "build-image-prompt", "generate-image", "save-artwork"}) {
            auto w = run.run(node);
            ASSERT_TRUE(w) << node << ": " << w.error().message();
        }
        // The prompt names the character by entity_id, "mara". The display name "Mara Vell"
        // appears only in the registered asset's context.
        EXPECT_EQ(run.str("image_prompt"), std::string("A concept art sketch portrait of mara, tall") + kTail);
        EXPECT_EQ(run.str("revised_prompt"), c.revised);
        // Checked apart from the value because `str` cannot tell an absent key from an empty one.
        // A service that returns no revised prompt must leave the key unset.
        EXPECT_EQ(run.bb->Reader()->Has("revised_prompt"), !c.revised.empty());
        const std::string name = run.str("saved_image_filename");
        EXPECT_TRUE(name.ends_with("." + c.format)) << name;
        const std::string saved = testsupport::readFile(run.str("saved_image_path"));
        EXPECT_EQ(saved, *c.picture);
        EXPECT_EQ(probeImage(saved), c.probe);
        EXPECT_EQ(readJson(proj + "/assets/characters/mara/appearance.json")["generatedArtwork"], Json::array({name}));
        auto asset = readJson(proj + "/media.json")["assets"].at(0);
        EXPECT_EQ(asset["path"], "assets/characters/mara/" + name);
        EXPECT_EQ(asset["format"], c.format);
        EXPECT_EQ(asset["provider"], c.provider);
        EXPECT_EQ(asset.value("providerModel", ""), c.model);
        // The recorded prompt is the one that was built and sent. The service's rewording is kept
        // beside it and does not replace it.
        Json context{{"characterId", "mara"}, {"characterName", "Mara Vell"}, {"prompt", run.str("image_prompt")}};
        if (!c.revised.empty()) context["revisedPrompt"] = c.revised;
        EXPECT_EQ(asset["context"], context);
    }
    // The model went into the Gemini path.
    bool sawModel = false;
    // The fake collects calls from all three rounds, and only the Gemini round can produce this
    // target, with the model in the path and the key in the query.
    for (const auto& call : svc.calls()) sawModel |= call.target == "/v1beta/models/imagen-4:predict?key=k-1";
    EXPECT_TRUE(sawModel);
}

TEST(ArtworkNodes, GenerateImageSettingsAndErrors) {
    FakeService svc;
    svc.post("/v1/images/generations", [](const httplib::Request&, httplib::Response& w) {
        w.set_content(Json{{"data", {{{"b64_json", base64(pictures().png)}}}}}.dump(), "application/json");
    });
    svc.start();
    // No image_api_key: the provider's variable; an empty one is still sent.
    for (std::string key : {"sk-from-env", ""}) {
        // Set before the node runs, since the variable is looked up while the adapter is being
        // prepared, and scoped to this round so that the two values do not mix.
        imagetest::ScopedEnv env("OPENAI_API_KEY", key);
        NodeRun run;
        run.seed({{"provider", core::Value("openai")}, {"image_endpoint", core::Value(svc.base())},
                  {"image_prompt", core::Value("p")}});
        ASSERT_TRUE(run.run("generate-image"));
        // The fake's parser drops the space a bare "Bearer " ends in.
        EXPECT_EQ(svc.calls().back().header("Authorization"), key.empty() ? "Bearer" : "Bearer " + key);
        // The blackboard holds the decoded picture, not the base64 text the service sent.
        EXPECT_EQ(*run.bb->Reader()->Get("generated_image_data")->asBytes(), pictures().png);
        EXPECT_EQ(run.str("generated_image_format"), "png");
    }

    struct Case {
        workflow::Writes seed;
        std::string want;
    };
    // Nothing accepts connections at this address. The third case points there without a prompt
    // and must still get the prompt error, which shows that the prompt is checked before any
    // request is sent. The fourth adds a prompt and gets as far as the refused connection.
    const std::string closed = speechtest::closedURL();
    const Case cases[] = {
        {{{"image_prompt", core::Value("p")}}, "no image generation provider configured; set provider in settings"},
        {{{"provider", core::Value("dalle")}, {"image_prompt", core::Value("p")}}, "unsupported image provider: \"dalle\""},
        {{{"provider", core::Value("openai")}, {"image_endpoint", core::Value(closed)}}, "image_prompt is empty"},
        {{{"provider", core::Value("openai")}, {"image_endpoint", core::Value(closed)}, {"image_prompt", core::Value("p")}},
         "openai images request: POST " + closed + "/v1/images/generations: connect: connection refused"},
    };
    for (const auto& c : cases) {
        NodeRun run;
        run.seed(c.seed);
        auto r = run.run("generate-image");
        ASSERT_FALSE(r) << c.want;
        EXPECT_EQ(r.error().message(), "node \"generate-image\" execution failed: " + c.want);
    }
}

TEST(ArtworkNodes, SaveArtworkInputs) {
    testsupport::TempDir tmp;
    const std::string proj = tmp / "p";
    struct Case {
        core::Value data;
        std::string entity;
        std::string want;  // "" for success
    };
    // A string is decoded as base64, while bytes are taken as they are. No format is seeded in any
    // case, and the successful save must still end in ".png".
    const Case cases[] = {
        {core::Value(base64(pictures().png)), "mara", ""},
        {core::Value(), "mara", "no generated_image_data on blackboard"},
        {core::Value("not*base64"), "mara", "invalid base64 image data"},
        {core::Value(42), "mara", "generated_image_data is not bytes or string"},
        {core::Value::Bytes(pictures().png), "", "invalid character id \"\""},
        {core::Value::Bytes(pictures().png), "../x", "invalid character id \"../x\""},
    };
    for (const auto& c : cases) {
        NodeRun run;
        workflow::Writes seed{{"project_path", core::Value(proj)}, {"entity_id", core::Value(c.entity)}};
        // A null value stands for a key that was never written, so it is left off the blackboard
        // instead of being stored as null.
        if (!c.data.isNull()) seed.push_back({"generated_image_data", c.data});
        run.seed(seed);
        auto r = run.run("save-artwork");
        if (c.want.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(testsupport::readFile(run.str("saved_image_path")), pictures().png);
            EXPECT_TRUE(run.str("saved_image_filename").ends_with(".png"));
        } else {
            ASSERT_FALSE(r) << c.want;
            EXPECT_EQ(r.error().message(), "node \"save-artwork\" execution failed: " + c.want);
        }
    }
    // Only the one good save wrote anything, and only in its own directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(proj + "/assets/characters"), fs::directory_iterator()), 1);

    // Neither a fallback project nor project_path is given, so the node must refuse although the
    // id and the picture are present.
    NodeRun noProject;
    noProject.seed({{"entity_id", core::Value("mara")}, {"generated_image_data", core::Value::Bytes("x")}});
    EXPECT_EQ(noProject.run("save-artwork").error().message(),
              "node \"save-artwork\" execution failed: project_path not found on blackboard");

    // The node reports a bad id as an error, whereas loadAppearanceContext called directly with
    // the same id returns empty results without complaint.
    NodeRun bad;
    bad.seed({{"project_path", core::Value(proj)}, {"entity_id", core::Value("..")}});
    EXPECT_EQ(bad.run("load-appearance").error().message(),
              "node \"load-appearance\" execution failed: invalid character id \"..\"");
}

}  // namespace
