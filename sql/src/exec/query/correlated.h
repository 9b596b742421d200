// Correlated subqueries, answered per outer row: a CorrScalar becomes the literal of its one
// value and a CorrIn an IN list of literals, in a copy of the expression that the ordinary
// evaluators then read. A correlated aggregate subquery may carry a LazyCorrAgg: after
// `threshold` executions one run of its map query answers every later row from a lookup map.
// Called by the per-row evaluation of projections, grouping and windows; subqueries run through
// the query runner's callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sql/src/exec/expr/eval.h"
#include "sql/src/exec/join/join.h"
#include "sql/src/plan/plan.h"

namespace sql::executor {

// A subquery's result: column names and rows.
struct SubqueryRows {
    std::vector<std::string> columns;
    std::vector<std::vector<Value>> rows;
    std::vector<uint8_t> types;  // SqlType codes, or kNoTypeCode; may be empty
};
// Runs a query plan with bind parameters: the query runner, as the expression layer reaches it.
using RunSubquery = std::function<SqlResult<SubqueryRows>(parser::SelectQuery, std::span<const Value>)>;

}  // namespace sql::executor

namespace sql::parser {

// The shared lazy state of one correlated aggregate subquery (every copy of the node holds the
// same one). `calls` counts resolutions; once the count before an increment reaches `threshold`
// the map is built from `map_query` (first column -> second) and answers from then on.
struct LazyCorrAgg {
    using Map = std::map<Value, Value, ValueLess>;

    SelectQuery map_query;
    std::vector<Value> params;
    Value default_value;
    std::atomic<uint64_t> calls{0};
    uint64_t threshold = 256;

    // The built map, or nothing yet.
    std::shared_ptr<const Map> built() const;
    // The map, built on first use; concurrent builders may each run the query, the first to
    // store wins. An error of the query is returned and nothing is stored.
    SqlResult<std::shared_ptr<const Map>> get_or_build(const executor::RunSubquery& run);

  private:
    mutable std::mutex mu_;
    std::shared_ptr<const Map> map_;
};

}  // namespace sql::parser

namespace sql::executor {

// The parameters of one execution: the first `base` bind parameters (NULL-padded), then each
// outer expression's value over the current joined row.
SqlResult<std::vector<Value>> extend_params(const InputColumns& cols, const JoinedRowSet& set,
                                            std::span<const uint32_t> row, std::span<const Value> params,
                                            const std::vector<PlanExpr>& outer, size_t base);

// A copy of `e` with every correlated subquery answered for `row` (one tuple of `set`).
SqlResult<PlanExpr> resolve_correlated_subqueries(const RunSubquery& run, const InputColumns& cols,
                                                  const JoinedRowSet& set, std::span<const uint32_t> row,
                                                  std::span<const Value> params, const PlanExpr& e);

// One joined row's value of `e`; with `correlated` set its correlated subqueries are answered
// for that row first.
SqlResult<Value> eval_expr_correlated(const RunSubquery& run, bool correlated, const PlanExpr& e,
                                      const InputColumns& cols, const JoinedRowSet& set,
                                      std::span<const uint32_t> row, std::span<const Value> params);

}  // namespace sql::executor
