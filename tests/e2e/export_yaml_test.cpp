// The YAML exports read back, in a YAML 1.2 reader (yaml-cpp) and a YAML 1.1
// reader (python3-yaml), as exactly the data of the JSON exports, whatever
// the strings hold.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <cstdlib>

#include "core/process.h"
#include "inspect_fixture.h"

namespace {

using nlohmann::json;

// Texts that a careless writer turns into numbers, dates, times, booleans,
// nulls, merge keys, comments, line breaks or unreadable streams.
const std::vector<std::string> kHostile = {
    "12:30", "190:20:30", "2001-12-14", "2001-12-14t21:59:43.10-05:00", "2024-03-01T10:00:00Z", "=", "<<",
    "~", "null", "NULL", "Yes", "no", "off", "On", "y", "N", "true", "False",
    "1e3", "1.0", "+12", "-7", "0x1F", "0o17", "017", "1_000", "0b101", ".inf", "-.Inf", ".NaN", "nan",
    "-", "- item", "? q", ": x", "a: b", "a #b", "#c", "@x", "`x", "!tag", "&anchor", "*alias", "|", ">", "%x",
    "'single'", "\"double\"", "back\\slash", "trailing ", " leading", "", "line\nbreak", "tab\there", "cr\rx",
    "bell\x07", "del\x7f", "nel\xC2\x85x", "nbsp\xC2\xA0x", "ls\xE2\x80\xA8x", "ps\xE2\x80\xA9x", "bom\xEF\xBB\xBFx",
    "\xEF\xBF\xBE", "\xEF\xBF\xBF", "bad\xFFutf8", "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x8E\xAC",
    "{a: 1}", "[1, 2]", "a, b", "plain words stay plain", "under_score/and.dots-too",
};

// A YAML node as JSON under the YAML 1.2 core schema: quoted scalars are
// strings; plain ones resolve to null, booleans, integers and floats.
json resolvePlain(const std::string& s) {
    // An empty plain scalar is null, as in "key:" with nothing after it. A quoted empty string
    // does not come here, because fromYaml12 returns it as text.
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    // The emptiness check matters: find_first_not_of also gives npos for an empty view, so without
    // it a lone "-" would pass as a number once its sign is removed.
    auto allOf = [](std::string_view t, const char* set) {
        return !t.empty() && t.find_first_not_of(set) == std::string_view::npos;
    };
    std::string_view body = s;
    // Taking body[0] needs a non-empty string, which the null test above ensures. `s` keeps the
    // sign for the conversions below.
    if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
    if (allOf(body, "0123456789")) {
        // Signed and unsigned parsing together cover the whole 64-bit range: -9223372036854775808
        // needs strtoll, 18446744073709551615 needs strtoull. Base 10 is fixed, so a plain 017
        // reads as 17, not as octal 15.
        if (s[0] == '-') return std::strtoll(s.c_str(), nullptr, 10);
        return std::strtoull(s.c_str(), nullptr, 10);
    }
    // Hexadecimal and octal are tested on `s`, not `body`, so they take no sign: "0x1F" gives 31,
    // while "-0x1F" falls through and stays a string.
    if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && allOf(s.substr(2), "0123456789abcdefABCDEF"))
        return std::strtoll(s.c_str() + 2, nullptr, 16);
    if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && allOf(s.substr(2), "01234567"))
        return std::strtoll(s.c_str() + 2, nullptr, 8);
    // JSON has no infinity or NaN, so a plain scalar of this kind means the writer left a string
    // unquoted. ADD_FAILURE does not return; the text then fails the number test below and comes
    // back as a string.
    if (body == ".inf" || body == ".Inf" || body == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN")
        ADD_FAILURE() << "no JSON value reads as " << s;
    // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
    const auto e = body.find_first_of("eE");
    // For "1.5e+3" this gives mantissa "1.5" and exponent "+3". Without an exponent, e is npos and
    // substr takes the whole body as mantissa.
    std::string_view mant = body.substr(0, e), exp = e == std::string_view::npos ? "" : body.substr(e + 1);
    const auto dot = mant.find('.');
    const std::string_view ip = mant.substr(0, dot), fp = dot == std::string_view::npos ? "" : mant.substr(dot + 1);
    // Digits are needed on at least one side of the dot: ".5" and "5." are numbers, "." is not.
    // Only the first dot splits, so "1.0.0" leaves "0.0" as fraction and stays a string.
    const bool mantOk = dot == std::string_view::npos ? allOf(ip, "0123456789")
                                                      : (ip.empty() ? allOf(fp, "0123456789")
                                                                    : allOf(ip, "0123456789") && (fp.empty() || allOf(fp, "0123456789")));
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
    // An "e" with no digits after it, as in "1e", fails here and leaves a string, whereas "1e3"
    // becomes 1000.0.
    const bool expOk = e == std::string_view::npos || allOf(exp, "0123456789");
    if (mantOk && expOk) return std::strtod(s.c_str(), nullptr);
    return s;
}

