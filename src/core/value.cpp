/*
 * Holds one dynamically typed value and carries it to and from JSON. The kind tag says which
 * member is live: scalars and texts sit in the object, while bytes, lists, maps and records sit
 * behind a type-erased shared pointer to const, so the tag and the stored type must be set
 * together. WriteValue streams a value as JSON text and ToJson builds the same content as a tree;
 * FromJson goes the other way. Records serialise themselves, and their JSON also serves to compare
 * them.
 */
#include "core/value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json_write.h"

namespace core {

namespace {

// Runs the record's own writer into a fresh buffer. Both record equality and ToJson work from this
// text.
std::string canonicalJson(const Record& r) {
    core::JsonWriter w;
    r.writeJson(w);
    return w.take();
}

// Appends padded base64 in the standard alphabet, four characters for each three bytes. The casts
// through uint8_t matter: a negative char would otherwise spread its sign bits over the
// neighbouring bytes.
void appendBase64(std::string& out, std::string_view data) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.reserve(out.size() + (data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t(std::uint8_t(data[i])) << 16) |
                                (std::uint32_t(std::uint8_t(data[i + 1])) << 8) | std::uint8_t(data[i + 2]);
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
    const std::size_t rest = data.size() - i;
    if (rest == 0) return;
    // One or two bytes are left, and the missing ones count as zero bits. The single byte "M"
    // (0x4D) gives the indexes 19 and 16, so the output is "TQ==".
    std::uint32_t n = std::uint32_t(std::uint8_t(data[i])) << 16;
    if (rest == 2) n |= std::uint32_t(std::uint8_t(data[i + 1])) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
}

// True when `s` follows the JSON number grammar.
bool isJsonNumber(std::string_view s) {
    std::size_t i = 0;
    // Consumes a run of digits and reports whether there was at least one; "-", "1." and "1e" fail
    // through this.
    auto digits = [&] {
        const std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i > start;
    };
    if (i < s.size() && s[i] == '-') ++i;
    // A leading zero must stand alone. In "01" the scan stops after the 0, and the final length
    // check refuses the rest.
    if (i < s.size() && s[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == s.size();
}

}  // namespace

// Two records are equal when their type names and their JSON agree, so a field that writeJson
// leaves out does not take part. The cheaper name check runs first and spares the serialising when
// it fails.
bool Record::equals(const Record& other) const {
    return typeName() == other.typeName() && canonicalJson(*this) == canonicalJson(other);
}

Value::Value(List l) : kind_(Kind::List), shared_(std::make_shared<const List>(std::move(l))) {}
Value::Value(Map m) : kind_(Kind::Map), shared_(std::make_shared<const Map>(std::move(m))) {}

// The text is stored as given, without a check. Whether it is a valid number is settled when it is
// read or written.
Value Value::NumberLiteral(std::string text) {
    Value v;
    v.kind_ = Kind::Number;
    v.s_ = std::move(text);
    return v;
}

Value Value::Bytes(std::string data) {
    Value v;
    v.kind_ = Kind::Bytes;
    v.shared_ = std::make_shared<const std::string>(std::move(data));
    return v;
}

// A null pointer becomes a Null value, so the record kind always comes with an object and callers
// may dereference asRecord() after checking the kind. The parameter type also fixes the erased
// pointer as a Record address, which is what asRecord casts back to.
Value Value::FromRecord(std::shared_ptr<const Record> r) {
    if (!r) return Value();
    Value v;
    v.kind_ = Kind::Record;
    v.shared_ = std::move(r);
    return v;
}

std::string_view Value::typeName() const {
    switch (kind_) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Uint: return "uint";
    case Kind::Float: return "float";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Bytes: return "bytes";
    case Kind::List: return "list";
    case Kind::Map: return "map";
    case Kind::Record: return asRecord()->typeName();
    }
    return "null";
}

std::optional<bool> Value::asBool() const {
    if (kind_ != Kind::Bool) return std::nullopt;
    return b_;
}
// No conversion between number kinds: an unsigned 5 gives nullopt here. toFloat is the accessor
// that accepts every numeric kind.
std::optional<std::int64_t> Value::asInt() const {
    if (kind_ != Kind::Int) return std::nullopt;
    return i_;
}
std::optional<std::uint64_t> Value::asUint() const {
    if (kind_ != Kind::Uint) return std::nullopt;
    return u_;
}
const std::string* Value::asString() const { return kind_ == Kind::String ? &s_ : nullptr; }
const std::string* Value::asNumberLiteral() const { return kind_ == Kind::Number ? &s_ : nullptr; }
// The static_cast from the erased pointer is valid only because the kind is tested first; the same
// holds for asList, asMap and asRecord.
const std::string* Value::asBytes() const {
    return kind_ == Kind::Bytes ? static_cast<const std::string*>(shared_.get()) : nullptr;
}
const List* Value::asList() const { return kind_ == Kind::List ? static_cast<const List*>(shared_.get()) : nullptr; }
const Map* Value::asMap() const { return kind_ == Kind::Map ? static_cast<const Map*>(shared_.get()) : nullptr; }
const Record* Value::asRecord() const {
    return kind_ == Kind::Record ? static_cast<const Record*>(shared_.get()) : nullptr;
}

std::optional<double> Value::toFloat() const {
    switch (kind_) {
    case Kind::Int: return static_cast<double>(i_);
    // Integers beyond 2^53 may be rounded, since a double has 53 bits of precision.
    case Kind::Uint: return static_cast<double>(u_);
    case Kind::Float: return f_;
    case Kind::Number: {
        double d = 0;
        const char* end = s_.data() + s_.size();
        auto [p, ec] = std::from_chars(s_.data(), end, d);
        // The whole literal has to be consumed and fit a double: "1.5x" stops early and "1e999" is
        // out of range, so both give nullopt.
        if (ec != std::errc() || p != end || s_.empty()) return std::nullopt;
        return d;
    }
    default: return std::nullopt;
    }
}

// Strict equality: the kinds must match, so the integer 1 differs from the float 1.0. Number
// literals are compared as text, which makes "1" and "1.0" different; NumericEqual is the looser
// test.
bool operator==(const Value& a, const Value& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.b_ == b.b_;
    case Value::Kind::Int: return a.i_ == b.i_;
    case Value::Kind::Uint: return a.u_ == b.u_;
    case Value::Kind::Float: return a.f_ == b.f_;
    case Value::Kind::Number:
    case Value::Kind::String: return a.s_ == b.s_;
    // Values sharing one object are equal without looking inside; otherwise the contents are
    // compared, and lists and maps come back to this operator for their elements.
    case Value::Kind::Bytes: return a.shared_ == b.shared_ || *a.asBytes() == *b.asBytes();
    case Value::Kind::List: return a.shared_ == b.shared_ || *a.asList() == *b.asList();
    case Value::Kind::Map: return a.shared_ == b.shared_ || *a.asMap() == *b.asMap();
    case Value::Kind::Record: return a.shared_ == b.shared_ || a.asRecord()->equals(*b.asRecord());
    }
    return false;
}

// Compares by magnitude across kinds, so the integer 1, the float 1.0 and the literal "1.0" are
// all equal. It works at double precision: 9007199254740992 and 9007199254740993 count as equal.
// When either side has no numeric value, strict equality decides.
bool NumericEqual(const Value& a, const Value& b) {
    const auto fa = a.toFloat();
    const auto fb = b.toFloat();
    if (fa && fb) return *fa == *fb;
    return a == b;
}

// A missing key and a value of another kind both give an empty string, so the caller cannot tell
// them from a stored empty one.
std::string StringAt(const Map& m, std::string_view key) {
    auto it = m.find(key);
    const std::string* s = it == m.end() ? nullptr : it->second.asString();
    return s ? *s : std::string();
}

// Only a stored boolean true counts; the string "true" or the number 1 gives false.
bool TrueAt(const Map& m, std::string_view key) {
    auto it = m.find(key);
    return it != m.end() && it->second.asBool().value_or(false);
}

Value StringList(const std::vector<std::string>& v) {
    List l;
    l.reserve(v.size());
    for (const auto& s : v) l.emplace_back(s);
    return Value(std::move(l));
}

// Calls WriteValue for each member, which calls back here for nested maps, so the recursion goes
// as deep as the data. Members are written in the map's iteration order.
void WriteMap(core::JsonWriter& w, const Map& m) {
    w.beginObject();
    for (const auto& [k, v] : m) {
        w.key(k);
        WriteValue(w, v);
    }
    w.endObject();
}

// Each accessor is dereferenced without a test because the switch has already established the kind
// that makes it non-empty.
void WriteValue(core::JsonWriter& w, const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Null: w.null(); return;
    case Value::Kind::Bool: w.boolean(*v.asBool()); return;
    case Value::Kind::Int: w.integer(*v.asInt()); return;
    case Value::Kind::Uint: w.unsignedInteger(*v.asUint()); return;
    case Value::Kind::Float: w.number(*v.toFloat()); return;
    case Value::Kind::Number:
        // A literal that is not a JSON number would break the document; it is
        // written as a string instead.
        if (isJsonNumber(*v.asNumberLiteral())) {
            w.raw(*v.asNumberLiteral());
        } else {
            w.string(*v.asNumberLiteral());
        }
        return;
    case Value::Kind::String: w.string(*v.asString()); return;
    // JSON has no binary type, so bytes go out as a base64 string and come back from text as a
    // string, not as bytes.
    case Value::Kind::Bytes: {
        std::string b64;
        appendBase64(b64, *v.asBytes());
        w.string(b64);
        return;
    }
    case Value::Kind::List:
        w.beginArray();
        for (const auto& e : *v.asList()) WriteValue(w, e);
        w.endArray();
        return;
    case Value::Kind::Map: WriteMap(w, *v.asMap()); return;
    case Value::Kind::Record: v.asRecord()->writeJson(w); return;
    }
}

