// Range probes through a table's indexes (SqlDatabase::index_range_rows): the rows whose column
// lies between two bounds, found through the narrowest named secondary index led by that column,
// or, when no named index is led by it, through the PRIMARY KEY when the column is its first:
// the index file and the in-memory entries, each candidate re-checked against the current row. Callers (the SELECT runner, the row selection of UPDATE, DELETE and FOR UPDATE)
// apply their whole WHERE clause to what is delivered.
#pragma once

#include <cstdint>
#include <optional>

#include "sql/src/value/types.h"

namespace sql {

// One side of a range: absent, inclusive or exclusive, compared by Value::cmp (NULL lowest).
struct RangeBound {
    enum class Kind : uint8_t { None, Inclusive, Exclusive };
    Kind kind = Kind::None;
    Value value;

    static RangeBound none() { return {}; }
    static RangeBound inclusive(Value v) { return {Kind::Inclusive, std::move(v)}; }
    static RangeBound exclusive(Value v) { return {Kind::Exclusive, std::move(v)}; }
    bool present() const { return kind != Kind::None; }
    // v satisfies this bound as a lower (upper) side.
    bool admits_as_lower(const Value& v) const;
    bool admits_as_upper(const Value& v) const;
};

// Candidate row ids a probe that is not exhaustive may gather before it gives up: half the
// table, at least 4096 and at most 1000000.
uint64_t range_candidate_limit(uint64_t row_count);

}  // namespace sql
