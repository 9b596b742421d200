// Join key partitions, probing and their parallel forms.
#include "sql/src/value/time_zone.h"
#include "sql/src/exec/join/join.h"

#include "sql/src/exec/memory.h"
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>

#include "sql/src/exec/expr/analysis.h"
#include "sql/src/exec/join/join_build.h"
#include "sql/src/exec/expr/names.h"
#include "sql/src/exec/cancel.h"

namespace sql::executor {

namespace {

using K = Value::Kind;

// Folds the high bits into the low ones around a multiplication, so that neighbouring keys spread
// over the hash table. The mapping is fixed, so equal inputs give equal hashes.
size_t mix(size_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

// The floor of the double a number compares as (Value::cmp), saturated to 64 bits: numbers equal
// under Value::cmp, exact or through doubles, share it, so it can serve as their hash.
int64_t numeric_floor(const Value& v) {
    double d = v.kind() == K::Double    ? v.as_double()
               : v.kind() == K::Decimal ? v.as_decimal().to_f64()
                                        : static_cast<double>(v.as_int());
    double f = std::floor(d);
    // The literal rounds to 2^63 as a double, which int64_t cannot hold, so equality must saturate
    // too. The lower bound -2^63 is exact and fits, hence the strict comparison below. A NaN would
    // pass both tests into an undefined cast; group_key turns NaN away before calling.
    if (f >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (f < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(f);
}

// The integer a dense key stands for: INT and TIMESTAMP, and DOUBLE or DECIMAL values that are
// whole numbers (a DOUBLE below 2^53) in the INT range (so a DECIMAL 5.00 finds INT 5 here as in
// the hash form).
// Nothing for any other value; `abandon` is set for values that rule the dense form out.
std::optional<int64_t> dense_int(const Value& v, bool& abandon) {
    switch (v.kind()) {
        // A NULL has no slot but leaves `abandon` alone, so a key column with NULLs can still take
        // the dense form.
        case K::Null: return std::nullopt;
        case K::Int:
        case K::Timestamp: return v.as_int();
        case K::Double: {
            double d = v.as_double();
            // From 2^53 on a DOUBLE equals several integers (through doubles); it has no one slot.
            if (std::isnan(d) || std::fabs(d) >= 9007199254740992.0 || d != std::trunc(d)) break;
            return static_cast<int64_t>(d);
        }
        case K::Decimal: {
            const Decimal& d = v.as_decimal();
            // Mantissa 500 at scale 2 is divisible by 100 and gives the integer 5; mantissa 505
            // leaves a remainder and rules the dense form out. The quotient is range-checked in
            // 128 bits before it is narrowed.
            i128 p = pow10_saturating(d.scale);
            if (d.scale > 38 || d.mantissa % p != 0) break;
            i128 q = d.mantissa / p;
            if (q > std::numeric_limits<int64_t>::max() || q < std::numeric_limits<int64_t>::min()) break;
            return static_cast<int64_t>(q);
        }
        default: break;
    }
    // Reached by TEXT, BOOL and BYTES, by fractions and NaN, and by numbers too large for one
    // slot.
    abandon = true;
    return std::nullopt;
}

// Evaluates fn(i) for i in [0, n) into out[i]; in parallel from kParallelRows on. The first
// error recorded by any piece is returned.
template <class T, class F>
SqlResult<void> evaluate_all(size_t n, std::vector<T>& out, F fn) {
    // Sized before any work starts: the parallel pieces write to different elements of a vector
    // that no longer grows, so they need no lock for results.
    out.assign(n, T{});
    if (n < kParallelRows) {
        for (size_t i = 0; i < n; ++i) {
            if (auto c = poll_cancel(); !c) return std::unexpected(c.error());
            auto r = fn(i);
            if (!r) return std::unexpected(r.error());
            out[i] = std::move(*r);
        }
        return {};
    }
    std::mutex mu;
    std::optional<std::pair<size_t, SqlError>> first_error;
    // These three are read on the calling thread and installed again inside each piece, because a
    // piece may run on a worker thread where they are not set.
    const CancelToken* token = current_cancel_token();
    const TimeZone* zone = installed_time_zone();
    auto account = executor::current_statement_memory();
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& range) {
        CancelScope scope(token);
        TimeZoneScope zone_scope(zone);
        executor::WorkerMemoryScope account_scope(account);
        for (size_t i = range.begin(); i < range.end(); ++i) {
            auto r = fn(i);
            if (!r) {
                std::lock_guard lock(mu);
                // The lowest failing row wins, as in a sequential run.
                if (!first_error || i < first_error->first) first_error.emplace(i, r.error());
                // Ends this piece alone; the others run on. Each piece stops at its own first
                // failure, so the smallest index recorded is the lowest failing row overall.
                return;
            }
            out[i] = std::move(*r);
        }
    });
    if (first_error) return std::unexpected(first_error->second);
    return {};
}

}  // namespace

// Callers get the same empty result for NULL and for a value that is not a whole number; the
// distinction carried by `abandon` is dropped.
std::optional<int64_t> whole_number(const Value& v) {
    bool ignored = false;
    return dense_int(v, ignored);
}

// Compares the values, not the hashes, so INT 5 equals DECIMAL 5.00. This requires group_key to
// give values that are equal under cmp the same hash; otherwise the lookup would look in the wrong
// bucket.
bool RowKey::operator==(const RowKey& o) const {
    if (parts.size() != o.parts.size()) return false;
    for (size_t i = 0; i < parts.size(); ++i)
        if (parts[i].value.cmp(o.parts[i].value) != 0) return false;
    return true;
}

// Adds the source's columns to the end of `map` and leaves `rows` alone. The tuples there still
// have one id per earlier source until the caller replaces them, as join_rows does at its end.
void push_join_source(JoinedRowSet& set, MaterializedSource source) {
    uint32_t n = static_cast<uint32_t>(set.sources.size());
    for (size_t c = 0; c < source.width; ++c) set.map.push_back(ColumnSource{n, static_cast<uint32_t>(c)});
    set.sources.push_back(std::move(source));
    // The views are rebuilt for all sources, since growing `sources` can move its elements.
    set.views.clear();
    for (const auto& s : set.sources) set.views.push_back(JoinedSource{s.values, s.width});
}

// Gives nothing for NULL and NaN, which therefore match no row in a join. The multiples of 3 with
// different offsets keep numbers, TEXT and BYTES apart before mixing.
std::optional<GroupKey> group_key(const Value& v) {
    switch (v.kind()) {
        case K::Null: return std::nullopt;
        case K::Double:
            if (std::isnan(v.as_double())) return std::nullopt;
            [[fallthrough]];
        case K::Int:
        case K::Timestamp:
        // INT 5, DOUBLE 5.0 and DECIMAL 5.00 share the floor 5 and thus mix(16). DOUBLE 5.5 gets
        // the same hash but is told apart by RowKey's comparison. A change that hashed exact
        // values per kind would lose matches between kinds.
        case K::Decimal: return GroupKey{v, mix(static_cast<size_t>(numeric_floor(v)) * 3 + 1)};
        case K::Bool: return GroupKey{v, mix(v.as_bool() ? 7 : 5)};
        case K::Text: return GroupKey{v, mix(std::hash<std::string>()(v.as_text()) * 3 + 2)};
        case K::Bytes: return GroupKey{v, mix(std::hash<std::string>()(v.as_bytes()) * 3)};
    }
    return std::nullopt;
}

SqlResult<std::optional<RowKey>> row_key(const std::vector<PlanExpr>& keys, const EvalContext& ctx) {
    RowKey k;
    k.parts.reserve(keys.size());
    bool missing = false;
    for (const auto& e : keys) {
        auto v = eval(e, ctx);
        if (!v) return std::unexpected(v.error());
        // Later keys are still evaluated after a missing one, so an error in them is reported
        // whether or not an earlier key was NULL.
        if (missing) continue;
        auto g = group_key(*v);
        if (!g) {
            missing = true;
            continue;
        }
        // The running hash is multiplied before the next part is added, so the order of the parts
        // matters: (1, 2) and (2, 1) normally differ.
        k.hash = mix(k.hash * 31 + g->hash);
        k.parts.push_back(std::move(*g));
    }
    if (missing) return std::optional<RowKey>();
    return std::optional<RowKey>(std::move(k));
}

namespace {

// A flat row buffer as the partition step reads it: every index below size() holds a row.
struct FlatRows {
    const MaterializedSource& source;
    size_t size() const { return source.rows; }
    size_t count() const { return source.rows; }
    bool holds(size_t) const { return true; }
    // Returns a reference straight into the buffer; the scratch parameter exists so that both row
    // adapters have the same interface.
    const Value& cell(size_t i, size_t c, Value&) const { return source.values[i * source.width + c]; }
    std::span<const Value> row(size_t i, std::vector<Value>&) const {
        return std::span<const Value>(source.values.data() + i * source.width, source.width);
    }
    size_t width() const { return source.width; }
};

// The build rows of the fused join: indexes that hold no row read as rows without a key.
struct BlockRows {
    const BuildRows& source;
    // The upper bound of the indexes, which can exceed count() when some indexes hold no row.
    // Arrays addressed by row index are sized by this, capacities and budgets by count().
    size_t size() const { return source.index_end(); }
    size_t count() const { return source.count(); }
    bool holds(size_t i) const { return source.holds(i); }
    const Value& cell(size_t i, size_t c, Value& scratch) const { return source.cell(i, c, scratch); }
    std::span<const Value> row(size_t i, std::vector<Value>& scratch) const {
        // The returned span lies over `scratch`, so it is valid until that vector is changed or
        // destroyed.
        source.row_values(i, scratch);
        return scratch;
    }
    size_t width() const { return source.width(); }
};

// Builds chains of row indexes that share a key, ended by -1. A single key first tries the dense
// form, an array indexed by key minus minimum, and falls back to hashing; several keys go straight
// to hashing. Rows without a key get no chain. Row indexes are stored as int32_t, so they have to
// fit it.
template <class Rows>
SqlResult<KeyPartitions> partition_rows(const std::vector<PlanExpr>& keys, const InputColumns& cols,
                                        std::span<const Value> params, const Rows& source) {
    static const Value kNoKey;
    const size_t r = source.size();
    if (keys.size() == 1) {
        // A plain column key is read where it lies in the rows; any other key is evaluated once
        // per row (in parallel from kParallelRows rows) into `computed`. Either way no other
        // per-row copy is made beside the partition arrays.
        std::vector<Value> computed;
        const auto* col = keys[0].as<PlanExpr::Col>();
        // A position outside the row's width is not read in place; such a key goes through eval
        // like any other expression.
        const bool in_place = col && col->pos < source.width();
        if (!in_place) {
            auto ok = evaluate_all(r, computed, [&](size_t i) -> SqlResult<Value> {
                if (!source.holds(i)) return Value();
                std::vector<Value> scratch;
                OwnedRowContext ctx(cols, source.row(i, scratch), params);
                return eval(keys[0], ctx);
            });
            if (!ok) return std::unexpected(ok.error());
        }
        // One buffer shared by the calls of `key_at`: a returned reference may lie in it, so it
        // must be used before the next call.
        Value scratch;
        auto key_at = [&](size_t i) -> const Value& {
            if (!in_place) return computed[i];
            return source.holds(i) ? source.cell(i, col->pos, scratch) : kNoKey;
        };
        bool abandon = false;
        int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
        bool any = false;
        // First pass: finds the smallest and largest key and stops at the first value that rules
        // the dense form out. Nothing is allocated until the range is known.
        for (size_t i = 0; i < r && !abandon; ++i) {
            if (auto k = dense_int(key_at(i), abandon)) {
                any = true;
                lo = std::min(lo, *k);
                hi = std::max(hi, *k);
            }
        }
        if (!abandon) {
            // The difference is taken in 128 bits because hi - lo can overflow int64_t when keys
            // lie near both ends. Keys 10, 12 and 15 give a range of 6, slots 0 to 5.
            u128 range = any ? static_cast<u128>(static_cast<i128>(hi) - lo) + 1 : 0;
            // Bounds the slot array by the number of rows: 1000 rows allow 16000 + 65536 = 81536
            // slots. Sparser keys are hashed, so two distant values cannot demand a huge array.
            if (range <= static_cast<u128>(16) * source.count() + 65536) {
                DensePartitions d;
                // If no row has a key, `first` stays empty and the slot test of the probe fails
                // for every key.
                d.min = any ? lo : 0;
                d.first.assign(static_cast<size_t>(range), -1);
                d.next.assign(r, -1);
                // Linked from the last row back, so every chain runs in row order.
                for (size_t n = r; n-- > 0;) {
                    bool ignored = false;
                    auto k = dense_int(key_at(n), ignored);
                    if (!k) continue;
                    size_t slot = static_cast<size_t>(static_cast<u128>(static_cast<i128>(*k) - d.min));
                    // Puts row n in front of the chain. If rows 1 and 4 share a key, row 4 is
                    // linked first with next[4] = -1, then row 1 sets next[1] = 4 and becomes the
                    // head.
                    d.next[n] = d.first[slot];
                    d.first[slot] = static_cast<int32_t>(n);
                }
                return KeyPartitions(std::move(d));
            }
        }
        HashPartitions h;
        h.next.assign(r, -1);
        h.chains.reserve(source.count());
        for (size_t n = 0; n < r; ++n) {
            auto g = group_key(key_at(n));
            if (!g) continue;
            RowKey k;
            // The probe computes the hash of a single key by this same formula; changing one
            // without the other makes lookups miss.
            k.hash = mix(g->hash);
            k.parts.push_back(std::move(*g));
            // The pair holds the first and the last row of the chain. Keeping the last lets a row
            // be appended without walking: rows 0, 3 and 5 with one key go from (0,0) to (0,3) to
            // (0,5), with next[0] = 3 and next[3] = 5.
            auto [it, fresh] = h.chains.try_emplace(std::move(k), static_cast<int32_t>(n), static_cast<int32_t>(n));
            if (!fresh) {
                h.next[static_cast<size_t>(it->second.second)] = static_cast<int32_t>(n);
                it->second.second = static_cast<int32_t>(n);
            }
        }
        return KeyPartitions(std::move(h));
    }
    // Several keys: evaluated in parallel (from kParallelRows rows), chained in row order.
    std::vector<std::optional<RowKey>> row_keys;
    auto ok = evaluate_all(r, row_keys, [&](size_t i) -> SqlResult<std::optional<RowKey>> {
        // An index that holds no row gets an empty key, just like a row with a NULL key part, and
        // is skipped when the chains are built.
        if (!source.holds(i)) return std::optional<RowKey>();
        std::vector<Value> scratch;
        OwnedRowContext ctx(cols, source.row(i, scratch), params);
        return row_key(keys, ctx);
    });
    if (!ok) return std::unexpected(ok.error());
    HashPartitions h;
    h.next.assign(r, -1);
    h.chains.reserve(source.count());
    // The chaining is sequential, since it changes one shared map and must append in rising row
    // order.
    for (size_t n = 0; n < r; ++n) {
        if (!row_keys[n]) continue;
        auto [it, fresh] = h.chains.try_emplace(std::move(*row_keys[n]), static_cast<int32_t>(n), static_cast<int32_t>(n));
        if (!fresh) {
            h.next[static_cast<size_t>(it->second.second)] = static_cast<int32_t>(n);
            it->second.second = static_cast<int32_t>(n);
        }
    }
    return KeyPartitions(std::move(h));
}

}  // namespace

SqlResult<KeyPartitions> group_rows_by_key(const std::vector<PlanExpr>& keys, const InputColumns& cols,
                                           std::span<const Value> params, const MaterializedSource& source) {
    return partition_rows(keys, cols, params, FlatRows{source});
}

SqlResult<KeyPartitions> group_rows_by_key(const std::vector<PlanExpr>& keys, const InputColumns& cols,
                                           std::span<const Value> params, const BuildRows& source) {
    return partition_rows(keys, cols, params, BlockRows{source});
}

// Reads `batch` as consecutive tuples of w row ids, one per outer source, and writes tuples of w +
// 1 ids with the inner row last. Matches follow the order of the outer tuples and, within one, the
// order of the chain.
SqlResult<ProbeResult> probe_join_rows(const ProbeJob& job, std::span<const uint32_t> batch) {
    const size_t w = job.outer->sources.size();
    ProbeResult out;
    if (job.track_matched) out.matched.assign(job.inner_rows, false);
    // With w = 0 the loop below would advance by nothing and not end.
    if (w == 0) return out;
    std::vector<uint32_t> combined(w + 1);
    for (size_t t = 0; t + w <= batch.size(); t += w) {
        if (auto c = poll_cancel(); !c) return std::unexpected(c.error());
        std::span<const uint32_t> tuple = batch.subspan(t, w);
        JoinedRowContext octx(*job.outer_cols, job.outer->sources_view(), job.outer->map, tuple, job.params);
        int32_t o = -1;
        const std::vector<int32_t>* next = nullptr;
        if (const auto* d = std::get_if<DensePartitions>(job.partitions)) {
            next = &d->next;
            // The dense form is built for a single key, so the first outer key is the whole key.
            auto v = eval(job.outer_keys[0], octx);
            if (!v) return std::unexpected(v.error());
            // On the probe side a value that is not a whole number does not rule anything out; the
            // tuple just finds no chain.
            bool ignored = false;
            if (auto k = dense_int(*v, ignored)) {
                // Subtracted in 128 bits, as a probe key may lie anywhere in the int64_t range.
                // With min 10 and six slots, key 12 reads slot 2, while 9 gives -1 and 16 gives 6,
                // both outside.
                i128 slot = static_cast<i128>(*k) - d->min;
                if (slot >= 0 && slot < static_cast<i128>(d->first.size())) o = d->first[static_cast<size_t>(slot)];
            }
        } else {
            const auto& h = std::get<HashPartitions>(*job.partitions);
            next = &h.next;
            auto k = row_key(job.outer_keys, octx);
            if (!k) return std::unexpected(k.error());
            if (*k) {
                // Brings the hash into the form that partition_rows stores for a single key, mix
                // over the part's hash.
                if (job.outer_keys.size() == 1) (*k)->hash = mix((*k)->parts[0].hash);
                auto it = h.chains.find(**k);
                if (it != h.chains.end()) o = it->second.first;
            }
        }
        bool any = false;
        // The outer ids stay fixed for the whole chain; just the last position changes per
        // candidate.
        std::copy(tuple.begin(), tuple.end(), combined.begin());
        while (o != -1) {
            if (auto c = poll_cancel(); !c) return std::unexpected(c.error());
            int32_t after = (*next)[static_cast<size_t>(o)];
            combined[w] = static_cast<uint32_t>(o);
            bool match = true;
            if (job.residual) {
                JoinedRowContext cctx(*job.combined_cols, job.combined->sources_view(), job.combined->map, combined,
                                      job.params);
                auto v = eval(*job.residual, cctx);
                if (!v) return std::unexpected(v.error());
                // A residual that yields NULL or a value that is not BOOL rejects the pair, as
                // FALSE does.
                match = v->kind() == Value::Kind::Bool && v->as_bool();
            }
            if (match) {
                any = true;
                if (job.track_matched && static_cast<size_t>(o) < out.matched.size()) out.matched[static_cast<size_t>(o)] = true;
                out.rows.insert(out.rows.end(), combined.begin(), combined.end());
                // The limit counts row ids, not tuples: a match of w outer sources adds w + 1.
                if (out.rows.size() > job.row_id_limit) return std::unexpected(statement_memory_error());
            }
            o = after;
        }
        // `any` is set after the residual, so an outer tuple whose key found rows but whose
        // residual rejected them all is kept here too, with kAbsentRow for the inner side.
        if (!any && job.keep_unmatched) {
            out.rows.insert(out.rows.end(), tuple.begin(), tuple.end());
            out.rows.push_back(kAbsentRow);
        }
    }
    return out;
}

// Splits a large batch into chunks of whole tuples, probes them in parallel and joins the results
// in chunk order, so the rows come out in the same order as from one sequential probe.
SqlResult<ProbeResult> probe_join_rows_chunked(const ProbeJob& job, std::span<const uint32_t> batch) {
    const size_t w = std::max<size_t>(job.outer->sources.size(), 1);
    const size_t tuples = batch.size() / w;
    if (tuples < kParallelRows) return probe_join_rows(job, batch);
    // Rounds up, so a remainder of tuples gets a chunk of its own; the min below shortens that
    // last one.
    const size_t chunks = (tuples + kProbeChunkTuples - 1) / kProbeChunkTuples;
    std::vector<std::optional<SqlResult<ProbeResult>>> parts(chunks);
    // The workers look at the statement's cancel token as its own thread does.
    const CancelToken* token = current_cancel_token();
    const TimeZone* zone = installed_time_zone();
    auto account = executor::current_statement_memory();
    tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
        CancelScope scope(token);
        TimeZoneScope zone_scope(zone);
        executor::WorkerMemoryScope account_scope(account);
        size_t from = c * kProbeChunkTuples * w;
        size_t len = std::min(kProbeChunkTuples * w, tuples * w - from);
        // Each chunk writes its own element of `parts`, which needs no lock.
        parts[c] = probe_join_rows(job, batch.subspan(from, len));
    });
    ProbeResult out;
    if (job.track_matched) out.matched.assign(job.inner_rows, false);
    size_t total = 0;
    for (auto& p : parts) {
        // Here *p is the chunk's result, tested for success, and **p is its value. The sum is
        // taken first because chunks that each stay within the limit can exceed it together.
        if (*p) total += (**p).rows.size();
    }
    for (auto& p : parts) {
        if (!*p) return std::unexpected(p->error());  // the first failing chunk in order
        if (total > job.row_id_limit) return std::unexpected(statement_memory_error());
        ProbeResult& r = **p;
        out.rows.insert(out.rows.end(), r.rows.begin(), r.rows.end());
        r.rows = {};
        // An inner row counts as matched if any chunk matched it, so the flags are combined rather
        // than overwritten.
        for (size_t i = 0; i < r.matched.size(); ++i)
            if (r.matched[i]) out.matched[i] = true;
    }
    return out;
}

