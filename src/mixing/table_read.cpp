/*
 * Turns MP3 clips keyed by element into a saved table read or scene recording: joined tracks, a
 * mix and the JSON that describes them. The long form brings clips to one format, measures them
 * into a timed sequence, checks ids and limits, and only then writes files; the short forms write
 * tracks and a mix they are given. Each save writes its manifest last and then calls done(),
 * because a directory without a manifest counts as incomplete. Tracks are passed around as views
 * into the clip maps, which must outlive them.
 */
#include "mixing/table_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/flags.h"
#include "core/fs.h"
#include "core/json_record.h"
#include "core/json_write.h"
#include "core/timeutil.h"
#include "media/common.h"
#include "mixing/mp3.h"
#include "mixing/save_dir.h"
#include "speech/convert.h"
#include "speech/fallback.h"

namespace mixing {

namespace {

namespace cj = core::json;

// A missing id, a value that is not bytes and an empty clip all give nullptr, so callers have one
// case to handle. The pointer is into `clips`.
const std::string* clipOf(const Clips& clips, std::string_view id) {
    auto it = clips.find(id);
    if (it == clips.end()) return nullptr;
    const std::string* b = it->second.asBytes();
    return (b && !b->empty()) ? b : nullptr;
}

// Files are written under "<name>.partial" and renamed to their name when
// whole, so a save that is killed or fails never leaves a short file under a
// real name. The rename never replaces an existing file.
std::string partialName(const std::string& path) { return path + ".partial"; }

// RENAME_NOREPLACE lets the kernel check and rename in one step, so a file that appears at `path`
// in between is still not overwritten. The temporary is gone after a failure too.
core::Status putInPlace(const std::string& tmp, const std::string& path) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        // Kept before the unlink, which may change errno.
        const int err = errno;
        ::unlink(tmp.c_str());
        return core::fail(core::errnoError("rename", path, err));
    }
    return {};
}

