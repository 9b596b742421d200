// The types of a statement's `$n` placeholders, for front ends that must announce them before
// the statement runs (the PostgreSQL front end's Parse). Pure: the caller supplies the table
// definitions, copied under the database mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sql/src/plan/statement.h"

namespace sql::param_types {

// The code of a placeholder no statement part types (beside the SqlType codes 0..6).
inline constexpr uint8_t kUntyped = 7;

using TableLookup = std::function<std::optional<Table>(const std::string& name)>;

// One code per placeholder position ($1 first), as long as the highest placeholder used.
std::vector<uint8_t> infer_statements(const std::vector<parser::Statement>& statements, const TableLookup& lookup);

}  // namespace sql::param_types
