/*
 * Turns each scanned row into a keep-or-skip decision and an answer on whether the scan goes on.
 * Filtering visitors ask passes first, and a kept row then goes through append, which advances the
 * values, the row count and the memory tally together. A skipped row still answers true; false is
 * a normal early stop, while evaluation and memory failures travel as errors.
 */
#include "sql/src/exec/scan/collect.h"

#include "sql/src/exec/scan/filter.h"

namespace sql::executor {

namespace {

// Compiled comparisons win over WHERE, and scope is dereferenced only when WHERE is evaluated. A
// WHERE yielding NULL or a non-BOOL value drops the row.
SqlResult<bool> passes(const std::vector<PushedPredicate>* compiled, const PlanExpr* where, const InputColumns* scope,
                       std::span<const Value> params, std::span<const Value> row) {
    if (compiled) return CompiledFilter::eval_comparisons(*compiled, row);
    if (!where) return true;
    auto v = eval_expr(*where, *scope, row, params);
    if (!v) return std::unexpected(v.error());
    return v->kind() == Value::Kind::Bool && v->as_bool();
}

SqlResult<void> append(RowCollector& c, std::span<const Value> row) {
    const size_t from = c.output.size();
    // A position past the row's end still adds a default Value, because callers find row i by a
    // fixed width.
    for (size_t p : c.kept_columns) c.output.push_back(p < row.size() ? row[p] : Value());
    ++c.count;
    return c.held.add(MemoryTally::value_bytes(std::span<const Value>(c.output).subspan(from)));
}

}  // namespace

SqlResult<bool> collect_filtered_row(FilteredRowCollector& c, std::span<const Value> row) {
    auto ok = passes(c.compiled_filter, c.where, c.scope, c.params, row);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return true;
    if (auto m = append(c, row); !m) return std::unexpected(m.error());
    return !(c.row_limit && c.count >= *c.row_limit);
}

SqlResult<bool> collect_where_row(WhereRowCollector& c, std::span<const Value> row) {
    auto ok = passes(nullptr, c.where, c.scope, c.params, row);
    if (!ok) return std::unexpected(ok.error());
    if (*ok)
        if (auto m = append(c, row); !m) return std::unexpected(m.error());
    return true;
}

SqlResult<bool> collect_keyed_row(KeyedRowCollector& c, std::span<const Value> row) {
    auto ok = passes(c.compiled_filter, c.where, c.scope, c.params, row);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return true;
    auto k = eval_expr(*c.key, *c.scope, row, c.params);
    if (!k) return std::unexpected(k.error());
    if (k->kind() != Value::Kind::Int) return true;
    const int64_t v = k->as_int();
    if (v < c.low || v > c.high) return true;
    // Unsigned subtraction cannot overflow however far apart low and v are. With low = -2 and v =
    // 65 the bit is 67: word 1, bit 3.
    const uint64_t bit = static_cast<uint64_t>(v) - static_cast<uint64_t>(c.low);
    if (bit / 64 >= c.key_bits.size() || !((c.key_bits[bit / 64] >> (bit % 64)) & 1)) return true;
    if (auto m = append(c, row); !m) return std::unexpected(m.error());
    return true;
}

SqlResult<bool> collect_row(RowCollector& c, std::span<const Value> row) {
    if (auto m = append(c, row); !m) return std::unexpected(m.error());
    return true;
}

SqlResult<bool> count_rows_capped(uint64_t& counter, std::span<const Value>) {
    ++counter;
    return counter < kRowCountCap;
}

}  // namespace sql::executor
