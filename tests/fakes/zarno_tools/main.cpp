// A stand-in for `zarno-tools` in tests. It answers the command lines the
// product uses from the project's story.json, and fails on request.
//
// Commands: --version; bot <operation> (with --save it writes
// <project>/analysis/<scene|character|location>/<id>.json; stdout is a JSON
// summary, stderr carries progress lines); parser parse|query; graph
// ingest|query|write|update|delete; voice resolve <profile> (answers from the
// JSON object in the file named by FAKE_ZT_VOICES).
//
// Behaviour chosen by environment variables:
//   FAKE_ZT_LOG=path         one JSON line per call: argv, cwd, pid, time (ms)
//   FAKE_ZT_MATCH=text       the failure modes below apply only to calls whose
//                            arguments (joined by spaces) contain `text`
//   FAKE_ZT_FAIL_FIRST=k     ... and only to the first k such calls (counted in
//                            FAKE_ZT_COUNTER, default <FAKE_ZT_LOG>.count, under a lock)
//   FAKE_ZT_EXIT=n           exit with status n (after any output)
//   FAKE_ZT_STDERR=text      write text (and a newline) to standard error
//   FAKE_ZT_STDOUT=text      write text verbatim to standard output instead of the answer
//   FAKE_ZT_ANALYSIS=missing|empty|dir|invalid   how `bot --save` leaves the analysis files
//   FAKE_ZT_SLEEP_MS=n       sleep before answering
//   FAKE_ZT_HANG=1           start a grandchild that holds the pipes (its pid in
//                            FAKE_ZT_PIDFILE), then hang
//   FAKE_ZT_SIGNAL=n         kill itself with signal n after answering
//   FAKE_ZT_FLOOD=n          write n bytes to standard output
//   FAKE_ZT_EVENTS=n         append n events to <project>/events.jsonl while running
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ctime>

