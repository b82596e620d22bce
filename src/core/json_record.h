// Records whose members are declared once: a field list names each member's
// JSON key, the struct member it lives in, how it is written and read, and
// whether it is left out when empty. The same list drives the canonical writer
// (members in list order) and the decoder (the reading rules of json_read.h:
// exact key first, then without regard to ASCII case; unknown keys ignored; a
// later duplicate wins; null leaves a field as it was), so adding a member is
// one line and can never shift another member's decoding.
//
//   struct Note { std::string id; std::string text; bool pinned = false; };
//   constexpr auto kNoteFields = std::to_array<cj::Field<Note>>({
//       cj::text<&Note::id>("id"),
//       cj::text<&Note::text>("text", cj::Omit::WhenEmpty),
//       cj::boolean<&Note::pinned>("pinned", cj::Omit::WhenEmpty),
//   });
//   cj::writeFields(w, kNoteFields, note);
//   cj::decodeRecord(element, "Note", kNoteFields, note);
//
// A field may write from one type and decode into another (Field<W, D>): the
// hot log readers decode into views that point into the parsed document while
// the writer works from the owning record. Error texts name the field's dotted
// path ("json: cannot unmarshal number into field signal.scope.kind of type
// string"); the path is only built when a value is wrong.
//
// This header brings in the JSON parser's header: include it from .cpp files only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/json_read.h"
#include "core/json_write.h"
#include "core/member_ptr.h"
#include "core/text.h"
#include "core/timeutil.h"

namespace core::json {

// A member whose value has the right JSON type but cannot be read (a time text
// that is not a time). The record's decode boundary returns its text as is.
struct ValueError : std::exception {
    std::string text;
    explicit ValueError(std::string t) : text(std::move(t)) {}
    const char* what() const noexcept override { return "json value error"; }
};

enum class Omit {
    Never,      // always written
    WhenEmpty,  // left out when empty: "", an empty list, 0, false, an absent record
};

template <typename W, typename D = W>
struct Field {
    std::string_view name;
    Omit omit = Omit::Never;
    bool (*empty)(const W&) = nullptr;                // for Omit::WhenEmpty
    void (*write)(JsonWriter&, const W&) = nullptr;   // the value; null: the field is only read
    void (*read)(Element, D&) = nullptr;              // throws DecodeError with the path below the field ("" = itself)
};

// A string member; null leaves `out` as it was. The view form points into the
// parsed document. Errors name no field (the enclosing field list adds it).
inline void readText(Element e, std::string& out) { readString(e, "", out); }
inline void readText(Element e, std::string_view& out) {
    if (e.is_null()) return;
    if (!e.is_string()) typeError(e, "", "string");
    out = e.get_string().value_unsafe();
}

namespace detail {

template <auto M>
using ClassOf = core::MemberClass<M>;
template <auto M>
using TypeOf = core::MemberType<M>;

// Reads an RFC 3339 time; `want` names the type in the wrong-type error.
inline void readTime(Element e, core::Time& out, std::string_view want) {
    if (e.is_null()) return;
    if (!e.is_string()) typeError(e, "", want);
    auto t = core::parseRfc3339(e.get_string().value_unsafe());
    if (!t) throw ValueError(t.error().message());
    out = *t;
}

// Names the member being read in an error coming from below it.
inline void inField(DecodeError& e, std::string_view name) {
    e.path = e.path.empty() ? std::string(name) : std::string(name) + "." + e.path;
}

}  // namespace detail

// ---- writing and decoding with a field list ----

// Writes `rec` as an object: the fields in list order, each left out as its policy says.
template <typename Fields, typename W>
void writeFields(JsonWriter& w, const Fields& fields, const W& rec) {
    w.beginObject();
    for (const auto& f : fields) {
        if (!f.write) continue;
        if (f.omit == Omit::WhenEmpty && f.empty(rec)) continue;
        w.key(f.name);
        f.write(w, rec);
    }
    w.endObject();
}

// Whether no two fields share a JSON key; field lists check it at compile time
// (static_assert(cj::distinctNames(kFields))) so a copied line cannot shadow another.
template <typename Fields>
constexpr bool distinctNames(const Fields& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i)
        for (std::size_t j = i + 1; j < fields.size(); ++j)
            if (equalFoldAscii(fields[i].name, fields[j].name)) return false;
    return true;
}

