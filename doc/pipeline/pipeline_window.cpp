/*
 * Parses and runs window computations over partitions of documents. The parser builds a
 * SetWindowFieldsStage and refuses combinations the runner has no answer for, such as ranks
 * without sort keys or a range window over several keys. The runner splits the documents, sorts
 * each partition and computes one column of values per output, choosing the cheapest method that
 * the window's shape allows. Columns are written into the documents only once all of them are
 * complete, so no output sees another's result. One budget for collected array elements spans the
 * whole run, and exceeding it fails the stage.
 */
#include "doc/pipeline/pipeline_window.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "doc/pipeline/pipeline_deps.h"
#include "doc/pipeline/pipeline_expr.h"
#include "doc/pipeline/pipeline_group.h"
#include "doc/pipeline/pipeline_ops.h"
#include "doc/pipeline/pipeline_partition.h"

namespace tavri::pipeline {

namespace {

EngineError invalid_window(std::string msg) { return EngineError::invalid_pipeline(std::move(msg)); }

// Turns the two keywords shared by both window kinds into bounds; `what` only opens the error
// text. The zero offsets are placeholders, since the runner reads them for Offset bounds alone.
std::expected<WindowBound, std::string> named_bound(const std::string& s, const char* what) {
    if (s == "current") return WindowBound{WindowBound::Kind::Current, 0, 0};
    if (s == "unbounded") return WindowBound{WindowBound::Kind::Unbounded, 0, 0};
    return std::unexpected(std::string(what) + " must be a number, \"unbounded\" or \"current\", got \"" + s + "\"");
}

std::expected<WindowFrame, EngineError> parse_window(const base::Document& w) {
    WindowFrame f;
    if (!w.is_object()) return std::unexpected(invalid_window("window must be an object"));
    // `range` is looked at first, so a window that has both members is a range window and its
    // `documents` is not read.
    if (const auto* r = w.get("range")) {
        if (!r->is_array() || r->as_array().size() != 2)
            return std::unexpected(invalid_window("window 'range' must be a [lo, hi] pair"));
        if (const auto* u = w.get("unit"); u && u->is_string()) {
            auto ms = unit_to_millis(u->as_string());
            if (!ms)
                return std::unexpected(invalid_window("window unit '" + u->as_string() +
                                               "' not supported (fixed units only: millisecond/second/minute/hour/day/week)"));
            // Kept as a factor and applied by the runner: with a unit of 60000 ms, a bound of -5
            // reaches 300000 ms back from the current value.
            f.unit_millis = static_cast<double>(*ms);
        }
        f.range = true;
        // The order of the two bounds is not checked. A pair such as [2, -2] parses, and the
        // runner treats it as a window with no documents.
        for (int i = 0; i < 2; ++i) {
            auto b = parse_range_bound(r->as_array()[i]);
            if (!b) return std::unexpected(invalid_window(b.error()));
            (i == 0 ? f.lo : f.hi) = *b;
        }
        return f;
    }
    const auto* d = w.get("documents");
    if (!d || !d->is_array())
        return std::unexpected(invalid_window("window must be { documents: [lo, hi] } or { range: [lo, hi], unit? }"));
    if (d->as_array().size() != 2) return std::unexpected(invalid_window("window 'documents' must be a [lo, hi] pair"));
    for (int i = 0; i < 2; ++i) {
        auto b = parse_documents_bound(d->as_array()[i]);
        if (!b) return std::unexpected(invalid_window(b.error()));
        (i == 0 ? f.lo : f.hi) = *b;
    }
    return f;
}

}  // namespace

// A range offset is a distance in the sort value, so fractions are accepted and the number goes
// into `amount`. Negative offsets reach towards smaller values.
std::expected<WindowBound, std::string> parse_range_bound(const base::Document& v) {
    if (v.is_string()) return named_bound(v.as_string(), "range bound");
    if (v.is_number())
        if (auto x = numeric_reading(v)) return WindowBound{WindowBound::Kind::Offset, 0, *x};
    return std::unexpected(std::string("range bound must be a number or \"unbounded\"/\"current\""));
}

// A documents offset counts positions from the current document, so it must be readable as a
// 64-bit integer: -2 is two documents earlier, and 0 is the same as "current".
std::expected<WindowBound, std::string> parse_documents_bound(const base::Document& v) {
    if (v.is_string()) return named_bound(v.as_string(), "window bound");
    if (v.is_number())
        if (auto x = v.as_i64()) return WindowBound{WindowBound::Kind::Offset, *x, 0};
    return std::unexpected(std::string("window bound must be an integer offset or \"unbounded\"/\"current\""));
}

// Checks the whole specification before any document is touched. `sortBy` has to be parsed ahead
// of `output`, because the checks on individual outputs look at the sort keys.
std::expected<SetWindowFieldsStage, EngineError> parse_set_window_fields_spec(const base::Document& spec) {
    if (!spec.is_object()) return std::unexpected(invalid_window("$setWindowFields must be an object"));
    SetWindowFieldsStage w;
    // An explicit null leaves partition_by empty, just as a missing member does.
    if (const auto* pb = spec.get("partitionBy"); pb && !pb->is_null()) {
        auto e = compile_expression(*pb);
        if (!e) return std::unexpected(e.error());
        w.partition_by = std::move(*e);
    }
    if (const auto* sb = spec.get("sortBy")) {
        auto k = parse_sort_spec(*sb);
        if (!k) return std::unexpected(k.error());
        w.sort_by = std::move(*k);
    }
    const auto* o = spec.get("output");
    if (!o || !o->is_object()) return std::unexpected(invalid_window("$setWindowFields requires an 'output' object"));
    if (o->as_object().empty()) return std::unexpected(invalid_window("$setWindowFields 'output' must define at least one field"));
    for (const auto& [field, entry] : o->as_object()) {
        if (!entry.is_object()) return std::unexpected(invalid_window("$setWindowFields output '" + field + "' must be an object"));
        WindowOutput out;
        out.field = field;
        // No window: the whole partition.
        if (const auto* win = entry.get("window")) {
            auto f = parse_window(*win);
            if (!f) return std::unexpected(f.error());
            out.window = std::move(*f);
        }
        // The operator may stand before or after `window`, so every other member is counted and
        // the first one remembered. Two operators in one entry give a count of 2 and are refused;
        // `op` is dereferenced only after a count of zero has been ruled out.
        const base::Object::Member* op = nullptr;
        size_t ops = 0;
        for (const auto& m : entry.as_object()) {
            if (m.first == "window") continue;
            if (!op) op = &m;
            ++ops;
        }
        if (ops == 0) return std::unexpected(invalid_window("$setWindowFields output '" + field + "' has no operator"));
        if (ops > 1) return std::unexpected(invalid_window("$setWindowFields output '" + field + "' must have exactly one operator"));
        const std::string& name = op->first;
        if (name == "$rank" || name == "$denseRank" || name == "$documentNumber" || name == "$shift") {
            // Ranks compare neighbouring sort keys, and positions mean little without a defined
            // order.
            if (w.sort_by.empty()) return std::unexpected(invalid_window("$setWindowFields '" + name + "' requires 'sortBy'"));
        }
        if (name == "$rank") {
            out.function = WindowOutput::Function::Rank;
        } else if (name == "$denseRank") {
            out.function = WindowOutput::Function::DenseRank;
        } else if (name == "$documentNumber") {
            out.function = WindowOutput::Function::DocumentNumber;
        } else if (name == "$shift") {
            const base::Document& s = op->second;
            if (!s.is_object()) return std::unexpected(invalid_window("$shift must be an object { output, by, default? }"));
            const auto* so = s.get("output");
            if (!so) return std::unexpected(invalid_window("$shift requires 'output'"));
            auto e = compile_expression(*so);
            if (!e) return std::unexpected(e.error());
            const auto* by = s.get("by");
            // A missing, non-numeric or non-integer `by` all end in the same refusal. The sign
            // gives the direction: 1 reads the next document in sort order, -1 the previous one.
            auto n = by && by->is_number() ? by->as_i64() : std::nullopt;
            if (!n) return std::unexpected(invalid_window("$shift requires integer 'by'"));
            out.function = WindowOutput::Function::Shift;
            out.shift_output = std::move(*e);
            out.shift_by = *n;
            if (const auto* d = s.get("default")) out.shift_default = *d;
        } else {
            // The operator is wrapped alone in a new object, so that parse_accumulator does not
            // meet the `window` member beside it. Names not handled above also end up here and are
            // left to that parser to judge.
            base::Object one;
            one.push_back_unchecked(name, op->second);
            auto a = parse_accumulator(field, base::Document(std::move(one)));
            if (!a) return std::unexpected(a.error());
            out.accumulator.push_back(std::move(*a));
        }
        w.outputs.push_back(std::move(out));
    }
    // Range bounds are measured on a single value that grows through the partition, and the runner
    // reads just the first sort key. Ranks and $shift ignore their window, so this rule does not
    // bind them.
    for (const auto& out : w.outputs)
        if (out.function == WindowOutput::Function::Accumulator && out.window.range &&
            (w.sort_by.size() != 1 || w.sort_by.front().descending))
            return std::unexpected(invalid_window("a range window requires exactly one ascending sortBy field"));
    return w;
}

namespace {

EngineError budget_error() {
    return EngineError::invalid_query("$setWindowFields would produce more than " + std::to_string(kWindowBudget) +
                                      " collected values; bound the window or partition the input");
}

// Adds and clamps at the 64-bit limits instead of overflowing. Overflow needs both operands to
// have the same sign, so the sign of `b` tells which limit was passed. A huge offset thus becomes
// a far position that the caller clips to the partition.
int64_t sat_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

// Rank equality: numbers by their f64 image under the total order (1 equals 1.0, 0 differs
// from -0.0), everything else by kind and value.
bool rank_key_equal(const IndexValue& a, const IndexValue& b) {
    if (a.is_number() && b.is_number()) {
        // Two integers are compared exactly, because as doubles 9007199254740992 and
        // 9007199254740993 would become the same value and share a rank.
        if (a.kind() == IndexValue::Kind::Int && b.kind() == IndexValue::Kind::Int) return a.as_int() == b.as_int();
        // Comparing bits also makes a NaN equal to a NaN with the same bits, where == would start
        // a new rank at each one.
        return std::bit_cast<uint64_t>(number_as_f64(a)) == std::bit_cast<uint64_t>(number_as_f64(b));
    }
    if (a.kind() != b.kind()) return false;
    return IndexValue::cmp(a, b) == 0;
}

// Limits the total number of array elements the stage may hand out. An accumulator that collects
// one element per document over a partition of 1000 gives each document 1000 elements, 1000000 in
// all, so growth is quadratic. Values that are not arrays cost nothing, and a nested array counts
// as one element of its parent.
class Budget {
public:
    // Charges an array value by its element count.
    bool charge(const base::Document& v) {
        if (!v.is_array()) return true;
        uint64_t n = v.as_array().size();
        // Compared before subtracting, since the unsigned remainder would otherwise wrap to a huge
        // allowance.
        if (n > left_) return false;
        left_ -= n;
        return true;
    }

private:
    uint64_t left_ = kWindowBudget;
};

// (sort value, position) pairs of the usable documents, sorted by value, stable.
using KeyArray = std::vector<std::pair<double, size_t>>;

// Extracts the numbers that range windows are measured on. With a unit, values are read as
// milliseconds; without one, only numbers count. Documents with no usable value are left out, so
// they belong to no range window.
KeyArray build_keys(const std::vector<base::Document>& part, const std::string& path, bool with_unit) {
    KeyArray keys;
    for (size_t i = 0; i < part.size(); ++i) {
        const base::Document* v = deps::get_path(part[i], path);
        if (!v) continue;
        std::optional<double> x;
        if (with_unit) {
            if (auto ms = value_to_millis(*v)) x = static_cast<double>(*ms);
        } else if (v->is_number()) {
            x = numeric_reading(*v);
        }
        if (x) keys.emplace_back(*x, i);
    }
    // The binary searches need order by exactly this double, whereas the partition was sorted on
    // the original values. Stability keeps equal values in partition order for accumulators that
    // depend on it.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return keys;
}

// Accumulates positions `from` to `to`, both included, starting from a new state on each call. The
// cost is therefore the window's length every time.
base::Document fold(const Accumulator& acc, const std::vector<base::Document>& part, size_t from, size_t to) {
    AccumulatorState state = accumulator_init({acc}).front();
    for (size_t j = from; j <= to && j < part.size(); ++j) accumulator_update(state, acc, part[j]);
    return accumulator_finish(std::move(state));
}

// The accumulator's own result for no input, used when a window contains no documents.
base::Document fresh_finish(const Accumulator& acc) { return accumulator_finish(std::move(accumulator_init({acc}).front())); }

}  // namespace

// Takes the documents over and returns them with the outputs set, one partition after another and
// each in its sort order, not in the order they arrived.
std::expected<std::vector<base::Document>, EngineError> stage_set_window_fields(std::vector<base::Document> docs,
                                                                               const SetWindowFieldsStage& st) {
    std::vector<base::Document> result;
    result.reserve(docs.size());
    // Declared outside the loops so that all partitions and outputs draw on the same allowance.
    Budget budget;
    bool wants_rank = false;
    for (const auto& o : st.outputs)
        wants_rank |= o.function == WindowOutput::Function::Rank || o.function == WindowOutput::Function::DenseRank;
    for (auto& part : partition_documents(std::move(docs), st.partition_by)) {
        if (!st.sort_by.empty()) part = stage_sort(std::move(part), st.sort_by);
        const size_t n = part.size();
        // Signed, because window positions can be negative before they are clipped.
        const auto last = static_cast<int64_t>(n) - 1;
        std::vector<uint64_t> rank, dense;
        if (wants_rank && n > 0) {
            // Both ranks are worked out in one pass and shared by the outputs that need them. Sort
            // values 10, 10, 20 give ranks 1, 1, 3 and dense ranks 1, 1, 2: a tie copies the
            // previous number, and a change takes the position or the next dense number.
            rank.assign(n, 1);
            dense.assign(n, 1);
            auto prev = sort_key_list(part[0], st.sort_by);
            for (size_t i = 1; i < n; ++i) {
                auto cur = sort_key_list(part[i], st.sort_by);
                bool same = true;
                for (size_t k = 0; k < cur.size() && same; ++k) same = rank_key_equal(prev[k], cur[k]);
                rank[i] = same ? rank[i - 1] : i + 1;
                dense[i] = same ? dense[i - 1] : dense[i - 1] + 1;
                prev = std::move(cur);
            }
        }
        // values[o][i]: the value of output o for position i.
        std::vector<std::vector<base::Document>> values(st.outputs.size());
        // Built on first use and reused within this partition. Two arrays are enough because a
        // unit changes how values are read, while its size enters only through the bounds; minute
        // and day windows share one.
        std::optional<KeyArray> keys_plain, keys_unit;
        for (size_t oi = 0; oi < st.outputs.size(); ++oi) {
            const auto& o = st.outputs[oi];
            auto& vals = values[oi];
            // Each branch below must add exactly one value per position, since the final loop
            // reads index `i` from every column.
            vals.reserve(n);
            auto put = [&](base::Document v) -> bool {
                if (!budget.charge(v)) return false;
                vals.push_back(std::move(v));
                return true;
            };
            using F = WindowOutput::Function;
            using K = WindowBound::Kind;
            if (o.function == F::Rank || o.function == F::DenseRank || o.function == F::DocumentNumber) {
                for (size_t i = 0; i < n; ++i) {
                    uint64_t r = o.function == F::Rank ? rank[i] : o.function == F::DenseRank ? dense[i] : i + 1;
                    vals.push_back(base::Document::integer(static_cast<int64_t>(r)));
                }
                continue;
            }
            if (o.function == F::Shift) {
                for (size_t i = 0; i < n; ++i) {
                    int64_t t;
                    // The overflow test comes first, as `t` means something only when the addition
                    // fitted. With three documents and a shift of 1, the last position gives 3,
                    // which is past 2, so it gets the default.
                    bool inside = !__builtin_add_overflow(static_cast<int64_t>(i), o.shift_by, &t) && t >= 0 && t <= last;
                    if (!put(inside ? eval_expression(o.shift_output, part[static_cast<size_t>(t)]) : o.shift_default))
                        return std::unexpected(budget_error());
                }
                continue;
            }
            const Accumulator& acc = o.accumulator.front();
            const WindowFrame& w = o.window;
            // An output without a window arrives here too, because both bounds default to
            // Unbounded and `range` to false.
            if (!w.range && w.lo.kind == K::Unbounded && w.hi.kind == K::Unbounded) {
                // The whole partition: folded once, given (and charged) to every document.
                base::Document v = n > 0 ? fold(acc, part, 0, n - 1) : base::Document();
                for (size_t i = 0; i < n; ++i)
                    if (!put(v)) return std::unexpected(budget_error());
                continue;
            }
            if (!w.range && w.lo.kind == K::Unbounded && w.hi.kind == K::Current) {
                // Running value: one state folded document by document.
                AccumulatorState state = accumulator_init({acc}).front();
                for (size_t i = 0; i < n; ++i) {
                    accumulator_update(state, acc, part[i]);
                    // Finishing consumes the state, so a copy is finished and the original carries
                    // on to the next document.
                    AccumulatorState copy = state;
                    if (!put(accumulator_finish(std::move(copy)))) return std::unexpected(budget_error());
                }
                continue;
            }
            if (!w.range) {
                // Any other documents window is folded anew at each position. With five documents
                // and [-1, 1], position 0 covers 0 to 1 and position 4 covers 3 to 4 after
                // clipping.
                for (size_t i = 0; i < n; ++i) {
                    const auto pos = static_cast<int64_t>(i);
                    int64_t lo = w.lo.kind == K::Unbounded ? 0 : w.lo.kind == K::Current ? pos : sat_add(pos, w.lo.count);
                    int64_t hi = w.hi.kind == K::Unbounded ? last : w.hi.kind == K::Current ? pos : sat_add(pos, w.hi.count);
                    lo = std::max<int64_t>(lo, 0);
                    hi = std::min(hi, last);
                    // The emptiness test must precede the casts: [-3, -2] at position 0 leaves
                    // `hi` at -2, which would become a huge unsigned index.
                    base::Document v = hi < lo ? fresh_finish(acc) : fold(acc, part, static_cast<size_t>(lo), static_cast<size_t>(hi));
                    if (!put(std::move(v))) return std::unexpected(budget_error());
                }
                continue;
            }
            auto& keys = w.unit_millis ? keys_unit : keys_plain;
            if (!keys) keys = build_keys(part, st.sort_by.front().path, w.unit_millis.has_value());
            // The keys are ordered by value, so this table leads from a position back to its own
            // value.
            std::vector<std::optional<double>> own(n);
            for (const auto& [x, p] : *keys) own[p] = x;
            const double m = w.unit_millis.value_or(1.0);
            for (size_t i = 0; i < n; ++i) {
                // A document without a usable sort value has no place on the range axis and gets a
                // null, even if both bounds are unbounded.
                if (!own[i]) {
                    vals.emplace_back();
                    continue;
                }
                const double k = *own[i];
                double lo = w.lo.kind == K::Unbounded ? -INFINITY : w.lo.kind == K::Current ? k : k + w.lo.amount * m;
                double hi = w.hi.kind == K::Unbounded ? INFINITY : w.hi.kind == K::Current ? k : k + w.hi.amount * m;
                // Both ends are inclusive. For values 1, 3, 4, 8 and range [-2, 0], the document
                // at 4 searches 2 to 4 and folds 3 and 4. Documents that tie with the current one
                // are included even when they come later in the partition.
                auto first = std::lower_bound(keys->begin(), keys->end(), lo, [](const auto& e, double v) { return e.first < v; });
                auto end = std::upper_bound(keys->begin(), keys->end(), hi, [](double v, const auto& e) { return v < e.first; });
                AccumulatorState state = accumulator_init({acc}).front();
                // Tested with < rather than !=, because reversed bounds can put `first` beyond
                // `end`; the loop then does nothing and the empty result is used.
                for (auto it = first; it < end; ++it) accumulator_update(state, acc, part[it->second]);
                if (!put(accumulator_finish(std::move(state)))) return std::unexpected(budget_error());
            }
        }
        // Writing waits until every column is done, since the accumulators and $shift expressions
        // above read these same documents.
        for (size_t i = 0; i < n; ++i) {
            for (size_t oi = 0; oi < st.outputs.size(); ++oi)
                (void)deps::set_path(part[i], st.outputs[oi].field, std::move(values[oi][i]));
            result.push_back(std::move(part[i]));
        }
    }
    return result;
}

}  // namespace tavri::pipeline