// The tree counterpart of WriteValue, with the same choices: base64 for bytes and a plain string
// for a literal that is not a JSON number.
nlohmann::json ToJson(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return *v.asBool();
    case Value::Kind::Int: return *v.asInt();
    case Value::Kind::Uint: return *v.asUint();
    case Value::Kind::Float: return *v.toFloat();
    case Value::Kind::Number: {
        const std::string& text = *v.asNumberLiteral();
        if (!isJsonNumber(text)) return text;
        // Integral literals stay integers; others become floats.
        std::int64_t i = 0;
        // from_chars stops at the first character that does not fit, so the end pointer must be
        // checked too: "1.0" reads 1 and stops at the point, then ends up as a float.
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
        if (ec == std::errc() && p == text.data() + text.size()) return i;
        std::uint64_t u = 0;
        // Catches integers above the signed range: 18446744073709551615 fails as int64 but fits
        // here and keeps every digit.
        auto [pu, ecu] = std::from_chars(text.data(), text.data() + text.size(), u);
        if (ecu == std::errc() && pu == text.data() + text.size()) return u;
        return *v.toFloat();
    }
    case Value::Kind::String: return *v.asString();
    case Value::Kind::Bytes: {
        std::string b64;
        appendBase64(b64, *v.asBytes());
        return b64;
    }
    case Value::Kind::List: {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& e : *v.asList()) out.push_back(ToJson(e));
        return out;
    }
    case Value::Kind::Map: {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [k, e] : *v.asMap()) out[k] = ToJson(e);
        return out;
    }
    // Exceptions are turned off, so a record that writes invalid JSON yields a discarded value
    // instead of throwing; FromJson turns such a value into Null.
    case Value::Kind::Record: return nlohmann::json::parse(canonicalJson(*v.asRecord()), nullptr, false);
    }
    return nullptr;
}

