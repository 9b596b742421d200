// $ohlcv: price ticks into candles (open, high, low, close, volume, count) per time bucket and
// symbol, optionally carrying the last close through empty buckets under a walk budget. The
// output replaces the stream. Called by the stage loop.
#pragma once

#include <expected>
#include <vector>

#include "base/document.h"
#include "doc/common/engine_error.h"
#include "doc/pipeline/pipeline_stage.h"

namespace tavri::pipeline {

inline constexpr uint64_t kOhlcvWalkBudget = 1000000;

std::expected<std::vector<base::Document>, EngineError> stage_ohlcv(std::vector<base::Document> docs,
                                                                   const OhlcvStage& st);

}  // namespace tavri::pipeline
