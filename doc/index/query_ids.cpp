// The "_id" road of candidate selection: the id intervals a filter allows, computed with the
// comparison the filter evaluates, and their walk over the collection's id map.
//
// A stored document's "_id" is the unsigned integer it is stored under, so the documents a
// predicate on "_id" can match are those whose id k satisfies it on the key of k. That key grows
// with k in the engine's order, so every $eq, $gt, $gte, $lt and $lte selects one interval of ids,
// found by binary search with the very comparison the filter uses: "1" (a string) selects nothing,
// 1.0 selects 1, a string bound of $lt selects every id (numbers order before strings). The
// candidates are still tested against the whole filter by every caller.
#include <algorithm>
#include <cmath>

#include "doc/index/query.h"

namespace tavri {

namespace {

using PK = FieldPredicate::Kind;
using Intervals = std::vector<query::IdInterval>;

// The key a stored "_id" of k compares with: what the filter makes of the unsigned literal (an
// Int, or past the Int range the nearest float, as the literal's text parses).
IndexValue id_key(uint64_t k) {
    if (k <= static_cast<uint64_t>(INT64_MAX)) return IndexValue::integer(static_cast<int64_t>(k));
    return IndexValue::floating(static_cast<double>(k));
}

// Past 2^53 the keys of neighbouring ids share one f64 image, and the key of an id past 2^63 is a
// float: the interval of such an operand is not computed, the filter takes the other roads.
bool exact_operand(const IndexValue& v) {
    return !v.is_number() || std::fabs(number_as_f64(v)) < 9007199254740992.0;
}

// The smallest id whose key compares above `v` (strict) or at least equal to it; nothing when
// no id does.
std::optional<uint64_t> first_id_at(const IndexValue& v, bool strict) {
    auto holds = [&](uint64_t k) {
        auto c = IndexValue::cmp(id_key(k), v);
        return strict ? c > 0 : c >= 0;
    };
    if (!holds(UINT64_MAX)) return std::nullopt;
    uint64_t lo = 0, hi = UINT64_MAX;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (holds(mid)) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

// [from, upto) with an open end when upto is nothing.
Intervals span(std::optional<uint64_t> from, std::optional<uint64_t> upto) {
    if (!from) return {};
    if (!upto) return {{*from, UINT64_MAX}};
    if (*upto <= *from) return {};
    return {{*from, *upto - 1}};
}

Intervals normalise(Intervals v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.lo < b.lo; });
    Intervals out;
    for (const auto& i : v) {
        if (!out.empty() && (out.back().hi == UINT64_MAX || i.lo <= out.back().hi + 1))
            out.back().hi = std::max(out.back().hi, i.hi);
        else
            out.push_back(i);
    }
    return out;
}

Intervals intersect(const Intervals& a, const Intervals& b) {
    Intervals out;
    for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
        uint64_t lo = std::max(a[i].lo, b[j].lo), hi = std::min(a[i].hi, b[j].hi);
        if (lo <= hi) out.push_back({lo, hi});
        (a[i].hi < b[j].hi) ? ++i : ++j;
    }
    return out;
}

std::optional<Intervals> predicate_intervals(const FieldPredicate& p) {
    switch (p.kind) {
    case PK::Eq:
        if (!exact_operand(p.value)) return std::nullopt;
        return span(first_id_at(p.value, false), first_id_at(p.value, true));
    case PK::In: {
        Intervals all;
        for (const auto& v : p.values) {
            if (!exact_operand(v)) return std::nullopt;
            for (const auto& i : span(first_id_at(v, false), first_id_at(v, true))) all.push_back(i);
        }
        return normalise(std::move(all));
    }
    case PK::Gt:
    case PK::Gte:
        if (!exact_operand(p.value)) return std::nullopt;
        return span(first_id_at(p.value, p.kind == PK::Gt), std::nullopt);
    case PK::Lt:
    case PK::Lte: {
        if (!exact_operand(p.value)) return std::nullopt;
        auto end = first_id_at(p.value, p.kind == PK::Lte);
        return span(uint64_t{0}, end);
    }
    default: return std::nullopt;
    }
}

}  // namespace

std::optional<Intervals> query::id_intervals(const Filter& node) {
    switch (node.kind) {
    case Filter::Kind::Field:
        if (node.path != "_id") return std::nullopt;
        return predicate_intervals(node.pred);
    case Filter::Kind::And: {
        std::optional<Intervals> acc;
        for (const auto& c : node.children)
            if (auto s = id_intervals(c)) acc = acc ? intersect(*acc, *s) : std::move(*s);
        return acc;
    }
    case Filter::Kind::Or: {
        Intervals all;
        for (const auto& c : node.children) {
            auto s = id_intervals(c);
            if (!s) return std::nullopt;
            all.insert(all.end(), s->begin(), s->end());
        }
        return normalise(std::move(all));
    }
    default: return std::nullopt;
    }
}

uint64_t query::id_interval_estimate(const Intervals& intervals, const IdSpace& ids) {
    const uint64_t live = ids.live_ids();
    // Ids past the counter are not expected: an open upper bound counts up to it.
    const uint64_t ceiling = std::max<uint64_t>(ids.id_ceiling(), 1);
    uint64_t n = 0;
    for (const auto& i : intervals) {
        if (i.lo >= ceiling) continue;
        uint64_t w = std::min(i.hi, ceiling - 1) - i.lo;
        if (w >= live || n + w + 1 >= live) return live;
        n += w + 1;
    }
    return n;
}

bool query::id_intervals_hold(const Intervals& intervals, uint64_t id) {
    auto it = std::upper_bound(intervals.begin(), intervals.end(), id,
                               [](uint64_t v, const IdInterval& i) { return v < i.lo; });
    return it != intervals.begin() && std::prev(it)->hi >= id;
}

bool query::visit_id_intervals(const Intervals& intervals, const IdSpace& ids, const IdVisitor& visitor) {
    for (const auto& i : intervals)
        if (!ids.visit_ids(i.lo, i.hi, visitor)) return false;
    return true;
}

IdSet query::id_interval_set(const Intervals& intervals, const IdSpace& ids) {
    IdSet out;
    visit_id_intervals(intervals, ids, [&](uint64_t id) {
        out.insert(out.end(), id);
        return true;
    });
    return out;
}

}  // namespace tavri
