/*
 * Creates files and directories without replacing existing ones, turns composition JSON into a
 * flat list of events, and reads typed values from the blackboard. Saving rests on exclusive
 * creation, with a millisecond stamp that moves forward until a name is free. Both JSON readers
 * use one event table, so a composition and a bare event list yield the same type. The blackboard
 * readers have two layers: one reports absent, wrong type or ok, and the other turns that report
 * into errors.
 */
#include "media/common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "core/fs.h"
#include "core/json_record.h"
#include "media/json_doc.h"
#include "core/timeutil.h"
#include "media/keys.h"
#include "speech/tts.h"

namespace media {

bool ValidPathComponent(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    // The explicit length 3 keeps the NUL among the refused characters; measured as a C string the
    // literal would end before it. A path passed as c_str() stops at a NUL, so the file would not
    // have the name that was checked. "take.2" passes, "a/b" does not.
    return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

std::string errnoText(int err) { return std::strerror(err); }

// Writes all of `data` to `fd`; false with errno set on failure.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // One call may take only part of the data: if 4 of 10 bytes go out, the loop continues
        // with the remaining 6. Empty data makes no call and counts as success.
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Creates `path` exclusively and writes `data`. Returns 0, or the errno of the
// failure (EEXIST when the name is taken); a refused symbolic link is ELOOP
// with the refusal's text in `refused`.
int createExclusive(const std::string& path, std::string_view data, std::string& refused) {
    int err = 0;
    auto opened = core::openForWrite(path, O_WRONLY | O_CREAT | O_EXCL, 0644, &err);
    // A failure with `err` still 0 is a refusal by openForWrite and not a system error. It is
    // returned as ELOOP because 0 would read as success to the callers.
    if (!opened && err == 0) refused = opened.error().message();
    if (!opened) return err != 0 ? err : ELOOP;
    core::UniqueFd fd = std::move(*opened);
    if (!writeAll(fd.get(), data)) {
        // errno is saved first, since closing and unlinking may overwrite it. The path may be
        // removed because O_EXCL proved that this call created it; left behind, a partial file
        // would keep the name taken.
        const int err = errno;
        fd.reset();
        ::unlink(path.c_str());
        return err;
    }
    // Some file systems report a failed write only on close, so the save counts as done only after
    // this succeeds.
    if (fd.close() != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        return err;
    }
    return 0;
}

}  // namespace

core::Status writeNewFile(const std::string& path, std::string_view data) {
    std::string refused;
    if (const int err = createExclusive(path, data, refused); err != 0)
        return core::fail(refused.empty() ? errnoText(err) : refused);
    return {};
}

core::Result<SavedFile> writeNewTimestampedFile(const std::string& dir, std::string_view prefix,
                                                std::string_view ext, std::string_view data) {
    if (auto ok = core::makeDirs(dir); !ok) return core::fail(ok.error());
    std::int64_t ms = nowMillis();
    // A clash can only come from a save in the same millisecond (or one that
    // moved forward from it); a bounded number of steps keeps a directory full
    // of future-dated names from looping for long.
    for (int attempt = 0; attempt < 10'000; ++attempt, ++ms) {
        // With prefix "v1", extension "mp3" and stamp 1700000000000 the name is
        // v1_1700000000000.mp3, and v1_1700000000001.mp3 is tried next if that is taken. An empty
        // prefix also drops the underscore.
        std::string name = std::string(prefix);
        if (!name.empty()) name += '_';
        name += std::to_string(ms);
        name += '.';
        name += ext;
        std::string path = dir + "/" + name;
        std::string refused;
        const int err = createExclusive(path, data, refused);
        if (err == 0) return SavedFile{std::move(path), std::move(name), ms};
        // Only a taken name is worth another stamp; a full disk would fail the same way for the
        // next one.
        if (err != EEXIST) return core::fail(refused.empty() ? errnoText(err) : refused);
    }
    return core::fail("no free file name in " + dir);
}

core::Result<std::pair<std::string, std::int64_t>> makeNewTimestampedDir(const std::string& parent) {
    if (auto ok = core::makeDirs(parent); !ok) return core::fail(ok.error());
    std::int64_t ms = nowMillis();
    for (int attempt = 0; attempt < 10'000; ++attempt, ++ms) {
        std::string dir = parent + "/" + std::to_string(ms);
        // mkdir tests and claims the name in one step, so two runs in the same millisecond get
        // different directories. A separate existence check would leave a gap between the two.
        if (::mkdir(dir.c_str(), 0755) == 0) return std::pair{std::move(dir), ms};
        if (errno != EEXIST) return core::fail(errnoText(errno));
    }
    return core::fail("no free directory name in " + parent);
}

// The result holds at most `maxBytes` bytes and may be shorter. For "aé" (bytes 61 C3 A9) and a
// limit of 2, the byte at the cut is A9, a continuation; stepping back reaches C3 at index 1, so
// only "a" is kept.
std::string cutUtf8(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    std::size_t end = maxBytes;
    // Step back over continuation bytes (10xxxxxx) to the start of the
    // sequence the cut falls into, then keep that sequence only if it ends
    // before the cut.
    std::size_t start = end;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (start < end || (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end = start;
    return std::string(text.substr(0, end));
}

namespace {

namespace cj = core::json;
using cj::Element;

// A duration: any JSON number, whole or not.
void readDuration(Element e, CompositionEvent& out) {
    // Null leaves the duration as it was. Whole numbers are tried as signed first, then as
    // unsigned for those above INT64_MAX, then as fractions; text such as "1500" is a type error.
    if (e.is_null()) return;
    if (e.is_int64()) out.durationMs = static_cast<double>(e.get_int64().value());
    else if (e.is_uint64()) out.durationMs = static_cast<double>(e.get_uint64().value());
    else if (e.is_double()) out.durationMs = e.get_double().value();
    else cj::typeError(e, "", "number");
}

void writeDuration(core::JsonWriter& w, const CompositionEvent& ev) { w.integer(wholeMillis(ev.durationMs)); }

// One event, in the composition's segments and in a list of one scene's events
// alike. Its type is only read: the list form leaves it out.
constexpr auto kEventFields = std::to_array<cj::Field<CompositionEvent>>({
    cj::text<&CompositionEvent::sceneId>("sceneId"),
    cj::custom<CompositionEvent>("elementType", nullptr, nullptr,
                                 [](Element e, CompositionEvent& out) { cj::readText(e, out.elementType); }),
    cj::text<&CompositionEvent::elementId>("elementId"),
    cj::custom<CompositionEvent>("duration", nullptr, &writeDuration, &readDuration),
});
static_assert(cj::distinctNames(kEventFields));

struct Segment {
    std::string sceneId;
    std::vector<CompositionEvent> events;
};
constexpr auto kSegmentFields = std::to_array<cj::Field<Segment>>({
    cj::text<&Segment::sceneId>("sceneId"),
    cj::custom<Segment>("events", nullptr, nullptr,
                        [](Element e, Segment& out) { readRecordList(e, kEventFields, out.events); }),
});

struct Composition {
    std::vector<Segment> segments;
};
constexpr auto kCompositionFields = std::to_array<cj::Field<Composition>>({
    cj::custom<Composition>("segments", nullptr, nullptr,
                            [](Element e, Composition& out) { readRecordList(e, kSegmentFields, out.segments); }),
});

}  // namespace

core::Result<std::vector<CompositionEvent>> parseComposition(std::string_view json) {
    Composition comp;
    if (auto st = decodeDocument(json, "composition", kCompositionFields, comp); !st) return core::fail(st.error());
    std::vector<CompositionEvent> events;
    // Segments and their events keep their order, so [a, b] and [c] become a, b, c. An event that
    // says s2 inside segment s1 ends up in s1.
    for (auto& seg : comp.segments) {
        for (auto& ev : seg.events) {
            ev.sceneId = seg.sceneId;  // an event is in its segment's scene
            events.push_back(std::move(ev));
        }
    }
    return events;
}

// The root here is the array itself, and each event keeps its own sceneId, as there is no segment
// to supply one.
core::Result<std::vector<CompositionEvent>> parseEventList(std::string_view json) {
    cj::Parser parser;
    auto root = parser.parse(json);
    if (!root) return core::fail(root.error());
    std::vector<CompositionEvent> events;
    try {
        readRecordList(*root, kEventFields, events);
    } catch (cj::DecodeError& e) {
        // The prefix makes the message name the list: an empty path becomes "events", and "x"
        // becomes "events.x".
        e.path = e.path.empty() ? std::string("events") : "events." + e.path;
        return core::fail(e.message());
    }
    return events;
}

std::string writeEventList(const std::vector<CompositionEvent>& events) {
    core::JsonWriter w;
    w.beginArray();
    for (const auto& ev : events) cj::writeFields(w, kEventFields, ev);
    w.endArray();
    return w.take();
}

// The range is checked before the cast because converting a double outside the int64 range is
// undefined. The bound 9.2e18 sits just below INT64_MAX, about 9.223e18. NaN, negative values and
// also infinity give 0; 1999.9 gives 1999.
std::int64_t wholeMillis(double durationMs) {
    if (!std::isfinite(durationMs) || durationMs <= 0) return 0;
    if (durationMs >= 9.2e18) return INT64_MAX;
    return static_cast<std::int64_t>(durationMs);
}

speech::AdapterFactory NodeEnv::factory() const {
    if (ttsFactory) return ttsFactory;
    return [](const std::string& p, const std::string& e, const std::string& k) { return speech::NewTTSAdapter(p, e, k); };
}

void NodeEnv::logLine(std::string_view level, std::string_view message,
                      const std::vector<std::pair<std::string, std::string>>& attrs) const {
    if (log) log(level, message, attrs);
}

std::string bbString(const plexa::BlackboardReader& r, std::string_view key) {
    return plexa::BBString(r, key).value_or(std::string());
}

std::string projectPath(const plexa::BlackboardReader& r, const NodeEnv& env) {
    std::string p = bbString(r, keys::kProjectPath);
    return p.empty() ? env.fallbackProject : p;
}

Lookup readBytesMap(const plexa::BlackboardReader& r, std::string_view key, BytesMap& out) {
    auto v = r.Get(key);
    if (!v || v->isNull()) return Lookup::Absent;
    const core::Map* m = v->asMap();
    if (!m) return Lookup::WrongType;
    // Each item is checked before anything is copied, so `out` is untouched unless the result is
    // Ok. One item of another type refuses the whole map; an empty map is Ok.
    for (const auto& [k, item] : *m)
        if (!item.asBytes()) return Lookup::WrongType;
    out = *m;
    return Lookup::Ok;
}

Lookup readBytes(const plexa::BlackboardReader& r, std::string_view key, std::string& out) {
    auto v = r.Get(key);
    if (!v || v->isNull()) return Lookup::Absent;
    const std::string* b = v->asBytes();
    if (!b) return Lookup::WrongType;
    out = *b;
    return Lookup::Ok;
}

namespace {

core::Error notOnBlackboard(std::string_view key) { return core::Error("no " + std::string(key) + " on blackboard"); }

}  // namespace

core::Result<BytesMap> requireBytesMap(const plexa::BlackboardReader& r, std::string_view key) {
    BytesMap out;
    switch (readBytesMap(r, key, out)) {
        case Lookup::Absent: return core::fail(notOnBlackboard(key));
        case Lookup::WrongType: return core::fail(std::string(key) + " is not map[string][]byte");
        case Lookup::Ok: break;
    }
    return out;
}

core::Result<std::string> requireBytes(const plexa::BlackboardReader& r, std::string_view key) {
    std::string out;
    switch (readBytes(r, key, out)) {
        case Lookup::Absent: return core::fail(notOnBlackboard(key));
        case Lookup::WrongType: return core::fail(std::string(key) + " is not []byte");
        case Lookup::Ok: break;
    }
    return out;
}

Lookup readStringList(const plexa::BlackboardReader& r, std::string_view key, std::vector<std::string>& out) {
    auto v = r.Get(key);
    if (!v || v->isNull()) return Lookup::Absent;
    const core::List* l = v->asList();
    if (!l) return Lookup::WrongType;
    // Collected aside and moved at the end, so a wrong item halfway leaves the caller's list
    // unchanged.
    std::vector<std::string> got;
    got.reserve(l->size());
    for (const auto& item : *l) {
        const std::string* s = item.asString();
        if (!s) return Lookup::WrongType;
        got.push_back(*s);
    }
    out = std::move(got);
    return Lookup::Ok;
}

core::Status checkReadLimits(std::size_t events, double totalMs) {
    if (events > kMaxTableReadEvents)
        return core::fail("table read too large: " + std::to_string(events) + " events, at most " +
                          std::to_string(kMaxTableReadEvents));
    // Written as a negated <= so that NaN, which compares false with any number, is refused too; a
    // total equal to the limit passes.
    if (!(totalMs <= static_cast<double>(kMaxTableReadMs))) {
        // Shown at most as a million hours: longer ones would not fit the
        // nanosecond clock the duration text is written from.
        constexpr std::int64_t kShownMaxMs = 1'000'000LL * 60 * 60 * 1000;
        // The cap is 3.6e12 ms, or 3.6e18 ns, which fits a signed 64-bit count. NaN and infinity
        // fail this comparison and show the cap instead of reaching the cast.
        const auto ms = totalMs < static_cast<double>(kShownMaxMs) ? static_cast<std::int64_t>(totalMs) : kShownMaxMs;
        return core::fail("table read too long: the composition lasts " +
                          core::formatDuration(std::chrono::milliseconds(ms)) + ", at most " +
                          core::formatDuration(std::chrono::milliseconds(kMaxTableReadMs)));
    }
    return {};
}

}  // namespace media
