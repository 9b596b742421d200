// The parameter types of a statement named in a Parse message: declared OIDs first, and for the
// placeholders left open the OID of the type the engine infers (sql/src/plan/param_types.h).
// Pure: the caller supplies the table definitions. Used by the SQL backend of the PostgreSQL
// front end.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sql/src/db/statements.h"

namespace tavri::pg {

using TableLookup = std::function<std::optional<sql::Table>(const std::string& name)>;

// One OID per placeholder position: declared non-zero OIDs win, then the inferred engine type's
// OID, else 0. The list is as long as the longer of the two.
std::vector<uint32_t> infer_parameter_types(const std::vector<sql::parser::Statement>& statements,
                                            const TableLookup& lookup, std::vector<uint32_t> declared);

}  // namespace tavri::pg
