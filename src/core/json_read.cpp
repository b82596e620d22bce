#include "core/json_read.h"

#include <sys/mman.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_write.h"

namespace core::json {

namespace {

bool equalFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x == y) continue;
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace

int matchField(std::string_view key, const std::string_view* names, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (names[i] == key) return static_cast<int>(i);
    for (std::size_t i = 0; i < count; ++i)
        if (equalFoldAscii(names[i], key)) return static_cast<int>(i);
    return -1;
}

std::string_view typeName(Element e) {
    using T = simdjson::dom::element_type;
    switch (e.type()) {
        case T::ARRAY: return "array";
        case T::OBJECT: return "object";
        case T::INT64:
        case T::UINT64:
        case T::DOUBLE: return "number";
        case T::STRING: return "string";
        case T::BOOL: return "bool";
        case T::NULL_VALUE: return "null";
        default: return "value";
    }
}

void typeError(Element e, std::string_view field, std::string_view want) {
    std::string what(typeName(e));
    if (e.is_number()) {
        // Name the literal as written, e.g. "number 1.5", so the fault is easy to find.
        std::string lit;
        if (e.is_int64()) lit = std::to_string(e.get_int64().value());
        else if (e.is_uint64()) lit = std::to_string(e.get_uint64().value());
        else appendJsonFloat(lit, e.get_double().value());
        what += " " + lit;
    }
    throw DecodeError(std::move(what), std::string(field), std::string(want));
}

bool readString(Element e, std::string_view field, std::string& out) {
    if (e.is_null()) return false;
    if (!e.is_string()) typeError(e, field, "string");
    out.assign(e.get_string().value_unsafe());
    return true;
}

bool readInt(Element e, std::string_view field, std::int64_t& out) {
    if (e.is_null()) return false;
    if (e.is_int64()) {
        out = e.get_int64().value_unsafe();
        return true;
    }
    typeError(e, field, "int");
}

bool readInt(Element e, std::string_view field, int& out) {
    std::int64_t v = 0;
    if (!readInt(e, field, v)) return false;
    if (v < INT32_MIN || v > INT32_MAX) typeError(e, field, "int");
    out = static_cast<int>(v);
    return true;
}

bool readFloat(Element e, std::string_view field, double& out) {
    if (e.is_null()) return false;
    if (e.is_int64()) out = static_cast<double>(e.get_int64().value_unsafe());
    else if (e.is_uint64()) out = static_cast<double>(e.get_uint64().value_unsafe());
    else if (e.is_double()) out = e.get_double().value_unsafe();
    else typeError(e, field, "float64");
    return true;
}

bool readBool(Element e, std::string_view field, bool& out) {
    if (e.is_null()) return false;
    if (!e.is_bool()) typeError(e, field, "bool");
    out = e.get_bool().value_unsafe();
    return true;
}

void readStringList(Element e, std::string_view field, std::vector<std::string>& out) {
    out.clear();
    if (e.is_null()) return;
    if (!e.is_array()) typeError(e, field, "[]string");
    const auto arr = e.get_array().value_unsafe();
    out.reserve(arr.size());
    for (Element item : arr) readString(item, field, out.emplace_back());
}

void readStringMap(Element e, std::string_view field, std::map<std::string, std::string>& out) {
    out.clear();
    if (e.is_null()) return;
    if (!e.is_object()) typeError(e, field, "map[string]string");
    const auto obj = e.get_object().value_unsafe();
    for (auto [k, v] : obj) {
        std::string s;
        readString(v, field, s);
        out[std::string(k)] = std::move(s);
    }
}

bool asObject(Element e, std::string_view field, Object& out) {
    if (e.is_null()) return false;
    if (!e.is_object()) typeError(e, field, "object");
    out = e.get_object().value_unsafe();
    return true;
}

nlohmann::json toGeneric(Element e) {
    using T = simdjson::dom::element_type;
    switch (e.type()) {
        case T::ARRAY: {
            auto arr = nlohmann::json::array();
            const auto items = e.get_array().value_unsafe();
            for (Element item : items) arr.push_back(toGeneric(item));
            return arr;
        }
        case T::OBJECT: {
            auto obj = nlohmann::json::object();
            const auto members = e.get_object().value_unsafe();
            for (auto [k, v] : members) obj[std::string(k)] = toGeneric(v);
            return obj;
        }
        case T::INT64: return e.get_int64().value_unsafe();
        case T::UINT64: return e.get_uint64().value_unsafe();
        case T::DOUBLE: return e.get_double().value_unsafe();
        case T::STRING: return std::string(e.get_string().value_unsafe());
        case T::BOOL: return e.get_bool().value_unsafe();
        default: return nullptr;
    }
}

std::string errorText(simdjson::error_code code) {
    using simdjson::error_code;
    switch (code) {
        case error_code::EMPTY: return "unexpected end of JSON input";
        case error_code::DEPTH_ERROR: return "exceeded max depth";
        case error_code::UTF8_ERROR: return "invalid UTF-8 in JSON input";
        case error_code::INCOMPLETE_ARRAY_OR_OBJECT:
        case error_code::UNCLOSED_STRING: return "unexpected end of JSON input";
        case error_code::CAPACITY: return "document too large";
        case error_code::NUMBER_ERROR: return "invalid number literal";
        default: return std::string("invalid JSON: ") + simdjson::error_message(code);
    }
}

namespace {

// True when `text` stops inside a string or an open object/array: the input was
// cut short, which readers report as "unexpected end of JSON input".
bool endsEarly(std::string_view text) {
    int depth = 0;
    bool inString = false, escaped = false, any = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = any = true;
        else if (c == '{' || c == '[') ++depth, any = true;
        else if (c == '}' || c == ']') --depth;
        else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') any = true;
    }
    return !any || inString || depth > 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the JSON number at the start of `t` (0 when there is none):
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
std::size_t numberLength(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && t[i] == '-') ++i;
    if (i >= t.size() || !isDigit(t[i])) return 0;
    if (t[i] == '0') ++i;
    else
        while (i < t.size() && isDigit(t[i])) ++i;
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (i >= t.size() || !isDigit(t[i])) return 0;
        while (i < t.size() && isDigit(t[i])) ++i;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (i >= t.size() || !isDigit(t[i])) return 0;
        while (i < t.size() && isDigit(t[i])) ++i;
    }
    return i;
}