namespace {

bool join_is_true(const Value& v) { return v.kind() == Value::Kind::Bool && v.as_bool(); }

// Whether every column `e` reads resolves in `mine` and none in `other` (at least one column).
bool reads_only(const PlanExpr& e, const InputColumns& mine, const InputColumns& other) {
    // A key is evaluated per row of its own side, not per pair of rows, so expressions containing
    // any of these stay in the residual.
    if (contains_subquery(e) || contains_window_call(e) || contains_volatile(e)) return false;
    // The expression is wrapped in a SELECT with a single item because the column collector takes
    // a statement.
    parser::SelectStmt probe;
    parser::SelectItem item;
    item.expr = e;
    probe.projection.push_back(std::move(item));
    UsedColumns refs = collect_used_column_names(probe);
    // A constant side reads no column and cannot be a key; `a.x = 5` therefore goes to the
    // residual.
    if (refs.names.empty() || refs.all) return false;
    for (const auto& [q, name] : refs.names) {
        if (!resolve_column(mine, q, name)) return false;
        // A name that also resolves on the other side is ambiguous, so the equality is not used as
        // a key.
        if (resolve_column(other, q, name)) return false;
    }
    return true;
}

}  // namespace

// Flattens nested ANDs from left to right; any other node, an OR included, stays one conjunct. The
// pointers refer into `e`, which has to outlive `out`.
void and_conjuncts(const PlanExpr& e, std::vector<const PlanExpr*>& out) {
    if (const auto* b = e.as<PlanExpr::Binary>(); b && b->op == parser::BinOp::And) {
        and_conjuncts(*b->left, out);
        and_conjuncts(*b->right, out);
        return;
    }
    out.push_back(&e);
}

