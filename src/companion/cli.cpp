/*
 * Gives the commands their shared command-line reading, output and number parsing. parseArgs sorts
 * raw arguments into options and positionals against the names an ArgSpec allows. Plain text
 * passes through core::terminalSafe in out and err, whereas JSON is written untouched by outJson
 * and by Progress in its JSON mode.
 */
#include "companion/cli.h"

#include <charconv>
#include <cstdio>
#include <filesystem>

#include "core/beneath.h"
#include "core/json_write.h"
#include "core/text.h"
#include "core/timeutil.h"
#include "version/version.h"

namespace companion {

core::Result<Args> parseArgs(const std::vector<std::string>& args, const ArgSpec& spec) {
    Args a;
    bool optionsDone = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& s = args[i];
        // A lone dash or an empty string counts as positional, not as an option.
        if (optionsDone || s.size() < 2 || s[0] != '-') {
            a.positional.push_back(s);
            continue;
        }
        if (s == "--") {
            optionsDone = true;
            continue;
        }
        std::string name = s.substr(s[1] == '-' ? 2 : 1);
        std::optional<std::string> value;
        // The split is at the first =, so --x=a=b gives x the value a=b.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (spec.boolean.count(name)) {
            // --json=false or --json=0 takes back an earlier --json; other values set the flag.
            if (value && (*value == "false" || *value == "0")) a.flags.erase(name);
            else a.flags.insert(name);
            continue;
        }
        if (!spec.withValue.count(name)) return core::fail("unknown option --" + name);
        if (!value) {
            if (i + 1 >= args.size()) return core::fail("option --" + name + " needs a value");
            // The next argument is taken as it is, even with a leading dash, so --sort -name
            // works.
            value = args[++i];
        }
        a.values[name] = *value;
    }
    return a;
}

namespace {
void writeRaw(std::FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }
}  // namespace

void outJson(std::string_view json) { writeRaw(stdout, json); }
void out(std::string_view s) { writeRaw(stdout, core::terminalSafe(s)); }
void err(std::string_view s) { writeRaw(stderr, core::terminalSafe(s)); }

int fail(int code, std::string_view message) {
    err("Error: ");
    err(message);
    err("\n");
    return code;
}

std::string absolutePath(const std::string& p) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(p.empty() ? "." : p, ec);
    if (ec) return p;
    // Normalising works on the text alone and can leave a trailing slash: /a/b/../ becomes /a/,
    // then /a. A lone / is kept.
    auto s = abs.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string projectRoot(const std::string& p) {
    std::string root = absolutePath(p);
    core::declareProjectRoot(root);
    return root;
}

void Progress::info(std::string_view msg, const std::vector<std::pair<std::string, std::string>>& fields) const {
    line("info", msg, fields);
}
void Progress::warn(std::string_view msg, const std::vector<std::pair<std::string, std::string>>& fields) const {
    line("warn", msg, fields);
}

void Progress::line(std::string_view level, std::string_view msg,
                    const std::vector<std::pair<std::string, std::string>>& fields) const {
    std::string s;
    if (json_) {
        core::JsonWriter w;
        w.beginObject();
        for (const auto& [k, v] : fields) w.member(k, v);
        w.member("level", level);
        w.member("msg", msg);
        w.member("time", core::formatRfc3339Nano(core::now()));
        w.endObject();
        s = w.take();
    } else {
        s = "zarno-tools: ";
        if (level != "info") s += std::string(level) + ": ";
        s += msg;
        for (const auto& [k, v] : fields) s += " " + k + "=" + v;
    }
    s += "\n";
    // JSON has its own escapes for control characters, so only the plain line needs err.
    if (json_) writeRaw(stderr, s);
    else err(s);
    std::fflush(stderr);
}

// from_chars skips no spaces and takes no plus sign, and p must reach the end, so " 5", "+5", "5x"
// and values beyond 64 bits give nullopt.
std::optional<std::int64_t> parseInt(std::string_view s) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::optional<double> parseFloat(std::string_view s) {
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::string toolVersion() { return version::getBuildInfo().version; }

}  // namespace companion
