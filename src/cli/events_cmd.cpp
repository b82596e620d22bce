// `events list|validate`: shows the semantic events of a project with simple
// filters, or checks the events log. The log is optional; its absence is a
// normal, successful outcome.
#include <charconv>
#include <cstdlib>
#include <fmt/format.h>

#include "cli/entry.h"
#include "cli/inspect_output.h"
#include "cli/output.h"
#include "cli/project_args.h"
#include "core/flags.h"
#include "story/events.h"
#include "validate/validate.h"

namespace cli {

namespace {

// A number the way the default value rendering prints it (values from JSON are
// floating point): the shortest digits that read back, in exponent form with at
// least two exponent digits when the decimal exponent is below -4 or at least 6
// ("1e+06", "1.5e-05"), plain otherwise ("123456", "0.0001", "3").
std::string renderNumber(double v) {
    // Without a precision argument to_chars writes the shortest digits that read back to the same
    // double, which fit easily in 64 bytes. The rest of the function only rearranges those digits
    // and never rounds again.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (ec != std::errc{}) return "NaN";
    std::string sci(buf, end);  // d[.ddd]e±XX
    const auto e = sci.find('e');
    // atoi accepts the sign and the leading zero, so "e-05" gives -5 and "e+06" gives 6.
    const int exp = std::atoi(sci.c_str() + e + 1);
    std::string mant = sci.substr(0, e);
    const bool neg = !mant.empty() && mant[0] == '-';
    if (neg) mant.erase(0, 1);
    // Dropping the point leaves bare digits whose first one has the weight 10^exp: 12.5 arrives as
    // "1.25e+01" and becomes "125" with exp 1.
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string outText = neg ? "-" : "";
    // 2500000 has digits "25" and exp 6, which gives "2.5e+06"; a single digit gets no point, as
    // in "1e+06".
    if (exp < -4 || exp >= 6) {
        outText += digits.substr(0, 1);
        if (digits.size() > 1) outText += "." + digits.substr(1);
        outText += exp < 0 ? "e-" : "e+";
        const int a = exp < 0 ? -exp : exp;
        if (a < 10) outText += "0";
        outText += std::to_string(a);
        return outText;
    }
    // For 0.0025 the digits are "25" and exp is -3, so two zeros go between the point and the
    // digits.
    if (exp < 0) {
        outText += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else if (static_cast<int>(digits.size()) <= exp + 1) {
        // The integer part needs exp + 1 digits. 1200 has digits "12" and exp 3, so two zeros are
        // appended; 12.5 has "125" and exp 1, so the point falls after the second digit.
        outText += digits + std::string(static_cast<std::size_t>(exp + 1) - digits.size(), '0');
    } else {
        outText += digits.substr(0, static_cast<std::size_t>(exp + 1)) + "." + digits.substr(static_cast<std::size_t>(exp + 1));
    }
    return outText;
}

// The default value rendering: map[k:v ...] with sorted keys, [a b] for lists,
// strings bare, null as <nil>.
void renderValue(std::string& out, const core::Value& v) {
    using K = core::Value::Kind;
    // Appends to `out` and calls itself for nested lists and maps. Nothing is quoted or escaped,
    // so the text is for reading and cannot be parsed back reliably.
    switch (v.kind()) {
        case K::Bool: out += *v.asBool() ? "true" : "false"; break;
        case K::String: out += *v.asString(); break;
        // Integers take the floating-point path too: 1000000 prints as "1e+06", and integers
        // beyond 2^53 may lose their last digits.
        case K::Int:
        case K::Uint:
        case K::Float:
        case K::Number: out += renderNumber(v.toFloat().value_or(0)); break;
        case K::List: {
            out += "[";
            bool first = true;
            for (const auto& item : *v.asList()) {
                if (!first) out += " ";
                first = false;
                renderValue(out, item);
            }
            out += "]";
            break;
        }
        case K::Map: {
            out += "map[";
            bool first = true;
            for (const auto& [k, item] : *v.asMap()) {  // maps keep their keys sorted
                if (!first) out += " ";
                first = false;
                out += k + ":";
                renderValue(out, item);
            }
            out += "]";
            break;
        }
        default: out += "<nil>"; break;
    }
}

// Loads the project named by `projectPath` (or discovered) and returns its
// events log path (empty when the project has none).
Exit<std::string> eventsPathOf(Invocation& ctx, const std::string& projectPath) {
    auto loaderOr = resolveAndLoadProject(ctx, projectPath);
    // The error is an exit code, which both handlers return unchanged.
    if (!loaderOr) return std::unexpected(loaderOr.error());
    auto& loader = *loaderOr;
    return loader.ResolveEventsPath();
}

// Folds ASCII letters only and ignores the locale; any other byte must match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

int handleEventsList(Invocation& ctx, const Args& args) {
    // Has to run before the flag set below, which defines neither project nor format. It stores
    // the format in ctx, where the output branches read it.
    auto [projectPath, rest] = extractProjectFormatFlags(ctx, args);
    std::int64_t limit = 0;
    std::string op, target;
    core::FlagSet fs("events list", "List semantic events");
    fs.intFlag("limit", &limit, 0, "Limit number of events to display (0 = all)");
    fs.stringFlag("op", &op, "", "Filter by operation type");
    fs.stringFlag("target", &target, "", "Filter by target (format: <kind>:<id>)");
    Args positional;
    if (!parseFlagsOrReport(ctx, fs, rest, positional)) return 1;

    auto eventsPathOr = eventsPathOf(ctx, projectPath);
    if (!eventsPathOr) return eventsPathOr.error();
    auto& eventsPath = *eventsPathOr;
    if (eventsPath.empty()) {
        // These are fixed texts, so a change to the fields written further down does not reach
        // them.
        if (ctx.format == "json") outJson(ctx, "{\"command\":\"events list\",\"data\":{\"count\":0,\"events\":[]},\"ok\":true}\n");
        else out(ctx, "No events.jsonl found (optional file)\nEvents: 0\n");
        return 0;
    }
    auto events = story::ParseEvents(eventsPath);
    if (!events) {
        err(ctx, fmt::format("Error: failed to parse events: {}\n", events.error().message()));
        return 3;
    }

    // Holds pointers into *events, which must stay alive and unmodified until the output is
    // written.
    std::vector<const story::Event*> kept;
    std::string_view wantKind, wantId;
    bool byTarget = false;
    // Splits at the first colon, so an id may contain colons itself: "a:b:c" gives kind "a" and id
    // "b:c". Both views point into `target`, which must not change while the filter runs.
    if (auto colon = target.find(':'); colon != std::string::npos) {
        byTarget = true;
        wantKind = std::string_view(target).substr(0, colon);
        wantId = std::string_view(target).substr(colon + 1);
    }
    for (const auto& e : *events) {
        if (!op.empty() && e.op != op) continue;
        // The kind is compared without regard to case, the id exactly. An event without a target
        // never passes a target filter.
        if (byTarget && (!e.target || !equalsIgnoreCase(e.target->kind, wantKind) || e.target->id != wantId)) continue;
        kept.push_back(&e);
    }
    // The limit applies after the filters and keeps the earliest matches in log order. Zero must
    // be excluded here, since it means no limit and would otherwise empty the list.
    if (limit > 0 && static_cast<std::size_t>(limit) < kept.size()) kept.resize(static_cast<std::size_t>(limit));

    if (ctx.format == "json") {
        return writeJsonEnvelope(ctx, "events list", 0, [&](core::JsonWriter& w) {
            w.beginObject();
            // "count" is what is left after filters and limit, "total" the whole log: with 10
            // events, 4 matches and a limit of 3 they are 3 and 10.
            w.key("count");
            w.integer(static_cast<std::int64_t>(kept.size()));
            w.key("events");
            w.beginArray();
            for (const auto* e : kept) story::writeEvent(w, *e);
            w.endArray();
            w.key("total");
            w.integer(static_cast<std::int64_t>(events->size()));
            w.endObject();
        });
    }
    std::string text = fmt::format("Events: {} (showing {})\n", events->size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto& e = *kept[i];
        // The number is the position in the filtered list, not in the log.
        fmt::format_to(std::back_inserter(text), "\nEvent {}:\n  Schema: {}\n  Event ID: {}\n  Timestamp: {}\n  Op: {}\n",
                       i + 1, e.schemaVersion, e.eventId, e.ts, e.op);
        if (!e.status.empty()) text += "  Status: " + e.status + "\n";
        if (e.target) text += "  Target: " + e.target->kind + ":" + e.target->id + "\n";
        // asMap gives null for data of another kind, so the pointer is tested before empty(); such
        // data and empty maps get no line.
        if (e.data.asMap() && !e.data.asMap()->empty()) {
            text += "  Data: ";
            renderValue(text, e.data);
            text += "\n";
        }
    }
    out(ctx, text);
    return 0;
}

// Writes only the array, so the caller must have written its key first. An empty vector gives an
// empty array, not a missing member.
void writeStringArray(core::JsonWriter& w, const std::vector<std::string>& v) {
    w.beginArray();
    for (const auto& s : v) w.string(s);
    w.endArray();
}

// Returns 0 for a valid or absent log, 2 for an invalid one, and the loader's code when the
// project cannot be loaded.
int handleEventsValidate(Invocation& ctx, const Args& args) {
    auto [projectPath, rest] = extractProjectFormatFlags(ctx, args);
    auto eventsPathOr = eventsPathOf(ctx, projectPath);
    if (!eventsPathOr) return eventsPathOr.error();
    auto& eventsPath = *eventsPathOr;
    if (eventsPath.empty()) {
        if (ctx.format == "json")
            outJson(ctx, "{\"command\":\"events validate\",\"data\":{\"lineCount\":0,\"message\":\"events.jsonl not found "
                     "(optional file)\",\"valid\":true},\"ok\":true}\n");
        else out(ctx, "✓ events.jsonl not found (optional file)\n");
        return 0;
    }
    const validate::ValidationResult r = validate::ValidateEvents(eventsPath);
    if (ctx.format == "json") {
        int rc = writeJsonEnvelope(ctx, "events validate", 0, [&](core::JsonWriter& w) {
            w.beginObject();
            w.key("errors");
            writeStringArray(w, r.errors);
            w.key("lineCount");
            w.integer(r.lineCount);
            w.member("valid", r.valid);
            w.key("warnings");
            writeStringArray(w, r.warnings);
            w.endObject();
        }, r.valid);
        // A nonzero code from writing the envelope takes precedence over the verdict. Otherwise
        // control falls through to the last line, so an invalid log exits with 2 in JSON as in
        // text.
        if (rc != 0) return rc;
    } else if (r.valid) {
        out(ctx, fmt::format("✓ events.jsonl is valid ({} lines)\n", r.lineCount));
    } else {
        std::string text = "✗ events.jsonl validation failed\n";
        for (const auto& e : r.errors) text += "  Error: " + e + "\n";
        for (const auto& w : r.warnings) text += "  Warning: " + w + "\n";
        out(ctx, text);
    }
    return r.valid ? 0 : 2;
}

}  // namespace

// Maps each subcommand word to its handler and leaves the choice to dispatchSubcommand. A new
// subcommand needs a row here and its name in the usage text below.
int HandleEvents(Invocation& ctx, const Args& args) {
    static constexpr Subcommand kSubcommands[] = {
        {"list", handleEventsList},
        {"validate", handleEventsValidate},
    };
    return dispatchSubcommand(ctx, args, kSubcommands,
                              "Error: events command requires a subcommand\nUsage: zarno-oru events <list|validate> [flags]\n",
                              1);
}

}  // namespace cli
