// The per-command flag parser.
//
// Accepts "-name", "--name", "-name=value" and "--name value"; a boolean flag
// takes no separate value but accepts "=true"/"=false" (and 1, t, T, TRUE, True,
// 0, f, F, FALSE, False). Parsing stops at the first argument that is not a flag
// (or after "--"). "-h"/"-help" prints the usage and fails with
// "flag: help requested"; an unknown flag prints
// "flag provided but not defined: -NAME" and the usage.
//
// Usage text: "Usage: zarno-oru NAME [flags]\n\nDESCRIPTION\n\n" then each flag,
// sorted by name, as "  -name type\n    \thelp (default ...)\n".
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/timeutil.h"

namespace core {

inline constexpr std::string_view kFlagHelpRequested = "flag_help";

class FlagSet {
public:
    FlagSet(std::string name, std::string description);

    void stringFlag(const std::string& name, std::string* dest, std::string def, std::string help);
    void boolFlag(const std::string& name, bool* dest, bool def, std::string help);
    void intFlag(const std::string& name, std::int64_t* dest, std::int64_t def, std::string help);
    void intFlag(const std::string& name, int* dest, int def, std::string help);
    void floatFlag(const std::string& name, double* dest, double def, std::string help);
    void durationFlag(const std::string& name, Duration* dest, Duration def, std::string help);
    // A flag whose value is handed to `set` each time it appears (repeatable lists).
    void funcFlag(const std::string& name, std::function<Status(const std::string&)> set, std::string help);

    // Parses `args`; returns the arguments left after the flags. On error the
    // message and the usage go to the output stream (standard error by default).
    Result<std::vector<std::string>> parse(const std::vector<std::string>& args);

    std::string usage() const;
    // Replaces the usage printer (the default prints usage()).
    void setUsage(std::function<void()> f) { usageFn_ = std::move(f); }
    void setOutput(std::FILE* out) { out_ = out; }
    std::FILE* output() const { return out_; }
    bool wasSet(const std::string& name) const;
    const std::string& name() const { return name_; }

private:
    struct Flag {
        std::string help;
        std::string typeWord;    // "string", "int", "duration", ... empty for booleans
        std::string defText;     // default as shown; empty when it is the zero value
        bool quoteDefault = false;
        bool isBool = false;
        std::function<Status(const std::string&)> set;
    };
    void add(const std::string& name, Flag f);
    Error failf(std::string msg);

    std::string name_;
    std::string description_;
    std::map<std::string, Flag> flags_;
    std::map<std::string, bool> set_;
    std::function<void()> usageFn_;
    std::FILE* out_ = stderr;
};

// Go-style double-quoted string with escapes (the %q form).
std::string quote(std::string_view s);

}  // namespace core
