// A small type checker for JSON records read generically: it accepts exactly
// the documents that the record's decoder would accept (member types, integer
// fields without fractions, time texts) without building the record.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json_fwd.h"

namespace validate {

enum class Kind { String, Int, Bool, Time, StringList, Object, ObjectList, AnyObject };

struct Field {
    std::string_view name;
    Kind kind;
    std::span<const Field> members = {};  // for Object and ObjectList
};

// Checks `e` (a record object) against `fields`. On success `found[i]` holds the
// value given for fields[i] (the last one when repeated; null values are left
// out) and the result is empty; otherwise it is the decoder's error text.
std::string checkRecord(core::json::Element e, std::span<const Field> fields, std::string_view typeName,
                        std::optional<core::json::Element>* found);

}  // namespace validate
