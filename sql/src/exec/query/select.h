// Pieces of the SELECT runner shared with the query-body runner: view expansion with its
// nesting limit, DISTINCT over output rows, OFFSET and LIMIT, and the aggregate test.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/src/exec/executor.h"

namespace sql::executor {

// Views may expand views to this depth on one thread.
inline constexpr uint32_t kMaxViewDepth = 32;

// The rows of a view's body, run as a nested statement.
SqlResult<QueryOutcome> expand_view(TableAccess& db, const std::string& name, const std::string& sql);
// The first of every group of equal rows (SQL value order), in input order.
std::vector<Row> distinct_rows(std::vector<Row> rows);
SqlResult<std::vector<Row>> apply_offset_limit(std::vector<Row> rows, const std::optional<parser::LimitValue>& offset,
                                               const std::optional<parser::LimitValue>& limit,
                                               std::span<const Value> params);
// True when an aggregate call occurs anywhere in `e` outside subqueries.
bool expr_contains_aggregate(const PlanExpr& e);

// A SELECT read again and again over rows the caller gives for its one FROM source, as the
// recursive term of WITH RECURSIVE reads each run's working rows. The select list is shaped and
// bound once for each set of column types the rows show; a run then only filters and projects,
// answering what the SELECT answers over a derived table of the same rows as literal VALUES.
class RowsSelect {
  public:
    // Nothing unless `body` is one SELECT FROM `source` (a name, not a derived table) with no
    // joins, grouping, aggregates, window calls, subqueries, ORDER BY, DISTINCT, OFFSET or LIMIT;
    // `columns` name the source's columns.
    static std::optional<RowsSelect> plan(const parser::QueryBody& body, const std::string& source,
                                          std::vector<std::string> columns);
    // The SELECT over `rows` (each as wide as `columns`, at least one row).
    SqlResult<QueryOutcome> run(TableAccess& db, const std::vector<Row>& rows, std::span<const Value> params);

    RowsSelect(RowsSelect&&) noexcept;
    RowsSelect& operator=(RowsSelect&&) noexcept;
    ~RowsSelect();

  private:
    struct State;
    explicit RowsSelect(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace sql::executor
