// A whole file made readable in place by the JSON parser, so that a large
// document is neither copied into a padded buffer nor held twice in memory.
//
// A regular file is read into an anonymous mapping sized to the file plus one
// page of zeros (the parser reads up to 64 bytes past the end). The mapping asks
// for huge pages and is populated in one call: page faults are what a large
// one-shot read costs most on virtual machines. Reading rather than mapping the
// file keeps a concurrent truncation of the file from crashing the reader.
// Anything else (an empty file, a pipe) is read into a padded buffer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "core/error.h"
#include "core/fs.h"

namespace core::json {

class PaddedFile {
public:
    // Errors read like core::readFile's: "open <path>: <reason>",
    // "read <path>: <reason>" (a directory included), and a file over `limit`
    // bytes is refused the same way (see core/fs.h for the limits).
    static Result<PaddedFile> open(const std::string& path, std::size_t limit = kStoryFileLimit);

    PaddedFile(PaddedFile&& o) noexcept;
    PaddedFile& operator=(PaddedFile&&) = delete;
    ~PaddedFile();

    // The file's bytes; at least simdjson::SIMDJSON_PADDING readable bytes follow them.
    std::string_view text() const;
    // Drops the text early (before the object goes away).
    void release();

private:
    PaddedFile() = default;
    void* map_ = nullptr;  // the anonymous region: the text, then zeros
    std::size_t mapLen_ = 0;
    std::size_t len_ = 0;
    std::optional<simdjson::padded_string> copy_;  // when not mapped
};

}  // namespace core::json
