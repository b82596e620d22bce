/*
 * Turns a RunRecord into JSON text and back, and stores it as a file named after its run id. One
 * constexpr table per struct lists the members, and both directions walk the same tables, so a
 * key, its type and its omission rule cannot drift apart between writer and decoder. The tables
 * refer to each other by address as template arguments, so a nested table has to be declared above
 * the one that uses it. The file-writing overload checks the id, creates the directory, serializes
 * in memory through the other overload, and only then touches the record file.
 */
#include "analysis/run_record.h"

#include "core/flags.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/json_read.h"
#include "core/json_record.h"
#include "core/try.h"
#include "project/paths.h"

namespace analysis {

namespace cj = core::json;
using cj::Element;

namespace {

// Each record's members, declared once for the writer and the decoder.

constexpr auto kScopeFields = std::to_array<cj::Field<ScopeInfo>>({
    cj::text<&ScopeInfo::kind>("kind"),
    cj::strings<&ScopeInfo::targets>("targets"),
    cj::boolean<&ScopeInfo::computedFromEvents>("computedFromEvents"),
    cj::boolean<&ScopeInfo::computedFromHash>("computedFromHash"),
    cj::boolean<&ScopeInfo::fullAnalysisForced>("fullAnalysisForced"),
});
static_assert(cj::distinctNames(kScopeFields));

// An empty list has three possible forms in these records: left out (`Omit`), null (`AsNull`), or
// [] when no option is given, as for the scope's targets. With no ruleset, no filters and no
// enabled group, the whole object is {"executed": null}.
constexpr auto kRulesFields = std::to_array<cj::Field<RulesInfo>>({
    cj::text<&RulesInfo::ruleset>("ruleset", cj::Omit::WhenEmpty),
    cj::strings<&RulesInfo::included, cj::EmptyList::Omit>("included"),
    cj::strings<&RulesInfo::excluded, cj::EmptyList::Omit>("excluded"),
    cj::strings<&RulesInfo::executed, cj::EmptyList::AsNull>("executed"),
});
static_assert(cj::distinctNames(kRulesFields));

// A zero limit is not written, so a reader cannot tell it from one that was never set: an empty
// preset, 10 calls, 0 tokens and "5s" give {"maxCalls":10,"maxLatency":"5s"}.
constexpr auto kBudgetFields = std::to_array<cj::Field<BudgetInfo>>({
    cj::text<&BudgetInfo::preset>("preset", cj::Omit::WhenEmpty),
    cj::integer<&BudgetInfo::maxCalls>("maxCalls", cj::Omit::WhenEmpty),
    cj::integer<&BudgetInfo::maxTokens>("maxTokens", cj::Omit::WhenEmpty),
    cj::text<&BudgetInfo::maxLatency>("maxLatency", cj::Omit::WhenEmpty),
});
static_assert(cj::distinctNames(kBudgetFields));

// A count of 0 signals is still written, while `hashMatches` appears only when true. A missing key
// therefore reads back as false, the struct's default.
constexpr auto kResultFields = std::to_array<cj::Field<ResultInfo>>({
    cj::integer<&ResultInfo::signalsEmitted>("signalsEmitted"),
    cj::strings<&ResultInfo::scopesEvaluated, cj::EmptyList::AsNull>("scopesEvaluated"),
    cj::text<&ResultInfo::stateHash>("stateHash", cj::Omit::WhenEmpty),
    cj::boolean<&ResultInfo::hashMatches>("hashMatches", cj::Omit::WhenEmpty),
});
static_assert(cj::distinctNames(kResultFields));

constexpr auto kProvenanceFields = std::to_array<cj::Field<ProvenanceEntry>>({
    cj::text<&ProvenanceEntry::signalId>("signalId"),
    cj::text<&ProvenanceEntry::llm>("llm"),
    cj::text<&ProvenanceEntry::prompt>("prompt"),
    cj::text<&ProvenanceEntry::version>("version"),
    cj::timeText<&ProvenanceEntry::timestamp>("timestamp"),
});
static_assert(cj::distinctNames(kProvenanceFields));

constexpr auto kAIUsageFields = std::to_array<cj::Field<AIUsageInfo>>({
    cj::integer<&AIUsageInfo::callsMade>("callsMade"),
    cj::integer<&AIUsageInfo::tokensUsed>("tokensUsed"),
    cj::text<&AIUsageInfo::latency>("latency"),
    cj::text<&AIUsageInfo::costEstimate>("costEstimate", cj::Omit::WhenEmpty),
    cj::records<&kProvenanceFields, &AIUsageInfo::provenance>("provenance"),
});
static_assert(cj::distinctNames(kAIUsageFields));

// The order here is the order of the keys in the output, so moving an entry changes the text of
// each new record. An unset budget or AI usage writes no key at all.
constexpr auto kRecordFields = std::to_array<cj::Field<RunRecord>>({
    cj::text<&RunRecord::runId>("runId"),
    cj::text<&RunRecord::binaryVersion>("binaryVersion"),
    cj::timeText<&RunRecord::timestamp>("timestamp"),
    cj::text<&RunRecord::duration>("duration"),
    cj::text<&RunRecord::trigger>("trigger"),
    cj::text<&RunRecord::engine>("engine"),
    cj::record<&kScopeFields, &RunRecord::scope>("scope"),
    cj::record<&kRulesFields, &RunRecord::rules>("rules"),
    cj::optionalRecord<&kBudgetFields, &RunRecord::budget>("budget"),
    cj::record<&kResultFields, &RunRecord::result>("result"),
    cj::strings<&RunRecord::warnings, cj::EmptyList::Omit>("warnings"),
    cj::optionalRecord<&kAIUsageFields, &RunRecord::aiUsage>("aiUsage"),
});
static_assert(cj::distinctNames(kRecordFields));

}  // namespace

std::string generateRunId() { return core::newUlid(); }

// Joins the kind and its targets: "scene" with s1 and s2 becomes "scene:s1,s2", and "story"
// without targets stays "story". Targets are appended as they are, without escaping; the separate
// values are kept in ScopeInfo::targets.
std::string scopeEvaluatedText(std::string_view kind, const std::vector<std::string>& targets) {
    std::string out(kind);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        out.push_back(i == 0 ? ':' : ',');
        out.append(targets[i]);
    }
    return out;
}

