// Validators of whole-file records: the analysis run records and the feedback index.
#include <algorithm>
#include <array>
#include <cerrno>
#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "core/dir.h"
#include "core/fs.h"
#include "core/json_record.h"
#include "core/timeutil.h"
#include "feedback/index.h"
#include "validate/schema.h"
#include "validate/validate.h"

namespace validate {

namespace cj = core::json;

namespace {

// The tables from here on describe the objects nested in a run record. kRunRecord refers to them
// by name, so they have to be defined before it.
constexpr std::array<Field, 5> kScopeInfo = {{{"kind", Kind::String},
                                              {"targets", Kind::StringList},
                                              {"computedFromEvents", Kind::Bool},
                                              {"computedFromHash", Kind::Bool},
                                              {"fullAnalysisForced", Kind::Bool}}};
constexpr std::array<Field, 4> kRulesInfo = {{{"ruleset", Kind::String},
                                              {"included", Kind::StringList},
                                              {"excluded", Kind::StringList},
                                              {"executed", Kind::StringList}}};
constexpr std::array<Field, 4> kBudgetInfo = {{{"preset", Kind::String},
                                               {"maxCalls", Kind::Int},
                                               {"maxTokens", Kind::Int},
                                               {"maxLatency", Kind::String}}};
constexpr std::array<Field, 4> kResultInfo = {{{"signalsEmitted", Kind::Int},
                                               {"scopesEvaluated", Kind::StringList},
                                               {"stateHash", Kind::String},
                                               {"hashMatches", Kind::Bool}}};
// Shape of one element of the provenance list in kAIUsageInfo. The required-member loop in
// checkRunRecord covers only top-level members, so it does not ask for this timestamp.
constexpr std::array<Field, 5> kProvenanceEntry = {{{"signalId", Kind::String},
                                                    {"llm", Kind::String},
                                                    {"prompt", Kind::String},
                                                    {"version", Kind::String},
                                                    {"timestamp", Kind::Time}}};
constexpr std::array<Field, 5> kAIUsageInfo = {{{"callsMade", Kind::Int},
                                                {"tokensUsed", Kind::Int},
                                                {"latency", Kind::String},
                                                {"costEstimate", Kind::String},
                                                {"provenance", Kind::ObjectList, kProvenanceEntry}}};
// The first six are the required members, in the order they are reported.
constexpr std::array<Field, 12> kRunRecord = {{
    {"runId", Kind::String},
    {"binaryVersion", Kind::String},
    {"timestamp", Kind::Time},
    {"duration", Kind::String},
    {"trigger", Kind::String},
    {"engine", Kind::String},
    {"scope", Kind::Object, kScopeInfo},
    {"rules", Kind::Object, kRulesInfo},
    {"budget", Kind::Object, kBudgetInfo},
    {"result", Kind::Object, kResultInfo},
    {"warnings", Kind::StringList},
    {"aiUsage", Kind::Object, kAIUsageInfo},
}};

// Tells whether a required member counts as missing: absent, empty text, or a time that does not
// parse or is the zero time. The unsafe reads skip the type check, so v must already be known to
// hold a string. checkRunRecord ensures this by calling only after checkRecord has accepted the
// document.
bool missingValue(const Field& f, const std::optional<cj::Element>& v) {
    if (!v) return true;
    if (f.kind == Kind::Time) {
        auto t = core::parseRfc3339(v->get_string().value_unsafe());
        return !t || t->isZero();
    }
    return v->get_string().value_unsafe().empty();
}

// Adds the problems of one file to r and stops at the first stage that fails: reading, then
// parsing and shape, then required members. A record of the wrong shape therefore gets one error
// and no list of missing members. Every message carries the file name, because all files share one
// result.
void checkRunRecord(const std::string& dir, const std::string& name, ValidationResult& r) {
    auto text = core::readFile(dir + "/" + name, core::kRecordFileLimit);
    if (!text) {
        r.addError(fmt::format("Failed to read {}: {}", name, text.error().message()));
        return;
    }
    cj::Parser parser;
    auto doc = parser.parse(*text);
    // One slot for each row of kRunRecord, at the same index. checkRecord receives only a bare
    // pointer, so the array has to be as long as the table.
    std::array<std::optional<cj::Element>, kRunRecord.size()> found;
    // An empty text means success. Syntax errors and shape errors meet in this one string and are
    // reported with the same wording.
    std::string err = doc ? checkRecord(*doc, kRunRecord, "analysis.RunRecord", found.data()) : doc.error().message();
    if (!err.empty()) {
        r.addError(fmt::format("{}: Invalid JSON: {}", name, err));
        return;
    }
    // Covers runId to engine, the rows at the head of kRunRecord. Moving a row there changes what
    // is demanded, and these rows must stay of kind String or Time, since missingValue reads them
    // as text.
    for (std::size_t i = 0; i < 6; ++i)
        if (missingValue(kRunRecord[i], found[i]))
            r.addError(fmt::format("{}: Missing required field '{}'", name, kRunRecord[i].name));
}

// Names of the entries of `dir` that end in ".json", sorted.
core::Result<std::vector<std::string>> listJsonFiles(const std::string& dir) {
    auto entries = core::listDir(dir);
    if (!entries) return core::fail(entries.error());
    std::vector<std::string> names;
    // Filtering keeps the order listDir gave, which is also the order of the errors in the final
    // result. The names can be moved out because the listing is local.
    for (auto& n : *entries)
        if (n.size() >= 5 && n.ends_with(".json")) names.push_back(std::move(n));
    return names;
}

}  // namespace

// Checks every listed file and gathers the findings in one result, so a bad record does not stop
// the rest. A directory that is absent or cannot be listed is an error, but one without matching
// files only earns a warning.
ValidationResult ValidateAnalysis(const std::string& analysisDir) {
    ValidationResult r;
    struct stat st {};
    // Only a path that does not exist is answered here. Other stat failures, such as a denied
    // permission, go on to the listing, which can report them with its own message.
    if (::stat(analysisDir.c_str(), &st) != 0 && errno == ENOENT) {
        r.addError("Directory does not exist: " + analysisDir);
        return r;
    }
    auto names = listJsonFiles(analysisDir);
    if (!names) {
        r.addError("Failed to list analysis files: " + names.error().message());
        return r;
    }
    if (names->empty()) {
        r.addWarning("No analysis files found");
        return r;
    }
    for (const auto& name : *names) checkRunRecord(analysisDir, name, r);
    return r;
}

// Existence, reading, parsing and decoding each end the check on failure, because the next step
// needs their result. Once the state is decoded the remaining checks all run, so one call can
// report several problems.
ValidationResult ValidateFeedbackIndex(const std::string& path) {
    ValidationResult r;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        r.addError("File does not exist: " + path);
        return r;
    }
    auto text = core::readFile(path);
    if (!text) {
        r.addError("Failed to read file: " + text.error().message());
        return r;
    }
    cj::Parser parser;
    auto doc = parser.parse(*text);
    if (!doc) {
        r.addError("Invalid JSON: " + doc.error().message());
        return r;
    }
    auto state = feedback::decodeFeedbackState(*doc);
    if (!state) {
        r.addError("Invalid JSON: " + state.error().message());
        return r;
    }
    // "signals" must be present and not null; an empty map is fine.
    bool hasSignals = false;
    // The result of matchField is compared with 2, the position of "signals" in this list, so
    // reordering the names would make the check look at another member.
    static constexpr std::array<std::string_view, 4> kNames = {"version", "generatedAt", "signals", "statistics"};
    // Walks the raw object because presence and null are asked of the document itself, not of the
    // decoded state. The unchecked get_object relies on decodeFeedbackState having accepted the
    // document. With repeated members the last one decides: null followed by {} counts as present.
    for (auto [k, v] : cj::Object(doc->get_object().value_unsafe()))
        if (cj::matchField(k, kNames) == 2) hasSignals = !v.is_null();  // a later null empties the map again
    if (state->version.empty()) r.addError("Missing required field 'version'");
    if (state->generatedAt.isZero()) r.addError("Missing required field 'generatedAt'");
    if (!hasSignals) r.addError("Missing required field 'signals'");
    if (state->statistics.total < 0) r.addError("Invalid 'statistics.total' (must be >= 0)");
    // The log beside the index: an index that recorded what it covers and
    // no longer covers the log answers with an older state.
    const auto slash = path.rfind('/');
    // The slash stays with the directory: "a/index.json" gives "a/signals.jsonl", and a path
    // without a slash gives "signals.jsonl" in the current directory.
    const std::string log = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "signals.jsonl";
    // Only Behind is an error; any other coverage answer passes without a remark. This also runs
    // when generatedAt was found to be zero above.
    if (feedback::CheckCoverage(path, state->generatedAt, log) == feedback::Coverage::Behind)
        r.addError("Index is behind signals.jsonl (rebuild it with 'zarno-oru signals rebuild-index')");
    return r;
}

namespace {

// Ties the JSON names to the members of ValidationResult, so renaming a member leaves the output
// as it is. Empty lists of errors or warnings are left out instead of being written as [].
constexpr auto kValidationResultFields = std::to_array<cj::Field<ValidationResult>>({
    cj::boolean<&ValidationResult::valid>("valid"),
    cj::strings<&ValidationResult::errors, cj::EmptyList::Omit>("errors"),
    cj::strings<&ValidationResult::warnings, cj::EmptyList::Omit>("warnings"),
    cj::integer<&ValidationResult::lineCount>("lineCount", cj::Omit::WhenEmpty),
});

}  // namespace

// Output goes through the table alone, so a new member of ValidationResult reaches the JSON only
// once it has a row there.
void writeValidationResult(core::JsonWriter& w, const ValidationResult& r) {
    cj::writeFields(w, kValidationResultFields, r);
}

}  // namespace validate
