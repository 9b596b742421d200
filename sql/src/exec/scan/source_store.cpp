// Source stores from rows keyed by row id.
#include "sql/src/exec/scan/source_store.h"

#include <cstdio>
#include <cstdlib>

namespace sql::store {

SourceStore project_row_map(std::map<uint64_t, Row> rows, std::span<const size_t> positions) {
    SourceStore out;
    out.width = positions.size();
    out.values.reserve(rows.size() * positions.size());
    for (auto& [id, row] : rows) {
        for (size_t p : positions) {
            if (p >= row.size()) {
                // The join only passes positions of the table's columns.
                std::fprintf(stderr, "row %llu has no column %zu\n", static_cast<unsigned long long>(id), p);
                std::abort();
            }
            out.values.push_back(std::move(row[p]));
        }
        ++out.rows;
    }
    return out;
}

}  // namespace sql::store
