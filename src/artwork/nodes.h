// Installs the artwork node handlers ("load-appearance", "build-image-prompt",
// "generate-image", "save-artwork") into an executor.
//
// Blackboard: "load-appearance" reads project_path and entity_id and writes
// appearance_data, character_analysis, reference_image_paths;
// "build-image-prompt" writes image_prompt; "generate-image" reads provider,
// image_endpoint, image_api_key (else the provider's key variable),
// image_prompt, model (else provider_model), aspect_ratio and writes
// generated_image_data (bytes), generated_image_format and revised_prompt
// (only when the service gave one); "save-artwork" writes saved_image_path and
// saved_image_filename. Failures are workflow::NodeExecutionError with the
// node's name.
#pragma once

#include <functional>
#include <string>

#include "artwork/image.h"
#include "media/common.h"
#include "workflow/node_executor.h"

namespace artwork {

// Makes the adapter "generate-image" uses: (provider, endpoint, key).
using ImageAdapterFactory =
    std::function<core::Result<ImageAdapterPtr>(const std::string&, const std::string&, const std::string&)>;

void installNodes(workflow::NodeExecutor& ex, const media::NodeEnv& env);
// The same with another adapter factory (tests shorten NanoBanana's polling).
void installNodes(workflow::NodeExecutor& ex, const media::NodeEnv& env, ImageAdapterFactory factory);

}  // namespace artwork
