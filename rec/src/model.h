// Counter types of the recommendation engine: eight-epoch rows, per-model counters and seen
// basket ids, the item-name interner, and the pure scoring functions read by the queries.
// Used by rec/src/store (counting), rec/src/lib (queries) and rec/src/persist (files).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace rec {

inline constexpr uint32_t kBuckets = 8;
inline constexpr uint32_t kCounterMax = 4294967295u;

// The epoch of a time: ts / bucket_secs (0 taken as 1), cut to its low 32 bits.
uint32_t epoch_of(uint64_t ts_secs, uint64_t bucket_secs);

// Eight per-epoch counters; counts[k] belongs to epoch (epoch - k).
struct Row {
    std::array<uint32_t, kBuckets> counts{};
    uint32_t epoch = 0;

    static Row at(uint32_t e) { Row r; r.epoch = e; return r; }
    // Ages the row to `e` and counts one basket there. A basket older than the row lands in its
    // own slot when that is still held, and is dropped otherwise; the row never moves back.
    void bump(uint32_t e, uint64_t& saturated);
    bool operator==(const Row&) const = default;
};

using RowMap = std::unordered_map<uint32_t, Row>;

struct Model {
    Row baskets;
    RowMap item_counts;
    std::unordered_map<uint32_t, RowMap> pair_counts;
    std::array<std::unordered_set<uint64_t>, kBuckets> seen;
    uint32_t seen_epoch = 0;
    uint64_t baskets_total = 0;
    uint64_t baskets_skipped = 0;
    uint64_t saturated = 0;

    static Model at(uint32_t e);
    // Moves the seen sets forward to `e`; an earlier epoch leaves them where they are.
    void rotate_seen(uint32_t e);
    bool was_seen(uint64_t basket_id) const;
};

struct Interner {
    std::unordered_map<std::string, uint32_t> ids;
    std::vector<std::string> names;

    uint32_t intern(std::string_view name);
    std::optional<uint32_t> find(std::string_view name) const;
};

struct Store {
    std::unordered_map<std::string, Model> models;

    Model& model_entry(std::string_view name, uint32_t epoch);
    const Model* find(std::string_view name) const;
};

enum class Scoring { Llr, Cosine, Jaccard, Lift, Count };

// "llr", "cosine", "jaccard", "lift", "count"; nothing for any other text.
std::optional<Scoring> scoring_from_name(std::string_view name);
std::string_view scoring_name(Scoring s);

struct QueryOptions {
    double half_life = 2.0;
    double min_support = 1.0;
    uint64_t limit = 10;
    Scoring scoring = Scoring::Llr;
};

struct Recommendation {
    std::string item;
    double score = 0;
    bool operator==(const Recommendation&) const = default;
};

// The row's value at query epoch q: slot k weighs 2^(-age/h) with age = (q - epoch) + k, only ages
// 0..7 count; h <= 0 sums the slots unweighted. A null row is 0.
double decayed_count(const Row* row, uint32_t q, double half_life);

// The score of one anchor/candidate pair from the decayed pair count, both item counts and the
// model's basket count.
double score_pair(Scoring s, double k11, double n_a, double n_b, double n);

}  // namespace rec