// The field for `key`: exact name first, then without regard to ASCII case.
template <typename Fields>
const typename Fields::value_type* findField(const Fields& fields, std::string_view key) {
    for (const auto& f : fields)
        if (f.name == key) return &f;
    for (const auto& f : fields)
        if (equalFoldAscii(f.name, key)) return &f;
    return nullptr;
}

// Decodes the members of object `e` into `out`; null leaves `out` as it was,
// another non-object is a wrong-type error for the enclosing field. Throws
// DecodeError / ValueError (record boundaries catch them: decodeRecord).
template <typename Fields, typename D>
void decodeFields(Element e, const Fields& fields, D& out) {
    if (e.is_null()) return;
    if (!e.is_object()) typeError(e, "", "object");
    for (auto [k, v] : Object(e.get_object().value_unsafe())) {
        const auto* f = findField(fields, k);
        if (!f || !f->read) continue;
        try {
            f->read(v, out);
        } catch (DecodeError& err) {
            detail::inField(err, f->name);
            throw;
        }
    }
}

// The decoding boundary of one record: `recordName` names the whole value in
// the error for a value that is not an object. Errors are the decoders' texts.
template <typename Fields, typename D>
[[nodiscard]] Status decodeRecord(Element e, std::string_view recordName, const Fields& fields, D& out) {
    try {
        try {
            decodeFields(e, fields, out);
        } catch (DecodeError& err) {
            if (err.path.empty()) err.path = std::string(recordName);
            throw;
        }
    } catch (const DecodeError& err) {
        return fail(err.message());
    } catch (const ValueError& err) {
        return fail(err.text);
    }
    return {};
}

// The elements of array `e` (which must be an array).
inline simdjson::dom::array arrayOf(Element e) { return e.get_array().value_unsafe(); }

// ---- field kinds ----
// Each takes the member to write from and, when the decoded type differs, the
// member to decode into.

// A string (std::string, or std::string_view into the document when decoding views).
template <auto M, auto DM = M>
constexpr Field<detail::ClassOf<M>, detail::ClassOf<DM>> text(std::string_view name, Omit omit = Omit::Never) {
    using W = detail::ClassOf<M>;
    using D = detail::ClassOf<DM>;
    return {name, omit, [](const W& r) { return (r.*M).empty(); },
            [](JsonWriter& w, const W& r) { w.string(r.*M); },
            [](Element e, D& out) { readText(e, out.*DM); }};
}

template <auto M>
constexpr Field<detail::ClassOf<M>> boolean(std::string_view name, Omit omit = Omit::Never) {
    using W = detail::ClassOf<M>;
    return {name, omit, [](const W& r) { return !(r.*M); }, [](JsonWriter& w, const W& r) { w.boolean(r.*M); },
            [](Element e, W& out) { readBool(e, "", out.*M); }};
}

template <auto M>
constexpr Field<detail::ClassOf<M>> integer(std::string_view name, Omit omit = Omit::Never) {
    using W = detail::ClassOf<M>;
    static_assert(std::is_same_v<detail::TypeOf<M>, std::int64_t>, "integer fields are std::int64_t");
    return {name, omit, [](const W& r) { return r.*M == 0; }, [](JsonWriter& w, const W& r) { w.integer(r.*M); },
            [](Element e, W& out) { readInt(e, "", out.*M); }};
}

template <auto M>
constexpr Field<detail::ClassOf<M>> number(std::string_view name, Omit omit = Omit::Never) {
    using W = detail::ClassOf<M>;
    static_assert(std::is_same_v<detail::TypeOf<M>, double>, "number fields are double");
    return {name, omit, [](const W& r) { return r.*M == 0; }, [](JsonWriter& w, const W& r) { w.number(r.*M); },
            [](Element e, W& out) { readFloat(e, "", out.*M); }};
}

