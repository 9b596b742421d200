#include "sql/src/executor_topk.h"

#include <algorithm>

#include "sql/src/executor_filter.h"

namespace sql::executor {

namespace {

// Whether key `a` sorts strictly before key `b` under the ORDER BY directions (NULL lowest).
bool key_before(const std::vector<TopKSortKey>& keys, const Row& a, const Row& b) {
    for (size_t i = 0; i < keys.size(); ++i) {
        auto c = a[i].cmp(b[i]);
        if (c == 0) continue;
        return keys[i].ascending ? c < 0 : c > 0;
    }
    return false;
}

}  // namespace

SqlResult<bool> offer_top_k_row(TopKBuffer& b, std::span<const Value> row) {
    if (b.compiled_filter) {
        auto pass = CompiledFilter::eval_comparisons(*b.compiled_filter, row);
        if (!pass) return std::unexpected(pass.error());
        if (!*pass) return true;
    } else if (b.where) {
        auto v = eval_expr(*b.where, *b.scope, row, b.params);
        if (!v) return std::unexpected(v.error());
        if (v->kind() != Value::Kind::Bool || !v->as_bool()) return true;
    }
    const uint64_t ordinal = b.row_counter++;
    b.scratch_key.clear();
    for (const TopKSortKey& k : b.sort_keys) {
        auto v = eval_expr(k.expr, *b.scope, row, b.params);
        if (!v) return std::unexpected(v.error());
        b.scratch_key.push_back(std::move(*v));
    }
    const bool full = b.entries.size() >= b.k;
    if (full) {
        if (b.k == 0 || b.sort_keys.empty()) return true;
        // Equal keys lose: every kept entry passed earlier.
        if (!key_before(b.sort_keys, b.scratch_key, b.entries.back().key)) return true;
    }
    // The first entry that sorts after the new row; equal keys are passed over.
    auto at = std::upper_bound(b.entries.begin(), b.entries.end(), b.scratch_key,
                               [&](const Row& key, const TopKEntry& e) { return key_before(b.sort_keys, key, e.key); });
    TopKEntry entry;
    entry.key = std::move(b.scratch_key);
    b.scratch_key = Row();
    entry.ordinal = ordinal;
    entry.values.reserve(b.kept_columns.size());
    for (size_t p : b.kept_columns) entry.values.push_back(p < row.size() ? row[p] : Value());
    b.entries.insert(at, std::move(entry));
    if (full) {
        // The dropped entry's key list becomes the next scratch key.
        b.scratch_key = std::move(b.entries.back().key);
        b.entries.pop_back();
    }
    return true;
}

}  // namespace sql::executor
