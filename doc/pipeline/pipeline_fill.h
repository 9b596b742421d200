// $fill: fills missing and null fields per partition with a constant, the last value seen
// (locf) or a linear interpolation on the sort value. Never fails. Called by the stage loop.
#pragma once

#include <vector>

#include "base/document.h"
#include "doc/pipeline/pipeline_stage.h"

namespace tavri::pipeline {

std::vector<base::Document> stage_fill(std::vector<base::Document> docs, const FillStage& st);

}  // namespace tavri::pipeline
