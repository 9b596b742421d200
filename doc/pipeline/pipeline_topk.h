// The head "$match (optional), $sort, $limit k" of a pipeline answered by one streaming pass over
// the stored payloads: each record is tested against the filter in its binary form where the
// filter can decide there, its sort keys are read from the payload, and only the best k records
// are kept; only those are decoded. The result is the first k documents of the stable sort of
// the fetch road (equal keys in ascending id order), so the driver may use either.
//
// Called by pipeline::run_pipeline (doc/engine/pipeline_run.cpp) on the request thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "base/document.h"
#include "doc/common/engine_error.h"
#include "doc/pipeline/pipeline_stage.h"

namespace tavri {
class BtreeStorage;
}

namespace tavri::pipeline {

// The largest limit this road takes; larger limits go the fetch road.
inline constexpr uint64_t kStoredTopKMax = 10000;

// The first k matching documents in sort order, or nothing when the road does not apply (the
// store's indexes plan the filter, k is above kStoredTopKMax, or there are no sort keys). A
// filter compile error is returned as the error.
std::optional<std::expected<std::vector<std::shared_ptr<const base::Document>>, EngineError>> sorted_head_over_store(
    const BtreeStorage& store, const std::optional<base::Document>& filter, const std::vector<SortKey>& keys, uint64_t k);

}  // namespace tavri::pipeline
