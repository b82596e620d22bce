#include "workflow/values.h"

#include <cmath>

#include "core/json_write.h"

namespace workflow {

namespace {

// Every key that holds a credential, in one place. A blackboard key is a
// credential at the top level of a run's blackboard; the provider profile's
// key fields are dropped from map values at any depth too.
struct CredentialKey {
    std::string_view key;
    bool blackboardKey;
};
constexpr CredentialKey kCredentialKeys[] = {
    {"tts_api_key", true},
    {"image_api_key", true},
    {"apiKey", false},
    {"api_key", false},
};

bool isNestedCredential(std::string_view key) {
    for (const auto& c : kCredentialKeys)
        if (c.key == key) return true;
    return false;
}

}  // namespace

bool IsCredentialKey(std::string_view key) {
    for (const auto& c : kCredentialKeys)
        if (c.blackboardKey && c.key == key) return true;
    return false;
}

core::Value Sanitize(const core::Value& v) {
    using K = core::Value::Kind;
    switch (v.kind()) {
    case K::Bytes: return core::Value("[" + std::to_string(v.asBytes()->size()) + " bytes]");
    case K::Float: {
        double d = *v.toFloat();
        return std::isfinite(d) ? v : core::Value();
    }
    case K::List: {
        core::List out;
        out.reserve(v.asList()->size());
        for (const auto& item : *v.asList()) out.push_back(Sanitize(item));
        return core::Value(std::move(out));
    }
    case K::Map: {
        core::Map out;
        for (const auto& [k, item] : *v.asMap())
            if (!isNestedCredential(k)) out.emplace(k, Sanitize(item));
        return core::Value(std::move(out));
    }
    case K::Record:
        // Records of the analysis layers (signals, scopes) hold no bytes and no
        // credentials, and write a non-finite float as null themselves: they
        // travel as they are, without a detour through their JSON text.
        return v;
    default: return v;
    }
}

void WriteSanitized(core::JsonWriter& w, const core::Value& v) {
    using K = core::Value::Kind;
    switch (v.kind()) {
    case K::Bytes: w.string("[" + std::to_string(v.asBytes()->size()) + " bytes]"); return;
    case K::Float: {
        const double d = *v.toFloat();
        if (std::isfinite(d)) w.number(d);
        else w.null();
        return;
    }
    case K::List:
        w.beginArray();
        for (const auto& item : *v.asList()) WriteSanitized(w, item);
        w.endArray();
        return;
    case K::Map:
        w.beginObject();
        for (const auto& [k, item] : *v.asMap()) {
            if (isNestedCredential(k)) continue;
            w.key(k);
            WriteSanitized(w, item);
        }
        w.endObject();
        return;
    default: core::WriteValue(w, v); return;
    }
}

core::Value ScopeValue(story::Scope s) {
    return core::Value::MakeRecord<story::Scope>("scope", std::move(s), &story::writeScope);
}

std::optional<story::Scope> ScopeFromValue(const core::Value& v) {
    if (const auto* s = v.recordAs<story::Scope>()) return *s;
    const core::Map* m = v.asMap();
    if (!m) return std::nullopt;
    story::Scope s;
    if (auto it = m->find("kind"); it != m->end() && it->second.asString()) s.kind = *it->second.asString();
    if (auto it = m->find("targets"); it != m->end() && it->second.asList())
        for (const auto& t : *it->second.asList())
            if (t.asString()) s.targets.push_back(*t.asString());
    return s;
}

}  // namespace workflow
