// The rows a LIMIT can use, kept while the last join streams.
#include "sql/src/exec/join/join_limit.h"

#include <tbb/parallel_for.h>

#include <algorithm>

#include "sql/src/exec/cancel.h"
#include "sql/src/exec/expr/analysis.h"
#include "sql/src/exec/memory.h"
#include "sql/src/value/time_zone.h"

namespace sql::executor {

namespace {

// Sifts the batches of row-position tuples a streaming join hands over, keeping those a LIMIT can
// use. The first take binds the plan and settles the mode: keep every tuple, keep the first k that
// pass WHERE, or offer keyed tuples to an ordered top-k. The last two test tuples through
// evaluate, and the ordered mode may spread a large batch over pool workers. What the top-k
// already holds lets prune_left discard left tuples before they are joined. kept comes last,
// because it moves the result out.
bool is_true(const Value& v) { return v.kind() == Value::Kind::Bool && v.as_bool(); }

}  // namespace

SqlResult<Value> JoinLimitSink::value_of(const PlanExpr& e, bool correlated, const JoinedRowSet& set,
                                         const InputColumns& cols, std::span<const uint32_t> tuple) const {
    // A bare column is read where it lies.
    if (const auto* c = e.as<PlanExpr::Col>(); c && c->pos < set.map.size()) {
        const ColumnSource& at = set.map[c->pos];
        const uint32_t row = tuple[at.source];
        // The marker must be caught before it is used as an index; an absent row yields a default
        // Value.
        if (row == kAbsentRow) return Value();
        const MaterializedSource& src = set.sources[at.source];
        // Rows lie one after another in a flat array: width 3, row 2 and offset 1 read index 2 * 3
        // + 1 = 7.
        return src.values[static_cast<size_t>(row) * src.width + at.offset];
    }
    return eval_expr_correlated(runner_, correlated, e, cols, set, tuple, params_);
}

SqlResult<bool> JoinLimitSink::evaluate(const JoinedRowSet& set, const InputColumns& cols,
                                        std::span<const uint32_t> tuple, Row& keys) const {
    // WHERE goes first, so an item or key that would fail on a rejected row is not evaluated
    // there. On a false result `keys` still holds older content and must not be read.
    if (plan_->where) {
        auto v = eval_expr_correlated(runner_, where_correlated_, *plan_->where, cols, set, tuple, params_);
        if (!v) return std::unexpected(v.error());
        if (!is_true(*v)) return false;
    }
    // The values are thrown away; only a failure matters.
    for (const PlanExpr& e : plan_->checked) {
        auto v = value_of(e, contains_correlated_subquery(e), set, cols, tuple);
        if (!v) return std::unexpected(v.error());
    }
    keys.clear();
    for (const PlanExpr& e : plan_->keys) {
        auto v = value_of(e, contains_correlated_subquery(e), set, cols, tuple);
        if (!v) return std::unexpected(v.error());
        keys.push_back(std::move(*v));
    }
    return true;
}

SqlResult<void> JoinLimitSink::offer_all(const JoinedRowSet& set, const InputColumns& cols,
                                         std::span<const uint32_t> rows, uint64_t first, OrderedTopRows& top) const {
    Row keys;
    keys.reserve(plan_->keys.size());
    uint64_t ordinal = first;
    // The ordinal advances in the loop header, so rejected tuples use up a number too and ordinals
    // stay positions in the whole join.
    for (size_t t = 0; t + width_ <= rows.size(); t += width_, ++ordinal) {
        if (auto c = poll_cancel(); !c) return c;
        std::span<const uint32_t> tuple = rows.subspan(t, width_);
        auto pass = evaluate(set, cols, tuple, keys);
        if (!pass) return std::unexpected(pass.error());
        // Asking before the position row is built spares an allocation for tuples that cannot
        // enter.
        if (!*pass || !top.admits(keys)) continue;
        Row values;
        values.reserve(width_ + 1);
        // Ordinal 7 with tuple (4, 9) is stored as [7, 4, 9], the layout kept() reads back.
        values.push_back(Value::integer(static_cast<int64_t>(ordinal)));
        for (uint32_t r : tuple) values.push_back(Value::integer(static_cast<int64_t>(r)));
        top.offer(std::move(keys), std::move(values));
        keys = Row();
        keys.reserve(plan_->keys.size());
    }
    return {};
}

SqlResult<bool> JoinLimitSink::take(const JoinedRowSet& set, const InputColumns& cols, std::span<const uint32_t> rows) {
    if (failed_) return false;
    if (!prepared_) {
        // Set before binding, so a failed bind is not tried again on a later batch.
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
            // An item that is also an ORDER BY key is evaluated as the key.
            std::erase_if(plan_->checked, [&](const PlanExpr& e) {
                return std::find(plan_->keys.begin(), plan_->keys.end(), e) != plan_->keys.end();
            });
            where_correlated_ = plan_->where && contains_correlated_subquery(*plan_->where);
            // Subqueries per row and volatile calls are evaluated on this thread, in row order.
            auto sequential = [](const PlanExpr& e) { return contains_correlated_subquery(e) || contains_volatile(e); };
            any_correlated_ = plan_->where && sequential(*plan_->where);
            for (const auto* list : {&plan_->keys, &plan_->checked})
                for (const PlanExpr& e : *list) any_correlated_ = any_correlated_ || sequential(e);
            // From here on, the presence of top_ is what selects the ordered mode.
            if (!plan_->keys.empty()) top_.emplace(k_, plan_->ascending);
            if (plan_->checked.empty())
                for (const PlanExpr& e : plan_->keys) {
                    const auto* c = e.as<PlanExpr::Col>();
                    // Counting stops at the first key that is no bare column or reads the last
                    // source, since only an unbroken prefix can be compared. With width_ 3 and
                    // keys on sources 0, 1, 2, 0 the count is 2.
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
    // Tested after binding, so a plan that fails to bind is still recorded when k is 0.
    if (k_ == 0) return false;
    const size_t tuples = rows.size() / width_;
    // Numbering continues across batches: after a first batch of 100 tuples the next one starts at
    // 100.
    const uint64_t first = ordinal_;
    ordinal_ += tuples;
    if (!top_) {
        Row keys;
        for (size_t t = 0; t < tuples; ++t) {
            if (auto c = poll_cancel(); !c) return std::unexpected(c.error());
            std::span<const uint32_t> tuple = rows.subspan(t * width_, width_);
            auto pass = evaluate(set, cols, tuple, keys);
            if (!pass) return std::unexpected(pass.error());
            if (!*pass) continue;
            rows_.insert(rows_.end(), tuple.begin(), tuple.end());
            // A large LIMIT keeps many rows: they count against the statement's bound.
            if (auto m = held_.add(width_ * sizeof(uint32_t)); !m) return std::unexpected(m.error());
            if (rows_.size() / width_ >= k_) {
                full_ = true;
                return false;
            }
        }
        return true;
    }
    if (any_correlated_ || tuples < kParallelRows) {
        if (auto r = offer_all(set, cols, rows, first, *top_); !r) return std::unexpected(r.error());
        return true;
    }
    // Pieces of kProbeChunkTuples rows, each keeping its own first k; merged in piece order, the
    // first failing piece's error is the one a single pass meets first.
    const size_t pieces = (tuples + kProbeChunkTuples - 1) / kProbeChunkTuples;
    // One slot per piece lets workers store results without a lock.
    std::vector<std::optional<OrderedTopRows>> tops(pieces);
    std::vector<std::optional<SqlError>> errors(pieces);
    // The caller's cancel token, time zone and memory account are read here and installed again in
    // each piece, which may run on another thread.
    const CancelToken* token = current_cancel_token();
    const TimeZone* zone = installed_time_zone();
    auto account = current_statement_memory();
    tbb::parallel_for(size_t{0}, pieces, [&](size_t p) {
        CancelScope scope(token);
        TimeZoneScope zone_scope(zone);
        WorkerMemoryScope account_scope(account);
        const size_t from = p * kProbeChunkTuples;
        // The last piece may be short: 10 tuples in chunks of 4 give lengths 4, 4 and 2.
        const size_t len = std::min(kProbeChunkTuples, tuples - from);
        tops[p].emplace(k_, plan_->ascending);
        auto r = offer_all(set, cols, rows.subspan(from * width_, len * width_), first + from, *tops[p]);
        if (!r) errors[p] = r.error();
    });
    for (size_t p = 0; p < pieces; ++p) {
        if (errors[p]) return std::unexpected(std::move(*errors[p]));
        // A tuple among the first k overall is also among the first k of its piece, so merging
        // these entries loses none.
        for (auto& [keys, values] : tops[p]->take_entries()) top_->offer(std::move(keys), std::move(values));
    }
    return true;
}

void JoinLimitSink::prune_left(const JoinedRowSet& set, std::vector<uint32_t>& left, size_t width) {
    // Left tuples must span every source but the last. Before the first take there is no top_, so
    // nothing is dropped.
    if (!top_ || left_keys_ == 0 || width + 1 != width_) return;
    size_t out = 0;
    Row prefix(left_keys_);
    for (size_t t = 0; t + width <= left.size(); t += width) {
        for (size_t i = 0; i < left_keys_; ++i) {
            // The cast needs no test: left_keys_ counts only keys found to be bare columns.
            const ColumnSource& at = set.map[plan_->keys[i].as<PlanExpr::Col>()->pos];
            const uint32_t row = left[t + at.source];
            const MaterializedSource& src = set.sources[at.source];
            prefix[i] = row == kAbsentRow ? Value() : src.values[static_cast<size_t>(row) * src.width + at.offset];
        }
        if (top_->refuses_prefix(prefix)) continue;
        // Survivors are packed towards the front; `out` never passes `t`, so no unread tuple is
        // overwritten.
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
    // Index 0 is the ordinal, needed only for the sort, so copying starts at 1.
    for (const Row& r : best)
        for (size_t i = 1; i < r.size(); ++i) out.push_back(static_cast<uint32_t>(r[i].as_int()));
    return out;
}

}  // namespace sql::executor
