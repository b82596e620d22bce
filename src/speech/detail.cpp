/*
 * Small helpers for environment lookup, file writing, text clean-up, command-line building and
 * JSON decoding, each free of shared state. Failures come back as core errors. The JSON part
 * parses one service answer, then walks its members once for each wanted field and copies out what
 * it finds, so the result outlives the parser and its buffer. Two private helpers give its type
 * errors one wording.
 */
#include "speech/detail.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include "core/fd.h"
#include "core/text.h"

namespace speech::detail {

// An empty TMPDIR counts as unset; otherwise paths built on it would start at the root directory.
std::string tempDir() {
    const char* t = std::getenv("TMPDIR");
    return t && *t ? std::string(t) : std::string("/tmp");
}

// There is no O_CREAT, so the file must already exist, and O_TRUNC drops its old contents before
// the first byte is written. A failure midway leaves a partly written file behind.
core::Status writeAll(const std::string& path, std::string_view data) {
    core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd) return core::fail(core::errnoError("open", path, errno));
    while (!data.empty()) {
        ssize_t n = ::write(fd.get(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return core::fail(core::errnoError("write", path, errno));
        }
        // write may take fewer bytes than offered. Dropping just the accepted part lets the loop
        // go on with the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closed by hand because some file systems report a failed write only at close, and a
    // destructor could not return that error.
    if (fd.close() != 0) return core::fail(core::errnoError("close", path, errno));
    return {};
}

std::string redact(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    // The step of 10 is the length of "[redacted]". Searching on after the marker keeps a secret
    // such as "red", which the marker itself contains, from being replaced again and again without
    // end.
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 10))
        text.replace(pos, secret.size(), "[redacted]");
    return text;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string languageTag(std::string_view tag) {
    std::string s(tag);
    for (auto& c : s) c = c == '_' ? '-' : core::asciiLower(c);
    return s;
}

// The casts to unsigned char are needed because isspace is undefined for negative values, which
// bytes of UTF-8 text can be where char is signed.
std::string trimSpace(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

// An empty value still yields two arguments, the name and "", so the option never swallows the
// argument that follows.
void appendOption(std::vector<std::string>& argv, std::string_view name, const std::string& value) {
    if (!value.empty() && value.front() == '-') {
        argv.push_back(std::string(name) + "=" + value);
        return;
    }
    argv.emplace_back(name);
    argv.push_back(value);
}

namespace {

std::string_view kindName(simdjson::dom::element_type t) {
    using T = simdjson::dom::element_type;
    // simdjson has separate signed, unsigned and floating types; the default folds them into one
    // "number", the word decodeObject compares against.
    switch (t) {
        case T::ARRAY: return "array";
        case T::OBJECT: return "object";
        case T::STRING: return "string";
        case T::BOOL: return "bool";
        case T::NULL_VALUE: return "null";
        default: return "number";
    }
}

core::Error typeError(std::string_view got, std::string_view field, std::string_view want) {
    return core::Error("json: cannot unmarshal " + std::string(got) + " into field " + std::string(field) +
                       " of type " + std::string(want));
}

}  // namespace

core::Result<std::map<std::string, JsonMember>> decodeObject(
    std::string_view body, const std::vector<std::pair<std::string, std::string>>& fields) {
    // A blank body gets its own message instead of the parser's.
    if (detail::trimSpace(body).empty()) return core::fail("unexpected end of JSON input");
    simdjson::dom::parser parser;
    // simdjson reads past the end of its input, so the body is copied into a padded buffer.
    // Elements point into the parser's memory, so the parser must outlive them.
    simdjson::padded_string padded(body);
    simdjson::dom::element doc;
    if (auto err = parser.parse(padded).get(doc)) return core::fail(std::string("invalid JSON: ") + simdjson::error_message(err));
    simdjson::dom::object obj;
    if (doc.get(obj)) return core::fail(typeError(kindName(doc.type()), "(document)", "object"));

    std::map<std::string, JsonMember> out;
    for (const auto& [name, want] : fields) {
        // Exact name first; otherwise the last member matching without regard to case.
        simdjson::dom::element found;
        bool have = false, exact = false;
        // The whole object is scanned even after a match, so later duplicates win. For "id" in
        // {"ID":1,"id":2,"Id":3}, 1 is taken first, 2 replaces it as exact, and 3 is then ignored.
        for (auto [k, v] : obj) {
            if (k == name) {
                found = v;
                have = exact = true;
            } else if (!exact && core::equalFoldAscii(k, name)) {
                found = v;
                have = true;
            }
        }
        JsonMember m;
        if (have && found.type() != simdjson::dom::element_type::NULL_VALUE) {
            const auto kind = kindName(found.type());
            m.present = true;
            if (want == "string") {
                std::string_view s;
                if (found.get(s)) return core::fail(typeError(kind, name, "string"));
                m.str = std::string(s);
            } else if (want == "bool") {
                if (found.get(m.boolean)) return core::fail(typeError(kind, name, "bool"));
            } else if (want == "number") {
                if (kind != "number") return core::fail(typeError(kind, name, "number"));
                // Should the direct read as double be refused, the integer is read as signed, then
                // unsigned, and converted. Integers beyond 2^53 may be rounded.
                if (found.get(m.number)) {
                    int64_t i = 0;
                    uint64_t u = 0;
                    if (!found.get(i)) m.number = static_cast<double>(i);
                    else if (!found.get(u)) m.number = static_cast<double>(u);
                }
            } else if (want == "ids") {
                simdjson::dom::array arr;
                if (found.get(arr)) return core::fail(typeError(kind, name, "list"));
                for (auto item : arr) {
                    // A null item keeps its place as an empty id, so positions in ids match those
                    // in the JSON list.
                    if (item.type() == simdjson::dom::element_type::NULL_VALUE) {
                        m.ids.emplace_back();
                        continue;
                    }
                    simdjson::dom::object io;
                    if (item.get(io)) return core::fail(typeError(kindName(item.type()), name + ".item", "object"));
                    std::string id;
                    for (auto [k, v] : io) {
                        // Inside an item an exact "id" has no precedence: the last non-null match
                        // in any case wins, and an item without one adds "".
                        if (k != "id" && !core::equalFoldAscii(k, "id")) continue;
                        std::string_view s;
                        if (v.type() == simdjson::dom::element_type::NULL_VALUE) continue;
                        if (v.get(s)) return core::fail(typeError(kindName(v.type()), name + ".id", "string"));
                        id = std::string(s);
                    }
                    m.ids.push_back(std::move(id));
                }
            }
        }
        // Stored even when the member was absent, so callers find an entry for each field they
        // asked for.
        out[name] = std::move(m);
    }
    return out;
}

}  // namespace speech::detail