namespace {

// Answers one command line and exits, with failures switched on through the environment. main logs
// the call, decides once whether the failure settings apply, then hands the arguments to the
// handler for the first word. Handlers return their text and status in an Answer; main applies the
// overrides and writes it out, standard error first. The story comes from story.json through
// JsonReader, whose values keep views into the text they were read from, so that text has to
// outlive them.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Unset and empty both give `def`. Text that does not start with a number gives 0.
long envInt(const char* name, long def = 0) {
    std::string v = env(name);
    return v.empty() ? def : std::strtol(v.c_str(), nullptr, 10);
}

// The fake is started hundreds of times per test run: it links nothing but the
// C and C++ runtimes, so its start-up stays close to a plain program's.

std::string jsonString(std::string_view s) {
    std::string out = "\"";
    // Read as unsigned, so the bytes of UTF-8 characters are 0x80 and up and pass through
    // unchanged. As signed values they could be negative and be taken for control characters.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    return out + "\"";
}

// A small JSON reader: enough for story.json and the voices file.
struct Json {
    enum Type { Null, Bool, Number, String, Array, Object } type = Null;
    std::string str;                                  // String
    std::vector<Json> items;                          // Array
    // Kept in file order with duplicates; get returns the first match.
    std::vector<std::pair<std::string, Json>> members;  // Object
    // Valid only while the parsed text is alive and unchanged. For numbers and booleans it is the
    // only place the value is kept.
    std::string_view raw;                             // the value's text
    // Also returns nullptr for a value that is not an object, as its members are empty. Lookups
    // therefore need no type check first.
    const Json* get(std::string_view key) const {
        for (const auto& [k, v] : members)
            if (k == key) return &v;
        return nullptr;
    }
};

// A recursive descent parser in which all methods move the one cursor i_. A failure leaves the
// cursor and the output part way, so a reader serves for a single parse.
class JsonReader {
public:
    explicit JsonReader(std::string_view t) : t_(t) {}
    bool parse(Json& out) {
        if (!value(out, 0)) return false;
        ws();
        // Only white space may follow the value: "{} x" is refused.
        return i_ == t_.size();
    }

private:
    void ws() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) ++i_;
    }
    // Moves the cursor only on a match, so callers can try one word after another. At the end of
    // the text substr gives an empty view, which does not match.
    bool lit(std::string_view w) {
        if (t_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }
    // Puts the top bits in the lead byte and six bits in each byte after it. For example 0xE9
    // takes two bytes: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    static void utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    // Each digit shifts the value by four bits, so "00e9" gives 0xE9. A bad digit leaves the
    // cursor moved, which does no harm because callers then give up the parse.
    bool hex4(unsigned& v) {
        if (i_ + 4 > t_.size()) return false;
        v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = t_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
            else return false;
        }
        return true;
    }
    // Expects the cursor on the opening quote and returns false for anything else, which is how a
    // key without quotes is refused. Text that ends before the closing quote fails too.
    bool string(std::string& out) {
        if (i_ >= t_.size() || t_[i_] != '"') return false;
        ++i_;
        while (i_ < t_.size()) {
            char c = t_[i_++];
            if (c == '"') return true;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (i_ >= t_.size()) return false;
            char e = t_[i_++];
            switch (e) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                unsigned cp;
                if (!hex4(cp)) return false;
                // A character above 0xFFFF is written as two escapes. D83D and DE00 give 0x10000 +
                // (0x3D << 10) + 0x200 = 0x1F600.
                if (cp >= 0xD800 && cp < 0xDC00 && lit("\\u")) {
                    unsigned lo;
                    if (!hex4(lo)) return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                utf8(out, cp);
                break;
            }
            // Other escapes stand for the character itself, which covers the quote, the backslash
            // and the slash.
            default: out.push_back(e);
            }
        }
        return false;
    }
    bool value(Json& out, int depth) {
        // Bounds the recursion, so deeply nested input fails instead of using up the stack.
        if (depth > 512) return false;
        ws();
        // Taken after the white space, so `raw` starts at the value's first character.
        const std::size_t start = i_;
        if (i_ >= t_.size()) return false;
        char c = t_[i_];
        bool ok = true;
        if (c == '{') {
            out.type = Json::Object;
            ++i_;
            ws();
            if (i_ < t_.size() && t_[i_] == '}') {
                ++i_;
            } else {
                for (;;) {
                    ws();
                    std::string key;
                    Json v;
                    if (!string(key)) return false;
                    ws();
                    if (!lit(":") || !value(v, depth + 1)) return false;
                    out.members.emplace_back(std::move(key), std::move(v));
                    ws();
                    // The next round demands a key again, so a comma before the closing brace
                    // fails.
                    if (lit(",")) continue;
                    if (lit("}")) break;
                    return false;
                }
            }
        } else if (c == '[') {
            out.type = Json::Array;
            ++i_;
            ws();
            if (i_ < t_.size() && t_[i_] == ']') {
                ++i_;
            } else {
                for (;;) {
                    Json v;
                    // After a comma a "]" is no value: it falls through to the number branch,
                    // which consumes nothing and fails. That refuses a trailing comma.
                    if (!value(v, depth + 1)) return false;
                    out.items.push_back(std::move(v));
                    ws();
                    if (lit(",")) continue;
                    if (lit("]")) break;
                    return false;
                }
            }
        } else if (c == '"') {
            out.type = Json::String;
            ok = string(out.str);
        } else if (lit("true") || lit("false")) {
            out.type = Json::Bool;
        } else if (lit("null")) {
            out.type = Json::Null;
        } else {
            // Whatever is left is taken as a number. The characters are only collected, not
            // checked for form or converted.
            out.type = Json::Number;
            while (i_ < t_.size() && std::strchr("+-0123456789.eE", t_[i_])) ++i_;
            // Nothing consumed means that no value starts here, for example at a stray letter.
            ok = i_ > start;
        }
        out.raw = t_.substr(start, i_ - start);
        return ok;
    }
    std::string_view t_;
    std::size_t i_ = 0;
};

// The caller supplies `text` because `out` keeps views into it, so it must live as long as `out`
// is used. On a parse error `out` may be partly filled.
bool readJsonFile(const std::string& path, std::string& text, Json& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), {});
    return JsonReader(text).parse(out);
}

// The counter separates ids made within one process, even in the same millisecond; the pid
// separates processes that run at once.
std::string newId() {
    static unsigned counter = 0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "fake-%lld-%d-%u",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count()),
                  static_cast<int>(::getpid()), counter++);
    return buf;
}

// Uses UTC, which the final Z promises. The result has 20 characters, as in 2024-03-01T10:00:00Z.
std::string nowRfc3339() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// A write to a pipe may take only part of the data, so it goes on with the rest. An error ends it
// without telling the caller.
void writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n <= 0) return;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The line and its newline go out from one buffer on a descriptor opened for appending, so lines
// from several fakes running at once do not overwrite each other.
void appendLine(const std::string& path, const std::string& line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string l = line + "\n";
    writeAll(fd, l);
    ::close(fd);
}

