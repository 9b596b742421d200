// CAST: the one conversion of a value to an SQL type.
//
// Used by CAST(x AS T) in expressions, by the folding of TEXT literals compared with typed
// operands, and by ALTER TABLE column type changes (the storage layer reaches it through
// Value::cast_or_keep, which this module installs). Pure and reentrant.
#pragma once

#include <string>

#include "sql/src/value/types.h"

namespace sql::executor {

// The value converted to `type`, or Evaluation "cannot cast <source> to <Type>" (the source in
// its debug form, as passed in). A value already of the target type comes back unchanged, BLOB
// included. DOUBLE and DECIMAL to INT saturate at the INT bounds (NaN gives 0).
SqlResult<Value> cast_value(Value v, SqlType type);

// The text of a value as CAST to TEXT and concatenation show it (nothing for TIMESTAMP or
// BLOB in concatenation; CAST gives a TIMESTAMP its millisecond digits).
std::string double_text(double v);

// Makes Value::cast_or_keep use cast_value. Idempotent; also run once at program start.
void install_value_caster();

}  // namespace sql::executor
