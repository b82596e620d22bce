#include "core/json_read.h"

#include <sys/mman.h>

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
    for (Element item : arr) {
        std::string s;
        readString(item, field, s);
        out.push_back(std::move(s));
    }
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

}  // namespace

Parser::Parser() : parser_(simdjson::SIMDJSON_MAXSIZE_BYTES) {}

Result<Element> Parser::parse(std::string_view text) {
    // simdjson rejects invalid UTF-8 anywhere in the input; readers of this system take
    // such bytes as U+FFFD instead, so a rejected input is cleaned and parsed once more.
    auto doc = parser_.parse(text.data(), text.size(), true);
    if (doc.error() == simdjson::UTF8_ERROR) {
        std::string clean = toValidUtf8(text);
        doc = parser_.parse(clean.data(), clean.size(), true);
    }
    if (doc.error()) {
        if (doc.error() != simdjson::DEPTH_ERROR && endsEarly(text)) return fail("unexpected end of JSON input");
        return fail(errorText(doc.error()));
    }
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
