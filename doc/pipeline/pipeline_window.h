// $setWindowFields: the parse of its specification and its run. Each partition is put in sortBy
// order and every output is computed before any is written, so no output sees another's value.
// The run is bounded by a budget of collected array values. Called by the pipeline parser and
// the stage loop (doc/engine/pipeline_run.cpp).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "base/document.h"
#include "doc/common/engine_error.h"
#include "doc/pipeline/pipeline_stage.h"

namespace tavri::pipeline {

// Collected values (array elements of computed outputs) one run may produce.
inline constexpr uint64_t kWindowBudget = 10000000;

std::expected<SetWindowFieldsStage, EngineError> parse_set_window_fields_spec(const base::Document& spec);
std::expected<WindowBound, std::string> parse_range_bound(const base::Document& v);
std::expected<WindowBound, std::string> parse_documents_bound(const base::Document& v);

std::expected<std::vector<base::Document>, EngineError> stage_set_window_fields(std::vector<base::Document> docs,
                                                                               const SetWindowFieldsStage& st);

}  // namespace tavri::pipeline
