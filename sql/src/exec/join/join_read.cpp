// Join reads of stored tables: key lookups, the INT bitmap scan, the filtered and plain scans.
#include "sql/src/exec/join/join_read.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "sql/src/exec/expr/analysis.h"
#include "sql/src/exec/scan/filter.h"
#include "sql/src/exec/expr/names.h"
#include "sql/src/exec/memory.h"
#include "sql/src/exec/table_access.h"
#include "sql/src/exec/scan/source_store.h"
#include "sql/src/exec/table_view.h"

namespace sql::executor {

namespace {

using K = Value::Kind;

SqlError join_read_err(SqlErrorKind k, std::string text) { return SqlError::make(k, std::move(text)); }

// A NULL or non-Bool result counts as not true, so a row whose WHERE conjunct gives NULL is
// dropped just like one that gives false.
bool join_read_is_true(const Value& v) { return v.kind() == K::Bool && v.as_bool(); }

// Orders the distinct left keys by Value::cmp. Two keys for which cmp gives 0 are one key in the
// set, so they cost one lookup.
struct ValueLess {
    bool operator()(const Value& a, const Value& b) const { return a.cmp(b) < 0; }
};

// The table being joined: its binding, its full live scope, and the used columns kept.
struct JoinedTable {
    // Held by reference: the Table must outlive this struct, which each join builds on its stack.
    const Table& live;
    std::string binding;
    // Scans hand over rows by table position, so filters and right keys tested during a scan are
    // bound against this scope. The join afterwards sees the reduced rows and uses kept_cols
    // instead.
    InputColumns full;
    // Positions into `full`, parallel to kept_cols: kept_cols[i] is full[keep[i]], and value i of
    // a kept row comes from position keep[i].
    std::vector<size_t> keep;
    InputColumns kept_cols;
};

// The left key of the single equality over every left tuple, in tuple order.
template <class F>
SqlResult<void> each_left_key(const JoinedRowSet& set, const InputColumns& cols, const PlanExpr& key,
                              std::span<const Value> params, F&& fn) {
    // `rows` is a flat array with one row number per source for each tuple. With 3 sources and 12
    // entries there are 4 tuples, and tuple 2 starts at entry 6. No sources means no tuples, which
    // also avoids dividing by zero.
    const size_t stride = set.sources.size();
    const size_t tuples = stride == 0 ? 0 : set.rows.size() / stride;
    for (size_t t = 0; t < tuples; ++t) {
        std::span<const uint32_t> tuple(set.rows.data() + t * stride, stride);
        JoinedRowContext ctx(cols, set.sources_view(), set.map, tuple, params);
        auto v = eval(key, ctx);
        if (!v) return std::unexpected(v.error());
        // A false from the callback ends the walk early but still reports success, so a caller
        // that stops for a reason has to record it itself, as the bitmap road does with `usable`.
        if (!fn(std::move(*v))) return {};
    }
    return {};
}

// Equality lookups by the distinct left keys through the view's or the committed indexes; nothing
// when some key cannot be answered from an index.
SqlResult<std::optional<MaterializedSource>> read_by_lookups(TableAccess& db, const JoinedTable& t,
                                                             const std::string& column,
                                                             const std::set<Value, ValueLess>& keys) {
    // Keyed by row id, so a row reached through more than one key is kept once, and the rows come
    // out in id order rather than in the order of the keys.
    std::map<uint64_t, Row> found;
    TransactionView* view = active_transaction_view();
    for (const Value& v : keys) {
        std::vector<std::pair<std::string, Value>> probe{{column, v}};
        auto rows = view ? view->view_rows_by_keys(t.live.name, probe) : db.collect_rows(t.live.name, probe);
        if (!rows) return std::unexpected(rows.error());
        // One unanswerable key throws away what the earlier keys found: a partial set would
        // silently lose matches, so the caller has to take another road for the whole table.
        if (!*rows) return std::optional<MaterializedSource>();
        for (auto& [id, row] : **rows) found.try_emplace(id, std::move(row));
    }
    return std::optional<MaterializedSource>(store::project_row_map(std::move(found), t.keep));
}

// A set of INT keys as bits over [min, max].
struct KeyBitmap {
    // Bit i stands for the key min + i. With min = 10 and max = 75 the bitmap has 66 bits in two
    // words, and key 75 is i = 65: word 1, bit 1.
    int64_t min = 0;
    int64_t max = 0;
    std::vector<uint64_t> bits;
    bool has(int64_t v) const {
        if (v < min || v > max) return false;
        // The range check above must come first, since it keeps the index inside `bits`. The
        // subtraction is unsigned because max - min may not fit a signed 64-bit integer.
        uint64_t i = static_cast<uint64_t>(v) - static_cast<uint64_t>(min);
        return (bits[i >> 6] >> (i & 63)) & 1;
    }
};

// Whether a right key may equal one of the left INT keys. NULL never does; INT, and DOUBLE or
// DECIMAL values that are whole numbers, by their integer; a fraction or NaN never; values of
// any other kind (and DOUBLEs from 2^53 on) go on to the join, which compares them.
bool bitmap_admits(const KeyBitmap& bm, const Value& v) {
    // This is a prefilter: a true only lets the row through to the join, which compares the keys
    // again. A wrong true costs time, while a wrong false would lose a result row.
    switch (v.kind()) {
        case K::Null: return false;
        case K::Int: return bm.has(v.as_int());
        case K::Double:
            // From 2^53 on a DOUBLE equals several integers; the join decides.
            if (std::fabs(v.as_double()) >= 9007199254740992.0) return true;
            [[fallthrough]];
        case K::Decimal: {
            auto n = whole_number(v);
            return n && bm.has(*n);
        }
        default: return true;
    }
}

// The positions a scan must read: the kept columns and those the given expressions read.
std::vector<size_t> needed_positions(const JoinedTable& t, std::initializer_list<const PlanExpr*> exprs) {
    // An expression whose columns cannot be told makes the scan read every column. The result is
    // sorted without repeats: keep {0, 3} and a filter reading {3, 1} give {0, 1, 3}. Null
    // expressions are skipped, so callers may pass an absent filter.
    std::vector<size_t> needed = t.keep;
    for (const PlanExpr* e : exprs) {
        if (!e) continue;
        if (auto refs = referenced_columns(*e, t.full)) needed.insert(needed.end(), refs->begin(), refs->end());
        else for (size_t p = 0; p < t.full.size(); ++p) needed.push_back(p);
    }
    std::sort(needed.begin(), needed.end());
    needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
    return needed;
}

// A scan keeping the rows `admit` accepts, reduced to the kept columns; it stops once `stop_after`
// rows were seen. `expected_rows` sizes the buffer up front (a hint: the scan may see more or
// fewer), so it is not grown by copies.
template <class Admit>
SqlResult<MaterializedSource> scan_kept(TableAccess& db, const JoinedTable& t, const std::vector<size_t>& needed,
                                        Admit&& admit, uint64_t expected_rows = 0, uint64_t stop_after = UINT64_MAX) {
    // Counts the rows the scan delivers, rejected ones too, so `stop_after` bounds how much of the
    // table is read and not how many rows are kept.
    uint64_t seen = 0;
    MaterializedSource out;
    // The tally lives inside the result and moves out with it, so the bytes stay counted for as
    // long as the rows are held.
    MemoryTally& held = out.held;
    out.width = t.keep.size();
    if (expected_rows > 0 && out.width > 0) out.values.reserve(static_cast<size_t>(expected_rows) * out.width);
    auto scanned = visible_table_scan(db, t.live.name, needed, [&](std::span<const Value> row) -> SqlResult<bool> {
        auto ok = admit(row);
        if (!ok) return std::unexpected(ok.error());
        if (!*ok) return ++seen < stop_after;
        const size_t from = out.values.size();
        // `needed` must include every position in `keep`. A row shorter than the table's columns
        // yields NULL for the missing ones.
        for (size_t p : t.keep) out.values.push_back(p < row.size() ? row[p] : Value());
        // Counted apart from `values`, because with no kept columns the width is 0 and the row
        // count could not be worked out from the buffer.
        ++out.rows;
        // The joined table's rows count against the statement's memory bound.
        if (auto m = held.add(MemoryTally::value_bytes(std::span<const Value>(out.values).subspan(from))); !m)
            return std::unexpected(m.error());
        return ++seen < stop_after;
    });
    if (!scanned) return std::unexpected(scanned.error());
    return out;
}

}  // namespace

// One control per thread: forcing a road on one thread leaves joins on other threads alone.
// `taken` is only appended to here, so whoever reads it clears it between statements.
JoinRoadControl& join_road_control() {
    thread_local JoinRoadControl control;
    return control;
}

// A conjunct that is not row-local or does not bind to this table is left out without an error, so
// the result may be weaker than WHERE and cannot replace it. For table b, `a.x = b.y AND b.z > 5`
// gives just `b.z > 5`. Several conjuncts nest to the left: (c1 AND c2) AND c3.
std::optional<PlanExpr> pushable_filter(const PlanExpr& where, const InputColumns& table_cols, size_t param_count) {
    std::vector<const PlanExpr*> conjuncts;
    and_conjuncts(where, conjuncts);
    std::optional<PlanExpr> out;
    for (const PlanExpr* c : conjuncts) {
        if (!expr_is_row_local(*c, param_count)) continue;
        auto b = bind_expr(*c, table_cols);
        if (!b) continue;
        out = out ? PlanExpr::binary(parser::BinOp::And, std::move(*out), std::move(*b)) : std::move(*b);
    }
    return out;
}

// The set must hold at least one tuple, as the first entries of `rows` are read unchecked. Each
// source shrinks to one row and its row number restarts at 0. With width 2 and row number 3,
// values 6 and 7 are copied. A source absent from the tuple stays absent, with no rows but its
// width kept.
JoinedRowSet first_tuple(const JoinedRowSet& set) {
    JoinedRowSet out;
    std::vector<uint32_t> tuple;
    for (size_t s = 0; s < set.sources.size(); ++s) {
        const MaterializedSource& src = set.sources[s];
        MaterializedSource one;
        one.width = src.width;
        const uint32_t r = set.rows[s];
        if (r != kAbsentRow) {
            const auto at = src.values.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(r) * src.width);
            one.values.assign(at, at + static_cast<ptrdiff_t>(src.width));
            one.rows = 1;
        }
        tuple.push_back(r == kAbsentRow ? kAbsentRow : 0);
        push_join_source(out, std::move(one));
    }
    out.rows = std::move(tuple);
    return out;
}

