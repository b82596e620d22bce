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

// Both paths come from one load of the project, so a change appends to the log and rebuilds the
// index of the same project.
struct SignalPaths {
    std::string signals, index;
};

// Loads the project and names its signals log and feedback index.
core::Result<project::Paths> loadedPaths(const std::string& projectPath) {
    // A new loader reads the project on each call; a failed load ends the request before the log
    // or the index is touched.
    project::Loader loader;
    if (auto st = loader.Load(projectPath); !st) return core::fail(st.error());
    return loader.paths();
}

// The paths for a change: the project loaded and its .zarno directory made.
core::Result<SignalPaths> signalAndIndexPaths(const std::string& projectPath) {
    // The load comes before makeDirs, so a path that does not load as a project gets no directory
    // made in it.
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
    // Without O_CREAT a missing log just fails to open. O_CLOEXEC keeps the descriptor, and with
    // it the lock, out of programs the daemon starts, and O_NONBLOCK keeps the open from hanging
    // if the path is a pipe.
    explicit SharedLogLock(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
        // flock without LOCK_NB waits here until a writer gives up its exclusive lock; O_NONBLOCK
        // above has no bearing on that.
        if (fd_ && ::flock(fd_.get(), LOCK_SH) != 0) fd_.reset();
    }

private:
    core::UniqueFd fd_;  // closing it releases the lock
};

// Rebuilds and writes the index; the caller holds the daemon's signals mutex.
core::Result<core::Value> rebuildIndexLocked(MethodState& st, const SignalPaths& p) {
    feedback::Builder builder;
    // The lambda limits the file lock to the read: the result is built first, then the lock is
    // released, so writers in other processes do not wait for the index to be written.
    core::Result<feedback::FeedbackState> index = [&] {
        SharedLogLock lock(p.signals);
        return builder.BuildIndex(p.signals);
    }();
    if (!index) return core::fail(index.error());
    // A failed write returns before the cache is touched, so the cached index stays in use under
    // its usual stamp checks.
    if (auto w = builder.WriteIndex(p.index, *index); !w) return core::fail(w.error());
    {
        // The caller holds signalsMu, so the order here is signalsMu, then cacheMu.
        // loadIndexCached takes cacheMu without signalsMu; taking signalsMu inside cacheMu
        // anywhere would risk a deadlock.
        std::lock_guard lock(st.cacheMu);
        // Dropping the pointer is enough to force a reload, as loadIndexCached tests it before the
        // stamps. Pages still being written hold their own reference to the old index.
        st.cachedIndex.reset();
    }
    return core::Value(core::Map{{"ok", core::Value(true)},
                                 {"rebuilt", core::Value(true)},
                                 {"signalCount", core::Value(index->statistics.total)},
                                 {"indexPath", core::Value(p.index)}});
}

// Holds texts already trimmed by getSignals. An empty filter lets the listing use the whole
// recency list without scanning or copying it.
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
    // The stamps are taken before the load. If a file changes in between, the stored stamp is
    // older than the data and the next call reloads; stamping afterwards could tie old data to the
    // new stamp and hide the change.
    const FileStamp indexStamp = stampFile(indexPath), logStamp = stampFile(signalsPath);
    // Held during the load and sort as well, so requests that find the cache stale load one after
    // another, and later ones can reuse the first one's result.
    std::lock_guard lock(st.cacheMu);
    // Equal stamps prove nothing if the cached one was taken just after a write, so a `recent`
    // stamp on either file forces a reload. sameFile leaves that flag out, hence the separate
    // tests.
    if (st.cachedIndex && st.cachedIndexStamp.sameFile(indexStamp) && st.cachedLogStamp.sameFile(logStamp) &&
        !st.cachedIndexStamp.recent && !st.cachedLogStamp.recent)
        return st.cachedIndex;
    // On failure the cached index and its stamps stay as they were, and the next call compares and
    // tries again.
    auto state = feedback::Builder{}.LoadIndex(indexPath, signalsPath);
    if (!state) return core::fail(state.error());
    auto loaded = std::make_shared<LoadedIndex>();
    // The state has to reach its final place before byRecency is filled, since the list points
    // into its entries. Moving or changing `signals` afterwards could leave those pointers
    // dangling.
    loaded->state = std::move(*state);
    loaded->byRecency.reserve(loaded->state.signals.size());
    for (const auto& [id, e] : loaded->state.signals) loaded->byRecency.push_back(&e);
    // The id breaks ties, which makes the order total: two signals with the same lastEvent, "a1"
    // and "b2", are listed in that order after every load, so pages cut by offset stay consistent.
    std::sort(loaded->byRecency.begin(), loaded->byRecency.end(),
              [](const feedback::SignalEntry* a, const feedback::SignalEntry* b) {
                  if (a->lastEvent != b->lastEvent) return a->lastEvent > b->lastEvent;
                  return a->signalId < b->signalId;
              });
    st.cachedIndex = loaded;
    st.cachedIndexStamp = indexStamp;
    st.cachedLogStamp = logStamp;
    // The cache has its own reference by now. The caller's keeps this index alive even if a
    // rebuild resets the cache a moment later.
    return std::shared_ptr<const LoadedIndex>(std::move(loaded));
}

