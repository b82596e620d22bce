#include "analysis/run_record.h"

#include <array>

#include "core/flags.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/json_members.h"
#include "core/json_read.h"

namespace analysis {

namespace cj = core::json;
using cj::Element;

namespace {

// A member whose value has the right JSON type but cannot be read (a time text
// that is not a time).
struct BadValue : std::exception {
    std::string text;
    explicit BadValue(std::string t) : text(std::move(t)) {}
};

void writeTime(core::JsonWriter& w, std::string_view key, const core::Time& t) {
    w.member(key, core::formatRfc3339Nano(t));
}

using core::optInt;
using core::optList;
using core::optString;

void writeProvenance(core::JsonWriter& w, const ProvenanceEntry& p) {
    w.beginObject();
    w.member("signalId", p.signalId);
    w.member("llm", p.llm);
    w.member("prompt", p.prompt);
    w.member("version", p.version);
    writeTime(w, "timestamp", p.timestamp);
    w.endObject();
}

// Decoding.

void readTime(Element e, std::string_view field, core::Time& out) {
    std::string text;
    if (!cj::readString(e, field, text)) return;
    auto t = core::parseRfc3339(text);
    if (!t) throw BadValue(t.error().message());
    out = *t;
}

template <typename F>
void forMembers(Element e, std::string_view field, F&& each) {
    cj::Object obj;
    if (!cj::asObject(e, field, obj)) return;
    for (auto [k, v] : obj) each(k, v);
}

constexpr std::array<std::string_view, 5> kScopeFields = {"kind", "targets", "computedFromEvents", "computedFromHash",
                                                          "fullAnalysisForced"};

void decodeScope(Element e, ScopeInfo& out) {
    forMembers(e, "scope", [&](std::string_view k, Element v) {
        switch (cj::matchField(k, kScopeFields)) {
            case 0: cj::readString(v, "scope.kind", out.kind); break;
            case 1: cj::readStringList(v, "scope.targets", out.targets); break;
            case 2: cj::readBool(v, "scope.computedFromEvents", out.computedFromEvents); break;
            case 3: cj::readBool(v, "scope.computedFromHash", out.computedFromHash); break;
            case 4: cj::readBool(v, "scope.fullAnalysisForced", out.fullAnalysisForced); break;
            default: break;
        }
    });
}

constexpr std::array<std::string_view, 4> kRulesFields = {"ruleset", "included", "excluded", "executed"};

void decodeRules(Element e, RulesInfo& out) {
    forMembers(e, "rules", [&](std::string_view k, Element v) {
        switch (cj::matchField(k, kRulesFields)) {
            case 0: cj::readString(v, "rules.ruleset", out.ruleset); break;
            case 1: cj::readStringList(v, "rules.included", out.included); break;
            case 2: cj::readStringList(v, "rules.excluded", out.excluded); break;
            case 3: cj::readStringList(v, "rules.executed", out.executed); break;
            default: break;
        }
    });
}

constexpr std::array<std::string_view, 4> kBudgetFields = {"preset", "maxCalls", "maxTokens", "maxLatency"};

void decodeBudget(Element e, std::optional<BudgetInfo>& out) {
    if (e.is_null()) return;
    if (!out) out.emplace();
    forMembers(e, "budget", [&](std::string_view k, Element v) {
        switch (cj::matchField(k, kBudgetFields)) {
            case 0: cj::readString(v, "budget.preset", out->preset); break;
            case 1: cj::readInt(v, "budget.maxCalls", out->maxCalls); break;
            case 2: cj::readInt(v, "budget.maxTokens", out->maxTokens); break;
            case 3: cj::readString(v, "budget.maxLatency", out->maxLatency); break;
            default: break;
        }
    });
}

constexpr std::array<std::string_view, 4> kResultFields = {"signalsEmitted", "scopesEvaluated", "stateHash",
                                                           "hashMatches"};

void decodeResult(Element e, ResultInfo& out) {
    forMembers(e, "result", [&](std::string_view k, Element v) {
        switch (cj::matchField(k, kResultFields)) {
            case 0: cj::readInt(v, "result.signalsEmitted", out.signalsEmitted); break;
            case 1: cj::readStringList(v, "result.scopesEvaluated", out.scopesEvaluated); break;
            case 2: cj::readString(v, "result.stateHash", out.stateHash); break;
            case 3: cj::readBool(v, "result.hashMatches", out.hashMatches); break;
            default: break;
        }
    });
}

constexpr std::array<std::string_view, 5> kProvenanceFields = {"signalId", "llm", "prompt", "version", "timestamp"};

void decodeProvenance(Element e, ProvenanceEntry& out) {
    forMembers(e, "aiUsage.provenance", [&](std::string_view k, Element v) {
        switch (cj::matchField(k, kProvenanceFields)) {
            case 0: cj::readString(v, "aiUsage.provenance.signalId", out.signalId); break;
            case 1: cj::readString(v, "aiUsage.provenance.llm", out.llm); break;
            case 2: cj::readString(v, "aiUsage.provenance.prompt", out.prompt); break;
            case 3: cj::readString(v, "aiUsage.provenance.version", out.version); break;
            case 4: readTime(v, "aiUsage.provenance.timestamp", out.timestamp); break;
            default: break;
        }
    });
}

constexpr std::array<std::string_view, 5> kAIUsageFields = {"callsMade", "tokensUsed", "latency", "costEstimate",
                                                            "provenance"};

void decodeAIUsage(Element e, std::optional<AIUsageInfo>& out) {
    if (e.is_null()) return;
    if (!out) out.emplace();
    forMembers(e, "aiUsage", [&](std::string_view k, Element v) {
        switch (cj::matchField(k, kAIUsageFields)) {
            case 0: cj::readInt(v, "aiUsage.callsMade", out->callsMade); break;
            case 1: cj::readInt(v, "aiUsage.tokensUsed", out->tokensUsed); break;
            case 2: cj::readString(v, "aiUsage.latency", out->latency); break;
            case 3: cj::readString(v, "aiUsage.costEstimate", out->costEstimate); break;
            case 4: {
                out->provenance.clear();
                if (v.is_null()) break;
                if (!v.is_array()) cj::typeError(v, "aiUsage.provenance", "array");
                const auto items = v.get_array().value_unsafe();
                for (Element item : items) {
                    ProvenanceEntry p;
                    decodeProvenance(item, p);
                    out->provenance.push_back(std::move(p));
                }
                break;
            }
            default: break;
        }
    });
}

constexpr std::array<std::string_view, 12> kRecordFields = {"runId",  "binaryVersion", "timestamp", "duration",
                                                            "trigger", "engine",       "scope",     "rules",
                                                            "budget", "result",        "warnings",  "aiUsage"};

void decodeRecord(Element e, RunRecord& out) {
    forMembers(e, "RunRecord", [&](std::string_view k, Element v) {
        switch (cj::matchField(k, kRecordFields)) {
            case 0: cj::readString(v, "runId", out.runId); break;
            case 1: cj::readString(v, "binaryVersion", out.binaryVersion); break;
            case 2: readTime(v, "timestamp", out.timestamp); break;
            case 3: cj::readString(v, "duration", out.duration); break;
            case 4: cj::readString(v, "trigger", out.trigger); break;
            case 5: cj::readString(v, "engine", out.engine); break;
            case 6: decodeScope(v, out.scope); break;
            case 7: decodeRules(v, out.rules); break;
            case 8: decodeBudget(v, out.budget); break;
            case 9: decodeResult(v, out.result); break;
            case 10: cj::readStringList(v, "warnings", out.warnings); break;
            case 11: decodeAIUsage(v, out.aiUsage); break;
            default: break;
        }
    });
}

// A run id becomes a file name: it must be one plain component, so that a
// caller-supplied id can never write outside the analysis directory.
bool plainComponent(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string GenerateRunID() { return core::newUlid(); }

std::string scopeEvaluatedText(std::string_view kind, const std::vector<std::string>& targets) {
    std::string out(kind);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        out.push_back(i == 0 ? ':' : ',');
        out.append(targets[i]);
    }
    return out;
}

void writeRunRecord(core::JsonWriter& w, const RunRecord& r) {
    w.beginObject();
    w.member("runId", r.runId);
    w.member("binaryVersion", r.binaryVersion);
    writeTime(w, "timestamp", r.timestamp);
    w.member("duration", r.duration);
    w.member("trigger", r.trigger);
    w.member("engine", r.engine);

    w.key("scope");
    w.beginObject();
    w.member("kind", r.scope.kind);
    w.key("targets");
    w.stringList(r.scope.targets, false);
    w.member("computedFromEvents", r.scope.computedFromEvents);
    w.member("computedFromHash", r.scope.computedFromHash);
    w.member("fullAnalysisForced", r.scope.fullAnalysisForced);
    w.endObject();

    w.key("rules");
    w.beginObject();
    optString(w, "ruleset", r.rules.ruleset);
    optList(w, "included", r.rules.included);
    optList(w, "excluded", r.rules.excluded);
    w.key("executed");
    w.stringList(r.rules.executed, true);
    w.endObject();

    if (r.budget) {
        w.key("budget");
        w.beginObject();
        optString(w, "preset", r.budget->preset);
        optInt(w, "maxCalls", r.budget->maxCalls);
        optInt(w, "maxTokens", r.budget->maxTokens);
        optString(w, "maxLatency", r.budget->maxLatency);
        w.endObject();
    }

    w.key("result");
    w.beginObject();
    w.key("signalsEmitted");
    w.integer(r.result.signalsEmitted);
    w.key("scopesEvaluated");
    w.stringList(r.result.scopesEvaluated, true);
    optString(w, "stateHash", r.result.stateHash);
    if (r.result.hashMatches) w.member("hashMatches", true);
    w.endObject();

    optList(w, "warnings", r.warnings);

    if (r.aiUsage) {
        const AIUsageInfo& ai = *r.aiUsage;
        w.key("aiUsage");
        w.beginObject();
        w.key("callsMade");
        w.integer(ai.callsMade);
        w.key("tokensUsed");
        w.integer(ai.tokensUsed);
        w.member("latency", ai.latency);
        optString(w, "costEstimate", ai.costEstimate);
        w.key("provenance");
        if (ai.provenance.empty()) {
            w.null();
        } else {
            w.beginArray();
            for (const auto& p : ai.provenance) writeProvenance(w, p);
            w.endArray();
        }
        w.endObject();
    }
    w.endObject();
}

core::Result<RunRecord> DecodeRunRecord(std::string_view text) {
    cj::Parser parser;
    auto doc = parser.parse(text);
    if (!doc) return core::fail(doc.error());
    RunRecord r;
    try {
        decodeRecord(*doc, r);
    } catch (const cj::DecodeError& e) {
        return core::fail(e.message());
    } catch (const BadValue& e) {
        return core::fail(e.text);
    }
    return r;
}

core::Status WriteRunRecord(const std::string& projectPath, const RunRecord& r) {
    if (!plainComponent(r.runId))
        return core::fail("failed to write analysis run record: run id " + core::quote(r.runId) +
                          " is not a single file name");
    const std::string dir = projectPath + "/analysis";
    if (auto st = core::makeDirs(dir); !st)
        return core::fail(core::Error::wrap("failed to create analysis directory", st.error()));
    core::JsonWriter w(2);
    writeRunRecord(w, r);
    if (!w.ok()) return core::fail("failed to marshal analysis run record: json: unsupported value");
    if (auto st = core::writeFileAtomic(dir + "/" + r.runId + ".json", w.str()); !st)
        return core::fail(core::Error::wrap("failed to write analysis run record", st.error()));
    return {};
}

}  // namespace analysis
