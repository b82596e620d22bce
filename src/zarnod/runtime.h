// zarnod's place in the user's ~/.zarno: the single-instance lock
// (zarnod.lock, held with flock for the life of the process) and the runtime
// file runtime.json ({"pid","port","version","startedAt"}) that the tray and
// zarnod-ctl read. The file is written atomically once the server listens and
// removed when zarnod stops, but only while it still names this process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/fd.h"

namespace zarnod {

struct RuntimeRecord {
    std::int64_t pid = 0;
    std::int64_t port = 0;
    std::string version;
    std::string startedAt;
};

std::string encodeRuntime(const RuntimeRecord& r);
std::optional<RuntimeRecord> decodeRuntime(std::string_view json);

// The user's directory of this system: $HOME/.zarno (the password database's
// home when HOME is unset).
std::string zarnoHome();

class Instance {
public:
    // Takes the single-instance lock in `home` (created 0700 when missing).
    // Refused while another zarnod holds it: "zarnod is already running (pid N)".
    // A runtime file left by a zarnod that is gone is replaced later by publish.
    static core::Result<Instance> acquire(const std::string& home);

    // Writes runtime.json atomically.
    core::Status publish(const RuntimeRecord& r);
    // Removes runtime.json when it still names this process.
    void withdraw();

    const std::string& runtimePath() const { return runtimePath_; }

private:
    core::UniqueFd lock_;
    std::string runtimePath_;
    std::int64_t pid_ = 0;
};

}  // namespace zarnod