// The replacement for a number literal the parser cannot hold, or empty when it
// can: an integer outside the 64-bit range becomes the nearest float (written
// with an exponent so that it is read as one), and a float beyond the float
// range the largest float of its sign.
std::string widenedNumber(std::string_view lit) {
    const bool isFloat = lit.find_first_of(".eE") != std::string_view::npos;
    if (!isFloat) {
        if (lit[0] == '-') {
            std::int64_t v;
            if (std::from_chars(lit.data(), lit.data() + lit.size(), v).ec == std::errc()) return {};
        } else {
            std::uint64_t v;
            if (std::from_chars(lit.data(), lit.data() + lit.size(), v).ec == std::errc()) return {};
        }
    }
    const double d = std::strtod(std::string(lit).c_str(), nullptr);
    if (isFloat && std::isfinite(d)) return {};
    char buf[40];
    if (!std::isfinite(d)) return d < 0 ? "-1.7976931348623157e308" : "1.7976931348623157e308";
    std::snprintf(buf, sizeof buf, "%.17e", d);
    return buf;
}

// Copies `text` into `out` with the numbers the parser cannot hold widened
// (see widenedNumber); false when there was none.
bool widenNumbers(std::string_view text, std::string& out) {
    bool changed = false;
    out.clear();
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {  // copy a string whole, escapes included
            std::size_t j = i + 1;
            while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
            j = std::min(j + 1, text.size());
            out.append(text.substr(i, j - i));
            i = j;
            continue;
        }
        if (c == '-' || isDigit(c)) {
            const std::size_t len = numberLength(text.substr(i));
            if (len > 0) {
                const std::string wide = widenedNumber(text.substr(i, len));
                if (!wide.empty()) {
                    out.append(wide);
                    changed = true;
                } else {
                    out.append(text.substr(i, len));
                }
                i += len;
                continue;
            }
        }
        out.push_back(c);
        ++i;
    }
    return changed;
}