EquiKeys extract_equi_keys(const PlanExpr& on, const InputColumns& left, const InputColumns& right) {
    EquiKeys out;
    std::vector<const PlanExpr*> conjuncts;
    and_conjuncts(on, conjuncts);
    for (const PlanExpr* c : conjuncts) {
        const auto* b = c->as<PlanExpr::Binary>();
        const PlanExpr *l = nullptr, *r = nullptr;
        if (b && b->op == parser::BinOp::Eq) {
            if (reads_only(*b->left, left, right) && reads_only(*b->right, right, left)) {
                l = &*b->left;
                r = &*b->right;
            } else if (reads_only(*b->right, left, right) && reads_only(*b->left, right, left)) {
                l = &*b->right;
                r = &*b->left;
            }
        }
        if (l) {
            auto lb = bind_expr(*l, left);
            auto rb = bind_expr(*r, right);
            // All three lists grow together, and just when both sides bind. Otherwise the conjunct
            // falls through to the residual and no condition is lost.
            if (lb && rb) {
                out.left.push_back(std::move(*lb));
                out.right.push_back(std::move(*rb));
                out.right_unbound.push_back(*r);
                continue;
            }
        }
        out.residual = out.residual ? PlanExpr::binary(parser::BinOp::And, std::move(*out.residual), *c) : *c;
    }
    return out;
}

