/*
 * Turns command-line arguments into writes through pointers supplied by the caller. Registering a
 * flag writes its default at once and stores a setter that keeps the pointer, so destinations must
 * outlive parsing. parse looks up each name and runs its setter; setters only return errors, and
 * parse adds the flag's name, prints message and usage, and returns the failure. Flags handled
 * before a failing argument keep their new values.
 */
#include "core/flags.h"

#include <charconv>

#include "core/json_write.h"
#include "core/try.h"

namespace core {

namespace {

Result<bool> parseBool(const std::string& s) {
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
    return fail("parse error");
}

Result<std::int64_t> parseInt(const std::string& s) {
    std::int64_t v = 0;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    // from_chars does not accept a leading plus, so it is skipped here. A lone "+" then leaves
    // nothing to read and ends as a parse error.
    if (b != e && *b == '+') ++b;
    auto r = std::from_chars(b, e, v);
    if (r.ec == std::errc::result_out_of_range) return fail("value out of range");
    // Parsing must reach the end of the text, so "12x" is refused instead of read as 12.
    if (r.ec != std::errc() || r.ptr != e || b == e) return fail("parse error");
    return v;
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out = "\"";
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                // Control bytes without a short escape become two hex digits, so 0x1B is written
                // as \x1b.
                if (c < 0x20 || c == 0x7F) {
                    out += "\\x";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else if (c >= 0x80 && !isValidUtf8(s.substr(i, 1)) ) {
                    // Multi-byte sequences are copied whole when valid, escaped byte-wise otherwise.
                    std::size_t n = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
                    // For the bytes C3 A9 the lead byte gives n = 2; both are copied and i
                    // advances by one here and one in the loop header. A stray or cut-off sequence
                    // escapes this byte alone, and scanning resumes at the next one.
                    if (i + n <= s.size() && n > 1 && isValidUtf8(s.substr(i, n))) {
                        out.append(s.substr(i, n));
                        i += n - 1;
                    } else {
                        out += "\\x";
                        out += kHex[c >> 4];
                        out += kHex[c & 0xF];
                    }
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += "\"";
    return out;
}

FlagSet::FlagSet(std::string name, std::string description)
    : name_(std::move(name)), description_(std::move(description)) {}

// Registering a name again replaces the earlier flag.
void FlagSet::add(const std::string& name, Flag f) { flags_[name] = std::move(f); }

void FlagSet::stringFlag(const std::string& name, std::string* dest, std::string def, std::string help) {
    *dest = def;
    add(name, Flag{std::move(help), "string", def, true, false, [dest](const std::string& v) -> Status {
                       *dest = v;
                       return {};
                   }});
}

void FlagSet::boolFlag(const std::string& name, bool* dest, bool def, std::string help) {
    *dest = def;
    // The empty type word keeps a value word out of the usage line, and a false default is stored
    // as empty text so that usage leaves it out.
    add(name, Flag{std::move(help), "", def ? "true" : "", false, true, [dest](const std::string& v) -> Status {
                       *dest = TRY(parseBool(v));
                       return {};
                   }});
}

void FlagSet::intFlag(const std::string& name, std::int64_t* dest, std::int64_t def, std::string help) {
    *dest = def;
    add(name, Flag{std::move(help), "int", def ? std::to_string(def) : "", false, false,
                   [dest](const std::string& v) -> Status {
                       *dest = TRY(parseInt(v));
                       return {};
                   }});
}

void FlagSet::intFlag(const std::string& name, int* dest, int def, std::string help) {
    *dest = def;
    add(name, Flag{std::move(help), "int", def ? std::to_string(def) : "", false, false,
                   [dest](const std::string& v) -> Status {
                       const auto n = TRY(parseInt(v));
                       // The value is parsed at 64 bits first, so 3000000000 is refused here
                       // instead of being narrowed, and the destination keeps its previous value.
                       if (n < INT32_MIN || n > INT32_MAX) return fail("value out of range");
                       *dest = static_cast<int>(n);
                       return {};
                   }});
}

void FlagSet::floatFlag(const std::string& name, double* dest, double def, std::string help) {
    *dest = def;
    std::string defText;
    // Zero leaves the text empty, which usage takes as no default to show.
    if (def != 0) appendJsonFloat(defText, def);
    add(name, Flag{std::move(help), "float", defText, false, false, [dest](const std::string& v) -> Status {
                       double d = 0;
                       auto r = std::from_chars(v.data(), v.data() + v.size(), d);
                       if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return fail("parse error");
                       *dest = d;
                       return {};
                   }});
}

void FlagSet::durationFlag(const std::string& name, Duration* dest, Duration def, std::string help) {
    *dest = def;
    add(name, Flag{std::move(help), "duration", def.count() ? formatDuration(def) : "", false, false,
                   [dest](const std::string& v) -> Status {
                       *dest = TRY(parseDuration(v));
                       return {};
                   }});
}

void FlagSet::funcFlag(const std::string& name, std::function<Status(const std::string&)> set, std::string help) {
    add(name, Flag{std::move(help), "value", "", false, false, std::move(set)});
}

// Entries are never cleared, so this covers every parse call on the set. A default alone does not
// count as set.
bool FlagSet::wasSet(const std::string& name) const { return set_.count(name) > 0; }

std::string FlagSet::usage() const {
    std::string out = "Usage: zarno-oru " + name_ + " [flags]\n\n" + description_ + "\n\n";
    for (const auto& [name, f] : flags_) {
        out += "  -" + name;
        if (!f.typeWord.empty()) out += " " + f.typeWord;
        out += "\n    \t" + f.help;
        if (!f.defText.empty()) out += " (default " + (f.quoteDefault ? quote(f.defText) : f.defText) + ")";
        out += "\n";
    }
    return out;
}

// Prints the message before the usage and hands the same text back, so that parse can report and
// return in one expression.
Error FlagSet::failf(std::string msg) {
    std::fputs((msg + "\n").c_str(), out_);
    if (usageFn_) usageFn_();
    else std::fputs(usage().c_str(), out_);
    return Error(std::move(msg));
}

Result<std::vector<std::string>> FlagSet::parse(const std::vector<std::string>& args) {
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        // A lone "-" counts as an ordinary argument and ends the flags.
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {  // "--" ends the flags
                ++i;
                break;
            }
        }
        std::string name = arg.substr(dashes);
        // Catches forms such as "---x" and "-=5", where no usable name follows the dashes.
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail(failf("bad flag syntax: " + arg));
        ++i;
        bool hasValue = false;
        std::string value;
        // Only the first "=" splits, so "-name=a=b" yields "a=b". With "-name=" the value is empty
        // but present, so the next argument is not consumed.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        auto it = flags_.find(name);
        if (it == flags_.end()) {
            // Reached only when the lookup fails, so a command may define its own "h" or "help"
            // flag.
            if (name == "help" || name == "h") {
                if (usageFn_) usageFn_();
                else std::fputs(usage().c_str(), out_);
                // Bypasses failf: only the usage is printed, and the code lets callers tell a help
                // request from a real error.
                return fail(Error("flag: help requested", kFlagHelpRequested));
            }
            return fail(failf("flag provided but not defined: -" + name));
        }
        Flag& f = it->second;
        if (f.isBool) {
            // A boolean never takes the next argument: in "-full word", "word" is left to end the
            // flags.
            if (!hasValue) value = "true";
            if (auto st = f.set(value); !st)
                return fail(failf("invalid boolean value " + quote(value) + " for -" + name + ": " + st.error().message()));
        } else {
            if (!hasValue) {
                if (i >= args.size()) return fail(failf("flag needs an argument: -" + name));
                // The next argument is taken as it stands, even when it starts with a dash.
                value = args[i++];
            }
            if (auto st = f.set(value); !st)
                return fail(failf("invalid value " + quote(value) + " for flag -" + name + ": " + st.error().message()));
        }
        // Recorded only after the setter has accepted the value.
        set_[name] = true;
    }
    return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

}  // namespace core
