// How the stages that read other collections ($graphLookup, $shortestPath) reach them: one read
// operation, (collection name, filter document) giving the matching documents. The engine's
// runner (doc/engine/pipeline_run.cpp) supplies it: as of a pinned snapshot, live, or live while
// recording the collection in the run's touched set.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "base/document.h"
#include "doc/common/engine_error.h"

namespace tavri::pipeline {

using StageRead = std::function<std::expected<std::vector<base::Document>, EngineError>(
    const std::string& collection, const base::Document& filter)>;

}  // namespace tavri::pipeline
