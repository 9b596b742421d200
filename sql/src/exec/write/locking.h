// The search-and-lock loop of FOR UPDATE, UPDATE and DELETE: the committed rows of one table
// that satisfy a WHERE are locked for the running statement's lock owner (statement_lock_owner),
// and the search is repeated until no write happened meanwhile, so the rows a statement then
// reads are the locked ones. Never called with the catalog mutex held.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sql/src/exec/executor.h"
#include "sql/src/exec/expr/eval.h"

namespace sql::executor {

struct DmlTarget {
    std::string table;
    InputColumns scope;
    std::optional<PlanExpr> where;  // bound against `scope`
    std::span<const Value> params;
};

struct LockResult {
    std::set<uint64_t> locked;
    std::vector<uint64_t> matched;
};

// The column = constant conjuncts of a bound WHERE's top-level AND chain, by column name.
std::vector<std::pair<std::string, Value>> bound_equality_keys(const PlanExpr& where, const InputColumns& scope,
                                                               std::span<const Value> params);

// Ids of the committed rows passing WHERE, ascending, at most `limit`.
SqlResult<std::vector<uint64_t>> matching_row_ids(TableAccess& db, const DmlTarget& t, std::optional<uint64_t> limit);
SqlResult<LockResult> lock_matching_rows(TableAccess& db, const DmlTarget& t, std::optional<uint64_t> limit);
// The shape test of SELECT ... FOR UPDATE, then the locks of its matching rows.
SqlResult<void> lock_for_update(TableAccess& db, const parser::SelectQuery& q, std::span<const Value> params);

}  // namespace sql::executor
