// plexa: a small workflow engine that steps directed acyclic workflows over a
// scoped, append-only blackboard. It knows nothing of what nodes mean; the
// embedder's DecisionAgent does all the work. Depends only on core.
//
// Using it:
//   1. Build workflows (Workflow, Node, Edge with optional MakeGuard(...)) and
//      register them: auto reg = plexa::NewRegistry(); reg->Register(wf);
//      a failed check comes back as a ValidationError (code + message).
//   2. Implement DecisionAgent::Resolve: read dc.node->spec and dc.blackboard
//      (Get/Has, or BBString/BBBool/BBFloat/BBInt), do the node's work, and
//      answer Decision{"advance", edgeId, writes}, {"suspend", "", writes,
//      reason} or {"complete", "", writes}. dc.validEdges are the edges whose
//      guards pass, in list order.
//   3. auto engine = plexa::NewEngine(reg, agent); engine->On(type, handler)
//      for events; engine->Init(workflowId, {seedWrites}); then call
//      engine->Step(ctx) until it returns StepStatus::Completed (or your own
//      limit). "suspended" results carry a reason and leave the engine usable.
//   4. Journal with engine->CurrentBlackboard()->EntriesFrom(cursor); take the
//      final values from engine->Blackboard()->Entries().
//
// Values on the blackboard are plexa::Value (value.h): null, bool, integers,
// floats, number literals, strings, bytes, lists, maps and records.
#pragma once

#include "plexa/blackboard.h"
#include "plexa/engine.h"
#include "plexa/value.h"
#include "plexa/workflow.h"
