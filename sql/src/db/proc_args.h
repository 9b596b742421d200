// Conversion of CALL arguments to the declared types of a procedure's parameters: strict, with
// a few widening and parsing conversions; everything else is refused with a message naming the
// parameter, its type and the value. Called argument by argument by CALL and by the zefra
// procedure bridge.
#pragma once

#include <string_view>

#include "sql/src/value/types.h"

namespace sql::executor {

SqlResult<Value> coerce_procedure_arg(Value v, SqlType declared, std::string_view name);

}  // namespace sql::executor
