// $densify: per partition (by the texts of partitionByFields), walks a grid from a lower to an
// upper bound in fixed steps and adds a document for every grid value no member carries. Bounded
// by a budget of grid values per run. Called by the stage loop.
#pragma once

#include <expected>
#include <vector>

#include "base/document.h"
#include "doc/common/engine_error.h"
#include "doc/pipeline/pipeline_stage.h"

namespace tavri::pipeline {

inline constexpr uint64_t kDensifyBudget = 1000000;

std::expected<std::vector<base::Document>, EngineError> stage_densify(std::vector<base::Document> docs,
                                                                     const DensifyStage& st);

}  // namespace tavri::pipeline
