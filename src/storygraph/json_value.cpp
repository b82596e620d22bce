#include "storygraph/json_value.h"

#include <simdjson.h>

#include "core/json_read.h"

namespace storygraph {
namespace {

core::Value convert(simdjson::dom::element e) {
    using T = simdjson::dom::element_type;
    switch (e.type()) {
        case T::ARRAY: {
            core::List items;
            simdjson::dom::array arr;
            if (e.get_array().get(arr) == simdjson::SUCCESS)
                for (simdjson::dom::element item : arr) items.push_back(convert(item));
            return core::Value(std::move(items));
        }
        case T::OBJECT: {
            core::Map members;
            simdjson::dom::object obj;
            if (e.get_object().get(obj) == simdjson::SUCCESS)
                for (auto field : obj) members.insert_or_assign(std::string(field.key), convert(field.value));
            return core::Value(std::move(members));
        }
        case T::INT64: return core::Value(std::int64_t(e));
        case T::UINT64: return core::Value(std::uint64_t(e));
        case T::DOUBLE: return core::Value(double(e));
        case T::STRING: return core::Value(std::string(std::string_view(e)));
        case T::BOOL: return core::Value(bool(e));
        default: return core::Value();
    }
}

}  // namespace

core::Result<core::Value> parseJson(std::string_view text) {
    core::json::Parser parser;
    auto doc = parser.parse(text);
    if (!doc) return core::fail(doc.error());
    return convert(*doc);
}

}  // namespace storygraph