// One page of entries; it keeps the loaded index alive while it is written.
struct SignalPage {
    // Owns the entries that both lists point to, so it has to live as long as the page, filtered
    // or not.
    std::shared_ptr<const LoadedIndex> index;
    std::shared_ptr<const std::vector<const feedback::SignalEntry*>> filtered;  // null: every entry
    // start + count never exceeds the length of the chosen list; getSignals ensures it and
    // writePage relies on it.
    std::size_t start = 0, count = 0;
};

// The member order comes from the order of these calls and is alphabetical; a new member belongs
// in its alphabetical place.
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
    // No bounds check here: with start 20 and count 10 it reads entries 20 to 29, which the
    // clamping in getSignals guarantees to exist.
    for (std::size_t i = p.start; i < p.start + p.count; ++i) writeEntry(w, *list[i]);
    w.endArray();
}

// Go's Atoi: an optional sign and decimal digits, nothing else, no overflow.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
    bool neg = false;
    // from_chars into an unsigned type accepts no sign, so one is taken off by hand. A second
    // sign, as in "+-5", then fails the parse.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Catches a lone "+" or "-" as well as empty text.
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character it cannot use, so "12a" yields 12 with `ptr` on the
    // "a"; only a parse that reaches the end counts.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    if (!neg && v > std::uint64_t(INT64_MAX)) return std::nullopt;
    // The negative range is one longer: 9223372036854775808 is refused as a positive number but
    // accepted after "-", where it is INT64_MIN.
    if (neg && v > std::uint64_t(INT64_MAX) + 1) return std::nullopt;
    // Negating while unsigned avoids signed overflow: for "-5", 0 - 5 wraps round to 2^64 - 5,
    // which converts to -5, and INT64_MIN works the same way.
    return neg ? std::int64_t(0 - v) : std::int64_t(v);
}

// "oru.getSignals": the filters (trimmed; blank is no filter) and the page.
struct GetSignalsParams {
    std::string state, severity, domain, scope;
    std::string cursor;  // a decimal offset; wins over "offset" when it reads
    // A limit of zero or less means no limit, and an offset of zero or less starts at the first
    // entry.
    std::int64_t limit = 0, offset = 0;
    static std::span<const ParamField<GetSignalsParams>> fields() {
        using P = GetSignalsParams;
        // Static storage is needed because the returned span only points at the table.
        static constexpr ParamField<P> f[] = {
            param::text<&P::state>("state"),   param::text<&P::severity>("severity"), param::text<&P::domain>("domain"),
            param::text<&P::scope>("scope"),   param::text<&P::cursor>("cursor"),     param::integer<&P::limit>("limit"),
            param::integer<&P::offset>("offset")};
        return f;
    }
};

// "oru.signal.<action>": the signal and the event's note and date.
struct ChangeSignalParams {
    std::string signalId, note, until;
    static std::span<const ParamField<ChangeSignalParams>> fields() {
        using P = ChangeSignalParams;
        static constexpr ParamField<P> f[] = {param::text<&P::signalId>("signalId", param::Required),
                                              param::text<&P::note>("note"), param::text<&P::until>("until")};
        return f;
    }
};

struct ValidateParams {
    std::string target;  // "all" when blank
    static std::span<const ParamField<ValidateParams>> fields() {
        static constexpr ParamField<ValidateParams> f[] = {param::text<&ValidateParams::target>("target")};
        return f;
    }
};


