// What a table scan tests per row and what it may read from an index: the compiled filter (a
// list of column-versus-constant comparisons when the WHERE has that shape, else the general
// evaluator) that collects matching row ids up to a limit, and the key bounds a WHERE puts on
// one column. Bounds only narrow the candidates; every row read is still tested.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/src/catalog/catalog.h"
#include "sql/src/exec/expr/analysis.h"

namespace sql::executor {

struct CompiledFilter {
    std::vector<uint64_t> matches;
    std::optional<std::vector<PushedPredicate>> predicates;
    uint64_t examined = 0;
    uint64_t limit = std::numeric_limits<uint64_t>::max();

    // Tests one row; true while the scan should go on (false once `limit` matches are held).
    SqlResult<bool> test(const PlanExpr* where, const InputColumns& cols, std::span<const Value> params,
                         uint64_t row_id, std::span<const Value> cells);
    static SqlResult<bool> eval_comparisons(std::span<const PushedPredicate> predicates,
                                            std::span<const Value> cells);
};

struct KeyBound {
    enum class Kind : uint8_t { Unbounded, Inclusive, Exclusive };
    Kind kind = Kind::Unbounded;
    Value value;
};

struct ColumnBound {
    KeyBound lower;
    std::string column;
    KeyBound upper;
};

// The constant an expression stands for: a literal, a supplied parameter, or the negation of an
// INT or DOUBLE constant.
std::optional<Value> constant_operand(const PlanExpr& e, std::span<const Value> params);
std::optional<std::string> bound_column_name(const PlanExpr& e, const std::optional<std::string>& binding,
                                             const std::vector<Column>& columns);
// 0, 1 or 2 bounds: the range of one column, then an equality on another column.
std::vector<ColumnBound> extract_column_bounds(const PlanExpr& where, const std::optional<std::string>& binding,
                                               std::span<const Value> params, const Table& table);

}  // namespace sql::executor
