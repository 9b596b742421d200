// Group evaluation, aggregate calls and the partitioning of joined rows by key.
#include "sql/src/exec/agg/group.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <set>
#include <unordered_map>

#include "sql/src/exec/expr/analysis.h"
#include "sql/src/value/ops.h"
#include "sql/src/exec/cancel.h"
#include "sql/src/exec/memory.h"

namespace sql::executor {

namespace {

using P = PlanExpr;

std::unexpected<SqlError> group_eval_error(std::string m) {
    return std::unexpected(SqlError::make(SqlErrorKind::Evaluation, std::move(m)));
}

// The tuple of joined row r is w consecutive entries of the flat rows array, one row position per
// source. With three sources, row 4 is entries 12 to 14. The span points into the set and is valid
// only while set.rows stays unchanged.
std::span<const uint32_t> tuple(const JoinedRowSet& set, uint32_t r) {
    size_t w = set.sources.size();
    return std::span<const uint32_t>(set.rows).subspan(static_cast<size_t>(r) * w, w);
}

// Reads columns from the group's first row (NULL for an empty group) and evaluates every node
// with the group rules; the scalar library evaluates its arguments back through it.
class GroupEvalContext final : public EvalContext {
  public:
    // An empty group has no group[0], so first_ gets an empty tuple. Every path that reads through
    // first_ must therefore test for an empty group beforehand, as column and eval_node do.
    explicit GroupEvalContext(const GroupContext& g)
        : EvalContext(g.cols, g.params),
          g_(g),
          first_(g.cols, g.set.sources_view(), g.set.map,
                 g.group.empty() ? std::span<const uint32_t>() : tuple(g.set, g.group[0]), g.params) {
        evaluates_groups_ = true;
    }
    // Over an empty group a valid position still answers a NULL cell, while a position past the
    // map answers nullptr, so a caller can tell the two apart. The NULL is static because a
    // pointer to it is handed out.
    const Value* column(size_t i) const override {
        static const Value kNull;
        if (g_.group.empty()) return i < g_.set.map.size() ? &kNull : nullptr;
        return first_.column(i);
    }
    size_t width() const override { return g_.set.map.size(); }
    SqlResult<Value> eval_node(const PlanExpr& e) const override;

