// The read side of RecEngine: related items of one anchor, recommendations for a basket, and
// engine statistics. Queries never create models or intern names.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "rec/src/store.h"

namespace rec {

namespace {

// Both queries call this before any lookup, so bad options are an error even for an unknown model,
// while an unknown name is just an empty result. A half_life of 0 is allowed and switches decay
// off.
std::expected<void, std::string> check_options(const QueryOptions& o) {
    if (o.limit == 0) return std::unexpected("limit must be at least 1");
    if (std::isnan(o.half_life) || std::isinf(o.half_life) || o.half_life < 0)
        return std::unexpected("half_life must be a non-negative number");
    return {};
}

// A missing row becomes a null pointer, which decayed_count takes as a count of 0.
const Row* find_row(const RowMap& m, uint32_t id) {
    auto it = m.find(id);
    return it == m.end() ? nullptr : &it->second;
}

// The candidate's score, or nothing when it falls below the support, has no co-occurrence or
// scores zero, negative or NaN.
std::optional<double> candidate_score(const QueryOptions& o, double k11, double n_a, double n_b, double n) {
    // Support is compared with the decayed count: three baskets that are one half-life old weigh
    // 1.5 and miss a support of 2.
    if (k11 < o.min_support) return std::nullopt;
    // Needed besides the support test because a min_support of 0 lets a zero count through.
    // Written as a negation so that NaN is dropped too, here and for the score; a NaN would break
    // the ordering in finish.
    if (!(k11 > 0)) return std::nullopt;
    double s = score_pair(o.scoring, k11, n_a, n_b, n);
    if (!(s > 0)) return std::nullopt;
    return s;
}

// Sorts only as much as is returned: partial_sort puts the best n in front and leaves the rest in
// no particular order. It reorders the caller's vector.
std::vector<Recommendation> finish(std::vector<std::pair<double, uint32_t>>& scored, const Interner& in,
                                   uint64_t limit) {
    auto better = [](const auto& x, const auto& y) {
        // Equal scores are settled by the lower id. for_basket fills its list from an unordered
        // map, so without this rule ties could change places between runs.
        return x.first != y.first ? x.first > y.first : x.second < y.second;
    };
    // The minimum is taken in 64 bits before the cast, so a huge limit shrinks to the number of
    // candidates.
    size_t n = static_cast<size_t>(std::min<uint64_t>(limit, scored.size()));
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(n), scored.end(), better);
    std::vector<Recommendation> out;
    out.reserve(n);
    // An id is the index of its name in the interner's names.
    for (size_t i = 0; i < n; ++i) out.push_back({in.names[scored[i].second], scored[i].first});
    return out;
}

}  // namespace

std::expected<std::vector<Recommendation>, std::string> RecEngine::related(std::string_view model,
                                                                           std::string_view anchor, uint64_t ts_secs,
                                                                           const QueryOptions& o) const {
    if (auto c = check_options(o); !c) return std::unexpected(c.error());
    // Ages are measured from the caller's timestamp and not from the clock, so the same state and
    // timestamp give the same answer.
    uint32_t q = epoch_of(ts_secs, bucket_secs_);
    const Model* m = store_.find(model);
    if (m == nullptr) return std::vector<Recommendation>{};
    auto a = interner_.find(anchor);
    if (!a) return std::vector<Recommendation>{};
    auto pairs = m->pair_counts.find(*a);
    if (pairs == m->pair_counts.end()) return std::vector<Recommendation>{};
    // All four counts of a score are decayed with the same q and half_life; mixing decayed and raw
    // counts would distort the scores that relate them to each other.
    double n = decayed_count(&m->baskets, q, o.half_life);
    double n_a = decayed_count(find_row(m->item_counts, *a), q, o.half_life);
    std::vector<std::pair<double, uint32_t>> scored;
    for (const auto& [b, row] : pairs->second) {
        double k11 = decayed_count(&row, q, o.half_life);
        double n_b = decayed_count(find_row(m->item_counts, b), q, o.half_life);
        if (auto s = candidate_score(o, k11, n_a, n_b, n)) scored.emplace_back(*s, b);
    }
    return finish(scored, interner_, o.limit);
}

