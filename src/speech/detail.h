// Helpers shared by the speech module's own files (not part of its interface).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace speech::detail {

// OpenAI's own API, the default of every OpenAI-compatible provider; it
// answers nothing without a key.
inline constexpr std::string_view kOpenAIEndpoint = "https://api.openai.com";

// The system's temporary directory: $TMPDIR when set, else /tmp.
std::string tempDir();

// Writes all of `data` to `path` (failing on a short write).
core::Status writeAll(const std::string& path, std::string_view data);

// `text` with every occurrence of `secret` (when not empty) replaced by "[redacted]".
std::string redact(std::string text, std::string_view secret);

// Surrounding white space removed.
std::string trimSpace(std::string_view s);

// A language or voice tag as the speakers take it: ASCII lower case with "_"
// written "-" ("en_US" -> "en-us").
std::string languageTag(std::string_view tag);

// The value of environment variable `name`, or "" when unset.
std::string env(const char* name);

// "--name", "value" as two arguments; as one "--name=value" when the value
// begins with "-", so a text such as "- Wait!" is never read as an option.
void appendOption(std::vector<std::string>& argv, std::string_view name, const std::string& value);

// Small JSON reading for service answers: one object whose listed members are
// looked up by name (exact first, then regardless of ASCII case; a later
// duplicate wins). Wanted kinds: "string", "bool", "number", "ids" (a list of
// objects whose "id" strings are kept). A member that is absent or null keeps
// its zero value; a wrong type, or a document that is not one object, fails
// with a text like "json: cannot unmarshal number into field x of type string".
struct JsonMember {
    bool present = false;
    std::string str;
    bool boolean = false;
    double number = 0;
    std::vector<std::string> ids;
};
core::Result<std::map<std::string, JsonMember>> decodeObject(
    std::string_view body, const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace speech::detail
