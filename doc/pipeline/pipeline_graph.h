// The graph stages: $graphLookup (breadth-first walk of another collection, one "$in" query per
// level) and $shortestPath (Dijkstra over edge documents loaded lazily in batches of nodes).
// Both read only through the StageRead they are given and return no partial output: the first
// read error or cap error is the result. Called by the stage loop (doc/engine/pipeline_run.cpp).
#pragma once

#include <expected>
#include <vector>

#include "base/document.h"
#include "doc/common/engine_error.h"
#include "doc/pipeline/pipeline_source.h"
#include "doc/pipeline/pipeline_stage.h"

namespace tavri::pipeline {

// Most documents one $graphLookup traversal may collect for one input document.
inline constexpr size_t kGraphLookupMaxDocs = 100000;
// Most nodes one $shortestPath search may settle.
inline constexpr size_t kShortestPathMaxSettled = 500000;
// Nodes whose edges one $shortestPath edge query loads at most.
inline constexpr size_t kShortestPathBatch = 64;

std::expected<std::vector<base::Document>, EngineError> stage_graph_lookup(std::vector<base::Document> docs,
                                                                          const GraphLookupStage& st,
                                                                          const StageRead& read);

std::expected<std::vector<base::Document>, EngineError> stage_shortest_path(std::vector<base::Document> docs,
                                                                           const ShortestPathStage& st,
                                                                           const StageRead& read);

}  // namespace tavri::pipeline
