// The rows a LIMIT can use, kept while the last join streams.
#include "sql/src/exec/join/join_limit.h"

#include <algorithm>

#include "sql/src/exec/cancel.h"
#include "sql/src/exec/expr/analysis.h"

namespace sql::executor {

namespace {

bool is_true(const Value& v) { return v.kind() == Value::Kind::Bool && v.as_bool(); }

}  // namespace

SqlResult<Value> JoinLimitSink::value_of(const PlanExpr& e, bool correlated, const JoinedRowSet& set,
                                         const InputColumns& cols, std::span<const uint32_t> tuple) const {
    // A bare column is read where it lies.
    if (const auto* c = e.as<PlanExpr::Col>(); c && c->pos < set.map.size()) {
        const ColumnSource& at = set.map[c->pos];
        const uint32_t row = tuple[at.source];
        if (row == kAbsentRow) return Value();
        const MaterializedSource& src = set.sources[at.source];
        return src.values[static_cast<size_t>(row) * src.width + at.offset];
    }
    return eval_expr_correlated(runner_, correlated, e, cols, set, tuple, params_);
}

SqlResult<bool> JoinLimitSink::take(const JoinedRowSet& set, const InputColumns& cols, std::span<const uint32_t> rows) {
    if (failed_) return false;
    if (!prepared_) {
        prepared_ = true;
        width_ = set.sources.size();
        auto plan = prepare_(cols);
        if (!plan) {
            failed_ = true;
            return false;
        }
        if (!*plan) {
            all_rows_ = true;
        } else {
            plan_ = std::move(**plan);
            where_correlated_ = plan_->where && contains_correlated_subquery(*plan_->where);
            if (!plan_->keys.empty()) top_.emplace(k_, plan_->ascending);
            if (plan_->checked.empty())
                for (const PlanExpr& e : plan_->keys) {
                    const auto* c = e.as<PlanExpr::Col>();
                    if (c == nullptr || c->pos >= set.map.size() || set.map[c->pos].source + 1 >= width_) break;
                    ++left_keys_;
                }
        }
    }
    if (all_rows_) {
        rows_.insert(rows_.end(), rows.begin(), rows.end());
        if (auto m = held_.add(rows.size() * sizeof(uint32_t)); !m) return std::unexpected(m.error());
        return true;
    }
    if (k_ == 0) return false;
    for (size_t t = 0; t + width_ <= rows.size(); t += width_) {
        if (auto c = poll_cancel(); !c) return std::unexpected(c.error());
        std::span<const uint32_t> tuple = rows.subspan(t, width_);
        if (plan_->where) {
            auto v = eval_expr_correlated(runner_, where_correlated_, *plan_->where, cols, set, tuple, params_);
            if (!v) return std::unexpected(v.error());
            if (!is_true(*v)) continue;
        }
        for (const PlanExpr& e : plan_->checked) {
            auto v = value_of(e, contains_correlated_subquery(e), set, cols, tuple);
            if (!v) return std::unexpected(v.error());
        }
        const uint64_t ordinal = ordinal_++;
        if (!top_) {
            rows_.insert(rows_.end(), tuple.begin(), tuple.end());
            if (rows_.size() / width_ >= k_) return false;
            continue;
        }
        Row keys;
        keys.reserve(plan_->keys.size());
        for (const PlanExpr& e : plan_->keys) {
            auto v = value_of(e, contains_correlated_subquery(e), set, cols, tuple);
            if (!v) return std::unexpected(v.error());
            keys.push_back(std::move(*v));
        }
        if (!top_->admits(keys)) continue;
        Row values;
        values.reserve(width_ + 1);
        values.push_back(Value::integer(static_cast<int64_t>(ordinal)));
        for (uint32_t r : tuple) values.push_back(Value::integer(static_cast<int64_t>(r)));
        top_->offer(std::move(keys), std::move(values));
    }
    return true;
}

void JoinLimitSink::prune_left(const JoinedRowSet& set, std::vector<uint32_t>& left, size_t width) {
    if (!top_ || left_keys_ == 0 || width + 1 != width_) return;
    size_t out = 0;
    Row prefix(left_keys_);
    for (size_t t = 0; t + width <= left.size(); t += width) {
        for (size_t i = 0; i < left_keys_; ++i) {
            const ColumnSource& at = set.map[plan_->keys[i].as<PlanExpr::Col>()->pos];
            const uint32_t row = left[t + at.source];
            const MaterializedSource& src = set.sources[at.source];
            prefix[i] = row == kAbsentRow ? Value() : src.values[static_cast<size_t>(row) * src.width + at.offset];
        }
        if (top_->refuses_prefix(prefix)) continue;
        std::copy_n(left.begin() + static_cast<ptrdiff_t>(t), width, left.begin() + static_cast<ptrdiff_t>(out));
        out += width;
    }
    left.resize(out);
}

std::vector<uint32_t> JoinLimitSink::kept() {
    if (!top_) {
        held_.clear();
        return std::move(rows_);
    }
    // The kept rows in the order they were joined, so that the runner's stable sort of them puts
    // equal keys in the order the whole join would.
    std::vector<Row> best = top_->take();
    std::sort(best.begin(), best.end(), [](const Row& a, const Row& b) { return a[0].as_int() < b[0].as_int(); });
    std::vector<uint32_t> out;
    out.reserve(best.size() * width_);
    for (const Row& r : best)
        for (size_t i = 1; i < r.size(); ++i) out.push_back(static_cast<uint32_t>(r[i].as_int()));
    return out;
}

}  // namespace sql::executor