  private:
    // Held by reference, so the context must not outlive the GroupContext; eval_over_group keeps
    // it on the stack for one evaluation.
    const GroupContext& g_;
    JoinedRowContext first_;
};

// Dispatch is by the position of the alternative in the node variant, so the case numbers must
// follow the declaration order in PlanExpr. After a reordering, std::get would throw or a node
// would get the rules of another. Errors from an operand are returned at once.
SqlResult<Value> GroupEvalContext::eval_node(const PlanExpr& e) const {
    switch (e.node.index()) {
        case 0:    // Column
        case 1: {  // Col
            if (g_.group.empty()) return Value::null();
            return eval(e, first_);
        }
        case 2: return std::get<P::Literal>(e.node).value;
        case 3: {
            // The index is zero-based while the message counts from one, so index 0 with no
            // parameters reports $1.
            size_t i = std::get<P::Param>(e.node).index;
            if (i >= g_.params.size()) return group_eval_error("missing bind parameter $" + std::to_string(i + 1));
            return g_.params[i];
        }
        case 4: {
            // Both operands, always: an error on the right is reported even after a FALSE AND.
            const auto& b = std::get<P::Binary>(e.node);
            auto l = eval_node(*b.left);
            if (!l) return l;
            auto r = eval_node(*b.right);
            if (!r) return r;
            return eval_binary_op(b.op, std::move(*l), std::move(*r));
        }
        case 5: {
            const auto& u = std::get<P::Unary>(e.node);
            auto x = eval_node(*u.expr);
            if (!x) return x;
            return eval_unary_op(u.op, std::move(*x));
        }
        case 6: {
            const auto& n = std::get<P::IsNull>(e.node);
            auto x = eval_node(*n.expr);
            if (!x) return x;
            // Comparing with negated flips the answer for IS NOT NULL: a NULL operand gives true
            // != true, which is false. The result is BOOL, never NULL.
            return Value::boolean(x->is_null() != n.negated);
        }
        // The argument is not evaluated by this method: eval_aggregate_call runs it once per
        // member row, under row rules. Only the nodes above the aggregate follow group rules.
        case 7: {
            const auto& a = std::get<P::Aggregate>(e.node);
            return eval_aggregate_call(a.func, a.arg ? a.arg.get() : nullptr, a.distinct, g_);
        }
        // Passing this context on is what makes an aggregate inside a function argument work,
        // since the argument comes back to eval_node instead of being read from a single row.
        case 8: {
            const auto& f = std::get<P::Func>(e.node);
            return eval_scalar_func(f.func, f.args, *this);
        }
        case 9: {
            const auto& in = std::get<P::In>(e.node);
            auto x = eval_node(*in.expr);
            if (!x) return x;
            return in_list_test(*x, in.list, in.negated, *this);
        }
        case 10: {
            const auto& s = std::get<P::InSet>(e.node);
            auto x = eval_node(*s.expr);
            if (!x) return x;
            // The order of these tests gives the three-valued result of IN. A NULL operand is
            // unknown unless the set is empty, where IN is false and NOT IN true. A match decides
            // next; without one, a NULL in the set makes the answer NULL. For 5 NOT IN (1, NULL)
            // nothing matches and has_null gives NULL.
            if (x->is_null()) return in_set_empty(s) ? Value::boolean(s.negated) : Value::null();
            if (s.set && s.set->contains(*x)) return Value::boolean(!s.negated);
            if (s.has_null) return Value::null();
            return Value::boolean(s.negated);
        }
        // Subqueries of these two kinds must have been replaced by their results before evaluation
        // starts, so meeting one is an internal error.
        case 11:
        case 12: return group_eval_error("internal: unresolved subquery reached evaluation");
        case 13:
        case 14: {
            if (g_.group.empty()) return Value::null();
            // A correlated subquery is resolved once for the group, with outer columns taken from
            // the first member row. The resolved expression is then evaluated against that same
            // row, so both halves see the same values.
            auto row = tuple(g_.set, g_.group[0]);
            auto resolved = resolve_correlated_subqueries(g_.run, g_.cols, g_.set, row, g_.params, e);
            if (!resolved) return std::unexpected(resolved.error());
            return eval(*resolved, first_);
        }
        default:
            return std::unexpected(SqlError::make(SqlErrorKind::Unsupported,
                                                  "window function in an aggregated query (use a view or an outer query)"));
    }
}

// Must stay the same mixing as mix_key_word: BorrowedKeyColumn hashes text and blobs with that one
// and other kinds through hash_value, and equal keys have to meet on one hash. The rotation makes
// the result depend on the order of the words.
void step(uint64_t& h, uint64_t w) { h = (std::rotl(h, 5) ^ w) * 0x517cc1b727220a95ULL; }

// Trailing zeros are dropped first and an integer-valued DECIMAL goes through its integer, so that
// DECIMAL 3.00 and INT 3 meet on one word even where the mantissa has no exact double.
double decimal_as_double(Decimal d) {
    // DECIMAL 2.50 arrives as mantissa 250 at scale 2, becomes 25 at scale 1, and ends as 25 / 10
    // = 2.5. A zero mantissa runs down to scale 0, so the loop needs the scale test to stop.
    while (d.scale > 0 && d.mantissa % 10 == 0) {
        d.mantissa /= 10;
        --d.scale;
    }
    // The range test comes before the cast because the mantissa is wider than 64 bits. Within
    // range the conversion is the one hash_value applies to INT, so both give the same double.
    if (d.scale == 0 && d.mantissa >= INT64_MIN && d.mantissa <= INT64_MAX)
        return static_cast<double>(static_cast<int64_t>(d.mantissa));
    return static_cast<double>(d.mantissa) / static_cast<double>(pow10_saturating(d.scale));
}

}  // namespace

SqlResult<Value> eval_over_group(const PlanExpr& e, const GroupContext& g) {
    GroupEvalContext ctx(g);
    return ctx.eval_node(e);
}

SqlResult<Value> eval_aggregate_call(parser::AggFunc func, const PlanExpr* arg, bool distinct, const GroupContext& g) {
    using F = parser::AggFunc;
    // COUNT(*) counts member rows directly, including rows whose columns are all NULL, and gives 0
    // for an empty group. Other functions cannot run without an argument.
    if (!arg) {
        if (func == F::Count) return Value::integer(static_cast<int64_t>(g.group.size()));
        return group_eval_error("aggregate requires an argument");
    }
    // Determined once before the loop because the answer depends only on the expression, not on
    // the row.
    const bool correlated = contains_correlated_subquery(*arg);
    std::set<Value, ValueLess> seen;
    int64_t count = 0;
    SumAcc acc;
    std::optional<Value> best;
    std::vector<std::pair<Value, uint64_t>> modes;
    for (uint32_t r : g.group) {
        auto v = eval_expr_correlated(g.run, correlated, *arg, g.cols, g.set, tuple(g.set, r), g.params);
        if (!v) return std::unexpected(v.error());
        // NULL inputs are dropped before any function sees them, so COUNT(x), the AVG divisor and
        // MODE leave them out, and a group with nothing but NULLs acts like an empty one.
        if (v->is_null()) continue;
        switch (func) {
            case F::Count:
                if (!distinct || seen.insert(*v).second) ++count;
                break;
            case F::Sum:
            case F::Avg: {
                // A repeated value leaves both the sum and the count alone. AVG(DISTINCT) over 2,
                // 2, 3 therefore divides 5 by 2. The insert copies the value, which is still
                // needed for the accumulation below.
                if (distinct && !seen.insert(*v).second) break;
                auto ok = sum_accumulate(acc, *v);
                if (!ok) return std::unexpected(ok.error());
                ++count;
                break;
            }
            case F::Min:
                // Strict comparison keeps the earliest of equal values, which matters when equal
                // values differ in kind, such as INT 3 and DECIMAL 3.00. DISTINCT is not
                // consulted, since repeats cannot change a minimum or maximum.
                if (!best || v->cmp(*best) < 0) best = std::move(*v);
                break;
            case F::Max:
                if (!best || v->cmp(*best) > 0) best = std::move(*v);
                break;
            case F::Mode: {
                // A linear search over the distinct values seen so far, equal by cmp, so the cost
                // grows with rows times distinct values. The entry keeps the first representation
                // met.
                auto it = std::find_if(modes.begin(), modes.end(), [&](const auto& m) { return m.first.cmp(*v) == 0; });
                if (it == modes.end()) modes.emplace_back(std::move(*v), 1);
                else ++it->second;
                break;
            }
        }
    }
    switch (func) {
        case F::Count: return Value::integer(count);
        case F::Sum: return acc.result();
        case F::Avg: {
            // The type of the running sum selects the division. An integer sum is converted to
            // double first, so 5 over 2 rows gives 2.5 and not 2.
            if (const auto* i = std::get_if<int64_t>(&acc.sum))
                return Value::real(static_cast<double>(*i) / static_cast<double>(count));
            if (const auto* d = std::get_if<double>(&acc.sum)) return Value::real(*d / static_cast<double>(count));
            if (const auto* m = std::get_if<Decimal>(&acc.sum)) {
                // A DECIMAL average stays DECIMAL. The count enters as a DECIMAL of scale 0; if no
                // quotient scale can be derived the scale of the sum is used, and a division that
                // fails gives NULL.
                const uint32_t scale = Decimal::quotient_scale(*m, Decimal{count, 0}).value_or(m->scale);
                auto q = Decimal::div_to_scale(*m, Decimal{count, 0}, scale);
                if (!q) return Value::null();
                return Value::decimal(*q);
            }
            return Value::null();
        }
        case F::Min:
        case F::Max: return best ? std::move(*best) : Value::null();
        case F::Mode: {
            // The highest count wins and a tie goes to the smaller value, so the result does not
            // depend on row order. For 5, 3, 3, 5 both count 2 and the answer is 3. No non-NULL
            // input leaves win unset and gives NULL.
            const std::pair<Value, uint64_t>* win = nullptr;
            for (const auto& m : modes)
                if (!win || m.second > win->second || (m.second == win->second && m.first.cmp(win->first) < 0))
                    win = &m;
            return win ? win->first : Value::null();
        }
    }
    return Value::null();
}

SqlResult<Value> eval_group_item(std::span<const std::pair<PlanExpr, Value>> computed, const PlanExpr& e,
                                 const GroupContext& g) {
    // Without computed aggregates the expression is evaluated as it stands, which avoids the copy.
    // Otherwise the copy is needed because the values differ per group while e is shared by all of
    // them.
    if (computed.empty()) return eval_over_group(e, g);
    PlanExpr copy = e;
    substitute_aggregate_values(copy, computed);
    return eval_over_group(copy, g);
}

uint64_t hash_value(uint64_t h, const Value& v) {
    using K = Value::Kind;
    switch (v.kind()) {
        case K::Null: step(h, 0); break;
        case K::Bool:
            // The kind word comes before the payload so that TRUE and INT 1, which have the same
            // payload meaning, take different words.
            step(h, 1);
            step(h, v.as_bool() ? 1 : 0);
            break;
        case K::Int:
        case K::Timestamp:
        case K::Double:
        case K::Decimal: {
            step(h, 2);
            // All numeric kinds share one kind word and go through double, so INT 3 and DOUBLE 3.0
            // hash alike. Large integers can collide, as 9007199254740993 rounds to
            // 9007199254740992; the key comparison in the grouping code tells them apart.
            double d = v.kind() == K::Double    ? v.as_double()
                       : v.kind() == K::Decimal ? decimal_as_double(v.as_decimal())
                                                : static_cast<double>(v.as_int());
            // Negative zero equals zero but has other bits, and NaN has many bit patterns, so each
            // is folded to one word before mixing.
            uint64_t bits = std::isnan(d) ? 0x7ff8000000000000ULL : d == 0.0 ? 0 : std::bit_cast<uint64_t>(d);
            step(h, bits);
            break;
        }
        case K::Text:
        case K::Bytes:
            step(h, v.kind() == K::Text ? 3 : 4);
            for (unsigned char c : v.as_text()) step(h, c);
            break;
    }
    return h;
}

SqlResult<RowPartitions> partition_rows(const RunSubquery& run, const InputColumns& cols, const JoinedRowSet& set,
                                        const std::vector<PlanExpr>& keys, std::span<const Value> params) {
    const size_t w = set.sources.size();
    // A set without sources has no tuple width to divide by and counts as having no rows.
    const size_t n = w == 0 ? 0 : set.rows.size() / w;
    RowPartitions out;
    std::vector<std::vector<uint32_t>>& groups = out.groups;
    // Each group's list header and its members stay with the groups; the keys go with this call.
    const uint64_t member_bytes = n * sizeof(uint32_t);
    // The single group exists even when n is 0, so an aggregate without GROUP BY still gives a
    // row. With keys, no rows means no groups.
    if (keys.empty()) {
        if (auto m = out.held.add(sizeof(std::vector<uint32_t>) + member_bytes); !m) return std::unexpected(m.error());
        groups.emplace_back();
        groups[0].reserve(n);
        for (size_t r = 0; r < n; ++r) groups[0].push_back(static_cast<uint32_t>(r));
        return out;
    }
    if (n == 0) return out;
    // Member lists are charged once up front: each row lands in exactly one group, so their
    // entries total n however the rows are split.
    if (auto m = out.held.add(member_bytes); !m) return std::unexpected(m.error());
    std::vector<bool> correlated;
    for (const auto& k : keys) correlated.push_back(contains_correlated_subquery(k));
    std::vector<std::vector<Value>> stored;  // one key per group
    std::unordered_map<uint64_t, std::vector<size_t>> by_hash;
    // Sized before the loop and never resized, because key holds pointers into it. Each row
    // overwrites these slots, so a new group must copy its key values.
    std::vector<Value> owned(keys.size());
    std::vector<const Value*> key(keys.size());
    static const Value kNull;
    MemoryTally keys_held;
    for (size_t r = 0; r < n; ++r) {
        if (auto c = poll_cancel(); !c) return std::unexpected(c.error());
        auto row = tuple(set, static_cast<uint32_t>(r));
        uint64_t h = 0;
        for (size_t k = 0; k < keys.size(); ++k) {
            if (const auto* c = keys[k].as<P::Col>()) {
                if (c->pos >= set.map.size())
                    return group_eval_error("bound column " + std::to_string(c->pos) + " out of range");
                const ColumnSource& cs = set.map[c->pos];
                // A joined row stores a row position per source. The cell is found at position
                // times width plus offset: row 3 of a source 4 wide at offset 1 is values[13]. An
                // absent row, from the null-extended side of a join, reads as NULL.
                uint32_t at = row[cs.source];
                if (at == kAbsentRow) {
                    key[k] = &kNull;
                } else {
                    const MaterializedSource& s = set.sources[cs.source];
                    key[k] = &s.values[static_cast<size_t>(at) * s.width + cs.offset];
                }
            } else {
                auto v = eval_expr_correlated(run, correlated[k], keys[k], cols, set, row, params);
                if (!v) return std::unexpected(v.error());
                owned[k] = std::move(*v);
                key[k] = &owned[k];
            }
            h = hash_value(h, *key[k]);
        }
        // The hash only narrows the search. Groups with the same hash share a bucket, and the row
        // joins one only when every key value compares equal, NULL to NULL included.
        std::vector<size_t>& bucket = by_hash[h];
        bool placed = false;
        for (size_t gi : bucket) {
            bool same = true;
            for (size_t k = 0; k < keys.size() && same; ++k) same = stored[gi][k].cmp(*key[k]) == 0;
            if (same) {
                groups[gi].push_back(static_cast<uint32_t>(r));
                placed = true;
                break;
            }
        }
        if (placed) continue;
        // The index is taken before the push, so it names the group about to be added. stored
        // gains its entry below, and the two vectors must stay in step because gi indexes both.
        bucket.push_back(groups.size());
        groups.push_back({static_cast<uint32_t>(r)});
        std::vector<Value> copy;
        copy.reserve(keys.size());
        for (const Value* v : key) copy.push_back(*v);
        // A new group holds its key and its hash entry here, and its member list on.
        if (auto m = keys_held.add(MemoryTally::row_bytes(copy) + 64); !m) return std::unexpected(m.error());
        if (auto m = out.held.add(sizeof(std::vector<uint32_t>)); !m) return std::unexpected(m.error());
        stored.push_back(std::move(copy));
    }
    return out;
}

}  // namespace sql::executor