void writeRunRecord(core::JsonWriter& w, const RunRecord& r) { cj::writeFields(w, kRecordFields, r); }

core::Result<RunRecord> decodeRunRecord(std::string_view text) {
    cj::Parser parser;
    auto doc = parser.parse(text);
    if (!doc) return core::fail(doc.error());
    // Decoding fills in a default-constructed record, so a key that is absent from the text keeps
    // the default from the struct. The name "RunRecord" stands in for the field path when the
    // top-level value is not an object.
    RunRecord r;
    TRY(cj::decodeRecord(*doc, "RunRecord", kRecordFields, r));
    return r;
}

core::Status writeRunRecord(const std::string& projectPath, const RunRecord& r) {
    // The run id becomes a file name: it must be one plain component, so that a
    // caller-supplied id can never write outside the analysis directory.
    if (!project::isPlainComponent(r.runId))
        return core::fail("failed to write analysis run record: run id " + core::quote(r.runId) +
                          " is not a single file name");
    const project::Paths paths(projectPath);
    // This comes after the id check, so a refused id does not even create the directory. A
    // directory left by an earlier run is no error.
    if (auto st = core::makeDirs(paths.runsDir()); !st)
        return core::fail(core::Error::wrap("failed to create analysis directory", st.error()));
    core::JsonWriter w(2);
    writeRunRecord(w, r);
    // The text is complete in memory and checked before the file is written, so a value that JSON
    // cannot express leaves an earlier record of the same id as it was.
    if (!w.ok()) return core::fail("failed to marshal analysis run record: json: unsupported value");
    if (auto st = core::writeFileAtomic(paths.runRecord(r.runId), w.str()); !st)
        return core::fail(core::Error::wrap("failed to write analysis run record", st.error()));
    return {};
}

}  // namespace analysis
