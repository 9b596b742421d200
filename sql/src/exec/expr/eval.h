// Binding and evaluation of plan expressions over rows.
//
// Binding resolves column names to row positions, turns constant IN lists into shared value
// sets and folds constant sub-expressions, once per expression and input shape. Evaluation then
// computes one value per row, over an owned row or over a joined row (positions into the
// materialised rows of each FROM source). The scalar function library is reached from here.
// Bound expressions are read-only during evaluation and may be shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/src/plan/plan.h"
#include "sql/src/value/types.h"

namespace sql::executor {

using parser::PlanExpr;

struct InputColumn {
    std::string qualifier;
    std::string name;
    SqlType type = SqlType::Int;
};
using InputColumns = std::vector<InputColumn>;

// Largest text (in bytes) a function or operator builds; larger results are an evaluation
// error instead of an allocation that could exhaust memory.
inline constexpr size_t kMaxTextResult = size_t{1} << 28;

// Where evaluation reads column values and bind parameters from.
class EvalContext {
  public:
    EvalContext(const InputColumns& cols, std::span<const Value> params) : cols_(cols), params_(params) {}
    virtual ~EvalContext() = default;
    // The value of bound position i, or nothing when i is beyond the row. An absent source row of
    // a joined row reads as NULL.
    virtual const Value* column(size_t i) const = 0;
    virtual size_t width() const = 0;
    const InputColumns& columns() const { return cols_; }
    std::span<const Value> params() const { return params_; }
    // A context that evaluates over whole groups (aggregated queries) evaluates every node
    // itself, so that aggregates nested anywhere, function arguments included, see the group.
    bool evaluates_groups() const { return evaluates_groups_; }
    virtual SqlResult<Value> eval_node(const PlanExpr& e) const;

  protected:
    bool evaluates_groups_ = false;

  private:
    const InputColumns& cols_;
    std::span<const Value> params_;
};

// One value per input column, in the order of the input column list.
class OwnedRowContext final : public EvalContext {
  public:
    OwnedRowContext(const InputColumns& cols, std::span<const Value> row, std::span<const Value> params)
        : EvalContext(cols, params), row_(row) {}
    const Value* column(size_t i) const override { return i < row_.size() ? &row_[i] : nullptr; }
    size_t width() const override { return row_.size(); }

  private:
    std::span<const Value> row_;
};

// The materialised rows of the FROM sources and the current combination of their rows.
struct JoinedSource {
    std::span<const Value> values;  // rows of `width` values, one after another
    size_t width = 0;
};
struct ColumnSource {
    uint32_t source = 0;
    uint32_t offset = 0;
};
inline constexpr uint32_t kAbsentRow = UINT32_MAX;

class JoinedRowContext final : public EvalContext {
  public:
    JoinedRowContext(const InputColumns& cols, std::span<const JoinedSource> sources,
                     std::span<const ColumnSource> map, std::span<const uint32_t> rows, std::span<const Value> params)
        : EvalContext(cols, params), sources_(sources), map_(map), rows_(rows) {}
    const Value* column(size_t i) const override;
    size_t width() const override { return map_.size(); }

  private:
    std::span<const JoinedSource> sources_;
    std::span<const ColumnSource> map_;
    std::span<const uint32_t> rows_;
};

// The position of a column by name (and qualifier), byte for byte; Evaluation "ambiguous column
// <name>" for two matches, NoSuchColumn for none.
SqlResult<size_t> resolve_column(const InputColumns& cols, const std::optional<std::string>& qualifier,
                                 const std::string& name);

// The bound copy of `e` (the input is not changed).
SqlResult<PlanExpr> bind_expr(const PlanExpr& e, const InputColumns& cols);
bool is_constant_expr(const PlanExpr& e);

SqlResult<Value> eval(const PlanExpr& e, const EvalContext& ctx);
SqlResult<Value> eval_expr(const PlanExpr& e, const InputColumns& cols, std::span<const Value> row,
                           std::span<const Value> params);

// x IN (list): an empty list gives `negated` whatever x is; otherwise NULL for a NULL x; members
// evaluated left to right through `ctx`, the first equal one (SQL comparison) ends the test; no
// equal member gives NULL when a member was NULL.
SqlResult<Value> in_list_test(const Value& v, const std::vector<PlanExpr>& list, bool negated,
                              const EvalContext& ctx);

// Whether an IN set holds no value and no NULL: then x IN it is FALSE even for a NULL x.
inline bool in_set_empty(const PlanExpr::InSet& s) { return !s.has_null && (!s.set || s.set->empty()); }

// Evaluates a Func node (the scalar library); arguments are evaluated through `ctx` as needed.
SqlResult<Value> eval_scalar_func(const parser::ScalarFunc& f, const std::vector<PlanExpr>& args,
                                  const EvalContext& ctx);

// The characters of `text` from position `start` (1-based) for `len` characters when given.
std::string_view substring_chars(std::string_view text, int64_t start, std::optional<int64_t> len);
// Number of Unicode scalar values of a UTF-8 text.
size_t char_count(std::string_view s);

// Calendar helpers over timestamps (milliseconds since 1970, UTC, proleptic Gregorian).
Value extract_part(parser::DatePart p, int64_t ts);
SqlResult<Value> date_trunc(parser::DatePart p, int64_t ts);

}  // namespace sql::executor
