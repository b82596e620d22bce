// Decoding records from JSON (simdjson DOM) with this system's reading rules:
//  - each member key is matched to a field by exact name first, then without
//    regard to ASCII case; unknown keys are ignored; a later duplicate wins;
//  - null leaves a field as it was;
//  - a value of the wrong JSON type is an error naming the field's path;
//    integer fields reject fractions and exponents;
//  - nesting is limited by the parser (1024 levels) so hostile input cannot
//    exhaust the stack.
//
// Record decoders are written as a loop over the members with a switch on
// `matchField`, calling the typed readers below. Readers throw DecodeError;
// the record family's public decode function catches it at its boundary and
// returns core::Error (exceptions never leave the decoding layer).
//
// This header brings in the parser's own header (over 100k lines): include it
// from .cpp files only; a public header that merely passes an element along
// names it through core/json_fwd.h.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <simdjson.h>

#include "core/json_parse.h"

#include "core/error.h"
#include "core/json_fwd.h"

namespace core {
class Value;
}

namespace core::json {

// A value of the wrong type. Record decoders prepend the name of the member
// they were decoding, so the text names the field's whole path:
// "json: cannot unmarshal string into field story.scenes.index of type int".
struct DecodeError : std::exception {
    std::string got, path, want;
    DecodeError(std::string g, std::string p, std::string w)
        : got(std::move(g)), path(std::move(p)), want(std::move(w)) {}
    void prepend(std::string_view parent) { path = std::string(parent) + "." + path; }
    std::string message() const { return "json: cannot unmarshal " + got + " into field " + path + " of type " + want; }
    const char* what() const noexcept override { return "json decode error"; }
};

// Index of `key` in `names`: exact match first, then ASCII case-insensitive; -1 if none.
int matchField(std::string_view key, const std::string_view* names, std::size_t count);
template <std::size_t N>
int matchField(std::string_view key, const std::array<std::string_view, N>& names) {
    return matchField(key, names.data(), N);
}

// Name of the JSON type of `e` in the words error texts use ("string", "number", "object"...).
std::string_view typeName(Element e);

// Typed readers. `field` is the dotted path used in the error text.
// Each returns false when the value is null (and leaves `out` untouched).
bool readString(Element e, std::string_view field, std::string& out);
bool readInt(Element e, std::string_view field, std::int64_t& out);
bool readInt(Element e, std::string_view field, int& out);
bool readFloat(Element e, std::string_view field, double& out);
bool readBool(Element e, std::string_view field, bool& out);
// A list of strings; null gives an empty list.
void readStringList(Element e, std::string_view field, std::vector<std::string>& out);
// A map of string to string; null gives an empty map.
void readStringMap(Element e, std::string_view field, std::map<std::string, std::string>& out);
// Requires an object (null gives false).
bool asObject(Element e, std::string_view field, Object& out);
// Throws the wrong-type error for `field`.
[[noreturn]] void typeError(Element e, std::string_view field, std::string_view want);

// Any value as a generic JSON value (object keys sorted, later duplicates win).
nlohmann::json toGeneric(Element e);

// One parser per thread is reused by `parse`; the document lives until the next parse
// on the same parser. Input need not be padded (it is copied when it is not).
class Parser {
public:
    // Gives the parser's buffers back (they are as large as the last big document).
    void release();
    // Gives back only the structural index of the last parse (4 bytes per token
    // of the text); the parsed document stays readable.
    void releaseIndex();
    Parser();
    // Parses `text`; the error text reads like "unexpected end of JSON input".
    Result<Element> parse(std::string_view text);
    Result<Element> parsePadded(const simdjson::padded_string& text);
    // Parses `text` where it lies; at least SIMDJSON_PADDING readable bytes must
    // follow it (core::json::PaddedFile gives such text).
    Result<Element> parseInPlace(std::string_view text);

private:
    simdjson::dom::parser parser_;
};

// The message for a simdjson error code, in the words this system's texts use.
std::string errorText(simdjson::error_code code);

// Parses a whole document into a generic value.
Result<nlohmann::json> parseGeneric(std::string_view text);

// The same as the product's generic value (object keys sorted, later duplicates win).
Value toValue(Element e);
// parseValue (the same as the generic value, from text) is in core/json_parse.h.

}  // namespace core::json
