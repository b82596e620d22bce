// Installs the voice-casting, speech and audio-batch node handlers
// ("load-casting", "resolve-voice-profile", "build-audition-text",
// "generate-speech", "save-speech-audio", "save-dialogue-audio",
// "load-full-casting", "load-composition", "load-narrator", "resolve-narrator",
// "process-dialogue-batch", "process-action-batch", "save-action-audio") into
// an executor.
#pragma once

#include "media/common.h"
#include "workflow/node_executor.h"

namespace media {

void installSpeechNodes(workflow::NodeExecutor& ex, const NodeEnv& env);

}  // namespace media