// A new file (0644) at `path` written piece by piece (the full mix, which may
// be long, is never held whole). Its temporary is removed again unless
// finish() puts it in place.
class PieceFile {
public:
    static core::Result<PieceFile> create(const std::string& path) {
        std::string tmp = partialName(path);
        // O_EXCL makes a leftover or concurrent temporary of the same name an error, so two
        // writers cannot mix their bytes in one file.
        auto opened = core::openForWrite(tmp, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (!opened) return core::fail(opened.error());
        return PieceFile(path, std::move(tmp), std::move(*opened));
    }
    PieceFile(PieceFile&& o) noexcept
        : path_(std::move(o.path_)), tmp_(std::move(o.tmp_)), fd_(std::move(o.fd_)), done_(o.done_),
          size_(o.size_) {
        // The moved-from object is still destroyed; with its name left in place it could unlink
        // the file the new object is writing.
        o.tmp_.clear();
    }
    PieceFile& operator=(PieceFile&&) = delete;
    ~PieceFile() {
        fd_.reset();
        if (!done_ && !tmp_.empty()) ::unlink(tmp_.c_str());
    }

    // A write may take fewer bytes than asked, so the loop drops what was taken and goes on with
    // the rest. An interrupted call took nothing and is repeated. size_ grows by the bytes really
    // written.
    core::Status write(std::string_view piece) {
        while (!piece.empty()) {
            const ssize_t n = ::write(fd_.get(), piece.data(), piece.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return core::fail(core::errnoError("write", path_, errno));
            }
            piece.remove_prefix(static_cast<std::size_t>(n));
            size_ += static_cast<std::size_t>(n);
        }
        return {};
    }
    std::size_t size() const { return size_; }
    core::Status finish() {
        // Some file systems report a failed write only at close, so the file gets its real name
        // after close has succeeded. On an error here done_ is still false and the destructor
        // removes the temporary.
        if (fd_.close() != 0) return core::fail(core::errnoError("close", path_, errno));
        // Set before the rename because putInPlace deals with the temporary itself, whether it
        // succeeds or fails.
        done_ = true;
        return putInPlace(tmp_, path_);
    }

private:
    PieceFile(std::string path, std::string tmp, core::UniqueFd fd)
        : path_(std::move(path)), tmp_(std::move(tmp)), fd_(std::move(fd)) {}
    std::string path_, tmp_;
    core::UniqueFd fd_;
    bool done_ = false;
    std::size_t size_ = 0;
};

// Writes `pieces` one after the other into a new file at `path`; an existing
// file is never replaced.
core::Status writePieces(const std::string& path, const std::vector<std::string_view>& pieces) {
    auto file = PieceFile::create(path);
    if (!file) return core::fail(file.error());
    // Returning early destroys `file`, and with it the unfinished temporary.
    for (std::string_view piece : pieces)
        if (auto st = file->write(piece); !st) return core::fail(st.error());
    return file->finish();
}

core::Status makeDir(const std::string& dir) {
    return core::makeDirs(dir);
}

core::Error invalidId(std::string_view what, std::string_view id) {
    return core::Error("invalid " + std::string(what) + " id " + core::quote(id) + ": not a single path component");
}

// These ids become file names. The first one that is not valid decides the error; the rest are not
// looked at.
core::Status checkIds(std::string_view what, const std::vector<std::string_view>& ids) {
    for (std::string_view id : ids)
        if (!media::ValidPathComponent(id)) return core::fail(invalidId(what, id));
    return {};
}

// The views point at the map's own keys, so they are good only as long as `tracks` is.
std::vector<std::string_view> trackIds(const TrackPieces& tracks) {
    std::vector<std::string_view> ids;
    for (const auto& [id, pieces] : tracks) ids.push_back(id);
    return ids;
}

// The entry is made before the bytes are looked at, so a track without audio still gets an empty
// file and a record. groupCharacterClips differs: a character without a usable clip does not
// appear there.
TrackPieces piecesOf(const Clips& tracks) {
    TrackPieces out;
    for (const auto& [id, v] : tracks) {
        auto& pieces = out[id];
        if (const std::string* b = v.asBytes(); b && !b->empty()) pieces.push_back(*b);
    }
    return out;
}

std::uint64_t bytesOf(const TrackPieces& tracks) {
    std::uint64_t n = 0;
    for (const auto& [id, pieces] : tracks)
        for (std::string_view p : pieces) n += p.size();
    return n;
}

// Counts every clip, also those whose element has no character, so the sum is an upper bound for
// the character tracks made from them.
std::uint64_t clipBytes(const Clips& clips) {
    std::uint64_t n = 0;
    for (const auto& [id, v] : clips)
        if (const std::string* b = v.asBytes()) n += b->size();
    return n;
}

constexpr auto kTrackFields = std::to_array<cj::Field<TrackRecord>>({
    cj::text<&TrackRecord::characterId>("characterId"),
    cj::text<&TrackRecord::filename>("filename"),
});

// A manifest's "tracks": the records, or null when there is none.
void writeTracks(core::JsonWriter& w, const std::vector<TrackRecord>& tracks) {
    w.key("tracks");
    if (tracks.empty()) {
        w.null();
        return;
    }
    w.beginArray();
    for (const auto& t : tracks) cj::writeFields(w, kTrackFields, t);
    w.endArray();
}

core::Result<std::string> writeManifestFile(const std::string& dir, core::JsonWriter& w) {
    std::string path = dir + "/manifest.json";
    // The manifest is the sign that a save is whole, so it must appear complete or not at all.
    if (auto st = core::writeFileAtomic(path, w.str()); !st) return core::fail(st.error());
    return path;
}

// sequence.json's entries, every member always written.
constexpr auto kSequenceFields = std::to_array<cj::Field<SequenceEntry>>({
    cj::text<&SequenceEntry::elementId>("elementId"),
    cj::text<&SequenceEntry::elementType>("elementType"),
    cj::text<&SequenceEntry::sceneId>("sceneId"),
    cj::custom<SequenceEntry>("duration", nullptr,
                              [](core::JsonWriter& w, const SequenceEntry& e) { w.number(e.duration); }, nullptr),
    cj::text<&SequenceEntry::audioFile>("audioFile"),
    cj::boolean<&SequenceEntry::hasAudio>("hasAudio"),
    cj::custom<SequenceEntry>("offset", nullptr,
                              [](core::JsonWriter& w, const SequenceEntry& e) { w.number(e.offset); }, nullptr),
});

// An empty sequence is written as an empty array, unlike an empty "tracks", which is null.
std::string sequenceJson(const std::vector<SequenceEntry>& sequence) {
    core::JsonWriter w(2);
    w.beginArray();
    for (const auto& e : sequence) cj::writeFields(w, kSequenceFields, e);
    w.endArray();
    return w.take();
}

}  // namespace

