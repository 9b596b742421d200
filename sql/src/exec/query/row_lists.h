// The row-list operations behind UNION, EXCEPT and INTERSECT (with and without ALL) and the
// evaluation of VALUES rows. Each operation walks its left rows once, keeps them in their order
// and compacts the kept ones towards the front in place; duplicates are found through ordered
// sets of whole rows under the SQL value order, so NULL equals NULL and INT 1 equals DOUBLE 1.0.
#pragma once

#include <span>
#include <vector>

#include "sql/src/exec/expr/eval.h"

namespace sql::executor {

// UNION after the right rows were appended: the first occurrence of every distinct row.
void dedupe_rows(std::vector<Row>& rows);
// EXCEPT and INTERSECT: rows whose key is (INTERSECT) or is not (EXCEPT) among `right`, each
// distinct row once.
void except_rows(std::vector<Row>& left, const std::vector<Row>& right);
void intersect_rows(std::vector<Row>& left, const std::vector<Row>& right);
// EXCEPT ALL keeps max(m - n, 0) copies of a row found m times left and n times right (the last
// ones); INTERSECT ALL keeps min(m, n) (the first ones).
void except_all_rows(std::vector<Row>& left, const std::vector<Row>& right);
void intersect_all_rows(std::vector<Row>& left, const std::vector<Row>& right);

// The rows of a VALUES list, each expression evaluated in order against an empty input row with
// the statement's parameters; the first error is returned.
SqlResult<std::vector<Row>> eval_values_rows(const std::vector<std::vector<PlanExpr>>& rows,
                                             std::span<const Value> params);

}  // namespace sql::executor
