// `export report --format pdf` end to end: the PDF is read back with poppler's
// pdftotext and pdfinfo.
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "inspect_fixture.h"

namespace {

using testsupport::readFile;
using testsupport::writeFile;

// A story of three scenes; the signals below name them out of story order.
const char* kPdfStory = R"({"schemaVersion":"1.0.0","story":{"id":"pdf","title":"Le Café des Étoiles",
  "scenes":[{"id":"s1","index":1,"slugline":"INT. KITCHEN - DAY","type":"scene"},
            {"id":"s2","index":2,"slugline":"EXT. ROOFTOP - NIGHT","type":"scene"},
            {"id":"s3","index":3,"slugline":"INT. STATION - DAWN","type":"scene"}],
  "characters":[{"id":"c1","name":"Zoë"}],"locations":[]}})";

// The parts of a signal that the tests vary; detectedLine turns them into a log record, with
// `kind` and `targets` forming its scope. Empty strings and an empty target list are valid values
// and are used as edge cases.
struct Sig {
    std::string id, severity, domain, kind;
    std::vector<std::string> targets;
    std::string message;
};

// Pads the number with zeros to 22 digits after the four-letter prefix, so every identifier has 26
// characters: sigId(12) is "01HQ", twenty zeros and "12". The fixed width keeps one identifier
// from being part of another, so a search for signal 1 cannot match signal 10. The number must not
// be negative.
std::string sigId(int n) {
    std::string digits = std::to_string(n);
    return "01HQ" + std::string(22 - digits.size(), '0') + digits;
}

// One "detected" line; `second` orders the first-seen times.
std::string detectedLine(const Sig& s, int second) {
    // The event identifier is the signal identifier with its first character replaced by "E", so
    // the two differ but stay paired. The time splits `second` into minutes and seconds: 75 gives
    // 10:01:15. From 3600 on the times would repeat and no longer order the signals.
    nlohmann::json rec = {
        {"signalEventId", "E" + s.id.substr(1)},
        {"signalId", s.id},
        {"eventType", "detected"},
        {"timestamp", fmt::format("2024-03-01T10:{:02d}:{:02d}Z", second / 60 % 60, second % 60)},
        {"signal",
         {{"signalId", s.id},
          {"severity", s.severity},
          {"domain", s.domain},
          {"scope", {{"kind", s.kind}, {"targets", s.targets}}},
          {"message", s.message},
          {"provenance", nlohmann::json::object()}}}};
    // The dump escapes line breaks inside a message, so each record stays on one physical line. It
    // throws on invalid UTF-8, so raw bytes cannot be passed through here.
    return rec.dump() + "\n";
}

// What exportPdf learned about one run. After a failed export only the exit code and standard
// error are filled in; the text stays empty and the page count 0.
struct Pdf {
    int exitCode = -1;
    std::string err, text;
    int pages = 0;
};

// Runs the export into <root>/r.pdf and reads it back.
Pdf exportPdf(const inspectfixture::Project& p, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"export", "report", "--format", "pdf", "--out", p.path("r.pdf")};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = p.run(args);
    Pdf out;
    out.exitCode = r.exitCode;
    out.err = r.err;
    // With --out the document goes to the file, so standard output must be empty whether the
    // export succeeds or fails.
    EXPECT_EQ(r.out, "");
    // After a failure there may be no file to read back, so the poppler tools are not started and
    // the caller judges the exit code.
    if (r.exitCode != 0) return out;
    // The final "-" sends the extracted text to standard output. UTF-8 is requested so that
    // accented and CJK text compares byte for byte with the literals in the tests.
    auto text = testsupport::run({"/usr/bin/pdftotext", "-enc", "UTF-8", p.path("r.pdf"), "-"});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    out.text = text.out;
    auto info = testsupport::run({"/usr/bin/pdfinfo", p.path("r.pdf")});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    // Skips the six characters of "Pages:"; stoi then passes over the padding blanks before the
    // number. Without such a line the count stays 0, which the page checks reject.
    if (auto pos = info.out.find("Pages:"); pos != std::string::npos) out.pages = std::stoi(info.out.substr(pos + 6));
    return out;
}