// Rebuilds a value from a tree. With numbersAsLiterals the numbers are kept as text of the Number
// kind, and the flag is passed down to every nested element.
Value FromJson(const nlohmann::json& j, bool numbersAsLiterals) {
    using T = nlohmann::json::value_t;
    switch (j.type()) {
    case T::null:
    case T::discarded: return Value();
    case T::boolean: return Value(j.get<bool>());
    case T::number_integer:
        if (numbersAsLiterals) return Value::NumberLiteral(std::to_string(j.get<std::int64_t>()));
        return Value(j.get<std::int64_t>());
    case T::number_unsigned: {
        const auto u = j.get<std::uint64_t>();
        if (numbersAsLiterals) return Value::NumberLiteral(std::to_string(u));
        // The JSON parser stores non-negative integers as unsigned. Those up to
        // 9223372036854775807 become the signed kind, so 5 and -5 have the same kind; only larger
        // ones stay unsigned.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return Value(static_cast<std::int64_t>(u));
        }
        return Value(u);
    }
    case T::number_float:
        if (numbersAsLiterals) {
            std::string text;
            // When no literal can be produced, control falls through and the number is kept as a
            // float.
            if (core::appendJsonFloat(text, j.get<double>())) return Value::NumberLiteral(text);
        }
        return Value(j.get<double>());
    case T::string: return Value(j.get<std::string>());
    case T::binary: {
        const auto& bin = j.get_binary();
        return Value::Bytes(std::string(bin.begin(), bin.end()));
    }
    case T::array: {
        List l;
        l.reserve(j.size());
        for (const auto& e : j) l.push_back(FromJson(e, numbersAsLiterals));
        return Value(std::move(l));
    }
    case T::object: {
        Map m;
        for (auto it = j.begin(); it != j.end(); ++it) m.emplace(it.key(), FromJson(it.value(), numbersAsLiterals));
        return Value(std::move(m));
    }
    }
    return Value();
}

}  // namespace core
