/*
 * Merges the client's declared OIDs with the engine's inferred type codes, position by position,
 * in one pass.
 */
#include "server/src/pg/param_types.h"

#include <algorithm>

#include "server/src/pg/types.h"
#include "sql/src/db/statements.h"

namespace tavri::pg {

std::vector<uint32_t> infer_parameter_types(const std::vector<sql::parser::Statement>& statements,
                                            const TableLookup& lookup, std::vector<uint32_t> declared) {
    std::vector<uint8_t> codes = sql::param_types::infer_statements(statements, lookup);
    size_t n = std::max(declared.size(), codes.size());
    std::vector<uint32_t> out(n, 0);
    for (size_t k = 0; k < n; ++k) {
        // Declared {0, 23} with three inferred codes keeps 23 at index 1 and takes indexes 0 and 2
        // from inference; a declared 0 beyond the codes stays 0.
        if (k < declared.size() && declared[k] != 0)
            out[k] = declared[k];
        else if (k < codes.size())
            out[k] = pg_types::oid_for_code(codes[k], 0);
    }
    return out;
}

}  // namespace tavri::pg
