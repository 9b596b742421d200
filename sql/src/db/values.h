// The engine's face for values: what a caller outside the SQL engine reads and hands in. The
// value type and column types (sql::Value, SqlType), DECIMAL, the session's time zone and its
// scope, the one error type (SqlError) and the result of a statement (StatementResult). Code
// outside sql/ includes this header, not the value layer's own files.
#pragma once

#include "sql/src/value/decimal.h"
#include "sql/src/value/error.h"
#include "sql/src/value/statement_result.h"
#include "sql/src/value/time_zone.h"
#include "sql/src/value/types.h"
