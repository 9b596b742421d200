// Conversions between SQL values and the JSON of the front ends: request parameters into values,
// statement results into the JSON array a reply carries. Used by the native `sql` command, REST,
// the PostgREST-style API and the apply of replicated SQL requests.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "base/document.h"
#include "sql/src/value/statement_result.h"

namespace sql::json {

// The request's bind parameters (nullptr when absent) as values; the first bad element gives its
// message ("'params' must be an array", "unsupported numeric parameter: ...", "unsupported
// parameter type: ...").
std::expected<std::vector<Value>, std::string> params_from_json(const base::Document* params);

// One JSON object per result, in statement order. Never fails: NaN and infinities become null.
base::Document results_to_json(std::vector<StatementResult> results);

// A value as it appears in a result row.
base::Document value_to_json(const Value& v);

}  // namespace sql::json