// Gives each clip the rank of its element in `order`, collects the clips by character and sorts
// each character's list by rank. With order d3, d2, d1 and ann speaking d1 and d3, her list starts
// as (2, d1), (0, d3) and ends as d3, d1. The pieces are views into `clips`; no audio is copied.
TrackPieces groupCharacterClips(const Clips& clips, const media::StoryElements& elements,
                                const std::vector<std::string>& order) {
    std::unordered_map<std::string_view, std::size_t> rank;
    rank.reserve(order.size());
    // emplace keeps the first position of an id that occurs twice. The clip is therefore placed at
    // its first reading and is in the character's track once.
    for (std::size_t i = 0; i < order.size(); ++i) rank.emplace(order[i], i);
    constexpr std::size_t kUnranked = std::numeric_limits<std::size_t>::max();

    std::map<std::string, std::vector<std::pair<std::size_t, std::string_view>>> byCharacter;
    for (const auto& [id, v] : clips) {  // ascending element id
        const std::string* bytes = v.asBytes();
        if (!bytes || bytes->empty()) continue;
        auto el = elements.find(id);
        // A clip of an unknown element, or of one without a character such as an action line, is
        // in no track.
        if (el == elements.end() || el->second.characterId.empty()) continue;
        auto r = rank.find(id);
        // The largest possible rank puts clips missing from `order` behind all the others.
        byCharacter[el->second.characterId].emplace_back(r == rank.end() ? kUnranked : r->second, *bytes);
    }
    TrackPieces out;
    for (auto& [character, list] : byCharacter) {
        // Stable: clips missing from `order` keep their element-id order at the end.
        std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        auto& pieces = out[character];
        pieces.reserve(list.size());
        for (const auto& [r, bytes] : list) pieces.push_back(bytes);
    }
    return out;
}

// Joins the pieces into whole strings in memory. The mix is one character's full track after
// another, not the lines in story order: ann "31" and bob "2" give "312".
MergedClips mergeCharacterClips(const Clips& clips, const media::StoryElements& elements,
                                const std::vector<std::string>& order) {
    MergedClips out;
    for (const auto& [character, pieces] : groupCharacterClips(clips, elements, order)) {
        std::string& track = out.tracks[character];
        for (std::string_view p : pieces) track += p;
        out.mix += track;  // map order: ascending character id
    }
    return out;
}

// Returns only clips that scan as MP3 in the read's format. Tracks and the mix are made by putting
// clips end to end, which needs the same format throughout.
Clips prepareReadClips(const Clips& clips, const std::shared_ptr<core::Context>& ctx, std::vector<std::string>* unusable) {
    Clips out;
    for (const auto& [id, v] : clips) {
        const std::string* bytes = v.asBytes();
        // An element without bytes is passed over and not reported as unusable: there was nothing
        // to convert.
        if (!bytes || bytes->empty()) continue;
        auto frames = mp3::scan(*bytes);
        if (!frames || !frames->readFormat) {
            // Another rate, channel count or bit rate (a service's own MP3),
            // or no MPEG audio at all: ffmpeg brings it to the read's format.
            if (ctx && ctx->done()) break;
            // Reached only while the context is still running; once it has ended, the loop stops
            // with the clips gathered so far. saveTableReadWithSequence passes the same context to
            // streamSequenceMix, which checks it before each entry.
            auto converted = speech::transcodeToMP3(ctx, *bytes);
            frames = converted ? mp3::scan(*converted) : std::nullopt;
        }
        // Tested again because the conversion may have failed or given something that is still not
        // in the read's format.
        if (!frames || !frames->readFormat) {
            if (unusable) unusable->push_back(id);
            continue;
        }
        // Keeps the frame data that scan returned, not the incoming bytes, so lengths and files
        // are based on the same audio.
        out.emplace(id, core::Value::Bytes(std::move(frames->data)));
    }
    return out;
}

