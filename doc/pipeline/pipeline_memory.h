// The working memory of one aggregation request, bounded by TAVRI_PIPELINE_MEMORY_MB (MiB, default
// 256, read once), as the SQL engine bounds a statement's. Each stage that holds what grows with
// the documents it reads counts it in a MemoryTally: the joined arrays of $lookup as they are
// built, and the output of $graphLookup, $group, $sort, $facet, $setWindowFields, $densify, $fill
// and $ohlcv as each finishes. A holder past the bound fails the request with
// `pipeline_memory_error`; what it held is freed with it. Nothing spills to disk. Sizes are
// estimates of the documents' own bytes, on the low side.
//
// Callers: the engine's pipeline runner (doc/engine/pipeline_run.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "base/document.h"
#include "doc/common/engine_error.h"

namespace tavri::pipeline {

// The bound in bytes.
uint64_t pipeline_memory_limit();
// Replaces the setting's bound for the whole process; 0 puts the setting's back. For tests.
void set_pipeline_memory_limit(uint64_t bytes);
// "pipeline needs more than N MiB of working memory (TAVRI_PIPELINE_MEMORY_MB)".
EngineError pipeline_memory_error();

// The bytes a document holds: its node, the text it owns and its members, recursively.
uint64_t document_bytes(const base::Document& d);
uint64_t documents_bytes(const std::vector<base::Document>& docs);

// The bytes one holder of a request's documents has grown to, against the bound.
class MemoryTally {
public:
    // Counts `bytes` more; pipeline_memory_error() once the total passes the bound.
    EngineResult<void> add(uint64_t bytes);
    uint64_t used() const { return used_; }

private:
    uint64_t used_ = 0;
};

// The holder of a finished stage's output: an error when it passes the bound.
EngineResult<void> check_stage_output(const std::vector<base::Document>& docs);

}  // namespace tavri::pipeline