namespace {

// The rows among the first `part` rows of the table whose join keys equal those of the first tuple
// of `set` (all of them when a key is no row-local expression of the table) and that pass the
// table's own WHERE conjuncts, in row order.
SqlResult<MaterializedSource> read_first_part(TableAccess& db, const JoinedTable& t, const JoinedRowSet& set,
                                              const InputColumns& cols, const EquiKeys& keys,
                                              std::span<const Value> params, const PlanExpr* where, uint64_t part) {
    // The caller passes `where` only when every join is inner. Below an outer join, dropping a
    // right row early could turn a matched left row into one filled with NULLs, which a WHERE such
    // as `b.x IS NULL` would then accept.
    std::optional<PlanExpr> part_filter;
    if (where) part_filter = pushable_filter(*where, t.full, params.size());
    std::vector<PlanExpr> right_keys;
    std::vector<Value> first_keys;
    // Stays true only if every right key can be computed from the table's row alone. One that
    // cannot turns the key test off for the whole part, and the join sorts out the matches.
    bool keyed = !keys.left.empty();
    // Spans the first tuple, so the set must hold one.
    const std::span<const uint32_t> first(set.rows.data(), set.sources.size());
    for (size_t i = 0; keyed && i < keys.left.size(); ++i) {
        JoinedRowContext ctx(cols, set.sources_view(), set.map, first, params);
        auto v = eval(keys.left[i], ctx);
        if (!v) return std::unexpected(v.error());
        first_keys.push_back(std::move(*v));
        keyed = expr_is_row_local(keys.right_unbound[i], params.size());
        if (!keyed) break;
        auto b = bind_expr(keys.right_unbound[i], t.full);
        keyed = static_cast<bool>(b);
        if (keyed) right_keys.push_back(std::move(*b));
    }
    std::vector<size_t> needed = t.keep;
    auto need = [&](const PlanExpr& e) {
        auto more = needed_positions(t, {&e});
        needed.insert(needed.end(), more.begin(), more.end());
    };
    if (part_filter) need(*part_filter);
    for (const PlanExpr& k : right_keys) need(k);
    std::sort(needed.begin(), needed.end());
    needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
    return scan_kept(db, t, needed, [&](std::span<const Value> row) -> SqlResult<bool> {
        if (keyed) {
            for (size_t i = 0; i < right_keys.size(); ++i) {
                auto k = eval_expr(right_keys[i], t.full, row, params);
                if (!k) return std::unexpected(k.error());
                // Both sides are compared through group_key rather than directly, so that values
                // of different kinds are brought to a common form first. A row with a key that has
                // no such form is dropped.
                auto a = group_key(*k), b = group_key(first_keys[i]);
                if (!a || !b || a->value.cmp(b->value) != 0) return false;
            }
        }
        if (!part_filter) return true;
        auto v = eval_expr(*part_filter, t.full, row, params);
        if (!v) return std::unexpected(v.error());
        return join_read_is_true(*v);
    }, 0, part);
}

JoinedTable joined_table(const parser::Join& j, const Table& live, const UsedColumns& used) {
    // An alias hides the table's name: for `orders o` only `o` is the binding that qualified
    // columns are matched against.
    JoinedTable t{live, j.table.alias ? *j.table.alias : j.table.name, {}, {}, {}};
    std::vector<std::string> names;
    for (const Column& c : live.columns) {
        names.push_back(c.name);
        t.full.push_back({t.binding, c.name, c.type});
    }
    t.keep = used_column_positions(used, t.binding, names);
    for (size_t p : t.keep) t.kept_cols.push_back(t.full[p]);
    return t;
}

}  // namespace

