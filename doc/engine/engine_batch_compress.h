// The work of one batch compression worker: a large batch append of a disk collection cuts its
// encoded payloads into contiguous chunks and compresses each chunk on a scoped thread of its
// own, with the same rule as the single-document payload encoder (zstd level 3 through the
// thread's own context; kept only when strictly shorter).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "doc/common/engine_error.h"

namespace tavri {

// One payload: its zstd frame when that is strictly shorter, else an unchanged copy. A failed
// compression keeps the payload; only a missing compression context is an error
// ("failed to create zstd compressor").
EngineResult<std::string> compress_payload(std::string_view payload);
// Every payload of the chunk in order.
EngineResult<std::vector<std::string>> batch_compress_chunk(std::span<const std::string> chunk);

}  // namespace tavri