// Recurses through sequences and maps and leaves the typing of plain scalars to resolvePlain,
// since yaml-cpp itself keeps scalars as text.
json fromYaml12(const YAML::Node& n) {
    switch (n.Type()) {
        case YAML::NodeType::Null: return nullptr;
        case YAML::NodeType::Sequence: {
            json out = json::array();
            for (const auto& item : n) out.push_back(fromYaml12(item));
            return out;
        }
        case YAML::NodeType::Map: {
            json out = json::object();
            // Keys are taken as their text, since JSON keys are strings. A key that YAML 1.1 would
            // type differently shows up in fromYaml11, where a plain 12:30 becomes the number 750
            // and is printed as "750".
            for (const auto& kv : n) out[kv.first.Scalar()] = fromYaml12(kv.second);
            return out;
        }
        // yaml-cpp gives quoted scalars the tag "!", which is the only trace of the quotes left:
        // with it "1.0" stays a string, without it 1.0 becomes a number.
        case YAML::NodeType::Scalar: return n.Tag() == "!" ? json(n.Scalar()) : resolvePlain(n.Scalar());
        default: return nullptr;
    }
}

// The document as PyYAML's safe loader (YAML 1.1) reads it, as JSON.
json fromYaml11(const std::string& text) {
    core::ProcessOptions opts;
    // The text goes through standard input and is decoded explicitly as UTF-8, so neither the
    // locale nor shell quoting can alter it. json.dumps escapes non-ASCII characters on the way
    // back.
    opts.stdinText = text;
    auto r = core::runProcess({"python3", "-c",
                               "import json, sys, yaml\n"
                               "print(json.dumps(yaml.safe_load(sys.stdin.buffer.read().decode('utf-8'))))"},
                              opts);
    // A date left unquoted also fails here: PyYAML makes it a date object, which json.dumps
    // refuses, so Python exits with an error. EXPECT is used because ASSERT cannot return from a
    // function with a result.
    EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->err : r.error().message());
    if (!r || r->exitCode != 0) return nullptr;
    return json::parse(r->out);
}

// The signals export's JSON with the field names of entries and statistics in
// lower case and every provenance field present, as the YAML export shows them.
json lowerRecordFields(json doc) {
    // Lowers one level of keys and leaves the values alone. Deeper keys must keep their case:
    // byState holds both "null" and "NULL", which would otherwise merge into one.
    auto lower = [](const json& obj) {
        json out = json::object();
        for (const auto& [k, v] : obj.items()) {
            std::string key = k;
            for (char& c : key)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            out[key] = v;
        }
        return out;
    };
    // The reference writes each lowered entry back into doc. Lowering comes first, then absent
    // provenance fields are filled with empty strings.
    for (auto& e : doc["signals"]) {
        e = lower(e);
        for (const char* field : {"engine", "prompt", "version"})
            if (!e["provenance"].contains(field)) e["provenance"][field] = "";
    }
    doc["statistics"] = lower(doc["statistics"]);
    return doc;
}

// Takes the JSON export as the reference and compares both readings of one YAML export with it.
// Key order does not count, list order does.
void expectSameData(const inspectfixture::Project& p, const std::string& what, bool signalsExport) {
    auto j = p.run({"export", what});
    auto y = p.run({"export", what, "--format", "yaml"});
    ASSERT_EQ(j.exitCode, 0) << j.err;
    ASSERT_EQ(y.exitCode, 0) << y.err;
    json want = json::parse(j.out);
    if (signalsExport) want = lowerRecordFields(want);
    // On a mismatch, show only the differences (as a JSON patch from the JSON export).
    const json v12 = fromYaml12(YAML::Load(y.out));
    EXPECT_TRUE(v12 == want) << "yaml-cpp reads differently: " << json::diff(want, v12).dump();
    const json v11 = fromYaml11(y.out);
    EXPECT_TRUE(v11 == want) << "python3-yaml reads differently: " << json::diff(want, v11).dump();
}