SqlResult<JoinBuild> read_join_build(TableAccess& db, const InputColumns& left_cols, const parser::Join& j,
                                     const Table& live, const UsedColumns& used, std::span<const Value> params,
                                     const PlanExpr* where, bool all_inner) {
    JoinRoadControl& control = join_road_control();
    JoinedTable t = joined_table(j, live, used);
    std::optional<PlanExpr> filter;
    // Pushed down only when every join is inner; under an outer join WHERE must wait until the
    // NULL-filled rows exist.
    if (all_inner && where) filter = pushable_filter(*where, t.full, params.size());
    if (control.force && *control.force == JoinRoad::PlainScan) filter.reset();
    SqlResult<MaterializedSource> scanned = MaterializedSource{};
    if (filter) {
        scanned = scan_kept(db, t, needed_positions(t, {&*filter}), [&](std::span<const Value> row) -> SqlResult<bool> {
            auto v = eval_expr(*filter, t.full, row, params);
            if (!v) return std::unexpected(v.error());
            return join_read_is_true(*v);
        });
    } else {
        const uint64_t hint = db.row_count(live.name).value_or(0);
        scanned = scan_kept(
            db, t, t.keep, [](std::span<const Value>) -> SqlResult<bool> { return true; }, hint);
    }
    if (!scanned) return std::unexpected(scanned.error());
    // Tuples refer to rows by 32-bit number, and kAbsentRow is reserved for a source with no row
    // in the tuple, so no real row may reach that number.
    if (scanned->rows >= kAbsentRow)
        return std::unexpected(join_read_err(SqlErrorKind::Unsupported, "more than 4294967294 rows in one FROM source"));
    if (control.record) control.taken.push_back(filter ? JoinRoad::FilteredScan : JoinRoad::PlainScan);
    JoinBuild out;
    // Must come before kept_cols is moved out below, because the keys are extracted against those
    // columns.
    out.keys = extract_equi_keys(j.on, left_cols, t.kept_cols);
    out.rows = std::move(*scanned);
    out.cols = std::move(t.kept_cols);
    return out;
}