// Makes one entry for each planned event and places it where the one before ended. A clip of 1200
// ms, a silence of 504 ms and another clip get the offsets 0, 1200 and 1704.
core::Result<std::vector<SequenceEntry>> buildCompositionSequence(std::string_view compJSON,
                                                                  const Clips& dialogueClips,
                                                                  const Clips& actionClips,
                                                                  const media::ReadOptions& opts,
                                                                  std::size_t limit,
                                                                  const media::StoryElements* elements) {
    auto events = media::readingPlan(compJSON, opts, elements);
    if (!events) {
        // The plan reader names its own step; keep only the cause.
        std::string why = events.error().message();
        constexpr std::string_view kPrefix = "parse composition_data: ";
        if (std::string_view(why).starts_with(kPrefix)) why.erase(0, kPrefix.size());
        return core::fail("parse composition: " + why);
    }
    // Entries past the limit are in neither the sequence nor the mix. Their dialogue clips still
    // reach the character tracks, where they have no rank and come last.
    if (events->size() > limit) events->resize(limit);
    std::vector<SequenceEntry> sequence;
    sequence.reserve(events->size());
    double offset = 0;
    for (auto& ev : *events) {
        SequenceEntry e;
        e.elementId = std::move(ev.elementId);
        e.elementType = std::move(ev.elementType);
        e.sceneId = std::move(ev.sceneId);
        // The voice decides which map is searched: a character's line never takes an action clip,
        // nor the narrator's a dialogue clip. Any other voice gets no clip and so becomes silence.
        const media::Voice voice = media::voiceOf(e.elementType, opts);
        const std::string* clip = voice == media::Voice::Character ? clipOf(dialogueClips, e.elementId)
                                  : voice == media::Voice::Narrator ? clipOf(actionClips, e.elementId)
                                                                    : nullptr;
        // Lengths are those of the audio itself: a clip's frames, or the
        // silence that stands in for a line without audio.
        std::optional<mp3::Frames> frames = clip ? mp3::scan(*clip) : std::nullopt;
        // A clip in which no frames are found is treated like a missing one, and silence takes its
        // place.
        if (frames) {
            e.hasAudio = true;
            // saveSequenceClips writes the clip under this same name and streamSequenceMix opens
            // it by this path, so the three have to change together.
            e.audioFile = "clips/" + e.elementId + ".mp3";
            e.duration = frames->millis();
        } else {
            // Takes the length of the silence that can be made, which may differ from the planned
            // one, and caps it so that one event cannot ask for endless silence.
            e.duration = mp3::silenceMillis(std::min(media::wholeMillis(ev.durationMs), kMaxSilenceMs));
        }
        e.offset = offset;
        offset += e.duration;
        sequence.push_back(std::move(e));
    }
    return sequence;
}

// A negative length counts as zero, so it cannot hide the length of other entries from the limit.
core::Status checkTableReadLimits(const std::vector<SequenceEntry>& sequence) {
    double total = 0;
    for (const auto& e : sequence) total += std::max(e.duration, 0.0);
    return media::checkReadLimits(sequence.size(), total);
}

// Adds up the files a save will write. If d1 (1000 bytes) is read twice and the action a1 (500
// bytes) once, with no silence, the clip files take 1500, the character tracks 1000, the
// narrator's track 500 and the mix 2500: 5500 bytes in all.
std::uint64_t estimateTableReadBytes(const std::vector<SequenceEntry>& sequence, const Clips& dialogueClips,
                                     const Clips& actionClips) {
    std::uint64_t clips = 0, narrator = 0, mix = 0;
    std::set<std::string_view> saved;
    for (const auto& e : sequence) {
        if (e.hasAudio) {
            const bool action = media::voiceOf(e.elementType, media::ReadOptions{}) == media::Voice::Narrator;
            const std::string* clip = clipOf(action ? actionClips : dialogueClips, e.elementId);
            if (!clip) continue;
            // insert reports whether the id is new. An element read twice has one clip file, but
            // its bytes are in the mix twice.
            if (saved.insert(e.elementId).second) clips += clip->size();
            if (action) narrator += clip->size();
            mix += clip->size();
            continue;
        }
        // The same cap as in streamSequenceMix, so that the estimate and the mix agree on the
        // length.
        const std::int64_t ms = std::min(media::wholeMillis(e.duration), kMaxSilenceMs);
        if (ms > 0) mix += static_cast<std::uint64_t>(ms) * kSilenceBytesPerMs;
    }
    const std::uint64_t tracks = clipBytes(dialogueClips);
    // When the sequence yields no audio the mix is made from the character tracks instead, so the
    // larger of the two is reserved.
    return clips + tracks + narrator + std::max(mix, tracks);
}

