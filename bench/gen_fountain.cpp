// Writes a long Fountain screenplay for the parser benchmark.
//
//   gen_fountain <out.fountain> [scenes=5000] [characters=200] [seed=42]
//   gen_fountain <out.fountain> --distinct-cues <n>
//
// Every scene has a heading, action paragraphs with emphasis and the odd note,
// and dialogue blocks with parentheticals and extensions; acts, synopses,
// transitions, lyrics and page breaks appear at intervals. Deterministic for
// a given seed.
//
// With --distinct-cues, a crowd script instead: n different cues, one line
// each, in scenes of 100 cues; half are one-word names ("QABCD") and half the
// two-word names they join ("QABCD ZABCD"), so every one-word cue is merged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    std::size_t below(std::size_t n) { return std::size_t(next() % n); }
};

const char* kWords[] = {"harbour", "lamp", "rope", "salt", "window", "ledger", "storm", "engine", "chart", "gull",
                        "kettle", "lantern", "anchor", "stair", "tide", "bell", "coat", "letter", "radio", "coffee",
                        "the", "a", "slowly", "again", "never", "under", "across", "quietly", "before", "until"};
const char* kFirst[] = {"ALBA", "BRAN", "CORA", "DEV", "EMRYS", "FEN", "GWEN", "HAL", "IDA", "JONAH", "KIT", "LORNE",
                        "MAB", "NIALL", "ORLA", "PIP", "QUILL", "ROAN", "SIAN", "TAM"};
const char* kLast[] = {"ASH", "BRACK", "COLE", "DUNN", "EARL", "FROST", "GRAY", "HOLT", "IRWIN", "JUDD"};
const char* kTimes[] = {"DAY", "NIGHT", "DAWN", "DUSK", "CONTINUOUS", "LATER"};

std::string sentence(Rng& r, std::size_t words) {
    std::string s;
    for (std::size_t i = 0; i < words; ++i) {
        std::string w = kWords[r.below(sizeof kWords / sizeof *kWords)];
        if (i == 0) w[0] = char(w[0] - 'a' + 'A');
        if (r.below(25) == 0) w = "*" + w + "*";
        s += (i ? " " : "") + w;
    }
    return s + ".";
}

// Four capital letters for `i` (distinct for i below 26^4).
std::string letters(int i) {
    std::string s;
    for (int k = 0; k < 4; ++k, i /= 26) s.push_back(char('A' + i % 26));
    return s;
}

std::string crowdScript(int cues) {
    std::string out = "Title: Crowd Scene\n\n";
    for (int i = 0; i < cues / 2; ++i) {
        if (i % 50 == 0) out += "INT. HALL " + std::to_string(i / 50) + " - DAY\n\n";
        const std::string first = "Q" + letters(i);
        out += first + "\nHello there, friend.\n\n";
        out += first + " Z" + letters(i) + "\nGood evening.\n\n";
    }
    return out;
}

bool writeFile(const char* path, const std::string& text) {
    FILE* f = std::fopen(path, "wb");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
        std::perror(path);
        return false;
    }
    std::printf("%zu\n", text.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: gen_fountain <out.fountain> [scenes] [characters] [seed]\n"
                             "       gen_fountain <out.fountain> --distinct-cues <n>\n");
        return 2;
    }
    if (argc > 3 && std::string(argv[2]) == "--distinct-cues") return writeFile(argv[1], crowdScript(std::atoi(argv[3]))) ? 0 : 1;
    const int scenes = argc > 2 ? std::atoi(argv[2]) : 5000;
    const int chars = argc > 3 ? std::atoi(argv[3]) : 200;
    Rng r{argc > 4 ? std::uint64_t(std::atoll(argv[4])) : 42u};
    std::vector<std::string> cast;
    for (int i = 0; i < chars; ++i)
        cast.push_back(std::string(kFirst[i % 20]) + " " + kLast[(i / 20) % 10] + (i >= 200 ? " " + std::to_string(i / 200) : ""));
    std::string out = "Title: Benchmark Crossing\nAuthor: gen_fountain\nDraft date: 2026-12-15\n\nFADE IN:\n\n";
    for (int s = 1; s <= scenes; ++s) {
        if (s % 500 == 1) out += "# Act " + std::to_string(s / 500 + 1) + "\n\n= Things change at scene " + std::to_string(s) + ".\n\n";
        if (s % 50 == 0) out += "===\n\n";
        out += std::string(r.below(2) ? "INT. " : "EXT. ") + "PLACE " + std::to_string(r.below(300)) + " - " +
               kTimes[r.below(6)] + "\n\n";
        const std::size_t blocks = 8 + r.below(8);
        for (std::size_t b = 0; b < blocks; ++b) {
            if (r.below(3) == 0) {
                out += sentence(r, 8 + r.below(20));
                if (r.below(10) == 0) out += " [[check this beat]]";
                out += "\n\n";
                continue;
            }
            out += cast[r.below(cast.size())];
            if (r.below(8) == 0) out += " (V.O.)";
            out += "\n";
            if (r.below(5) == 0) out += "(" + std::string(kWords[r.below(20)]) + ")\n";
            out += sentence(r, 4 + r.below(14)) + "\n\n";
        }
        if (s % 40 == 0) out += "~" + sentence(r, 6) + "\n\n";
        if (s % 7 == 0) out += "CUT TO:\n\n";
    }
    out += "> THE END <\n";
    return writeFile(argv[1], out) ? 0 : 1;
}
