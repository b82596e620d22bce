/*
 * Keeps the set of topic names a client listens to, turns values into one-line text, and follows a
 * growing file of JSON lines for events not yet handed out. The relay has two layers: readNew
 * returns the JSON objects found past the stored offset, and markExisting and drainNew both sit on
 * it, the first merely recording ids, the second returning events whose id is new. For nothing old
 * to be handed out, markExisting has to run before the first drainNew.
 */
#include "daemon/topics.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/json_write.h"
#include "daemon/json_value.h"
#include "daemon/protocol.h"
#include "daemon/status.h"

namespace oru::daemon {

namespace {

std::vector<std::string> sorted(const std::set<std::string, std::less<>>& s) { return {s.begin(), s.end()}; }

}  // namespace

// Clearing and refilling happen under one lock, so a concurrent Match sees the old set or the new
// one, not a half-filled one. A list of blanks leaves the filter empty. Names are not checked
// against the known topics here; invalidTopics does that separately.
std::vector<std::string> TopicFilter::Set(const std::vector<std::string>& topics) {
    std::lock_guard lock(mu_);
    topics_.clear();
    for (const auto& t : topics) {
        auto n = core::trimSpace(t);
        if (!n.empty()) topics_.emplace(n);
    }
    return sorted(topics_);
}

std::vector<std::string> TopicFilter::Add(const std::vector<std::string>& topics) {
    std::lock_guard lock(mu_);
    for (const auto& t : topics) {
        auto n = core::trimSpace(t);
        if (!n.empty()) topics_.emplace(n);
    }
    return sorted(topics_);
}

std::vector<std::string> TopicFilter::Remove(const std::vector<std::string>& topics) {
    std::lock_guard lock(mu_);
    for (const auto& t : topics) {
        auto n = core::trimSpace(t);
        if (auto it = topics_.find(n); it != topics_.end()) topics_.erase(it);
    }
    return sorted(topics_);
}

std::vector<std::string> TopicFilter::Current() const {
    std::lock_guard lock(mu_);
    return sorted(topics_);
}

bool TopicFilter::Match(std::string_view topic) const {
    std::lock_guard lock(mu_);
    // The set's std::less<> lets find compare the string_view directly, without building a
    // std::string per lookup.
    return topics_.find(topic) != topics_.end();
}

std::vector<std::string> invalidTopics(const std::vector<std::string>& topics) {
    std::set<std::string> bad;
    for (const auto& t : topics) {
        auto n = core::trimSpace(t);
        if (!n.empty() && !isTopic(n)) bad.emplace(n);
    }
    return {bad.begin(), bad.end()};
}

std::string renderList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ' ';
        out += items[i];
    }
    return out + "]";
}

// Lists and maps recurse into their elements. Strings are neither quoted nor escaped, so the text
// is for reading and cannot be parsed back.
std::string renderValue(const core::Value& v) {
    using K = core::Value::Kind;
    switch (v.kind()) {
    case K::Null: return "<nil>";
    case K::Bool: return *v.asBool() ? "true" : "false";
    case K::Int: return std::to_string(*v.asInt());
    case K::Uint: return std::to_string(*v.asUint());
    case K::Float: {
        // Plain form like the default float rendering: shortest, exponent only for extremes.
        std::string s;
        if (!core::appendJsonFloat(s, *v.toFloat())) return "NaN";
        return s;
    }
    case K::Number: return *v.asNumberLiteral();
    case K::String: return *v.asString();
    // Just the size is shown, so three bytes give "[3 bytes]" and binary content stays out of the
    // text.
    case K::Bytes: return "[" + std::to_string(v.asBytes()->size()) + " bytes]";
    case K::List: {
        std::string out = "[";
        bool first = true;
        for (const auto& x : *v.asList()) {
            if (!first) out += ' ';
            first = false;
            out += renderValue(x);
        }
        return out + "]";
    }
    case K::Map: {
        std::string out = "map[";
        bool first = true;
        for (const auto& [k, x] : *v.asMap()) {
            if (!first) out += ' ';
            first = false;
            out += k + ":" + renderValue(x);
        }
        return out + "]";
    }
    case K::Record: {
        // RunStats is the one record with a short form; other records fall through to their own
        // JSON output.
        if (const RunStats* s = v.recordAs<RunStats>())
            return "{" + std::to_string(s->total) + " " + std::to_string(s->succeeded) + " " +
                   std::to_string(s->partial) + " " + std::to_string(s->failed) + "}";
        core::JsonWriter w;
        v.asRecord()->writeJson(w);
        return w.take();
    }
    }
    return "";
}

