// core::Value, the one generic value type of the product: every blackboard entry, guard comparison
// value, node spec and workflow metadata in this product.
//
// Kinds: null, bool, signed integer (every signed width is kept as int64),
// unsigned integer (every unsigned width is kept as uint64), float (float and
// double kept as double), number literal (a JSON number kept as its text),
// string, bytes (audio, images), list, map (sorted by key) and record (an
// in-memory object of a higher layer, e.g. a list of signals, behind the
// `Record` interface).
//
// Values are immutable and cheap to copy: strings are held directly, while
// bytes, lists, maps and records are shared (reference counted, never changed),
// so a multi-megabyte clip read from a blackboard is not copied. Values may be
// read from several threads.
//
// JSON: `ToJson`/`FromJson` convert to and from nlohmann::json; `WriteValue`
// writes the canonical form with core::JsonWriter. Bytes become a standard
// Base64 string, records write their own form, number literals are written as
// given. Floats that are NaN or infinite make the writer fail (core::JsonWriter).
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace core {

class JsonWriter;
class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

// An in-memory object carried on a blackboard by a higher layer. Implementations
// are immutable once wrapped in a Value.
class Record {
public:
    virtual ~Record() = default;
    // A short name of the record's type, used in messages ("signals").
    virtual std::string_view typeName() const = 0;
    // The record's canonical JSON form (journals, protocol results).
    virtual void writeJson(core::JsonWriter& w) const = 0;
    // Deep equality; by default the same type name and the same canonical JSON.
    virtual bool equals(const Record& other) const;
};

// A Record holding a value of type T with a function that writes its JSON.
template <typename T>
class RecordOf final : public Record {
public:
    using Writer = void (*)(core::JsonWriter&, const T&);
    RecordOf(std::string typeName, T value, Writer writer)
        : typeName_(std::move(typeName)), value_(std::move(value)), writer_(writer) {}
    std::string_view typeName() const override { return typeName_; }
    void writeJson(core::JsonWriter& w) const override { writer_(w, value_); }
    const T& value() const { return value_; }

private:
    std::string typeName_;
    T value_;
    Writer writer_;
};

class Value {
public:
    enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, Number, String, Bytes, List, Map, Record };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : kind_(Kind::Bool), b_(b) {}
    template <typename T>
        requires(std::integral<T> && !std::same_as<T, bool> && std::is_signed_v<T>)
    Value(T v) : kind_(Kind::Int), i_(v) {}
    template <typename T>
        requires(std::integral<T> && !std::same_as<T, bool> && std::is_unsigned_v<T>)
    Value(T v) : kind_(Kind::Uint), u_(v) {}
    Value(double v) : kind_(Kind::Float), f_(v) {}
    Value(float v) : kind_(Kind::Float), f_(v) {}
    Value(std::string s) : kind_(Kind::String), s_(std::move(s)) {}
    Value(std::string_view s) : kind_(Kind::String), s_(s) {}
    Value(const char* s) : kind_(Kind::String), s_(s) {}
    // Any other pointer would silently become a bool (`Value(v.asString())`).
    template <typename T>
    Value(const T*) = delete;
    Value(List l);
    Value(Map m);

    // A JSON number literal kept as text ("1", "2.50", "1e3").
    static Value NumberLiteral(std::string text);
    // A byte string (audio, images).
    static Value Bytes(std::string data);
    // A record of a higher layer.
    static Value FromRecord(std::shared_ptr<const Record> r);
    template <typename T>
    static Value MakeRecord(std::string typeName, T value, typename RecordOf<T>::Writer writer) {
        return FromRecord(std::make_shared<RecordOf<T>>(std::move(typeName), std::move(value), writer));
    }

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::Null; }
    // The kind's name ("null", "bool", "int", "uint", "float", "number",
    // "string", "bytes", "list", "map") or the record's type name.
    std::string_view typeName() const;

    // Typed access: nullptr / nullopt when the value is of another kind.
    std::optional<bool> asBool() const;
    std::optional<std::int64_t> asInt() const;    // Int only
    std::optional<std::uint64_t> asUint() const;  // Uint only
    const std::string* asString() const;           // String only
    const std::string* asNumberLiteral() const;    // Number only
    const std::string* asBytes() const;            // Bytes only
    const List* asList() const;
    const Map* asMap() const;
    const Record* asRecord() const;
    template <typename T>
    const T* recordAs() const {
        auto* r = dynamic_cast<const RecordOf<T>*>(asRecord());
        return r ? &r->value() : nullptr;
    }

    // Numeric conversion to a 64-bit float: integers of every width, floats, and
    // number literals that parse as a 64-bit float. Strings, booleans, null,
    // bytes, lists, maps and records never convert.
    std::optional<double> toFloat() const;

    // Deep structural equality: same kind and equal contents (lists and maps
    // element by element; records through Record::equals). No numeric
    // conversion: Int 1 and Float 1.0 differ here (see NumericEqual).
    friend bool operator==(const Value& a, const Value& b);

private:
    Kind kind_ = Kind::Null;
    union {
        bool b_;
        std::int64_t i_;
        std::uint64_t u_;
        double f_ = 0;
    };
    std::string s_;                       // String, Number literal
    std::shared_ptr<const void> shared_;  // Bytes (std::string), List, Map, Record
};

// Numeric equality: when both values convert to a 64-bit float the floats are
// compared (so 1, 1.0 and the literal "1" are equal); otherwise deep structural
// equality. The string "1" never equals the number 1.
bool NumericEqual(const Value& a, const Value& b);

// JSON conversions. FromJson keeps integers as Int (Uint above the int64 range)
// and other numbers as Float; with `numbersAsLiterals` every number becomes a
// number literal in its canonical text instead.
nlohmann::json ToJson(const Value& v);
Value FromJson(const nlohmann::json& j, bool numbersAsLiterals = false);
void WriteValue(core::JsonWriter& w, const Value& v);
void WriteMap(core::JsonWriter& w, const Map& m);

// Lookups that treat a missing key like a value of another kind: the string at
// `key`, or "" when there is none; true only when `key` holds the boolean true.
std::string StringAt(const Map& m, std::string_view key);
bool TrueAt(const Map& m, std::string_view key);

// A list value holding the strings in order.
Value StringList(const std::vector<std::string>& v);

}  // namespace core
