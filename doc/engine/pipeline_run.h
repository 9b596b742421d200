// Running a pipeline over one collection: the stage loop (with $lookup and $facet), the driver
// that picks the grouping road or the fetch road for the head of the pipeline, and the
// streaming group scan of the stored documents.
//
// Called by Engine::aggregate (doc/engine/engine_aggregate.cpp) and the snapshot path. Everything runs
// on the calling thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/document.h"
#include "doc/common/engine_error.h"
#include "doc/pipeline/pipeline_ops.h"
#include "doc/pipeline/pipeline_stage.h"

namespace tavri {
class Engine;
class BtreeStorage;
}

namespace tavri::pipeline {

// Names of the collections one run has read.
using TouchedCollections = std::set<std::string>;

struct PipelineContext {
    Engine* engine = nullptr;
    TouchedCollections* touched = nullptr;
    // Set on the snapshot path: other collections are read as of this pinned sequence.
    std::optional<uint64_t> snapshot_seq;
};

// Applies stages[start..] in order to the list; the first error is the result.
std::expected<DocList, EngineError> run_stages(const StageList& stages, size_t start, DocList docs,
                                               const PipelineContext& ctx);

// Runs the pipeline over the live collection: a leading $match followed by $group streams the
// groups out of the stored documents, a head of $sort and $limit (after an optional $match)
// keeps only the best records of one pass over them, any other head fetches the matching
// documents once.
// A collection that does not exist reads as empty and is not created.
std::expected<DocList, EngineError> run_pipeline(Engine& engine, const std::string& collection,
                                                 const base::Document& pipeline, TouchedCollections* touched);

// Runs stages[start..] over fetched stored documents: the leading $match, $sort, $skip, $limit,
// $count and $group work on the shared handles, then the stage loop takes owned copies.
// `whole_collection` says the handles are every document of `store`; while it holds, a $group
// may read its groups from the store's field index. `store` may be null.
std::expected<DocList, EngineError> run_stored_stages(const StageList& stages, size_t start,
                                                      std::vector<std::shared_ptr<const base::Document>> handles,
                                                      const PipelineContext& ctx, const BtreeStorage* store = nullptr,
                                                      bool whole_collection = false);

// One streaming pass over the store folding every document that matches `filter` (all without
// one) into its group; keeps no document.
std::expected<DocList, EngineError> group_over_store(const BtreeStorage& store, const std::optional<base::Document>& filter,
                                                     const GroupId& id, const std::vector<Accumulator>& accs);

// The collection a trailing $out writes into, when the pipeline parses and ends in $out. The
// command layer uses it to require write access for such a pipeline.
std::optional<std::string> out_target(const base::Document& pipeline);

// The collections a pipeline reads besides the one it runs over: the `from` of every $lookup,
// $graphLookup and $shortestPath, inside $facet sub-pipelines too, in stage order and without
// repeats. Empty when the pipeline does not parse (running it then reports the error). The
// access layer uses it to apply each collection's read decision before the run.
std::vector<std::string> foreign_collections(const base::Document& pipeline);

// The documents of a collection as of the pinned sequence (live documents with prior versions
// put back, documents deleted since the pin appended). Empty for a missing collection.
std::expected<DocList, EngineError> snapshot_view(Engine& engine, const std::string& collection, uint64_t seq);

}  // namespace tavri::pipeline

namespace tavri::snapshot {

// Evaluates the pipeline over the snapshot view of the collection as of S; a trailing $out
// appends copies of the results (without `_id` and `_version`) to its target.
std::expected<std::vector<base::Document>, EngineError> aggregate_on_snapshot(Engine& engine, const std::string& collection,
                                                                             const base::Document& pipeline, uint64_t seq);

}  // namespace tavri::snapshot