// Writes the clips the sequence refers to, one file for each element. It has to run before
// streamSequenceMix, which reads these files back.
core::Status saveSequenceClips(const std::string& baseDir, const std::vector<SequenceEntry>& sequence,
                               const Clips& dialogueClips, const Clips& actionClips) {
    const std::string clipsDir = baseDir + "/clips";
    if (auto st = makeDir(clipsDir); !st) return core::fail(core::Error::wrap("create clips dir", st.error()));
    std::set<std::string_view> written;  // an element read twice has one clip file
    for (const auto& e : sequence) {
        if (!e.hasAudio || written.contains(e.elementId)) continue;
        const std::string* clip = clipOf(dialogueClips, e.elementId);
        if (!clip) clip = clipOf(actionClips, e.elementId);
        if (!clip) continue;
        // saveTableReadWithSequence has already checked these ids; this covers a call made from
        // elsewhere.
        if (!media::ValidPathComponent(e.elementId))
            return core::fail(core::Error::wrap("write clip " + e.elementId, invalidId("element", e.elementId)));
        if (auto st = writePieces(clipsDir + "/" + e.elementId + ".mp3", {*clip}); !st)
            return core::fail(core::Error::wrap("write clip " + e.elementId, st.error()));
        written.insert(e.elementId);
    }
    return {};
}

// Writes one file for each track in ascending character id and returns the records for the
// manifest. It stops at the first failure and leaves the files already written; the save then ends
// without a manifest, and the next one removes the directory.
core::Result<std::vector<TrackRecord>> writeCharacterTracks(const std::string& tracksDir, const TrackPieces& tracks,
                                                            bool narratorTaken, std::string_view errorPrefix) {
    std::vector<TrackRecord> records;
    records.reserve(tracks.size());
    for (const auto& [character, pieces] : tracks) {
        const std::string prefix = std::string(errorPrefix) + " " + character;
        if (!media::ValidPathComponent(character))
            return core::fail(core::Error::wrap(prefix, invalidId("character", character)));
        std::string filename = character + ".mp3";
        if (narratorTaken && character == "narrator") {
            // "narrator.mp3" belongs to the narrator's track of action lines.
            filename = "narrator-character.mp3";
            // The new name may itself belong to a character. If there is one called
            // "narrator-character", the loop finds that id in `tracks` and moves on to
            // "narrator-character-2.mp3". The 4 is the length of ".mp3", cut off to compare ids.
            for (int n = 2; tracks.contains(filename.substr(0, filename.size() - 4)); ++n)
                filename = "narrator-character-" + std::to_string(n) + ".mp3";
        }
        if (auto st = writePieces(tracksDir + "/" + filename, pieces); !st)
            return core::fail(core::Error::wrap(prefix, st.error()));
        // The record keeps the character's real id, so a renamed file can still be traced to its
        // character.
        records.push_back({character, std::move(filename)});
    }
    return records;
}

// Hands the audio to `sink` piece by piece in sequence order, so no more than one clip and the
// silences made so far are in memory. Returns the number of entries filled with silence; an error
// from `sink` ends the mix at once.
core::Result<int> streamSequenceMix(const std::string& tableReadDir, const std::vector<SequenceEntry>& sequence,
                                    const std::shared_ptr<core::Context>& ctx,
                                    const std::function<core::Status(std::string_view)>& sink) {
    int silenceFilled = 0;
    // Silence of one length is the same bytes every time: make it once per mix.
    std::map<std::int64_t, std::string> silences;
    (void)ctx;
    for (const auto& e : sequence) {
        // Checked before each entry, so a cancelled save stops between two pieces.
        if (ctx && ctx->done()) return core::fail(core::Error::wrap("sequence mix", *ctx->err()));
        if (e.hasAudio) {
            auto clip = core::readFile(tableReadDir + "/" + e.audioFile);
            if (!clip) continue;  // a missing clip degrades the mix, never fails it
            if (auto st = sink(*clip); !st) return core::fail(st.error());
            continue;
        }
        const std::int64_t ms = std::min(media::wholeMillis(e.duration), kMaxSilenceMs);
        // An entry shorter than one millisecond adds nothing and is not counted as filled.
        if (ms < 1) continue;
        auto cached = silences.find(ms);
        if (cached == silences.end()) cached = silences.emplace(ms, mp3::silence(ms)).first;
        if (auto st = sink(cached->second); !st) return core::fail(st.error());
        // Counts entries, not lengths: three gaps of 500 ms count as three although their bytes
        // were made once.
        ++silenceFilled;
    }
    return silenceFilled;
}