// main calls this before anything else, so a call that later hangs, fails or kills itself is still
// in the log.
void logCall(const std::vector<std::string>& args) {
    std::string log = env("FAKE_ZT_LOG");
    if (log.empty()) return;
    std::string line = "{\"argv\":[";
    for (std::size_t i = 0; i < args.size(); ++i) line += (i ? "," : "") + jsonString(args[i]);
    char cwd[4096] = {0};
    // An unreadable working directory is logged as an empty string.
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    line += "],\"cwd\":" + jsonString(cwd) + ",\"pid\":" + std::to_string(::getpid()) + ",\"time\":" +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count()) +
            "}";
    appendLine(log, line);
}

// Whether the failure modes apply to this call.
bool failureActive(const std::vector<std::string>& args) {
    std::string match = env("FAKE_ZT_MATCH");
    if (!match.empty()) {
        std::string joined;
        // A space also follows the last argument, so a match text ending in a space can pin the
        // end of a word: "analyze-scene " does not match "analyze-scenes".
        for (const auto& a : args) joined += a + " ";
        if (joined.find(match) == std::string::npos) return false;
    }
    // -1 stands for no limit. A value of 0 switches the failures off, as no count is below 0.
    long firstK = envInt("FAKE_ZT_FAIL_FIRST", -1);
    if (firstK < 0) return true;
    std::string counter = env("FAKE_ZT_COUNTER");
    if (counter.empty() && !env("FAKE_ZT_LOG").empty()) counter = env("FAKE_ZT_LOG") + ".count";
    // With nowhere to count, the failures apply to each matching call.
    if (counter.empty()) return true;
    int fd = ::open(counter.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return true;
    ::flock(fd, LOCK_EX);
    // The lock taken above is held from this read to the write below. Otherwise two processes
    // could read the same count and both take the same turn.
    char buf[32] = {0};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    // A counter file just created is empty and counts as 0.
    long count = n > 0 ? std::strtol(buf, nullptr, 10) : 0;
    std::string next = std::to_string(count + 1);
    if (::ftruncate(fd, 0) == 0) {
        ssize_t w = ::pwrite(fd, next.data(), next.size(), 0);
        (void)w;
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    // Compares the count from before this call. With k = 2 the calls see 0, 1 and 2, so the first
    // two fail and the third does not.
    return count < firstK;
}

struct Story {
    std::string id, title;
    std::vector<std::string> scenes, characters, locations;
    // True only if story.json was parsed and holds a "story" object. Otherwise the ids and lists
    // stay empty.
    bool loaded = false;
};

Story loadStory(const std::string& project) {
    Story s;
    // Must stay alive while `doc` is read. The Story gets copies of the strings, so it can be
    // returned.
    std::string text;
    Json doc;
    if (!readJsonFile(project + "/story/story.json", text, doc)) return s;
    const Json* story = doc.get("story");
    if (!story || story->type != Json::Object) return s;
    s.loaded = true;
    if (const Json* v = story->get("id")) s.id = v->str;
    if (const Json* v = story->get("title")) s.title = v->str;
    auto ids = [&](const char* key, std::vector<std::string>& out) {
        // An absent list leaves `out` empty and is no error. Entries without a string id are
        // skipped.
        const Json* arr = story->get(key);
        if (!arr) return;
        for (const auto& item : arr->items)
            if (const Json* id = item.get("id"); id && id->type == Json::String) out.push_back(id->str);
    };
    ids("scenes", s.scenes);
    ids("characters", s.characters);
    ids("locations", s.locations);
    return s;
}

// Two ids give [{"id":"a"},{"id":"b"}] and none give [].
std::string idList(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ",";
        out += "{\"id\":" + jsonString(ids[i]) + "}";
    }
    return out + "]";
}

// Creates each parent in turn: "/a/b" makes "/a/" and then "/a/b/". A mkdir that fails because the
// directory exists is expected, so results are not looked at.
void makeDirs(const std::string& dir) {
    std::string cur;
    std::stringstream ss(dir);
    std::string part;
    if (!dir.empty() && dir[0] == '/') cur = "/";
    while (std::getline(ss, part, '/')) {
        if (part.empty()) continue;
        cur += part + "/";
        ::mkdir(cur.c_str(), 0755);
    }
}

void writeAnalysis(const std::string& project, const std::string& kind, const std::string& id, bool failing) {
    std::string dir = project + "/analysis/" + kind;
    std::string path = dir + "/" + id + ".json";
    // The mode counts only for calls the failure settings apply to; others write a proper file.
    std::string mode = failing ? env("FAKE_ZT_ANALYSIS") : "";
    makeDirs(dir);
    // Leaves the directory in place and does not remove a file from an earlier run.
    if (mode == "missing") return;
    if (mode == "dir") {
        ::mkdir(path.c_str(), 0755);
        return;
    }
    std::ofstream out(path, std::ios::trunc);
    // Opening with trunc has already made the empty file.
    if (mode == "empty") return;
    if (mode == "invalid") {
        out << "{not json";
        return;
    }
    out << "{\"entityId\":" << jsonString(id) << ",\"kind\":" << jsonString(kind) << ",\"notes\":[]}";
}

std::string option(const std::vector<std::string>& args, std::string_view name) {
    // Stops one short of the end, so a name given as the last argument has no value. Only the
    // two-word form is known: "--scene-id=s1" gives an empty string, the same as an absent option.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name) return args[i + 1];
    return "";
}

bool hasFlag(const std::vector<std::string>& args, std::string_view name) {
    for (const auto& a : args)
        if (a == name) return true;
    return false;
}

// Positional arguments after the command words, skipping options and their values.
std::vector<std::string> positionals(const std::vector<std::string>& args, std::size_t from) {
    // The options that take no value. Others make the next argument be skipped, so a new flag
    // without a value has to be added here or it swallows a positional.
    static const char* kBare[] = {"--json", "--save", "--force", "--verbose", "--no-consolidate"};
    std::vector<std::string> out;
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.starts_with("--")) {
            bool bare = false;
            for (const char* b : kBare) bare = bare || a == b;
            // Both "--scene-id s1 proj" and "--scene-id=s1 proj" leave just "proj", as the second
            // form carries its value with it.
            if (!bare && a.find('=') == std::string::npos) ++i;
            continue;
        }
        out.push_back(a);
    }
    return out;
}

