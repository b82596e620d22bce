// The signals methods (listing with filters and pages, lifecycle changes,
// index rebuild) and the validation of the project's record files. They use
// the same signals log, feedback index and validators as the `signals`,
// `signal` and `validate` commands.
#include <algorithm>
#include <charconv>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/fs.h"
#include "daemon/methods_state.h"
#include "daemon/server.h"
#include "feedback/filter.h"
#include "feedback/index.h"
#include "project/loader.h"
#include "signals/lifecycle.h"
#include "validate/validate.h"

namespace oru::daemon {

namespace {

struct SignalPaths {
    std::string signals, index;
};

// Loads the project and names its signals log and feedback index.
core::Result<project::Paths> loadedPaths(const std::string& projectPath) {
    project::Loader loader;
    if (auto st = loader.Load(projectPath); !st) return core::fail(st.error());
    return loader.paths();
}

// The paths for a change: the project loaded and its .zarno directory made.
core::Result<SignalPaths> signalAndIndexPaths(const std::string& projectPath) {
    auto paths = loadedPaths(projectPath);
    if (!paths) return core::fail(paths.error());
    if (auto st = core::makeDirs(paths->zarnoDir()); !st) return core::fail(st.error());
    return SignalPaths{paths->signalsLog(), paths->feedbackIndex()};
}

// A shared lock on an existing signals log while it is read, so an append of
// another process (which takes the exclusive lock) is never seen half done.
// A missing log is not created.
class SharedLogLock {
public:
    explicit SharedLogLock(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
        if (fd_ && ::flock(fd_.get(), LOCK_SH) != 0) fd_.reset();
    }

private:
    core::UniqueFd fd_;  // closing it releases the lock
};

// Rebuilds and writes the index; the caller holds the daemon's signals mutex.
core::Result<core::Value> rebuildIndexLocked(MethodState& st, const SignalPaths& p) {
    feedback::Builder builder;
    core::Result<feedback::FeedbackState> index = [&] {
        SharedLogLock lock(p.signals);
        return builder.BuildIndex(p.signals);
    }();
    if (!index) return core::fail(index.error());
    if (auto w = builder.WriteIndex(p.index, *index); !w) return core::fail(w.error());
    {
        std::lock_guard lock(st.cacheMu);
        st.cachedIndex.reset();
    }
    return core::Value(core::Map{{"ok", core::Value(true)},
                                 {"rebuilt", core::Value(true)},
                                 {"signalCount", core::Value(index->statistics.total)},
                                 {"indexPath", core::Value(p.index)}});
}

struct SignalFilter {
    std::string state, severity, domain, scope;
    bool empty() const { return state.empty() && severity.empty() && domain.empty() && scope.empty(); }
    bool matches(const feedback::SignalEntry& e) const {
        return feedback::matchesSignalFilter(state, severity, domain, scope, e);
    }
};

// The loaded index, reused while neither the index file nor the log changed.
core::Result<std::shared_ptr<const LoadedIndex>> loadIndexCached(MethodState& st, const std::string& indexPath,
                                                                 const std::string& signalsPath) {
    const FileStamp indexStamp = stampFile(indexPath), logStamp = stampFile(signalsPath);
    std::lock_guard lock(st.cacheMu);
    if (st.cachedIndex && st.cachedIndexStamp.sameFile(indexStamp) && st.cachedLogStamp.sameFile(logStamp) &&
        !st.cachedIndexStamp.recent && !st.cachedLogStamp.recent)
        return st.cachedIndex;
    auto state = feedback::Builder{}.LoadIndex(indexPath, signalsPath);
    if (!state) return core::fail(state.error());
    auto loaded = std::make_shared<LoadedIndex>();
    loaded->state = std::move(*state);
    loaded->byRecency.reserve(loaded->state.signals.size());
    for (const auto& [id, e] : loaded->state.signals) loaded->byRecency.push_back(&e);
    std::sort(loaded->byRecency.begin(), loaded->byRecency.end(),
              [](const feedback::SignalEntry* a, const feedback::SignalEntry* b) {
                  if (a->lastEvent != b->lastEvent) return a->lastEvent > b->lastEvent;
                  return a->signalId < b->signalId;
              });
    st.cachedIndex = loaded;
    st.cachedIndexStamp = indexStamp;
    st.cachedLogStamp = logStamp;
    return std::shared_ptr<const LoadedIndex>(std::move(loaded));
}

// One page of entries; it keeps the loaded index alive while it is written.
struct SignalPage {
    std::shared_ptr<const LoadedIndex> index;
    std::shared_ptr<const std::vector<const feedback::SignalEntry*>> filtered;  // null: every entry
    std::size_t start = 0, count = 0;
};

void writeEntry(core::JsonWriter& w, const feedback::SignalEntry& e) {
    w.beginObject();
    w.member("domain", e.domain);
    w.key("eventCount");
    w.integer(e.eventCount);
    w.member("firstSeen", core::formatRfc3339Nano(e.firstSeen));
    w.member("lastEvent", core::formatRfc3339Nano(e.lastEvent));
    w.member("message", e.message);
    w.key("scope");
    story::writeScope(w, e.scope);
    w.member("severity", e.severity);
    w.member("signalId", e.signalId);
    w.member("state", e.state);
    w.endObject();
}

void writePage(core::JsonWriter& w, const SignalPage& p) {
    const auto& list = p.filtered ? *p.filtered : p.index->byRecency;
    w.beginArray();
    for (std::size_t i = p.start; i < p.start + p.count; ++i) writeEntry(w, *list[i]);
    w.endArray();
}

// Go's Atoi: an optional sign and decimal digits, nothing else, no overflow.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    if (!neg && v > std::uint64_t(INT64_MAX)) return std::nullopt;
    if (neg && v > std::uint64_t(INT64_MAX) + 1) return std::nullopt;
    return neg ? std::int64_t(0 - v) : std::int64_t(v);
}

core::Result<core::Value> getSignals(MethodState& st, const std::string& projectPath, const core::Map& params) {
    auto paths = loadedPaths(projectPath);
    if (!paths) return core::fail(paths.error());
    auto index = loadIndexCached(st, paths->feedbackIndex(), paths->signalsLog());
    if (!index) return core::fail(index.error());

    const SignalFilter f{stringParam(&params, "state"), stringParam(&params, "severity"),
                         stringParam(&params, "domain"), stringParam(&params, "scope")};
    SignalPage page;
    page.index = *index;
    std::size_t total = (*index)->byRecency.size();
    if (!f.empty()) {
        auto kept = std::make_shared<std::vector<const feedback::SignalEntry*>>();
        for (const auto* e : (*index)->byRecency)
            if (f.matches(*e)) kept->push_back(e);
        total = kept->size();
        page.filtered = std::move(kept);
    }

    const std::int64_t limit = intParam(&params, "limit", 0);
    std::int64_t offset = intParam(&params, "offset", 0);
    if (auto it = params.find("cursor"); it != params.end())
        if (const std::string* c = it->second.asString(); c && !c->empty())
            if (auto n = parseDecimal(*c)) offset = *n;
    const std::size_t start = offset <= 0 ? 0 : std::min<std::uint64_t>(std::uint64_t(offset), total);
    const std::size_t remaining = total - start;
    page.start = start;
    page.count = remaining;
    std::string nextCursor;
    if (limit > 0 && std::uint64_t(limit) < remaining) {
        page.count = std::size_t(limit);
        nextCursor = std::to_string(start + page.count);
    }
    const std::int64_t count = std::int64_t(page.count);
    return core::Value(core::Map{
        {"ok", core::Value(true)},
        {"signals", core::Value::MakeRecord<SignalPage>("signals", std::move(page), &writePage)},
        {"count", core::Value(count)},
        {"total", core::Value(std::int64_t(total))},
        {"offset", core::Value(std::int64_t(start))},
        {"nextCursor", core::Value(nextCursor)}});
}

core::Result<core::Value> mutateSignal(MethodState& st, const std::string& projectPath, const std::string& eventType,
                                       const core::Map& params) {
    std::string signalId;
    if (auto it = params.find("signalId"); it != params.end())
        if (const std::string* s = it->second.asString()) signalId = *s;
    if (core::trimSpace(signalId).empty()) return core::fail("missing required param 'signalId'");
    std::string note, until;
    if (auto it = params.find("note"); it != params.end())
        if (const std::string* s = it->second.asString()) note = *s;
    // A blank "until" is no date at all.
    if (auto it = params.find("until"); it != params.end())
        if (const std::string* u = it->second.asString(); u && !core::trimSpace(*u).empty()) until = *u;

    auto paths = signalAndIndexPaths(projectPath);
    if (!paths) return core::fail(paths.error());
    std::lock_guard lock(st.signalsMu);
    auto change = signals::ApplyLifecycle(paths->signals, signalId, eventType, std::move(note), until);
    if (!change) return core::fail(change.error());
    auto rebuilt = rebuildIndexLocked(st, *paths);
    if (!rebuilt) return core::fail(rebuilt.error());
    return core::Value(core::Map{{"ok", core::Value(true)},
                                 {"signalId", core::Value(change->signalId)},
                                 {"eventType", core::Value(change->eventType)},
                                 {"note", core::Value(change->note)},
                                 {"index", std::move(*rebuilt)},
                                 {"indexPath", core::Value(paths->index)}});
}

core::Result<core::Value> rebuildIndex(MethodState& st, const std::string& projectPath) {
    auto paths = signalAndIndexPaths(projectPath);
    if (!paths) return core::fail(paths.error());
    std::lock_guard lock(st.signalsMu);
    return rebuildIndexLocked(st, *paths);
}

core::Value validationValue(validate::ValidationResult r) {
    return core::Value::MakeRecord<validate::ValidationResult>("validation", std::move(r),
                                                               &validate::writeValidationResult);
}

core::Result<core::Value> validateFiles(const std::string& projectPath, const core::Map& params) {
    std::string target = stringParam(&params, "target");
    if (target.empty()) target = "all";
    const project::Paths p(projectPath);
    struct Check {
        const char* key;
        validate::ValidationResult (*fn)(const std::string&);
        std::string path;
    };
    const Check checks[] = {{"events", &validate::ValidateEvents, p.eventsLog()},
                            {"signals", &validate::ValidateSignals, p.signalsLog()},
                            {"story-state", &validate::ValidateStoryState, p.storyStateLog()},
                            {"analysis", &validate::ValidateAnalysis, p.runsDir()},
                            {"feedback-index", &validate::ValidateFeedbackIndex, p.feedbackIndex()}};
    core::Map results;
    bool allValid = true, known = target == "all";
    for (const auto& c : checks) {
        if (target != "all" && target != c.key) continue;
        known = true;
        auto r = c.fn(c.path);
        allValid = allValid && r.valid;
        results[c.key] = validationValue(std::move(r));
    }
    if (!known) return core::fail("unsupported validate target '" + target + "'");
    return core::Value(core::Map{{"ok", core::Value(allValid)},
                                 {"target", core::Value(target)},
                                 {"results", core::Value(std::move(results))}});
}

MethodResult asResult(core::Result<core::Value> r) {
    if (!r) return std::unexpected(mapErrorToIpc(r.error()));
    return std::move(*r);
}

// Only the keys the request carried, as the request record's ToParams gives them.
core::Map nonEmptyParams(const core::Map& record) {
    core::Map out;
    for (const auto& [k, v] : record) {
        if (const std::string* s = v.asString()) {
            if (!s->empty()) out[k] = v;
        } else if (auto i = v.asInt()) {
            if (*i > 0) out[k] = v;
        } else if (auto b = v.asBool()) {
            if (*b) out[k] = v;
        } else if (!v.isNull()) {
            out[k] = v;
        }
    }
    return out;
}

const std::vector<FieldSpec> kGetSignalsFields = {{"state", FieldKind::String},  {"severity", FieldKind::String},
                                                  {"domain", FieldKind::String}, {"scope", FieldKind::String},
                                                  {"cursor", FieldKind::String}, {"limit", FieldKind::Int},
                                                  {"offset", FieldKind::Int}};
const std::vector<FieldSpec> kMutateFields = {
    {"signalId", FieldKind::String, true}, {"note", FieldKind::String}, {"until", FieldKind::String}};
const std::vector<FieldSpec> kValidateFields = {{"target", FieldKind::String}};

}  // namespace

void Daemon::registerSignalMethods() {
    MethodState& st = *methodState_;
    registry_.add(Method{"oru.validate", true, kValidateFields, nullptr,
                         [this](Client&, const core::Map& record) -> MethodResult {
                             return asResult(validateFiles(projectPath_, nonEmptyParams(record)));
                         }});
    registry_.add(Method{"oru.getSignals", true, kGetSignalsFields, nullptr,
                         [this, &st](Client&, const core::Map& record) -> MethodResult {
                             return asResult(getSignals(st, projectPath_, nonEmptyParams(record)));
                         }});
    for (const auto& a : signals::LifecycleActions()) {
        const std::string type(a.eventType);
        registry_.add(Method{"oru.signal." + std::string(a.action), true, kMutateFields, nullptr,
                             [this, &st, type](Client&, const core::Map& record) -> MethodResult {
                                 return asResult(mutateSignal(st, projectPath_, type, record));
                             }});
    }
    registry_.add(Method{"oru.index.rebuild", false, {}, nullptr, [this, &st](Client&, const core::Map&) -> MethodResult {
                             return asResult(rebuildIndex(st, projectPath_));
                         }});
}

}  // namespace oru::daemon
