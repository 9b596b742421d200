// The probe step of a grouped aggregate over two tables joined by one INNER equi-join: the build
// side is one flat row buffer partitioned by its join key (group_rows_by_key), the probe side is
// scanned once, and every matching (probe row, build row) pair is copied into one reused
// combined row and folded straight into the groups; the joined rows are never built. Groups are
// found through the evaluated-key index of executor_scan_aggregate.h, created at the first pair
// that carries their key (probe rows in scan order, each one's build rows ascending). The SELECT
// runner's fused join plan (executor_fused_aggregate.cpp) sets it up and reads the groups.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sql/src/executor_join.h"
#include "sql/src/executor_scan_aggregate.h"

namespace sql::executor {

struct JoinAggregation {
    std::optional<std::vector<PushedPredicate>> compiled_filter;  // over the probe row; replaces `where`
    std::optional<PlanExpr> where;                                // over the probe row
    InputColumns probe_scope;
    std::span<const Value> params;
    std::optional<size_t> probe_key_column;  // the one probe key when it is a bare column
    KeyPartitions partition;
    std::vector<PlanExpr> probe_keys;  // bound to the probe row
    std::vector<size_t> probe_columns;  // copied to the same position of the combined row
    std::vector<Value> combined_row;
    MaterializedSource build_rows;
    std::vector<std::pair<size_t, size_t>> build_columns;  // (combined position, build row position)
    std::vector<PlanExpr> group_by;  // bound to the combined scope
    std::vector<Value> scratch_key;
    InputColumns combined_scope;
    EvaluatedKeyIndex evaluated_keys;
    std::vector<ScanGroup> groups;
    std::vector<AggItem> items;  // arguments bound to the combined scope

    uint32_t add_group(std::vector<Value> key);
};

// The first build row whose key equals the probe row's (-1: none). A NULL or NaN key part
// matches nothing; a dense partition is addressed by the integer the first key stands for.
SqlResult<int32_t> find_join_chain(const KeyPartitions& partition, const std::vector<PlanExpr>& probe_keys,
                                   const InputColumns& probe_scope, std::span<const Value> probe_row,
                                   std::span<const Value> params);

// The first build row matching a probe row (-1: none): a bare INT probe key addresses a dense
// partition directly, anything else goes through find_join_chain.
SqlResult<int32_t> join_chain_head(const JoinAggregation& agg, std::span<const Value> probe_row);

// The visitor of the probe scan: filters the probe row and folds every matching pair. Never
// stops the scan; the first evaluation error is returned.
SqlResult<bool> probe_and_aggregate_row(JoinAggregation& agg, std::span<const Value> probe_row);

}  // namespace sql::executor
