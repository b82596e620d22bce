// The printable report of a project's feedback: a PDF with the statistics,
// bar charts (signals by severity, domain and state, and per scene in story
// order) and every signal grouped by scene.
//
// The renderer takes plain data, so anything that can fill a ReportData can
// print one; fromIndex (build.h) fills it from the feedback index and the story.
// Texts are drawn with the system's fonts (fontconfig through pango); text that
// no font covers shows as boxes rather than failing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace report {

// One count of a statistic ("high": 12).
struct Count {
    std::string name;
    std::int64_t count = 0;
};

// A scene of the story, in story order.
struct Scene {
    std::string id;
    std::string title;  // slugline or title; may be empty
};

// One signal as the Markdown report prints it; the times are RFC 3339 texts.
struct Signal {
    std::int64_t number = 0;  // position in first-seen order, from 1
    std::string signalId;
    std::string state;
    std::string severity;
    std::string domain;
    std::string message;
    std::string firstSeen;
    std::string lastEvent;
    std::int64_t eventCount = 0;
    std::string scopeKind;  // printed only when not empty
    std::string scene;      // the scene it is listed under; empty when not tied to a scene
    std::string noLongerDetected;  // why it is no longer detected; empty for a current signal
};

// The writer's statistics of the story (stats/stats.h), drawn as charts.
struct WriterStats {
    struct Bar {
        std::string name;
        double value = 0;
    };
    struct SceneBar {
        double pages = 0;
        std::string dayNight;  // "day", "night", "other"
        int dialogueLines = 0, actionLines = 0;
    };
    bool present = false;
    int pageCount = 0;
    double pages = 0, runningMinutes = 0;
    std::vector<SceneBar> scenes;  // story order
    std::vector<Bar> characters;   // pages of their speeches, most first
    std::vector<Bar> places;       // pages by INT, EXT, INT/EXT, other
    std::vector<Bar> locations;    // pages, most first
    std::vector<Bar> pairs;        // scenes shared by two speaking characters
};

struct ReportData {
    std::string title = "Oru Report";
    std::string projectName;
    std::string generatedAt;  // the index time
    std::int64_t total = 0;
    std::vector<Count> byState, bySeverity, byDomain;  // empty lists are left out
    std::vector<Scene> scenes;                         // story order
    std::vector<Signal> signals;                       // first-seen order
    // Signals no longer detected: listed apart after the others, and counted
    // in none of the statistics and charts.
    std::vector<Signal> noLongerDetected;
    WriterStats writer;                                // drawn when present
};

// Receives the PDF bytes in order; returning false stops the rendering with an error.
using Sink = std::function<bool(std::string_view)>;

// Checks that fontconfig offers at least one usable font. Error:
// "no usable font: <why>".
[[nodiscard]] core::Status CheckFonts();

// Renders the report as a PDF (A4, numbered pages) into `sink`. Nothing reaches
// the sink before the fonts have been checked. Errors: "no usable font: <why>",
// "failed to write PDF: <cairo's status text>".
[[nodiscard]] core::Status WritePdf(const ReportData& data, const Sink& sink);

}  // namespace report
