/*
 * Thins out a left row list by looking each row up in ordered sets or counted maps, and evaluates
 * VALUES expressions into rows. Each set operation prepares its lookup and then hands a predicate
 * to one shared compaction loop. Those predicates carry state, such as the rows seen or the copies
 * still to spend, so the loop must call them exactly once per row, front to back.
 */
#include "sql/src/exec/query/row_lists.h"

#include <map>
#include <set>

namespace sql::executor {

namespace {

// Shorter rows order first when one is a prefix of the other (cmp_values compares lengths last).
struct RowLess {
    bool operator()(const Row& a, const Row& b) const { return IndexKey::cmp_values(a, b) < 0; }
};
using RowSet = std::set<Row, RowLess>;
using RowCounts = std::map<Row, uint64_t, RowLess>;

// Keeps the rows `keep` accepts, in order, moved towards the front.
template <typename Keep>
void compact(std::vector<Row>& rows, Keep keep) {
    size_t out = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!keep(rows[i])) continue;
        // `out` never passes `i`, so no unread row is overwritten; the test avoids moving a row
        // onto itself.
        if (out != i) rows[out] = std::move(rows[i]);
        ++out;
    }
    rows.resize(out);
}

RowCounts counts_of(const std::vector<Row>& rows) {
    RowCounts counts;
    for (const Row& r : rows) ++counts[r];
    return counts;
}

}  // namespace

void dedupe_rows(std::vector<Row>& rows) {
    RowSet seen;
    // The set stores its own copy of the row, so moving the original afterwards leaves the lookup
    // intact.
    compact(rows, [&](const Row& r) { return seen.insert(r).second; });
}

void except_rows(std::vector<Row>& left, const std::vector<Row>& right) {
    const RowSet in_right(right.begin(), right.end());
    RowSet seen;
    compact(left, [&](const Row& r) { return !in_right.contains(r) && seen.insert(r).second; });
}

void intersect_rows(std::vector<Row>& left, const std::vector<Row>& right) {
    const RowSet in_right(right.begin(), right.end());
    RowSet seen;
    compact(left, [&](const Row& r) { return in_right.contains(r) && seen.insert(r).second; });
}

void except_all_rows(std::vector<Row>& left, const std::vector<Row>& right) {
    if (right.empty()) return;
    RowCounts counts = counts_of(right);
    compact(left, [&](const Row& r) {
        auto it = counts.find(r);
        if (it == counts.end() || it->second == 0) return true;
        // Each right copy cancels one left copy: with three equal rows left and one right, the
        // first is dropped and the other two stay.
        --it->second;
        return false;
    });
}

void intersect_all_rows(std::vector<Row>& left, const std::vector<Row>& right) {
    if (right.empty()) {
        left.clear();
        return;
    }
    RowCounts counts = counts_of(right);
    compact(left, [&](const Row& r) {
        auto it = counts.find(r);
        if (it == counts.end() || it->second == 0) return false;
        // Each kept row uses up one right copy: with three equal rows left and two right, the
        // third is refused.
        --it->second;
        return true;
    });
}

SqlResult<std::vector<Row>> eval_values_rows(const std::vector<std::vector<PlanExpr>>& rows,
                                             std::span<const Value> params) {
    static const InputColumns kNoColumns;
    std::vector<Row> out;
    out.reserve(rows.size());
    for (const auto& exprs : rows) {
        Row row;
        row.reserve(exprs.size());
        for (const auto& e : exprs) {
            auto b = bind_expr(e, kNoColumns);
            if (!b) return std::unexpected(b.error());
            auto v = eval_expr(*b, kNoColumns, {}, params);
            if (!v) return std::unexpected(v.error());
            row.push_back(std::move(*v));
        }
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace sql::executor