// A core::Time written as RFC 3339 with up to nine fraction digits; a text that
// is not a time fails the record with the time parser's own text. A value that
// is not a string names the type "time.Time".
template <auto M, auto DM = M>
constexpr Field<detail::ClassOf<M>, detail::ClassOf<DM>> time(std::string_view name) {
    using W = detail::ClassOf<M>;
    using D = detail::ClassOf<DM>;
    return {name, Omit::Never, nullptr, [](JsonWriter& w, const W& r) { w.string(core::formatRfc3339Nano(r.*M)); },
            [](Element e, D& out) { detail::readTime(e, out.*DM, "time.Time"); }};
}

// The same, for records whose wrong-type error names the time's text type "string".
template <auto M>
constexpr Field<detail::ClassOf<M>> timeText(std::string_view name) {
    using W = detail::ClassOf<M>;
    return {name, Omit::Never, nullptr, [](JsonWriter& w, const W& r) { w.string(core::formatRfc3339Nano(r.*M)); },
            [](Element e, W& out) { detail::readTime(e, out.*M, "string"); }};
}

// How a list of strings is written when it is empty.
enum class EmptyList {
    AsList,  // []
    AsNull,  // null
    Omit,    // left out
};

// A list of strings; null (or a missing member) reads as an empty list.
template <auto M, EmptyList E = EmptyList::AsList>
constexpr Field<detail::ClassOf<M>> strings(std::string_view name) {
    using W = detail::ClassOf<M>;
    return {name, E == EmptyList::Omit ? Omit::WhenEmpty : Omit::Never, [](const W& r) { return (r.*M).empty(); },
            [](JsonWriter& w, const W& r) { w.stringList(r.*M, E == EmptyList::AsNull); },
            [](Element e, W& out) { readStringList(e, "", out.*M); }};
}

// A nested record with its own field list `Fs` (a pointer to a constexpr array).
template <auto Fs, auto M, auto DM = M>
constexpr Field<detail::ClassOf<M>, detail::ClassOf<DM>> record(std::string_view name) {
    using W = detail::ClassOf<M>;
    using D = detail::ClassOf<DM>;
    return {name, Omit::Never, nullptr, [](JsonWriter& w, const W& r) { writeFields(w, *Fs, r.*M); },
            [](Element e, D& out) { decodeFields(e, *Fs, out.*DM); }};
}

// A nested record held in a std::optional: left out when absent; reading a
// present value fills the record (made when absent), null leaves it.
template <auto Fs, auto M>
constexpr Field<detail::ClassOf<M>> optionalRecord(std::string_view name) {
    using W = detail::ClassOf<M>;
    return {name, Omit::WhenEmpty, [](const W& r) { return !(r.*M).has_value(); },
            [](JsonWriter& w, const W& r) { writeFields(w, *Fs, *(r.*M)); },
            [](Element e, W& out) {
                if (e.is_null()) return;
                if (!(out.*M)) (out.*M).emplace();
                decodeFields(e, *Fs, *(out.*M));
            }};
}

// A list of nested records, written as null when empty; null reads as empty.
template <auto Fs, auto M>
constexpr Field<detail::ClassOf<M>> records(std::string_view name) {
    using W = detail::ClassOf<M>;
    return {name, Omit::Never, nullptr,
            [](JsonWriter& w, const W& r) {
                if ((r.*M).empty()) {
                    w.null();
                    return;
                }
                w.beginArray();
                for (const auto& item : r.*M) writeFields(w, *Fs, item);
                w.endArray();
            },
            [](Element e, W& out) {
                (out.*M).clear();
                if (e.is_null()) return;
                if (!e.is_array()) typeError(e, "", "array");
                for (Element item : arrayOf(e)) decodeFields(item, *Fs, (out.*M).emplace_back());
            }};
}

// Anything else: the functions given (any of them may be null; a field with no
// writer is only read, one with no reader only written).
// The record types are named explicitly (custom<W> or custom<W, D>), never
// deduced, so captureless lambdas can be passed for the functions. A field
// left out with Omit::WhenEmpty must be given its `empty` test.
template <typename W, typename D = W>
constexpr Field<W, D> custom(std::string_view name, bool (*empty)(const std::type_identity_t<W>&),
                             void (*write)(JsonWriter&, const std::type_identity_t<W>&),
                             void (*read)(Element, std::type_identity_t<D>&), Omit omit = Omit::Never) {
    return {name, omit, empty, write, read};
}

}  // namespace core::json
