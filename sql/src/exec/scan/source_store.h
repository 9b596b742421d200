// Source stores built from rows gathered by key lookups: the rows arrive in a map keyed by row
// id (fetched once each, in ascending id) and leave as the flat row list the join works on,
// holding only the columns the statement uses. Called by the join's index-lookup read.
#pragma once

#include <cstdint>
#include <map>
#include <span>

#include "sql/src/exec/join/join.h"

namespace sql::store {

using SourceStore = executor::MaterializedSource;

// The rows of `rows` in ascending row id, each reduced to the values at `positions` (in that
// order), moved out of the map. With no positions only the rows are counted.
SourceStore project_row_map(std::map<uint64_t, Row> rows, std::span<const size_t> positions);

}  // namespace sql::store