core::Result<core::Value> getSignals(MethodState& st, const std::string& projectPath, const GetSignalsParams& params) {
    // Listing uses loadedPaths, not signalAndIndexPaths, so it does not make the project's
    // directory as a change does. It does not take signalsMu either.
    auto paths = loadedPaths(projectPath);
    if (!paths) return core::fail(paths.error());
    auto index = loadIndexCached(st, paths->feedbackIndex(), paths->signalsLog());
    if (!index) return core::fail(index.error());

    const SignalFilter f{trimmedOr(params.state, ""), trimmedOr(params.severity, ""), trimmedOr(params.domain, ""),
                         trimmedOr(params.scope, "")};
    SignalPage page;
    page.index = *index;
    std::size_t total = (*index)->byRecency.size();
    if (!f.empty()) {
        auto kept = std::make_shared<std::vector<const feedback::SignalEntry*>>();
        // Scanning byRecency keeps its order, so a filtered listing is sorted without another
        // sort. The pointers stay good because page.index holds the index.
        for (const auto* e : (*index)->byRecency)
            if (f.matches(*e)) kept->push_back(e);
        // `total` now counts the matches before paging, so clamping and nextCursor work on the
        // filtered list.
        total = kept->size();
        page.filtered = std::move(kept);
    }

    const std::int64_t limit = params.limit;
    // A cursor that parseDecimal refuses is no error: the request's own offset then stands.
    std::int64_t offset = params.offset;
    if (!params.cursor.empty())
        if (auto n = parseDecimal(params.cursor)) offset = *n;
    // An offset past the end is clamped, not refused: 50 with a total of 20 gives start 20 and an
    // empty page. It also keeps the subtraction below from wrapping.
    const std::size_t start = offset <= 0 ? 0 : std::min<std::uint64_t>(std::uint64_t(offset), total);
    const std::size_t remaining = total - start;
    page.start = start;
    page.count = remaining;
    std::string nextCursor;
    // With total 25, start 10 and limit 10, 15 remain, so the page has 10 entries and nextCursor
    // is "20". The next call has 5 left, the limit no longer cuts, and the empty nextCursor marks
    // the end.
    if (limit > 0 && std::uint64_t(limit) < remaining) {
        page.count = std::size_t(limit);
        nextCursor = std::to_string(start + page.count);
    }
    // Taken out before `page` is moved into the record below.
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
                                       const ChangeSignalParams& params) {
    // The required check passes white space; a blank id is still a missing one.
    if (core::trimSpace(params.signalId).empty()) return core::fail(missingParamError("signalId"));
    // A blank "until" is no date at all.
    const std::string until = core::trimSpace(params.until).empty() ? std::string() : params.until;

    auto paths = signalAndIndexPaths(projectPath);
    if (!paths) return core::fail(paths.error());
    // Held over both the append and the rebuild, so no other change made through the daemon comes
    // between them and the answered index contains this event.
    std::lock_guard lock(st.signalsMu);
    auto change = signals::ApplyLifecycle(paths->signals, params.signalId, eventType, params.note, until);
    if (!change) return core::fail(change.error());
    // The lifecycle change has already succeeded here, so an error from the rebuild is about the
    // index and does not undo the event.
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

core::Result<core::Value> validateFiles(const std::string& projectPath, const ValidateParams& params) {
    std::string target = trimmedOr(params.target, "");
    if (target.empty()) target = "all";
    // The paths are built straight from the project path, without the loader, so the files of a
    // project that fails to load can still be checked.
    const project::Paths p(projectPath);
    struct Check {
        const char* key;
        validate::ValidationResult (*fn)(const std::string&);
        std::string path;
    };
    // Each key serves as both the accepted target name and the member name in "results", so a new
    // row adds both. "analysis" is given a directory, not a single file.
    const Check checks[] = {{"events", &validate::ValidateEvents, p.eventsLog()},
                            {"signals", &validate::ValidateSignals, p.signalsLog()},
                            {"story-state", &validate::ValidateStoryState, p.storyStateLog()},
                            {"analysis", &validate::ValidateAnalysis, p.runsDir()},
                            {"feedback-index", &validate::ValidateFeedbackIndex, p.feedbackIndex()}};
    core::Map results;
    // "all" counts as known from the start; any other target has to match a row.
    bool allValid = true, known = target == "all";
    for (const auto& c : checks) {
        if (target != "all" && target != c.key) continue;
        known = true;
        auto r = c.fn(c.path);
        // Read before `r` is moved away. The validator has already run at this point, so one
        // invalid file does not stop the checks after it.
        allValid = allValid && r.valid;
        results[c.key] = validationValue(std::move(r));
    }
    // Only an unknown target is an error. Files that fail validation give a normal answer with
    // "ok" false and the details under "results".
    if (!known) return core::fail(core::Error("unsupported validate target '" + target + "'", kErrInvalidParams));
    return core::Value(core::Map{{"ok", core::Value(allValid)},
                                 {"target", core::Value(target)},
                                 {"results", core::Value(std::move(results))}});
}

MethodResult asResult(core::Result<core::Value> r) {
    if (!r) return std::unexpected(mapErrorToIpc(r.error()));
    return std::move(*r);
}

}  // namespace

void Daemon::registerSignalMethods() {
    // The handlers keep this reference, so the method state has to outlive every call made through
    // the registry.
    MethodState& st = *methodState_;
    Registry& bind = registry_;
    bind.method<GetSignalsParams>("oru.getSignals", [this, &st](Call&, const GetSignalsParams& p) -> MethodResult {
        return asResult(getSignals(st, projectPath_, p));
    });
    for (const auto& a : signals::LifecycleActions()) {
        // A string of its own, copied into the handler, so the handler does not depend on the loop
        // variable.
        const std::string type(a.eventType);
        bind.method<ChangeSignalParams>("oru.signal." + std::string(a.action),
                                        [this, &st, type](Call&, const ChangeSignalParams& p) -> MethodResult {
                                            return asResult(mutateSignal(st, projectPath_, type, p));
                                        });
    }
    bind.method<NoParams>("oru.index.rebuild", [this, &st](Call&, const NoParams&) -> MethodResult {
        return asResult(rebuildIndex(st, projectPath_));
    });
    bind.method<ValidateParams>("oru.validate", [this](Call&, const ValidateParams& p) -> MethodResult {
        return asResult(validateFiles(projectPath_, p));
    });
}

}  // namespace oru::daemon
