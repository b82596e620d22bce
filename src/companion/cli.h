// Shared pieces of the companion's commands: argument parsing, exit codes,
// output and progress lines.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace companion {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitIO = 3;
inline constexpr int kExitPartial = 4;

// Options may stand anywhere among the positional arguments ("--" ends them):
// "--name value", "--name=value", "-name" (one dash works too). Boolean options
// take no value.
struct Args {
    std::map<std::string, std::string> values;  // options with values (last one wins)
    std::set<std::string> flags;                // boolean options given
    std::vector<std::string> positional;

    bool has(const std::string& name) const { return flags.count(name) || values.count(name); }
    std::string get(const std::string& name, const std::string& def = "") const {
        auto it = values.find(name);
        return it == values.end() ? def : it->second;
    }
};

struct ArgSpec {
    std::set<std::string> withValue;
    std::set<std::string> boolean;
};

// Errors: "unknown option --x", "option --x needs a value".
core::Result<Args> parseArgs(const std::vector<std::string>& args, const ArgSpec& spec);

// Writes text to standard output / standard error. Control characters in it
// (story text can hold terminal escape sequences) are shown as visible escapes
// (core::terminalSafe).
void out(std::string_view s);
void err(std::string_view s);
// Writes JSON to standard output as it is.
void outJson(std::string_view json);
// "Error: <message>\n" on standard error; returns `code`.
int fail(int code, std::string_view message);

// The absolute, cleaned form of a path.
std::string absolutePath(const std::string& p);
// The absolute form of a project directory given on the command line, declared
// a project root: below it the file helpers follow no symbolic link.
std::string projectRoot(const std::string& p);

// Progress lines on standard error: plain "zarno-tools: <message>" or, with
// the json log format, {"level","msg","time"} plus the fields.
class Progress {
public:
    explicit Progress(bool json = false) : json_(json) {}
    void info(std::string_view msg, const std::vector<std::pair<std::string, std::string>>& fields = {}) const;
    void warn(std::string_view msg, const std::vector<std::pair<std::string, std::string>>& fields = {}) const;

private:
    void line(std::string_view level, std::string_view msg, const std::vector<std::pair<std::string, std::string>>& fields) const;
    bool json_;
};

// Whole-number parse of an option; nullopt when it is not one.
std::optional<std::int64_t> parseInt(std::string_view s);
std::optional<double> parseFloat(std::string_view s);

// The companion's version text.
std::string toolVersion();

// Command entry points.
int RunParser(const std::vector<std::string>& args);
int RunGraph(const std::vector<std::string>& args);
int RunVoice(const std::vector<std::string>& args);
int RunBot(const std::vector<std::string>& args);
int RunComposition(const std::vector<std::string>& args);
int RunCast(const std::vector<std::string>& args);
int RunStats(const std::vector<std::string>& args);

}  // namespace companion
