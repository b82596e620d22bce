// Writes a generated project for benchmarks:
//   gen_project <dir> <scenes> <characters> <elements per scene> <seed> [characters per scene]
// creates <dir>/story/story.json (two-space indented) and an empty <dir>/events.jsonl.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/fs.h"
#include "story_gen.h"

// Checks the arguments, builds the whole story graph and its JSON text in memory, and only then
// touches the disk, so a usage or range error leaves no files behind. The first failing step ends
// the run with status 1.
int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: gen_project <dir> <scenes> <characters> <elements per scene> <seed> [characters per scene]\n");
        return 1;
    }
    const std::string dir = argv[1];
    benchgen::StoryParams p;
    p.scenes = std::atoi(argv[2]);
    p.characters = std::atoi(argv[3]);
    p.elementsPerScene = std::atoi(argv[4]);
    p.seed = std::strtoull(argv[5], nullptr, 10);
    // Without the sixth argument castPerScene keeps the value StoryParams starts with.
    if (argc == 7) p.castPerScene = std::atoi(argv[6]);
    // atoi gives 0 for text without a number, so "x" passes as zero scenes but is refused as a
    // character count.
    if (p.scenes < 0 || p.characters < 1 || p.elementsPerScene < 0) {
        std::fprintf(stderr, "gen_project: scenes and elements must be >= 0, characters >= 1\n");
        return 1;
    }

    const auto graph = benchgen::generateStory(p);
    core::JsonWriter w(2);
    story::writeStoryGraph(w, graph);

    // Must come before both writes: once <dir>/story exists, so does <dir>, where events.jsonl
    // goes.
    if (auto st = core::makeDirs(dir + "/story"); !st) {
        std::fprintf(stderr, "gen_project: %s\n", st.error().message().c_str());
        return 1;
    }
    if (auto st = core::writeFileAtomic(dir + "/story/story.json", w.str()); !st) {
        std::fprintf(stderr, "gen_project: %s\n", st.error().message().c_str());
        return 1;
    }
    // Runs last, so a failure here leaves story.json already written.
    if (auto st = core::writeFileAtomic(dir + "/events.jsonl", ""); !st) {
        std::fprintf(stderr, "gen_project: %s\n", st.error().message().c_str());
        return 1;
    }
    std::printf("%s/story/story.json %zu bytes\n", dir.c_str(), w.str().size());
    return 0;
}
