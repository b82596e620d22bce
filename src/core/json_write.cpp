#include "core/json_write.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace core {

namespace {

// Index of the first byte at or after `i` that a JSON string cannot carry as
// it is: a control character, a byte of a multi-byte sequence (checked
// separately), or one of " \\ < > &. Eight bytes are tested at a time: most
// text is plain ASCII, and this scan is most of the work of encoding a story.
std::size_t plainRunEnd(std::string_view s, std::size_t i) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    auto hasByte = [](std::uint64_t x, unsigned char c) {
        const std::uint64_t y = x ^ (kOnes * c);
        return (y - kOnes) & ~y & kHigh;
    };
    const char* p = s.data();
    const std::size_t n = s.size();
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x;
        std::memcpy(&x, p + i, 8);
        // Bytes below 0x20, bytes with the high bit, and the five special ones.
        const std::uint64_t special = ((x - kOnes * 0x20) & ~x & kHigh) | (x & kHigh) | hasByte(x, '"') |
                                      hasByte(x, '\\') | hasByte(x, '<') | hasByte(x, '>') | hasByte(x, '&');
        if (special) break;
    }
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
    }
    return i;
}

}  // namespace

bool isValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8SequenceLength(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string toValidUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8SequenceLength(s, i);
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

void appendJsonString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t start = 0;  // start of the pending run of bytes copied verbatim
    std::size_t i = 0;
    auto flushRun = [&] { out.append(s.data() + start, i - start); };
    while (i < s.size()) {
        i = plainRunEnd(s, i);
        if (i >= s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            flushRun();
            switch (c) {
                case '"': out.append("\\\""); break;
                case '\\': out.append("\\\\"); break;
                case '\b': out.append("\\b"); break;
                case '\f': out.append("\\f"); break;
                case '\n': out.append("\\n"); break;
                case '\r': out.append("\\r"); break;
                case '\t': out.append("\\t"); break;
                default: {
                    const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                    out.append(esc, 6);
                }
            }
            start = ++i;
            continue;
        }
        const std::size_t n = utf8SequenceLength(s, i);
        if (n == 0) {
            flushRun();
            out.append("\\ufffd");
            start = ++i;
            continue;
        }
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
            flushRun();
            out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
            i += 3;
            start = i;
            continue;
        }
        i += n;
    }
    flushRun();
    out.push_back('"');
}

bool appendJsonFloat(std::string& out, double v) {
    if (!std::isfinite(v)) return false;
    char buf[64];
    const double a = std::fabs(v);
    std::to_chars_result r;
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        // "1.5e-07" -> "1.5e-7": exponents carry no leading zeros.
        char* e = static_cast<char*>(std::memchr(buf, 'e', static_cast<std::size_t>(r.ptr - buf)));
        if (e && e + 3 < r.ptr && e[2] == '0') {
            std::memmove(e + 2, e + 3, static_cast<std::size_t>(r.ptr - (e + 3)));
            --r.ptr;
        }
    } else {
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    }
    out.append(buf, r.ptr);
    return true;
}

void JsonWriter::newlineIndent(std::size_t depth) {
    out_.push_back('\n');
    out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

void JsonWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (counts_.empty()) return;
    if (counts_.back()++ > 0) out_.push_back(',');
    if (indent_ > 0) newlineIndent(counts_.size());
}

void JsonWriter::beginObject() {
    beforeValue();
    out_.push_back('{');
    counts_.push_back(0);
}

void JsonWriter::endObject() {
    const bool any = counts_.back() > 0;
    counts_.pop_back();
    if (indent_ > 0 && any) newlineIndent(counts_.size());
    out_.push_back('}');
    maybeFlush();
}

void JsonWriter::beginArray() {
    beforeValue();
    out_.push_back('[');
    counts_.push_back(0);
}

void JsonWriter::endArray() {
    const bool any = counts_.back() > 0;
    counts_.pop_back();
    if (indent_ > 0 && any) newlineIndent(counts_.size());
    out_.push_back(']');
    maybeFlush();
}

void JsonWriter::key(std::string_view k) {
    beforeValue();
    appendJsonString(out_, k);
    out_.append(indent_ > 0 ? ": " : ":");
    afterKey_ = true;
}

void JsonWriter::string(std::string_view s) {
    beforeValue();
    appendJsonString(out_, s);
    maybeFlush();
}

void JsonWriter::integer(std::int64_t v) {
    beforeValue();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void JsonWriter::unsignedInteger(std::uint64_t v) {
    beforeValue();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void JsonWriter::number(double v) {
    beforeValue();
    if (!appendJsonFloat(out_, v)) {
        ok_ = false;
        out_.append("null");
    }
}

void JsonWriter::boolean(bool v) {
    beforeValue();
    out_.append(v ? "true" : "false");
}

void JsonWriter::null() {
    beforeValue();
    out_.append("null");
}

void JsonWriter::raw(std::string_view json) {
    beforeValue();
    out_.append(json);
    maybeFlush();
}

void JsonWriter::stringList(const std::vector<std::string>& v, bool emptyAsNull) {
    if (v.empty() && emptyAsNull) {
        null();
        return;
    }
    beginArray();
    for (const auto& s : v) string(s);
    endArray();
}

void JsonWriter::value(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null:
        case T::discarded: null(); break;
        case T::boolean: boolean(v.get<bool>()); break;
        case T::number_integer: integer(v.get<std::int64_t>()); break;
        case T::number_unsigned: unsignedInteger(v.get<std::uint64_t>()); break;
        case T::number_float: number(v.get<double>()); break;
        case T::string: string(v.get_ref<const std::string&>()); break;
        case T::array:
            beginArray();
            for (const auto& e : v) value(e);
            endArray();
            break;
        case T::object:
            // nlohmann::json keeps object members in a std::map: ascending byte order.
            beginObject();
            for (const auto& [k, e] : v.items()) {
                key(k);
                value(e);
            }
            endObject();
            break;
        case T::binary:
            // Byte strings have no JSON form of their own; write them as a list of bytes.
            beginArray();
            for (auto b : v.get_binary()) integer(b);
            endArray();
            break;
    }
}

void JsonWriter::setSink(std::function<void(std::string_view)> sink, std::size_t chunk) {
    sink_ = std::move(sink);
    chunk_ = chunk;
}

void JsonWriter::flush() {
    if (sink_ && !out_.empty()) {
        sink_(out_);
        out_.clear();
    }
}

std::string toJson(const nlohmann::json& v, int indent) {
    JsonWriter w(indent);
    w.value(v);
    return w.take();
}

}  // namespace core
