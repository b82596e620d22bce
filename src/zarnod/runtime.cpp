/*
 * Keeps one daemon per home directory and records how to reach it. acquire takes a file lock that
 * lives in the returned Instance, publish writes the JSON record, and withdraw reads the record
 * back to see whose it is before deleting it. The lock alone decides whether another daemon runs;
 * the record only adds a pid to the refusal, so a leftover one does not block a start.
 */
#include "zarnod/runtime.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs.h"
#include "core/json_parse.h"
#include "zarnod/json.h"
#include "workspace/registry.h"

namespace zarnod {

std::string encodeRuntime(const RuntimeRecord& r) {
    core::Map m{{"pid", core::Value(r.pid)},
                {"port", core::Value(r.port)},
                {"startedAt", core::Value(r.startedAt)},
                {"version", core::Value(r.version)}};
    return jsonText(core::Value(std::move(m))) + "\n";
}

std::optional<RuntimeRecord> decodeRuntime(std::string_view json) {
    auto v = core::json::parseValue(json);
    if (!v || !v->asMap()) return std::nullopt;
    const core::Map& m = *v->asMap();
    RuntimeRecord r;
    auto num = [&](const char* k, std::int64_t& out) {
        auto it = m.find(k);
        if (it == m.end()) return false;
        auto i = it->second.asInt();
        if (!i) return false;
        out = *i;
        return true;
    };
    // Without an integer pid and port the record is refused as a whole; the two texts below are
    // not grounds for refusal.
    if (!num("pid", r.pid) || !num("port", r.port)) return std::nullopt;
    r.version = core::StringAt(m, "version");
    r.startedAt = core::StringAt(m, "startedAt");
    return r;
}

std::string zarnoHome() { return workspace::userZarnoDir(); }

core::Result<Instance> Instance::acquire(const std::string& home) {
    if (::mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) return core::fail(core::errnoError("mkdir", home, errno));
    const std::string lockPath = home + "/zarnod.lock";
    // An flock belongs to the open file, so a child program that inherited the descriptor could
    // keep the lock after the daemon ended; O_CLOEXEC prevents that. O_NOFOLLOW makes a symbolic
    // link at this path an error.
    core::UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return core::fail(core::errnoError("open", lockPath, errno));
    Instance inst;
    inst.runtimePath_ = home + "/runtime.json";
    inst.pid_ = ::getpid();
    // LOCK_NB refuses at once instead of waiting. The holder may not have published yet, so the
    // pid is added only when a record can be read.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        std::string who;
        if (auto text = core::readFile(inst.runtimePath_, core::kSettingsFileLimit))
            if (auto r = decodeRuntime(*text)) who = " (pid " + std::to_string(r->pid) + ")";
        return core::fail("zarnod is already running" + who);
    }
    inst.lock_ = std::move(fd);
    return inst;
}

core::Status Instance::publish(const RuntimeRecord& r) { return core::writeFileAtomic(runtimePath_, encodeRuntime(r)); }

void Instance::withdraw() {
    auto text = core::readFile(runtimePath_, core::kSettingsFileLimit);
    if (!text) return;
    auto r = decodeRuntime(*text);
    if (r && r->pid == pid_) ::unlink(runtimePath_.c_str());
}

}  // namespace zarnod
