// What every media node shares: the check that keeps ids from becoming paths,
// files and directories named by the millisecond clock that never overwrite
// each other, text cut at a character boundary, the one reader of the
// composition (composition.json) and the blackboard helpers of the media nodes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/value.h"
#include "plexa/blackboard.h"
#include "speech/tts.h"

namespace media {

// Whether an id (character, element, scene, voice profile) or a format
// extension may become one path component: not empty, no "/", "\" or NUL,
// not "." or "..". Everything that names a file or directory goes through it.
bool ValidPathComponent(std::string_view id);

// The Unix time in milliseconds.
std::int64_t nowMillis();

struct SavedFile {
    std::string path;  // full path
    std::string name;  // file name alone
    std::int64_t millis = 0;
};

// Writes `data` to a new file "<prefix>_<ms>.<ext>" in `dir` (created with its
// parents, 0755), with permissions 0644. The file is created exclusively: when
// a file of that name exists (two saves in one millisecond) the next
// millisecond is tried, so no save ever overwrites another. A failed write
// removes the partial file. Error texts are the cause alone ("permission
// denied"); callers wrap them.
core::Result<SavedFile> writeNewTimestampedFile(const std::string& dir, std::string_view prefix,
                                                std::string_view ext, std::string_view data);

// Creates "<parent>/<ms>" exclusively (the parent with its parents, 0755): a
// directory of that name already there moves to the next millisecond.
// Returns the directory and its millisecond.
core::Result<std::pair<std::string, std::int64_t>> makeNewTimestampedDir(const std::string& parent);

// Writes a new file (0644) with `data`, replacing nothing: fails when it exists.
core::Status writeNewFile(const std::string& path, std::string_view data);

// The longest prefix of `text` of at most `maxBytes` bytes that does not end
// inside a UTF-8 sequence.
std::string cutUtf8(std::string_view text, std::size_t maxBytes);

// Caps on a table read, checked before anything is written. A feature-length
// script reads in two to three hours from a few thousand events; a long stage
// play or a two-part episode stays well under six hours. Past them a
// composition is refused rather than filling the disk with silence.
inline constexpr std::size_t kMaxTableReadEvents = 100'000;
inline constexpr std::int64_t kMaxTableReadMs = 6LL * 60 * 60 * 1000;

// Refuses a read of more than kMaxTableReadEvents events ("table read too
// large: %d events, at most 100000") or whose event durations (negative ones
// counted as 0) add up to more than kMaxTableReadMs ("table read too long: the
// composition lasts %s, at most 6h0m0s").
core::Status checkReadLimits(std::size_t events, double totalMs);

// One event of the composition, in reading order.
struct CompositionEvent {
    std::string sceneId;
    std::string elementType;  // "dialogue", "action" or any other type
    std::string elementId;
    double durationMs = 0;    // the event's length in milliseconds
};

// Reads composition.json text: segments (each with sceneId and events), every
// event with elementType, elementId and duration, in order; each event takes
// its segment's sceneId. Durations are read here and nowhere else: a JSON
// number, whole or not ("1200", "1200.0", "1.2e3"), absent or null meaning 0.
// Keys match exactly, else without regard to ASCII case; other keys are
// ignored, as are null segments and events. The error text is the decoding
// cause alone, naming the member's path ("segments.events.duration"); callers
// wrap it.
core::Result<std::vector<CompositionEvent>> parseComposition(std::string_view json);

// Reads a JSON list of events ({"sceneId","elementId","duration"} each, the
// form of "scene_events_json") with the same event reader as
// parseComposition; errors name the path below "events". elementType stays
// empty unless an event carries one.
core::Result<std::vector<CompositionEvent>> parseEventList(std::string_view json);

// The JSON list parseEventList reads: [{"sceneId","elementId","duration"}...]
// with durations in whole milliseconds.
std::string writeEventList(const std::vector<CompositionEvent>& events);

// The duration as a whole number of milliseconds (truncated toward zero;
// negative and non-finite values give 0).
std::int64_t wholeMillis(double durationMs);

// A log line of a media node: level ("debug", "info", "warn"), message,
// attributes. Attribute values never hold a key or a presigned URL.
using LogFunc = std::function<void(std::string_view level, std::string_view message,
                                   const std::vector<std::pair<std::string, std::string>>& attrs)>;

// What a media node needs from the executor that runs it.
struct NodeEnv {
    std::string fallbackProject;  // the executor's fallback project path
    std::string toolsPath;        // zarno-tools ("zarno-tools" on PATH when empty)
    speech::AdapterFactory ttsFactory;  // null: speech::NewTTSAdapter
    LogFunc log;                  // null: no logging
    // The executor's progress reporter (null or empty: nobody listens).
    const std::function<void(core::Map)>* progress = nullptr;
    // The adapter factory to use (ttsFactory or NewTTSAdapter).
    speech::AdapterFactory factory() const;
    void logLine(std::string_view level, std::string_view message,
                 const std::vector<std::pair<std::string, std::string>>& attrs = {}) const;
};

// "project_path", else the executor's fallback project path.
std::string projectPath(const plexa::BlackboardReader& r, const NodeEnv& env);
// A string key; absent or not a string gives "".
std::string bbString(const plexa::BlackboardReader& r, std::string_view key);

// A map of id -> bytes on the blackboard (clips, tracks).
using BytesMap = core::Map;
enum class Lookup { Absent, WrongType, Ok };
// Reads `key` as a map whose every value is bytes.
Lookup readBytesMap(const plexa::BlackboardReader& r, std::string_view key, BytesMap& out);
// Reads `key` as bytes.
Lookup readBytes(const plexa::BlackboardReader& r, std::string_view key, std::string& out);
// `key` as a map of bytes, or the error a node reports for it: "no %s on
// blackboard", "%s is not map[string][]byte".
core::Result<BytesMap> requireBytesMap(const plexa::BlackboardReader& r, std::string_view key);
// `key` as bytes, or "no %s on blackboard", "%s is not []byte".
core::Result<std::string> requireBytes(const plexa::BlackboardReader& r, std::string_view key);
// Reads `key` as a list of strings.
Lookup readStringList(const plexa::BlackboardReader& r, std::string_view key, std::vector<std::string>& out);


}  // namespace media
