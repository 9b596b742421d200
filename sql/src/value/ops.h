// What every SQL operator computes once its operands are values: the SQL comparison, the
// three-valued AND/OR, arithmetic across INT, DOUBLE, TIMESTAMP and DECIMAL, the bitwise
// operators, concatenation and the unary operators. The evaluator, compiled filters and the
// scalar library all come here, so an operator gives one answer wherever it runs.
#pragma once

#include <string>

#include "sql/src/value/op.h"
#include "sql/src/value/types.h"

namespace sql::executor {

using parser::BinOp;
using parser::UnaryOp;

enum class CmpOutcome : uint8_t { Less, Equal, Greater, Incomparable };

// Numbers compare by exact value across kinds (the order of Value::cmp, so that =, IN, grouping
// and join keys agree: 9007199254740993 <> 9007199254740992); a NaN is incomparable. TEXT with
// TEXT and BLOB with BLOB byte-wise, BOOL with BOOL; any other pair, and NULL, is incomparable.
CmpOutcome sql_compare(const Value& a, const Value& b);
// A comparison operator's BOOL result for an outcome other than Incomparable.
Value compare_result_to_bool(BinOp op, CmpOutcome c);
bool is_comparison(BinOp op);

SqlResult<Value> eval_binary_op(BinOp op, const Value& l, const Value& r);
// Three-valued AND (or OR): only BOOL values count as true or false, anything else is unknown.
Value and_or_3vl(const Value& l, const Value& r, bool is_or);
// The text of a non-NULL value for ||; TIMESTAMP and BLOB fail with "|| of <value>".
SqlResult<std::string> concat_text(const Value& v);
SqlResult<Value> eval_unary_op(UnaryOp op, Value v);

// Round half away from zero, then saturate at the INT bounds; NaN gives 0.
int64_t round_double_to_int(double d);
// A numeric value as a double (INT and TIMESTAMP by value, DECIMAL mantissa / 10^scale).
double numeric_to_double(const Value& v);
bool is_numeric(const Value& v);

}  // namespace sql::executor
