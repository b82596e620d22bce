// The semantic events log (events.jsonl) and the scope of change it implies.
//
// The log is written by the outside analysis tool; this system only reads it.
// Each line is one compact Event record. ParseEvents reads the whole log or
// fails: a line that does not decode ends the read with its line number, and a
// line longer than 64 KiB is a read error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_write.h"
#include "core/value.h"
#include "story/model.h"
#include "story/scope.h"

namespace story {

struct EventTarget {
    std::string kind;
    std::string id;
};

// Object members (producer, project, run, metrics, data, error) hold any JSON
// members as a map value; a null value stands for an absent object. The schema
// version, the status and every object member are left out of a line when
// empty, the target when absent.
struct Event {
    std::string schemaVersion;
    std::string eventId;
    std::string ts;  // timestamp text as written by the producer
    std::string op;
    std::string status;
    core::Value producer;
    core::Value project;
    std::optional<EventTarget> target;
    core::Value run;
    core::Value metrics;
    core::Value data;
    core::Value error;
};

// Decodes one log line. Errors are the decoder's own text (a syntax error or
// "json: cannot unmarshal ... into field ... of type ...").
core::Result<Event> DecodeEvent(std::string_view line);
// The event as one compact log record (members in the order above).
void writeEvent(core::JsonWriter& w, const Event& e);

// Reads every event of the log at `path`, in file order. Errors:
// "failed to open events.jsonl: <cause>" (a missing file included),
// "failed to parse line <n>: <cause>" (lines counted from 1, blank ones too),
// "failed to read events.jsonl: <cause>" (read failures, lines over 64 KiB).
core::Result<std::vector<Event>> ParseEvents(const std::string& path);

// The entity an event is about: the target when its trimmed id is set (kind
// lower-cased when it is one of scene, character, location, node, entity, else
// empty), otherwise the first of data's sceneId, characterId, locationId,
// nodeId, entityId that is a non-empty string. nullopt when there is none.
std::optional<EventTarget> extractEventTarget(const Event& e);

// The scope implied by the events: the entities of the first kind among scene,
// character, location, node, entity that any event targets (each id once, in
// order of first appearance). The story scope when there are no events, when
// nothing is targeted, or when a scene operation names no entity.
Scope ComputeScopeFromEvents(const std::vector<Event>& events, const StoryGraph& graph);

}  // namespace story