void appendEvents(const std::string& project, long n) {
    for (long i = 0; i < n; ++i) {
        // Progress runs from 1 to n, so the last event has done equal to total.
        std::string line = "{\"schemaVersion\":\"veld.events.v1\",\"eventId\":" + jsonString(newId()) +
                           ",\"ts\":" + jsonString(nowRfc3339()) +
                           ",\"op\":\"analysis.progress\",\"status\":\"ok\",\"producer\":{\"name\":\"zarno-tools\"," +
                           "\"version\":\"0.0.0-fake\"},\"metrics\":{\"done\":" + std::to_string(i + 1) +
                           ",\"total\":" + std::to_string(n) + "}}";
        appendLine(project + "/events.jsonl", line);
    }
}

// The handlers fill it by position: output, error text, status. They use 2 for a wrong command
// line and 1 for input that cannot be read or found.
struct Answer {
    std::string out, err;
    int exit = 0;
};

Answer bot(const std::vector<std::string>& args, bool failing) {
    Answer a;
    if (args.size() < 2) return {"", "usage: zarno-tools bot <operation> [flags] <project>\n", 2};
    const std::string& op = args[1];
    auto pos = positionals(args, 2);
    if (pos.empty()) return {"", "bot " + op + ": project path required\n", 2};
    const std::string project = pos[0];
    Story story = loadStory(project);
    if (!story.loaded) return {"", "bot " + op + ": cannot read " + project + "/story/story.json\n", 1};

    std::vector<std::pair<std::string, std::string>> targets;  // kind, id
    // The id comes from the flag or else from the second positional, the first being the project.
    // It is not looked up in the story, so an unknown id is accepted.
    auto one = [&](const std::string& kind, const std::string& flag) {
        std::string id = option(args, flag);
        if (id.empty() && pos.size() > 1) id = pos[1];
        if (id.empty()) return false;
        targets.emplace_back(kind, id);
        return true;
    };
    auto all = [&](const std::string& kind, const std::vector<std::string>& ids) {
        for (const auto& id : ids) targets.emplace_back(kind, id);
    };
    if (op == "analyze-scene") {
        if (!one("scene", "--scene-id")) return {"", "analyze-scene: scene id required\n", 2};
    } else if (op == "analyze-character") {
        if (!one("character", "--character-id")) return {"", "analyze-character: character id required\n", 2};
    } else if (op == "analyze-location") {
        if (!one("location", "--location-id")) return {"", "analyze-location: location id required\n", 2};
    } else if (op == "analyze-all-scenes") {
        // An empty list gives no targets, which is still a success, with "project" as the scope.
        all("scene", story.scenes);
    } else if (op == "analyze-all-characters" || op == "detect-characters") {
        all("character", story.characters);
    } else if (op == "analyze-all-locations") {
        all("location", story.locations);
    } else if (op == "analyze-screenplay") {
        all("scene", story.scenes);
        all("character", story.characters);
        all("location", story.locations);
    } else {
        return {"", "unknown bot operation: " + op + "\n", 2};
    }
    const bool save = hasFlag(args, "--save");
    std::vector<std::string> ids;
    // Keeps the common kind and turns to "project" once a target differs: two scenes give "scene",
    // a scene and a character give "project".
    std::string kind = targets.empty() ? "project" : targets.front().first;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // The progress lines are only gathered here. main writes them after all files have been
        // saved.
        a.err += "{\"level\":\"info\",\"msg\":\"analyzing " + targets[i].first + " " + targets[i].second + "\",\"done\":" +
                 std::to_string(i + 1) + ",\"total\":" + std::to_string(targets.size()) + "}\n";
        if (save) writeAnalysis(project, targets[i].first, targets[i].second, failing);
        ids.push_back(targets[i].second);
        if (targets[i].first != kind) kind = "project";
    }
    std::string list = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) list += (i ? "," : "") + jsonString(ids[i]);
    list += "]";
    a.out = "{\"scopeKind\":" + jsonString(kind) + ",\"scopeTargets\":" + list + ",\"signalsEmitted\":0}\n";
    return a;
}