TEST(YamlExport, SignalsWithHostileStringsReadBackAsTheJsonExport) {
    inspectfixture::Project p(false);
    json signals = json::object();
    json bySeverity = json::object(), byDomain = json::object(), byState = json::object();
    for (std::size_t i = 0; i < kHostile.size(); ++i) {
        const std::string& s = kHostile[i];
        // The index keeps the ids apart. Odd entries begin with the hostile text itself, so i = 1
        // gives "190:20:301"; even ones begin with "01H".
        const std::string id = (i % 2 ? "" : "01H") + s + std::to_string(i);  // identifiers are map keys too
        // A shift of 7, wrapping at the end, pairs each text with a different one: "12:30" gets
        // the state "~".
        const std::string other = kHostile[(i + 7) % kHostile.size()];
        // Entries alternate between UTC and offset timestamps, and every third one has null
        // targets instead of a list.
        signals[id] = {{"signalId", id},
                       {"state", other},
                       {"severity", s},
                       {"domain", other + "d"},
                       {"scope", {{"kind", s}, {"targets", i % 3 ? json::array({s, other}) : json(nullptr)}}},
                       {"message", "msg " + s},
                       {"provenance", {{"engine", s}, {"prompt", other}, {"version", "1.0"}}},
                       {"firstSeen", i % 2 ? "2024-03-01T13:00:00.25+02:00" : "2024-03-01T10:00:00Z"},
                       {"lastEvent", "2024-03-02T00:00:00.123456789Z"},
                       {"eventCount", static_cast<int>(i)}};
        // The statistics values are list positions, not real counts; what matters is that the
        // hostile texts serve as map keys.
        bySeverity[s] = i;
        byDomain[other + "d"] = i;
        byState[other] = i;
    }
    json index = {{"version", "1.0"},
                  {"generatedAt", "2024-03-05T08:00:00.123Z"},
                  {"signals", signals},
                  {"statistics", {{"total", kHostile.size()}, {"byState", byState}, {"bySeverity", bySeverity}, {"byDomain", byDomain}}}};
    // The replace handler is needed for "bad\xFFutf8": by default dump throws on invalid UTF-8,
    // here it writes U+FFFD instead.
    testsupport::writeFile(p.path(".zarno/feedback-state.json"), index.dump(2, ' ', false, json::error_handler_t::replace));
    expectSameData(p, "signals", true);
}

TEST(YamlExport, CoverageWithHostileValuesReadsBackAsTheJsonExport) {
    inspectfixture::Project p(false);
    for (std::size_t i = 0; i < kHostile.size(); i += 9) {
        json run = json::object();
        // Each run file takes up to nine texts, and min stops the last slice at the end of the
        // list. The "key" suffix keeps these names clear of runId, timestamp and the other fixed
        // fields.
        for (std::size_t k = i; k < std::min(i + 9, kHostile.size()); ++k) run[kHostile[k] + "key"] = kHostile[k];
        run["runId"] = "01A" + std::to_string(i);
        run["timestamp"] = "2024-03-01T10:00:00.5+01:00";
        // The list holds exponent forms and both ends of the 64-bit range. The lowest value is
        // written as a subtraction because 9223372036854775808 does not fit a long long literal.
        run["numbers"] = json::array({1.5, 1e21, 1e-7, 100.0, -0.0, 0.1, 123456789012345678.0, -9223372036854775807LL - 1,
                                      18446744073709551615ULL, 0, true, false, nullptr});
        // Empty containers and a nested merge key "<<" check that quoting also holds below the top
        // level.
        run["nested"] = {{"empty", json::object()}, {"list", json::array()}, {"12:30", {{"<<", "="}}}};
        testsupport::writeFile(p.path("analysis/run" + std::to_string(100 + i) + ".json"),
                               run.dump(2, ' ', false, json::error_handler_t::replace));
    }
    expectSameData(p, "coverage", false);
}

}  // namespace
