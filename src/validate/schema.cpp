/*
 * Walks a JSON value against a table of field types and gives the text of the first mismatch, or
 * an empty string. checkObject hands each known member to checkValue, which calls checkObject
 * again for nested objects and lists and passes on a dotted path for the messages. A mismatch at
 * any depth is thrown, which ends the walk, and checkRecord turns it into text.
 */
#include "validate/schema.h"

#include <vector>

#include "core/json_record.h"
#include "core/timeutil.h"

namespace validate {

namespace cj = core::json;

namespace {

struct TimeError {
    std::string message;
};

std::string join(std::string_view path, std::string_view name) {
    return path.empty() ? std::string(name) : std::string(path) + "." + std::string(name);
}

void checkValue(cj::Element v, const Field& f, const std::string& path);

void checkObject(cj::Element e, std::span<const Field> fields, const std::string& path, std::optional<cj::Element>* found) {
    for (auto [k, v] : cj::Object(e.get_object().value_unsafe())) {
        const Field* f = cj::findField(fields, k);
        // Unknown keys are skipped whatever their value.
        if (!f) continue;
        checkValue(v, *f, join(path, f->name));
        // The distance from the start of the table is the field's index, so found needs a slot for
        // every field. Storing comes after the check.
        if (found && !v.is_null()) found[f - fields.data()] = v;
    }
}

void checkValue(cj::Element v, const Field& f, const std::string& path) {
    // null fits every kind, also inside nested objects.
    if (v.is_null()) return;
    switch (f.kind) {
        // The value is read into a local and dropped; only the reader's refusal matters, here and
        // in the similar cases below.
        case Kind::String: {
            std::string s;
            cj::readString(v, path, s);
            break;
        }
        case Kind::Int: {
            std::int64_t n;
            cj::readInt(v, path, n);
            break;
        }
        case Kind::Bool: {
            bool b;
            cj::readBool(v, path, b);
            break;
        }
        case Kind::Time: {
            // This test must come first, because value_unsafe does not check the type.
            if (!v.is_string()) cj::typeError(v, path, "time.Time");
            auto t = core::parseRfc3339(v.get_string().value_unsafe());
            if (!t) throw TimeError{t.error().message()};
            break;
        }
        case Kind::StringList: {
            std::vector<std::string> l;
            cj::readStringList(v, path, l);
            break;
        }
        case Kind::Object:
            if (!v.is_object()) cj::typeError(v, path, "object");
            // Nested members get no found slots, since the indexes belong to the outermost table.
            checkObject(v, f.members, path, nullptr);
            break;
        case Kind::ObjectList:
            if (!v.is_array()) cj::typeError(v, path, "array");
            for (cj::Element item : simdjson::dom::array(v.get_array().value_unsafe())) {
                if (item.is_null()) continue;
                if (!item.is_object()) cj::typeError(item, path, "object");
                checkObject(item, f.members, path, nullptr);
            }
            break;
        case Kind::AnyObject:
            if (!v.is_object()) cj::typeError(v, path, "map[string]interface {}");
            break;
    }
}

}  // namespace

std::string checkRecord(cj::Element e, std::span<const Field> fields, std::string_view typeName, std::optional<cj::Element>* found) {
    // A null line decodes as an empty record, as the log readers take it; the
    // required-field checks then report what it lacks.
    if (e.is_null()) return {};
    if (!e.is_object()) return "expected an object, found " + std::string(cj::typeName(e));
    try {
        checkObject(e, fields, "", found);
    } catch (const cj::DecodeError& err) {
        return err.message();
    } catch (const TimeError& err) {
        return err.message;
    }
    return {};
}

}  // namespace validate