Answer parser(const std::vector<std::string>& args) {
    if (args.size() < 2) return {"", "usage: zarno-tools parser parse|query\n", 2};
    auto pos = positionals(args, 2);
    if (pos.empty()) return {"", "parser: project path required\n", 2};
    // The project is the last positional; for parse the input file stands before it.
    const std::string project = pos.back();
    Story story = loadStory(project);
    if (args[1] == "query") {
        if (!story.loaded) return {"", "parser query: cannot read story\n", 1};
        std::string type = option(args, "--type");
        if (type.empty()) type = "scenes";
        // An unknown type gets the scene ids under the name that was asked for.
        const std::vector<std::string>* ids = type == "characters" ? &story.characters
                                              : type == "locations" ? &story.locations
                                                                    : &story.scenes;
        return {"{" + jsonString(type) + ":" + idList(*ids) + "}\n", "", 0};
    }
    if (args[1] == "parse") {
        if (pos.size() < 2) return {"", "parser parse: input file required\n", 2};
        struct stat st {};
        // The input file only has to exist; its content is not read. The counts come from the
        // project's story.json and are zero if that cannot be loaded.
        if (::stat(pos[0].c_str(), &st) != 0) return {"", "parser parse: cannot open " + pos[0] + "\n", 1};
        return {"{\"characterCount\":" + std::to_string(story.characters.size()) +
                    ",\"locationCount\":" + std::to_string(story.locations.size()) +
                    ",\"sceneCount\":" + std::to_string(story.scenes.size()) + ",\"segmentCount\":" +
                    std::to_string(story.scenes.size()) + ",\"storyId\":" + jsonString(story.id) +
                    ",\"title\":" + jsonString(story.title) + "}\n",
                "", 0};
    }
    return {"", "unknown parser operation: " + args[1] + "\n", 2};
}

Answer graph(const std::vector<std::string>& args) {
    if (args.size() < 2) return {"", "usage: zarno-tools graph <operation>\n", 2};
    auto pos = positionals(args, 2);
    const std::string project = pos.empty() ? "" : pos.back();
    const std::string& op = args[1];
    if (op == "ingest") {
        Story story = loadStory(project);
        if (!story.loaded) return {"", "graph ingest: cannot read story\n", 1};
        std::size_t nodes = story.scenes.size() + story.characters.size() + story.locations.size();
        // The guard is needed because the count is unsigned and 0 - 1 would wrap around. Six nodes
        // give five edges.
        return {"{\"durationMs\":1,\"edgesCreated\":" + std::to_string(nodes ? nodes - 1 : 0) +
                    ",\"nodesCreated\":" + std::to_string(nodes) + "}\n",
                "", 0};
    }
    if (op == "query") {
        // With a single positional, that one is the project, so the default name is used.
        std::string sub = pos.size() > 1 ? pos[0] : "entities";
        return {"{\"results\":[],\"subcommand\":" + jsonString(sub) + "}\n", "", 0};
    }
    // Reports success without output and stores nothing.
    if (op == "write" || op == "update" || op == "delete") return {"", "", 0};
    return {"", "unknown graph operation: " + op + "\n", 2};
}

