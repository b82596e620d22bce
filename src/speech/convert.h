// Audio conversion with ffmpeg: every clip that is handed on is MP3, so clips
// can be joined by concatenation.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace speech {

// The ffmpeg program to run, or empty when none is found. On Linux it is
// "ffmpeg" on the search path (so a wrapper placed first is used); on macOS the
// usual install locations come first.
std::string ffmpegBin();

// The audio as MP3 (22.05 kHz, mono, 64 kb/s). Audio that already is MP3 (see
// looksLikeMP3) comes back unchanged without running ffmpeg. Otherwise it is
// written to a temporary file and converted by ffmpeg, killed when the context
// ends; both temporary files are removed on every path.
// Failures: "ffmpeg not found; install ffmpeg for audio format conversion",
// "create temp input: %w", "write temp input: %w", "create temp output: %w",
// "ffmpeg mp3 conversion failed: %s" (ffmpeg's trimmed standard error, or the
// context's error when it ended the run), "read converted audio: %w".
core::Result<std::string> convertToMP3(const std::shared_ptr<core::Context>& ctx, const std::string& audio);

}  // namespace speech
