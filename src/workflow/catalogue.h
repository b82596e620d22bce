// The built-in workflows: ten analysis workflows (batches and single entities
// per kind, full, deterministic and interactive analysis, ingest) and six media
// workflows (artwork, audition, table read, scene, dialogue and action audio).
//
// A node's kind is the text under "type" in its spec; batch, single-entity and
// review nodes also carry "scope" ("scenes", "characters", "locations"). The
// AnalysisAgent interprets the kinds and the NodeExecutor does the work.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "plexa/workflow.h"

namespace workflow {

// Registers the sixteen workflows into `reg`, batch workflows first so the
// analysis workflows' invocations refer to registered workflows. Registration
// errors are ignored (a registry that already holds one keeps its own).
void RegisterAll(plexa::Registry& reg);
// A new registry holding the catalogue.
std::shared_ptr<plexa::Registry> NewCatalogueRegistry();
// The catalogue's workflows, unregistered, in registration order.
std::vector<plexa::Workflow> CatalogueWorkflows();

// Whether a client may start workflow `id` by name: every catalogue workflow
// except the deterministic analysis and the ingest, which the daemon starts
// through its own methods.
bool StartableByName(std::string_view id);

}  // namespace workflow
