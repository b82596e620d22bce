// Validators of the three line files: events, signals and story-state logs.
#include <array>
#include <fmt/format.h>
#include <functional>

#include "core/fs.h"
#include "core/text.h"
#include "core/json_record.h"
#include "core/timeutil.h"
#include "signals/decode.h"
#include "validate/schema.h"
#include "validate/validate.h"

namespace validate {

namespace cj = core::json;

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

using LineCheck = std::function<void(cj::Parser&, std::string_view line, std::size_t lineNo, ValidationResult&)>;

// Streams `path` and runs `check` on every non-blank line.
ValidationResult validateLines(const std::string& path, const LineCheck& check) {
    ValidationResult r;
    // A line over the limit ends the check with a read error naming the line.
    auto scanner = core::LineReader::open(path, core::LongLines::Fail, kMaxLine);
    // Both branches return a result that addError has marked invalid, with lineCount still 0.
    if (!scanner) {
        const auto& err = scanner.error();
        if (err.is(core::kFileMissing)) r.addError("File does not exist: " + path);
        else r.addError("Failed to open file: " + err.message());
        return r;
    }
    // One parser serves every line, so a check must be done with its elements and string views
    // before it returns: the next parse may reuse their storage.
    cj::Parser parser;
    std::string_view line;
    // next() returns false at the end of the file and on a read error alike; the test after the
    // loop tells them apart.
    while (scanner->next(line)) {
        line = core::trimSpace(line);
        if (line.empty()) continue;
        ++r.lineCount;
        check(parser, line, scanner->lineNumber(), r);
    }
    if (scanner->error()) r.addError("Failed to read file: " + scanner->error()->message());
    return r;
}

template <std::size_t N>
bool oneOf(std::string_view v, const std::array<std::string_view, N>& set) {
    for (auto s : set)
        if (s == v) return true;
    return false;
}

constexpr std::array<std::string_view, 5> kStatuses = {"started", "running", "completed", "failed", "canceled"};
constexpr std::array<std::string_view, 8> kTargetKinds = {"scene", "character", "location", "node",
                                                          "entity", "story", "project", "analysis"};
constexpr std::string_view kEventsSchema = "veld.events.v1";

// checkEventLine asks for kind as index 0 and id as index 1, so the order matters here too.
constexpr std::array<Field, 2> kTargetFields = {{{"kind", Kind::String}, {"id", Kind::String}}};
// Members of an event; the order gives the indexes used below.
constexpr std::array<Field, 12> kEventFields = {{
    {"schemaVersion", Kind::String},
    {"eventId", Kind::String},
    {"ts", Kind::String},
    {"op", Kind::String},
    {"status", Kind::String},
    {"producer", Kind::AnyObject},
    {"project", Kind::AnyObject},
    {"target", Kind::Object, kTargetFields},
    {"run", Kind::AnyObject},
    {"metrics", Kind::AnyObject},
    {"data", Kind::AnyObject},
    {"error", Kind::AnyObject},
}};

// An absent value gives an empty view. value_unsafe does no type check; checkRecord must already
// have refused a non-string under a String field.
std::string_view str(const std::optional<cj::Element>& e) {
    return e ? e->get_string().value_unsafe() : std::string_view();
}

// The last non-null value of fields[index] in `obj` (keys matched as the decoders match them).
std::string_view memberString(cj::Element obj, std::span<const Field> fields, std::size_t index) {
    // checkRecord fills its found slots for the outermost members only, so the members of a nested
    // object such as target need this second pass.
    std::optional<cj::Element> found;
    // findField returns a pointer into the same table, so comparing addresses tells which field
    // matched. With {"kind":"a","kind":null} the null is passed over and "a" stays.
    for (auto [k, v] : cj::Object(obj.get_object().value_unsafe()))
        if (cj::findField(fields, k) == &fields[index] && !v.is_null()) found = v;
    return str(found);
}

// Works in two stages: a parse or type error gives one text and ends the line; after that each
// content rule adds its own, so one line can give several.
void checkEventLine(cj::Parser& parser, std::string_view line, std::size_t n, ValidationResult& r) {
    auto doc = parser.parse(line);
    std::array<std::optional<cj::Element>, kEventFields.size()> f;
    std::string err = doc ? checkRecord(*doc, kEventFields, "story.Event", f.data()) : doc.error().message();
    if (!err.empty()) {
        r.addError(fmt::format("Line {}: Invalid JSON: {}", n, err));
        return;
    }
    // A member that is absent, null or "" ends up as an empty view here, so the required ones are
    // reported as missing in all three cases.
    const std::string_view schema = str(f[0]), eventId = str(f[1]), ts = str(f[2]), op = str(f[3]), status = str(f[4]);
    if (schema.empty())
        r.addError(fmt::format("Line {}: Missing required field 'schemaVersion'", n));
    else if (schema != kEventsSchema)
        r.addError(fmt::format("Line {}: Unsupported schemaVersion '{}' (expected '{}')", n, schema, kEventsSchema));
    if (eventId.empty()) r.addError(fmt::format("Line {}: Missing required field 'eventId'", n));
    // The table declares ts as a String, not a Time, so a malformed time is reported here under
    // its own name and the remaining rules still run.
    if (ts.empty()) {
        r.addError(fmt::format("Line {}: Missing required field 'ts'", n));
    } else if (auto t = core::parseRfc3339(ts); !t) {
        r.addError(fmt::format("Line {}: Invalid 'ts' format (must be RFC3339): {}", n, t.error().message()));
    }
    if (op.empty())
        r.addError(fmt::format("Line {}: Missing required field 'op'", n));
    else if (!isDottedOp(op))
        r.addError(fmt::format("Line {}: Invalid 'op' format '{}' (expected dotted lowercase tokens)", n, op));
    // Index 7 is target. Absent or null gives this one error, while {} goes to the else branch and
    // gives two, for kind and id.
    if (!f[7]) {
        r.addError(fmt::format("Line {}: Missing required field 'target'", n));
    } else {
        const std::string_view kind = memberString(*f[7], kTargetFields, 0);
        const std::string_view id = memberString(*f[7], kTargetFields, 1);
        // Lower-casing is for the lookup only: "Scene" passes, and a refused value is quoted as
        // written.
        if (kind.empty())
            r.addError(fmt::format("Line {}: Missing required field 'target.kind'", n));
        else if (!oneOf(core::asciiLower(kind), kTargetKinds))
            r.addError(fmt::format("Line {}: Unsupported target.kind '{}'", n, kind));
        if (id.empty()) r.addError(fmt::format("Line {}: Missing required field 'target.id'", n));
    }
    // status is optional, so an empty one passes.
    if (!status.empty() && !oneOf(core::asciiLower(status), kStatuses))
        r.addError(fmt::format("Line {}: Unsupported status '{}'", n, status));
}

// Types and times are left to decodeSignalEventView, so a timestamp such as "tuesday" ends the
// line with one decoding error before any required-field rule runs.
void checkSignalLine(cj::Parser& parser, std::string_view line, std::size_t n, ValidationResult& r) {
    auto doc = parser.parse(line);
    signals::SignalEventView v;
    core::Status st = doc ? signals::decodeSignalEventView(*doc, v) : core::Status(core::fail(doc.error()));
    if (!st) {
        r.addError(fmt::format("Line {}: Invalid JSON: {}", n, st.error().message()));
        return;
    }
    auto missing = [&](std::string_view field) {
        r.addError(fmt::format("Line {}: Missing required field '{}'", n, field));
    };
    if (v.signalEventId.empty()) missing("signalEventId");
    if (v.signalId.empty()) missing("signalId");
    if (v.eventType.empty()) missing("eventType");
    // An explicit 0001-01-01T00:00:00Z is the zero time and is reported as missing.
    if (v.timestamp.isZero()) missing("timestamp");
    // Only this event type, compared with case, needs the nested signal; an "acknowledged" line
    // passes without one.
    if (v.eventType == "detected") {
        auto missingDetected = [&](std::string_view field) {
            r.addError(fmt::format("Line {}: Missing required field '{}' (required for detected events)", n, field));
        };
        if (v.signal.signalId.empty()) missingDetected("signal.signalId");
        if (v.signal.severity.empty()) missingDetected("signal.severity");
        if (v.signal.domain.empty()) missingDetected("signal.domain");
        if (v.signal.message.empty()) missingDetected("signal.message");
    }
}

// Tests that the two keys are present, not what they hold: {"timestamp":null,"stateHash":"abc"}
// passes.
void checkStoryStateLine(cj::Parser& parser, std::string_view line, std::size_t n, ValidationResult& r) {
    auto doc = parser.parse(line);
    if (!doc) {
        r.addError(fmt::format("Line {}: Invalid JSON: {}", n, doc.error().message()));
        return;
    }
    // The line is read as a generic map: keys are matched exactly; null is an empty map.
    bool hasTimestamp = false, hasHash = false;
    if (doc->is_object()) {
        for (auto [k, v] : cj::Object(doc->get_object().value_unsafe())) {
            hasTimestamp = hasTimestamp || k == "timestamp";
            hasHash = hasHash || k == "stateHash";
        }
    } else if (!doc->is_null()) {
        r.addError(fmt::format("Line {}: Invalid JSON: expected an object, found {}", n, cj::typeName(*doc)));
        return;
    }
    if (!hasTimestamp) r.addError(fmt::format("Line {}: Missing required field 'timestamp'", n));
    if (!hasHash) r.addError(fmt::format("Line {}: Missing required field 'stateHash'", n));
}

}  // namespace

