// Evaluation over groups: in an aggregated query every output row is computed from one group of
// joined rows. An Aggregate node is computed over the group's rows; everything else once, on the
// group's first row. Also the partitioning of joined rows into groups by key expressions and the
// value hash of group keys. The grouping driver and the window code call these; subqueries run
// through the query runner's callback.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sql/src/exec/memory.h"
#include "sql/src/exec/query/correlated.h"

namespace sql::executor {

// Everything an evaluation over one group reads. `group` lists joined-row numbers of `set`.
struct GroupContext {
    const RunSubquery& run;
    const InputColumns& cols;
    const JoinedRowSet& set;
    std::span<const uint32_t> group;
    std::span<const Value> params;
};

SqlResult<Value> eval_over_group(const PlanExpr& e, const GroupContext& g);

// COUNT, SUM, AVG, MIN, MAX or MODE of `arg` over the group's rows (COUNT(*) without `arg`).
SqlResult<Value> eval_aggregate_call(parser::AggFunc func, const PlanExpr* arg, bool distinct,
                                     const GroupContext& g);

// With aggregates already computed for the group, a copy of `e` reads them as literals.
SqlResult<Value> eval_group_item(std::span<const std::pair<PlanExpr, Value>> computed, const PlanExpr& e,
                                 const GroupContext& g);

// One step of the key hash per value; equal values under Value::cmp hash alike.
uint64_t hash_value(uint64_t h, const Value& v);

// The groups of partition_rows, each the tuple indexes of its rows, and what they are charged at
// against the statement's memory bound, held for as long as the groups are.
struct RowPartitions {
    std::vector<std::vector<uint32_t>> groups;
    MemoryTally held;
};

// The joined rows of `set` split by the values of `keys` (NULL equals NULL; numbers of every kind
// by value), groups in the order of their first rows. Without keys: one group of every row.
SqlResult<RowPartitions> partition_rows(const RunSubquery& run, const InputColumns& cols,
                                        const JoinedRowSet& set, const std::vector<PlanExpr>& keys,
                                        std::span<const Value> params);

}  // namespace sql::executor