SqlResult<void> join_stored_table(TableAccess& db, JoinedRowSet& set, InputColumns& cols, const parser::Join& j,
                                  const Table& live, const UsedColumns& used, std::span<const Value> params,
                                  const PlanExpr* where, bool all_inner, JoinedRowSink* sink,
                                  std::optional<uint64_t> first_part) {
    JoinRoadControl& control = join_road_control();
    JoinedTable t = joined_table(j, live, used);
    // Extracted before any road is chosen: the number of equalities decides which roads apply, and
    // whichever road reads the rows, the same keys join them.
    const EquiKeys keys = extract_equi_keys(j.on, cols, t.kept_cols);

    const size_t stride = set.sources.size();
    const size_t tuples = stride == 0 ? 0 : set.rows.size() / stride;
    // These kinds never output a right row that matched nothing, so a road may leave out right
    // rows whose key equals no left key. Other kinds need all right rows.
    const bool inner_or_left = j.kind == parser::JoinKind::Inner || j.kind == parser::JoinKind::Left;
    const bool single_key = keys.left.size() == 1;
    // A forced road shuts out the others, except the plain scan at the end, which does not ask and
    // so takes over when the forced road does not apply.
    auto allowed = [&](JoinRoad r) { return !control.force || *control.force == r; };

    // The first left tuple's rows from a first part of the table: as told, or when a trial sink
    // finds them enough (join_read.h).
    const bool by_parts = sink && sink->first_rows() && j.kind == parser::JoinKind::Inner && tuples > 0 &&
                          !control.force && !control.nested_loop;
    if (first_part || by_parts) {
        // With an explicit first_part the total is set out of reach, so the loop runs once with
        // that part. Otherwise an unknown row count becomes 0 and no part is tried.
        const uint64_t total = first_part ? UINT64_MAX : db.row_count(live.name).value_or(0);
        for (uint64_t part : {kFirstPartRows, kSecondPartRows}) {
            if (first_part) part = *first_part;
            // A part as large as the table saves nothing over reading it whole. A table of 900
            // rows tries no part; one of 5000 tries 1024 and then stops, since 16384 is more than
            // it has.
            if (part >= total) break;
            auto scanned = read_first_part(db, t, set, cols, keys, params, all_inner ? where : nullptr, part);
            if (!scanned) return std::unexpected(scanned.error());
            if (!first_part) {
                // The trial works on copies of the set, the columns and the scanned rows, with a
                // sink of its own. If it falls short, the real ones are untouched for the next
                // part or the other roads; if it succeeds, the same scanned rows are joined again
                // into the real sink.
                auto trial_sink = sink->restarted();
                JoinedRowSet trial = first_tuple(set);
                InputColumns trial_cols = cols;
                MaterializedSource copy;
                copy.values = scanned->values;
                copy.width = scanned->width;
                copy.rows = scanned->rows;
                if (auto r = join_rows(trial, trial_cols, t.kept_cols, std::move(copy), j, keys, params, false,
                                       trial_sink.get());
                    !r)
                    return r;
                // Not enough rows: the next part reads the table again from its start, and after
                // the last one the roads below read it for all left tuples.
                if (!trial_sink->filled()) continue;
                // The first tuple alone fills the sink, so the other tuples are dropped. Joining
                // them against a mere part of the table could miss their matches.
                set = first_tuple(set);
            }
            if (control.record) control.taken.push_back(JoinRoad::FirstPart);
            return join_rows(set, cols, t.kept_cols, std::move(*scanned), j, keys, params, false, sink);
        }
    }
    std::optional<MaterializedSource> rows;
    JoinRoad road = JoinRoad::PlainScan;
    // Key lookups by the distinct left keys of a small left side.
    if (allowed(JoinRoad::KeyLookup) && inner_or_left && single_key && tuples > 0 && tuples <= kLookupJoinMaxTuples) {
        const auto* c = keys.right_unbound[0].as<PlanExpr::Column>();
        // An index lookup needs a bare column of this table. `b.id` qualifies, while `b.id + 1`
        // does not and goes on to the scans.
        if (c && (!c->table || *c->table == t.binding) && live.live_column(c->name)) {
            std::set<Value, ValueLess> distinct;
            auto ok = each_left_key(set, cols, keys.left[0], params, [&](Value v) {
                // A NULL key equals nothing, so it needs no lookup. The tuples holding it stay in
                // the set, and a LEFT join still outputs them.
                if (!v.is_null()) distinct.insert(std::move(v));
                return true;
            });
            if (!ok) return std::unexpected(ok.error());
            // All left keys are NULL, so no right row can match and the table is not read. The
            // empty source still carries its width, so the join knows how many columns it adds.
            if (distinct.empty()) {
                rows.emplace();
                rows->width = t.keep.size();
            } else {
                auto found = read_by_lookups(db, t, c->name, distinct);
                if (!found) return std::unexpected(found.error());
                rows = std::move(*found);
            }
            // Without an index `rows` is still empty here, and the roads below are tried in turn.
            if (rows) road = JoinRoad::KeyLookup;
        }
    }
    std::optional<PlanExpr> filter;
    // Rows already found by lookups are not filtered here.
    if (!rows && all_inner && where) filter = pushable_filter(*where, t.full, params.size());
    // A scan filtered by the bitmap of dense left INT keys.
    if (!rows && allowed(JoinRoad::Bitmap) && all_inner && inner_or_left && single_key && tuples > 0 &&
        expr_is_row_local(keys.right_unbound[0], params.size())) {
        // Bound against the full scope, since the scan tests the key on the table's row before it
        // is cut down to the kept columns.
        auto right_key = bind_expr(keys.right_unbound[0], t.full);
        std::vector<int64_t> ints;
        bool usable = static_cast<bool>(right_key);
        if (usable) {
            auto ok = each_left_key(set, cols, keys.left[0], params, [&](Value v) {
                if (v.is_null()) return true;
                if (v.kind() != K::Int) {
                    // A single non-INT left key rules the road out, since the bitmap can stand
                    // only for integers and its row test would drop matches of the other key.
                    usable = false;
                    return false;
                }
                ints.push_back(v.as_int());
                return true;
            });
            if (!ok) return std::unexpected(ok.error());
        }
        std::optional<KeyBitmap> bitmap;
        if (usable && !ints.empty()) {
            auto [lo, hi] = std::minmax_element(ints.begin(), ints.end());
            // Computed in 128 bits because the distance between the smallest and largest 64-bit
            // keys, plus one, can exceed 64 bits.
            const u128 span = static_cast<u128>(static_cast<i128>(*hi) - *lo) + 1;
            // Bounds both the bitmap's size and its sparseness. Keys 10, 12 and 75 span 66, within
            // 64 * 3 = 192, and qualify; keys 1 and 1000 span 1000, over 128, and do not. `ints`
            // has one entry per non-NULL left tuple, so repeated keys raise the allowance.
            if (span <= kBitmapMaxSpan && span <= static_cast<u128>(kBitmapSpanPerKey) * ints.size()) {
                KeyBitmap bm;
                bm.min = *lo;
                bm.max = *hi;
                // Rounded up to whole 64-bit words: a span of 66 gives (66 + 63) / 64 = 2.
                bm.bits.assign(static_cast<size_t>((span + 63) / 64), 0);
                for (int64_t v : ints) {
                    uint64_t i = static_cast<uint64_t>(v) - static_cast<uint64_t>(bm.min);
                    bm.bits[i >> 6] |= uint64_t{1} << (i & 63);
                }
                bitmap = std::move(bm);
            } else {
                // Too sparse or too wide: the filtered or plain scan below takes over.
                usable = false;
            }
        }
        // Every left key was NULL, so as with the lookups the answer is an empty source of the
        // right width, without a scan.
        if (usable && ints.empty()) {
            rows.emplace();
            rows->width = t.keep.size();
            road = JoinRoad::Bitmap;
        } else if (usable) {
            const PlanExpr* f = filter ? &*filter : nullptr;
            std::optional<std::vector<PushedPredicate>> compiled;
            // Conjuncts that compile to plain comparisons are tested directly on the row; when
            // they do not, each row goes through the general evaluator.
            if (f) compiled = pushdown_predicates(*f, params);
            const auto* key_col = right_key->as<PlanExpr::Col>();
            // Without WHERE conjuncts a dense key set usually keeps most of the table: the row
            // count, read before the scan, sizes the buffer.
            const uint64_t hint = f ? 0 : db.row_count(live.name).value_or(0);
            auto scanned = scan_kept(db, t, needed_positions(t, {f, &*right_key}),
                                     [&](std::span<const Value> row) -> SqlResult<bool> {
                if (f) {
                    if (compiled) {
                        auto pass = CompiledFilter::eval_comparisons(*compiled, row);
                        if (!pass) return std::unexpected(pass.error());
                        if (!*pass) return false;
                    } else {
                        auto v = eval_expr(*f, t.full, row, params);
                        if (!v) return std::unexpected(v.error());
                        if (!join_read_is_true(*v)) return false;
                    }
                }
                // A bare column is read straight from the row, skipping evaluation. A row too
                // short to hold it counts as NULL there, which matches nothing.
                if (key_col) return key_col->pos < row.size() && bitmap_admits(*bitmap, row[key_col->pos]);
                auto k = eval_expr(*right_key, t.full, row, params);
                if (!k) return std::unexpected(k.error());
                return bitmap_admits(*bitmap, *k);
            }, hint);
            if (!scanned) return std::unexpected(scanned.error());
            rows = std::move(*scanned);
            road = JoinRoad::Bitmap;
        }
    }
    // A scan testing the table's own WHERE conjuncts.
    if (!rows && allowed(JoinRoad::FilteredScan) && filter) {
        // Reached when neither lookups nor the bitmap produced rows. `filter` is set only if every
        // join is inner, so dropping rows before the join is sound.
        auto scanned = scan_kept(db, t, needed_positions(t, {&*filter}), [&](std::span<const Value> row) -> SqlResult<bool> {
            auto v = eval_expr(*filter, t.full, row, params);
            if (!v) return std::unexpected(v.error());
            return join_read_is_true(*v);
        });
        if (!scanned) return std::unexpected(scanned.error());
        rows = std::move(*scanned);
        road = JoinRoad::FilteredScan;
    }
    if (!rows) {
        // Every row is kept: the committed row count, read before the scan takes its hold on the
        // catalog, sizes the buffer.
        const uint64_t hint = db.row_count(live.name).value_or(0);
        auto scanned = scan_kept(
            db, t, t.keep, [](std::span<const Value>) -> SqlResult<bool> { return true; }, hint);
        if (!scanned) return std::unexpected(scanned.error());
        rows = std::move(*scanned);
        road = JoinRoad::PlainScan;
    }
    // Checked before the join, which numbers these rows in 32 bits and needs kAbsentRow free as
    // its mark for a missing row.
    if (rows->rows >= kAbsentRow)
        return std::unexpected(join_read_err(SqlErrorKind::Unsupported, "more than 4294967294 rows in one FROM source"));
    if (control.record) control.taken.push_back(road);
    return join_rows(set, cols, t.kept_cols, std::move(*rows), j, keys, params, control.nested_loop, sink);
}

}  // namespace sql::executor