// The same mix gathered into one string, for callers that want it in memory.
// saveTableReadWithSequence streams to a file instead.
core::Result<SequenceMix> buildSequenceMix(const std::string& tableReadDir, const std::vector<SequenceEntry>& sequence,
                                           const std::shared_ptr<core::Context>& ctx) {
    SequenceMix mix;
    auto filled = streamSequenceMix(tableReadDir, sequence, ctx, [&](std::string_view piece) -> core::Status {
        mix.audio += piece;
        return {};
    });
    if (!filled) return core::fail(filled.error());
    mix.silenceFilledCount = *filled;
    return mix;
}

// Two flags tell different things. "partial" is written only when ids were skipped; "partialAudio"
// is always there and is true when some entry has no audio, so one clip among four entries makes
// it true even with nothing skipped.
core::Result<std::string> writeTableReadManifest(const std::string& tableReadDir, std::int64_t timestamp,
                                                 const std::vector<TrackRecord>& tracks, int silenceFilledCount,
                                                 bool hasNarrator, const std::vector<SequenceEntry>& sequence,
                                                 const std::vector<std::string>& skippedIDs, std::string_view status) {
    const auto audioEntries =
        static_cast<std::int64_t>(std::count_if(sequence.begin(), sequence.end(), [](const auto& e) { return e.hasAudio; }));
    const auto totalEntries = static_cast<std::int64_t>(sequence.size());
    const std::vector<std::string> skipped = dedupeAndSort(skippedIDs);

    // Keys in alphabetical order.
    core::JsonWriter w(2);
    w.beginObject();
    w.member("audioEntries", static_cast<long long>(audioEntries));
    w.member("fullMix", "full-mix.mp3");
    w.member("hasNarrator", hasNarrator);
    if (!skipped.empty()) w.member("partial", true);
    w.member("partialAudio", audioEntries < totalEntries);
    w.member("sequence", "sequence.json");
    w.member("silenceFilledCount", silenceFilledCount);
    if (!skipped.empty()) {
        w.key("skipped");
        w.stringList(skipped, false);
    }
    if (!status.empty()) w.member("status", status);
    // Written as a string, equal to the name of the save's directory.
    w.member("timestamp", std::to_string(timestamp));
    w.member("totalEntries", static_cast<long long>(totalEntries));
    writeTracks(w, tracks);
    w.endObject();
    auto path = writeManifestFile(tableReadDir, w);
    if (!path) return core::fail(core::Error::wrap("write manifest", path.error()));
    return path;
}

