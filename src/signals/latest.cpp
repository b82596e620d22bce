/*
 * Keeps a JSON record of the findings of the latest whole-story run: its time, run id, domains and
 * the state hashes of its signals. A whole-story run replaces the record, while a partial run only
 * adds hashes to an existing one. Both lists are held sorted and without duplicates, because
 * lookups use binary search.
 */
#include "signals/latest.h"

#include <algorithm>

#include "core/fs.h"
#include "core/json_parse.h"
#include "core/json_write.h"
#include "core/try.h"
#include "signals/decode.h"

namespace signals {

namespace {

std::string pathIn(const std::string& zarnoDir) { return zarnoDir + "/" + std::string(kLatestFindingsFile); }

// Sorting must come first, since std::unique removes only neighbouring duplicates.
void sortUnique(std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

std::string encode(const LatestFindings& r) {
    core::JsonWriter w(2);
    w.beginObject();
    w.member("version", 1);
    w.member("analyzedAt", core::formatRfc3339Nano(r.analyzedAt));
    w.member("runId", r.runId);
    w.key("domains");
    w.stringList(r.domains, false);
    w.key("stateHashes");
    w.stringList(r.hashes, false);
    w.endObject();
    std::string out = w.take();
    out.push_back('\n');
    return out;
}

core::Status write(const std::string& zarnoDir, const LatestFindings& r) {
    TRY(core::makeDirs(zarnoDir));
    return core::writeFileAtomic(pathIn(zarnoDir), encode(r));
}

// A missing or null key gives an empty list, but a value of another type, or one element that is
// not a string, fails the whole read.
core::Result<std::vector<std::string>> stringsAt(const core::Map& m, std::string_view key) {
    std::vector<std::string> out;
    auto it = m.find(key);
    if (it == m.end() || it->second.isNull()) return out;
    const core::List* list = it->second.asList();
    if (!list) return core::fail(std::string(key) + " is not a list");
    out.reserve(list->size());
    for (const auto& v : *list) {
        const std::string* s = v.asString();
        if (!s) return core::fail(std::string(key) + " holds a value that is not a string");
        out.push_back(*s);
    }
    return out;
}

core::Result<LatestFindings> decode(std::string_view text) {
    auto value = TRY(core::json::parseValue(text));
    const core::Map* m = value.asMap();
    if (!m) return core::fail("not a JSON object");
    LatestFindings r;
    auto at = core::parseRfc3339(core::StringAt(*m, "analyzedAt"));
    if (!at) return core::fail(core::Error::wrap("analyzedAt", at.error()));
    r.analyzedAt = *at;
    r.runId = core::StringAt(*m, "runId");
    r.domains = TRY(stringsAt(*m, "domains"));
    r.hashes = TRY(stringsAt(*m, "stateHashes"));
    // Kept sorted on disk; sorted again so a hand-edited file still answers right.
    sortUnique(r.domains);
    sortUnique(r.hashes);
    return r;
}

}  // namespace

// Relies on `hashes` being sorted; code that appends to it must sort again before asking.
bool LatestFindings::produced(std::string_view stateHash) const {
    return std::binary_search(hashes.begin(), hashes.end(), stateHash);
}

bool LatestFindings::covers(std::string_view domain) const {
    return std::binary_search(domains.begin(), domains.end(), domain);
}

// The result can be shorter than `found`. Hashing replaces numbers in messages with "N", so
// signals that differ only in "61.5%" and "70%" share one hash.
std::vector<std::string> stateHashesOf(const std::vector<Signal>& found) {
    std::vector<std::string> out;
    out.reserve(found.size());
    for (const auto& s : found) out.push_back(stateHash(SignalView::of(s)));
    sortUnique(out);
    return out;
}

// A file that does not exist is a success with an empty optional, which callers can tell apart
// from an unreadable or malformed record.
core::Result<std::optional<LatestFindings>> ReadLatestFindings(const std::string& zarnoDir) {
    const std::string path = pathIn(zarnoDir);
    if (!core::pathExists(path)) return std::optional<LatestFindings>();
    auto text = core::readFile(path, core::kRecordFileLimit);
    if (!text) return core::fail(core::Error::wrap("failed to read latest findings", text.error()));
    auto r = decode(*text);
    if (!r) return core::fail(core::Error::wrap("failed to read latest findings", r.error()));
    return std::optional<LatestFindings>(std::move(*r));
}

// An empty `found` is still written, so a run without findings clears the hashes of the run
// before.
core::Status RecordWholeStoryFindings(const std::string& zarnoDir, const std::vector<Signal>& found,
                                      std::vector<std::string> domains, std::string runId) {
    LatestFindings r;
    r.analyzedAt = core::now();
    r.runId = std::move(runId);
    r.domains = std::move(domains);
    sortUnique(r.domains);
    r.hashes = stateHashesOf(found);
    return write(zarnoDir, r);
}

// The time, run id and domains stay those of the last whole-story run. Without such a record
// nothing is stored, and the call still succeeds.
core::Status AddPartialFindings(const std::string& zarnoDir, const std::vector<Signal>& found) {
    if (found.empty()) return {};
    auto current = TRY(ReadLatestFindings(zarnoDir));
    if (!current) return {};
    std::vector<std::string> added;
    // New hashes are gathered apart because produced() needs a sorted list while the loop runs.
    // With {a, c} stored and {b, c} found, only b is added, and the sort below gives {a, b, c}.
    for (auto& h : stateHashesOf(found))
        if (!current->produced(h)) added.push_back(std::move(h));
    if (added.empty()) return {};
    current->hashes.insert(current->hashes.end(), added.begin(), added.end());
    sortUnique(current->hashes);
    return write(zarnoDir, *current);
}

}  // namespace signals
