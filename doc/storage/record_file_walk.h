// The walk over every record of a record file, from its start, that an open makes to find its
// documents: the file is read through one bounded buffer rather than mapped whole, so a walk
// over a large file keeps no more of it in the process's memory than that buffer (the pages it
// passed stay in the page cache, which the kernel may drop).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "doc/common/engine_error.h"

namespace tavri {

// Calls `step` with each whole record below `end` (its offset, kind byte and stored bytes, which
// live for the call), in file order; a record cut short by `end` ends the walk. Stops at the
// first error of a read or of `step`.
EngineResult<void> walk_records(
    const std::string& path, uint64_t end,
    const std::function<EngineResult<void>(uint64_t offset, uint8_t kind, std::string_view stored)>& step);

}  // namespace tavri
