// The working memory of one statement. A join keeps the index of its joined rows (one row id per
// source per joined row); that index is what grows with the product of the inputs, so it is the
// part bounded: by TAVRI_SQL_STATEMENT_MEMORY_MB (MiB, default 256, read once). A join that would
// pass the bound stops and fails the statement with `statement_memory_error`; what it held is
// freed with it. The join runner checks the bound as the index grows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sql/src/value/error.h"

namespace sql::executor {

// The bound in bytes.
uint64_t statement_memory_limit();
// How many row ids (uint32) a joined-row index may hold within the bound.
size_t statement_row_id_limit();
// "statement needs more than N MiB of working memory (TAVRI_SQL_STATEMENT_MEMORY_MB)".
SqlError statement_memory_error();

}  // namespace sql::executor
