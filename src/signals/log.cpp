#include "signals/log.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <unordered_map>

#include "core/fs.h"
#include "core/ids.h"
#include "signals/line_scanner.h"

namespace signals {

namespace {

constexpr std::string_view kDetected = "detected";

std::string parentDir(const std::string& path) {
    return std::filesystem::path(path).parent_path().string();
}

core::Status ensureParent(const std::string& path) {
    const std::string dir = parentDir(path);
    if (dir.empty()) return {};
    if (auto st = core::makeDirs(dir); !st) return core::fail(core::Error::wrap("failed to create parent directory", st.error()));
    return {};
}

// An O_APPEND descriptor on the log; each record goes out in one write.
class Appender {
public:
    ~Appender() {
        if (fd_ >= 0) ::close(fd_);
    }
    core::Status open(const std::string& path) {
        path_ = path;
        fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) return core::fail(core::Error::wrap("failed to open signals.jsonl", core::errnoError("open", path, errno)));
        return {};
    }
    core::Status append(std::string_view line) {
        while (!line.empty()) {
            ssize_t n = ::write(fd_, line.data(), line.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return core::fail(core::Error::wrap("failed to write signal event", core::errnoError("write", path_, errno)));
            }
            line.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

private:
    int fd_ = -1;
    std::string path_;
};

SignalEventRecord newRecord(const SignalGenerator& g, std::string signalId, std::string eventType) {
    SignalEventRecord r;
    r.signalEventId = g.GenerateSignalEventID();
    r.signalId = std::move(signalId);
    r.eventType = std::move(eventType);
    r.timestamp = core::now();
    return r;
}

}  // namespace

core::Result<bool> scanSignalLog(const std::string& signalsPath, std::size_t maxLine,
                                 const std::function<bool(const SignalEventView&)>& fn) {
    auto scanner = LineScanner::open(signalsPath, maxLine);
    if (!scanner) {
        if (scanner.error().is(kFileMissing)) return false;
        return core::fail(core::Error::wrap("failed to open signals.jsonl", scanner.error()));
    }
    core::json::Parser parser;
    SignalEventView view;
    std::string_view line;
    bool tooLong = false;
    while (scanner->next(line, tooLong)) {
        if (tooLong || core::trimSpace(line).empty()) continue;
        auto doc = parser.parse(line);
        if (!doc) continue;
        if (!decodeSignalEventView(*doc, view)) continue;
        if (!fn(view)) return true;
    }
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
    auto scanned = scanSignalLog(signalsPath, LineScanner::kNoLimit, [&](const SignalEventView& r) {
        if (r.eventType != kDetected || stateHash(r.signal) != hash) return true;
        found = r.signalId;
        return false;
    });
    if (!scanned) return core::fail(scanned.error());
    return found;
}

core::Result<bool> SignalGenerator::SignalExists(const std::string& signalsPath, std::string_view signalID) const {
    bool found = false;
    auto scanned = scanSignalLog(signalsPath, LineScanner::kNoLimit, [&](const SignalEventView& r) {
        found = r.signalId == signalID;
        return !found;
    });
    if (!scanned) return core::fail(scanned.error());
    return found;
}

core::Status SignalGenerator::WriteSignalDetectedEvent(const std::string& signalsPath, const Signal& s) const {
    auto out = WriteSignalDetectedEvents(signalsPath, {s});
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
    if (auto st = ensureParent(signalsPath); !st) return failAll(st.error());

    // Signals are compared by their hash inputs: equal inputs are equal state
    // hashes, and comparing the bytes spares a SHA-256 per record of the log.
    std::vector<std::string> keys;
    keys.reserve(batch.size());
    std::unordered_map<std::string_view, bool> known;  // key -> detected in the log
    known.reserve(batch.size() * 2);
    for (const auto& s : batch) {
        keys.push_back(stateHashInput(SignalView::of(s)));
    }
    for (const auto& k : keys) known.emplace(k, false);

    // Held until the last append: another process checks only after we are done.
    auto lock = core::FileLock::acquire(signalsPath);
    if (!lock)
        return failAll(core::Error::wrap("failed to check for existing signal",
                                         core::Error::wrap("failed to lock signals.jsonl", lock.error())));

    std::size_t pending = known.size();
    auto scanned = scanSignalLog(signalsPath, LineScanner::kNoLimit, [&](const SignalEventView& r) {
        if (r.eventType != kDetected) return true;
        auto it = known.find(stateHashInput(r.signal));
        if (it != known.end() && !it->second) {
            it->second = true;
            if (--pending == 0) return false;  // every signal of the batch is known
        }
        return true;
    });
    if (!scanned) return failAll(core::Error::wrap("failed to check for existing signal", scanned.error()));

    Appender appender;
    std::optional<core::Status> opened;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        auto it = known.find(keys[i]);
        if (it->second) continue;  // detected before: the existing signal stands
        if (!opened) opened = appender.open(signalsPath);
        if (!*opened) {
            out[i].status = *opened;
            continue;
        }
        SignalEventRecord r = newRecord(*this, "", std::string(kDetected));
        r.signal = batch[i];
        r.signal.signalId = GenerateSignalID();
        r.signalId = r.signal.signalId;
        out[i].status = appender.append(encodeSignalEventLine(r));
        if (out[i].status) {
            out[i].appended = true;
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
    Appender appender;
    if (auto st = appender.open(signalsPath); !st) return st;
    return appender.append(encodeSignalEventLine(r));
}

}  // namespace signals