Answer voice(const std::vector<std::string>& args) {
    if (args.size() < 3 || args[1] != "resolve") return {"", "usage: zarno-tools voice resolve <profile>\n", 2};
    std::string file = env("FAKE_ZT_VOICES");
    std::string text;
    Json doc;
    const Json* profile = nullptr;
    // `profile` points into `doc`, whose raw text is a view into `text`. Both live until the
    // return, which copies the characters exactly as the file has them.
    if (!file.empty() && readJsonFile(file, text, doc)) profile = doc.get(args[2]);
    if (!profile) return {"", "voice profile not found: " + args[2] + "\n", 1};
    return {std::string(profile->raw) + "\n", "", 0};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    logCall(args);
    // Asked once and kept, because each matching call to failureActive can advance the counter.
    const bool failing = failureActive(args);

    if (failing) {
        // Comes before the handler runs, so analysis files appear only after the delay.
        if (long ms = envInt("FAKE_ZT_SLEEP_MS"); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (env("FAKE_ZT_HANG") == "1") {
            // The child inherits the pipes, so a caller that kills only this process and then
            // reads on sees no end of file while the child lives.
            pid_t child = ::fork();
            if (child == 0) {
                // The grandchild keeps standard output and error open and sleeps.
                ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            if (std::string pidFile = env("FAKE_ZT_PIDFILE"); !pidFile.empty())
                appendLine(pidFile, std::to_string(child));
            // Tells a reader of standard error that the hang has been reached.
            writeAll(2, "hanging\n");
            for (;;) ::pause();
        }
    }

    Answer a;
    const std::string cmd = args.empty() ? "" : args[0];
    if (cmd == "--version") {
        a.out = "zarno-tools 0.0.0-fake\n";
    } else if (cmd == "bot") {
        a = bot(args, failing);
    } else if (cmd == "parser") {
        a = parser(args);
    } else if (cmd == "graph") {
        a = graph(args);
    } else if (cmd == "voice") {
        a = voice(args);
    } else {
        a = {"", "unknown command: " + cmd + "\n", 2};
    }

    if (failing) {
        if (long n = envInt("FAKE_ZT_EVENTS"); n > 0) {
            // Takes the first positional as the project, which is where the bot operations have
            // it.
            auto pos = positionals(args, 2);
            if (!pos.empty()) appendEvents(pos.front(), n);
        }
        // Uses getenv directly so that a variable set to nothing replaces the answer with no
        // output, where env could not tell it from an unset one.
        if (const char* s = std::getenv("FAKE_ZT_STDOUT")) a.out = s;
        if (std::string e = env("FAKE_ZT_STDERR"); !e.empty()) a.err += e + "\n";
        // Comes after the handler, so its files are already written when the status is overridden.
        if (std::string code = env("FAKE_ZT_EXIT"); !code.empty()) a.exit = std::atoi(code.c_str());
    }
    writeAll(2, a.err);
    writeAll(1, a.out);
    if (failing) {
        if (long n = envInt("FAKE_ZT_FLOOD"); n > 0) {
            std::string chunk(65536, 'x');
            // Writes whole chunks and cuts the last one: 70000 bytes go out as 65536 and 4464.
            for (long left = n; left > 0; left -= static_cast<long>(chunk.size()))
                writeAll(1, std::string_view(chunk).substr(0, std::min<std::size_t>(chunk.size(), left)));
        }
        // Comes after the output, so the caller has a full answer and then sees a death by signal.
        // The default action is restored first because an inherited ignore would make raise do
        // nothing.
        if (long sig = envInt("FAKE_ZT_SIGNAL"); sig > 0) {
            ::signal(static_cast<int>(sig), SIG_DFL);
            ::raise(static_cast<int>(sig));
        }
    }
    return a.exit;
}
