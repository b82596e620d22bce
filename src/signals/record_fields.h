// Field lists of the signal records that other record files embed (the
// feedback index carries each signal's provenance). The provenance list is
// generic over the decoded type: the owning record, or the log reader's view,
// whose members have the same names.
//
// Brings in the JSON parser's header: include from .cpp files only.
#pragma once

#include <array>

#include "core/json_record.h"
#include "signals/records.h"

namespace signals {

// Each member is left out when empty, so the deterministic rules write "provenance":{}.
template <typename D>
inline constexpr auto kProvenanceFields = std::to_array<core::json::Field<Provenance, D>>({
    core::json::text<&Provenance::engine, &D::engine>("engine", core::json::Omit::WhenEmpty),
    core::json::text<&Provenance::prompt, &D::prompt>("prompt", core::json::Omit::WhenEmpty),
    core::json::text<&Provenance::version, &D::version>("version", core::json::Omit::WhenEmpty),
});
static_assert(core::json::distinctNames(kProvenanceFields<Provenance>));

}  // namespace signals