// Text without any white space, so that wrapped lines compare with the original.
std::string squash(std::string_view s) {
    // Drops ASCII white space only, byte by byte, so multi-byte UTF-8 characters stay whole. Both
    // sides of a comparison must be in this form: "Signal 1: X" is found as "Signal1:X".
    std::string out;
    for (char c : s)
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != '\f') out.push_back(c);
    return out;
}

// Replaces the whole log. The position in the vector becomes the second of the first-seen time, so
// the vector order is the first-seen order that the report numbers signals by.
void writeLog(const inspectfixture::Project& p, const std::vector<Sig>& sigs) {
    std::string log;
    for (std::size_t i = 0; i < sigs.size(); ++i) log += detectedLine(sigs[i], static_cast<int>(i));
    writeFile(p.path(".zarno/signals.jsonl"), log);
}

TEST(ExportPdf, ReportReadsBackWithEverySignalGroupedByScene) {
    inspectfixture::Project p(false);
    writeFile(p.path("story/story.json"), kPdfStory);
    // First-seen order: s3's signal, a character signal, then s1's.
    const std::vector<Sig> sigs = {
        {sigId(1), "high", "pacing", "scene", {"s3"}, "Scene is too dense for its length"},
        {sigId(2), "low", "character", "character", {"c1"}, "Zoë disappears for 40 scenes"},
        {sigId(3), "medium", "dialogue", "scene", {"s2", "s1"}, "Dialogue outweighs action 12 to 1"},
    };
    writeLog(p, sigs);
    auto pdf = exportPdf(p);
    ASSERT_EQ(pdf.exitCode, 0) << pdf.err;
    EXPECT_EQ(pdf.err, "");
    const std::string text = squash(pdf.text);
    for (const char* expected : {"OruReport", "Project:LeCafédesÉtoiles", "TotalSignals:3", "BySeverity", "ByDomain",
                                 "ByState", "SignalsperScene", "State:detected", "Severity:high", "Domain:pacing",
                                 "EventCount:1", "Scope:scene", "Scope:character", "Nottiedtoascene"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << pdf.text;
    // The number follows the first-seen time, not the place in the list: the s3 signal is number 1
    // although the list shows it after number 3.
    for (std::size_t i = 0; i < sigs.size(); ++i) {
        EXPECT_NE(text.find(squash(fmt::format("Signal {}: {}", i + 1, sigs[i].id))), std::string::npos) << sigs[i].id;
        EXPECT_NE(text.find(squash("Message: " + sigs[i].message)), std::string::npos) << sigs[i].message;
    }
    EXPECT_NE(text.find("FirstSeen:2024-03-01T10:00:00Z"), std::string::npos);
    // The list follows the story: scene 1 (holding signal 3, its first scene in
    // story order), then scene 3, then the signals not tied to a scene.
    const auto list = text.find("SignalsScene1:");  // the list's heading and its first group
    // The searches start at the list's heading because the scenes also appear earlier, in the part
    // with the signals per scene. Without the offset they could find that part and say nothing
    // about the list.
    const auto scene1 = text.find("Scene1:INT.KITCHEN-DAY", list);
    const auto scene3 = text.find("Scene3:INT.STATION-DAWN", list);
    const auto loose = text.find("Nottiedtoascene", list);
    // These must come before the order checks: npos is the largest position, so a missing "Not
    // tied to a scene" heading would otherwise pass as coming last.
    ASSERT_NE(list, std::string::npos) << pdf.text;
    ASSERT_NE(scene1, std::string::npos) << pdf.text;
    ASSERT_NE(scene3, std::string::npos) << pdf.text;
    ASSERT_NE(loose, std::string::npos) << pdf.text;
    EXPECT_LT(scene1, scene3);
    EXPECT_LT(scene3, loose);
    // Signal 3 names s2 before s1 but must stand between the headings of scene 1 and scene 3, so
    // the story order decides and not the order of its targets.
    EXPECT_LT(text.find(sigId(3), scene1), scene3);
    // This is the first occurrence after the list's heading, so the character signal is not listed
    // under any scene before the loose group.
    EXPECT_GT(text.find(sigId(2), list), loose);
    // Only signal 3 names s2, and it is already placed under scene 1, so scene 2 has nothing left
    // to list.
    EXPECT_EQ(text.find("Scene2:EXT.ROOFTOP", list), std::string::npos) << "a scene without signals is not listed";
}

// Without --out, and with "-out -", the document itself goes to standard output and standard error
// stays empty, so the result can be piped.
TEST(ExportPdf, WritesToStandardOutputAndEveryWayOfAskingSelectsPdf) {
    inspectfixture::Project p;
    for (std::vector<std::string> args : {std::vector<std::string>{"export", "report", "--format", "pdf"},
                                          {"export", "report", "-format", "pdf"},
                                          {"export", "report", "--format=pdf", "-out", "-"}}) {
        auto r = p.run(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The header must be the very first bytes, with no message printed before it; the end
        // marker shows that the document was written through to its trailer.
        EXPECT_TRUE(r.out.starts_with("%PDF-")) << testing::PrintToString(args);
        EXPECT_NE(r.out.rfind("%%EOF"), std::string::npos);
    }
    // The flag given as "md" wins over the project-level "--format pdf".
    auto md = p.run({"export", "report", "-format", "md", "--format", "pdf"});
    EXPECT_EQ(md.exitCode, 0);
    EXPECT_TRUE(md.out.starts_with("# Oru Report\n")) << md.out;
}

TEST(ExportPdf, PagesGrowWithTheSignals) {
    // Builds a new project for each call, so the runs with 3 and 300 signals share nothing, and
    // returns the page count reported by pdfinfo.
    auto pagesFor = [](int n) {
        inspectfixture::Project p(false);
        writeFile(p.path("story/story.json"), kPdfStory);
        std::vector<Sig> sigs;
        const char* scenes[] = {"s1", "s2", "s3"};
        // Severities alternate and the scenes repeat as s1, s2, s3, so neighbours in time belong
        // to different scenes and the report has to regroup them. With 300 signals each scene gets
        // 100.
        for (int i = 0; i < n; ++i)
            sigs.push_back({sigId(i + 1), i % 2 ? "low" : "high", "pacing", "scene", {scenes[i % 3]},
                            fmt::format("Signal number {} has a message long enough to wrap once the page is narrow "
                                        "enough to need it, which it is",
                                        i)});
        writeLog(p, sigs);
        auto pdf = exportPdf(p);
        EXPECT_EQ(pdf.exitCode, 0) << pdf.err;
        const std::string text = squash(pdf.text);
        // Finding the last signal shows that the list was not cut off when it ran over many pages.
        EXPECT_NE(text.find(squash(fmt::format("Signal {}: {}", n, sigId(n)))), std::string::npos) << "last signal of " << n;
        // The count from pdfinfo must also appear as a printed number, which ties the numbering in
        // the text to the real number of pages.
        EXPECT_NE(text.find(squash(fmt::format("Page {}", pdf.pages))), std::string::npos) << "numbered pages";
        return pdf.pages;
    };
    const int few = pagesFor(3), many = pagesFor(300);
    EXPECT_GE(few, 1);
    // The report has a fixed part that does not grow with the signals, so a hundredfold increase
    // is only required to give more than ten times the pages.
    EXPECT_GT(many, few * 10);
}

// Rules word many findings alike: every signal shows its message, however
// often the same text comes back, in blocks that fit and in blocks that flow
// over a page.
TEST(ExportPdf, RepeatedMessagesShowForEverySignal) {
    inspectfixture::Project p(false);
    writeFile(p.path("story/story.json"), kPdfStory);
    std::string longText;
    // Each round adds 16 characters, so the text has 8000 before its closing "long-said".
    for (int i = 0; i < 500; ++i) longText += "again and again ";  // taller than a page
    const std::vector<std::string> messages = {"twice-said", "thrice-said", longText + "long-said"};
    std::vector<Sig> sigs;
    int n = 0;
    const char* scenes[] = {"s1", "s2", "s3"};
    for (int round = 0; round < 3; ++round)
        for (std::size_t m = 0; m < messages.size(); ++m) {
            // The two skips give each message its own count. Round 0 writes the first two
            // messages, round 1 all three and round 2 the last two, which makes seven signals:
            // two, three and two of each.
            if (m == 0 && round == 2) continue;  // "twice-said" only twice
            if (m == 2 && round == 0) continue;  // the long one twice as well
            ++n;
            // Adding the round shifts the scene, so a repeated message returns under another one:
            // "thrice-said" lands in s2, s3 and then s1.
            sigs.push_back({sigId(n), "high", "pacing", "scene", {scenes[(round + m) % 3]}, messages[m]});
        }
    // The eighth signal has no target, so a message that occurs once is also checked outside the
    // scene groups.
    sigs.push_back({sigId(++n), "low", "pacing", "story", {}, "said-once"});
    writeLog(p, sigs);
    auto pdf = exportPdf(p);
    ASSERT_EQ(pdf.exitCode, 0) << pdf.err;
    const std::string text = squash(pdf.text);
    // Counts matches in the squashed text, so a line wrap within a message does not hide it. The
    // needles must therefore be written without spaces.
    auto occurrences = [&](const std::string& needle) {
        int count = 0;
        for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++count;
        return count;
    };
    EXPECT_EQ(occurrences("Message:twice-said"), 2);
    EXPECT_EQ(occurrences("Message:thrice-said"), 3);
    // Joins the last word of the repeated text to the ending, so a match proves that the end of
    // the long message was printed and not only its beginning.
    EXPECT_EQ(occurrences("againlong-said"), 2);
    EXPECT_EQ(occurrences("Message:said-once"), 1);
    for (int i = 1; i <= n; ++i) EXPECT_NE(text.find(sigId(i)), std::string::npos) << i;
}

// All the texts go into one log and one export, so a single text that stops the renderer fails the
// whole test. The marker of each case then shows which text did not arrive.
TEST(ExportPdf, HostileTextsRender) {
    inspectfixture::Project p(false);
    writeFile(p.path("story/story.json"), kPdfStory);
    struct Case {
        const char* name;
        std::string message;
        std::string marker;  // must appear in the text read back ("" for none)
    };
    // A marker is a piece that must survive even where the rest has no glyph or is reordered, as
    // with control characters and right-to-left text. The NUL is appended as a string of its own
    // because a literal converted from a C string would end at it.
    const Case cases[] = {
        {"very long word", "long-" + std::string(6000, 'w') + "-end", "-end"},
        {"very long text over pages", [] {
             std::string s;
             // Each round adds 21 bytes, so the message has 52500 bytes plus the 17 of its ending
             // and leaves room for the rest of the record below 65536. Raising the count much
             // further would break the limit.
             for (int i = 0; i < 2500; ++i) s += "paragraph words flow ";  // within the log's 64 KiB line limit
             return s + "flowed-to-the-end";
         }(), "flowed-to-the-end"},
        {"right to left", "rtl-marker שלום עולם مرحبا بالعالم", "rtl-marker"},
        {"bidi overrides", "bidi-marker \u202Eevil\u202C \u2066isolate", "bidi-marker"},
        {"control characters", std::string("ctl-marker \x01\x02\x1b[31m bell\x07 nul") + std::string(1, '\0') + " del\x7f",
         "ctl-marker"},
        {"replaced invalid UTF-8", "bad-bytes \uFFFD\uFFFD done", "bad-bytes"},
        {"CJK", "漢字かなカナ한국어", "漢字かなカナ한국어"},  // Chinese, Japanese and Korean glyphs
        {"accents and combining marks", "Ame\u0301lie Ærøskøbing Z\u0303a\u0308lgo", "Ærøskøbing"},
        {"emoji and astral planes", "emoji-marker 🎬🎭 𝔘𝔫𝔦", "emoji-marker"},
        {"line breaks", "first line\nsecond line\r\n\tthird", "secondline"},
        {"empty", "", ""},
    };
    std::vector<Sig> sigs;
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        sigs.push_back({sigId(n), "high", "dialogue", "scene", {"s1"}, c.message});
    }
    // Hostile names where the charts and headings show them.
    sigs.push_back({sigId(++n), std::string(300, 'S'), "domain-" + std::string(400, 'd'), "scene",
                    {"s-unknown-" + std::string(200, 'x')}, "odd names"});
    // Severity, domain, kind and targets are all empty, so the charts and headings must cope with
    // names of no length.
    sigs.push_back({sigId(++n), "", "", "", {}, "no content"});
    writeLog(p, sigs);
    // A raw invalid byte in the log as well: the reader replaces or skips it, never the renderer's problem.
    std::string log = readFile(p.path(".zarno/signals.jsonl"));
    // The record is first written with an ASCII word, because the JSON library refuses to write
    // invalid UTF-8. Its second is higher than any that writeLog used, so this signal is the last
    // by first-seen time.
    log += detectedLine({sigId(++n), "low", "pacing", "scene", {"s2"}, "raw-bytes PLACEHOLDER"}, n);
    // Swaps the 11 letters of the placeholder for bytes that are not UTF-8: two that can never
    // occur in it, and a lead byte followed by "(" instead of a continuation byte.
    log.replace(log.find("PLACEHOLDER"), 11, "\xff\xfe\xc3(");
    writeFile(p.path(".zarno/signals.jsonl"), log);

    auto pdf = exportPdf(p);
    ASSERT_EQ(pdf.exitCode, 0) << pdf.err;
    const std::string text = squash(pdf.text);
    for (const auto& c : cases) {
        // An empty marker is found in any text, so checking it would prove nothing; for that case
        // the successful export is the check.
        if (!c.marker.empty()) {
            EXPECT_NE(text.find(squash(c.marker)), std::string::npos) << c.name;
        }
    }
    EXPECT_NE(text.find("oddnames"), std::string::npos);
    EXPECT_NE(text.find("nocontent"), std::string::npos);
    EXPECT_GT(pdf.pages, 3);  // the long text flowed over pages
}

// The story supplies only titles, headings and order, so a broken one costs a warning and not the
// report: the exit code stays 0.
TEST(ExportPdf, UnreadableStoryWarnsAndStillRenders) {
    inspectfixture::Project p;
    writeFile(p.path("story/story.json"), "{not json");
    auto pdf = exportPdf(p);
    ASSERT_EQ(pdf.exitCode, 0) << pdf.err;
    EXPECT_TRUE(pdf.err.starts_with("Warning: scenes are listed in the order the signals name them: ")) << pdf.err;
    // Without the story there is no slugline to show, so the heading falls back to the scene's
    // identifier.
    EXPECT_NE(squash(pdf.text).find("Scene1:s1"), std::string::npos) << pdf.text;
}

TEST(ExportPdf, Failures) {
    inspectfixture::Project p;
    testsupport::TempDir outside;
    // The first two rows fail when the file is opened. /dev/full opens normally and fails only on
    // writing, which gives the other message. All three exit with 3, against 2 when there is no
    // project.
    const inspectfixture::FailureCase cases[] = {
        {"output path not creatable",
         {"export", "report", "--format", "pdf", "--out", outside / "no/such/dir/r.pdf", "--project", p.root}, 3,
         "Error: failed to create output file: open " + (outside / "no/such/dir/r.pdf") + ": no such file or directory\n"},
        {"output is a directory", {"export", "report", "-format", "pdf", "--out", outside.path(), "--project", p.root}, 3,
         "Error: failed to create output file: open " + outside.path() + ": is a directory\n"},
        {"output not writable", {"export", "report", "--format", "pdf", "--out", "/dev/full", "--project", p.root}, 3,
         "Error: failed to write output: write /dev/full: no space left on device\n"},
        {"no project", {"export", "report", "--format", "pdf"}, 2, inspectfixture::kNoProject},
    };
    inspectfixture::expectFailures(p, outside.path(), cases);
}

TEST(ExportPdf, NoUsableFontIsAClearErrorAndCreatesNoFile) {
    inspectfixture::Project p;
    testsupport::TempDir fonts;
    // A fontconfig setup without any font directory.
    writeFile(fonts / "fonts.conf", "<?xml version=\"1.0\"?>\n<fontconfig><cachedir>" + (fonts / "cache") +
                                        "</cachedir></fontconfig>\n");
    // FONTCONFIG_FILE replaces the system's font setup with the empty one, and the home and cache
    // directories move into the temporary directory, so fonts installed on the machine cannot be
    // found by another route.
    auto r = testsupport::run({testsupport::programPath(), "export", "report", "--format", "pdf", "--out", p.path("r.pdf"),
                               "--project", p.root},
                              "", {{"FONTCONFIG_FILE", fonts / "fonts.conf"}, {"HOME", fonts.path()}, {"XDG_CACHE_HOME", fonts / "cache"}});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: failed to render PDF report: no usable font: "), std::string::npos) << r.err;
    // The failure must come before the output file is created; otherwise an empty or partial r.pdf
    // would be left behind.
    EXPECT_FALSE(std::filesystem::exists(p.path("r.pdf")));
}

}  // namespace