// Reading through readNew also moves the offset past the existing lines, so the next drainNew
// starts behind them. A missing file counts as success with no ids.
core::Status EventRelay::markExisting(const std::string& path) {
    auto events = readNew(path);
    if (!events) return core::fail(events.error());
    for (const auto& e : *events) {
        // Not checked for null because readNew keeps nothing but objects.
        const core::Map* m = e.asMap();
        auto it = m->find("eventId");
        const std::string* id = it != m->end() ? it->second.asString() : nullptr;
        if (id && !core::trimSpace(*id).empty()) seen_.insert(*id);
    }
    return {};
}

core::Result<std::vector<core::Value>> EventRelay::drainNew(const std::string& path) {
    auto events = readNew(path);
    if (!events) return core::fail(events.error());
    std::vector<core::Value> fresh;
    for (auto& e : *events) {
        const core::Map* m = e.asMap();
        auto it = m->find("eventId");
        const std::string* id = it != m->end() ? it->second.asString() : nullptr;
        if (!id || core::trimSpace(*id).empty()) continue;
        // A failed insert means the id was seen before, either in an earlier call or further up in
        // this same batch. The id is stored untrimmed, so "e1" and " e1" count as different.
        if (!seen_.insert(*id).second) continue;
        fresh.push_back(std::move(e));
    }
    return fresh;
}

core::Result<std::vector<core::Value>> EventRelay::readNew(const std::string& path) {
    std::vector<core::Value> out;
    auto opened = core::openForRead(path);
    if (!opened) {
        // A missing file is an empty result, not an error. Zeroing the identity and offset makes a
        // file created later start from byte 0.
        if (opened.error().is("not_found")) {
            dev_ = ino_ = 0;
            offset_ = 0;
            return out;
        }
        return core::fail(opened.error());
    }
    const core::UniqueFd file = std::move(*opened);
    const int fd = file.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        return core::fail(core::errnoError("stat", path, e));
    }
    if (std::uint64_t(st.st_dev) != dev_ || std::uint64_t(st.st_ino) != ino_ || st.st_size < offset_) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        offset_ = 0;
    }
    std::string data;
    // The size was taken once by fstat, so bytes appended after that wait for the next call.
    const std::int64_t want = st.st_size - offset_;
    if (want > 0) {
        data.resize(std::size_t(want));
        std::size_t got = 0;
        while (got < data.size()) {
            ssize_t n = ::pread(fd, data.data() + got, data.size() - got, off_t(offset_ + std::int64_t(got)));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                int e = errno;
                return core::fail(core::errnoError("read", path, e));
            }
            // The file got shorter after the fstat; the resize below trims the buffer to what was
            // really read.
            if (n == 0) break;
            got += std::size_t(n);
        }
        data.resize(got);
    }

    std::size_t pos = 0, consumed = 0;
    while (pos < data.size()) {
        auto nl = data.find('\n', pos);
        const bool complete = nl != std::string::npos;
        const std::size_t end = complete ? nl : data.size();
        const std::size_t withNewline = end - pos + (complete ? 1 : 0);
        // With its newline a line may take 65536 bytes, so 65535 bytes of text still fit.
        // Returning here leaves offset_ unmoved, and later calls meet the same line until the file
        // is replaced or shrinks.
        if (withNewline > kMaxLine || (!complete && end - pos >= kMaxLine))
            return core::fail("bufio.Scanner: token too long");
        std::string_view line = core::trimSpace(std::string_view(data).substr(pos, end - pos));
        if (!line.empty()) {
            // Lines that are not JSON, or are JSON but no object, are skipped without an error and
            // still count as consumed when complete.
            auto v = parseJsonValue(line);
            if (v && v->asMap()) out.push_back(std::move(*v));
        }
        if (!complete) break;  // tried as it stands; read again from here next time
        pos = nl + 1;
        consumed = pos;
    }
    // Moves past complete lines alone. From offset 100, a 40-byte line followed by 10 bytes
    // without a newline gives 140, and those 10 bytes are read again next time.
    offset_ += std::int64_t(consumed);
    return out;
}

core::Value buildVeldEventPayload(const core::Value& event) {
    core::Map p{{"source", core::Value("events.jsonl")}, {"event", event}};
    if (const core::Map* m = event.asMap()) {
        for (const char* k : {"op", "status"}) {
            auto it = m->find(k);
            if (it == m->end()) continue;
            // A blank or non-string value is left out at the top level but remains inside "event",
            // which holds the whole input.
            const std::string* s = it->second.asString();
            if (s && !core::trimSpace(*s).empty()) p[k] = it->second;
        }
        for (const char* k : {"target", "run"}) {
            auto it = m->find(k);
            if (it != m->end() && it->second.asMap()) p[k] = it->second;
        }
    }
    return core::Value(std::move(p));
}

}  // namespace oru::daemon
