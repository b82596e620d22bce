// A JSON file read for parsing with the white space next to structural
// characters ({ } [ ] : ,) dropped on the way in.
//
// A story file is usually indented: a third of it or more is white space that
// the parser would only skip, yet the whole text is held while the parsed
// document (itself larger than the text) is built. Dropping that white space
// while reading keeps the text in memory smaller and the parse shorter.
//
// The result is valid JSON exactly when the file is, with the same value: only
// white space (space, tab, newline, carriage return) outside strings is
// dropped, and only where it touches a structural character, so no two tokens
// are ever joined. A backslash outside a string (never valid JSON, and where
// parsers may disagree on where strings begin) makes the read fail: such a file
// is parsed as it is. Positions in the result do not match the file's, so
// error texts must come from the file itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace story {

class CompactText {
public:
    // Errors: "open <path>: <reason>", "read <path>: <reason>" (a directory
    // included); the same texts core::json::PaddedFile gives.
    static core::Result<CompactText> read(const std::string& path);

    CompactText(CompactText&& o) noexcept;
    CompactText& operator=(CompactText&&) = delete;
    ~CompactText();

    // The kept bytes; at least 64 readable zero bytes follow them.
    std::string_view text() const { return {static_cast<const char*>(map_), len_}; }
    void release();

    // The white-space dropping on its own: writes the kept bytes of `in` to
    // `out` (room for in.size() bytes) and returns the end of what it wrote, or
    // nullptr at a backslash outside a string. `state` carries a text read in
    // pieces from one piece to the next.
    struct State {
        bool inString = false, escaped = false, afterStructural = true;
        std::string pending;  // white space not yet known to be needed
    };
    static char* compact(std::string_view in, char* out, State& state);

private:
    CompactText() = default;
    void* map_ = nullptr;
    std::size_t mapLen_ = 0;
    std::size_t len_ = 0;
};

}  // namespace story
