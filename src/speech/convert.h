// Audio conversion with ffmpeg: every clip that is handed on is MP3, so clips
// can be joined by concatenation.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace speech {

// The ffmpeg program to run, or empty when none is found. On Linux it is
// "ffmpeg" on the search path (so a wrapper placed first is used); on macOS the
// usual install locations come first.
std::string ffmpegBin();

// The container that audio's first bytes name, as ffmpeg's format name: "wav"
// (RIFF/WAVE), "ogg" (OggS), "flac" (fLaC), "mp3" (an ID3 tag or an MPEG
// frame sync); empty for anything else (a playlist, text, other containers).
std::string_view sniffAudioFormat(std::string_view audio);

// ffmpeg's options for reading the file `path` as `format` and nothing else:
// only the file protocol, the demuxer forced, the name marked as a file. Every
// ffmpeg run of the system reads its inputs this way.
std::vector<std::string> ffmpegInputArgs(std::string_view format, const std::string& path);

// Sentinel of convertToMP3's refusal of data that is no audio container it
// converts (see sniffAudioFormat).
inline constexpr std::string_view kNotAudio = "not_audio";
inline constexpr std::string_view kNotAudioMessage =
    "ffmpeg mp3 conversion refused: the audio is not WAV, MP3, Ogg or FLAC data";

// The audio as MP3 (22.05 kHz, mono, 64 kb/s). Audio that already is MP3 (see
// looksLikeMP3) comes back unchanged without running ffmpeg. Otherwise it is
// written to a temporary file in the process's scratch directory (scratch.h)
// and converted by ffmpeg as the format its first bytes name (never guessed by
// ffmpeg, which would follow a playlist to other files), killed when the
// context ends; both temporary files are removed on every path.
// Failures: "ffmpeg not found; install ffmpeg for audio format conversion",
// kNotAudioMessage (sentinel kNotAudio),
// "create temp input: %w", "write temp input: %w", "create temp output: %w",
// "ffmpeg mp3 conversion failed: %s" (ffmpeg's trimmed standard error, or the
// context's error when it ended the run), "read converted audio: %w".
core::Result<std::string> convertToMP3(const std::shared_ptr<core::Context>& ctx, const std::string& audio);

// The same conversion for MP3 too: audio of another rate, channel count or
// bit rate is brought to 22.05 kHz mono 64 kb/s (a table read joins only that).
core::Result<std::string> transcodeToMP3(const std::shared_ptr<core::Context>& ctx, const std::string& audio);

}  // namespace speech
