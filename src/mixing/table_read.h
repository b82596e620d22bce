// Table reads and scene recordings on disk.
//
// A table read voices a whole composition: one entry per composition event in
// reading order (the sequence), each clip saved as clips/<element id>.mp3, one
// track per character plus the narrator's track of action lines, the full mix
// (every clip in order with generated silence where a line has no audio), the
// sequence as sequence.json and the manifest. A scene recording holds the
// scene's character tracks and its scene mix.
//
// All joining is byte concatenation of MP3 frames in one format (mixing/mp3.h):
// clips in another format are converted by ffmpeg first, and silence is made
// of empty frames (capped per entry). The lengths in sequence.json are those
// of the audio itself, so every line starts in the full mix where the
// sequence says.
//
// Every save gets its own directory named by the millisecond clock, created
// exclusively, so two saves never share one (see save_dir.h); ids that become
// file names, the caps on a table read and the free space are checked before
// anything is written; each file is written under a temporary name and renamed
// when whole; the manifest is written last, so a directory with a manifest is
// complete, and one without is removed by the next save beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/value.h"
#include "media/elements.h"
#include "media/reading.h"

namespace mixing {

// Element id -> clip bytes (core::Value::Bytes), as the audio batches leave them.
using Clips = core::Map;

// One composition event of a table read, in reading order.
struct SequenceEntry {
    std::string elementId;
    std::string elementType;  // "dialogue", "action" or another type
    std::string sceneId;
    double duration = 0;      // milliseconds
    std::string audioFile;    // "clips/<element id>.mp3" when hasAudio, else ""
    bool hasAudio = false;
    double offset = 0;        // milliseconds: the sum of all earlier durations
};

// A track in a manifest: {"characterId", "filename"}.
struct TrackRecord {
    std::string characterId;
    std::string filename;
};

// Longest silence generated for one entry: a composition that asks for more
// gets this much.
inline constexpr std::int64_t kMaxSilenceMs = 10 * 60 * 1000;


// Bytes per millisecond of generated silence counted when a mix's size is
// estimated (64 kb/s, above what the silence generator writes).
inline constexpr std::uint64_t kSilenceBytesPerMs = 8;

// The character tracks a table read or scene is made of: character id -> the
// track's pieces in playing order (views into clips or tracks held by the caller).
using TrackPieces = std::map<std::string, std::vector<std::string_view>>;

// Groups the non-empty clips whose element is known and has a character by
// character. Each character's clips are in `order` (element ids in story
// order); clips not named there follow in element-id order.
TrackPieces groupCharacterClips(const Clips& clips, const media::StoryElements& elements,
                                const std::vector<std::string>& order = {});

struct MergedClips {
    std::map<std::string, std::string> tracks;  // character id -> concatenated clips
    std::string mix;                            // all tracks in ascending character id
};
MergedClips mergeCharacterClips(const Clips& clips, const media::StoryElements& elements,
                                const std::vector<std::string>& order = {});

// The clips in the read's one audio format (mixing/mp3.h): plain frames of
// 22.05 kHz mono 64 kb/s MP3, converted by ffmpeg when they are not. A clip
// that cannot be brought to it is left out and its id added to `unusable`.
Clips prepareReadClips(const Clips& clips, const std::shared_ptr<core::Context>& ctx,
                       std::vector<std::string>* unusable = nullptr);

// One entry per event of the reading plan (media/reading.h) with the running
// offset. Characters' events look among the dialogue clips, the narrator's
// among the action clips. Durations are measured: a clip's frames, or for an
// entry without audio the silence that stands in for it (its planned length
// in whole frames, at most kMaxSilenceMs), so the offsets are where each line
// starts in the full mix. Only the first `limit` events are taken.
// Fails with "parse composition: %w".
core::Result<std::vector<SequenceEntry>> buildCompositionSequence(std::string_view compJSON,
                                                                  const Clips& dialogueClips,
                                                                  const Clips& actionClips,
                                                                  const media::ReadOptions& opts = {},
                                                                  std::size_t limit = static_cast<std::size_t>(-1),
                                                                  const media::StoryElements* elements = nullptr);

// Refuses a sequence beyond the caps of a table read (media::checkReadLimits).
core::Status checkTableReadLimits(const std::vector<SequenceEntry>& sequence);

// The bytes a table read of `sequence` writes: its clips, the character and
// narrator tracks and the full mix (clips plus silence at kSilenceBytesPerMs).
std::uint64_t estimateTableReadBytes(const std::vector<SequenceEntry>& sequence, const Clips& dialogueClips,
                                     const Clips& actionClips);

// Writes clips/<element id>.mp3 under `baseDir` for every entry with audio
// ("create clips dir: %w", "write clip %s: %w").
core::Status saveSequenceClips(const std::string& baseDir, const std::vector<SequenceEntry>& sequence,
                               const Clips& dialogueClips, const Clips& actionClips);

// Writes tracksDir/<character id>.mp3 per track ("write track %s: %w") and
// returns a record per file, in character id order. With `narratorTaken` a
// character whose id is "narrator" is written as "narrator-character.mp3" (or
// the first free "narrator-character-N.mp3"), so the narrator's own track
// keeps "narrator.mp3"; its record names the file it really got.
core::Result<std::vector<TrackRecord>> writeCharacterTracks(const std::string& tracksDir, const TrackPieces& tracks,
                                                            bool narratorTaken = false,
                                                            std::string_view errorPrefix = "write track");

struct SequenceMix {
    std::string audio;
    int silenceFilledCount = 0;
};
// The full mix: each entry's clip file read back from `tableReadDir` (an
// unreadable one is passed over), or, for an entry without audio and a
// duration of at least 1 ms, that much silence (capped at kMaxSilenceMs).
// Fails only when `ctx` ends.
core::Result<SequenceMix> buildSequenceMix(const std::string& tableReadDir, const std::vector<SequenceEntry>& sequence,
                                           const std::shared_ptr<core::Context>& ctx = nullptr);

// The same, handing the mix to `sink` piece by piece instead of holding it.
// Returns the silence-filled count; a sink error ends the mix with it.
core::Result<int> streamSequenceMix(const std::string& tableReadDir, const std::vector<SequenceEntry>& sequence,
                                    const std::shared_ptr<core::Context>& ctx,
                                    const std::function<core::Status(std::string_view)>& sink);

// Writes tableReadDir/manifest.json by atomic replace ("write manifest: %w")
// and returns its path.
core::Result<std::string> writeTableReadManifest(const std::string& tableReadDir, std::int64_t timestamp,
                                                 const std::vector<TrackRecord>& tracks, int silenceFilledCount,
                                                 bool hasNarrator, const std::vector<SequenceEntry>& sequence,
                                                 const std::vector<std::string>& skippedIDs,
                                                 std::string_view status = "completed");

struct SavedTableRead {
    std::string dir;           // the table read's directory (full path)
    std::int64_t timestamp = 0;
    std::string manifestPath;  // full path
    std::string mixPath;       // full path of full-mix.mp3 or scene-mix.mp3
    // Track files that could not take their plain "<character id>.mp3" name.
    std::vector<TrackRecord> renamed;
    // Clips left out: not audio that could be brought to the read's format.
    std::vector<std::string> unusable;
};

struct SaveOptions {
    media::ReadOptions read;
    // The manifest's "status": "completed", or "cancelled" for a read stopped
    // part way (then only the first `limit` events of the plan are saved).
    std::string status = "completed";
    std::size_t limit = static_cast<std::size_t>(-1);
};

// The table read of a composition (audio/table-reads/<ms>/ under the project).
// `skippedIDs` are reported as `partial`/`skipped` in the manifest.
core::Result<SavedTableRead> saveTableReadWithSequence(const std::string& projectPath, const Clips& dialogueClips,
                                                       const Clips& actionClips, const media::StoryElements& elements,
                                                       std::string_view compJSON,
                                                       const std::vector<std::string>& skippedIDs,
                                                       const std::shared_ptr<core::Context>& ctx = nullptr,
                                                       const SaveOptions& opts = {});

// The short table read without a composition: tracks (character id -> bytes),
// the full mix and a manifest of timestamp, tracks and fullMix.
core::Result<SavedTableRead> saveTableRead(const std::string& projectPath, const Clips& tracks,
                                           std::string_view fullMix);

// The scene recording (audio/scenes/<scene id>/<ms>/).
core::Result<SavedTableRead> saveSceneAudio(const std::string& projectPath, const std::string& sceneID,
                                            const Clips& tracks, std::string_view sceneMix);

// Sorted ascending, duplicates removed.
std::vector<std::string> dedupeAndSort(std::vector<std::string> ids);

}  // namespace mixing