// Joins `right` to the tuples of `set` and replaces its row index. Equality keys lead to a
// partitioned probe, otherwise each pair is tested against the whole ON condition. Unmatched right
// rows come last. With a sink, joined rows are handed over in batches and the index becomes what
// the sink kept.
SqlResult<void> join_rows(JoinedRowSet& set, InputColumns& cols, const InputColumns& right_cols,
                          MaterializedSource right, const parser::Join& j, const EquiKeys& keys,
                          std::span<const Value> params, bool nested_loop, JoinedRowSink* sink) {
    // The number of ids per existing tuple. This, the row count of `right` and the left columns
    // are taken before push_join_source and the growth of `cols` change or move them.
    const size_t stride = set.sources.size();
    const size_t right_rows = right.rows;
    const InputColumns left_cols = cols;
    for (const auto& c : right_cols) cols.push_back(c);
    const size_t left_width = set.map.size();
    push_join_source(set, std::move(right));
    const bool left_outer = j.kind == parser::JoinKind::Left || j.kind == parser::JoinKind::Full;
    const bool right_outer = j.kind == parser::JoinKind::Right || j.kind == parser::JoinKind::Full;

    std::vector<uint32_t> out;
    std::vector<bool> right_matched(right_rows, false);
    // The index may take what the statement's holders leave of the bound, the index it replaces
    // included (that one goes once this one is built).
    const size_t row_id_limit = statement_row_ids_left() + set.rows.size();
    // With a sink the joined rows leave `out` a batch at a time; `done` once it needs no more.
    bool done = false;
    auto flush = [&](bool always) -> SqlResult<void> {
        // The size test counts ids, so the tuple count is multiplied by the new width. Without a
        // sink nothing is flushed and `out` collects the whole result.
        if (!sink || done || (!always && out.size() < kSinkBatchTuples * (stride + 1))) return {};
        auto more = sink->take(set, cols, out);
        if (!more) return std::unexpected(more.error());
        done = !*more;
        out.clear();
        return {};
    };
    if (!keys.left.empty() && !nested_loop) {
        std::optional<PlanExpr> bound_residual;
        if (keys.residual) {
            // The residual may read both sides, so it is bound against the combined columns.
            auto b = bind_expr(*keys.residual, cols);
            if (!b) return std::unexpected(b.error());
            bound_residual = std::move(*b);
        }
        // Reads the right rows from their new place in `set`, as `right` has been moved from. The
        // chain indexes are positions in this source.
        auto partitions = group_rows_by_key(keys.right, right_cols, params, set.sources.back());
        if (!partitions) return std::unexpected(partitions.error());
        // The earlier sources alone, over the same rows.
        JoinedRowSet outer;
        // Sets the source count alone, which the probe takes as its tuple width; the elements stay
        // empty, and the values are reached through the views.
        outer.sources.resize(stride);
        outer.views.assign(set.views.begin(), set.views.begin() + static_cast<ptrdiff_t>(stride));
        outer.map.assign(set.map.begin(), set.map.begin() + static_cast<ptrdiff_t>(left_width));
        ProbeJob job;
        job.outer = &outer;
        job.outer_cols = &left_cols;
        job.outer_keys = keys.left;
        job.partitions = &*partitions;
        job.combined = &set;
        job.combined_cols = &cols;
        job.residual = bound_residual ? &*bound_residual : nullptr;
        job.keep_unmatched = left_outer;
        job.track_matched = right_outer;
        job.inner_rows = right_rows;
        job.params = params;
        job.row_id_limit = row_id_limit;
        // Without a sink (or with the unmatched rows of the new source to find) one probe of
        // every tuple; with one, a batch of left tuples at a time until the sink has enough.
        // The first batch is small (a LIMIT may need only its first rows); the next ones follow
        // the rows each left tuple has joined so far, so that one batch's rows stay near
        // kSinkBatchTuples tuples of the new width.
        const bool batched = sink && !right_outer;
        size_t batch = batched ? size_t{64} * stride : set.rows.size();
        size_t probed_tuples = 0, joined_ids = 0;
        for (size_t from = 0; from < set.rows.size() && !done; from += batch) {
            if (batched) {
                // Taken anew for each batch, since the memory held by the statement can change
                // while the sink takes rows.
                job.row_id_limit = statement_row_ids_left();
                if (probed_tuples > 0) {
                    // Ids produced per left tuple so far. If 64 tuples of one source gave 640 ids,
                    // this is 10 and the next batch has kSinkBatchTuples * 2 / 10 tuples, within
                    // the clamp. The lower bound of 1 prevents a division by zero when nothing has
                    // matched yet.
                    const size_t per_tuple = std::max<size_t>(joined_ids / probed_tuples, 1);
                    batch = std::clamp<size_t>(kSinkBatchTuples * (stride + 1) / per_tuple, 16, kSinkBatchTuples) * stride;
                }
            }
            const size_t len = std::min(batch, set.rows.size() - from);
            std::span<const uint32_t> piece = std::span<const uint32_t>(set.rows).subspan(from, len);
            std::vector<uint32_t> pruned;
            if (batched) {
                // The sink prunes a copy, so the index that the loop is stepping through stays
                // unchanged. `from` advances by the unpruned batch, while the statistics below
                // count the tuples left after pruning.
                pruned.assign(piece.begin(), piece.end());
                sink->prune_left(set, pruned, stride);
                piece = pruned;
            }
            auto probed = probe_join_rows_chunked(job, piece);
            if (!probed) return std::unexpected(probed.error());
            probed_tuples += piece.size() / stride;
            joined_ids += probed->rows.size();
            if (out.empty()) out = std::move(probed->rows);
            else out.insert(out.end(), probed->rows.begin(), probed->rows.end());
            if (right_outer) right_matched = std::move(probed->matched);
            if (auto f = flush(true); !f) return f;
        }
    } else {
        // This path binds the complete ON condition, not the residual, because no key has checked
        // the equalities.
        auto on = bind_expr(j.on, cols);
        if (!on) return std::unexpected(on.error());
        std::vector<uint32_t> tuple(stride + 1);
        const size_t tuples = stride == 0 ? 0 : set.rows.size() / stride;
        for (size_t t = 0; t < tuples && !done; ++t) {
            // The left ids are copied once per left tuple; the inner loop changes the last
            // position alone.
            std::copy_n(set.rows.begin() + static_cast<ptrdiff_t>(t * stride), stride, tuple.begin());
            bool any = false;
            for (uint32_t r = 0; r < right_rows; ++r) {
                if (auto c = poll_cancel(); !c) return c;
                tuple[stride] = r;
                JoinedRowContext ctx(cols, set.sources_view(), set.map, tuple, params);
                auto v = eval(*on, ctx);
                if (!v) return std::unexpected(v.error());
                if (!join_is_true(*v)) continue;
                any = true;
                right_matched[r] = true;
                out.insert(out.end(), tuple.begin(), tuple.end());
                if (out.size() > row_id_limit) return std::unexpected(statement_memory_error());
            }
            if (!any && left_outer) {
                tuple[stride] = kAbsentRow;
                out.insert(out.end(), tuple.begin(), tuple.end());
            }
            // Flushed between left tuples, so a batch can exceed its target by the matches of one
            // tuple.
            if (auto f = flush(false); !f) return f;
        }
    }
    // Right rows without a match get absent ids for every left source. If there were no left
    // tuples, no probe ran, the flags are all still false and every right row is emitted.
    if (right_outer) {
        std::vector<uint32_t> tuple(stride + 1, kAbsentRow);
        for (uint32_t r = 0; r < right_rows; ++r) {
            if (r < right_matched.size() && right_matched[r]) continue;
            tuple[stride] = r;
            out.insert(out.end(), tuple.begin(), tuple.end());
        }
        if (out.size() > row_id_limit) return std::unexpected(statement_memory_error());
    }
    if (sink) {
        // Hands over what is left below a full batch, including the unmatched right rows. If the
        // sink has already declined more, this does nothing and the leftovers in `out` are dropped
        // by the next line.
        if (auto f = flush(true); !f) return f;
        out = sink->kept();
    }
    set.rows = std::move(out);
    // The accounting of the old index is cleared before the new one is added, so the two are not
    // counted together.
    set.rows_held.clear();
    if (auto m = set.rows_held.add(set.rows.size() * sizeof(uint32_t)); !m) return m;
    return {};
}

