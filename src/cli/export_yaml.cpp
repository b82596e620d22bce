#include "cli/export_yaml.h"

#include <array>
#include <vector>
#include <simdjson.h>
#include <yaml-cpp/yaml.h>

#include "core/json_write.h"
#include "core/text.h"

namespace cli {

namespace {

// Words that YAML 1.1 or 1.2 readers resolve to null or a boolean.
constexpr std::array<std::string_view, 27> kReservedWords = {
    "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE", "yes", "Yes", "YES", "no", "No",
    "NO",   "on",   "On",   "ON",   "off",  "Off",  "OFF",   "y",     "Y",     "n",   "N",   "nan", "inf"};

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// yaml-cpp writes the noncharacters U+FFFE and U+FFFF as U+FFFD; they go
// through it as private-use stand-ins that no string of the document holds,
// and come out as escapes (see escapeForYaml11).
struct StandIns {
    std::string fffe, ffff;
};
thread_local const StandIns* tStandIns = nullptr;

void emitString(YAML::Emitter& y, std::string_view s) {
    std::string text = core::toValidUtf8(s);
    if (tStandIns && text.find("\xEF\xBF") != std::string::npos) {
        for (std::size_t at = 0; (at = text.find("\xEF\xBF", at)) != std::string::npos;) {
            const unsigned char last = at + 2 < text.size() ? static_cast<unsigned char>(text[at + 2]) : 0;
            if (last == 0xBE || last == 0xBF) {
                const std::string& with = last == 0xBE ? tStandIns->fffe : tStandIns->ffff;
                text.replace(at, 3, with);
                at += with.size();
            } else {
                at += 3;
            }
        }
    }
    if (yamlPlainSafe(text)) y << text;
    else y << YAML::DoubleQuoted << text;
}

// Two code points of the supplementary private-use plane that `json` does not hold.
bool pickStandIns(std::string_view json, StandIns& out) {
    std::vector<std::string> free;
    for (unsigned cp = 0x10FFFD; cp >= 0x10FF00 && free.size() < 2; --cp) {
        const std::string utf8 = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                                  static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        if (json.find(utf8) == std::string_view::npos) free.push_back(utf8);
    }
    if (free.size() < 2) return false;
    out = {free[0], free[1]};
    return true;
}

// A float's text that every reader takes for a float: YAML 1.1 wants a decimal
// point ("1e+21" would read as a string there), so one is added when missing.
std::string floatText(double v) {
    std::string t;
    if (!core::appendJsonFloat(t, v)) return ".nan";  // JSON holds no such value
    const auto e = t.find('e');
    if (t.find('.') == std::string::npos) t.insert(e == std::string::npos ? t.size() : e, ".0");
    return t;
}

enum class Keys { AsIs, Lower };

// An entry's provenance shows all three of its fields, empty ones included
// (the JSON form leaves those out).
void emitProvenance(YAML::Emitter& y, simdjson::dom::element e) {
    const simdjson::dom::object obj = e.get_object().value_unsafe();
    y << YAML::BeginMap;
    for (const char* name : {"engine", "prompt", "version"}) {
        std::string_view value;
        if (auto found = obj[name]; !found.error() && found.value_unsafe().is_string())
            value = found.value_unsafe().get_string().value_unsafe();
        y << YAML::Key << name << YAML::Value;
        emitString(y, value);
    }
    y << YAML::EndMap;
}

void emit(YAML::Emitter& y, simdjson::dom::element e, YamlKeys mode, int depth, Keys keys, bool inSignals) {
    using T = simdjson::dom::element_type;
    switch (e.type()) {
        case T::OBJECT: {
            y << YAML::BeginMap;
            const simdjson::dom::object obj = e.get_object().value_unsafe();  // a copy: the result is a temporary
            for (auto [k, v] : obj) {
                y << YAML::Key;
                emitString(y, keys == Keys::Lower ? std::string_view(core::asciiLower(k)) : k);
                y << YAML::Value;
                // In the signals export the entries and the statistics show
                // their own fields in lower case; nothing below them changes.
                Keys childKeys = Keys::AsIs;
                bool childInSignals = false;
                if (mode == YamlKeys::SignalsExport && depth == 0) {
                    childKeys = k == "statistics" ? Keys::Lower : Keys::AsIs;
                    childInSignals = k == "signals";
                }
                if (mode == YamlKeys::SignalsExport && keys == Keys::Lower && k == "provenance" && v.is_object()) {
                    emitProvenance(y, v);
                    continue;
                }
                emit(y, v, mode, depth + 1, childKeys, childInSignals);
            }
            y << YAML::EndMap;
            break;
        }
        case T::ARRAY:
            y << YAML::BeginSeq;
            for (auto item : simdjson::dom::array(e.get_array().value_unsafe()))
                emit(y, item, mode, depth + 1, inSignals ? Keys::Lower : Keys::AsIs, false);
            y << YAML::EndSeq;
            break;
        case T::STRING: emitString(y, e.get_string().value_unsafe()); break;
        case T::INT64: y << e.get_int64().value_unsafe(); break;
        case T::UINT64: y << e.get_uint64().value_unsafe(); break;
        case T::DOUBLE: y << floatText(e.get_double().value_unsafe()); break;
        case T::BOOL: y << e.get_bool().value_unsafe(); break;
        case T::NULL_VALUE: y << YAML::Null; break;
    }
}

// Characters that YAML 1.1 readers take for line breaks (U+0085, U+2028,
// U+2029) or refuse in a stream (DEL, U+FFFE, U+FFFF), as escapes. They only occur
// inside double-quoted scalars here: every other scalar is plain ASCII.
std::string escapeForYaml11(std::string text, const StandIns& standIns) {
    const std::array<std::pair<std::string_view, std::string_view>, 8> kEscapes = {{
        {"\x7F", "\\x7F"},
        {"\xC2\x85", "\\N"},
        {"\xE2\x80\xA8", "\\L"},
        {"\xE2\x80\xA9", "\\P"},
        {"\xEF\xBF\xBE", "\\uFFFE"},
        {"\xEF\xBF\xBF", "\\uFFFF"},
        {standIns.fffe, "\\uFFFE"},
        {standIns.ffff, "\\uFFFF"},
    }};
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '\x7F' || static_cast<unsigned char>(text[i]) >= 0xC2) {
            for (const auto& [raw, esc] : kEscapes) {
                if (std::string_view(text).substr(i, raw.size()) == raw) {
                    out.append(esc);
                    i += raw.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out.push_back(text[i++]);
    }
    return out;
}

}  // namespace

bool yamlPlainSafe(std::string_view s) {
    // A small alphabet that means the same in every YAML reader: it starts with
    // a letter or "_" (so never a number, date, time, ".inf", "~", "-", "<<" or
    // "=") and holds only letters, digits, "_", ".", "/", "-" and inner spaces
    // (no ":" or "#", which start mappings and comments).
    if (s.empty() || !(isAsciiLetter(s[0]) || s[0] == '_') || s.back() == ' ') return false;
    for (char c : s) {
        if (!(isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '/' || c == '-' || c == ' '))
            return false;
    }
    for (auto w : kReservedWords)
        if (s == w) return false;
    return true;
}

core::Result<std::string> YamlFromJson(std::string_view json, YamlKeys keys) {
    simdjson::dom::parser parser;
    simdjson::padded_string padded(json);
    simdjson::dom::element doc;
    if (auto err = parser.parse(padded).get(doc); err) return core::fail(std::string(simdjson::error_message(err)));
    StandIns standIns;
    if (!pickStandIns(json, standIns)) return core::fail(std::string("no private-use code point is free for U+FFFE and U+FFFF"));
    YAML::Emitter y;
    y.SetIndent(4);
    tStandIns = &standIns;
    emit(y, doc, keys, 0, Keys::AsIs, false);
    tStandIns = nullptr;
    if (!y.good()) return core::fail(y.GetLastError());
    std::string text = escapeForYaml11(y.c_str(), standIns);
    text.push_back('\n');
    return text;
}

}  // namespace cli