// Digits in groups of three: 1,204,311.
std::string grouped(std::size_t n) {
    std::string s = std::to_string(n);
    for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<std::size_t>(i), ",");
    return s;
}

std::string describeChar(std::string_view t, std::size_t i) {
    if (i >= t.size()) return "the end of the input";
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
    char buf[16];
    std::snprintf(buf, sizeof buf, "byte 0x%02x", c);
    return buf;
}

struct SyntaxError {
    std::size_t offset;
    std::string what;
};

// Walks `t` as a JSON document and reports the first place that breaks the
// grammar, in plain words. Used only after the parser refused the text, to
// say where and why.
std::optional<SyntaxError> findSyntaxError(std::string_view t) {
    std::size_t i = 0;
    std::vector<char> open;  // '{' or '['
    auto skipSpace = [&] {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    };
    auto scanString = [&]() -> std::optional<SyntaxError> {
        ++i;
        while (i < t.size()) {
            const unsigned char c = static_cast<unsigned char>(t[i]);
            if (c == '"') {
                ++i;
                return std::nullopt;
            }
            if (c < 0x20) return SyntaxError{i, "control character " + describeChar(t, i) + " in a string"};
            if (c == '\\') {
                if (i + 1 >= t.size()) break;
                const char e = t[i + 1];
                if (e == 'u') {
                    for (std::size_t k = 2; k < 6; ++k)
                        if (i + k >= t.size() || !std::isxdigit(static_cast<unsigned char>(t[i + k])))
                            return SyntaxError{i, "invalid \\u escape in a string"};
                    i += 6;
                    continue;
                }
                if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos)
                    return SyntaxError{i, "invalid escape " + describeChar(t, i + 1) + " in a string"};
                i += 2;
                continue;
            }
            ++i;
        }
        return SyntaxError{t.size(), "string not closed before the end of the input"};
    };
    enum class Want { Value, Key, After } want = Want::Value;
    for (;;) {
        skipSpace();
        if (want == Want::Value) {
            if (i >= t.size()) return SyntaxError{i, "unexpected end of the input, expected a value"};
            const char c = t[i];
            if (c == '{' || c == '[') {
                open.push_back(c);
                ++i;
                skipSpace();
                if (i < t.size() && t[i] == (c == '{' ? '}' : ']')) {
                    open.pop_back();
                    ++i;
                    want = Want::After;
                } else {
                    want = c == '{' ? Want::Key : Want::Value;
                }
                continue;
            }
            if (c == '"') {
                if (auto e = scanString()) return e;
            } else if (c == '-' || isDigit(c)) {
                const std::size_t len = numberLength(t.substr(i));
                if (len == 0 || (i + len < t.size() && (isDigit(t[i + len]) || t[i + len] == '.')))
                    return SyntaxError{i, "invalid number literal"};
                i += len;
            } else if (t.substr(i).starts_with("true") || t.substr(i).starts_with("null")) {
                i += 4;
            } else if (t.substr(i).starts_with("false")) {
                i += 5;
            } else {
                return SyntaxError{i, "expected a value, found " + describeChar(t, i)};
            }
            want = Want::After;
        } else if (want == Want::Key) {
            if (i >= t.size() || t[i] != '"')
                return SyntaxError{i, "expected a string (an object key), found " + describeChar(t, i)};
            if (auto e = scanString()) return e;
            skipSpace();
            if (i >= t.size() || t[i] != ':')
                return SyntaxError{i, "expected ':' after an object key, found " + describeChar(t, i)};
            ++i;
            want = Want::Value;
        } else {
            if (open.empty()) {
                if (i < t.size()) return SyntaxError{i, "unexpected " + describeChar(t, i) + " after the JSON value"};
                return std::nullopt;
            }
            const char close = open.back() == '{' ? '}' : ']';
            if (i < t.size() && t[i] == ',') {
                ++i;
                want = open.back() == '{' ? Want::Key : Want::Value;
            } else if (i < t.size() && t[i] == close) {
                ++i;
                open.pop_back();
            } else {
                return SyntaxError{i, std::string("expected ',' or '") + close + "', found " + describeChar(t, i)};
            }
        }
    }
}

