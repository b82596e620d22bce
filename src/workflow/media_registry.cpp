/*
 * Adds one entry to a project's media.json by reading the whole document, appending in memory and
 * writing it back as one replacement. The caller's asset is turned into a core::Map, the shape the
 * parsed entries already have, so old and new objects go through the same writer. The mutex and
 * then the file lock are held from before the read until the function returns; a read outside them
 * could miss another writer's entry, and the rewrite would then drop it.
 */
#include "workflow/media_registry.h"

#include <algorithm>
#include <mutex>
#include <sys/stat.h>

#include "core/fs.h"
#include "core/ids.h"
#include "core/json_parse.h"
#include "core/json_write.h"
#include "core/timeutil.h"
#include "tools/executor.h"

namespace workflow {

namespace {

std::mutex& registryMutex() {
    static std::mutex mu;
    return mu;
}

// Fixes the member order on output, since key order would put "context" before "id". A member that
// is not listed here is still written, after these.
constexpr std::string_view kAssetKeys[] = {"id",        "type",     "path",          "format", "sizeBytes",
                                           "createdAt", "provider", "providerModel", "context"};

// Known members in their declared order, then any others in key order.
void writeAsset(core::JsonWriter& w, const core::Map& a) {
    w.beginObject();
    for (auto k : kAssetKeys) {
        auto it = a.find(k);
        if (it == a.end()) continue;
        w.key(k);
        core::WriteValue(w, it->second);
    }
    for (const auto& [k, v] : a) {
        if (std::find(std::begin(kAssetKeys), std::end(kAssetKeys), k) != std::end(kAssetKeys)) continue;
        w.key(k);
        core::WriteValue(w, v);
    }
    w.endObject();
}

core::Map assetMap(const MediaAsset& a) {
    core::Map m{{"id", core::Value(a.id)},
                {"type", core::Value(a.type)},
                {"path", core::Value(a.path)},
                {"format", core::Value(a.format)},
                {"sizeBytes", core::Value(a.sizeBytes)},
                {"createdAt", core::Value(a.createdAt)},
                {"provider", core::Value(a.provider)},
                {"context", core::Value(a.context)}};
    if (!a.providerModel.empty()) m.emplace("providerModel", core::Value(a.providerModel));
    return m;
}

}  // namespace

core::Result<std::string> AppendAsset(const std::string& projectPath, MediaAsset asset) {
    std::lock_guard guard(registryMutex());
    const std::string path = projectPath + "/media.json";
    // The sidecar lock serialises writers in other processes; media.json itself
    // is replaced by a rename, so a lock on it would guard a stale inode.
    auto lock = core::FileLock::acquire(path + ".lock");
    if (!lock) return core::fail(core::Error::wrap("lock media.json", lock.error()));

    core::Map registry;
    core::List assets;
    struct stat st {};
    // A stat failure other than ENOENT goes on to the read, which then decides. Taking it for an
    // empty registry would replace the existing entries with a single new one.
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
        auto text = core::readFile(path, core::kRecordFileLimit);
        if (!text) return core::fail(core::Error::wrap("read media.json", text.error()));
        auto v = core::json::parseValue(*text);
        if (!v) return core::fail(core::Error::wrap("parse media.json", v.error()));
        if (!v->asMap()) return core::fail("parse media.json: the registry is not a JSON object");
        registry = *v->asMap();
        // A missing or null "assets" counts as an empty list. Another type is refused, because the
        // rewrite would discard it.
        if (auto it = registry.find("assets"); it != registry.end() && !it->second.isNull()) {
            if (!it->second.asList()) return core::fail("parse media.json: \"assets\" is not a list");
            assets = *it->second.asList();
        }
    }

    asset.id = "ma_" + core::newUlid();
    if (asset.createdAt.empty()) asset.createdAt = core::formatRfc3339(core::now());
    // The path is resolved only to look up the size: "audio/a.mp3" is sought under the project but
    // stored as given.
    const std::string file = !asset.path.empty() && asset.path.front() == '/' ? asset.path : projectPath + "/" + asset.path;
    if (struct stat fst {}; !asset.path.empty() && ::stat(file.c_str(), &fst) == 0) asset.sizeBytes = fst.st_size;
    assets.emplace_back(assetMap(asset));

    core::JsonWriter w(2);
    w.beginObject();
    w.key("assets");
    w.beginArray();
    for (const auto& a : assets) {
        if (const core::Map* m = a.asMap()) writeAsset(w, *m);
        else core::WriteValue(w, a);
    }
    w.endArray();
    // The list was written above with the new entry in it, so the old one in registry is skipped;
    // writing it too would give the object two "assets" members.
    for (const auto& [k, v] : registry) {
        if (k == "assets") continue;
        w.key(k);
        core::WriteValue(w, v);
    }
    w.endObject();
    if (!w.ok()) return core::fail("marshal media.json: json: unsupported value");
    if (auto ok = core::writeFileAtomic(path, w.str()); !ok) return core::fail(core::Error::wrap("write media.json", ok.error()));
    return asset.id;
}

}  // namespace workflow
