#include "sql/src/exec/scan/topk.h"

#include <algorithm>

#include "sql/src/exec/scan/filter.h"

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

void prepare_top_k(TopKBuffer& b) {
    b.all_columns = std::all_of(b.sort_keys.begin(), b.sort_keys.end(),
                                [](const TopKSortKey& k) { return k.expr.as<PlanExpr::Col>() != nullptr; });
}

TopKBuffer merge_top_k_runs(std::vector<TopKBuffer>& runs) {
    TopKBuffer out;
    if (runs.empty()) return out;
    out.sort_keys = runs[0].sort_keys;
    out.k = runs[0].k;
    out.kept_columns = runs[0].kept_columns;
    uint64_t base = 0;
    for (TopKBuffer& r : runs) {
        for (TopKEntry& e : r.entries) {
            e.ordinal += base;
            out.entries.push_back(std::move(e));
        }
        base += r.row_counter;
    }
    out.row_counter = base;
    // Entries arrive in run order and each run's entries in ordinal order, so a stable sort by
    // key leaves equal keys in ordinal order, as one pass keeps them.
    std::stable_sort(out.entries.begin(), out.entries.end(), [&](const TopKEntry& a, const TopKEntry& b) {
        return key_before(out.sort_keys, a.key, b.key);
    });
    if (out.entries.size() > out.k) out.entries.resize(out.k);
    return out;
}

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
    if (b.entries.size() >= b.k && b.k > 0 && !b.sort_keys.empty() && b.all_columns) {
        // Bare column keys are compared in place, so a row that cannot enter costs no copy.
        const Row& last = b.entries.back().key;
        bool before = false;
        for (size_t i = 0; i < b.sort_keys.size(); ++i) {
            const size_t p = b.sort_keys[i].expr.as<PlanExpr::Col>()->pos;
            static const Value kNull;
            auto c = (p < row.size() ? row[p] : kNull).cmp(last[i]);
            if (c == 0) continue;
            before = b.sort_keys[i].ascending ? c < 0 : c > 0;
            break;
        }
        if (!before) return true;
    }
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

bool OrderedTopRows::before(const Row& a, const Row& b) const {
    for (size_t i = 0; i < ascending_.size() && i < a.size() && i < b.size(); ++i) {
        auto c = a[i].cmp(b[i]);
        if (c == 0) continue;
        return ascending_[i] ? c < 0 : c > 0;
    }
    return false;
}

bool OrderedTopRows::admits(const Row& keys) const {
    if (entries_.size() < k_) return true;
    // Full (or k is 0): a later row with an equal key sorts after every kept one.
    return k_ > 0 && before(keys, entries_.back().first);
}

bool OrderedTopRows::refuses_prefix(const Row& prefix) const {
    if (entries_.size() < k_) return false;
    return k_ == 0 || before(entries_.back().first, prefix);
}

void OrderedTopRows::offer(Row keys, Row values) {
    if (!admits(keys)) return;
    // After every kept entry whose key is not after the new one: ties keep the offered order.
    auto at = std::upper_bound(entries_.begin(), entries_.end(), keys,
                               [&](const Row& key, const std::pair<Row, Row>& e) { return before(key, e.first); });
    entries_.insert(at, {std::move(keys), std::move(values)});
    if (entries_.size() > k_) entries_.pop_back();
}

std::vector<Row> OrderedTopRows::take() {
    std::vector<Row> out;
    out.reserve(entries_.size());
    for (auto& e : entries_) out.push_back(std::move(e.second));
    entries_.clear();
    return out;
}

std::vector<std::pair<Row, Row>> OrderedTopRows::take_entries() { return std::move(entries_); }

}  // namespace sql::executor
