/*
 * Aggregates a join while it is probed, so the joined rows are not stored. Each probe row passes
 * the filter, its key is looked up in the partition of build rows, and each build row on the chain
 * found forms a pair that feeds the aggregate states of its group. A negative chain head means no
 * match and runs through all the lookup steps. The filter, partition, groups and scratch key sit
 * in one JoinAggregation that probing writes to, so two threads must not probe through the same
 * one at once. The partition has to be complete before the first probe.
 */
#include "sql/src/exec/join/join_aggregate.h"

#include <cmath>
#include <limits>

#include "sql/src/exec/scan/filter.h"

namespace sql::executor {

namespace {

using K = Value::Kind;

// The integer slot a probe value addresses in a dense partition: INT and TIMESTAMP as they are,
// DOUBLE and DECIMAL values that are whole numbers in the INT range (the partition holds them
// the same way, so a DECIMAL 5.00 finds INT 5 here as in the hash form); nothing otherwise.
std::optional<int64_t> dense_slot_value(const Value& v) {
    switch (v.kind()) {
        case K::Int:
        case K::Timestamp: return v.as_int();
        case K::Double: {
            const double d = v.as_double();
            // As a double the upper bound rounds to 2^63, which no int64 holds, hence >=; -2^63
            // itself fits and passes. Infinities equal their own trunc, so the range tests are
            // what stop them.
            if (std::isnan(d) || d != std::trunc(d) || d >= 9223372036854775807.0 || d < -9223372036854775808.0)
                return std::nullopt;
            return static_cast<int64_t>(d);
        }
        case K::Decimal: {
            const Decimal& d = v.as_decimal();
            // 10^38 is the largest power of ten a signed 128-bit integer can hold.
            if (d.scale > 38) return std::nullopt;
            const i128 p = pow10_saturating(d.scale);
            // Mantissa 500 at scale 2 gives p = 100, remainder 0 and slot value 5; mantissa 550
            // leaves 50 and has no slot.
            if (d.mantissa % p != 0) return std::nullopt;
            const i128 q = d.mantissa / p;
            if (q > std::numeric_limits<int64_t>::max() || q < std::numeric_limits<int64_t>::min()) return std::nullopt;
            return static_cast<int64_t>(q);
        }
        default: return std::nullopt;
    }
}

int32_t dense_head(const DensePartitions& d, int64_t v) {
    // Widened before subtracting, since a large v minus a negative min can overflow 64 bits. With
    // min 10 and five slots, 12 reads slot 2, while 9 and 15 give -1.
    const i128 slot = static_cast<i128>(v) - d.min;
    if (slot < 0 || slot >= static_cast<i128>(d.first.size())) return -1;
    return d.first[static_cast<size_t>(slot)];
}

}  // namespace

uint32_t JoinAggregation::add_group(std::vector<Value> key) {
    groups.push_back(ScanGroup{std::move(key), initial_group_states(items)});
    return static_cast<uint32_t>(groups.size() - 1);
}

// Inverts build_columns into a table indexed by combined position, with -1 where no build column
// is kept. For width 5 and pairs (3,0) and (4,1) it becomes -1, -1, -1, 0, 1. Call it again
// whenever build_columns changes.
void JoinAggregation::set_build_columns(size_t combined_width) {
    build_source.assign(combined_width, -1);
    for (const auto& [dst, src] : build_columns)
        if (dst < combined_width) build_source[dst] = static_cast<int64_t>(src);
}

SqlResult<int32_t> find_join_chain(const KeyPartitions& partition, const std::vector<PlanExpr>& probe_keys,
                                   const InputColumns& probe_scope, std::span<const Value> probe_row,
                                   std::span<const Value> params) {
    OwnedRowContext ctx(probe_scope, probe_row, params);
    if (const auto* d = std::get_if<DensePartitions>(&partition)) {
        if (probe_keys.empty()) return -1;
        auto v = eval(probe_keys[0], ctx);
        if (!v) return std::unexpected(v.error());
        auto k = dense_slot_value(*v);
        return k ? dense_head(*d, *k) : -1;
    }
    const auto& h = std::get<HashPartitions>(partition);
    auto key = row_key(probe_keys, ctx);
    if (!key) return std::unexpected(key.error());
    // A NULL or NaN key part equals nothing, so the row has no match; this is not an error.
    if (!*key) return -1;
    auto it = h.chains.find(**key);
    return it == h.chains.end() ? -1 : it->second.first;
}

SqlResult<int32_t> join_chain_head(const JoinAggregation& agg, std::span<const Value> probe_row) {
    const auto* dense = std::get_if<DensePartitions>(&agg.partition);
    // An INT read straight from the row needs no evaluation context. NULL, DOUBLE and other kinds
    // take the general lookup, which converts or rejects them.
    if (dense && agg.probe_key_column && *agg.probe_key_column < probe_row.size() &&
        probe_row[*agg.probe_key_column].kind() == K::Int)
        return dense_head(*dense, probe_row[*agg.probe_key_column].as_int());
    return find_join_chain(agg.partition, agg.probe_keys, agg.probe_scope, probe_row, agg.params);
}

// Returns true also for rows that are filtered out or find no match; failures come back as errors.
// An error midway leaves the pairs already accumulated in the groups.
SqlResult<bool> probe_and_aggregate_row(JoinAggregation& agg, std::span<const Value> probe_row) {
    if (agg.compiled_filter) {
        auto r = CompiledFilter::eval_comparisons(*agg.compiled_filter, probe_row);
        if (!r) return std::unexpected(r.error());
        if (!*r) return true;
    } else if (agg.where) {
        auto v = eval_expr(*agg.where, agg.probe_scope, probe_row, agg.params);
        if (!v) return std::unexpected(v.error());
        // A NULL condition is not a Bool, so it drops the row just as false does.
        if (v->kind() != K::Bool || !v->as_bool()) return true;
    }
    auto head = join_chain_head(agg, probe_row);
    if (!head) return std::unexpected(head.error());
    int32_t r = *head;
    if (r < 0) return true;
    const auto* dense = std::get_if<DensePartitions>(&agg.partition);
    const std::vector<int32_t>& next =
        dense ? dense->next : std::get<HashPartitions>(agg.partition).next;
    static const Value kNull;
    JoinPairRow pair(agg);
    pair.set_probe(probe_row);
    // Follows the chain by build row index: head 4 with next[4] = 7 and next[7] = -1 visits rows 4
    // and 7.
    for (; r >= 0; r = next[static_cast<size_t>(r)]) {
        pair.set_build(static_cast<size_t>(r));
        // Without GROUP BY every pair goes to group 0, which must exist before the first match
        // because nothing here adds it.
        uint32_t g = 0;
        if (!agg.group_by.empty()) {
            agg.scratch_key.clear();
            for (const PlanExpr& e : agg.group_by) {
                if (const auto* c = e.as<PlanExpr::Col>(); c && c->pos < pair.width()) {
                    agg.scratch_key.push_back(*pair.column(c->pos));
                    continue;
                }
                auto v = eval(e, pair);
                if (!v) return std::unexpected(v.error());
                agg.scratch_key.push_back(std::move(*v));
            }
            g = find_or_add_group(agg.evaluated_keys, agg.groups, agg.items, agg.scratch_key);
        }
        // Taken after the group lookup and anew for each pair, because adding a group can
        // reallocate the vector and leave an older reference dangling.
        std::vector<AggState>& states = agg.groups[g].states;
        for (size_t i = 0; i < agg.items.size(); ++i) {
            const AggItem& it = agg.items[i];
            if (it.kind == AggItem::Kind::KeyRef) continue;
            if (!it.arg) {
                if (auto a = accumulate_stream_aggregate(states[i], kNull); !a) return std::unexpected(a.error());
                continue;
            }
            if (const auto* c = it.arg->as<PlanExpr::Col>(); c && c->pos < pair.width()) {
                if (auto a = accumulate_stream_aggregate(states[i], *pair.column(c->pos)); !a)
                    return std::unexpected(a.error());
                continue;
            }
            // The sum of two INT columns of the pair that stays in range, as the evaluator gives it;
            // anything else (other kinds, an overflow) goes through the evaluator.
            if (const auto* b = it.arg->as<PlanExpr::Binary>(); b && b->op == parser::BinOp::Add) {
                const auto* l = b->left->as<PlanExpr::Col>();
                // Within this block r is the right operand and hides the chain position the loop
                // advances.
                const auto* r = b->right->as<PlanExpr::Col>();
                if (l && r && l->pos < pair.width() && r->pos < pair.width()) {
                    const Value* x = pair.column(l->pos);
                    const Value* y = pair.column(r->pos);
                    int64_t sum = 0;
                    if (x->kind() == K::Int && y->kind() == K::Int &&
                        !__builtin_add_overflow(x->as_int(), y->as_int(), &sum)) {
                        if (auto a = accumulate_stream_aggregate(states[i], Value::integer(sum)); !a)
                            return std::unexpected(a.error());
                        continue;
                    }
                }
            }
            auto v = eval(*it.arg, pair);
            if (!v) return std::unexpected(v.error());
            if (auto a = accumulate_stream_aggregate(states[i], *v); !a) return std::unexpected(a.error());
        }
    }
    return true;
}

}  // namespace sql::executor