std::expected<std::vector<Recommendation>, std::string> RecEngine::for_basket(
    std::string_view model, const std::vector<std::string>& items, const std::vector<std::string>& exclude,
    uint64_t ts_secs, const QueryOptions& o) const {
    if (auto c = check_options(o); !c) return std::unexpected(c.error());
    uint32_t q = epoch_of(ts_secs, bucket_secs_);
    const Model* m = store_.find(model);
    if (m == nullptr || interner_.names.empty()) return std::vector<Recommendation>{};
    std::vector<uint32_t> basket, excluded;
    // Names the interner does not know are skipped. If none is left there is nothing to score
    // from, and the result is empty.
    for (const auto& name : items)
        if (auto id = interner_.find(name)) basket.push_back(*id);
    if (basket.empty()) return std::vector<Recommendation>{};
    for (const auto& name : exclude)
        if (auto id = interner_.find(name)) excluded.push_back(*id);
    auto holds = [](const std::vector<uint32_t>& v, uint32_t id) { return std::find(v.begin(), v.end(), id) != v.end(); };

    double n = decayed_count(&m->baskets, q, o.half_life);
    std::unordered_map<uint32_t, double> acc;
    for (uint32_t a : basket) {
        auto pairs = m->pair_counts.find(a);
        if (pairs == m->pair_counts.end()) continue;
        double n_a = decayed_count(find_row(m->item_counts, a), q, o.half_life);
        for (const auto& [b, row] : pairs->second) {
            // Items already in the basket are not recommended back, even when another basket item
            // is paired with them.
            if (holds(basket, b) || holds(excluded, b)) continue;
            double k11 = decayed_count(&row, q, o.half_life);
            double n_b = decayed_count(find_row(m->item_counts, b), q, o.half_life);
            // Scores add up over the basket: a candidate scoring 1.5 with one item and 2.0 with
            // another ends at 3.5. Support is tested for each pair on its own, so two weak pairs
            // do not make up for each other.
            if (auto s = candidate_score(o, k11, n_a, n_b, n)) acc[b] += *s;
        }
    }
    std::vector<std::pair<double, uint32_t>> scored;
    scored.reserve(acc.size());
    for (const auto& [b, s] : acc) scored.emplace_back(s, b);
    return finish(scored, interner_, o.limit);
}

base::Document RecEngine::stats() const {
    base::Object models;
    for (const auto& [name, m] : store_.models) {
        uint64_t pairs = 0;
        // Counts the entries under every anchor, so a pair held under both of its items counts
        // twice.
        for (const auto& [a, inner] : m.pair_counts) pairs += inner.size();
        uint64_t seen = 0;
        for (const auto& s : m.seen) seen += s.size();
        uint64_t items = m.item_counts.size();
        // approx_bytes is a flat estimate and not a measurement: 10 items, 20 pairs and 5 seen
        // baskets give 30 * 80 + 5 * 16 = 2480.
        models.insert_or_assign(name, base::Document(base::Object{
                                          {"items", items},
                                          {"pairs", pairs},
                                          {"baskets", m.baskets_total},
                                          {"baskets_skipped", m.baskets_skipped},
                                          {"saturated_counters", m.saturated},
                                          {"approx_bytes", (items + pairs) * 80 + seen * 16},
                                      }));
    }
    // Without persistence, generation and wal_bytes are still present but hold a default-made
    // Document, so a reader can tell "not persisted" from zero.
    base::Object out{
        {"catalogue_items", static_cast<uint64_t>(interner_.names.size())},
        {"bucket_secs", bucket_secs_},
        {"buckets", uint64_t{kBuckets}},
        {"generation", persist_ ? base::Document(persist_->generation) : base::Document()},
        {"wal_bytes", persist_ ? base::Document(persist_->wal_bytes) : base::Document()},
        {"models", base::Document(std::move(models))},
    };
    return base::Document(std::move(out));
}

}  // namespace rec
