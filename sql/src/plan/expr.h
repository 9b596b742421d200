// Translation of syntax-tree expressions into plan expressions: operators, literals and
// placeholders, CAST, LIKE, CASE, EXTRACT, INTERVAL arithmetic, the special-syntax functions
// and every function call (scalar functions, aggregates, window calls), with the exact refusals
// of the forms the engine does not carry out. Also the mapping of SQL data types to column
// types. Called by the statement and query translation; pure functions of their input and the
// caller's placeholder counter, which numbers anonymous '?' placeholders in translation order.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "sql/src/plan/plan.h"
#include "sql/src/syntax/ast.h"

namespace sql::parser {

// Deepest nesting of expressions and queries a plan may have; translation, binding, evaluation
// and teardown recurse once per level, so deeper input is refused instead of overflowing.
inline constexpr size_t kMaxNesting = 500;

// Counts one level of nesting on this thread for as long as it lives.
class NestingGuard {
  public:
    NestingGuard();
    ~NestingGuard();
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
    bool ok() const { return ok_; }
    // Unsupported "expression or query nested deeper than <kMaxNesting> levels".
    static std::unexpected<SqlError> refusal();

  private:
    bool ok_;
};

SqlResult<PlanExpr> translate_expr(const syntax::Expr& e, uint64_t& placeholders);
SqlResult<std::vector<PlanExpr>> translate_expr_list(const std::vector<syntax::Expr>& list, uint64_t& placeholders);
SqlResult<PlanExpr> translate_function(const syntax::Function& f, uint64_t& placeholders);
SqlResult<PlanExpr> translate_value(const syntax::Value& v, uint64_t& placeholders);

struct IntervalValue {
    int64_t months = 0;
    int64_t millis = 0;
};
SqlResult<IntervalValue> translate_interval(const syntax::Interval& iv);
SqlResult<DatePart> translate_date_part(const syntax::DateTimeField& f);

// An SQL type as a column type, with the declared text length (CHAR/VARCHAR) and integer
// width (1, 2, 4 for TINYINT, SMALLINT, INT); Unsupported "data type <debug>" otherwise.
struct DataTypeInfo {
    SqlType type = SqlType::Int;
    std::optional<uint32_t> max_len;
    std::optional<uint8_t> int_width;
    std::optional<uint8_t> precision, scale;  // DECIMAL(p,s), DECIMAL(p) (scale 0)
    bool serial = false;                      // SERIAL, BIGSERIAL, SMALLSERIAL: numbered by the table
};
SqlResult<DataTypeInfo> translate_data_type(const syntax::DataType& t);

// The last part of a name, or Parse "empty object name".
SqlResult<std::string> object_name_last(const syntax::ObjectName& n);

}  // namespace sql::parser
