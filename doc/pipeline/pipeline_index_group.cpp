/*
 * Answers $group from index keys and posting sizes by three routes that share the helpers below.
 * The field route and the counting half of the stored route collect per-key counts, prove that no
 * id was met twice, and put documents without an entry into the null group. The composite route
 * turns $match into equalities and one range, picks an index whose order keeps equal group keys
 * adjacent, and streams its entries through a walk holding one open group at a time. The folding
 * half of the stored route maps postings to list positions and runs the ordinary accumulators over
 * those documents.
 */
#include "doc/pipeline/pipeline_index_group.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "doc/common/doc_codec.h"
#include "doc/index/mmap_composite_index.h"
#include "doc/index/paged_field_index.h"
#include "doc/pipeline/pipeline_expr.h"

namespace tavri::pipeline {

namespace {

constexpr double kTwo53 = 9007199254740992.0;  // 2^53: every integer up to it is exact

// A segment of decimal digits may index into an array when the plain grouping reads the path,
// while index keys never enter arrays: such paths are left to the general road.
bool has_index_segment(std::string_view path) {
    // Both "a.0" and "a.+1" count as having an index segment, while "a.b1" does not. Empty
    // segments, as in "a..b", never match, and start may equal path.size() so that the empty piece
    // after a trailing dot is still a valid substr.
    size_t start = 0;
    while (start <= path.size()) {
        size_t dot = path.find('.', start);
        std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!seg.empty() && seg[0] == '+') seg.remove_prefix(1);
        if (!seg.empty() && std::all_of(seg.begin(), seg.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return false;
}

// The pointer returned refers into e, so the expression must outlive its use. Null means that the
// expression is not a field path or that one of its segments could be an array index.
const std::string* plain_field_path(const PipelineExpr& e) {
    if (e.kind != PipelineExpr::Kind::FieldPath || has_index_segment(e.path)) return nullptr;
    return &e.path;
}

std::optional<double> literal_number(const PipelineExpr& e) {
    if (e.kind != PipelineExpr::Kind::Literal || !e.literal.is_number()) return std::nullopt;
    return numeric_reading(e.literal);
}

// True when adding `x` up to `n` times, in any order and mixed with other such terms of the same
// bound, is exact in double precision, so that x * n equals the sequential sum.
bool exact_repeated_sum(double x, uint64_t n) {
    if (!std::isfinite(x)) return false;
    double m = std::fabs(x);
    // Doubling is exact in binary, so the loop finds the integer m with |x| = m / 2^k. Every
    // partial sum is then a multiple of 2^-k and stays exact while m * n is at most 2^53. For 0.5,
    // m is 1; for 0.1, m is 3602879701896397, so n = 2 passes and n = 3 does not.
    int k = 0;
    while (m != std::trunc(m)) {
        m *= 2.0;
        // The smallest positive double is 2^-1074, so any finite value becomes integral within
        // 1074 doublings; the cap only bounds the loop.
        if (++k > 1100) return false;
    }
    return m * static_cast<double>(n) <= kTwo53;
}

// The single-field index on `path` usable for grouping, or nullptr.
const PagedFieldIndex* field_index_on(const FieldIndexTable& fields, const std::string& path) {
    auto it = fields.find(path);
    // An index that is still staging is treated as if there were none. The pointer returned refers
    // to the table's own element and holds only while the table is unchanged.
    if (it == fields.end() || it->second.staging()) return nullptr;
    return &it->second;
}

// Every (key, posting) of the index in ascending key order, both forms.
template <class F>
void for_each_entry(const PagedFieldIndex& ix, F&& fn) {
    // The callback cannot stop the walk, so a caller that has given up must ignore the remaining
    // entries itself.
    if (ix.is_paged()) {
        for (const auto& [k, p] : ix.entries()) fn(k, p.ids());
        return;
    }
    for (const auto& [k, p] : ix.live_entries()) fn(k, p.ids());
}

// No id appears twice among `ids` (a document under two keys).
bool all_distinct(std::vector<uint64_t> ids) {
    if (ids.empty()) return true;
    uint64_t hi = *std::max_element(ids.begin(), ids.end());
    // The bitmap is used only when it needs at most one word more than there are ids, so sparse
    // large ids cannot force a huge allocation. With 20 ids and a highest id of 1000, 1000 / 64 =
    // 15 and the bitmap is taken; with a highest id of a million, sorting is.
    if (hi / 64 <= ids.size()) {
        std::vector<uint64_t> bits(hi / 64 + 1, 0);
        for (uint64_t id : ids) {
            uint64_t& w = bits[id / 64];
            uint64_t b = uint64_t(1) << (id % 64);
            if (w & b) return false;
            w |= b;
        }
        return true;
    }
    std::sort(ids.begin(), ids.end());
    return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

// Counting accumulators: $count, or $sum of a finite number literal whose repeated sum over
// `max_n` documents stays exact.
bool counting_only(const std::vector<Accumulator>& accs, uint64_t max_n) {
    for (const auto& a : accs) {
        // The operand of $count is not looked at. An empty accumulator list also passes, and the
        // groups then carry nothing but their _id.
        if (a.kind == AccumulatorKind::Count) continue;
        if (a.kind != AccumulatorKind::Sum) return false;
        auto l = literal_number(a.operand);
        if (!l || !exact_repeated_sum(*l, max_n)) return false;
    }
    return true;
}

// Builds one result from a count alone. The literal is read again without a check, which is valid
// only because counting_only has already accepted these accumulators. A $sum of 2 over 5 documents
// gives 2 * 5 = 10, the same double as five additions.
base::Document counted_group(base::Document key, const std::vector<Accumulator>& accs, uint64_t c) {
    base::Object o;
    o.reserve(accs.size() + 1);
    o.push_back_unchecked("_id", std::move(key));
    for (const auto& a : accs) {
        base::Document v = a.kind == AccumulatorKind::Count
                               ? base::Document::unsigned_integer(c)
                               : number_from_f64(*literal_number(a.operand) * static_cast<double>(c));
        // Members are assigned by name, so of two accumulators with the same name the later value
        // stays.
        o.insert_or_assign(a.name, std::move(v));
    }
    return base::Document(std::move(o));
}

// The counting answer from per-key counts: the null key and the documents the index does not
// hold (`missing`) form the one null group, first, as in key order.
std::optional<GroupDocs> counted_groups(const IndexCountTotals& t, uint64_t missing, const std::vector<Accumulator>& accs) {
    GroupDocs out;
    out.reserve(t.counts.size() + 1);
    // Example: 10 documents, postings totalling 7 ids, 2 of them under the null key. Then missing
    // is 3 and the null group counts 3 + 2 = 5. With no such documents the group is left out
    // rather than emitted with a zero count.
    uint64_t null_count = missing;
    for (const auto& [k, c] : t.counts)
        if (k.is_null()) null_count += c;
    if (null_count > 0) out.push_back(counted_group(base::Document(), accs, null_count));
    for (const auto& [k, c] : t.counts) {
        if (k.is_null()) continue;
        auto key = exact_group_key(k);
        if (!key) return std::nullopt;
        out.push_back(counted_group(std::move(*key), accs, c));
    }
    return out;
}

// ---- Composite attempt ----

struct MatchIndexPlan {
    // All conditions must hold together. The same path may occur twice here, once for each
    // equality written in the match.
    std::vector<std::pair<std::string, IndexValue>> equalities;
    std::optional<std::string> range_field;
    KeyBound lower, upper;
};

// Accepts an absent match, a match-all filter, a single field predicate, or a flat conjunction of
// field predicates using equality or an ordering comparison. Anything else, including a nested
// conjunction, gives nullopt. An empty plan is a success and means that no document is filtered
// out.
std::optional<MatchIndexPlan> build_match_plan(const std::optional<base::Document>& match) {
    MatchIndexPlan plan;
    if (!match) return plan;
    auto f = Filter::compile(*match);
    if (!f) return std::nullopt;
    // These pointers look into f, which is local, so paths and values are copied into the plan
    // before the function returns.
    std::vector<const Filter*> preds;
    switch (f->kind) {
        case Filter::Kind::MatchAll: return plan;
        case Filter::Kind::Field: preds.push_back(&*f); break;
        case Filter::Kind::And:
            for (const auto& c : f->children) preds.push_back(&c);
            break;
        default: return std::nullopt;
    }
    bool lower_set = false, upper_set = false;
    using PK = FieldPredicate::Kind;
    for (const Filter* p : preds) {
        if (p->kind != Filter::Kind::Field) return std::nullopt;
        PK k = p->pred.kind;
        if (k == PK::Eq) {
            plan.equalities.emplace_back(p->path, p->pred.value);
            continue;
        }
        if (k != PK::Gt && k != PK::Gte && k != PK::Lt && k != PK::Lte) return std::nullopt;
        if (!plan.range_field) plan.range_field = p->path;
        else if (*plan.range_field != p->path) return std::nullopt;
        bool lower = k == PK::Gt || k == PK::Gte;
        bool& set = lower ? lower_set : upper_set;
        // Only one lower and one upper bound fit in the plan. {$gt: 1, $lt: 9} is accepted, while
        // a second lower bound such as $gte beside $gt gives up instead of choosing the tighter
        // one.
        if (set) return std::nullopt;
        set = true;
        KeyBound b = (k == PK::Gt || k == PK::Lt) ? KeyBound::excluded(p->pred.value) : KeyBound::included(p->pred.value);
        (lower ? plan.lower : plan.upper) = std::move(b);
    }
    // A field with both an equality and a range is refused, so later steps can rely on the range
    // field being distinct from the equality fields.
    if (plan.range_field)
        for (const auto& [path, v] : plan.equalities)
            if (path == *plan.range_field) return std::nullopt;
    return plan;
}

// Gives the first position whose name matches the whole path exactly; a parent or child path does
// not match.
std::optional<size_t> position_of(const std::vector<std::string>& fields, const std::string& f) {
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i] == f) return i;
    return std::nullopt;
}

// How one accumulator is computed from index key components. The constant matters only for
// SumConstant, and pos only for the four field kinds, where it is the component to read.
struct CoveredAccumulator {
    enum class Kind : uint8_t { Count, SumConstant, SumField, AvgField, MinField, MaxField };
    Kind kind = Kind::Count;
    double constant = 0;
    size_t pos = 0;
};

// Exact state of one covered accumulator. Sums are kept as exact integers: the plain grouping
// adds in document order, and only integer terms whose total stays within 2^53 give the same
// double whatever the order.
struct CoveredState {
    __int128 sum = 0;
    // Sum of absolute values, kept because the signed sum can hide a large intermediate. The terms
    // 2^53, 1 and -1 total 2^53, yet adding them in that order passes through 2^53 + 1, which a
    // double cannot hold; abs_sum reaches 2^53 + 2 and reveals it.
    unsigned __int128 abs_sum = 0;
    // For sums and averages of a field this counts only the documents whose component is a number,
    // so it is the divisor of the average and not the group size.
    uint64_t count = 0;
    std::optional<IndexValue> best;
};

// The outcome of matching a plan and the accumulators to one index. The index is not owned, so the
// caller's shared_ptr has to keep it alive. The member named plan runs parallel to the accumulator
// list, and the walk indexes both with the same number.
struct CompositeChoice {
    const MmapCompositeIndex* index = nullptr;
    size_t group_pos = 0;
    std::optional<size_t> prefix_eq;                  // index into plan.equalities
    std::vector<std::pair<size_t, size_t>> other_eqs;  // (equality, key position)
    std::optional<size_t> range_pos;
    std::vector<CoveredAccumulator> plan;
};

std::optional<CompositeChoice> choose_composite(const MmapCompositeIndex& ix, const MatchIndexPlan& mp,
                                                const std::string& group_path, const std::vector<Accumulator>& accs,
                                                uint64_t doc_count) {
    const auto& fields = ix.fields();
    if (fields.empty()) return std::nullopt;
    CompositeChoice ch;
    // Equal group keys have to be neighbours in the index, because the walk closes a group when
    // the key changes. The checks on equalities below establish this: components ahead of the
    // group field must be pinned to one value.
    ch.index = &ix;
    auto p = position_of(fields, group_path);
    if (!p) return std::nullopt;
    ch.group_pos = *p;
    if (!mp.equalities.empty()) {
        for (size_t i = 0; i < mp.equalities.size(); ++i)
            if (mp.equalities[i].first == fields[0]) {
                ch.prefix_eq = i;
                break;
            }
        // An equality on the leading component is required because the walk can seek only by that
        // component. Equalities on later fields alone would not narrow it.
        if (!ch.prefix_eq) return std::nullopt;
        std::vector<bool> covered(fields.size(), false);
        covered[0] = true;
        // The remaining equalities are tested on each key during the walk. A second equality on
        // the leading field lands here too with position 0, so a = 1 together with a = 2 filters
        // out all entries.
        for (size_t i = 0; i < mp.equalities.size(); ++i) {
            if (i == *ch.prefix_eq) continue;
            auto q = position_of(fields, mp.equalities[i].first);
            if (!q) return std::nullopt;
            ch.other_eqs.emplace_back(i, *q);
            covered[*q] = true;
        }
        // For an index on (a, b, c) with a = 1 and grouping on c, b is unpinned and the c values
        // would restart under each b, splitting groups. Grouping on b works, and so does grouping
        // on c once b has an equality as well.
        for (size_t i = 1; i < ch.group_pos; ++i)
            if (!covered[i]) return std::nullopt;
    } else if (ch.group_pos != 0) {
        // Without equalities the group field must lead the index, otherwise its equal values are
        // scattered over the walk.
        return std::nullopt;
    }
    if (mp.range_field) {
        auto q = position_of(fields, *mp.range_field);
        if (!q || *q < ch.group_pos) return std::nullopt;
        if (!mp.equalities.empty() && mp.lower.kind == KeyBound::Kind::Unbounded) return std::nullopt;
        ch.range_pos = *q;
    }
    for (const auto& a : accs) {
        CoveredAccumulator c;
        if (a.kind == AccumulatorKind::Count) {
            c.kind = CoveredAccumulator::Kind::Count;
        } else if (a.kind == AccumulatorKind::Sum && literal_number(a.operand)) {
            c.kind = CoveredAccumulator::Kind::SumConstant;
            c.constant = *literal_number(a.operand);
            // No group can hold more documents than the collection, so doc_count is a valid bound
            // for the repeated sum of the constant.
            if (!exact_repeated_sum(c.constant, doc_count)) return std::nullopt;
        } else {
            const std::string* path = plain_field_path(a.operand);
            if (!path) return std::nullopt;
            auto q = position_of(fields, *path);
            if (!q) return std::nullopt;
            c.pos = *q;
            switch (a.kind) {
                case AccumulatorKind::Sum: c.kind = CoveredAccumulator::Kind::SumField; break;
                case AccumulatorKind::Avg: c.kind = CoveredAccumulator::Kind::AvgField; break;
                case AccumulatorKind::Min: c.kind = CoveredAccumulator::Kind::MinField; break;
                case AccumulatorKind::Max: c.kind = CoveredAccumulator::Kind::MaxField; break;
                // Accumulators beyond these four need more than a key component and a count, so
                // they rule the index out.
                default: return std::nullopt;
            }
        }
        ch.plan.push_back(c);
    }
    return ch;
}

// Same key exactly: same kind and value (1 and 1.0 stay apart, as in the plain grouping).
bool same_exact(const IndexValue& a, const IndexValue& b) {
    if (a.kind() != b.kind()) return false;
    // Floats are compared by bits, since 0.0 and -0.0 are equal by value but are different stored
    // values.
    if (a.kind() == IndexValue::Kind::Float) {
        double x = a.as_float(), y = b.as_float();
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    return IndexValue::cmp(a, b) == 0;
}

// The integral value of a numeric component within 2^53, for exact sums.
std::optional<int64_t> integral_component(const IndexValue& v) {
    if (v.kind() == IndexValue::Kind::Int) {
        if (v.as_int() > (int64_t(1) << 53) || v.as_int() < -(int64_t(1) << 53)) return std::nullopt;
        return v.as_int();
    }
    // Reached with a float when the caller has checked is_number first. 3.0 gives 3 and 2.5 gives
    // nothing. NaN fails the first test because it differs from itself, and infinity fails the
    // second.
    double d = v.as_float();
    if (d != std::trunc(d) || std::fabs(d) > kTwo53) return std::nullopt;
    return static_cast<int64_t>(d);
}

// State of one pass over a composite index. Entries arrive in key order and fold into states until
// the group key changes; close_group then turns the states into a document. Once bail is set, the
// groups in out are worthless and the whole attempt must be dropped.
struct CompositeWalk {
    const CompositeChoice& ch;
    const MatchIndexPlan& mp;
    const std::vector<Accumulator>& accs;
    GroupDocs out;
    // Number of ids met, compared after the walk with a count taken from elsewhere. Which entries
    // are included depends on range_only, so that both numbers describe the same set of documents.
    uint64_t visited = 0;
    bool bail = false;
    bool range_only = false;
    std::optional<IndexValue> open_key;
    std::vector<CoveredState> states;

    // Emits the open group, if there is one, and clears open_key so that a second call does
    // nothing. It can set bail, so callers check the flag afterwards.
    void close_group() {
        if (!open_key) return;
        auto key = exact_group_key(*open_key);
        if (!key) {
            bail = true;
            return;
        }
        base::Object o;
        o.reserve(accs.size() + 1);
        o.push_back_unchecked("_id", std::move(*key));
        for (size_t i = 0; i < accs.size(); ++i) {
            const auto& c = ch.plan[i];
            const auto& s = states[i];
            base::Document v;
            switch (c.kind) {
                case CoveredAccumulator::Kind::Count: v = base::Document::unsigned_integer(s.count); break;
                case CoveredAccumulator::Kind::SumConstant: v = number_from_f64(c.constant * static_cast<double>(s.count)); break;
                case CoveredAccumulator::Kind::SumField: v = number_from_f64(static_cast<double>(s.sum)); break;
                case CoveredAccumulator::Kind::AvgField:
                    // A group without any numeric value has an average of null; the test also
                    // avoids dividing zero by zero.
                    v = s.count == 0 ? base::Document()
                                     : number_from_f64(static_cast<double>(s.sum) / static_cast<double>(s.count));
                    break;
                case CoveredAccumulator::Kind::MinField:
                case CoveredAccumulator::Kind::MaxField:
                    // Without a best value v stays a null document, which is the result for a
                    // group where the field was null throughout.
                    if (s.best) {
                        auto j = exact_group_key(*s.best);
                        if (!j) {
                            bail = true;
                            return;
                        }
                        v = std::move(*j);
                    }
                    break;
            }
            o.insert_or_assign(accs[i].name, std::move(v));
        }
        out.emplace_back(std::move(o));
        open_key.reset();
    }

    // Takes one key with its ids; returning false stops the walk and happens only together with
    // bail. An entry rejected by the match returns true, since the entries after it may still
    // qualify.
    bool fold(const std::vector<IndexValue>& key, const std::vector<uint64_t>& ids) {
        uint64_t n = ids.size();
        if (n == 0) return true;
        // With an equality prefix or no match, the expected number covers entries that the filters
        // below may reject, so counting comes before them. With only a range, the expected number
        // comes from that range, so counting waits until the bounds have been tested.
        if (!range_only) visited += n;
        for (const auto& [eq, pos] : ch.other_eqs)
            if (pos >= key.size() || IndexValue::cmp(key[pos], mp.equalities[eq].second) != 0) return true;
        if (ch.range_pos) {
            const IndexValue& v = key[*ch.range_pos];
            if (!mp.lower.admits_as_lower(v) || !mp.upper.admits_as_upper(v)) return true;
        }
        if (range_only) visited += n;
        const IndexValue& g = key[ch.group_pos];
        // The key is tested before any state is built, so one ambiguous group value, such as the
        // integer 5, ends the walk at once.
        if (!exact_group_key(g)) {
            bail = true;
            return false;
        }
        // Exact comparison decides where a group ends. The previous group has to be closed before
        // states is reset, because close_group reads it.
        if (!open_key || !same_exact(*open_key, g)) {
            close_group();
            if (bail) return false;
            open_key = g;
            states.assign(accs.size(), CoveredState{});
        }
        for (size_t i = 0; i < ch.plan.size(); ++i) {
            const auto& c = ch.plan[i];
            auto& s = states[i];
            switch (c.kind) {
                case CoveredAccumulator::Kind::Count:
                case CoveredAccumulator::Kind::SumConstant: s.count += n; break;
                case CoveredAccumulator::Kind::SumField:
                case CoveredAccumulator::Kind::AvgField: {
                    const IndexValue& v = key[c.pos];
                    // Non-numeric components add nothing to the sum and are not counted either, so
                    // values 4, "x" and 6 average to 10 / 2 = 5.
                    if (!v.is_number()) break;
                    auto iv = integral_component(v);
                    if (!iv) {
                        bail = true;
                        return false;
                    }
                    // One key stands for n documents with the same value, so the term is
                    // multiplied. The value is at most 2^53 in size and n is below 2^64, which
                    // keeps the product well inside 128 bits.
                    s.sum += static_cast<__int128>(*iv) * n;
                    s.abs_sum += static_cast<unsigned __int128>(*iv < 0 ? -static_cast<__int128>(*iv) : *iv) * n;
                    if (s.abs_sum > static_cast<unsigned __int128>(uint64_t(1) << 53)) {
                        bail = true;
                        return false;
                    }
                    s.count += n;
                    break;
                }
                case CoveredAccumulator::Kind::MinField:
                case CoveredAccumulator::Kind::MaxField: {
                    const IndexValue& v = key[c.pos];
                    // Null never becomes the minimum or maximum; the group's best value comes from
                    // its other entries.
                    if (v.is_null()) break;
                    if (!exact_group_key(v)) {
                        bail = true;
                        return false;
                    }
                    if (!s.best) {
                        s.best = v;
                        break;
                    }
                    auto cmp = IndexValue::cmp(v, *s.best);
                    if (cmp == 0 && !same_exact(v, *s.best)) {
                        // 1 and 1.0 tie: the plain grouping keeps the one it met first.
                        bail = true;
                        return false;
                    }
                    bool better = c.kind == CoveredAccumulator::Kind::MinField ? cmp < 0 : cmp > 0;
                    if (better) s.best = v;
                    break;
                }
            }
        }
        return true;
    }
};

}  // namespace

// Turns an index key back into the stored value it came from, or gives nullopt when several stored
// values could share that key. The grouping routes rely on this test before trusting a key. For
// example, 2.5 and "abc" convert, while 7 and 7.0 do not.
std::optional<base::Document> exact_group_key(const IndexValue& key) {
    using K = IndexValue::Kind;
    switch (key.kind()) {
        case K::Null: return base::Document();
        case K::Bool: return base::Document(key.as_bool());
        case K::Int: return std::nullopt;  // may also hold 1.0 for 1: the index merges equal numbers
        case K::Float: {
            // An integral value may stand for integer texts too; a fractional one only for the
            // float text the stored form gives back.
            double d = key.as_float();
            if (!std::isfinite(d) || d == std::trunc(d)) return std::nullopt;
            return base::Document::number_from_text(doc_codec::float_text(d));
        }
        case K::DateTime: return std::nullopt;
        case K::String: {
            const auto& s = key.as_string();
            // Text starting with a bracket or brace is refused even when it was an ordinary
            // string, because the key alone cannot tell the two cases apart. An empty string has
            // no first character to test and converts.
            if (!s.empty() && (s[0] == '[' || s[0] == '{')) return std::nullopt;
            return base::Document(s);
        }
    }
    return std::nullopt;
}

// The ids are collected only so that duplicates can be detected afterwards; the counts alone would
// not show that a document sits under two keys.
void count_index_entry(const IndexValue& key, const std::vector<uint64_t>& posting, IndexCountTotals& totals) {
    if (posting.empty()) return;
    totals.total += posting.size();
    totals.ids.insert(totals.ids.end(), posting.begin(), posting.end());
    totals.counts.emplace_back(key, posting.size());
}

std::optional<GroupDocs> group_from_field_index(const FieldIndexTable& fields, const GroupId& id,
                                                const std::vector<Accumulator>& accs, uint64_t doc_count) {
    // Only a grouping on a single expression that is a plain field path can use an index here.
    if (id.kind != GroupId::Kind::Expr) return std::nullopt;
    const std::string* path = plain_field_path(id.expr);
    if (!path) return std::nullopt;
    const PagedFieldIndex* ix = field_index_on(fields, *path);
    if (!ix || !counting_only(accs, doc_count)) return std::nullopt;
    IndexCountTotals t;
    bool exact = true;
    for_each_entry(*ix, [&](const IndexValue& k, const std::vector<uint64_t>& ids) {
        // One inexact key spoils the whole answer. The walk cannot be cut short, so the flag turns
        // the remaining visits into cheap no-ops. Empty postings are exempt because they produce
        // no group.
        if (!ids.empty() && !exact_group_key(k)) exact = false;
        if (exact) count_index_entry(k, ids, t);
    });
    // A total above doc_count would wrap the unsigned subtraction below. A repeated id would put
    // one document into two groups and make the missing count too small, so both cases give up.
    if (!exact || doc_count < t.total || !all_distinct(std::move(t.ids))) return std::nullopt;
    return counted_groups(t, doc_count - t.total, accs);
}

void walk_composite_entries(const MmapCompositeIndex& index, const IndexValue* first,
                            const std::function<bool(const std::vector<IndexValue>&, const std::vector<uint64_t>&)>& visit) {
    auto entries = index.live_entries();
    auto it = entries.begin();
    if (first) {
        CompositeKeyLess less;
        // The probe holds only the first component. The search relies on it ordering no later than
        // the longer keys that begin with the same value, so it lands on the first of them.
        CompositeKey probe{*first};
        it = std::lower_bound(entries.begin(), entries.end(), probe,
                              [&](const auto& e, const CompositeKey& p) { return less(e.first, p); });
    }
    for (; it != entries.end(); ++it) {
        // Keys sharing the first component are contiguous, so the first different one ends the
        // walk.
        if (first && (it->first.empty() || IndexValue::cmp(it->first[0], *first) != 0)) break;
        if (!visit(it->first, it->second)) return;
    }
}

std::optional<GroupDocs> group_from_composite_index(const FieldIndexTable& fields,
                                                    const std::vector<std::shared_ptr<MmapCompositeIndex>>& composites,
                                                    const std::optional<base::Document>& match, const GroupId& id,
                                                    const std::vector<Accumulator>& accs, uint64_t doc_count) {
    if (id.kind != GroupId::Kind::Expr || composites.empty()) return std::nullopt;
    const std::string* path = plain_field_path(id.expr);
    if (!path) return std::nullopt;
    auto mp = build_match_plan(match);
    if (!mp) return std::nullopt;
    std::optional<CompositeChoice> ch;
    for (const auto& c : composites) {
        if (!c) continue;
        bool fields_ok = std::none_of(c->fields().begin(), c->fields().end(),
                                      [](const std::string& f) { return has_index_segment(f); });
        if (fields_ok) ch = choose_composite(*c, *mp, *path, accs, doc_count);
        // The first suitable index is used; if its walk fails later, the others are not tried.
        if (ch) break;
    }
    if (!ch) return std::nullopt;

    // The number of documents the walk should meet, taken from a single-field index or the
    // collection size and not from the composite index. It shows whether the composite index holds
    // all the documents concerned.
    uint64_t expected;
    const IndexValue* first = nullptr;
    if (ch->prefix_eq) {
        const auto& [f, v] = mp->equalities[*ch->prefix_eq];
        const PagedFieldIndex* ix = field_index_on(fields, f);
        if (!ix) return std::nullopt;
        expected = ix->count_key(v);
        // The pointer refers to the value inside mp, which outlives the walk.
        first = &v;
    } else if (mp->range_field) {
        const PagedFieldIndex* ix = field_index_on(fields, *mp->range_field);
        if (!ix) return std::nullopt;
        expected = ix->count_range(mp->lower, mp->upper);
    } else {
        expected = doc_count;
    }

    // The initialisers are positional and must follow the member order of CompositeWalk. The sixth
    // is true only for a range without equalities.
    CompositeWalk w{*ch, *mp, accs, {}, 0, false, mp->range_field && mp->equalities.empty(), std::nullopt, {}};
    walk_composite_entries(*ch->index, first,
                           [&](const std::vector<IndexValue>& key, const std::vector<uint64_t>& ids) {
                               // Checked before folding, because fold reads the group, range and
                               // accumulator components without bounds checks.
                               if (key.size() != ch->index->fields().size()) {
                                   w.bail = true;
                                   return false;
                               }
                               return w.fold(key, ids);
                           });
    // If the field index counts 100 documents for the prefix and the walk met 98, two are absent
    // from the composite index and the groups would be short, so the result is dropped.
    if (w.bail || w.visited != expected) return std::nullopt;
    // A group is otherwise closed only when the next one starts, so the last needs this call, and
    // it can still fail. If nothing was folded, the result is an empty list, which is a valid
    // answer and not a refusal.
    w.close_group();
    if (w.bail) return std::nullopt;
    // A member of a local object is not moved implicitly on return, so the explicit move avoids
    // copying the groups.
    return std::move(w.out);
}

// States are consumed by finishing them. They must be in the order of the accumulators, because
// names and states are paired by position.
void emit_group_document(base::Document key, std::vector<AccumulatorState> states, const std::vector<Accumulator>& accs,
                         GroupDocs& out) {
    base::Object o;
    o.reserve(accs.size() + 1);
    o.push_back_unchecked("_id", std::move(key));
    for (size_t i = 0; i < accs.size() && i < states.size(); ++i)
        o.insert_or_assign(accs[i].name, accumulator_finish(std::move(states[i])));
    out.emplace_back(std::move(o));
}

namespace {

// The plain unsigned decimal `_id` of a stored document.
std::optional<uint64_t> document_id(const base::Document& d) {
    const auto* id = d.is_object() ? d.get("_id") : nullptr;
    if (!id || !id->is_number()) return std::nullopt;
    // Works on the number's text, so "42" and "+42" give 42 while "-3", "1.0" and "1e3" are
    // refused.
    std::string_view t = id->number_text();
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    uint64_t v = 0;
    for (char c : t) {
        // Tests for overflow before multiplying. After 1844674407370955161 a final digit 5 still
        // fits and gives the largest uint64_t, while a 6 is refused.
        if (v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

}  // namespace

std::optional<GroupDocs> group_from_stored_index(const GroupId& id, const std::vector<Accumulator>& accs,
                                                 const std::vector<std::shared_ptr<const base::Document>>& docs,
                                                 const FieldIndexTable& fields) {
    if (id.kind != GroupId::Kind::Expr) return std::nullopt;
    const std::string* path = plain_field_path(id.expr);
    if (!path) return std::nullopt;
    const PagedFieldIndex* ix = field_index_on(fields, *path);
    if (!ix || !ix->is_paged()) return std::nullopt;
    const uint64_t n = docs.size();

    // Counting comes first because it needs only postings and the list's length; the documents
    // themselves are not read.
    if (counting_only(accs, n)) {
        IndexCountTotals t;
        bool exact = true;
        for (const auto& [k, p] : ix->entries()) {
            if (p.empty()) continue;
            if (!exact_group_key(k)) {
                exact = false;
                break;
            }
            count_index_entry(k, p.ids(), t);
        }
        if (!exact || t.total > n || !all_distinct(std::move(t.ids))) return std::nullopt;
        return counted_groups(t, n - t.total, accs);
    }

    // Folding form. Each group's documents are folded in list order, which is ascending id order
    // here; a list in any other order (after a $sort) is left to the general grouping, whose
    // $first, $last, $push and sums follow the list.
    std::vector<uint64_t> ids;
    ids.reserve(docs.size());
    for (const auto& d : docs) {
        auto i = d ? document_id(*d) : std::nullopt;
        // Strictly ascending ids also rule out duplicates and allow the binary search below. A
        // null pointer or an _id that is not a plain unsigned number ends the attempt as well.
        if (!i || (!ids.empty() && *i <= ids.back())) return std::nullopt;
        ids.push_back(*i);
    }
    uint64_t t = 0;
    for (const auto& [k, p] : ix->entries()) {
        if (p.empty()) continue;
        // Checking all non-empty keys up front avoids folding work that would be thrown away, and
        // lets the last loop dereference exact_group_key without testing it.
        if (!exact_group_key(k)) return std::nullopt;
        t += p.size();
    }
    if (n < t) return std::nullopt;

    // One flag per list position, set when a posting claims the document. It exposes a document
    // found under two keys and afterwards shows which documents had no entry.
    std::vector<bool> placed(docs.size(), false);
    // Positions in the list of the posting's ids that the list holds, ascending.
    auto positions = [&](const std::vector<uint64_t>& posting) {
        std::vector<size_t> pos;
        pos.reserve(posting.size());
        for (uint64_t i : posting) {
            auto it = std::lower_bound(ids.begin(), ids.end(), i);
            // Ids that are not in the list are dropped silently, so a posting can shrink to
            // nothing and fold_group then skips its group.
            if (it != ids.end() && *it == i) pos.push_back(static_cast<size_t>(it - ids.begin()));
        }
        return pos;
    };
    auto fold_group = [&](base::Document key, const std::vector<size_t>& pos, GroupDocs& out) {
        if (pos.empty()) return;  // no document of the list: the plain grouping has no such group
        auto states = accumulator_init(accs);
        for (size_t at : pos)
            for (size_t i = 0; i < accs.size(); ++i) accumulator_update(states[i], accs[i], *docs[at]);
        emit_group_document(std::move(key), std::move(states), accs, out);
    };

    GroupDocs out;
    std::vector<size_t> null_pos;
    // Keys are held by pointer into the index entries, so those must stay in place until the final
    // loop has run.
    std::vector<std::pair<const IndexValue*, std::vector<size_t>>> keyed;
    for (const auto& [k, p] : ix->entries()) {
        if (p.empty()) continue;
        auto pos = positions(p.ids());
        for (size_t at : pos) {
            if (placed[at]) return std::nullopt;  // one document under two keys
            placed[at] = true;
        }
        if (k.is_null()) null_pos.insert(null_pos.end(), pos.begin(), pos.end());
        else keyed.emplace_back(&k, std::move(pos));
    }
    // Documents without an entry lack the field: they join the null group, in list order.
    for (size_t at = 0; at < docs.size(); ++at)
        if (!placed[at]) null_pos.push_back(at);
    // The null group has two sources: null entries, then documents without an entry. With ids 1,
    // 3, 5 where 5 is under null and 1 has no entry, the positions are 2 then 0; sorting restores
    // list order for order-dependent accumulators.
    std::sort(null_pos.begin(), null_pos.end());
    // The null group goes first and the others follow in index order, the same arrangement as in
    // the counting form.
    fold_group(base::Document(), null_pos, out);
    for (auto& [k, pos] : keyed) fold_group(*exact_group_key(*k), pos, out);
    return out;
}

}  // namespace tavri::pipeline
