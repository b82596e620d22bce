// The YAML form of the export command's documents.
//
// A YAML export is made from the JSON export's text, so both carry the same
// data by construction: four-space indentation, keys in the JSON document's
// order (which is sorted for generic maps), and every scalar written so that a
// YAML 1.2 reader (yaml-cpp) and a YAML 1.1 reader (PyYAML and many scripts)
// both read it back as the JSON value: strings that a plain scalar would turn
// into a number, date, time, boolean, null, merge key or anything else are
// double-quoted, as is any text outside a small safe alphabet; characters that
// a YAML 1.1 reader takes for line breaks or refuses (U+0085, U+2028, U+2029,
// U+FFFE, U+FFFF) are escaped; floats always carry a decimal point.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace cli {

enum class YamlKeys {
    AsIs,
    // The signals export: the fields of each entry (the objects in "signals")
    // and of "statistics" appear under their field names in lower case
    // (signalid, firstseen, bystate...); keys of the count maps stay as they are;
    // an entry's provenance shows engine, prompt and version, empty or not.
    SignalsExport,
};

// The YAML document for the JSON document `json`, ending in a newline. Errors:
// the JSON reader's text for a document that does not parse, the emitter's
// complaint when it refuses the document.
[[nodiscard]] core::Result<std::string> YamlFromJson(std::string_view json, YamlKeys keys);

// Whether `s` may be written as a plain scalar and still read back as the same
// string in YAML 1.1 and YAML 1.2 readers.
bool yamlPlainSafe(std::string_view s);

}  // namespace cli