// Works in two halves. Up to SaveDir::begin nothing is written, so a bad id, a bad composition or
// a read that is too long leaves no trace. After it the order matters: clips, tracks, the mix made
// from the clip files, the sequence and last the manifest. A failure in this half leaves a
// directory without a manifest for the next save to remove.
core::Result<SavedTableRead> saveTableReadWithSequence(const std::string& projectPath, const Clips& rawDialogue,
                                                       const Clips& rawAction, const media::StoryElements& elements,
                                                       std::string_view compJSON,
                                                       const std::vector<std::string>& skippedIDs,
                                                       const std::shared_ptr<core::Context>& ctx,
                                                       const SaveOptions& opts) {
    if (projectPath.empty()) return core::fail("project_path is required");

    // The caps apply to the plan as composed, before anything is converted.
    if (auto planned = media::parseComposition(compJSON)) {
        // A composition that cannot be parsed skips this block and is left to
        // buildCompositionSequence below, which returns the error. Negative lengths count as zero.
        double total = 0;
        for (const auto& e : *planned) total += std::max(e.durationMs, 0.0);
        if (auto st = media::checkReadLimits(planned->size(), total); !st) return core::fail(st.error());
    }

    // Every clip in the read's one format, measured.
    SavedTableRead saved;
    // Dialogue and action add to the same list of unusable ids, so the caller gets both kinds
    // together.
    const Clips dialogueClips = prepareReadClips(rawDialogue, ctx, &saved.unusable);
    const Clips actionClips = prepareReadClips(rawAction, ctx, &saved.unusable);

    // Everything that names a file is checked before the first byte is written.
    auto sequence = buildCompositionSequence(compJSON, dialogueClips, actionClips, opts.read, opts.limit, &elements);
    if (!sequence) return core::fail(sequence.error());
    std::vector<std::string> order;
    order.reserve(sequence->size());
    std::vector<std::string_view> clipIds;
    for (const auto& e : *sequence) {
        order.push_back(e.elementId);
        // Only entries with audio name a file, so the id of a silent line is not checked.
        if (e.hasAudio) clipIds.push_back(e.elementId);
    }
    if (auto st = checkIds("element", clipIds); !st) return core::fail(st.error());
    // The pieces point into `dialogueClips`, which therefore has to stay unchanged until the
    // tracks and the mix are written.
    const TrackPieces tracks = groupCharacterClips(dialogueClips, elements, order);
    if (auto st = checkIds("character", trackIds(tracks)); !st) return core::fail(st.error());

    // Checked a second time, now with measured lengths: real clips may run longer than the
    // composition planned.
    if (auto st = checkTableReadLimits(*sequence); !st) return core::fail(st.error());

    auto made = SaveDir::begin(projectPath + "/audio/table-reads",
                               estimateTableReadBytes(*sequence, dialogueClips, actionClips));
    if (!made) return core::fail(core::Error::wrap("create table-read dir", made.error()));
    saved.dir = made->path();
    saved.timestamp = made->timestamp();
    const std::string tracksDir = saved.dir + "/tracks";
    if (auto st = makeDir(tracksDir); !st) return core::fail(core::Error::wrap("create table-read dir", st.error()));

    if (auto st = saveSequenceClips(saved.dir, *sequence, dialogueClips, actionClips); !st)
        return core::fail(core::Error::wrap("save clips", st.error()));

    std::vector<std::string_view> narrator;
    // Collected in sequence order. An action line read twice is in the narrator's track twice,
    // whereas a character's track holds each clip once.
    for (const auto& e : *sequence)
        if (e.hasAudio && media::voiceOf(e.elementType, opts.read) == media::Voice::Narrator)
            if (const std::string* clip = clipOf(actionClips, e.elementId)) narrator.push_back(*clip);
    const bool hasNarrator = !narrator.empty();

    // hasNarrator reserves "narrator.mp3", so a character with the id "narrator" must be given
    // another file name here, before the narrator's own track is written.
    auto records = writeCharacterTracks(tracksDir, tracks, hasNarrator);
    if (!records) return core::fail(records.error());
    // A file name other than "<id>.mp3" can only come from that clash, so this finds the renamed
    // tracks for the caller.
    for (const auto& r : *records)
        if (r.filename != r.characterId + ".mp3") saved.renamed.push_back(r);
    if (hasNarrator) {
        if (auto st = writePieces(tracksDir + "/narrator.mp3", narrator); !st)
            return core::fail(core::Error::wrap("write narrator track", st.error()));
        // If a character is also called "narrator", two records share that id and only their file
        // names tell them apart.
        records->push_back({"narrator", "narrator.mp3"});
    }

    saved.mixPath = saved.dir + "/full-mix.mp3";
    auto full = PieceFile::create(saved.mixPath);
    if (!full) return core::fail(core::Error::wrap("write full mix", full.error()));
    // Reads the clip files back from the save's directory, so saveSequenceClips must have finished
    // by now.
    auto filled = streamSequenceMix(saved.dir, *sequence, ctx, [&](std::string_view p) { return full->write(p); });
    if (!filled) {
        const core::Error& e = filled.error();
        // A cancelled or timed-out save is passed on as it is, so it does not read like a failure
        // to write.
        const bool ended = e.is(core::kCanceled) || e.is(core::kDeadlineExceeded);
        return core::fail(ended ? e : core::Error::wrap("write full mix", e));
    }
    if (full->size() == 0) {  // nothing in sequence order: the character-grouped mix
        for (const auto& [character, pieces] : tracks)
            for (std::string_view p : pieces)
                if (auto st = full->write(p); !st) return core::fail(core::Error::wrap("write full mix", st.error()));
    }
    if (auto st = full->finish(); !st) return core::fail(core::Error::wrap("write full mix", st.error()));

    // The JSON string is a temporary that lives until the whole call is over, so the view of it
    // stays valid while it is written.
    if (auto st = writePieces(saved.dir + "/sequence.json", {sequenceJson(*sequence)}); !st)
        return core::fail(core::Error::wrap("write sequence", st.error()));

    auto manifest = writeTableReadManifest(saved.dir, saved.timestamp, *records, *filled, hasNarrator, *sequence, skippedIDs,
                                           opts.status);
    if (!manifest) return core::fail(manifest.error());
    saved.manifestPath = std::move(*manifest);
    // Only now that the manifest is in place may the marker go; without a manifest the directory
    // would be taken for an abandoned save.
    made->done();
    return saved;
}

