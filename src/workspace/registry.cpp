/*
 * Turns the projects file into a list and back, and sends each change through one locked
 * read-edit-write path. add() and remove() only supply an edit function: editLocked() takes the
 * lock, reads through list(), runs the edit and saves when it returns true. list() itself takes no
 * lock, which works because the file is replaced whole. Entries are matched by comparing path
 * text, so add() and remove() clean their argument first.
 */
#include "workspace/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/fd.h"
#include "core/fs.h"
#include "core/json_parse.h"
#include "core/json_write.h"
#include "core/timeutil.h"
#include "core/value.h"

namespace workspace {
namespace {

core::Result<std::vector<RegisteredProject>> decode(std::string_view text) {
    auto v = core::json::parseValue(text);
    if (!v) return core::fail(core::Error::wrap("read projects registry", v.error()));
    std::vector<RegisteredProject> out;
    const core::Map* m = v->asMap();
    if (!m) return core::fail("read projects registry: not a JSON object");
    auto it = m->find("projects");
    // A missing or non-list "projects" counts as an empty list, while text that is no JSON object
    // is an error.
    if (it == m->end() || !it->second.asList()) return out;
    for (const auto& item : *it->second.asList()) {
        const core::Map* p = item.asMap();
        if (!p) continue;
        RegisteredProject r{core::StringAt(*p, "path"), core::StringAt(*p, "addedAt"), core::StringAt(*p, "source")};
        // Entries with an empty or relative path are dropped, so the next saved change also
        // removes them from the file.
        if (!r.path.empty() && r.path.front() == '/') out.push_back(std::move(r));
    }
    return out;
}

std::string encode(const std::vector<RegisteredProject>& list) {
    core::JsonWriter w(2);
    w.beginObject();
    w.key("projects");
    w.beginArray();
    for (const auto& p : list) {
        w.beginObject();
        w.member("addedAt", p.addedAt);
        w.member("path", p.path);
        w.member("source", p.source);
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return w.take() + "\n";
}

}  // namespace

Registry::Registry(std::string zarnoDir) : dir_(std::move(zarnoDir)), file_(dir_ + "/projects.json") {}

core::Result<std::vector<RegisteredProject>> Registry::list() const {
    if (!core::pathExists(file_)) return std::vector<RegisteredProject>{};
    auto text = core::readFile(file_, core::kRecordFileLimit);
    if (!text) return core::fail(text.error());
    return decode(*text);
}

namespace {

// Runs `edit` on the list under the registry's lock and writes the result.
template <typename F>
core::Status editLocked(const std::string& dir, const std::string& file, const Registry& reg, F&& edit) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return core::fail(core::errnoError("mkdir", dir, errno));
    const std::string lockPath = file + ".lock";
    // The lock sits on a file of its own because saving replaces projects.json: a lock on the
    // replaced file would not hold back a program that opens the new one. It lasts as long as fd
    // stays open.
    core::UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return core::fail(core::errnoError("open", lockPath, errno));
    if (::flock(fd.get(), LOCK_EX) != 0) return core::fail(core::errnoError("lock", lockPath, errno));
    // Read after the lock is held, so the edit works on the latest list. A read error returns here
    // and leaves the file as it was.
    auto list = reg.list();
    if (!list) return core::fail(list.error());
    // An edit that returns false, such as adding a listed path, succeeds without a write.
    if (!edit(*list)) return {};
    return core::writeFileAtomic(file, encode(*list));
}

}  // namespace

core::Status Registry::add(const std::string& path, std::string_view source) {
    const std::string abs = cleanPath(path);
    return editLocked(dir_, file_, *this, [&](std::vector<RegisteredProject>& list) {
        for (const auto& p : list)
            if (p.path == abs) return false;
        list.push_back({abs, core::formatRfc3339(core::now()), std::string(source)});
        return true;
    });
}

core::Status Registry::remove(const std::string& path) {
    const std::string abs = cleanPath(path);
    return editLocked(dir_, file_, *this, [&](std::vector<RegisteredProject>& list) {
        auto before = list.size();
        std::erase_if(list, [&](const RegisteredProject& p) { return p.path == abs; });
        return list.size() != before;
    });
}

std::string cleanPath(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    if (ec) p = path;
    // Purely lexical: "/work/a/./" becomes "/work/a/" and below "/work/a", while a symbolic link
    // keeps its own name.
    std::string out = p.lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::string userZarnoDir() {
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else {
        // getpwuid_r puts the strings that pw points to into buf, so the home directory is copied
        // out before buf goes away.
        struct passwd pw {};
        struct passwd* found = nullptr;
        std::vector<char> buf(16384);
        if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
            home = found->pw_dir;
    }
    return home + "/.zarno";
}

core::Status rememberProject(const std::string& projectDir, std::string_view source) {
    return Registry(userZarnoDir()).add(projectDir, source);
}

}  // namespace workspace
