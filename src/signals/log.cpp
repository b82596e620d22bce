/*
 * Appends records to the signals log and answers questions about it by reading it from the start.
 * The lookups and the duplicate check go through scanSignalLog, which passes each decodable record
 * to a callback until that returns false. Writers create the parent directory, take the lock and
 * append through it; for detected signals the scan runs between locking and appending, so that no
 * cooperating writer can add the same signal in the gap. The helpers at the top give errors the
 * wording of this log.
 */
#include "signals/log.h"

#include <unordered_map>

#include "core/fs.h"
#include "core/ids.h"
#include "core/json_read.h"
#include "core/text.h"
#include "core/try.h"

namespace signals {

namespace {

constexpr std::string_view kDetected = "detected";

core::Status ensureParent(const std::string& path) {
    const std::string dir = core::parentDir(path);
    if (auto st = core::makeDirs(dir); !st) return core::fail(core::Error::wrap("failed to create parent directory", st.error()));
    return {};
}

// The log's lock, with the wording of this log's errors.
core::Result<core::LogAppender> lockLog(const std::string& path) {
    auto log = core::LogAppender::lock(path);
    if (!log) {
        if (core::LogAppender::isOpenError(log.error()))
            return core::fail(core::Error::wrap("failed to open signals.jsonl", log.error()));
        return core::fail(core::Error::wrap("failed to lock signals.jsonl", log.error()));
    }
    return log;
}

// An append can still fail on opening, even though the lock was obtained: a read-only log can be
// locked and read but not written. Hence the two wordings.
core::Status appendTo(core::LogAppender& log, std::string_view line) {
    auto st = log.append(line);
    if (st) return st;
    return core::fail(core::Error::wrap(
        core::LogAppender::isOpenError(st.error()) ? "failed to open signals.jsonl" : "failed to write signal event",
        st.error()));
}

// Fills what all records share; the caller still has to set the signal and the note.
SignalEventRecord newRecord(const SignalGenerator& g, std::string signalId, std::string eventType) {
    SignalEventRecord r;
    r.signalEventId = g.GenerateSignalEventID();
    r.signalId = std::move(signalId);
    r.eventType = std::move(eventType);
    r.timestamp = core::now();
    return r;
}

}  // namespace

core::Result<bool> scanSignalLog(const std::string& signalsPath, core::LongLines longLines, std::size_t maxLine,
                                 const std::function<bool(const SignalEventView&)>& fn) {
    auto scanner = core::LineReader::open(signalsPath, longLines, maxLine);
    if (!scanner) {
        // A missing log is an answer, not an error, so lookups on a new project simply find
        // nothing.
        if (scanner.error().is(core::kFileMissing)) return false;
        return core::fail(core::Error::wrap("failed to open signals.jsonl", scanner.error()));
    }
    core::json::Parser parser;
    SignalEventView view;
    std::string_view line;
    while (scanner->next(line)) {
        if (core::trimSpace(line).empty()) continue;
        auto doc = parser.parse(line);
        // A line that is not valid JSON, or below not a signal event, is passed over, so one
        // damaged line does not hide the records after it.
        if (!doc) continue;
        if (!decodeSignalEventView(*doc, view)) continue;
        // Stopping early still returns true: the result says whether the log exists, not whether
        // the callback found something.
        if (!fn(view)) return true;
    }
    // The loop ends in the same way at the end of the file and on a read error, so the error has
    // to be asked for afterwards.
    if (scanner->error()) return core::fail(core::Error::wrap("failed to read signals.jsonl", *scanner->error()));
    return true;
}

std::string SignalGenerator::GenerateSignalID() const { return core::newUlid(); }
std::string SignalGenerator::GenerateSignalEventID() const { return core::newUlid(); }

core::Result<std::string> SignalGenerator::ComputeSignalStateHash(const Signal& s) const {
    // The canonical encoder cannot fail on strings (bad UTF-8 becomes U+FFFD),
    // so "failed to marshal signal for hashing" has no cause to report here.
    return stateHash(SignalView::of(s));
}

core::Result<std::string> SignalGenerator::FindExistingSignalIDByHash(const std::string& signalsPath,
                                                                      std::string_view hash) const {
    std::string found;
    // Lifecycle records carry an empty signal, so the event type is tested before the hash. The
    // scan stops at the first match, which makes the oldest detection win.
    TRY(scanSignalLog(signalsPath, core::LongLines::Skip, core::LineReader::kNoLimit, [&](const SignalEventView& r) {
        if (r.eventType != kDetected || stateHash(r.signal) != hash) return true;
        found = r.signalId;
        return false;
    }));
    return found;
}

core::Result<bool> SignalGenerator::SignalExists(const std::string& signalsPath, std::string_view signalID) const {
    bool found = false;
    TRY(scanSignalLog(signalsPath, core::LongLines::Skip, core::LineReader::kNoLimit, [&](const SignalEventView& r) {
        // Stopping at once on a match also keeps a later record from setting `found` back to
        // false.
        found = r.signalId == signalID;
        return !found;
    }));
    return found;
}

core::Status SignalGenerator::WriteSignalDetectedEvent(const std::string& signalsPath, const Signal& s) const {
    auto out = WriteSignalDetectedEvents(signalsPath, {s});
    // The batch call returns one entry per signal, so front() exists here.
    return out.front().status;
}

std::vector<DetectedWrite> SignalGenerator::WriteSignalDetectedEvents(const std::string& signalsPath,
                                                                      const std::vector<Signal>& batch) const {
    std::vector<DetectedWrite> out(batch.size());
    if (batch.empty()) return out;
    auto failAll = [&](const core::Error& e) {
        for (auto& w : out) w.status = core::fail(e);
        return out;
    };
    // The log is created inside this directory, so it has to exist before the lock is taken.
    if (auto st = ensureParent(signalsPath); !st) return failAll(st.error());

    // Signals are compared by their hash inputs: equal inputs are equal state
    // hashes, and comparing the bytes spares a SHA-256 per record of the log.
    std::vector<std::string> keys;
    // The map below holds views into these strings. All keys are therefore added before the first
    // view is taken, and `keys` must not change afterwards.
    keys.reserve(batch.size());
    std::unordered_map<std::string_view, bool> known;  // key -> detected in the log
    known.reserve(batch.size() * 2);
    for (const auto& s : batch) {
        keys.push_back(stateHashInput(SignalView::of(s)));
    }
    // Repeats within the batch collapse into one entry, so `pending` counts distinct signals: a
    // batch of "d", "d" and "e" waits for two, not three.
    for (const auto& k : keys) known.emplace(k, false);

    // Held until the last append: another process checks only after we are done.
    // Checking needs only read access, so a read-only log that already holds
    // every signal is no failure.
    auto log = lockLog(signalsPath);
    if (!log) return failAll(core::Error::wrap("failed to check for existing signal", log.error()));

    std::size_t pending = known.size();
    auto scanned = scanSignalLog(signalsPath, core::LongLines::Skip, core::LineReader::kNoLimit, [&](const SignalEventView& r) {
        if (r.eventType != kDetected) return true;
        auto it = known.find(stateHashInput(r.signal));
        // Only the first sighting of a key lowers `pending`; a signal logged twice would otherwise
        // end the scan before the others were looked for.
        if (it != known.end() && !it->second) {
            it->second = true;
            if (--pending == 0) return false;  // every signal of the batch is known
        }
        return true;
    });
    if (!scanned) return failAll(core::Error::wrap("failed to check for existing signal", scanned.error()));

    for (std::size_t i = 0; i < batch.size(); ++i) {
        auto it = known.find(keys[i]);
        if (it->second) continue;  // detected before: the existing signal stands
        SignalEventRecord r = newRecord(*this, "", std::string(kDetected));
        r.signal = batch[i];
        // The new id replaces whatever the caller's signal carried, and the record and its
        // embedded signal share it.
        r.signal.signalId = GenerateSignalID();
        r.signalId = r.signal.signalId;
        out[i].status = appendTo(*log, encodeSignalEventLine(r));
        if (out[i].status) {
            out[i].appended = true;
            // Marked only after a successful append: a later repeat in the batch is then skipped,
            // while after a failure the repeat is tried again.
            it->second = true;
        }
    }
    return out;
}

core::Status SignalGenerator::WriteSignalEvent(const std::string& signalsPath, const std::string& signalID,
                                               const std::string& eventType, const std::string& note) const {
    if (auto st = ensureParent(signalsPath); !st) return st;
    SignalEventRecord r = newRecord(*this, signalID, eventType);
    r.note = note;
    r.signal.scope.targetsPresent = false;  // an empty signal: "scope":{"kind":"","targets":null}
    auto log = lockLog(signalsPath);
    if (!log) return core::fail(log.error());
    return appendTo(*log, encodeSignalEventLine(r));
}

}  // namespace signals
