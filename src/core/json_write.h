// Canonical JSON writer: the one byte format of every record, hash input,
// protocol line and report of this system.
//
//  - no white space between tokens (or, with indent 2, one member per line and
//    two spaces per level; empty containers stay "{}" and "[]");
//  - strings escape `"` `\`, \b \f \n \r \t, other controls as \u00xx,
//    `<` `>` `&` as \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029, and
//    every byte that is not valid UTF-8 as \ufffd;
//  - floats in the shortest form that reads back, plain decimal when
//    1e-6 <= |x| < 1e21, exponent form otherwise ("1e+21", "1e-7");
//  - generic values (nlohmann::json) have their map keys in ascending byte order.
//
// Records write their members in declared order themselves; the writer only
// handles separators and indentation. A sink may be attached to stream large
// documents (e.g. into a hash) without holding the whole text in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace core {

class JsonWriter {
public:
    explicit JsonWriter(int indent = 0) : indent_(indent) {}

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view k);

    void string(std::string_view s);
    void integer(std::int64_t v);
    void unsignedInteger(std::uint64_t v);
    void number(double v);  // non-finite values write null and mark the writer failed
    void boolean(bool v);
    void null();
    // A value already in canonical form (e.g. a number literal kept as text).
    void raw(std::string_view json);
    void value(const nlohmann::json& v);

    // Convenience for record members.
    void member(std::string_view k, std::string_view s) { key(k); string(s); }
    void member(std::string_view k, const char* s) { key(k); string(s); }
    void member(std::string_view k, const std::string& s) { key(k); string(s); }
    void member(std::string_view k, bool b) { key(k); boolean(b); }
    void member(std::string_view k, int v) { key(k); integer(v); }
    void member(std::string_view k, long v) { key(k); integer(v); }
    void member(std::string_view k, long long v) { key(k); integer(v); }
    void member(std::string_view k, double v) { key(k); number(v); }
    // A list of strings; with `emptyAsNull` an empty list is written as null.
    void stringList(const std::vector<std::string>& v, bool emptyAsNull);

    // Attach a sink that receives the text in chunks; str() then holds only the
    // part not yet flushed. Call flush() at the end.
    void setSink(std::function<void(std::string_view)> sink, std::size_t chunk = 1 << 16);
    void flush();

    std::string& str() { return out_; }
    std::string take() { return std::move(out_); }
    bool ok() const { return ok_; }

private:
    void beforeValue();
    void newlineIndent(std::size_t depth);
    void maybeFlush() {
        if (sink_ && out_.size() >= chunk_) flush();
    }

    std::string out_;
    int indent_ = 0;
    bool ok_ = true;
    bool afterKey_ = false;
    std::vector<std::uint32_t> counts_;  // members written at each open level
    std::function<void(std::string_view)> sink_;
    std::size_t chunk_ = 0;
};

// Appends `s` as a quoted, escaped JSON string.
void appendJsonString(std::string& out, std::string_view s);
// Appends the canonical text of a float; returns false for NaN and infinities.
bool appendJsonFloat(std::string& out, double v);
// Replaces each byte that is not part of valid UTF-8 with U+FFFD.
std::string toValidUtf8(std::string_view s);
bool isValidUtf8(std::string_view s);

// Whole-value helpers.
std::string toJson(const nlohmann::json& v, int indent = 0);

}  // namespace core