// Where and why `text` is not JSON, for a text the parser refused with `code`.
std::string describeFailure(std::string_view text, simdjson::error_code code) {
    if (code == simdjson::DEPTH_ERROR) return errorText(code);
    auto e = findSyntaxError(text);
    if (!e) return endsEarly(text) ? "unexpected end of JSON input" : errorText(code);
    if (e->offset >= text.size()) return "unexpected end of JSON input";
    std::size_t line = 1, lineStart = 0;
    for (std::size_t k = 0; k < e->offset && k < text.size(); ++k)
        if (text[k] == '\n') ++line, lineStart = k + 1;
    std::string where = "byte " + grouped(e->offset + 1);
    if (line > 1) where += " (line " + grouped(line) + ", column " + grouped(e->offset - lineStart + 1) + ")";
    return where + ": " + e->what;
}

}  // namespace

Parser::Parser() : parser_(simdjson::SIMDJSON_MAXSIZE_BYTES) {}

Result<Element> Parser::parse(std::string_view text) {
    // simdjson rejects invalid UTF-8 anywhere in the input; readers of this system take
    // such bytes as U+FFFD instead, so a rejected input is cleaned and parsed once more.
    std::string clean;
    std::string_view input = text;
    auto doc = parser_.parse(input.data(), input.size(), true);
    if (doc.error() == simdjson::UTF8_ERROR) {
        clean = toValidUtf8(text);
        input = clean;
        doc = parser_.parse(input.data(), input.size(), true);
    }
    // Valid JSON may hold numbers beyond what the parser keeps (integers past
    // 64 bits, floats past the float range): they are read as floats.
    if (doc.error() == simdjson::NUMBER_ERROR) {
        std::string wide;
        if (widenNumbers(input, wide)) doc = parser_.parse(wide.data(), wide.size(), true);
    }
    if (doc.error()) return fail(describeFailure(text, doc.error()));
    return doc.value_unsafe();
}

Result<Element> Parser::parsePadded(const simdjson::padded_string& text) {
    auto doc = parser_.parse(text);
    if (doc.error()) return parse(std::string_view(text.data(), text.size()));
    return doc.value_unsafe();
}

namespace {

// Asks for huge pages on the whole pages inside [p, p + bytes). A hint only.
void adviseHugePages(void* p, std::size_t bytes) {
    if (!p) return;
    constexpr std::uintptr_t kPage = 4096;
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kPage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

void Parser::release() { parser_ = simdjson::dom::parser(simdjson::SIMDJSON_MAXSIZE_BYTES); }

void Parser::releaseIndex() {
    // The index is only read while the document is built; the next parse
    // allocates it again for its own size.
    if (parser_.implementation) (void)parser_.implementation->set_capacity(0);  // no allocation to fail at size 0
}

Result<Element> Parser::parseInPlace(std::string_view text) {
    // A large document fills tens of megabytes of fresh parser buffers, and page
    // faults are then a large share of a one-shot parse: allocate the buffers up
    // front and ask for huge pages on the parts this document can use (the tape
    // takes at most 8 bytes, the structural index 4 bytes and the string copies
    // about 1 byte per input byte; the buffers are at least that large).
    constexpr std::size_t kLarge = 4 << 20;
    if (text.size() >= kLarge && parser_.capacity() < text.size()) {
        if (auto err = parser_.allocate(text.size()); err) return fail(errorText(err));
        if (parser_.implementation) adviseHugePages(parser_.implementation->structural_indexes.get(), 4 * text.size());
    }
    if (text.size() >= kLarge && parser_.doc.capacity() < text.size()) {
        if (auto err = parser_.doc.allocate(text.size()); err) return fail(errorText(err));
        adviseHugePages(parser_.doc.tape.get(), 8 * text.size());
        adviseHugePages(parser_.doc.string_buf.get(), text.size());
    }
    auto doc = parser_.parse(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), false);
    // Failures (invalid UTF-8 included) take the copying path, which cleans the
    // text and words the error as parse() does.
    if (doc.error()) return parse(text);
    return doc.value_unsafe();
}

Result<nlohmann::json> parseGeneric(std::string_view text) {
    Parser p;
    auto doc = p.parse(text);
    if (!doc) return fail(doc.error());
    return toGeneric(*doc);
}

}  // namespace core::json
