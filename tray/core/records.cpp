/*
 * Turns the daemon's JSON texts into plain records, or into nothing when a text does not fit. Each
 * object is read through a map from key to a small reader that writes straight into a local
 * record, which is handed out only if no reader refused its value. Absent keys and nulls are
 * therefore accepted, while one known key of the wrong type rejects the whole text. The parser
 * lives only as long as the decoding call, so strings are copied into the records.
 */
#include "tray/core/records.h"

#include <simdjson.h>

#include <functional>
#include <map>

namespace tray {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// A JSON null leaves a field at its zero value, as an absent key does.
bool readString(element e, std::string& out) {
    if (e.type() == element_type::NULL_VALUE) return true;
    std::string_view s;
    // The call yields an error code, so a true condition means the value is not a string.
    if (e.get_string().get(s)) return false;
    out.assign(s);
    return true;
}

bool readInt(element e, std::int64_t& out) {
    if (e.type() == element_type::NULL_VALUE) return true;
    // Checked first because value_unsafe does no check of its own. 8321 has this type, 8321.0 is a
    // double, and 9223372036854775808 is an unsigned type, so the last two are refused.
    if (e.type() == element_type::INT64) {
        out = e.get_int64().value_unsafe();
        return true;
    }
    return false;  // fractions, exponents and values past 64 bits are not integers here
}

bool readBool(element e, bool& out) {
    if (e.type() == element_type::NULL_VALUE) return true;
    if (e.type() != element_type::BOOL) return false;
    out = e.get_bool().value_unsafe();
    return true;
}

using FieldReader = std::function<bool(element)>;

// Applies the readers of known keys to an object's members in order (a repeated
// key keeps its last value); unknown keys are ignored.
bool readObject(element e, const std::map<std::string_view, FieldReader>& fields) {
    simdjson::dom::object obj;
    if (e.get_object().get(obj)) return false;
    for (auto field : obj) {
        auto it = fields.find(field.key);
        // Fields read before a refused value have already been written, so callers must discard
        // the record when this returns false.
        if (it != fields.end() && !it->second(field.value)) return false;
    }
    return true;
}

// The returned element refers to memory owned by `parser`, which the caller must keep alive while
// it uses the root. simdjson may read past the end of its input, hence the padded copy; it is
// needed only during parsing.
std::optional<element> parse(simdjson::dom::parser& parser, std::string_view json) {
    simdjson::padded_string padded(json);
    element root;
    if (parser.parse(padded).get(root)) return std::nullopt;
    return root;
}

bool readProject(element e, ProjectInfo& p) {
    return readObject(e, {
        {"id", [&](element v) { return readString(v, p.id); }},
        {"title", [&](element v) { return readString(v, p.title); }},
        {"path", [&](element v) { return readString(v, p.path); }},
        {"modified", [&](element v) { return readInt(v, p.modified); }},
    });
}

}  // namespace

std::optional<RuntimeFile> DecodeRuntimeFile(std::string_view json) {
    simdjson::dom::parser parser;
    auto root = parse(parser, json);
    if (!root) return std::nullopt;
    RuntimeFile r;
    // An empty object passes and leaves the port at zero, so it is readRuntime that turns such a
    // record down.
    bool ok = readObject(*root, {
        {"pid", [&](element v) { return readInt(v, r.pid); }},
        {"port", [&](element v) { return readInt(v, r.port); }},
        {"version", [&](element v) { return readString(v, r.version); }},
        {"startedAt", [&](element v) { return readString(v, r.startedAt); }},
    });
    if (!ok) return std::nullopt;
    return r;
}

std::optional<HealthResponse> DecodeHealth(std::string_view json) {
    simdjson::dom::parser parser;
    auto root = parse(parser, json);
    if (!root) return std::nullopt;
    HealthResponse h;
    bool ok = readObject(*root, {
        {"ok", [&](element v) { return readBool(v, h.ok); }},
        {"service", [&](element v) { return readString(v, h.service); }},
        {"version", [&](element v) { return readString(v, h.version); }},
        {"uptime_seconds", [&](element v) { return readInt(v, h.uptimeSeconds); }},
        {"pid", [&](element v) { return readInt(v, h.pid); }},
        {"port", [&](element v) { return readInt(v, h.port); }},
        {"project_count", [&](element v) { return readInt(v, h.projectCount); }},
        {"active_jobs", [&](element v) { return readInt(v, h.activeJobs); }},
    });
    if (!ok) return std::nullopt;
    return h;
}

std::optional<std::vector<ProjectInfo>> DecodeProjects(std::string_view json) {
    simdjson::dom::parser parser;
    auto root = parse(parser, json);
    if (!root) return std::nullopt;
    simdjson::dom::array arr;
    // An empty array is a valid, empty list and differs from nothing: fetchProjects stores the
    // first but keeps its earlier list on the second.
    if (root->get_array().get(arr)) return std::nullopt;
    std::vector<ProjectInfo> out;
    for (element e : arr) {
        ProjectInfo p;
        // One unusable entry rejects the whole list, so a caller does not get a partial one.
        if (!readProject(e, p)) return std::nullopt;
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace tray
