// The project's media registry, media.json: every generated media file
// (artwork, auditions, dialogue and action audio, table reads) in order.
//
// AppendAsset reads, appends and replaces the file under a process-wide mutex
// and an advisory lock on the sidecar media.json.lock (not on media.json,
// whose inode each rename replaces), so writers in this and other processes
// never lose each other's entries. Only a missing file means an empty
// registry; a file that cannot be read or decoded fails the call and is left
// as it is. Members the program does not know are kept.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/value.h"

namespace workflow {

struct MediaAsset {
    std::string id;             // "id": "ma_" + ULID, assigned by AppendAsset
    std::string type;           // "type": "artwork", "audition", "dialogue-audio", ...
    std::string path;           // "path": as given, normally relative to the project
    std::string format;         // "format": "mp3", "png", ...
    std::int64_t sizeBytes = 0;  // "sizeBytes": the file's size when it can be read
    std::string createdAt;      // "createdAt": RFC 3339 (now when empty)
    std::string provider;       // "provider"
    std::string providerModel;  // "providerModel", omitted when empty
    core::Map context;          // "context": caller-defined details, {} when empty
};

// Appends `asset` to <project>/media.json and returns its new id. Errors:
// "parse media.json: %w", "read media.json: %w", "lock media.json: %w",
// "marshal media.json: %w", "write media.json: %w".
core::Result<std::string> AppendAsset(const std::string& projectPath, MediaAsset asset);

}  // namespace workflow
