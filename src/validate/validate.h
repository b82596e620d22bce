// Validators for the record files of a project. Each reads only, reports every
// problem it finds (one text per problem, line files prefixed "Line N: " with
// N counting blank lines too) and never fails as an operation: unreadable or
// missing files are problems inside the result.
//
// Line files are streamed with a 64 KiB line limit; memory does not grow with
// the file beyond the collected texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json_write.h"

namespace validate {

struct ValidationResult {
    bool valid = true;                  // valid
    std::vector<std::string> errors;    // errors (left out when empty)
    std::vector<std::string> warnings;  // warnings (left out when empty)
    std::int64_t lineCount = 0;         // lineCount (left out when 0)

    void addError(std::string text) {
        errors.push_back(std::move(text));
        valid = false;
    }
    void addWarning(std::string text) { warnings.push_back(std::move(text)); }
};

void writeValidationResult(core::JsonWriter& w, const ValidationResult& r);

// The semantic events log (events.jsonl).
ValidationResult ValidateEvents(const std::string& path);
// The signals log (.zarno/signals.jsonl).
ValidationResult ValidateSignals(const std::string& path);
// The story-state log (.zarno/story-state.jsonl).
ValidationResult ValidateStoryState(const std::string& path);
// The analysis run records: every *.json directly in `analysisDir`.
ValidationResult ValidateAnalysis(const std::string& analysisDir);
// The feedback index (.zarno/feedback-state.json).
ValidationResult ValidateFeedbackIndex(const std::string& path);

// A dotted operation name: two or more tokens of [a-z][a-z0-9]*.
bool isDottedOp(std::string_view op);

}  // namespace validate
