// Names of the JSON reader's document types for public headers: a header that
// only passes a parsed element through declares it with these and leaves the
// parser's own (large) header to the .cpp files that read values.
#pragma once

namespace simdjson::dom {
class element;
class object;
}  // namespace simdjson::dom

namespace core::json {
using Element = simdjson::dom::element;
using Object = simdjson::dom::object;
}  // namespace core::json
