#include "core/json_write.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace core {

namespace {

// The bytes that end a plain run (see plainRunEnd).
constexpr std::array<bool, 256> kStopsRun = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
    return t;
}();

// Index of the first byte at or after `i` that a JSON string cannot carry as
// it is: a control character, a byte of a multi-byte sequence (checked
// separately), or one of " \\ < > &. This scan is most of the work of
// encoding a story, and most text is plain ASCII: sixteen bytes are tested at
// a time (SSE2, part of every x86-64 processor), eight at a time elsewhere,
// and strings shorter than a block byte by byte.
std::size_t plainRunEnd(std::string_view s, std::size_t i) {
    const char* p = s.data();
    const std::size_t n = s.size();
#if defined(__SSE2__)
    // One mask bit per byte of the 16 at `at` that needs attention. Bytes below
    // 0x20 and bytes with the high bit set are both "less than 0x20" as signed
    // bytes; '<' (0x3C) and '>' (0x3E) are the bytes that equal '>' with bit 1 set.
    auto special = [](const char* at) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        __m128i m = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
        m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
        m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
        m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
        m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(2)), _mm_set1_epi8('>')));
        return static_cast<unsigned>(_mm_movemask_epi8(m));
    };
    for (; i + 16 <= n; i += 16)
        if (const unsigned m = special(p + i)) return i + static_cast<std::size_t>(std::countr_zero(m));
    if (i < n && n >= 16) {
        // The last bytes: the last 16 of the text, without those already scanned.
        const std::size_t start = n - 16;
        const unsigned m = special(p + start) >> (i - start);
        return m ? i + static_cast<std::size_t>(std::countr_zero(m)) : n;
    }
    for (; i < n; ++i)
        if (kStopsRun[static_cast<unsigned char>(p[i])]) break;
#else
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    auto hasByte = [](std::uint64_t x, unsigned char c) {
        const std::uint64_t y = x ^ (kOnes * c);
        return (y - kOnes) & ~y & kHigh;
    };
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x;
        std::memcpy(&x, p + i, 8);
        // Bytes below 0x20, bytes with the high bit, and the five special ones.
        const std::uint64_t special = ((x - kOnes * 0x20) & ~x & kHigh) | (x & kHigh) | hasByte(x, '"') |
                                      hasByte(x, '\\') | hasByte(x, '<') | hasByte(x, '>') | hasByte(x, '&');
        if (special) break;
    }
    for (; i < n; ++i)
        if (kStopsRun[static_cast<unsigned char>(p[i])]) break;
#endif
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
    std::size_t i = plainRunEnd(s, 0);
    if (i == s.size()) {
        // Most strings (keys, ids, names, plain sentences) need no escape: the
        // quotes and the text go in with one size check.
        const std::size_t old = out.size(), total = old + s.size() + 2;
        // (The size given to the callback is not used: g++ 12 passes the grown capacity.)
        out.resize_and_overwrite(total, [&](char* buf, std::size_t) {
            buf[old] = '"';
            if (!s.empty()) std::memcpy(buf + old + 1, s.data(), s.size());  // an empty view may hold no pointer
            buf[total - 1] = '"';
            return total;
        });
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + s.size() + 8);
    out.push_back('"');
    std::size_t start = 0;  // start of the pending run of bytes copied verbatim
    auto flushRun = [&] { out.append(s.data() + start, i - start); };
    while (i < s.size()) {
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
        } else if (const std::size_t n = utf8SequenceLength(s, i); n == 0) {
            flushRun();
            out.append("\\ufffd");
            start = ++i;
        } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
            flushRun();
            out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
            i += 3;
            start = i;
        } else {
            i += n;
        }
        i = plainRunEnd(s, i);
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