// Reads one token per round and accepts only where the text ends right after a token: "a.b2.c"
// ends with tokens at 3 and passes, "scene" ends with 1 and fails.
bool isDottedOp(std::string_view op) {
    // ^[a-z][a-z0-9]*(\.[a-z][a-z0-9]*)+$
    std::size_t tokens = 0, i = 0;
    for (;;) {
        // The bounds test also refuses an empty op and a trailing dot, as in "a.b.", where i has
        // reached the end; "a..b" fails on its second dot.
        if (i >= op.size() || op[i] < 'a' || op[i] > 'z') return false;
        ++i;
        while (i < op.size() && ((op[i] >= 'a' && op[i] <= 'z') || (op[i] >= '0' && op[i] <= '9'))) ++i;
        ++tokens;
        if (i == op.size()) return tokens >= 2;
        if (op[i] != '.') return false;
        ++i;
    }
}

// The checks keep nothing between lines, so each line is judged alone; the same event given twice
// passes.
ValidationResult ValidateEvents(const std::string& path) { return validateLines(path, checkEventLine); }
ValidationResult ValidateSignals(const std::string& path) { return validateLines(path, checkSignalLine); }
ValidationResult ValidateStoryState(const std::string& path) { return validateLines(path, checkStoryStateLine); }

}  // namespace validate