// The short form, for tracks and a mix that are already joined. Their bytes are written as given,
// without a scan or conversion, and there are no clips or sequence; the manifest names just the
// mix, the timestamp and the tracks.
core::Result<SavedTableRead> saveTableRead(const std::string& projectPath, const Clips& tracks,
                                           std::string_view fullMix) {
    if (projectPath.empty()) return core::fail("project_path is required");
    const TrackPieces pieces = piecesOf(tracks);
    if (auto st = checkIds("character", trackIds(pieces)); !st) return core::fail(st.error());

    // The size is known exactly here: the bytes of the tracks plus those of the mix.
    auto made = SaveDir::begin(projectPath + "/audio/table-reads", bytesOf(pieces) + fullMix.size());
    if (!made) return core::fail(core::Error::wrap("create table-read dir", made.error()));
    SavedTableRead saved;
    saved.dir = made->path();
    saved.timestamp = made->timestamp();
    if (auto st = makeDir(saved.dir + "/tracks"); !st) return core::fail(core::Error::wrap("create table-read dir", st.error()));
    auto records = writeCharacterTracks(saved.dir + "/tracks", pieces);
    if (!records) return core::fail(records.error());
    saved.mixPath = saved.dir + "/full-mix.mp3";
    if (auto st = writePieces(saved.mixPath, {fullMix}); !st) return core::fail(core::Error::wrap("write full mix", st.error()));

    core::JsonWriter w(2);
    w.beginObject();
    w.member("fullMix", "full-mix.mp3");
    w.member("timestamp", std::to_string(saved.timestamp));
    writeTracks(w, *records);
    w.endObject();
    auto manifest = writeManifestFile(saved.dir, w);
    if (!manifest) return core::fail(core::Error::wrap("write manifest", manifest.error()));
    saved.manifestPath = std::move(*manifest);
    made->done();
    return saved;
}

// Like saveTableRead, but under a directory of the scene's own. The sweep in SaveDir::begin
// therefore covers only earlier recordings of this scene.
core::Result<SavedTableRead> saveSceneAudio(const std::string& projectPath, const std::string& sceneID,
                                            const Clips& tracks, std::string_view sceneMix) {
    if (projectPath.empty()) return core::fail("project_path is required");
    // The scene's id becomes a directory name, so it is checked before a path is built from it.
    if (!media::ValidPathComponent(sceneID)) return core::fail(invalidId("scene", sceneID));
    const TrackPieces pieces = piecesOf(tracks);
    if (auto st = checkIds("character", trackIds(pieces)); !st) return core::fail(st.error());

    auto made = SaveDir::begin(projectPath + "/audio/scenes/" + sceneID, bytesOf(pieces) + sceneMix.size());
    if (!made) return core::fail(core::Error::wrap("create scene-audio dir", made.error()));
    SavedTableRead saved;
    saved.dir = made->path();
    saved.timestamp = made->timestamp();
    if (auto st = makeDir(saved.dir + "/tracks"); !st) return core::fail(core::Error::wrap("create scene-audio dir", st.error()));
    // No narrator's track is written here, so a character called "narrator" keeps the plain
    // "narrator.mp3".
    auto records = writeCharacterTracks(saved.dir + "/tracks", pieces, false, "write scene track");
    if (!records) return core::fail(records.error());
    saved.mixPath = saved.dir + "/scene-mix.mp3";
    if (auto st = writePieces(saved.mixPath, {sceneMix}); !st) return core::fail(core::Error::wrap("write scene mix", st.error()));

    core::JsonWriter w(2);
    w.beginObject();
    w.member("sceneId", sceneID);
    w.member("sceneMix", "scene-mix.mp3");
    w.member("timestamp", std::to_string(saved.timestamp));
    writeTracks(w, *records);
    w.endObject();
    auto manifest = writeManifestFile(saved.dir, w);
    if (!manifest) return core::fail(core::Error::wrap("write scene manifest", manifest.error()));
    saved.manifestPath = std::move(*manifest);
    made->done();
    return saved;
}

// Sorting comes first because unique removes only equal neighbours: d2, d1, a1, d1 becomes a1, d1,
// d1, d2 and then a1, d1, d2.
std::vector<std::string> dedupeAndSort(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}  // namespace mixing
