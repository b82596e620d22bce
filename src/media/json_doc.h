// Decoding a whole JSON document with a field list (core/json_record.h), for
// the project files and service answers the media, table-read and artwork
// code reads. Brings in the JSON parser's header: include it from .cpp files
// only.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json_record.h"

namespace media {

// Parses `text` and decodes it with `fields`; `recordName` names the document
// in the error for a value that is not an object, and null reads as an empty
// object. Errors are the parser's or the decoder's text. On a failure `out` is
// left as it was.
template <typename T, typename Fields>
core::Status decodeDocument(std::string_view text, std::string_view recordName, const Fields& fields, T& out) {
    core::json::Parser parser;
    auto root = parser.parse(text);
    if (!root) return core::fail(root.error());
    T got;
    if (auto st = core::json::decodeRecord(*root, recordName, fields, got); !st) return st;
    out = std::move(got);
    return {};
}

// Reads a list of records with `fields`, replacing `out`: null reads as an
// empty list and a null item is passed over. A value that is not a list is a
// wrong-type error ("list") for the enclosing field. For use in a field list.
template <typename T, std::size_t N>
void readRecordList(core::json::Element e, const std::array<core::json::Field<T>, N>& fields, std::vector<T>& out) {
    out.clear();
    if (e.is_null()) return;
    if (!e.is_array()) core::json::typeError(e, "", "list");
    for (core::json::Element item : core::json::arrayOf(e)) {
        if (item.is_null()) continue;
        core::json::decodeFields(item, fields, out.emplace_back());
    }
}

}  // namespace media