// The result follows the order of `positions`, repeats included. Every position must be below the
// scope's size, as the access is unchecked.
InputColumns copy_scope_columns(const InputColumns& scope, std::span<const size_t> positions) {
    InputColumns out;
    out.reserve(positions.size());
    for (size_t p : positions) out.push_back(scope[p]);
    return out;
}

// Binds the second expression of each pair and keeps the order, so key i here still belongs to the
// probe expression of pair i.
SqlResult<std::vector<PlanExpr>> bind_build_keys(std::span<const std::pair<PlanExpr, PlanExpr>> pairs,
                                                 const InputColumns& build_scope) {
    std::vector<PlanExpr> out;
    out.reserve(pairs.size());
    for (const auto& [probe, build] : pairs) {
        auto b = bind_expr(build, build_scope);
        if (!b) return std::unexpected(b.error());
        out.push_back(std::move(*b));
    }
    return out;
}

// Pairs each used build column's position in the joined row with its index among the kept build
// columns. With probe_width 3, used 1, 4, 5 and kept 1, 2, column 1 is skipped as a probe column,
// and the result is (4, 0) and (5, 1).
std::vector<std::pair<size_t, size_t>> map_build_columns(std::span<const size_t> used, size_t probe_width,
                                                         std::span<const size_t> kept_build) {
    std::vector<std::pair<size_t, size_t>> out;
    for (size_t u : used) {
        if (u < probe_width) continue;
        auto it = std::find(kept_build.begin(), kept_build.end(), u - probe_width);
        if (it == kept_build.end()) {
            // A used build column must be among the kept ones; if it is not, there is no index to
            // give, and the process stops rather than read a wrong column.
            std::fprintf(stderr, "used right columns were added to rkeep\n");
            std::abort();
        }
        out.emplace_back(u, static_cast<size_t>(it - kept_build.begin()));
    }
    return out;
}

std::vector<std::string> output_column_names(std::span<const ProjectionItem> items) {
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const auto& it : items) out.push_back(it.name);
    return out;
}

std::vector<uint8_t> output_column_types(std::span<const ProjectionItem> items, const InputColumns& scope) {
    std::vector<uint8_t> out;
    out.reserve(items.size());
    for (const auto& it : items) {
        auto t = infer_expr_type(it.expr, scope);
        // An expression whose type cannot be inferred still gets an entry, so code i belongs to
        // item i.
        out.push_back(t ? static_cast<uint8_t>(*t) : kNoTypeCode);
    }
    return out;
}

}  // namespace sql::executor
